/*
 * Pins the current and old settlement puzzles by hash, runs both on the same solutions, checks
 * that their bytes lie in no other embedded puzzle, and then evaluates whole signed bundles. A
 * solution is a list of groups, each a nonce followed by payments. The puzzle answers a group with
 * an announcement of the group's tree hash and then one coin condition per payment, in order. The
 * last test shows why that matters: a maker's spend asserts the announcement, so it passes only
 * beside a settlement spend that holds exactly the wanted group.
 */
#include "morv/wallet/puzzles/settlement_puzzles.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "morv/util/hex.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/embedded_puzzles.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "wallet/puzzles/bundle_runner.hpp"
#include "wallet/trading/test_helpers.hpp"

namespace morv::puzzles {
namespace {

using trading::helpers::filled;

Program list(std::vector<Program> items) { return Program::list(items); }

// Builds (ph amount) or (ph amount (memo ...)). Without memos the third element is left out rather
// than given as an empty list. The two forms have different tree hashes, so a group must use the
// same form wherever its hash is compared.
Program payment(const bytes32& ph, std::uint64_t amount, std::vector<Bytes> memos = {}) {
  std::vector<Program> m;
  for (const Bytes& b : memos) m.push_back(Program::atom(b));
  if (memos.empty()) return list({Program::atom(ph), Program::integer(amount)});
  return list({Program::atom(ph), Program::integer(amount), Program::list(m)});
}

TEST(SettlementPuzzles, FrozenHashes) {
  // Puzzle hashes travel in offers and in the compression dictionaries:
  // these change only deliberately.
  EXPECT_EQ(offer_mod_hash().to_string(), "84a7a5610c3dd484a96fe908e08f4ee055db5e1b8eacc862f8893d3c89109dac");
  EXPECT_EQ(offer_mod_old_hash().to_string(), "f1b9d2d2fbe8c301dc9a343635eb0504542bfe4fec0b77cd6c266c88fa5db428");
  EXPECT_EQ(legacy_tuxa_mod_hash().to_string(), "4629d76b3a77c96f935d110b44ebb0fe40ff1d04e10593e849e9c924569c2f34");
  EXPECT_NE(legacy_tuxa_mod_hash(), tuxa_mod_hash());
}

TEST(SettlementPuzzles, OutputPerGroup) {
  const Bytes memo(32, 0x44);
  struct Case {
    const char* what;
    Program solution;
    Program expected;
  };
  // The nonce comes first, then the payments. g1 pays 5 with a memo and 7 without one, so a single
  // group covers both payment shapes.
  const Program g1 = list({Program::atom(filled(1)), payment(filled(2), 5, {memo}), payment(filled(3), 7)});
  const Program g2 = list({Program::atom(filled(9)), payment(filled(4), 1)});
  const Program nonce_only = list({Program::atom(filled(8))});
  // The announced message is the tree hash of the whole group, nonce included, so the same
  // payments under another nonce give another announcement.
  const auto announce = [](const Program& group) {
    return make_create_puzzle_announcement(ByteSpan(bytes32(group.get_tree_hash())));
  };
  // Putting 51 in front of a payment is all it takes to make the condition: (ph 7) becomes (51 ph
  // 7), and memos ride along as the third argument.
  const auto coin = [](const Program& args) { return Program::cons(Program::integer(51), args); };
  const std::vector<Case> cases = {
      {"no groups", Program(), Program()},
      {"one group, memos kept", list({g1}),
       list({announce(g1), coin(payment(filled(2), 5, {memo})), coin(payment(filled(3), 7))})},
      {"two groups in order", list({g1, g2}),
       list({announce(g1), coin(payment(filled(2), 5, {memo})), coin(payment(filled(3), 7)), announce(g2),
             coin(payment(filled(4), 1))})},
      {"a group without payments", list({nonce_only}), list({announce(nonce_only)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(offer_mod().run(c.solution), c.expected);
    // The old puzzle differs in bytes only.
    EXPECT_EQ(offer_mod_old().run(c.solution), c.expected);
  }
  EXPECT_NE(offer_mod_hash(), offer_mod_old_hash());
}

TEST(SettlementPuzzles, BytesOccurNowhereElse) {
  // Old offers are told apart by the old puzzle's bytes, and the dictionary
  // version of a puzzle by where its bytes occur: neither settlement puzzle
  // may lie inside another puzzle.
  const Bytes now = offer_mod().to_bytes();
  const Bytes old = offer_mod_old().to_bytes();
  for (const EmbeddedPuzzle& p : embedded_puzzles()) {
    // Each settlement puzzle contains its own bytes, so these two would fail the search below by
    // matching themselves.
    if (p.name == "settlement_payments" || p.name == "settlement_payments_old") continue;
    SCOPED_TRACE(std::string(p.name));
    const SerializedProgram puzzle = load_serialized_puzzle(p.name);
    const Bytes& bytes = puzzle.bytes();
    // std::search returns the end of the searched range when there is no match, so equality with
    // end() means the bytes do not occur.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), old.begin(), old.end()), bytes.end());
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), now.begin(), now.end()), bytes.end());
  }
}

TEST(SettlementPuzzles, MakerSpendNeedsTheSettlementSpend) {
  // A maker pays 100 into a settlement coin and asks, by announcement, for
  // 40 to its own puzzle hash from a settlement coin of the taker's.
  const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 5));
  // The standard puzzle is locked to the synthetic key, not to the wallet key itself, so this is
  // the key that has to sign the maker's spend.
  const bls::PrivateKey synthetic_sk = calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash());
  const bytes32 maker_ph = puzzle_hash_for_pk(sk.get_g1());
  const Bytes hint(maker_ph.begin(), maker_ph.end());
  const Program group = list({Program::atom(filled(0x0e)), payment(maker_ph, 40, {hint})});
  // The assertion names a hash over the announcing puzzle's hash followed by the message, here the
  // group's tree hash. It fixes the puzzle, nonce, payee and amount, but not the taker's coin,
  // which the maker need not know.
  const bytes32 wanted = std_hash([&] {
    Bytes m(offer_mod_hash().begin(), offer_mod_hash().end());
    const bytes32 h(group.get_tree_hash());
    m.insert(m.end(), h.begin(), h.end());
    return m;
  }());

  const Coin maker_coin{filled(1), maker_ph, uint64(100)};
  const CoinSpend maker_spend{
      maker_coin, SerializedProgram::from_program(puzzle_for_pk(sk.get_g1())),
      SerializedProgram::from_program(solution_for_conditions(list({make_create_coin_condition(offer_mod_hash(), 100),
                                                                    make_assert_puzzle_announcement(wanted)})))};
  const Coin taker_settlement{filled(2), offer_mod_hash(), uint64(40)};
  const auto settle = [&](const Program& solution) {
    return CoinSpend{taker_settlement, SerializedProgram::from_program(offer_mod()),
                     SerializedProgram::from_program(solution)};
  };
  // Only the maker's key is supplied: the settlement spend asks for no signature of its own.
  const std::map<bytes48, bls::PrivateKey> keys{{bytes48(synthetic_sk.get_g1().to_bytes()), synthetic_sk}};
  const auto run = [&](std::vector<CoinSpend> spends) {
    SpendBundle b;
    b.coin_spends = std::move(spends);
    return testing::run_signed(b, keys, Bytes(32, 0xcd));
  };

  const testing::BundleRun good = run({maker_spend, settle(list({group}))});
  // Stops the test on an error, since the lines below dereference the conditions.
  ASSERT_FALSE(good.result.error) << err_name(*good.result.error);
  EXPECT_TRUE(good.signature_ok);
  // Spends keep the order of the bundle, so index 1 is the settlement spend.
  const Spend& paid = good.result.conditions->spends[1];
  ASSERT_EQ(paid.create_coin.size(), 1u);
  EXPECT_EQ(std::get<0>(paid.create_coin[0]), maker_ph);
  EXPECT_EQ(std::get<1>(paid.create_coin[0]), 40u);
  EXPECT_EQ(std::get<2>(paid.create_coin[0]), hint);

  struct Case {
    const char* what;
    std::vector<CoinSpend> spends;
  };
  // Paying 39 out of the 40 coin still leaves the bundle with enough value. What breaks is the
  // group's tree hash, and with it the announcement the maker waits for.
  const Program less = list({Program::atom(filled(0x0e)), payment(maker_ph, 39, {hint})});
  const Program other_nonce = list({Program::atom(filled(0x0f)), payment(maker_ph, 40, {hint})});
  const std::vector<Case> refused = {
      {"alone", {maker_spend}},
      {"paid less", {maker_spend, settle(list({less}))}},
      {"another nonce", {maker_spend, settle(list({other_nonce}))}},
  };
  // All three cases must fail with the same error, which shows that the maker's assertion refuses
  // them and not a missing amount or signature.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const testing::BundleRun r = run(c.spends);
    ASSERT_TRUE(r.result.error);
    EXPECT_EQ(*r.result.error, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED);
  }
}

}  // namespace
}  // namespace morv::puzzles
