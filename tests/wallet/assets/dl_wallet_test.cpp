/*
 * Runs the data layer wallet against a fake node and checks what it stores, builds and refuses.
 * Stores are published on the node alone, the wallet is then told to follow them by launcher id,
 * and updates it builds are confirmed by writing the spends back to the node before the wallet is
 * handed the changed coin state. Coin amounts, heights and roots are small fixed values, so
 * expected generations and fees can be worked out by hand. Where a test needs a spend the wallet
 * would not build itself, it assembles the singleton, state and owner layers directly and may pass
 * the result straight to the removal handler.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/data_layer/data_layer_util.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/dl_hooks.hpp"
#include "morv/wallet/assets/dl_store.hpp"
#include "morv/wallet/assets/dl_wallet.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/dl_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::expect_valid_bundle;
using testing::filled;
using testing::WalletFixture;

// Used for the first start and again by the reopen test, so that the restarted manager can also
// turn the stored wallet row back into a DataLayerWallet.
WalletHooks dl_test_hooks() {
  WalletHooks hooks;
  register_dl_wallets(hooks);
  return hooks;
}

// Turns a refusal into its message so tests can compare exact texts. A call that throws nothing
// yields "no error", which makes the comparison fail readably. Exceptions not derived from
// std::exception pass through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

CoinSpend spend_of(const Coin& coin, const Program& puzzle, const Program& solution) {
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)};
}

// The spend of `coin` in a bundle.
CoinSpend spend_in(const SpendBundle& bundle, const Coin& coin) {
  for (const CoinSpend& cs : bundle.coin_spends) {
    if (cs.coin == coin) return cs;
  }
  // Throwing ends the test at the missing spend instead of letting an empty CoinSpend fail
  // somewhere later.
  throw std::runtime_error("the bundle does not spend the coin");
}

// A singleton continues in its child with an odd amount, so even outputs are skipped: outputs of 2
// and 1 give the coin of 1. A spend with no odd output, such as a melt, throws.
Coin odd_child(const CoinSpend& spend) {
  for (const Coin& c : compute_additions(spend)) {
    if (c.amount.value() % 2 == 1) return c;
  }
  throw std::runtime_error("no odd child");
}

// A store on the fake chain: launcher spent and eve coin created at height
// 3 (unspent until a test spends it).
struct PublishedStore {
  bytes32 launcher_id;
  Coin launcher;
  // Child of the launcher and generation 0 of the store.
  Coin eve;
  // The owner's puzzle. Whether the wallet may update the store depends on whose key it is built
  // from.
  Program inner;
  bytes32 root;
};

// Adds a data layer wallet to the general fixture, with helpers that play the chain's side
// (publish, confirm_spend) and the user's side (track, update).
struct DlFixture : WalletFixture {
  DlFixture() : WalletFixture(1, testing::test_config(), test_constants(), dl_test_hooks()) {
    // The captures live in the closure object and not in the coroutine frame, so `task` has to
    // outlive the run. The same holds for the other coroutine lambdas here.
    auto task = [&]() -> async::Task<std::shared_ptr<DataLayerWallet>> {
      async::Mutex::Guard guard = co_await wsm().lock.lock();
      co_return co_await DataLayerWallet::create_new_dl_wallet(wsm(), guard);
    };
    dl = run(task());
  }

  // Built from one of this wallet's own keys, so a store published with it can be updated by the
  // wallet.
  Program standard_puzzle_at(std::uint32_t index) {
    return puzzles::puzzle_for_pk(wsm().get_public_key_unhardened(index));
  }
  // The fixed seed gives the same key on each run. A store with this inner puzzle can be followed
  // but not updated.
  Program stranger_puzzle() const {
    return puzzles::puzzle_for_pk(bls::AugSchemeMPL::key_gen(Bytes(32, 0x77)).get_g1());
  }

  // Writes to the node alone; the wallet knows nothing of the store until track() is called.
  // TradingHooks relies on this to check the replies for an unknown launcher.
  PublishedStore publish(const Program& inner, const bytes32& root) {
    const Coin launcher{next_parent(), puzzles::singleton_launcher_hash(), uint64(1)};
    const bytes32 launcher_id = launcher.name();
    const bytes32 inner_ph(inner.get_tree_hash());
    // The root is part of the full puzzle hash, so each change of root also changes the puzzle
    // hash of the store's next coin.
    const bytes32 full_ph = puzzles::create_host_fullpuz_hash(inner_ph, root, launcher_id);
    // The heights in a CoinState are spent first, then created. The launcher is created and spent
    // in block 3, while the eve coin below has no spent height.
    node.add(CoinState{launcher, uint32(3), uint32(3)});
    // The launch solution has to name the same puzzle hash and amount as the eve coin built below,
    // otherwise the launcher's spend would not create that coin. The root and inner puzzle hash
    // follow as data for whoever reads the launch.
    node.spends[launcher_id] =
        spend_of(launcher, puzzles::singleton_launcher(),
                 puzzles::create_launch_solution({full_ph, uint64(1), root, inner_ph}));
    const Coin eve{launcher_id, full_ph, uint64(1)};
    node.add(CoinState{eve, std::nullopt, uint32(3)});
    return PublishedStore{launcher_id, launcher, eve, inner, root};
  }

  void track(const bytes32& launcher_id) { run(dl->track_new_launcher_id(launcher_id, peer)); }

  // Runs `make` with the state manager's lock held until the task it returns has finished. T
  // cannot be deduced from `make`, so callers spell it out.
  template <class T, class F>
  T locked(F make) {
    auto task = [&]() -> async::Task<T> {
      async::Mutex::Guard guard = co_await wsm().lock.lock();
      co_return co_await make(guard);
    };
    return run(task());
  }

  // Default options keep the current root and still produce a new generation. The call leaves that
  // generation pending in the store, so a second update is refused until the first is confirmed.
  std::vector<TransactionRecord> update(const bytes32& launcher_id, DlUpdateOptions options) {
    return locked<std::vector<TransactionRecord>>([&](const async::Mutex::Guard& guard) {
      return dl->create_update_state_spend(guard, launcher_id, options);
    });
  }

  // The chain confirms the spend of `coin` at `height` and the wallet
  // applies it.
  Coin confirm_spend(const Coin& coin, const CoinSpend& spend, std::uint32_t height, std::uint32_t created = 3) {
    // The wallet is handed just the state of the spent coin, so the spend and its child must be on
    // the node before apply() runs. The default created height of 3 fits an eve coin from
    // publish().
    node.spends[coin.name()] = spend;
    node.add(CoinState{coin, uint32(height), uint32(created)});
    const Coin child = odd_child(spend);
    node.add(CoinState{child, std::nullopt, uint32(height)});
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
    if (!apply({CoinState{coin, uint32(height), uint32(created)}})) throw std::runtime_error("not applied");
    return child;
  }

  // Keeps the order of get_history, newest generation first: a store updated twice gives 2, 1, 0.
  std::vector<std::uint32_t> generations(const bytes32& launcher_id) {
    std::vector<std::uint32_t> out;
    for (const SingletonRecord& r : run(dl->get_history(launcher_id))) out.push_back(r.generation.value());
    return out;
  }

  // Set once in the constructor. Reopening the fixture does not renew it, so after a reopen the
  // wallet has to be fetched from the state manager by id.
  std::shared_ptr<DataLayerWallet> dl;
};

TEST(DataLayerWallet, KindRowAndBalances) {
  DlFixture w;
  EXPECT_EQ(w.dl->type(), WalletType::DATA_LAYER);
  EXPECT_EQ(w.dl->get_name(), "DataLayer Wallet");
  EXPECT_TRUE(w.dl->require_derivation_paths());
  EXPECT_EQ(w.run(w.dl->get_confirmed_balance(std::nullopt)), uint128(0));
  EXPECT_EQ(w.run(w.dl->get_max_send_amount(std::nullopt)), uint128(0));
  EXPECT_EQ(error_of([&] { w.run(w.dl->select_coins(uint64(1), {})); }),
            "DataLayerWallet does not support select_coins()");
  // The constructor has already made the wallet for this key, so a second creation must be
  // refused.
  EXPECT_EQ(error_of([&] {
              w.locked<std::shared_ptr<DataLayerWallet>>([&](const async::Mutex::Guard& guard) {
                return DataLayerWallet::create_new_dl_wallet(w.wsm(), guard);
              });
            }),
            "DataLayer Wallet already exists for this key");
  EXPECT_EQ(w.wsm().get_dl_wallet(), w.dl);
  // Read before the reopen, since the id is what ties the stored row to the newly loaded wallet.
  const std::uint32_t id = w.dl->id().value();
  w.reopen(dl_test_hooks());
  EXPECT_EQ(w.wsm().get_wallet<DataLayerWallet>(id)->get_name(), "DataLayer Wallet");
}

TEST(DataLayerWallet, LaunchesAStoreAndConfirmsItFromTheChain) {
  DlFixture w;
  // Nothing has been received yet, so there is no coin that could fund the launcher.
  EXPECT_EQ(error_of([&] {
              w.locked<DlLaunchResult>([&](const async::Mutex::Guard& guard) {
                return w.dl->generate_new_reporter(guard, filled(0x11), uint64(0));
              });
            }),
            "Not enough coins to create new data layer singleton");
  const Coin funds = w.receive(1'000'000, 2);
  const DlLaunchResult launch = w.locked<DlLaunchResult>(
      [&](const async::Mutex::Guard& guard) { return w.dl->generate_new_reporter(guard, filled(0x11), uint64(100)); });
  ASSERT_TRUE(launch.dl_record.spend_bundle);
  // One bundle covers both the funding spend and the launcher spend, and it hangs on the data
  // layer record. The standard record carries none, so the same spends are not held twice.
  EXPECT_FALSE(launch.standard_record.spend_bundle);
  EXPECT_EQ(launch.dl_record.to_puzzle_hash, bytes32::from_bytes(Bytes(32, 2)));
  EXPECT_EQ(launch.dl_record.fee_amount, uint64(100));
  EXPECT_EQ(launch.dl_record.name, launch.dl_record.spend_bundle->name());
  expect_valid_bundle(*launch.dl_record.spend_bundle);
  // Generation 0 is recorded as soon as the launch is built, before the chain has seen it.
  const std::optional<SingletonRecord> pending = w.run(w.dl->get_latest_singleton(launch.launcher_id));
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->confirmed);
  EXPECT_EQ(pending->generation, uint32(0));
  EXPECT_EQ(pending->root, filled(0x11));

  // The chain spends the funding coin and the launcher at 6.
  const CoinSpend fund_spend = spend_in(*launch.dl_record.spend_bundle, funds);
  // The launcher is created by the funding coin, so its parent is that coin's id. With any other
  // parent or amount spend_in would throw on the next line.
  const Coin launcher{funds.name(), puzzles::singleton_launcher_hash(), uint64(1)};
  const CoinSpend launcher_spend = spend_in(*launch.dl_record.spend_bundle, launcher);
  // The funding coin's outputs include the launcher, added here as unspent. The line after it
  // records the launcher as spent at 6 and therefore has to come second.
  for (const Coin& c : compute_additions(fund_spend)) w.node.add(CoinState{c, std::nullopt, uint32(6)});
  w.node.add(CoinState{launcher, uint32(6), uint32(6)});
  w.node.spends[launcher.name()] = launcher_spend;
  const Coin eve = odd_child(launcher_spend);
  w.node.add(CoinState{eve, std::nullopt, uint32(6)});
  w.node.spends[funds.name()] = fund_spend;
  // Just the funding coin's state is passed in. The wallet must find the launcher, its spend and
  // the eve coin through the node.
  ASSERT_TRUE(w.apply({CoinState{funds, uint32(6), uint32(2)}}));

  const std::optional<SingletonRecord> confirmed = w.run(w.dl->get_latest_singleton(launch.launcher_id));
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(confirmed->confirmed);
  EXPECT_EQ(confirmed->coin_id, eve.name());
  EXPECT_EQ(confirmed->confirmed_at_height, uint32(6));
  EXPECT_EQ(confirmed->timestamp, uint64(testing::FakeNode::timestamp_of(6)));
  EXPECT_EQ(w.run(w.dl->get_owned_singletons()).size(), 1u);
  // Tracking it again changes nothing.
  w.track(launch.launcher_id);
  EXPECT_EQ(w.generations(launch.launcher_id), std::vector<std::uint32_t>{0});
}

TEST(DataLayerWallet, LauncherChecks) {
  DlFixture w;
  const Coin unspent{filled(0x41), puzzles::singleton_launcher_hash(), uint64(1)};
  // Created and spent like a real launcher, so its puzzle hash is the sole reason for the refusal.
  const Coin not_launcher{filled(0x42), filled(0x43), uint64(1)};
  const Coin uncreated{filled(0x44), puzzles::singleton_launcher_hash(), uint64(1)};
  w.node.add(CoinState{unspent, std::nullopt, uint32(3)});
  w.node.add(CoinState{not_launcher, uint32(4), uint32(3)});
  // It has neither height, so it is unspent as well. The expected text shows that the missing
  // creation is reported ahead of the missing spend.
  w.node.add(CoinState{uncreated, std::nullopt, std::nullopt});
  // The first id, 0x45, was not added to the node; the other three coins are there, each with a
  // different defect.
  const struct {
    bytes32 id;
    std::string text;
  } cases[] = {
      {filled(0x45), "Launcher ID " + filled(0x45).to_string() + " is not a valid coin"},
      {not_launcher.name(), "Coin with ID " + not_launcher.name().to_string() + " is not a singleton launcher"},
      {uncreated.name(),
       "Launcher with ID " + uncreated.name().to_string() + " has not been created (maybe reorged)"},
      {unspent.name(), "Launcher with ID " + unspent.name().to_string() + " has not been spent"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { w.track(c.id); }), c.text);
  EXPECT_THROW(w.track(filled(0x45)), data_layer::LauncherCoinNotFoundError);
  // A refused launcher must leave no row behind.
  EXPECT_TRUE(w.run(w.wsm().dl_store->get_all_launchers()).empty());
}

TEST(DataLayerWallet, FollowsAStoreThroughItsGenerations) {
  DlFixture w;
  const PublishedStore store = w.publish(w.stranger_puzzle(), filled(0x11));
  // The store moved twice before we follow it; the catch-up walk finds both.
  Coin coin = store.eve;
  // The eve coin's parent is the launcher, which has no inner puzzle, so its proof has an empty
  // inner hash. Later proofs carry the hash of the parent's state layer.
  LineageProof parent_lineage{store.launcher.parent_coin_info, std::nullopt, uint64(1)};
  bytes32 root = store.root;
  // With g = 1 the eve coin, created at 3, is spent at 4 and the root becomes 0x12. With g = 2
  // that child is spent at 5 and the root becomes 0x13, leaving an unspent coin created at 5.
  for (std::uint32_t g = 1; g <= 2; ++g) {
    const bytes32 new_root = filled(static_cast<std::uint8_t>(0x11 + g));
    const bytes32 inner_ph(store.inner.get_tree_hash());
    // The update condition makes the state layer change the root, while the memos tell a follower
    // the launcher id, new root and inner puzzle hash. Both have to name the same root.
    const Program p2 = puzzles::solution_for_conditions(Program::list(std::vector<Program>{
        puzzles::create_root_update_condition(new_root),
        puzzles::make_create_coin_condition(inner_ph, 1, puzzles::dl_memos(store.launcher_id, new_root, inner_ph))}));
    const CoinSpend spend =
        spend_of(coin, puzzles::create_host_fullpuz(store.inner, root, store.launcher_id),
                 puzzles::solution_for_singleton(parent_lineage, uint64(1), Program::list(std::vector<Program>{p2})));
    w.node.spends[coin.name()] = spend;
    w.node.add(CoinState{coin, uint32(3 + g), uint32(2 + g)});
    // Describes the coin just spent, with the root it carried, as the proof for spending its
    // child. It must be built before `coin` and `root` move on.
    parent_lineage = LineageProof{coin.parent_coin_info, puzzles::create_host_layer_puzzle_hash(inner_ph, root),
                                  uint64(1)};
    coin = odd_child(spend);
    w.node.add(CoinState{coin, std::nullopt, uint32(3 + g)});
    root = new_root;
  }
  w.track(store.launcher_id);
  EXPECT_EQ(w.generations(store.launcher_id), (std::vector<std::uint32_t>{2, 1, 0}));
  const std::optional<SingletonRecord> latest = w.run(w.dl->get_latest_singleton(store.launcher_id));
  EXPECT_EQ(latest->coin_id, coin.name());
  EXPECT_EQ(latest->root, filled(0x13));
  // The last coin was created at 5, so its record carries that block's time.
  EXPECT_EQ(latest->timestamp, uint64(testing::FakeNode::timestamp_of(5)));
  // Not ours: not owned, and not ours to update.
  EXPECT_TRUE(w.run(w.dl->get_owned_singletons()).empty());
  EXPECT_EQ(error_of([&] { w.update(store.launcher_id, {}); }),
            "DL Wallet does not have permission to update Singleton with launcher ID " + store.launcher_id.to_string());
  // The launcher id is followed as a hint and every store coin by id.
  const auto interested = w.run(w.wsm().interested_store->get_interested_puzzle_hashes());
  EXPECT_TRUE(std::any_of(interested.begin(), interested.end(),
                          [&](const auto& entry) { return entry.first == store.launcher_id; }));
}

TEST(DataLayerWallet, UpdateRefusals) {
  DlFixture w;
  const PublishedStore ours = w.publish(w.standard_puzzle_at(0), filled(0x11));
  w.track(ours.launcher_id);
  const std::string id = ours.launcher_id.to_string();
  // No launcher row: the generation-0 spend has no parent proof.
  w.run(w.wsm().dl_store->delete_launcher(ours.launcher_id));
  // Refusals are compared by full text, so each one proves which check stopped the call and not
  // merely that something threw.
  EXPECT_EQ(error_of([&] { w.update(ours.launcher_id, {}); }), "DL Wallet does not have launcher info for id " + id);
  // Puts the row back, otherwise the valid update further down would be refused for the same
  // reason.
  w.run(w.wsm().dl_store->add_launcher(ours.launcher));
  EXPECT_EQ(error_of([&] { w.update(filled(0x99), {}); }),
            "Singleton with launcher ID " + filled(0x99).to_string() + " is not tracked by DL Wallet");
  // One update leaves a pending generation; a second waits for it.
  w.update(ours.launcher_id, {});
  EXPECT_EQ(error_of([&] { w.update(ours.launcher_id, {}); }),
            "Singleton with launcher ID " + id + " is currently pending");

  // Returns the refusal's text; each call below is expected to fail.
  const auto send = [&](std::vector<uint64> amounts, std::vector<bytes32> phs, DlSendOptions options) {
    return error_of([&] {
      w.locked<std::vector<TransactionRecord>>([&](const async::Mutex::Guard& guard) {
        return w.dl->generate_signed_transaction(guard, amounts, phs, options);
      });
    });
  };
  DlSendOptions two_coins;
  two_coins.coins = std::vector<Coin>{ours.eve, ours.launcher};
  DlSendOptions untracked;
  // The launcher belongs to the store but is no generation of it, so it does not count as a
  // tracked coin.
  untracked.coins = std::vector<Coin>{ours.launcher};
  DlSendOptions by_launcher;
  by_launcher.launcher_id = ours.launcher_id;
  EXPECT_EQ(send({uint64(1)}, {filled(1)}, {}), "Not enough info to know which DL coin to send");
  EXPECT_EQ(send({uint64(1)}, {filled(1)}, two_coins), "The wallet can only send one DL coin at a time");
  EXPECT_EQ(send({uint64(1)}, {filled(1)}, untracked), "The specified coin is not a tracked DL");
  // The store has a pending update at this point, yet the reply concerns the two amounts given for
  // one destination.
  EXPECT_EQ(send({uint64(1), uint64(1)}, {filled(1)}, by_launcher),
            "The wallet can only send one DL coin to one place at a time");
}

TEST(DataLayerWallet, UpdatesRunAndAreFollowed) {
  DlFixture w;
  w.receive(1'000'000, 2);
  const PublishedStore store = w.publish(w.standard_puzzle_at(0), filled(0x11));
  w.track(store.launcher_id);
  // The cases run on one store, each starting from the coin and root the previous one left. They
  // cover a changed root, an absent root that keeps the current one, and an announced update.
  const struct {
    const char* name;
    std::optional<bytes32> root;
    std::uint64_t fee;
    bool announce;
  } cases[] = {
      {"new root", filled(0x22), 0, false},
      {"same root with fee", std::nullopt, 50, false},
      {"announced new root with fee", filled(0x33), 70, true},
  };
  Coin current = store.eve;
  std::uint32_t height = 4;
  std::uint32_t created = 3;
  bytes32 root = store.root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DlUpdateOptions options;
    options.new_root = c.root;
    options.fee = uint64(c.fee);
    options.announce_new_state = c.announce;
    const std::vector<TransactionRecord> records = w.update(store.launcher_id, options);
    // A fee brings in a second record, for the standard wallet's payment; without a fee there is
    // just the store's own.
    ASSERT_EQ(records.size(), c.fee > 0 ? 2u : 1u);
    // The record goes by the id of the coin it spends, not of the coin it creates.
    // ResubmitsAfterAFork looks up the rebuilt transaction in the same way.
    EXPECT_EQ(records[0].name, w.run(w.dl->get_latest_singleton(store.launcher_id, true))->coin_id);
    const SpendBundle& bundle = *records[0].spend_bundle;
    expect_valid_bundle(bundle);
    const CoinSpend spend = spend_in(bundle, current);
    // The -24 never leaves the state layer: look at the owner's output.
    const Program owner = puzzles::match_dl_singleton(spend.puzzle_reveal.to_program())->inner_puzzle;
    // The solution is lineage proof, amount, inner solution. The path "rrff" skips the first two,
    // enters the third and takes its first element, the owner's own solution.
    const Program p2_output = owner.run(spend.solution.to_program().at("rrff"));
    bool has_update = false;
    for (Program p = p2_output; p.listp(); p = p.rest()) {
      // Each element of the output is a condition whose first item is its opcode.
      if (p.first().first() == Program::integer(-24)) has_update = true;
    }
    const bytes32 new_root = c.root.value_or(root);
    // When the root stays the same, as in the second case, the owner's puzzle must emit no update
    // condition.
    EXPECT_EQ(has_update, new_root != root);

    // The chain takes the spends: the store ends on its new root, one or two
    // generations on, confirmed with the block's timestamp.
    Coin next = odd_child(spend);
    // An announced update spends the store twice in one bundle. The middle coin is created and
    // spent in the same block, so both of its heights are equal, and the wallet has to walk
    // through it to reach the final coin.
    if (c.announce) {
      const CoinSpend second = spend_in(bundle, next);
      w.node.spends[next.name()] = second;
      w.node.add(CoinState{next, uint32(height), uint32(height)});
      const Coin final_coin = odd_child(second);
      w.node.add(CoinState{final_coin, std::nullopt, uint32(height)});
      w.node.spends[current.name()] = spend;
      w.node.add(CoinState{current, uint32(height), uint32(created)});
      // Applied after both spends and the final coin are on the node, because the wallet is told
      // about the first coin alone.
      ASSERT_TRUE(w.apply({CoinState{current, uint32(height), uint32(created)}}));
      next = final_coin;
    } else {
      w.confirm_spend(current, spend, height, created);
    }
    const SingletonRecord latest = *w.run(w.dl->get_latest_singleton(store.launcher_id));
    EXPECT_TRUE(latest.confirmed);
    EXPECT_EQ(latest.coin_id, next.name());
    EXPECT_EQ(latest.root, new_root);
    EXPECT_EQ(latest.timestamp, uint64(testing::FakeNode::timestamp_of(height)));
    // Rebuilds the puzzle hash from the stored record, which proves that the inner hash and root
    // in it belong to the coin on the chain.
    EXPECT_EQ(next.puzzle_hash, puzzles::create_host_fullpuz_hash(latest.inner_puzzle_hash, new_root, store.launcher_id));
    current = next;
    // The next coin was created in the block just confirmed: the three cases run from created 3 to
    // spent 4, then 4 to 5, then 5 to 6.
    created = height;
    ++height;
    root = new_root;
  }
  // Two single updates and one announced update add 1 + 1 + 2 = 4 generations to generation 0.
  EXPECT_EQ(w.generations(store.launcher_id), (std::vector<std::uint32_t>{4, 3, 2, 1, 0}));
  // Root 0x22 is set by generation 1 and kept by generation 2; the announced update then moves to
  // 0x33.
  EXPECT_EQ(w.run(w.dl->get_singletons_by_root(store.launcher_id, filled(0x22))).size(), 2u);
}

TEST(DataLayerWallet, SpendsItCannotReadLeaveTheStoreAlone) {
  DlFixture w;
  const PublishedStore store = w.publish(w.standard_puzzle_at(0), filled(0x11));
  w.track(store.launcher_id);
  const bytes32 ph = bytes32(store.inner.get_tree_hash());
  const LineageProof eve_parent{store.launcher.parent_coin_info, std::nullopt, uint64(1)};
  // No update condition is among the conditions passed in, so the child of such a spend still
  // carries the store's root 0x11, whatever its memos say.
  const auto spend_with = [&](std::vector<Program> conditions, const Coin& coin) {
    return spend_of(coin, puzzles::create_host_fullpuz(store.inner, store.root, store.launcher_id),
                    puzzles::solution_for_singleton(eve_parent, uint64(1),
                                                    Program::list(std::vector<Program>{puzzles::solution_for_conditions(
                                                        Program::list(conditions))})));
  };
  const std::vector<Bytes> forged_root = puzzles::dl_memos(store.launcher_id, filled(0x66), ph);
  // Names the launcher and the right root but leaves out the inner puzzle hash, two memos where
  // three are needed.
  const std::vector<Bytes> short_memos{store.launcher_id.to_bytes(), filled(0x11).to_bytes()};
  // Has the right number of memos, but the second is a single byte and cannot be read as a 32-byte
  // root.
  const std::vector<Bytes> text_memos{store.launcher_id.to_bytes(), Bytes{'r'}, ph.to_bytes()};
  // The melt creates an even amount of 2 and thus no next singleton. The last case spends a coin
  // that is in no record.
  const struct {
    const char* name;
    CoinSpend spend;
  } cases[] = {
      {"melted", spend_with({puzzles::make_create_coin_condition(ph, 2)}, store.eve)},
      {"memos name a root the coin does not carry",
       spend_with({puzzles::make_create_coin_condition(ph, 1, forged_root)}, store.eve)},
      {"too few memos", spend_with({puzzles::make_create_coin_condition(ph, 1, short_memos)}, store.eve)},
      {"memos that are no hashes", spend_with({puzzles::make_create_coin_condition(ph, 1, text_memos)}, store.eve)},
      {"a coin without record", spend_with({puzzles::make_create_coin_condition(ph, 1)}, Coin{filled(9), ph, uint64(1)})},
  };
  for (const auto& c : cases) {
    // Calls the handler directly, without the node. The cases can share one store since each must
    // leave it at generation 0.
    w.run(w.dl->singleton_removed(c.spend, uint32(8)));
    EXPECT_EQ(w.generations(store.launcher_id), std::vector<std::uint32_t>{0}) << c.name;
  }
}

TEST(DataLayerWallet, ResubmitsAfterAFork) {
  // The two runs differ in whether the winning spend kept the root the pending update was built
  // on.
  for (const bool same_root : {true, false}) {
    SCOPED_TRACE(same_root ? "same root" : "other root");
    DlFixture w;
    const PublishedStore store = w.publish(w.standard_puzzle_at(0), filled(0x11));
    w.track(store.launcher_id);
    DlUpdateOptions options;
    options.new_root = filled(0x22);
    std::vector<TransactionRecord> records = w.update(store.launcher_id, options);
    // Registers the update as a pending transaction, so there is one for the fork to remove or
    // replace.
    w.run(w.wsm().add_pending_transaction(records[0]));

    // Another spend of the eve coin wins the chain.
    const bytes32 ph(store.inner.get_tree_hash());
    const bytes32 winner_root = same_root ? store.root : filled(0x33);
    std::vector<Program> conditions;
    // A winner that keeps the root needs no update condition; recreating the coin is enough to
    // carry 0x11 on.
    if (!same_root) conditions.push_back(puzzles::create_root_update_condition(winner_root));
    conditions.push_back(puzzles::make_create_coin_condition(ph, 1, puzzles::dl_memos(store.launcher_id, winner_root, ph)));
    const CoinSpend winner = spend_of(
        store.eve, puzzles::create_host_fullpuz(store.inner, store.root, store.launcher_id),
        puzzles::solution_for_singleton(LineageProof{store.launcher.parent_coin_info, std::nullopt, uint64(1)}, uint64(1),
                                        Program::list(std::vector<Program>{
                                            puzzles::solution_for_conditions(Program::list(conditions))})));
    w.run(w.dl->singleton_removed(winner, uint32(9)));

    const Coin won = odd_child(winner);
    const std::vector<SingletonRecord> pending =
        w.run(w.wsm().dl_store->get_unconfirmed_singletons(store.launcher_id));
    // Gone in both runs, as the eve coin it spends has been used up by the winner.
    EXPECT_FALSE(w.run(w.wsm().tx_store->get_transaction_record(records[0].name)));
    if (same_root) {
      // Rebuilt on the winner: generation 2 with the update's root, its
      // transaction pending under the winner's coin id.
      ASSERT_EQ(pending.size(), 1u);
      // The eve coin is generation 0 and the winner generation 1, which puts the rebuilt update at
      // 2.
      EXPECT_EQ(pending[0].generation, uint32(2));
      EXPECT_EQ(pending[0].root, filled(0x22));
      EXPECT_EQ(pending[0].lineage_proof.parent_name, won.name());
      const std::optional<TransactionRecord> rebuilt = w.run(w.wsm().tx_store->get_transaction_record(won.name()));
      ASSERT_TRUE(rebuilt);
      EXPECT_EQ(rebuilt->removals, std::vector<Coin>{won});
    } else {
      // The winner changed the root to 0x33, so the pending update is dropped and not replayed
      // over that change.
      EXPECT_TRUE(pending.empty());
      EXPECT_FALSE(w.run(w.wsm().tx_store->get_transaction_record(won.name())));
    }
  }
}

TEST(DataLayerWallet, MirrorsOfTrackedStores) {
  DlFixture w;
  w.receive(1'000'000, 2);
  const PublishedStore store = w.publish(w.standard_puzzle_at(0), filled(0x11));
  w.track(store.launcher_id);
  const std::vector<Bytes> urls{Bytes{'h', 't', 't', 'p', ':', '/', '/', 'a'}, Bytes{'b'}};
  const std::vector<TransactionRecord> created = w.locked<std::vector<TransactionRecord>>(
      [&](const async::Mutex::Guard& guard) { return w.dl->create_new_mirror(guard, store.launcher_id, uint64(5), urls, uint64(0)); });
  ASSERT_EQ(created.size(), 1u);
  expect_valid_bundle(*created[0].spend_bundle);

  // The chain confirms the mirror at 7: the wallet stores it as ours.
  const CoinSpend parent_spend = created[0].spend_bundle->coin_spends.front();
  Coin mirror;
  // The mirror puzzle hash is the same for every mirror, so it identifies the output. If none
  // matched, `mirror` would stay default and the amount check below would stop the test.
  for (const Coin& c : compute_additions(parent_spend)) {
    if (c.puzzle_hash == puzzles::mirror_puzzle_hash()) mirror = c;
  }
  ASSERT_EQ(mirror.amount, uint64(5));
  w.node.add(CoinState{parent_spend.coin, uint32(7), uint32(2)});
  // The mirror coin itself shows neither its launcher nor its URLs. The wallet is given just the
  // coin's state, so it has to take both from the spend of the parent.
  w.node.spends[parent_spend.coin.name()] = parent_spend;
  w.node.add(CoinState{mirror, std::nullopt, uint32(7)});
  ASSERT_TRUE(w.apply({CoinState{mirror, std::nullopt, uint32(7)}}));
  const std::vector<Mirror> mirrors = w.run(w.dl->get_mirrors_for_launcher(store.launcher_id));
  ASSERT_EQ(mirrors.size(), 1u);
  EXPECT_EQ(mirrors[0], (Mirror{mirror.name(), store.launcher_id, uint64(5), urls, true}));

  // Deleting: the mirror pays the fee, the rest of it, or the standard
  // wallet pays what it lacks.
  const struct {
    std::uint64_t fee;
    std::vector<std::uint64_t> mirror_outputs;
    std::size_t records;
  } cases[] = {{5, {}, 1}, {3, {2}, 1}, {8, {}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fee);
    // Builds the deletion without confirming it, so the mirror is still there for the next case.
    const std::vector<TransactionRecord> deleted = w.locked<std::vector<TransactionRecord>>(
        [&](const async::Mutex::Guard& guard) { return w.dl->delete_mirror(guard, mirror.name(), w.peer, uint64(c.fee)); });
    ASSERT_EQ(deleted.size(), c.records);
    const SpendBundle& bundle = *deleted[0].spend_bundle;
    expect_valid_bundle(bundle);
    std::vector<std::uint64_t> outputs;
    for (const Coin& out : compute_additions(spend_in(bundle, mirror))) outputs.push_back(out.amount.value());
    EXPECT_EQ(outputs, c.mirror_outputs);
    // Counts the whole bundle, standard wallet coins included. For the fee of 8, a standard coin
    // of X returns X - 3, so 5 + X - (X - 3) = 8.
    std::uint64_t in = 0, out = 0;
    for (const Coin& r : bundle.removals()) in += r.amount.value();
    for (const Coin& a : bundle.additions()) out += a.amount.value();
    EXPECT_EQ(in - out, c.fee);
  }

  // A mirror whose parent is not ours cannot be deleted by us.
  const Coin foreign_parent{filled(0x51), bytes32(w.stranger_puzzle().get_tree_hash()), uint64(9)};
  const Coin foreign{foreign_parent.name(), puzzles::mirror_puzzle_hash(), uint64(3)};
  w.node.add(CoinState{foreign_parent, uint32(7), uint32(2)});
  w.node.add(CoinState{foreign, std::nullopt, uint32(7)});
  EXPECT_EQ(error_of([&] {
              w.locked<std::vector<TransactionRecord>>([&](const async::Mutex::Guard& guard) {
                return w.dl->delete_mirror(guard, foreign.name(), w.peer, uint64(0));
              });
            }),
            "DL Wallet does not have permission to delete mirror with ID " + foreign.name().to_string());

  // The mirror's spend deletes it.
  const std::vector<TransactionRecord> deleted = w.locked<std::vector<TransactionRecord>>(
      [&](const async::Mutex::Guard& guard) { return w.dl->delete_mirror(guard, mirror.name(), w.peer, uint64(5)); });
  // The removal handler for store coins also handles mirrors; here it must drop the stored row.
  w.run(w.dl->singleton_removed(spend_in(*deleted[0].spend_bundle, mirror), uint32(8)));
  EXPECT_TRUE(w.run(w.dl->get_mirrors_for_launcher(store.launcher_id)).empty());
}

TEST(DataLayerWallet, RollbackDropsGenerationsAboveTheFork) {
  DlFixture w;
  const PublishedStore store = w.publish(w.standard_puzzle_at(0), filled(0x11));
  w.track(store.launcher_id);
  const std::vector<TransactionRecord> records = w.update(store.launcher_id, {});
  // Puts generation 1 at height 10, well above the rollback height, while generation 0 stays at 3.
  w.confirm_spend(store.eve, spend_in(*records[0].spend_bundle, store.eve), 10);
  EXPECT_EQ(w.generations(store.launcher_id), (std::vector<std::uint32_t>{1, 0}));
  auto task = [&]() -> async::Task<void> {
    // The rollback works through a writer owned by the caller, who has to commit it afterwards.
    DBWrapper2::Writer writer = co_await w.wsm().db_wrapper->writer();
    // Going back to 5 removes what was confirmed at 10 and keeps generation 0 from height 3.
    co_await w.wsm().reorg_rollback(5, &writer);
    co_await writer.commit();
  };
  w.run(task());
  EXPECT_EQ(w.generations(store.launcher_id), std::vector<std::uint32_t>{0});
}

TEST(DataLayerWallet, TradingHooks) {
  DlFixture w;
  const PublishedStore store = w.publish(w.standard_puzzle_at(0), filled(0x11));
  EXPECT_EQ(error_of([&] { w.run(w.dl->get_puzzle_info(store.launcher_id)); }),
            "DL wallet does not know about launcher ID " + store.launcher_id.to_string());
  EXPECT_EQ(error_of([&] { w.run(w.dl->get_coins_to_offer(store.launcher_id)); }),
            "DL wallet does not know about launcher ID " + store.launcher_id.to_string());
  w.track(store.launcher_id);
  const puzzles::PuzzleInfo info = w.run(w.dl->get_puzzle_info(store.launcher_id));
  // The metadata is written as program text, a pair of the root and nil. Launcher id and hashes
  // need the 0x prefix added here, as to_string() gives bare hex.
  const Json expected = Json::parse(
      "{\"type\":\"singleton\",\"launcher_id\":\"0x" + store.launcher_id.to_string() + "\",\"launcher_ph\":\"0x" +
      puzzles::singleton_launcher_hash().to_string() + "\",\"also\":{\"type\":\"metadata\",\"metadata\":\"(0x" +
      filled(0x11).to_string() + " . ())\",\"updater_hash\":\"0x" + puzzles::acs_mu_ph().to_string() + "\"}}");
  // The expected JSON also passes through PuzzleInfo, so both sides are compared in the same
  // normalised form.
  EXPECT_EQ(info.to_json(), puzzles::PuzzleInfo::from_json(expected).to_json());
  // The coin offered is the store's current one, here still the eve coin.
  EXPECT_EQ(w.run(w.dl->get_coins_to_offer(store.launcher_id)), std::vector<Coin>{store.eve});
  EXPECT_EQ(w.run(w.wsm().get_wallet_for_asset_id(store.launcher_id.to_string())), w.dl);
  // An unknown launcher id gives an empty result, not an exception.
  EXPECT_FALSE(w.run(w.wsm().get_wallet_for_asset_id(filled(0x99).to_string())));
}

}  // namespace
}  // namespace morv::wallet
