// Plot NFT wallets on a state manager over a fake node: the spend history
// store, the state check, the pool_list entry, and the chain hooks that
// create a pool wallet from its launcher, follow its singleton, absorb its
// rewards and rewind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "morv/consensus/block_rewards.hpp"
#include "morv/pools/pool_config.hpp"
#include "morv/pools/pool_puzzles.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/pool_hooks.hpp"
#include "morv/wallet/assets/pool_store.hpp"
#include "morv/wallet/assets/pool_wallet.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "plot_nft_world.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet {
namespace {

using pools::PoolState;
using testing::filled;
using testing::WalletDb;
using testing::WalletFixture;
using testing::kFarming;
using testing::kLeaving;
using testing::kSelf;
using testing::PlotNftWorld;
using testing::pool_hooks;

// The key is derived once, from 32 bytes of value 9, and kept in a function-local static. The
// returned reference therefore stays valid for the whole run and all states built below share one
// owner key.
const bls::G1Element& some_key() {
  static const bls::G1Element key = bls::AugSchemeMPL::key_gen(Bytes(32, 9)).get_g1();
  return key;
}

// Each case gives the full text pool_state_problems must return. An empty text also means
// verify_pool_state must accept the state, any other text that it must throw.
TEST(PoolStateCheck, ConcatenatedTexts) {
  // Target puzzle hash and owner key are fixed, so a case differs only in state, url, lock height
  // and, where given, version.
  const auto state = [](std::uint8_t s, std::optional<std::string> url, std::uint32_t lock, std::uint8_t version = 1) {
    return PoolState{uint8(version), uint8(s), filled(4), some_key(), std::move(url), uint32(lock)};
  };
  struct Case {
    PoolState state;
    std::string problems;
  };
  // The lock bounds are inclusive: 5 and 1000 pass while 4 and 1001 are reported. Problems add up
  // in one string, each with a leading space, as in the self-pooling case with both a url and a
  // lock of 5. For self-pooling an empty url and no url are both fine; for farming or leaving
  // either one is a problem.
  const std::vector<Case> cases = {
      {state(kSelf, std::nullopt, 0), ""},
      {state(kSelf, "", 0), ""},
      {state(kSelf, "https://p", 5), " Unneeded pool_url for self-pooling Incorrect relative_lock_height for self-pooling"},
      {state(kFarming, "https://p", 4), " Pool relative_lock_height (4)is less than recommended minimum (5)"},
      {state(kFarming, "https://p", 5), ""},
      {state(kFarming, "https://p", 1000), ""},
      {state(kFarming, "https://p", 1001), " Pool relative_lock_height (1001)is greater than recommended maximum (1000)"},
      {state(kLeaving, "", 4),
       " Pool relative_lock_height (4)is less than recommended minimum (5) Empty pool url in pooling state"},
      {state(kFarming, std::nullopt, 10), " Empty pool url in pooling state"},
      {state(kFarming, "https://p", 10, 2),
       "Detected pool protocol version 2, which is newer than this wallet's version (1). Please upgrade to use this "
       "pooling wallet"},
      {state(7, "https://p", 10), "Internal Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.to_string());
    EXPECT_EQ(pool_state_problems(c.state), c.problems);
    if (c.problems.empty()) {
      EXPECT_NO_THROW(verify_pool_state(c.state));
    } else {
      // The exception text is the problem text between a fixed prefix and the printed state, so
      // the comparison pins the wrapping as well as the problems. ADD_FAILURE catches the case
      // where nothing is thrown.
      try {
        verify_pool_state(c.state);
        ADD_FAILURE();
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid internal Pool State: " + c.problems + ": " + c.state.to_string());
      }
    }
  }
}

// A chain of singleton-like spends: each spends the odd coin the previous
// one created.
CoinSpend spend_creating(const Coin& coin, std::uint64_t child_amount) {
  // This condition is what makes the child: compute_additions reads it and returns a coin with
  // puzzle hash filled(0x66) and the given amount, whose parent is the spent coin.
  const Program condition = Program::list(std::vector<Program>{
      Program::integer(51), Program::atom(filled(0x66)), Program::integer(child_amount)});
  // Pairing 1 with the list quotes it, so the puzzle returns its conditions whatever the solution
  // is, and an empty solution is enough. The coins used below do not carry this puzzle's hash; the
  // spends are meant for computing additions, not for validation.
  const Program puzzle = Program::cons(Program::integer(1), Program::list(std::vector<Program>{condition}));
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram()};
}

// Wallet 2 gets a chain of two linked spends and wallet 3 a single unrelated one, so each later
// step can show both what changes for wallet 2 and that wallet 3 is left alone.
TEST(WalletPoolStore, AppendsOnlyToTheChain) {
  WalletDb db;
  auto store = db.run(WalletPoolStore::create(db.db()));
  const CoinSpend first = spend_creating(Coin{filled(1), filled(2), uint64(1)}, 1);
  // The child is taken from the computed additions, not written by hand, so that second really
  // spends the coin first created. The stranger's coin has another parent and no link to either.
  const Coin child = compute_additions(first).front();
  const CoinSpend second = spend_creating(child, 1);
  const CoinSpend stranger = spend_creating(Coin{filled(7), filled(2), uint64(1)}, 1);

  db.run(store->add_spend(2, first, 10));
  db.run(store->add_spend(2, first, 10));  // the same again: nothing
  db.run(store->add_spend(3, stranger, 1));  // another wallet's chain
  struct Refusal {
    CoinSpend spend;
    std::uint32_t height;
    std::string text;
  };
  // Each refusal breaks one rule against a tip at height 10. The second spend does extend the
  // chain but comes at 9; the stranger comes at a good height but spends an unrelated coin; the
  // first spend, ignored when repeated at 10, is an error at 11.
  for (const Refusal& r : std::vector<Refusal>{{second, 9, "Height cannot go down"},
                                               {stranger, 12, "New spend does not extend"},
                                               {first, 11, "New spend does not extend"}}) {
    try {
      db.run(store->add_spend(2, r.spend, r.height));
      ADD_FAILURE() << r.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), r.text);
    }
  }
  // This is the spend refused above at 9. That it goes in at 12 shows the refusals left the tip as
  // it was.
  db.run(store->add_spend(2, second, 12));
  using History = std::vector<std::pair<std::uint32_t, CoinSpend>>;
  EXPECT_EQ(db.run(store->get_spends_for_wallet(2)), (History{{10, first}, {12, second}}));
  // Counting rows directly shows that the repeated add wrote no row of its own, which a history
  // merged on reading could hide.
  EXPECT_EQ(db.query("SELECT transition_index FROM pool_state_transitions WHERE wallet_id=2 ORDER BY 1").size(), 2u);

  // Rolling back to 11 drops what lies above that height, the spend at 12, and keeps the one at
  // 10. The wallet id limits it to wallet 2.
  db.run(store->rollback(11, 2));
  EXPECT_EQ(db.run(store->get_spends_for_wallet(2)), (History{{10, first}}));
  EXPECT_EQ(db.run(store->get_spends_for_wallet(3)), (History{{1, stranger}}));
  db.run(store->delete_wallet(2));
  EXPECT_TRUE(db.run(store->get_spends_for_wallet(2)).empty());
  EXPECT_EQ(db.run(store->get_spends_for_wallet(3)).size(), 1u);
}

