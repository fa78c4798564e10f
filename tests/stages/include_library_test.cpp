/*
 * Compiles small modules that include the puzzle library's files and runs them, checking values
 * against literals or against the VM's own tree hash. Each runner is given the directories in
 * which includes are searched, and those paths derive from one source directory that an
 * environment variable can override. The last test also pins a sample module to its committed
 * bytes, so a change in the compiler or in an included file that alters its output shows up there.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "morv/stages/compile_file.hpp"
#include "morv/util/hex.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/tree_hash.hpp"
#include "morv/stages/sexp_util.hpp"
#include "test_support.hpp"

namespace morv::stages {
namespace {

namespace fs = std::filesystem;
using test::compile;
using test::run_on;
using test::same_value;

// Without the variable the path is relative, so the tests must then be started from the repository
// root.
fs::path source_dir() {
  const char* dir = std::getenv("MORV_TEST_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path("tests/stages");
}
fs::path include_dir() { return source_dir() / "../../src/morv/wallet/puzzles/include"; }

TEST(IncludeLibrary, Macros) {
  const Runner run({include_dir()});
  struct Case {
    const char* body;
    const char* args;
    const char* result;
  };
  // The arguments bind to X and Y in order. The last operand of assert is its value and those
  // before it are conditions, so (assert 7) has nothing to check. With no operands, and gives 1
  // while or gives ().
  const Case cases[] = {
      {"(assert X 7)", "(1 0)", "7"},
      {"(assert X Y 7)", "(1 2)", "7"},
      {"(assert 7)", "(() ())", "7"},
      {"(list (and) (and X) (and X Y) (and Y X))", "(1 ())", "(1 1 () ())"},
      {"(list (or) (or X) (or X Y) (or Y X) (or Y Y))", "(1 ())", "(() 1 1 1 ())"},
      // Only as many arguments run as decide the answer.
      {"(list (and Y (x)) (or X (x)))", "(1 ())", "(() 1)"},
      {"(cond (= X 1) \"one\" (= X 2) \"two\" \"many\")", "(2 ())", "\"two\""},
      {"(cond (= X 1) \"one\" (= X 2) \"two\" \"many\")", "(9 ())", "\"many\""},
      {"(cond (= X 1) \"one\")", "(1 ())", "\"one\""},
  };
  for (const Case& c : cases) {
    vm::Allocator a;
    const std::string source = std::string("(mod (X Y) (include utility_macros.vrax) ") + c.body + ")";
    EXPECT_TRUE(same_value(a, run_on(a, compile(a, source, run), c.args), c.result)) << c.body << " on " << c.args;
  }
  // A false condition raises, and so does a cond without a default when no test matches, as with X
  // = 2 against (= X 1).
  const char* failing[][2] = {{"(assert X 7)", "(() 1)"}, {"(assert X Y 7)", "(1 ())"}, {"(cond (= X 1) 5)", "(2 ())"}};
  for (const auto& [body, args] : failing) {
    vm::Allocator a;
    // Compiled outside the expectation, so that only an error raised while running counts as the
    // expected failure.
    const NodePtr program = compile(a, std::string("(mod (X Y) (include utility_macros.vrax) ") + body + ")", run);
    EXPECT_THROW(run_on(a, program, args), vm::EvalError) << body << " on " << args;
  }
}

TEST(IncludeLibrary, ConditionCodes) {
  const Runner run({include_dir()});
  vm::Allocator a;
  const NodePtr program = compile(
      a, "(mod () (include condition_codes.vrax) (list AGG_SIG_ME CREATE_COIN ASSERT_BEFORE_HEIGHT_ABSOLUTE))", run);
  EXPECT_TRUE(same_value(a, run_on(a, program, "()"), "(50 51 87)"));
}

// Checks the library's hashing written in the puzzle language against the VM's native tree hash,
// first on plain values and then on curried programs.
TEST(IncludeLibrary, TreeHashesMatchTheVm) {
  const Runner run({include_dir()});
  vm::Allocator a;
  auto op = [&](std::uint8_t o) { return a.new_atom({&o, 1}); };
  auto list2 = [&](NodePtr x, NodePtr y) { return a.new_pair(x, a.new_pair(y, vm::kNil)); };
  auto list3 = [&](NodePtr x, NodePtr y, NodePtr z) { return a.new_pair(x, list2(y, z)); };
  auto hash_atom = [&](NodePtr v) { return a.new_atom(vm::tree_hash(a, v)); };

  const NodePtr sha256tree = compile(a, "(mod (V) (include sha256tree.vrax) (sha256tree V))", run);
  for (const char* value : {"()", "5", "(1 (2 . 3) \"text\")", "((((()))))"}) {
    const NodePtr v = vm::assemble(a, value);
    // The environment is (V ()), and the module has one parameter, so the trailing () goes unused.
    const NodePtr hash = vm::run_program(a, sha256tree, list2(v, vm::kNil), vm::INFINITE_COST).node;
    EXPECT_TRUE(vm::node_equal(a, hash, hash_atom(v))) << value;
  }

  const NodePtr curry_hash = compile(
      a, "(mod (MOD_HASH ARG_HASHES) (include curry_and_treehash.vrax)"
         " (curry-and-treehash (calculate-hash-of-quoted-mod-hash MOD_HASH) ARG_HASHES))",
      run);
  const NodePtr mod = vm::assemble(a, "(+ 2 5 (sha256 11))");
  for (const char* args : {"()", "(7)", "(7 (8 9) \"z\")"}) {
    // The curried program (a (q . MOD) (c (q . A1) (c (q . A2) ... 1))).
    const std::vector<NodePtr> items = detail::elements(a, vm::assemble(a, args));
    // The innermost environment is 1, the path to the whole environment, so arguments supplied
    // later follow the curried ones.
    NodePtr env = vm::kOne;
    NodePtr arg_hashes = vm::kNil;
    // Walking backwards puts the first argument outermost. For (7) the result is (c (q . 7) 1)
    // with the hash list (hash of 7); for () the loop does not run and the environment stays 1.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      env = list3(op(4), a.new_pair(op(1), *it), env);
      arg_hashes = a.new_pair(hash_atom(*it), arg_hashes);
    }
    const NodePtr curried = list3(op(2), a.new_pair(op(1), mod), env);
    // The module receives only hashes, never the program or its arguments, yet must arrive at the
    // hash of the full curried tree.
    const NodePtr hash = vm::run_program(a, curry_hash, list2(hash_atom(mod), arg_hashes), vm::INFINITE_COST).node;
    EXPECT_TRUE(vm::node_equal(a, hash, hash_atom(curried))) << args;
  }
}

TEST(IncludeLibrary, SampleModuleCompilesToItsCommittedBytesAndRuns) {
  const fs::path source = source_dir() / "puzzles/sample_payment.vrax";
  std::ifstream committed_file(hex_file_for(source));
  std::string committed;
  // Extraction stops at whitespace, so a trailing newline in the hex file does not enter the
  // comparison.
  committed_file >> committed;
  std::ifstream source_file(source);
  std::ostringstream text;
  text << source_file.rdbuf();
  // The sample's own directory is searched as well as the library's.
  const CompiledPuzzle compiled = compile_puzzle_text(text.str(), Runner({source.parent_path(), include_dir()}));
  EXPECT_EQ(to_hex(compiled.program), committed);

  vm::Allocator a;
  // Runs the serialized bytes rather than a tree kept from compiling, so the round trip through
  // serialization is covered too.
  const NodePtr program = vm::node_from_bytes(a, compiled.program);
  EXPECT_TRUE(same_value(
      a, run_on(a, program, "(\"hello\" 5)"),
      "((51 \"hello\" 5) (60 0x6f464bd6d491627c849fa8a106e6f23b8fcb26e624fe82d4ec4520441edc45da))"));
  // The module rejects a second argument of 0 by raising, where 5 above succeeds.
  EXPECT_THROW(run_on(a, program, "(\"hello\" 0)"), vm::EvalError);
}

}  // namespace
}  // namespace morv::stages
