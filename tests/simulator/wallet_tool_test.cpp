#include "morv/simulator/wallet_tool.hpp"

#include <gtest/gtest.h>

#include "morv/chain/pkm_pairs.hpp"
#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/simulator/block_assembly.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "support/test_block_tools.hpp"

namespace morv {
namespace {

using simulator::WalletTool;

const ConsensusConstants& constants() { return test_constants(); }

// Runs the bundle as a block would and checks its aggregate signature: an
// error code, or nothing when the bundle is valid on its own.
std::optional<Err> check(const SpendBundle& bundle) {
  const BlockGenerator generator = simple_solution_generator(bundle.coin_spends);
  const GeneratorResult run = run_block_generator(
      generator.program.bytes(), {}, static_cast<std::uint64_t>(constants().MAX_BLOCK_COST_ZOBU.value()), MEMPOOL_MODE);
  if (run.error) return run.error;
  const auto [pks, msgs] = pkm_pairs(*run.conditions, constants().AGG_SIG_ME_ADDITIONAL_DATA);
  std::vector<bls::G1Element> keys;
  for (const bytes48& pk : pks) keys.push_back(bls::G1Element::from_bytes(pk));
  if (!bls::AugSchemeMPL::aggregate_verify(keys, msgs, bundle.aggregated_signature)) return Err::BAD_AGGREGATE_SIGNATURE;
  return std::nullopt;
}

Coin coin_of(const WalletTool& tool, const bytes32& puzzle_hash, std::uint64_t amount, std::uint8_t tag) {
  (void)tool;
  return Coin{bytes32(Bytes(32, tag)), puzzle_hash, uint64(amount)};
}

TEST(WalletTool, PuzzlesAndKeys) {
  WalletTool tool = testing::make_wallet_tool(constants());
  const bls::PrivateKey& master = testing::default_wallet_tool_key();
  // Index 1 went at construction: the first puzzle hash handed out is index 2's.
  const bytes32 first = tool.get_new_puzzlehash();
  EXPECT_EQ(first, puzzles::puzzle_hash_for_pk(wallet::master_sk_to_wallet_sk(master, 2).get_g1()));
  EXPECT_EQ(tool.get_private_key_for_puzzle_hash(first), wallet::master_sk_to_wallet_sk(master, 2));
  // Index 0 is found by searching.
  const bytes32 zero = puzzles::puzzle_hash_for_pk(wallet::master_sk_to_wallet_sk(master, 0).get_g1());
  EXPECT_EQ(tool.get_private_key_for_puzzle_hash(zero), wallet::master_sk_to_wallet_sk(master, 0));
  try {
    tool.get_private_key_for_puzzle_hash(bytes32(Bytes(32, 7)));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Do not have the keys for puzzle hash " + bytes32(Bytes(32, 7)).to_string());
  }
  const bls::G1Element pk = wallet::master_sk_to_wallet_sk(master, 2).get_g1();
  const Bytes message{1, 2, 3};
  EXPECT_TRUE(bls::AugSchemeMPL::verify(pk, message, tool.sign(message, pk)));

  // A CREATE_COIN's arguments after the amount become its memo list.
  const ConditionsDict conditions{
      {ConditionOpcode::CREATE_COIN,
       {ConditionWithArgs{ConditionOpcode::CREATE_COIN, {first.to_bytes(), Bytes{0x05}, Bytes{0xaa}, Bytes{0xbb}}}}}};
  const Program delegated = WalletTool::make_solution(conditions).at("rf");
  EXPECT_EQ(delegated.rest().to_hex(), "ffff33ffa0" + first.to_string() + "ff05ffff81aaff81bb808080");
}

TEST(WalletTool, SignedTransactions) {
  WalletTool tool = testing::make_wallet_tool(constants());
  const bytes32 mine = tool.get_new_puzzlehash();
  const bytes32 other(Bytes(32, 0x42)), third(Bytes(32, 0x43));
  const Coin coin = coin_of(tool, mine, 1000, 1);

  struct Row {
    std::uint64_t amount, fee;
    std::vector<simulator::AdditionalOutput> extra;
    std::size_t outputs;  // with the change, when there is one
  };
  for (const Row& row : {Row{600, 10, {}, 2}, Row{990, 10, {}, 1}, Row{500, 0, {{third, 500}}, 2},
                         Row{300, 0, {{third, 200}}, 3}}) {
    SCOPED_TRACE(row.amount);
    const std::optional<Bytes> memo = row.amount == 600 ? std::optional(Bytes(32, 0x61)) : std::nullopt;
    const SpendBundle bundle = tool.generate_signed_transaction(row.amount, other, coin, {}, row.fee, row.extra, memo);
    EXPECT_FALSE(check(bundle));
    const std::vector<Coin> created = simulator::compute_additions_unchecked(bundle);
    ASSERT_EQ(created.size(), row.outputs);
    std::uint64_t total = 0;
    for (const Coin& c : created) total += c.amount.value();
    EXPECT_EQ(total + row.fee, 1000u);
    EXPECT_EQ(created[0], (Coin{coin.name(), other, uint64(row.amount)}));
  }

  // Several coins: one announcement ties them together.
  const std::vector<Coin> coins{coin_of(tool, mine, 100, 2), coin_of(tool, tool.get_new_puzzlehash(), 200, 3),
                                coin_of(tool, mine, 300, 4)};
  SpendBundle bundle = tool.generate_signed_transaction_multiple_coins(550, other, coins, {}, 50);
  EXPECT_FALSE(check(bundle));
  EXPECT_EQ(simulator::compute_additions_unchecked(bundle).size(), 1u);
  SpendBundle partial = bundle;
  partial.coin_spends.erase(partial.coin_spends.begin());
  EXPECT_EQ(check(partial), Err::ASSERT_ANNOUNCE_CONSUMED_FAILED);

  // A coin the tool has no key for.
  EXPECT_THROW(tool.generate_signed_transaction(1, other, coin_of(tool, other, 5, 5)), ValueError);
}

}  // namespace
}  // namespace morv