// Rolls the databases back inside one writer transaction and commits it. The returned ids are the
// wallets the rollback did away with; they are erased from the in-memory map only after the
// commit, so that lookups such as world.pool() no longer find them.
async::Task<std::vector<std::uint32_t>> rollback_to(WalletStateManager& wsm, std::int64_t height) {
  auto writer = co_await wsm.db_wrapper->writer();
  std::vector<std::uint32_t> removed = co_await wsm.reorg_rollback(height, &writer);
  co_await writer.commit();
  for (std::uint32_t id : removed) wsm.wallets.erase(id);
  co_return removed;
}

// Narrowing to 64 bits is enough for the few rewards these tests create, and lets the result be
// compared with plain reward sums.
std::uint64_t balance(WalletFixture& w, PoolWallet& pool) {
  return static_cast<std::uint64_t>(w.run(pool.get_confirmed_balance(std::nullopt)).value());
}

// The steps build on each other by height: launcher at 5, reward at 6, travel at 7, then a
// restart, a rollback to 6 and one to 4. Moving a height changes what the rollbacks remove.
TEST(PoolWalletHooks, LauncherFollowedRestartedAndRewound) {
  PlotNftWorld world(kSelf);
  WalletFixture& w = world.w;
  std::shared_ptr<PoolWallet> pool = world.pool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->get_name(), "pool_wallet");
  // The state comes from the launcher's spend alone at this point, so the tip is the first
  // singleton coin and its height is the launcher's, 5.
  pools::PoolWalletInfo info = w.run(pool->get_current_state());
  EXPECT_EQ(info.current, world.self_state());
  EXPECT_EQ(info.launcher_id, world.launcher_id);
  EXPECT_EQ(info.p2_singleton_puzzle_hash, world.p2_ph);
  EXPECT_EQ(info.tip_singleton_coin_id, world.eve.name());
  EXPECT_EQ(info.singleton_block_height, uint32(5));
  EXPECT_EQ(info.current_inner, world.inner_of(world.self_state()));
  // The first singleton coin and the rewards' puzzle hash are the wallet's.
  EXPECT_EQ(w.run(w.wsm().coin_store->get_coin_record(world.eve.name()))->wallet_id, pool->id());
  EXPECT_EQ(w.run(w.wsm().interested_store->get_interested_puzzle_hash_wallet_id(world.p2_ph)),
            std::optional<std::uint32_t>(pool->id().value()));
  std::vector<pools::PoolWalletConfig> entries = world.entries();
  ASSERT_EQ(entries.size(), 1u);
  // The payout instructions are chosen by the wallet, so the test checks only their length, 64
  // characters as for a 32-byte hash in hex, and keeps the value to see that later rewrites of the
  // entry preserve it.
  const std::string payout = entries[0].payout_instructions;
  EXPECT_EQ(payout.size(), 64u);
  EXPECT_EQ(entries[0], (pools::PoolWalletConfig{world.launcher_id, "", payout, filled(4), world.p2_ph,
                                                 world.owner_sk.get_g1()}));

  // A pool reward shows as balance while self-pooling.
  world.reward(6);
  EXPECT_EQ(balance(w, *pool), calculate_pool_reward(uint32(6)).value());

  // The singleton joins a pool: followed, the entry names the pool, the
  // payout instructions stay, the balance is 0.
  const CoinSpend joined = world.travel(world.launcher_spend, world.self_state(), world.farming_state(), 7);
  info = w.run(pool->get_current_state());
  EXPECT_EQ(info.current, world.farming_state());
  EXPECT_EQ(info.singleton_block_height, uint32(7));
  EXPECT_EQ(info.tip_singleton_coin_id, pools::get_most_recent_singleton_coin_from_coin_spend(joined)->name());
  entries = world.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].pool_url, "https://pool.example");
  EXPECT_EQ(entries[0].payout_instructions, payout);
  EXPECT_EQ(entries[0].target_puzzle_hash, filled(5));
  // The reward from height 6 has not been spent. It stops counting because the wallet is no longer
  // self-pooling.
  EXPECT_EQ(balance(w, *pool), 0u);
  EXPECT_EQ(w.run(w.wsm().interested_store->get_interested_puzzle_hash_wallet_id(world.p2_ph)),
            std::optional<std::uint32_t>(pool->id().value()));
  // The same spend again changes nothing.
  EXPECT_FALSE(w.run(pool->apply_state_transition(joined, 7)));
  // Two entries are the launcher's spend and the travel; the repeated travel added none.
  EXPECT_EQ(w.run(pool->get_spend_history()).size(), 2u);

  // A restart rebuilds the wallet from its row and history.
  const std::uint32_t id = pool->id().value();
  // The old wallet object belongs to the state manager that reopen replaces, so the test lets go
  // of it first and keeps only the id for comparison.
  pool.reset();
  w.reopen(pool_hooks());
  pool = world.pool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->id().value(), id);
  EXPECT_EQ(w.run(pool->get_current_state()).current, world.farming_state());
  // A join made by the world, not asked of this wallet, leaves no target to wait for, before or
  // after the restart.
  EXPECT_FALSE(pool->target_state());

  // Rolled back below the travel: self-pooling again, and so is the entry.
  EXPECT_TRUE(w.run(rollback_to(w.wsm(), 6)).empty());
  EXPECT_EQ(w.run(pool->get_current_state()).current, world.self_state());
  EXPECT_EQ(world.entries().at(0).pool_url, "");
  // Below the launcher the wallet goes.
  EXPECT_EQ(w.run(rollback_to(w.wsm(), 4)), std::vector<std::uint32_t>{id});
  EXPECT_FALSE(world.pool());
  EXPECT_TRUE(w.run(w.wsm().pool_store->get_spends_for_wallet(id)).empty());
}

