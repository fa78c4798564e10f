// morv_vm_run: runs a puzzle program on an environment and prints the result
// and, on request, its cost. For puzzle authors and VM developers.
//
//   morv_vm_run '(+ 2 5)' '(10 20)' -c
//   morv_vm_run --hex ff10ff02ff0580 ff0aff1480

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/util/hex.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/run_program.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/util/signals.hpp"

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  using namespace morv::vm;
  CLI::App app{"Run a puzzle program on an environment."};
  std::string program_text;
  std::string env_text = "()";
  bool hex = false;
  bool show_cost = false;
  bool dump = false;
  bool mempool = false;
  Cost max_cost = INFINITE_COST;
  app.add_option("program", program_text, "The program, as text (or serialized hex with --hex)")->required();
  app.add_option("env", env_text, "The environment, as text (or serialized hex with --hex)");
  app.add_flag("-x,--hex", hex, "Program and environment are serialized hex");
  app.add_flag("-c,--cost", show_cost, "Print the cost");
  app.add_flag("-d,--dump", dump, "Print the result as serialized hex");
  app.add_flag("-m,--mempool", mempool, "Run in mempool mode (unknown operators fail)");
  app.add_option("--max-cost", max_cost, "Cost limit");
  CLI11_PARSE(app, argc, argv);

  Allocator a;
  try {
    auto read = [&](const std::string& text) {
      return hex ? node_from_bytes(a, morv::hexstr_to_bytes(text)) : assemble(a, text);
    };
    const NodePtr program = read(program_text);
    const NodePtr env = read(env_text);
    const Reduction r = run_program(a, program, env, max_cost, mempool ? MEMPOOL_MODE : 0);
    if (show_cost) fmt::print("cost = {}\n", r.cost);
    // Results are mostly data (conditions), so no atom is shown as a keyword.
    fmt::print("{}\n", dump ? morv::to_hex(node_to_bytes(a, r.node)) : disassemble(a, r.node, false));
    return 0;
  } catch (const EvalError& e) {
    fmt::print(stderr, "FAIL: {} {}\n", e.what(), disassemble(a, e.node(), false));
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
  }
  return 1;
}
