// morv_compile: compiles a puzzle-language source into its package data file,
// "<source>.hex" beside it unless -o says otherwise.
//
//   morv_compile p2_conditions.vrax
//   morv_compile src/foo.vrax -o build/foo.vrax.hex -I src/morv/wallet/puzzles/include
//
// The source's own directory is searched for include files first, then each
// -I directory in order.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/stages/compile_file.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/util/signals.hpp"

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  namespace fs = std::filesystem;
  CLI::App app{"Compile a puzzle-language source into its hex file."};
  std::string source;
  std::string output;
  std::string symbols;
  std::vector<std::string> includes;
  app.add_option("source", source, "The .vrax source file")->required();
  app.add_option("-o,--output", output, "The hex file to write (default: the source's name with .hex added)");
  app.add_option("-I,--include", includes, "A further directory to search for include files");
  app.add_option("--symbols", symbols, "Write the module's symbol file here");
  CLI11_PARSE(app, argc, argv);

  std::vector<fs::path> search_paths{fs::path(source).parent_path().empty() ? fs::path(".")
                                                                            : fs::path(source).parent_path()};
  for (const std::string& dir : includes) search_paths.emplace_back(dir);
  const fs::path out = output.empty() ? morv::stages::hex_file_for(source) : fs::path(output);
  try {
    const auto compiled = morv::stages::compile_zobu(source, out, search_paths, symbols);
    if (compiled.ignored_trailing_text) {
      fmt::print(stderr, "warning: {}: text after the first expression is not compiled\n", source);
    }
    return 0;
  } catch (const morv::vm::EvalError& e) {
    fmt::print(stderr, "{}: error: {}\n", source, e.what());
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: error: {}\n", source, e.what());
  }
  return 1;
}
