/*
 * Makes the compiler callable from the programs it runs, and runs programs on the resulting
 * operator tables. The constructor fills a lenient and a strict copy of the standard table, and
 * each added operator captures a view of the shared state. Folding in `opt` therefore comes back
 * through operator() with the same strictness, where `com` and `opt` can be called again.
 * DepthGuard bounds this recursion on each thread and ends it with an EvalError.
 */
#include "morv/stages/runner.hpp"

#include <pthread.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "morv/ir/convert.hpp"
#include "morv/ir/reader.hpp"
#include "morv/ir/writer.hpp"
#include "morv/stages/compile.hpp"
#include "morv/stages/optimize.hpp"
#include "morv/stages/sexp_util.hpp"
#include "morv/vm/eval_error.hpp"

namespace morv::stages {

using namespace detail;
namespace fs = std::filesystem;

namespace detail {

namespace {
// Nested compiler calls (expansion, optimization, runs inside them) allowed
// at once, far beyond the nesting of any real puzzle.
constexpr int kMaxCompileDepth = 1500;
// Stack kept free below the deepest compiler call: enough for what runs
// between two nested calls (a VM run and an operator) in any build. A level
// takes a few KiB, several times that with the sanitizers, so on a small
// stack the nesting ends here before the level count.
constexpr std::size_t kStackReserve = std::size_t{256} << 10;
thread_local int compile_depth = 0;

// The lowest stack address a compiler call may start below: this thread's
// stack end plus the reserve; 0 when the stack cannot be found.
std::uintptr_t stack_floor() {
  // Looked up once per thread, since each thread has its own stack. A floor of 0 makes the address
  // test in DepthGuard never fire, which leaves only the level count.
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<std::uintptr_t>(low) + kStackReserve : std::uintptr_t{0};
  }();
  return floor;
}
}  // namespace

// The stack grows downwards, so an address below the floor means too little room is left. The
// count goes up only after the test: a constructor that throws gets no destructor call to take it
// down again.
DepthGuard::DepthGuard() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (compile_depth >= kMaxCompileDepth || here < stack_floor()) throw vm::EvalError("compile nesting too deep");
  ++compile_depth;
}
DepthGuard::~DepthGuard() { --compile_depth; }

}  // namespace detail

struct Runner::State {
  std::vector<fs::path> search_paths;
  // Can be shorter than search_paths, since a directory that fails to resolve is left out; don't
  // pair the two by index.
  std::vector<fs::path> canonical_search_paths;
  fs::path symbol_file;
  vm::OperatorTable table;
  vm::OperatorTable strict_table;
};

namespace {

std::string atom_text(const Allocator& a, NodePtr n, const char* op) {
  if (n.is_pair()) throw vm::EvalError(std::string(op) + " requires an atom argument", n);
  return string_of(a.atom(n));
}

void check_args(std::span<const NodePtr> args, std::size_t min, std::size_t max, const char* op) {
  if (args.size() < min || args.size() > max) throw vm::EvalError(std::string(op) + ": wrong number of arguments");
}

// True when `path`, made canonical, lies inside the canonical directory `dir`.
bool is_inside(const fs::path& path, const fs::path& dir) {
  // Compares names only, so both paths must be canonical already. Against /a/b, /a/b/c gives `c`
  // and is inside, /a/x gives `../x` and is not, and /a/b itself gives `.` and is not.
  const fs::path rel = path.lexically_relative(dir);
  if (rel.empty()) return false;
  const auto first = *rel.begin();
  return first != ".." && first != ".";
}

}  // namespace

