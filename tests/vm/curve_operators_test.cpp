/*
 * Runs small assembled programs through the interpreter to check the two curve operators, one
 * multiplying the generator by an exponent and one adding points. Results are compared as
 * compressed points in hex, either with fixed constants or with a second program that must reach
 * the same point. Costs are pinned exactly, and malformed arguments must end in EvalError.
 */
#include <gtest/gtest.h>

#include <string>

#include "morv/util/hex.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/run_program.hpp"
#include "morv/vm/text_form.hpp"

namespace morv::vm {
namespace {

// Compressed points of 48 bytes, hence 96 hex digits.
constexpr const char* kG = "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";
constexpr const char* kIdentity = "c00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000";
// The group order r.
constexpr const char* kR = "0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";

// The result atom lives in the local allocator, so it is turned into hex before that goes away.
std::string run_hex(const std::string& program) {
  Allocator a;
  const Reduction r = run_program(a, assemble(a, program), kNil, INFINITE_COST);
  return to_hex(a.atom(r.node));
}

TEST(CurveOperators, PubkeyForExpIsTheGeneratorTimesTheExponentModR) {
  EXPECT_EQ(run_hex("(pubkey_for_exp (q . 1))"), kG);
  // The empty atom reads as 0, and zero times the generator is the identity.
  EXPECT_EQ(run_hex("(pubkey_for_exp ())"), kIdentity);
  EXPECT_EQ(run_hex(std::string("(pubkey_for_exp (q . ") + kR + "))"), kIdentity);
  // r + 1 and 1 - r reduce to 1; -1 is the negated generator.
  EXPECT_EQ(run_hex(std::string("(pubkey_for_exp (+ (q . 1) (q . ") + kR + ")))"), kG);
  EXPECT_EQ(run_hex(std::string("(pubkey_for_exp (- (q . 1) (q . ") + kR + ")))"), kG);
  EXPECT_EQ(run_hex("(point_add (pubkey_for_exp (q . -1)) (pubkey_for_exp (q . 1)))"), kIdentity);
  Allocator a;
  EXPECT_EQ(run_program(a, assemble(a, "(pubkey_for_exp (q . 1))"), kNil, INFINITE_COST).cost, 80u + 1'300'000 + 40 + 1200);
}

TEST(CurveOperators, PointAddSumsPoints) {
  // Adding a point to itself is the doubling case, which the ordinary addition formula does not
  // cover.
  EXPECT_EQ(run_hex(std::string("(point_add (q . 0x") + kG + ") (q . 0x" + kG + "))"), run_hex("(pubkey_for_exp (q . 2))"));
  EXPECT_EQ(run_hex("(point_add (pubkey_for_exp (q . 5)) (pubkey_for_exp (q . 7)) (pubkey_for_exp (q . -2)))"),
            run_hex("(pubkey_for_exp (q . 10))"));
  // An empty sum is the identity, not an error.
  EXPECT_EQ(run_hex("(point_add)"), kIdentity);
  Allocator a;
  EXPECT_EQ(run_program(a, assemble(a, std::string("(point_add (q . 0x") + kG + "))"), kNil, INFINITE_COST).cost,
            80u + 100'000 + 1'350'000 + 1200);
}

TEST(CurveOperators, BadPointsFail) {
  std::string not_on_curve = kG;
  // Changes the last hex digit from b to c, keeping length and flag bits intact.
  not_on_curve[95] = 'c';
  const std::string cases[] = {
      "(point_add (q . 1))",
      "(point_add (q . (1)))",
      "(point_add (q . 0x" + std::string(kG).substr(2) + "))",
      "(point_add (q . 0x" + not_on_curve + "))",
      "(point_add (q . 0x" + std::string(96, 'f') + "))",
      "(pubkey_for_exp)",
  };
  for (const auto& c : cases) {
    Allocator a;
    EXPECT_THROW(run_program(a, assemble(a, c), kNil, INFINITE_COST), EvalError) << c;
  }
}

}  // namespace
}  // namespace morv::vm
