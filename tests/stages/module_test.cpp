/*
 * Compiles small module sources in process and checks the outcome from end to end: the value a
 * program gives on its arguments, the exact tree it compiles to, the text of the error for a bad
 * declaration, and the effects on files. Results are compared by structure against assembled text,
 * so 0x0300 and 768 count as the same value. Tests that touch files make their own temporary
 * directories and hand them to a Runner, which brings the search paths and the symbol file path
 * into the compile.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "morv/stages/compile_file.hpp"
#include "test_support.hpp"

namespace morv::stages {
namespace {

namespace fs = std::filesystem;
using test::compile;
using test::compile_error;
using test::run_on;
using test::same_value;

// A fresh directory for a test's files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "morv_stages_XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs the writable buffer of tmpl, and tmpl
    // holds the real directory name only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// A file that can't be opened reads as an empty string, so a comparison fails with a plain
// mismatch instead of an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Module, RunsOnArgumentTuples) {
  struct Case {
    const char* source;
    const char* args;
    const char* result;
  };
  const char* factorial =
      "(mod (N) (defun factorial (N) (if (= N 0) 1 (* N (factorial (- N 1))))) (factorial N))";
  // The two functions call each other, so each must be reachable from the other's code. N counts
  // down to 0, which is nil and therefore false: is-even then gives 1 and is-odd gives 0.
  const char* even_odd =
      "(mod (N) (defun is-even (N) (if N (is-odd (- N 1)) 1)) (defun is-odd (N) (if N (is-even (- N 1)) 0))"
      " (list (is-even N) (is-odd N)))";
  const Case cases[] = {
      {"(mod (A B) (+ A B))", "(3 4)", "7"},
      {factorial, "(0)", "1"},
      {factorial, "(10)", "3628800"},
      {even_odd, "(7)", "(0 1)"},
      {even_odd, "(10)", "(1 0)"},
      {"(mod (A . REST) (c A REST))", "(1 2 3)", "(1 2 3)"},
      {"(mod ((A B) C) (list C B A))", "((1 2) 3)", "(3 2 1)"},
      {"(mod (X) (defconstant K 10) (defconstant S \"text\") (list (+ X K) S))", "(5)", "(15 \"text\")"},
      // A parameter hides a constant of the same name.
      {"(mod (X) (defconstant K 10) (defun g (K) K) (+ (g X) K))", "(3)", "13"},
      {"(mod (X) (defun-inline double (Y) (* Y 2)) (double X))", "(21)", "42"},
      {"(mod (X) (defun-inline pair (Y Z) (c Y Z)) (pair X (pair X ())))", "(5)", "(5 5)"},
      {"(mod (X) (defmacro twice (E) (qq (+ (unquote E) (unquote E)))) (twice X))", "(5)", "10"},
      // A macro may use the macros declared before it.
      {"(mod (X) (defmacro inc (E) (qq (+ 1 (unquote E)))) (defmacro inc2 (E) (qq (inc (inc (unquote E))))) (inc2 X))",
       "(5)", "7"},
      {"(mod (X) (a (lambda (Y) (* Y Y)) (list X)))", "(5)", "25"},
      {"(mod (X) (if X (x) 7))", "(())", "7"},
      {"(mod (X) (defun g (Y) (if Y (g (r Y)) 9)) (g X))", "((1 2 3))", "9"},
  };
  for (const Case& c : cases) {
    // Nodes belong to their allocator, so the program, its arguments and the expected value of a
    // case all share this one.
    vm::Allocator a;
    const vm::NodePtr program = compile(a, c.source);
    EXPECT_TRUE(same_value(a, run_on(a, program, c.args), c.result)) << c.source << " on " << c.args;
  }
}

TEST(Module, CompiledShape) {
  struct Case {
    const char* source;
    const char* program;
  };
  // With globals, main is quoted and applied to (constants . arguments). The constants are then at
  // path 2 and the arguments at 3, which moves X from 2 to 5. In the last case path 12 is binary
  // 1100: read from the low end it goes left, left, right, and so reaches the 2 in (1 . 2).
  const Case cases[] = {
      // No functions or constants: the arguments are the whole environment.
      {"(mod (A B) (+ A B))", "(+ 2 5)"},
      // A function main never reaches is left out of the constants tree.
      {"(mod (X) (defun used (Y) Y) (defun unused (Y) (sha256 Y)) (used X))",
       "(a (q . (a 2 (c 2 (c 5 ())))) (c (q . 5) 1))"},
      // Five globals: the first two sorted names on the left, three on the
      // right (paths 8 12 | 10 22 30).
      {"(mod (X) (defconstant E 5) (defconstant D 4) (defconstant C 3) (defconstant B 2) (defconstant A 1)"
       " (+ X (sha256 X) A B C D E))",
       "(a (q . (+ 5 (sha256 5) 8 12 10 22 30)) (c (q . ((1 . 2) 3 4 . 5)) 1))"},
  };
  for (const Case& c : cases) {
    vm::Allocator a;
    EXPECT_TRUE(same_value(a, compile(a, c.source), c.program)) << c.source;
  }
}

TEST(Module, DeclarationErrors) {
  // Functions, inline functions, macros and constants share one set of names, so a clash between
  // two different kinds is an error too.
  EXPECT_EQ(compile_error("(mod (X) (defun foo (Y) Y) (defconstant foo 2) (foo X))"), "symbol \"foo\" redefined");
  EXPECT_EQ(compile_error("(mod (X) (defmacro foo (Y) Y) (defun-inline foo (Y) Y) X)"), "symbol \"foo\" redefined");
  EXPECT_EQ(compile_error("(mod (X) (defvar foo 1) X)"), "expected defun, defun-inline, defmacro, or defconstant");
  EXPECT_EQ(compile_error("(mod (X))"), "mod takes parameters and a body");
}

TEST(Module, IncludesAreFoundAlongTheSearchPath) {
  const TempDir first, second;
  // lib.vrax exists in the second directory alone, so finding it shows that the search goes on
  // after a miss. other.vrax is in both, with K as 9 and 8, so the result 1 + 9 = 10 tells which
  // one was read.
  second.write("lib.vrax", "((defconstant K 7) (defun add-k (X) (+ X K)))");
  second.write("other.vrax", "((defconstant K 8))");
  first.write("other.vrax", "((defconstant K 9))");
  const Runner run({first.path(), second.path()});
  struct Case {
    const char* source;
    const char* args;
    const char* result;
  };
  const Case cases[] = {
      {"(mod (Y) (include lib.vrax) (add-k Y))", "(5)", "12"},
      // The first directory that holds the name wins.
      {"(mod (Y) (include other.vrax) (+ Y K))", "(1)", "10"},
  };
  for (const Case& c : cases) {
    vm::Allocator a;
    EXPECT_TRUE(same_value(a, run_on(a, compile(a, c.source, run), c.args), c.result)) << c.source;
  }
  EXPECT_EQ(compile_error("(mod (Y) (include missing.vrax) Y)", run), "can't open missing.vrax");
  // An include adds its declarations each time it appears, so the second one declares K again, and
  // K is the first name to clash.
  EXPECT_EQ(compile_error("(mod (Y) (include lib.vrax) (include lib.vrax) Y)", run), "symbol \"K\" redefined");
}

TEST(Module, FileOperatorsStayInsideTheSearchPaths) {
  const TempDir dir, outside;
  outside.write("secret.vrax", "((defconstant K 1))");
  const fs::path inside_file = dir.path() / "out.txt";
  const Runner run({dir.path()});
  // Both directories are made side by side in the system's temporary directory, so this relative
  // path leads to a file that exists. The refusal therefore comes from the path check and not from
  // a failed lookup.
  const std::string escape = "../" + outside.path().filename().string() + "/secret.vrax";
  EXPECT_EQ(compile_error("(mod (Y) (include \"" + escape + "\") Y)", run), "can't open " + escape);
  EXPECT_EQ(compile_error("(mod (Y) (include " + (outside.path() / "secret.vrax").string() + ") Y)", run),
            "can't open " + (outside.path() / "secret.vrax").string());
  const std::string outside_file = (outside.path() / "written").string();
  EXPECT_EQ(compile_error("(_write \"" + outside_file + "\" (q . 1))", run),
            "file outside the search paths: " + outside_file);
  // The error alone would not show that nothing was written before it was raised.
  EXPECT_FALSE(fs::exists(outside_file));
  EXPECT_EQ(compile_error("(_read \"" + (outside.path() / "secret.vrax").string() + "\")", run),
            "file outside the search paths: " + (outside.path() / "secret.vrax").string());
  // Inside the search path, constant folding writes and reads files.
  vm::Allocator a;
  // The operand is quoted and so constant, which means the write happens during compilation and
  // the program never has to be run.
  compile(a, "(_write \"" + inside_file.string() + "\" (q . (1 \"two\" 0x0300)))", run);
  // Written as text, the first atom of a list shows as its keyword.
  EXPECT_EQ(read(inside_file), "(q \"two\" 768)");
  EXPECT_TRUE(same_value(a, compile(a, "(_read \"" + inside_file.string() + "\")", run), "(1 \"two\" 768)"));
}

TEST(Module, SymbolFileOnlyForModulesWithConstants) {
  const TempDir dir;
  const fs::path sym = dir.path() / "main.sym";
  const Runner run({}, sym);
  vm::Allocator a;
  compile(a, "(mod (A B) (+ A B))", run);
  // This has to be checked before the next compile, which uses the same Runner and does create the
  // file.
  EXPECT_FALSE(fs::exists(sym));
  compile(a, "(mod (X) (defconstant K 5) (defun g (Y) (+ Y K)) (g X))", run);
  // Tree hashes of g's code (+ 5 4) (K sorts before g, so K is at 4 and g
  // at 6) and of K's value 5.
  EXPECT_EQ(read(sym),
            "11caea457062115521a705e2afed1cb47a58e2ceebb8a0b160628e2ee4a59f6f g\n"
            "bc5959f43bc6e47175374b6716e53c9a7d72c59424c821336995bad760d9aeb3 K\n");
}

TEST(CompileFile, WritesTheHexFileAndNotesIgnoredText) {
  const TempDir dir;
  const fs::path source = dir.write("sum.vrax", "; adds its two arguments\n(mod (A B) (+ A B))\n");
  const fs::path output = hex_file_for(source);
  EXPECT_EQ(output.filename(), "sum.vrax.hex");
  // The comment ahead of the module is not reported as ignored text; a second form after the
  // module, as in two.vrax below, is.
  EXPECT_FALSE(compile_zobu(source, output, {dir.path()}).ignored_trailing_text);
  EXPECT_EQ(read(output), "ff10ff02ff0580\n");
  const fs::path two = dir.write("two.vrax", "(mod (A) A) (mod (B) B)");
  EXPECT_TRUE(compile_zobu(two, hex_file_for(two), {dir.path()}).ignored_trailing_text);
  EXPECT_THROW(compile_zobu(dir.path() / "missing.vrax", dir.path() / "x.hex", {dir.path()}), std::runtime_error);
}

}  // namespace
}  // namespace morv::stages
