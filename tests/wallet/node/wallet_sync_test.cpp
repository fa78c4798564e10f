// WalletSync against the stub full node on loopback TLS: a trusted peer's
// states applied in a full subscription pass, an untrusted peer's proved
// state by state, and both reaching the same coins; pushes, rollbacks and
// the race cache.

#include "morv/wallet/node/wallet_sync.hpp"

#include <gtest/gtest.h>

#include "wallet/node/sync_fixture.hpp"

namespace morv::wallet {
namespace {

using K = ProtocolMessageTypes;
using testing::paid_to;
using testing::paying_chain;
using testing::StubChainData;
using testing::SyncFixture;
using testing::wallet_ph;

// What the chain pays the wallet's three puzzle hashes up to `height`.
std::uint64_t paid_to_until(const StubChainData& data, std::uint32_t height) {
  std::uint64_t total = 0;
  const std::set<bytes32> ours = {wallet_ph(0), wallet_ph(9), wallet_ph(15)};
  for (const auto& [id, s] : data.states_at(height))
    if (ours.contains(s.coin.puzzle_hash) && !s.spent_height) total += s.coin.amount.value();
  return total;
}

TEST(WalletSyncTest, TrustedAndUntrustedPeersLeadToTheSameCoins) {
  const StubChainData& data = paying_chain();
  const std::uint32_t tip = static_cast<std::uint32_t>(data.blocks.size() - 1);
  const std::uint64_t expected = paid_to(data, {wallet_ph(0), wallet_ph(9), wallet_ph(15)});
  ASSERT_GT(paid_to(data, {wallet_ph(15)}), 0u);

  std::uint64_t trusted_balance = 0;
  {
    SyncFixture f(data, true);
    ASSERT_TRUE(f.sync.is_trusted_peer(f.peer));
    f.run(f.sync.new_peak_wallet(f.stub.peak(), f.peer));
    // One pass subscribed the puzzle hash at 15 once 9 was seen used.
    EXPECT_TRUE(f.stub.api().subscribed_puzzle_hashes.contains(wallet_ph(15)));
    EXPECT_EQ(f.sync.finished_sync_up_to(), tip);
    EXPECT_TRUE(f.sync.synced_peers.contains(f.peer->peer_node_id()));
    EXPECT_TRUE(f.sync.local_node_synced);
    EXPECT_EQ(f.stub.api().count(K::request_additions), 0);
    trusted_balance = f.balance();
    EXPECT_EQ(trusted_balance, expected);
  }
  {
    SyncFixture f(data, false);
    ASSERT_FALSE(f.sync.is_trusted_peer(f.peer));
    f.run(f.sync.new_peak_wallet(f.stub.peak(), f.peer));
    EXPECT_TRUE(f.sync.synced_peers.contains(f.peer->peer_node_id()));
    EXPECT_FALSE(f.sync.local_node_synced);
    // Every state was proved.
    EXPECT_GT(f.stub.api().count(K::request_additions), 0);
    EXPECT_EQ(f.sync.wallet_blockchain().get_peak_height()->value(), tip);
    // The puzzle hashes derived while applying are subscribed through the
    // queue.
    f.drain_queue();
    EXPECT_EQ(f.balance(), trusted_balance);
    EXPECT_FALSE(f.peer->closed());
  }
}

// A push of the stub's tip with the given fork point and no states.
CoinStateUpdate push(SyncFixture& f, std::uint32_t fork_height) {
  const HeaderBlock& tip = f.stub.api().data.headers[f.stub.api().tip];
  return CoinStateUpdate{tip.height(), uint32(fork_height), tip.header_hash(), {}};
}

TEST(WalletSyncTest, TrustedPushesRollBackOnlyBelowTheLastBlock) {
  const StubChainData& data = paying_chain();
  const std::uint32_t tip = static_cast<std::uint32_t>(data.blocks.size() - 1);
  SyncFixture f(data, true);
  f.run(f.sync.new_peak_wallet(f.stub.peak(), f.peer));
  const std::uint64_t full = f.balance();
  ASSERT_GT(full, 0u);

  // The fork is the block before: nothing is undone.
  f.run(f.sync.state_update_received(push(f, tip - 1), f.peer));
  EXPECT_EQ(f.balance(), full);
  EXPECT_EQ(f.sync.finished_sync_up_to(), tip);

  // A lower fork from a synced trusted peer rolls the wallet back first.
  const std::uint32_t fork = 10;
  f.run(f.sync.state_update_received(push(f, fork), f.peer));
  EXPECT_EQ(f.sync.finished_sync_up_to(), fork);
  std::uint64_t up_to_fork = 0;
  for (const auto& [id, s] : data.states_at(fork))
    if (s.coin.puzzle_hash == wallet_ph(0) || s.coin.puzzle_hash == wallet_ph(9)) up_to_fork += s.coin.amount.value();
  EXPECT_EQ(f.balance(), up_to_fork);
}

TEST(WalletSyncTest, ALighterPeakIsIgnoredWithoutARequest) {
  SyncFixture f(paying_chain(), true);
  f.run(f.sync.new_peak_wallet(f.stub.peak(), f.peer));
  const int asked = f.stub.api().count(K::request_block_header);
  NewPeakWallet lighter = f.stub.peak();
  lighter.weight = uint128(lighter.weight.value() - 1);
  lighter.height = uint32(lighter.height.value() - 1);
  f.run(f.sync.new_peak_wallet(lighter, f.peer));
  EXPECT_EQ(f.stub.api().count(K::request_block_header), asked);
}

TEST(WalletSyncTest, UntrustedPushForAnUnknownBlockIsAppliedFromTheRaceCache) {
  const StubChainData& data = paying_chain();
  const std::uint32_t tip = static_cast<std::uint32_t>(data.blocks.size() - 1);
  const std::uint32_t first_tip = tip - 6;
  SyncFixture f(data, false);
  f.stub.api().tip = first_tip;
  f.run(f.sync.new_peak_wallet(f.stub.peak(), f.peer));
  f.drain_queue();
  const std::uint64_t before = f.balance();
  ASSERT_EQ(before, paid_to_until(data, first_tip));

  // The node moves on and pushes the new coins before the wallet has the
  // new blocks: they cannot be proved yet and wait in the race cache.
  f.stub.api().tip = tip;
  std::vector<CoinState> fresh;
  const std::set<bytes32> ours = {wallet_ph(0), wallet_ph(9), wallet_ph(15)};
  for (const auto& [id, s] : data.states_at(tip))
    if (ours.contains(s.coin.puzzle_hash) && s.created_height->value() > first_tip) fresh.push_back(s);
  ASSERT_FALSE(fresh.empty());
  const HeaderBlock& top = data.headers[tip];
  f.sync.set_node_peak(f.peer, f.stub.peak());
  f.run(f.sync.state_update_received(
      CoinStateUpdate{top.height(), uint32(tip - 1), top.header_hash(), fresh}, f.peer));
  EXPECT_EQ(f.balance(), before);
  EXPECT_TRUE(f.sync.race_cache.contains(top.header_hash()));

  // The peak adds the blocks, and the remembered states are applied.
  f.run(f.sync.new_peak_wallet(f.stub.peak(), f.peer));
  EXPECT_EQ(f.balance(), paid_to_until(data, tip));
  EXPECT_FALSE(f.peer->closed());
}

}  // namespace
}  // namespace morv::wallet