// Holds the state manager's lock for the whole claim, which takes the guard as an argument. The
// pool pointer is passed by value, so the coroutine keeps the wallet alive while it is suspended.
async::Task<std::pair<TransactionRecord, std::optional<TransactionRecord>>> claim(
    WalletStateManager& wsm, std::shared_ptr<PoolWallet> pool, std::uint64_t fee, std::int64_t max_spends) {
  const async::Mutex::Guard guard = co_await wsm.lock.lock();
  const std::optional<std::int64_t> max = max_spends;
  auto made = co_await pool->claim_pool_rewards(guard, uint64(fee), max);
  co_return made;
}

TEST(PoolWalletHooks, ClaimsPoolRewardsOnly) {
  struct Case {
    std::uint64_t fee;
    std::int64_t max_spends;
    std::uint64_t absorbed;  // rewards
  };
  // Three pool rewards are waiting in each case. A limit of 4 spends absorbs two of them, which
  // fits two spends per reward, one of the singleton and one of the reward coin. A limit of 0
  // absorbs all three, so 0 means no limit.
  for (const Case& c : std::vector<Case>{{0, 4, 2}, {1000, 0, 3}}) {
    SCOPED_TRACE(c.max_spends);
    PlotNftWorld world(kSelf);
    WalletFixture& w = world.w;
    const std::shared_ptr<PoolWallet> pool = world.pool();
    ASSERT_TRUE(pool);
    EXPECT_THROW(w.run(claim(w.wsm(), pool, 0, 100)), ValueError);  // no rewards yet
    for (std::uint32_t h : {6u, 7u, 8u}) world.reward(h);
    world.reward(9, false);  // a farmer reward: shown, never absorbed
    // An ordinary coin in the main wallet, from which the case with a fee of 1000 can pay. The
    // rewards cannot serve for that, since their full sum is expected in the claim.
    w.receive(1'000'000, 9, 1);
    const std::uint64_t reward = calculate_pool_reward(uint32(6)).value();
    // The sum covers all four rewards, so the farmer reward at 9 is part of the balance although
    // the claim below leaves it out.
    EXPECT_EQ(balance(w, *pool), 3 * reward + calculate_base_farmer_reward(uint32(9)).value());

    const auto [record, fee_tx] = w.run(claim(w.wsm(), pool, c.fee, c.max_spends));
    EXPECT_EQ(record.amount, uint64(c.absorbed * reward));
    // The claimed sum goes to filled(4), the target puzzle hash of the self-pooling state.
    EXPECT_EQ(record.to_puzzle_hash, filled(4));
    EXPECT_EQ(record.wallet_id, pool->id());
    ASSERT_TRUE(record.spend_bundle);
    EXPECT_EQ(fee_tx.has_value(), c.fee > 0);
    EXPECT_EQ(record.spend_bundle->fees(), static_cast<i128>(c.fee));
    std::size_t absorbs = 0;
    // Each comparison adds 0 or 1, so this counts the spent coins that sit at the rewards' puzzle
    // hash and leaves out the singleton and fee spends.
    for (const CoinSpend& spend : record.spend_bundle->coin_spends) absorbs += spend.coin.puzzle_hash == world.p2_ph;
    EXPECT_EQ(absorbs, c.absorbed);
    EXPECT_NO_THROW(testing::expect_valid_bundle(*record.spend_bundle, w.wsm().constants));
    // Nothing was confirmed since the first claim, so a second one must be refused even where one
    // reward is still unclaimed, as in the case limited to 4 spends.
    try {
      w.run(claim(w.wsm(), pool, 0, 100));
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot claim due to unconfirmed transaction. If this is stuck, delete the unconfirmed transaction.");
    }
  }
}

