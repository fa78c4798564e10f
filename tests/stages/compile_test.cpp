#include <string>

#include "test_support.hpp"

namespace morv::stages {
namespace {

using test::compile;
using test::compile_error;
using test::run_on;
using test::same_value;

TEST(Expander, FormsCompileToPrograms) {
  struct Case {
    const char* form;
    const char* symbols;
    const char* program;
  };
  const Case cases[] = {
      {"@", "()", "1"},
      {"foo", "()", "(q . foo)"},
      {"()", "()", "(q)"},
      {"X", "((X 5) (X 7))", "5"},
      {"(+ 1 X)", "((X 5))", "(+ (q . 1) 5)"},
      {"(q . (unknown 1))", "()", "(q . (unknown 1))"},
      {"(quote (quote X))", "()", "(q . (q . X))"},
      {"(_foo 1 X)", "((X 2))", "(_foo (q . 1) 2)"},
      {"(com X)", "((X 2))", "(com 2)"},
      // A "*" entry lets every unknown operator through.
      {"(foo 1)", "((\"*\" 0))", "(foo (q . 1))"},
      // Bindings run in the current environment.
      {"(symbols)", "((X 5))", "(a (q . (q . ((X 5)))) 1)"},
  };
  const Runner run;
  for (const Case& c : cases) {
    vm::Allocator a;
    const vm::NodePtr out = compile_sexp(a, vm::assemble(a, c.form), vm::kNil, vm::assemble(a, c.symbols), run);
    EXPECT_TRUE(same_value(a, out, c.program)) << c.form;
  }
}

TEST(Expander, CompiledFormsGiveTheirValues) {
  struct Case {
    const char* source;
    const char* value;
  };
  const Case cases[] = {
      {"(+ 2 3)", "5"},
      {"(list 1 2 3)", "(1 2 3)"},
      {"(list)", "()"},
      {"(if 0 (x) 5)", "5"},
      {"(if 1 7 (x))", "7"},
      {"(/ 7 2)", "3"},
      {"(/ -7 2)", "-4"},
      {"(quote (quote x))", "(q . x)"},
      {"(qq (1 (unquote (+ 1 1)) 3))", "(1 2 3)"},
      {"(qq (1 . (unquote (list 2 3))))", "(1 2 3)"},
      {"(qq (qq (unquote (unquote (+ 1 2)))))", "(qq (unquote 3))"},
      {"((+ 2 3))", "5"},
      {"(function (+ 2 5))", "(q . 7)"},
      {"(mod (A B) (+ A B))", "(+ 2 5)"},
      // The "/" macro's own program, which builds (f (divmod A B)).
      {"(mod (X) (r (f (macros))))", "(q . ((c (q . 5) (c (c (q . 19) (c 2 (c 5 ()))) ()))))"},
  };
  for (const Case& c : cases) {
    vm::Allocator a;
    EXPECT_TRUE(same_value(a, compile(a, c.source), c.value)) << c.source;
  }
}

TEST(Expander, DefaultMacrosAreNewestFirst) {
  vm::Allocator a;
  std::string names;
  for (vm::NodePtr t = default_macro_table(a); t.is_pair(); t = a.rest(t)) {
    names += vm::disassemble(a, a.first(a.first(t))) + " ";
  }
  // "/" is the divide keyword's atom; "if" is short enough to show as a number.
  EXPECT_EQ(names, "20 26982 \"function\" \"list\" \"defmacro\" ");
}

TEST(Expander, ErrorsNameTheForm) {
  const std::string quote_error = compile_error("(quote a b)");
  EXPECT_EQ(quote_error.rfind("Compilation error while compiling [", 0), 0u) << quote_error;
  EXPECT_NE(quote_error.find("]. quote takes exactly one argument."), std::string::npos) << quote_error;
  EXPECT_NE(compile_error("(quote)").find("quote takes exactly one argument"), std::string::npos);
  EXPECT_EQ(compile_error("(foo 1)"), "can't compile (\"foo\" 1), unknown operator");
  // Unknown operators inside a module fail the same way.
  EXPECT_EQ(compile_error("(mod (X) (bar X))"), "can't compile (\"bar\" 88), unknown operator");
}

// Deep sources compile, or fail with the nesting error before the call
// stack runs out, in every build (the sanitizers' larger frames end the
// nesting earlier); no level lowers, expands or optimizes the whole source
// below it again, so none of them takes long.
TEST(Expander, DeepSourcesCompileOrFailCleanly) {
  auto nest = [](const std::string& open, int depth) {
    std::string source;
    for (int i = 0; i < depth; ++i) source += open;
    return source + "1" + std::string(depth, ')');
  };
  EXPECT_EQ(compile_error(nest("(+ 1 ", 100'000)), "compile nesting too deep");
  const struct {
    std::string source;
    std::string value;
  } cases[] = {
      {nest("(+ 1 ", 1400), "1401"},
      {nest("(list ", 1400), std::string(1400, '(') + "1" + std::string(1400, ')')},
  };
  for (const auto& c : cases) {
    vm::Allocator a;
    try {
      EXPECT_TRUE(same_value(a, compile(a, c.source), c.value)) << c.source.substr(0, 20);
    } catch (const vm::EvalError& e) {
      EXPECT_STREQ(e.what(), "compile nesting too deep") << c.source.substr(0, 20);
    }
  }
  // A path atom of 800,000 steps applied to an argument: the optimizer's
  // change of variables wraps the argument that deep, then stops at the
  // nesting bound.
  EXPECT_EQ(compile_error("(a " + std::string(100'000, 'S') + " (f @))"), "compile nesting too deep");
}

}  // namespace
}  // namespace morv::stages

namespace morv::stages {
namespace {

TEST(RunFunction, EntryProgramsAndStrictMode) {
  const Runner run;
  vm::Allocator a;
  // brun runs the first item of the environment on the rest; run compiles it
  // first.
  const vm::NodePtr env = vm::assemble(a, "((+ 2 5) 3 4)");
  EXPECT_TRUE(test::same_value(a, run(a, vm::assemble(a, kBrunProgram), env).node, "7"));
  const vm::NodePtr source_env = vm::assemble(a, "((f @) 3 4)");
  EXPECT_TRUE(test::same_value(a, run(a, vm::assemble(a, kRunProgram), source_env).node, "3"));
  // An operator the table lacks follows the VM's rule, unless the run is
  // strict; strictness reaches the runs that fold constants.
  const vm::NodePtr unknown = vm::assemble(a, "(_zzz (q . 1))");
  EXPECT_TRUE(test::same_value(a, run(a, unknown, vm::kNil).node, "()"));
  EXPECT_THROW(run(a, unknown, vm::kNil, vm::INFINITE_COST, {}, true), vm::EvalError);
  const vm::NodePtr source = a.new_pair(unknown, vm::kNil);
  EXPECT_TRUE(test::same_value(a, run(a, vm::assemble(a, kRunProgram), source).node, "()"));
  try {
    run(a, vm::assemble(a, kRunProgram), source, vm::INFINITE_COST, {}, true);
    ADD_FAILURE() << "strict compile accepted an unknown operator";
  } catch (const vm::EvalError& e) {
    EXPECT_STREQ(e.what(), "unimplemented operator");
  }
}

}  // namespace
}  // namespace morv::stages
