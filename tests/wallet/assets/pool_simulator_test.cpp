// A plot NFT on an in-process simulator with a wallet service (loopback
// TLS, real databases): launched self-pooling, it appears from the chain
// with its pool_list entry; pool rewards paid to its pay-to-singleton puzzle
// hash (blocks whose farmer reward goes elsewhere) show as its balance and
// are claimed; it joins a pool and leaves it again (two travels, the second
// sent by the wallet once the lock has passed).
#include <gtest/gtest.h>

#include "morv/consensus/block_rewards.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/simulator/full_node_simulator.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/pools/pool_config.hpp"
#include "morv/pools/pool_puzzles.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/pool_store.hpp"
#include "morv/wallet/assets/pool_wallet.hpp"
#include "wallet/service/send_world.hpp"

namespace morv::wallet {
namespace {

using namespace testing;
using pools::PoolState;

std::shared_ptr<PoolWallet> pool_wallet(WalletNodeScope& scope) {
  for (const auto& [id, wallet] : scope.node().wallet_state_manager().wallets) {
    if (auto pool = std::dynamic_pointer_cast<PoolWallet>(wallet)) return pool;
  }
  return nullptr;
}

// One transaction block whose pool reward goes to `pool_ph` and whose farmer
// reward goes to `farmer_ph`.
async::Task<void> farm_to(simulator::FullNodeSimulator& sim, FullNode& node, bytes32 pool_ph, bytes32 farmer_ph) {
  const std::vector<FullBlockPtr> all = co_await sim.get_all_full_blocks();
  std::vector<FullBlock> blocks;
  for (const FullBlockPtr& block : all) blocks.push_back(*block);
  simulator::BlockGenerationOptions options;
  options.farmer_reward_puzzle_hash = farmer_ph;
  options.pool_reward_puzzle_hash = pool_ph;
  options.guarantee_transaction_block = true;
  if (const auto& previous = node.full_node_store().previous_generator) options.previous_generator = *previous;
  std::vector<FullBlock> made = sim.bt().get_consecutive_blocks(1, std::move(blocks), options);
  FullNode::Connection no_peer;
  co_await node.add_block(std::make_shared<const FullBlock>(std::move(made.back())), no_peer, false);
}

// A's pool wallet once it shows from the chain; none when it never does.
std::shared_ptr<PoolWallet> wait_for_pool_wallet(SendWorld& w) {
  std::shared_ptr<PoolWallet> pool;
  // The wallet is registered inside the coin state's transaction: its
  // history is readable once that commits.
  const bool shown = wait_for(w.io, [&] {
    pool = pool_wallet(w.a());
    if (!pool) return false;
    try {
      run_task(w.io, pool->get_current_state());
      return true;
    } catch (const ValueError&) {
      return false;
    }
  });
  return shown ? pool : nullptr;
}

async::Task<std::tuple<TransactionRecord, bytes32, bytes32>> launch(WalletStateManager& wsm, PoolState state,
                                                                    std::uint64_t fee) {
  const async::Mutex::Guard guard = co_await wsm.lock.lock();
  const std::optional<std::uint64_t> default_delay;
  const std::optional<bytes32> default_delayed_ph;
  auto made = co_await PoolWallet::create_new_pool_wallet_transaction(guard, wsm, wsm.main_wallet, std::move(state),
                                                                      uint64(fee), default_delay, default_delayed_ph);
  co_return made;
}

async::Task<std::pair<TransactionRecord, std::optional<TransactionRecord>>> claim(WalletStateManager& wsm,
                                                                                  std::shared_ptr<PoolWallet> pool,
                                                                                  std::int64_t max_spends) {
  const async::Mutex::Guard guard = co_await wsm.lock.lock();
  const std::optional<std::int64_t> max = max_spends;
  auto made = co_await pool->claim_pool_rewards(guard, uint64(0), max);
  co_return made;
}

async::Task<PoolWallet::TravelResult> join(WalletStateManager& wsm, std::shared_ptr<PoolWallet> pool, PoolState target) {
  const async::Mutex::Guard guard = co_await wsm.lock.lock();
  PoolWallet::TravelResult made = co_await pool->join_pool(guard, std::move(target), uint64(kFee));
  co_return made;
}

async::Task<PoolWallet::TravelResult> leave(WalletStateManager& wsm, std::shared_ptr<PoolWallet> pool) {
  const async::Mutex::Guard guard = co_await wsm.lock.lock();
  PoolWallet::TravelResult made = co_await pool->self_pool(guard, uint64(0));
  co_return made;
}

TEST(PlotNftOnSimulator, LaunchClaimJoinAndLeave) {
  SendWorld w(true, 2);
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  const std::uint64_t funds = w.fund_a();
  ASSERT_GT(funds, 0u);
  WalletStateManager& wsm = w.a().node().wallet_state_manager();
  FullNode& node = w.world.simulator_scope(0).node();
  const bls::G1Element owner = master_sk_to_singleton_owner_sk(wsm.private_key, 0).get_g1();

  // B holds 1 grint: a launch with a fee of 1 is refused.
  {
    const bytes32 to = w.new_puzzle_hash(w.b());
    auto send_one = [](WalletStateManager& from, bytes32 target) -> async::Task<TransactionRecord> {
      const async::Mutex::Guard guard = co_await from.lock.lock();
      SendOptions options;
      TransactionRecord tx =
          co_await from.main_wallet->generate_signed_transaction(guard, uint64(1), target, std::move(options));
      co_await from.main_wallet->push_transaction(tx);
      co_return tx;
    };
    const TransactionRecord tx = run_task(w.io, send_one(wsm, to));
    ASSERT_TRUE(wait_for(w.io, [&] { return node.mempool_manager().get_spendbundle(tx.name).has_value(); }));
    w.farm(bytes32(), 1);
    ASSERT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.b(), 1); }));
    WalletStateManager& b_wsm = w.b().node().wallet_state_manager();
    const PoolState b_state = pools::create_pool_state(1, w.new_puzzle_hash(w.b()), owner, "", 0);
    try {
      run_task(w.io, launch(b_wsm, b_state, 1));
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Not enough balance in main wallet to create a managed plotting pool with fee 1.");
    }
  }

  // A launches a plot NFT farming for itself; the wallet appears from the chain.
  const bytes32 own_ph = w.new_puzzle_hash(w.a());
  const PoolState self = pools::initial_pool_state_from_dict(Json::parse(R"({"state": "SELF_POOLING"})"), owner, own_ph);
  const auto [launch_tx, p2_ph, launcher_id] = run_task(w.io, launch(wsm, self, 0));
  ASSERT_TRUE(wait_for(w.io, [&] { return node.mempool_manager().get_spendbundle(launch_tx.name).has_value(); }));
  w.farm(bytes32(), 1);
  std::shared_ptr<PoolWallet> pool = wait_for_pool_wallet(w);
  ASSERT_TRUE(pool);
  pools::PoolWalletInfo info = run_task(w.io, pool->get_current_state());
  EXPECT_EQ(info.current, self);
  EXPECT_EQ(info.current.relative_lock_height, uint32(0));
  EXPECT_EQ(info.launcher_id, launcher_id);
  EXPECT_EQ(info.p2_singleton_puzzle_hash, p2_ph);
  const auto entry_of = [&]() -> std::optional<pools::PoolWalletConfig> {
    for (const auto& e : pools::load_pool_config(w.a().root())) {
      if (e.launcher_id == launcher_id) return e;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(entry_of());
  EXPECT_EQ(entry_of()->pool_url, "");
  EXPECT_EQ(entry_of()->p2_singleton_puzzle_hash, p2_ph);

  // Two blocks pay their pool reward to the plot NFT, their farmer reward
  // elsewhere; the rewards show as its balance and are claimed.
  const bytes32 elsewhere = w.new_puzzle_hash(w.b());
  run_task(w.io, farm_to(w.sim(), node, p2_ph, elsewhere));
  run_task(w.io, farm_to(w.sim(), node, p2_ph, elsewhere));
  w.farm(bytes32(), 1);
  const auto pool_balance = [&] {
    return static_cast<std::uint64_t>(run_task(w.io, pool->get_confirmed_balance(std::nullopt)).value());
  };
  ASSERT_TRUE(wait_for(w.io, [&] { return w.on_chain(p2_ph) > 0 && pool_balance() == w.on_chain(p2_ph); }))
      << pool_balance() << " " << w.on_chain(p2_ph);
  const std::uint64_t rewards = pool_balance();
  const auto [claim_tx, claim_fee] = run_task(w.io, claim(wsm, pool, 4));
  EXPECT_EQ(claim_tx.amount, uint64(rewards));
  EXPECT_EQ(claim_tx.spend_bundle->coin_spends.size(), 4u);
  ASSERT_TRUE(wait_for(w.io, [&] { return node.mempool_manager().get_spendbundle(claim_tx.name).has_value(); }));
  w.farm(bytes32(), 1);
  ASSERT_TRUE(wait_for(w.io, [&] { return pool_balance() == 0 && w.on_chain(p2_ph) == 0; }));
  EXPECT_GE(w.on_chain(own_ph), rewards);

  // It joins a pool: one travel, the entry names the pool.
  const PoolState farming = pools::create_pool_state(3, elsewhere, owner, "https://pool.example", 5);
  const auto [join_fee, join_tx, join_fee_tx] = run_task(w.io, join(wsm, pool, farming));
  EXPECT_EQ(join_fee, uint64(kFee));
  ASSERT_TRUE(wait_for(w.io, [&] { return node.mempool_manager().get_spendbundle(join_tx.name).has_value(); }));
  w.farm(bytes32(), 1);
  ASSERT_TRUE(wait_for(w.io, [&] { return run_task(w.io, pool->get_current_state()).current == farming; }));
  EXPECT_EQ(entry_of()->pool_url, "https://pool.example");
  EXPECT_EQ(pool_balance(), 0u);

  // It leaves: to the waiting room now, back to self-pooling once the peak
  // has passed the lock.
  const auto [leave_fee, first, none] = run_task(w.io, leave(wsm, pool));
  ASSERT_TRUE(wait_for(w.io, [&] { return node.mempool_manager().get_spendbundle(first.name).has_value(); }));
  w.farm(bytes32(), 1);
  ASSERT_TRUE(wait_for(w.io, [&] {
    return run_task(w.io, pool->get_current_state()).current.state == uint8(2);
  }));
  bool back = false;
  for (int i = 0; i < 12 && !back; ++i) {
    w.farm(bytes32(), 1);
    back = wait_for(w.io, [&] { return run_task(w.io, pool->get_current_state()).current.state == uint8(1); }, 5s);
  }
  ASSERT_TRUE(back);
  EXPECT_FALSE(pool->target_state());
  EXPECT_EQ(entry_of()->pool_url, "");
}

// A reorganisation below the launcher takes the plot NFT's wallet with the
// launch; the wallet sends the launch again, and once a block of the new
// chain takes it the plot NFT is back.
TEST(PlotNftOnSimulator, ReorgBelowTheLauncherFollowsTheNewChain) {
  SendWorld w(true, 1);
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_GT(w.fund_a(), 0u);
  WalletStateManager& wsm = w.a().node().wallet_state_manager();
  FullNode& node = w.world.simulator_scope(0).node();
  const bls::G1Element owner = master_sk_to_singleton_owner_sk(wsm.private_key, 0).get_g1();
  const PoolState self =
      pools::initial_pool_state_from_dict(Json::parse(R"({"state": "SELF_POOLING"})"), owner, w.new_puzzle_hash(w.a()));
  const auto [launch_tx, p2_ph, launcher_id] = run_task(w.io, launch(wsm, self, 0));
  ASSERT_TRUE(wait_for(w.io, [&] { return node.mempool_manager().get_spendbundle(launch_tx.name).has_value(); }));
  w.farm(bytes32(), 1);
  const std::shared_ptr<PoolWallet> launched = wait_for_pool_wallet(w);
  ASSERT_TRUE(launched);
  const std::uint32_t launched_at =
      run_task(w.io, node.coin_store().get_coin_record(launcher_id))->confirmed_block_index.value();

  const std::uint32_t peak = node.blockchain().get_peak_height()->value();
  run_task(w.io, w.sim().reorg_from_index_to_new_index(
                     ReorgProtocol{uint32(launched_at - 1), uint32(peak + 3), bytes32(), {}}));
  const std::optional<WalletType> pooling = WalletType::POOLING_WALLET;
  EXPECT_TRUE(wait_for(w.io, [&] {
    return !pool_wallet(w.a()) && run_task(w.io, wsm.get_all_wallet_info_entries(pooling)).empty();
  }));
  EXPECT_TRUE(run_task(w.io, wsm.pool_store->get_spends_for_wallet(launched->id().value())).empty());

  ASSERT_TRUE(wait_for(w.io, [&] { return node.mempool_manager().get_spendbundle(launch_tx.name).has_value(); }));
  w.farm(bytes32(), 1);
  const std::shared_ptr<PoolWallet> back = wait_for_pool_wallet(w);
  ASSERT_TRUE(back);
  const pools::PoolWalletInfo info = run_task(w.io, back->get_current_state());
  EXPECT_EQ(info.launcher_id, launcher_id);
  EXPECT_EQ(info.current, self);
  EXPECT_GT(info.singleton_block_height.value(), launched_at);
}

}  // namespace
}  // namespace morv::wallet
