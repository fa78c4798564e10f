// The mempool manager over a real SQLite coin store: coins confirmed,
// spent and looked up through the chain database as the node keeps it.

#include <gtest/gtest.h>

#include "full_node/chain_db_fixture.hpp"
#include "mempool_fixture.hpp"
#include "morv/full_node/coin_store.hpp"

namespace morv {
namespace {

using testing::ChainDb;
using testing::StandardWallet;
using Status = MempoolInclusionStatus;

// Drives a mempool manager whose coin lookups go to a coin store in a chain database. A block
// reaches the two in a fixed order: new_block first writes its coins and spends to the store, then
// peak tells the manager, whose checks read the store's records. Bundles made by pay go through
// submit, which pre-validates and then admits them at the current peak. The test walks heights 1
// to 5 to show a spend admitted, mined, refused as a double spend, and a height-locked one
// released.
std::vector<Coin> rewards(std::uint32_t height) {
  return {Coin{std_hash(Bytes{static_cast<std::uint8_t>(height), 1}), bytes32(Bytes(32, 3)), uint64(1'750'000'000'000)},
          Coin{std_hash(Bytes{static_cast<std::uint8_t>(height), 2}), bytes32(Bytes(32, 4)), uint64(250'000'000'000)}};
}

TEST(MempoolOverCoinStore, AdmitsSpendsOfStoredCoinsAndFollowsTheChain) {
  ChainDb chain(2);
  std::unique_ptr<CoinStore> store = chain.run(CoinStore::create(chain.db()));
  const ConsensusConstants constants = testing::mempool_test_constants();
  // The lookup holds a bare pointer to the store, so the store is declared before the manager and
  // outlives it.
  MempoolManager manager([s = store.get()](bytes32 id) { return s->get_coin_record(id); }, constants, true);
  const StandardWallet wallet(9);
  const ByteSpan extra = constants.AGG_SIG_ME_ADDITIONAL_DATA;

  const Coin a{std_hash(Bytes{0xa}), wallet.puzzle_hash, uint64(5000)};
  const Coin b{std_hash(Bytes{0xb}), wallet.puzzle_hash, uint64(6000)};
  chain.run(store->new_block(uint32(1), uint64(testing::timestamp_at(1)), rewards(1), {a, b}, {}));

  // Links the peaks: at height 2 the record names block 1's hash, so the manager sees an extension
  // and not another branch.
  std::optional<bytes32> prev;
  auto peak = [&](std::uint32_t height, std::vector<bytes32> spent) {
    BlockRecord r{};
    r.header_hash = std_hash(Bytes{static_cast<std::uint8_t>(height), 0xee});
    r.height = uint32(height);
    r.timestamp = uint64(testing::timestamp_at(height));
    r.prev_transaction_block_hash = prev;
    prev = r.header_hash;
    return chain.run(manager.new_peak(r, testing::conditions_spending(spent)));
  };
  // Needs a peak, because its height is read here. A ValidationError from pre-validation is not
  // caught and would end the test.
  auto submit = [&](const SpendBundle& bundle) {
    const NPCResult npc = chain.run(manager.pre_validate_spendbundle(bundle, std::nullopt, bundle.name()));
    return chain.run(manager.add_spend_bundle(bundle, npc, bundle.name(), manager.peak()->height));
  };
  // Leaves a fee of 100: coin a of 5000 creates 4900, the amount of the change coin below.
  auto pay = [&](const Coin& coin, const std::string& extra_conditions) {
    return wallet.spend(coin,
                        "((51 " + testing::hex_atom(wallet.puzzle_hash) + " " +
                            std::to_string(coin.amount.value() - 100) + ")" + extra_conditions + ")",
                        extra);
  };

  peak(1, {});
  const SpendBundle spend_a = pay(a, "");
  const SpendBundle spend_b = pay(b, " (82 3)");  // valid from height 4, retried from 5
  EXPECT_EQ(submit(spend_a).status, Status::SUCCESS);
  const auto parked = submit(spend_b);
  EXPECT_EQ(parked.status, Status::PENDING);
  EXPECT_EQ(parked.error, Err::ASSERT_HEIGHT_RELATIVE_FAILED);
  const auto unknown = submit(pay(Coin{std_hash(Bytes{0xc}), wallet.puzzle_hash, uint64(7000)}, ""));
  EXPECT_EQ(unknown.error, Err::UNKNOWN_UNSPENT);

  // Block 2 spends a: the pool lets go of it, and a second spend of it is
  // a double spend by the store's record.
  const Coin change{a.name(), wallet.puzzle_hash, uint64(4900)};
  // Stored before the peak is announced, so that the lookups that follow find a spent and its
  // change unspent.
  chain.run(store->new_block(uint32(2), uint64(testing::timestamp_at(2)), rewards(2), {change}, {a.name()}));
  peak(2, {a.name()});
  EXPECT_FALSE(manager.mempool().contains(spend_a.name()));
  // The extra condition makes this another bundle than spend_a, though it spends the same coin.
  const auto again = submit(pay(a, " (1 0x01)"));
  EXPECT_EQ(again.status, Status::FAILED);
  EXPECT_EQ(again.error, Err::DOUBLE_SPEND);
  // The change coin is known to the store now.
  EXPECT_EQ(submit(pay(change, "")).status, Status::SUCCESS);

  // Empty blocks only raise the height: b was confirmed at 1, so its lock is 1 + 3 = 4, and peaks
  // 3 and 4 admit nothing.
  chain.run(store->new_block(uint32(3), uint64(testing::timestamp_at(3)), rewards(3), {}, {}));
  EXPECT_TRUE(peak(3, {}).empty());
  chain.run(store->new_block(uint32(4), uint64(testing::timestamp_at(4)), rewards(4), {}, {}));
  EXPECT_TRUE(peak(4, {}).empty());
  chain.run(store->new_block(uint32(5), uint64(testing::timestamp_at(5)), rewards(5), {}, {}));
  const auto admitted = peak(5, {});
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].spend_bundle_name, spend_b.name());
  // The spend of the change coin and spend_b.
  EXPECT_EQ(manager.mempool().size(), 2u);
}

}  // namespace
}  // namespace morv
