#include "test_support.hpp"

namespace morv::stages {
namespace {

using test::same_value;

struct Case {
  const char* program;
  const char* optimized;
};

void expect_optimized(const Case* begin, const Case* end) {
  const Runner run;
  for (const Case* c = begin; c != end; ++c) {
    vm::Allocator a;
    EXPECT_TRUE(same_value(a, optimize_sexp(a, vm::assemble(a, c->program), run), c->optimized)) << c->program;
  }
}

TEST(Optimizer, EachRule) {
  const Case cases[] = {
      // Cons: the first or rest of a cons is its part.
      {"(f (c (q . 1) (q . 2)))", "(q . 1)"},
      {"(r (c 2 5))", "5"},
      {"(f (c 2 5))", "2"},
      // Constant folding, including calls of the compiler's own operators.
      {"(c (q . 1) (q . 2))", "(q . (1 . 2))"},
      {"(+ (q . 2) (q . 3))", "(q . 5)"},
      {"(com (q . (+ 2 5)))", "(q . (+ (q . 2) (q . 5)))"},
      {"((c (q . 1) (q . 2)))", "(q . (1 . 2))"},
      // A raise and a path never seem constant.
      {"(x (q . 1))", "(x (q . 1))"},
      {"(c 2 (q . 1))", "(c 2 (q . 1))"},
      // A quoted program applied to the whole environment is the program.
      {"(a (q . 5) 1)", "5"},
      {"(a (q . (+ 2 5)) 1)", "(+ 2 5)"},
      // Change of variables.
      {"(a (q . (f 2)) (c 5 (q . 9)))", "9"},
      {"(a (q . (+ 2 5)) (c 7 (c 11 ())))", "(+ 7 11)"},
      {"(a (q . (f 1)) (c (q . 7) 3))", "(a (q . (f 1)) (c (q . 7) 3))"},
      {"(a (q . 2) 5)", "9"},
      {"(a (q . (c 2 (q . 3))) (c (q . 4) ()))", "(q . (4 . 3))"},
      // Nil stays nil under a change of variables: it is no path.
      {"(a (q . (c 2 ())) 5)", "(c 9 ())"},
      // Children are optimized; quoted code is left alone.
      {"(+ (f (c 2 5)) (r 5))", "(+ 2 13)"},
      {"(q . (f (c 2 5)))", "(q . (f (c 2 5)))"},
      // Path folding.
      {"(f 5)", "9"},
      {"(r 5)", "13"},
      {"(f 1)", "2"},
      {"(r (f 3))", "13"},
      {"(f 0x40)", "0x80"},
      {"(f 0x00)", "(f 0x00)"},
      // Quotation of nil, application of nil.
      {"(q)", "()"},
      {"(a () 5)", "()"},
      {"(a 0 2 3)", "()"},
      // Already minimal.
      {"(c 2 5)", "(c 2 5)"},
      {"5", "5"},
      {"()", "()"},
  };
  expect_optimized(std::begin(cases), std::end(cases));
}

TEST(Optimizer, ErrorsOfFoldingReachTheCaller) {
  const Runner run;
  vm::Allocator a;
  // (f 0) seems constant; folding it takes the first of an atom.
  EXPECT_THROW(optimize_sexp(a, vm::assemble(a, "(f 0)"), run), vm::EvalError);
  // A constant that never finishes runs out of cost instead of hanging (this
  // one squares a number forever, so its cost grows fast).
  const char* forever =
      "(a (q . (a 2 (c 2 (c (* 5 5) ())))) (c (q . (a 2 (c 2 (c (* 5 5) ())))) (c (q . 0x0100) ())))";
  try {
    optimize_sexp(a, vm::assemble(a, forever), run);
    ADD_FAILURE() << "folding did not stop";
  } catch (const vm::EvalError& e) {
    EXPECT_STREQ(e.what(), "cost exceeded");
  }
}

TEST(Optimizer, SeemsConstant) {
  vm::Allocator a;
  const std::pair<const char*, bool> cases[] = {
      {"()", true},           {"5", false},           {"(q . 5)", true},        {"(+ (q . 1) ())", true},
      {"(+ (q . 1) 2)", false}, {"(x)", false},       {"((c (q . 1) ()))", true}, {"((c 2 ()))", false},
      {"(com (q . x))", true},
  };
  for (const auto& [text, constant] : cases) EXPECT_EQ(seems_constant(a, vm::assemble(a, text)), constant) << text;
}

}  // namespace
}  // namespace morv::stages
