// Running a generator into conditions: the flags follow the mode and the
// soft-fork height, and failures come back as error codes.

#include <gtest/gtest.h>

#include <string>

#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/util/err.hpp"
#include "morv/vm/text_form.hpp"

namespace morv {
namespace {

// The allocator lives only for this call. The assembled tree is copied into a Program that owns
// its data and can outlive it.
Program P(std::string_view text) {
  vm::Allocator a;
  return Program::copy_of(a, vm::assemble(a, text));
}

// One spend of a coin whose puzzle returns `conditions` whatever the solution.
BlockGenerator generator_returning(const std::string& conditions) {
  // The spend lists a 32-byte parent id, the puzzle, the amount 1000 and an empty solution. The
  // puzzle is a quote, which returns its tail without reading the solution.
  const Program spend = P("(0x" + std::string(64, 'a') + " (q . " + conditions + ") 1000 ())");
  // The leading 1 is the quote operator, so running the generator returns the rest as it stands: a
  // list whose first element is the list of spends, here just one.
  const Program program = Program::cons(Program::integer(1), Program::cons(Program::list({&spend, 1}), Program()));
  return BlockGenerator{SerializedProgram::from_program(program), {}, {}};
}

// Turns the stored numeric code back into an Err, and success into nullopt, so that both outcomes
// compare with one expected value.
std::optional<Err> error_of(const NPCResult& r) {
  if (!r.error) return std::nullopt;
  return static_cast<Err>(r.error->value());
}

TEST(NamePuzzleConditions, FlagsFollowModeAndSoftForkHeight) {
  // Moving the fork to height 100 lets heights 99 and 100 test both sides of the boundary.
  const ConsensusConstants c = default_constants().replace(Json::parse(R"({"SOFT_FORK2_HEIGHT": 100})"));
  const BlockGenerator before = generator_returning("((87 500))");  // ASSERT_BEFORE_HEIGHT_ABSOLUTE
  const BlockGenerator unknown = generator_returning("((200 1))");  // no such condition

  struct Case {
    const BlockGenerator* g;
    bool mempool;
    std::uint32_t height;
    std::optional<Err> error;
    bool before_bound;
  };
  const Case cases[] = {
      // Before the soft fork the condition is unknown: refused only in mempool mode.
      {&before, true, 99, Err::INVALID_CONDITION, false},
      {&before, false, 99, std::nullopt, false},
      {&before, true, 100, std::nullopt, true},
      {&before, false, 100, std::nullopt, true},
      {&unknown, true, 100, Err::INVALID_CONDITION, false},
      {&unknown, false, 100, std::nullopt, false},
  };
  for (const Case& k : cases) {
    const NPCResult r = get_name_puzzle_conditions(*k.g, 11'000'000'000, k.mempool, uint32(k.height), c);
    const std::string where = "mempool=" + std::to_string(k.mempool) + " height=" + std::to_string(k.height);
    EXPECT_EQ(error_of(r), k.error) << where;
    // A result holds either conditions or an error, and a failed run reports cost 0 whatever it
    // had used.
    EXPECT_EQ(r.conds.has_value(), !k.error) << where;
    if (k.error) {
      EXPECT_EQ(r.cost, 0u) << where;
    }
    if (r.conds) {
      EXPECT_EQ(r.cost, r.conds->cost) << where;
      EXPECT_EQ(r.conds->before_height_absolute.has_value(), k.before_bound) << where;
    }
  }
}

TEST(NamePuzzleConditions, CostLimitAndMalformedGenerators) {
  const BlockGenerator g = generator_returning("((51 0x" + std::string(64, 'b') + " 1))");
  const NPCResult ok = get_name_puzzle_conditions(g, 11'000'000'000, true, uint32(0));
  ASSERT_FALSE(ok.error);
  // The cost limit is inclusive: a limit equal to the exact cost passes, and one unit less fails.
  EXPECT_EQ(error_of(get_name_puzzle_conditions(g, ok.cost.value() - 1, true, uint32(0))),
            Err::BLOCK_COST_EXCEEDS_MAX);
  EXPECT_FALSE(get_name_puzzle_conditions(g, ok.cost.value(), true, uint32(0)).error);

  // A lone 0xff announces a pair whose two halves never follow, so the program cannot be decoded.
  // The failure must come back in the result and not as an exception.
  const BlockGenerator garbage{SerializedProgram::from_bytes(Bytes{0xff}), {}, {}};
  const NPCResult r = get_name_puzzle_conditions(garbage, 11'000'000'000, true, uint32(0));
  EXPECT_TRUE(r.error.has_value());
  EXPECT_FALSE(r.conds.has_value());
}

}  // namespace
}  // namespace morv
