/*
 * Checks the condition builders twice: first their shape, against conditions assembled from text,
 * then their effect, by returning them from two standard coins in one generator and reading what
 * run_block_generator accepts or refuses. The fixture's run wraps each condition list in a
 * standard solution. Signatures are not checked here, only the conditions and errors of the run.
 */
#include "morv/wallet/puzzles/condition_builders.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/sha256.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {
namespace {

// The allocator lives only as long as this call, so the assembled tree is copied out of it into a
// Program of its own.
Program P(std::string_view text) {
  vm::Allocator a;
  return Program::copy_of(a, vm::assemble(a, text));
}

const bytes32 kPh = bytes32::from_bytes(std::vector<std::uint8_t>(32, 0xee));
const std::string kPhHex = "0x" + std::string(64, 'e');
const Bytes kMsg = {'h', 'e', 'l', 'l', 'o'};

// An announcement is asserted by sha256(origin ‖ message). The origin is the announcing coin's id
// for condition 60 and its puzzle hash for condition 62, so the caller picks the kind by what it
// passes.
bytes32 announcement_id(const bytes32& origin, ByteSpan message) {
  Bytes data(origin.begin(), origin.end());
  data.insert(data.end(), message.begin(), message.end());
  return bytes32(Sha256().update(data).finish());
}

TEST(ConditionBuilders, Shapes) {
  const bytes32 id = announcement_id(kPh, kMsg);
  const std::string id_hex = "0x" + id.to_string();
  struct Case {
    Program built;
    std::string expected;
  };
  // Integers are signed big-endian atoms. The u64 maximum therefore needs a leading zero byte,
  // nine bytes in all, or it would read as -1; the amount 0 and the empty message are both the
  // empty atom.
  const Case cases[] = {
      {make_create_coin_condition(kPh, 0), "(51 " + kPhHex + " 0)"},
      {make_create_coin_condition(kPh, std::numeric_limits<std::uint64_t>::max()),
       "(51 " + kPhHex + " 0x00ffffffffffffffff)"},
      {make_create_coin_condition(kPh, 128, std::vector<Bytes>{kPh.to_bytes(), kMsg}),
       "(51 " + kPhHex + " 128 (" + kPhHex + " \"hello\"))"},
      {make_reserve_fee_condition(10), "(52 10)"},
      {make_create_coin_announcement(kMsg), "(60 \"hello\")"},
      {make_assert_coin_announcement(id), "(61 " + id_hex + ")"},
      {make_create_puzzle_announcement(kMsg), "(62 \"hello\")"},
      {make_assert_puzzle_announcement(id), "(63 " + id_hex + ")"},
      {make_create_coin_announcement({}), "(60 ())"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, P(c.expected)) << c.expected;
  // The memo list only when there are memos.
  EXPECT_EQ(make_create_coin_condition(kPh, 1, {}).as_iter().size(), 3u);
  // Opcode, puzzle hash and amount make three items; the memos add one more, a list, however many
  // there are.
  EXPECT_EQ(make_create_coin_condition(kPh, 1, std::vector<Bytes>{kMsg}).as_iter().size(), 4u);
}

// Two standard coins spent together: the first creates a coin with a hint,
// reserves a fee and announces; the second asserts both announcements.
class BuiltConditionsInAGenerator : public ::testing::Test {
 protected:
  const Program puzzle_a = puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 1)).get_g1());
  const Program puzzle_b = puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 2)).get_g1());
  const bytes32 ph_a = bytes32(puzzle_a.get_tree_hash());
  const bytes32 parent = bytes32::from_bytes(std::vector<std::uint8_t>(32, 9));
  // The parent and the amount 1000 have to match the first spend in run, or the announcement ids
  // made from this coin id would name a coin that is not spent.
  const bytes32 coin_a = coin_id(parent, ph_a, 1000);

  GeneratorResult run(const std::vector<Program>& a_conditions, const std::vector<Program>& b_conditions) const {
    const auto spend = [&](const Program& puzzle, std::uint64_t amount, const std::vector<Program>& conditions) {
      return Program::list(std::vector<Program>{Program::atom(parent), puzzle, Program::integer(amount),
                                                solution_for_conditions(Program::list(conditions))});
    };
    const Program spends = Program::list(std::vector<Program>{spend(puzzle_a, 1000, a_conditions),
                                                              spend(puzzle_b, 5, b_conditions)});
    // A quoted generator: (1 . (spends)) returns its argument list unchanged, so the run sees
    // exactly the two spends built above.
    const Program gen = Program::cons(Program::integer(1), Program::cons(spends, Program()));
    return run_block_generator(gen.to_bytes(), {}, vm::INFINITE_COST, MEMPOOL_MODE);
  }
};

TEST_F(BuiltConditionsInAGenerator, PassTheChecker) {
  // The sums balance: the first coin's 1000 goes to 600 + 390 and a fee of 10, and the second
  // coin's 5 is all fee, so the reserved fees add up to 15.
  const GeneratorResult r = run(
      {make_create_coin_condition(kPh, 600, std::vector<Bytes>{kPh.to_bytes()}), make_create_coin_condition(kPh, 390),
       make_reserve_fee_condition(10), make_create_coin_announcement(kMsg), make_create_puzzle_announcement(kMsg)},
      {make_assert_coin_announcement(announcement_id(coin_a, kMsg)),
       make_assert_puzzle_announcement(announcement_id(ph_a, kMsg)), make_reserve_fee_condition(5)});
  ASSERT_FALSE(r.error) << err_name(*r.error);
  const Spend& a = r.conditions->spends.at(0);
  ASSERT_EQ(a.create_coin.size(), 2u);
  EXPECT_EQ(a.create_coin[0], std::make_tuple(kPh, uint64{600}, std::optional<Bytes>(kPh.to_bytes())));
  EXPECT_EQ(a.create_coin[1], std::make_tuple(kPh, uint64{390}, std::optional<Bytes>()));
  EXPECT_EQ(r.conditions->reserve_fee, 15u);
}

// Each failure is kept apart from the others by its error code. The two equal outputs spend 14 of
// 1000, so only the duplicate can be at fault. In the fee case the maximum plus 1 would wrap to 0
// and look like no fee at all, so the overflow itself has to be refused.
TEST_F(BuiltConditionsInAGenerator, AssertionsAreChecked) {
  // Announced by the other coin's id or puzzle hash: not what is asserted.
  EXPECT_EQ(run({make_create_coin_announcement(kMsg)},
                {make_assert_coin_announcement(announcement_id(ph_a, kMsg))}).error,
            Err::ASSERT_ANNOUNCE_CONSUMED_FAILED);
  EXPECT_EQ(run({make_create_puzzle_announcement(kMsg)},
                {make_assert_puzzle_announcement(announcement_id(coin_a, kMsg))}).error,
            Err::ASSERT_ANNOUNCE_CONSUMED_FAILED);
  // Two equal outputs of one coin.
  EXPECT_EQ(run({make_create_coin_condition(kPh, 7), make_create_coin_condition(kPh, 7)}, {}).error,
            Err::DUPLICATE_OUTPUT);
  // Fees that pass u64 together.
  EXPECT_EQ(run({make_reserve_fee_condition(std::numeric_limits<std::uint64_t>::max())},
                {make_reserve_fee_condition(1)}).error,
            Err::RESERVE_FEE_CONDITION_FAILED);
}

}  // namespace
}  // namespace morv::puzzles