async::Task<PoolWallet::TravelResult> join(WalletStateManager& wsm, std::shared_ptr<PoolWallet> pool,
                                           PoolState target, std::uint64_t fee) {
  const async::Mutex::Guard guard = co_await wsm.lock.lock();
  PoolWallet::TravelResult made = co_await pool->join_pool(guard, std::move(target), uint64(fee));
  co_return made;
}
async::Task<PoolWallet::TravelResult> leave(WalletStateManager& wsm, std::shared_ptr<PoolWallet> pool,
                                            std::uint64_t fee) {
  const async::Mutex::Guard guard = co_await wsm.lock.lock();
  PoolWallet::TravelResult made = co_await pool->self_pool(guard, uint64(fee));
  co_return made;
}
// Announces a new peak under the lock that new_peak requires. This is how the leaving test below
// lets the wallet notice that its waiting time is over.
async::Task<void> peak(WalletStateManager& wsm, std::uint32_t height) {
  const async::Mutex::Guard guard = co_await wsm.lock.lock();
  co_await wsm.new_peak(NewPeakWallet{filled(1), uint32(height), uint128(height), uint32(0)}, guard);
}

// Only the start of the message is compared, because several refusals append a state that varies.
// An exception of another type is not caught here and fails the test by itself.
template <class F>
void expect_refused(F&& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << text;
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, text.size()), text);
  }
}