Runner::Runner(std::vector<fs::path> search_paths, fs::path symbol_file) {
  auto state = std::make_shared<State>();
  state->search_paths = std::move(search_paths);
  for (const fs::path& p : state->search_paths) {
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(fs::absolute(p), ec);
    if (!ec) state->canonical_search_paths.push_back(c);
  }
  state->symbol_file = std::move(symbol_file);
  for (const bool strict : {false, true}) {
    vm::OperatorTable& t = strict ? state->strict_table : state->table;
    t = vm::OperatorTable::standard();
    t.set_strict(strict);
    // Holds a bare pointer without ownership: the tables live inside State, so a shared_ptr
    // captured by their operators would form a cycle and State would never be freed.
    const Runner view(state.get(), strict);
    t.set("com", [view](Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
      check_args(args, 1, 3, "com");
      const NodePtr macros = args.size() >= 2 ? args[1] : default_macro_table(a);
      const NodePtr symbols = args.size() >= 3 ? args[2] : vm::kNil;
      return Reduction{1, compile_sexp(a, args[0], macros, symbols, view)};
    });
    t.set("opt", [view](Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
      check_args(args, 1, 1, "opt");
      return Reduction{1, optimize_sexp(a, args[0], view)};
    });
    t.set("_full_path_for_name", [view](Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
      check_args(args, 1, 1, "_full_path_for_name");
      const fs::path p = view.full_path_for_name(atom_text(a, args[0], "_full_path_for_name"));
      return Reduction{1, atom(a, p.string())};
    });
    t.set("_read", [view](Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
      check_args(args, 1, 1, "_read");
      const fs::path file = atom_text(a, args[0], "_read");
      view.check_inside_search_paths(file);
      std::ifstream in(file, std::ios::binary);
      if (!in) throw vm::EvalError("can't open " + file.string(), args[0]);
      std::ostringstream text;
      text << in.rdbuf();
      return Reduction{1, ir::assemble_from_ir(a, ir::read_ir(a, text.str()))};
    });
    t.set("_write", [view](Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
      check_args(args, 2, 2, "_write");
      const fs::path file = atom_text(a, args[0], "_write");
      view.check_inside_search_paths(file);
      // The text is made before the file is opened, because opening truncates it; an error while
      // converting leaves an existing file as it was.
      const std::string text = ir::write_ir(a, ir::disassemble_to_ir(a, args[1]));
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      // The flush brings a failed write to light here; the stream's destructor would drop it
      // silently.
      if (!out || !(out << text) || !out.flush()) throw vm::EvalError("can't write " + file.string(), args[0]);
      return Reduction{1, vm::kNil};
    });
  }
  // The Runner and its copies share ownership of State, which must outlive every run because the
  // operators' views point into it.
  owner_ = state;
  state_ = state.get();
}

Reduction Runner::operator()(Allocator& a, NodePtr program, NodePtr env, Cost max_cost,
                             const vm::PreEvalHook& pre_eval, bool strict) const {
  DepthGuard guard;
  // The compiles this run makes share what they have lowered.
  const LoweredFormsScope lowered(a);
  // Either flag is enough. The optimizer calls its runner without the strict argument, so the
  // view's own flag is what keeps nested runs strict.
  const vm::OperatorTable& t = (strict || strict_) ? state_->strict_table : state_->table;
  return vm::run_program(a, program, env, t, max_cost, 0, pre_eval);
}

const std::vector<fs::path>& Runner::search_paths() const { return state_->search_paths; }
const fs::path& Runner::symbol_file() const { return state_->symbol_file; }

fs::path Runner::full_path_for_name(std::string_view name) const {
  const fs::path rel(name);
  // Subdirectories such as `lib/x` are allowed, but any `..` part is refused, even in `a/../b`,
  // which would stay inside.
  bool plain = !name.empty() && rel.is_relative() && !rel.has_root_name();
  for (const auto& part : rel) {
    if (part == "..") plain = false;
  }
  if (plain) {
    for (const fs::path& dir : state_->search_paths) {
      const fs::path candidate = dir / rel;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) {
        // The regular-file test follows symbolic links, so a link leading outside the search
        // directories gets this far. It then throws here, and later directories are not tried.
        check_inside_search_paths(candidate);
        return candidate;
      }
    }
  }
  throw vm::EvalError("can't open " + std::string(name));
}

// A relative `file` is taken from the working directory, not from a search directory.
// weakly_canonical accepts a file that doesn't exist yet, which `_write` needs to create one. A
// path that can't be resolved counts as outside.
void Runner::check_inside_search_paths(const fs::path& file) const {
  std::error_code ec;
  const fs::path c = fs::weakly_canonical(fs::absolute(file), ec);
  if (!ec) {
    for (const fs::path& dir : state_->canonical_search_paths) {
      if (is_inside(c, dir)) return;
    }
  }
  throw vm::EvalError("file outside the search paths: " + file.string());
}

Runner run_program_for_search_paths(std::vector<fs::path> search_paths) { return Runner(std::move(search_paths)); }

}  // namespace morv::stages