// Walks one wallet through joining and then leaving, and checks at each stage which requests are
// refused. Every travel the wallet signs is then put on chain by the world, since the next stage
// starts from the new singleton coin.
TEST(PoolWalletHooks, JoinsWithOneTravelAndLeavesWithTwo) {
  PlotNftWorld world(kSelf);
  WalletFixture& w = world.w;
  const std::shared_ptr<PoolWallet> pool = world.pool();
  ASSERT_TRUE(pool);
  WalletStateManager& wsm = w.wsm();

  expect_refused([&] { w.run(join(wsm, pool, world.self_state(), 0)); },
                 "join_pool must be called with target_state=");
  PoolState short_lock = world.farming_state();
  // A lock of 4 is one below the minimum, so the target is rejected as a state before any travel
  // is made.
  short_lock.relative_lock_height = uint32(4);
  expect_refused([&] { w.run(join(wsm, pool, short_lock, 0)); }, "Invalid internal Pool State:");
  expect_refused([&] { w.run(leave(wsm, pool, 0)); }, "Attempted to self pool when already self pooling");

  // Self-pooling joins with one signed travel.
  const auto [total, travel, fee_tx] = w.run(join(wsm, pool, world.farming_state(), 0));
  EXPECT_EQ(total, uint64(0));
  EXPECT_FALSE(fee_tx);
  ASSERT_TRUE(travel.spend_bundle);
  EXPECT_NO_THROW(testing::expect_valid_bundle(*travel.spend_bundle, wsm.constants));
  EXPECT_EQ(pool->target_state(), world.farming_state());
  // The travel is signed but not on chain, so the target remains set and a second request must
  // wait.
  expect_refused([&] { w.run(join(wsm, pool, world.farming_state(), 0)); },
                 "Cannot join a pool while waiting for target state: ");

  // On chain at 7: the target is reached and cleared.
  const CoinSpend joined = world.travel(world.launcher_spend, world.self_state(), world.farming_state(), 7);
  // The world builds its own spend for the same change of state. Its equality with the wallet's
  // signed one means that what goes on chain is the wallet's own travel.
  EXPECT_EQ(joined, travel.spend_bundle->coin_spends.at(0));
  EXPECT_FALSE(pool->target_state());
  expect_refused([&] { w.run(join(wsm, pool, world.farming_state(), 0)); },
                 "Asked to change to current state. Target = ");

  // Leaving: the first travel goes to the waiting room, twice the fee.
  w.receive(1'000'000, 8, 1);
  const auto [leave_total, first, leave_fee] = w.run(leave(wsm, pool, 1000));
  // The total covers both travels, 2 x 1000, although only the first is made now.
  EXPECT_EQ(leave_total, uint64(2000));
  ASSERT_TRUE(leave_fee);
  EXPECT_NO_THROW(testing::expect_valid_bundle(*first.spend_bundle, wsm.constants));
  PoolState leaving = world.farming_state();
  leaving.state = uint8(kLeaving);
  const CoinSpend left = world.travel(joined, world.farming_state(), leaving, 9);
  EXPECT_EQ(w.run(pool->get_current_state()).current, leaving);
  // The waiting room is only halfway. The target must survive this travel, because it is what
  // makes the wallet send the second one later.
  ASSERT_TRUE(pool->target_state());
  w.receive(1'000'000, 10, 2);  // the second travel's fee

  // Not before the peak passes tip (9) + lock (10) + 2.
  w.run(peak(wsm, 21));
  EXPECT_TRUE(w.run(pool->get_unconfirmed_transactions()).empty());
  w.run(peak(wsm, 22));
  const std::vector<TransactionRecord> second = w.run(pool->get_unconfirmed_transactions());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NO_THROW(testing::expect_valid_bundle(*second[0].spend_bundle, wsm.constants));
  // The second travel must spend the coin the first one created, not the older singleton coin.
  EXPECT_EQ(second[0].removals.at(0).name(), pools::get_most_recent_singleton_coin_from_coin_spend(left)->name());
  w.run(peak(wsm, 23));  // already sent: not again
  EXPECT_EQ(w.run(pool->get_unconfirmed_transactions()).size(), 1u);
}

// With the travel to leaving at 9 and a lock of 10, the wait ends at 19. The restart takes away
// the target, so here the owner has to ask again by hand.
TEST(PoolWalletHooks, LeavingBeforeTheLockIsRefusedAfterARestart) {
  PlotNftWorld world(kFarming);
  WalletFixture& w = world.w;
  PoolState leaving = world.farming_state();
  leaving.state = uint8(kLeaving);
  world.travel(world.launcher_spend, world.farming_state(), leaving, 9);
  w.reopen(pool_hooks());
  const std::shared_ptr<PoolWallet> pool = world.pool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(w.run(pool->get_current_state()).current, leaving);
  EXPECT_FALSE(pool->target_state());  // lost with the restart: it stays leaving
  // Both requests are still refused with the node synced exactly to 19; the first accepted height
  // is 20.
  w.node.synced_up_to = 19;
  expect_refused([&] { w.run(join(w.wsm(), pool, world.farming_state(), 0)); }, "Cannot join a pool until height 19");
  expect_refused([&] { w.run(leave(w.wsm(), pool, 0)); }, "Cannot self pool until height 19");
  w.node.synced_up_to = 20;
  const auto [total, travel, fee_tx] = w.run(leave(w.wsm(), pool, 0));
  EXPECT_NO_THROW(testing::expect_valid_bundle(*travel.spend_bundle, w.wsm().constants));
}

// The editor thread and the wallet both read, change and write the whole config file. If the
// wallet read it before getting the lock, it would write back a copy without the editor's key.
TEST(PoolWalletConfig, RewriteKeepsAnEditMadeWhileWaitingForTheLock) {
  PlotNftWorld world(kSelf);
  WalletFixture& w = world.w;
  const std::shared_ptr<PoolWallet> pool = world.pool();
  ASSERT_TRUE(pool);
  const std::filesystem::path root = w.wsm().root_path;
  std::atomic<bool> holding{false};
  // Another program edits the file under the lock while the wallet rewrites
  // its entry.
  std::thread editor([&] {
    LockedConfig locked = lock_and_load_config(root, kConfigFileName);
    // Set only once the lock is held, so the main thread cannot start its rewrite before the
    // editor has both the lock and its copy of the file.
    holding = true;
    // The pause gives the main thread time to reach the lock while the edit is still unsaved.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    locked.config["other"] = 2;
    save_config(root, kConfigFileName, locked.config);
  });
  while (!holding) std::this_thread::yield();
  w.run(pool->update_pool_config());
  // Joining before the file is read ensures the edit is finished, and keeps the locals the thread
  // refers to alive until it ends.
  editor.join();
  const YAML::Node config = load_config(root, kConfigFileName);
  EXPECT_EQ(config["other"].as<int>(), 2);
  EXPECT_EQ(world.entries().size(), 1u);
}

}  // namespace
}  // namespace morv::wallet
