// Data-layer stores on a simulator with two wallet services (loopback TLS,
// real databases): A launches a store and moves its root twice (once
// announced), B follows it by launcher id, A's mirror shows at B and is
// deleted, and a reorganisation below an update is followed through.
#include <gtest/gtest.h>

#include "morv/full_node/full_node.hpp"
#include "morv/simulator/full_node_simulator.hpp"
#include "morv/wallet/assets/dl_wallet.hpp"
#include "wallet/service/send_world.hpp"

namespace morv::wallet::testing {
namespace {

using Guard = async::Mutex::Guard;

// Wraps the data-layer wallet's coroutines as blocking calls. The usual round is update() to build
// records, push_and_farm() to get them on chain, then a wait on settled(). launch() pushes and
// farms by itself, while update() leaves that to the caller.
class DlWorld : public SendWorld {
 public:
  DlWorld() : SendWorld(true) {}

  WalletStateManager& wsm(WalletNodeScope& w) { return w.node().wallet_state_manager(); }
  FullNode& full_node() { return world.simulator_scope(0).node(); }

  // Creates the wallet when the service has none, so even read helpers such as history() may take
  // the wallet lock. None of them may be called while a Guard is held.
  std::shared_ptr<DataLayerWallet> dl_wallet(WalletNodeScope& w) {
    for (const auto& [id, wallet] : wsm(w).wallets) {
      if (auto dl = std::dynamic_pointer_cast<DataLayerWallet>(wallet)) return dl;
    }
    auto make = [](WalletStateManager* m) -> async::Task<std::shared_ptr<DataLayerWallet>> {
      const Guard guard = co_await m->lock.lock();
      std::shared_ptr<DataLayerWallet> made = co_await DataLayerWallet::create_new_dl_wallet(*m, guard);
      co_return made;
    };
    return run_task(io, make(&wsm(w)));
  }

  // Pushes the records as the wallet routes do and confirms their bundles.
  void push_and_farm(WalletNodeScope& w, const std::vector<TransactionRecord>& records) {
    std::vector<bytes32> names;
    for (const TransactionRecord& r : records) {
      run_task(io, wsm(w).main_wallet->push_transaction(r));
      // A record without a bundle is still pushed, but there is nothing to wait for on chain, so
      // it adds no name.
      if (r.spend_bundle) names.push_back(r.spend_bundle->name());
    }
    confirm(names);
  }

  bytes32 launch(WalletNodeScope& w, const bytes32& root) {
    auto make = [](WalletStateManager* m, std::shared_ptr<DataLayerWallet> dl,
                   bytes32 root) -> async::Task<DlLaunchResult> {
      const Guard guard = co_await m->lock.lock();
      DlLaunchResult made = co_await dl->generate_new_reporter(guard, root, uint64(kFee));
      co_return made;
    };
    // dl_wallet() is evaluated as an argument, before the coroutine body takes the lock. Called
    // inside that body it could wait for a lock its own caller holds.
    const DlLaunchResult made = run_task(io, make(&wsm(w), dl_wallet(w), root));
    push_and_farm(w, {made.dl_record, made.standard_record});
    return made.launcher_id;
  }

  std::vector<TransactionRecord> update(WalletNodeScope& w, const bytes32& launcher_id, DlUpdateOptions options) {
    auto make = [](WalletStateManager* m, std::shared_ptr<DataLayerWallet> dl, bytes32 launcher_id,
                   DlUpdateOptions options) -> async::Task<std::vector<TransactionRecord>> {
      const Guard guard = co_await m->lock.lock();
      std::vector<TransactionRecord> made = co_await dl->create_update_state_spend(guard, launcher_id, options);
      co_return made;
    };
    return run_task(io, make(&wsm(w), dl_wallet(w), launcher_id, std::move(options)));
  }

  // The latest record is confirmed with `root`.
  bool settled(WalletNodeScope& w, const bytes32& launcher_id, const bytes32& root) {
    // An unknown launcher id gives no record and counts as not settled. So does a latest record
    // that is still unconfirmed, even if its root already matches.
    const std::optional<SingletonRecord> latest = run_task(io, dl_wallet(w)->get_latest_singleton(launcher_id));
    return latest && latest->confirmed && latest->root == root;
  }
  std::vector<SingletonRecord> history(WalletNodeScope& w, const bytes32& launcher_id) {
    return run_task(io, dl_wallet(w)->get_history(launcher_id));
  }
  std::vector<Mirror> mirrors(WalletNodeScope& w, const bytes32& launcher_id) {
    return run_task(io, dl_wallet(w)->get_mirrors_for_launcher(launcher_id));
  }
};

// root_of(3) is 32 bytes of 0x03, which makes the roots easy to tell apart.
bytes32 root_of(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

TEST(DataLayerSimulator, LaunchUpdateFollowMirrorAndReorg) {
  DlWorld w;
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  ASSERT_GT(w.fund_a(), 0u);

  // A launches a store and moves it twice, the second time announced.
  const bytes32 launcher_id = w.launch(w.a(), root_of(1));
  // Each update is built on the store's latest state, so the test waits for one root to confirm
  // before it asks for the next.
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), launcher_id, root_of(1)); }));
  DlUpdateOptions second;
  second.new_root = root_of(2);
  w.push_and_farm(w.a(), w.update(w.a(), launcher_id, second));
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), launcher_id, root_of(2)); }));
  DlUpdateOptions third;
  third.new_root = root_of(3);
  // Announcing costs an extra generation: this update adds two records with root 3, as the history
  // check below shows.
  third.announce_new_state = true;
  third.fee = uint64(kFee);
  w.push_and_farm(w.a(), w.update(w.a(), launcher_id, third));
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), launcher_id, root_of(3)); }));
  // Launching and updating one store leaves one owned singleton, however many generations it has.
  EXPECT_EQ(run_task(w.io, w.dl_wallet(w.a())->get_owned_singletons()).size(), 1u);

  // B follows the store by its launcher id and sees every generation.
  const PeerPtr b_peer = w.b().node().get_full_node_peer();
  run_task(w.io, w.dl_wallet(w.b())->track_new_launcher_id(launcher_id, b_peer));
  std::vector<SingletonRecord> seen = w.history(w.b(), launcher_id);
  ASSERT_EQ(seen.size(), 4u);
  // Newest first: i = 0 is generation 3 and i = 3 is generation 0, the launch with root 1. Root 2
  // is generation 1, and the announced update made generations 2 and 3, both with root 3. Three
  // roots thus give four records.
  const std::uint8_t roots[] = {3, 3, 2, 1};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].generation, uint32(static_cast<std::uint32_t>(3 - i)));
    EXPECT_EQ(seen[i].root, root_of(roots[i]));
    EXPECT_TRUE(seen[i].confirmed);
    EXPECT_GT(seen[i].timestamp, uint64(0));
  }
  // A recorded its history while making the updates and B read it from the chain afterwards, yet
  // the records must be equal in all compared fields and in order.
  EXPECT_EQ(seen, w.history(w.a(), launcher_id));
  // Tracking twice does nothing.
  run_task(w.io, w.dl_wallet(w.b())->track_new_launcher_id(launcher_id, b_peer));
  EXPECT_EQ(w.history(w.b(), launcher_id), seen);
  // Following a store does not make it B's own.
  EXPECT_TRUE(run_task(w.io, w.dl_wallet(w.b())->get_owned_singletons()).empty());

  // A's mirror with two URLs shows at both, ours only at A; A deletes it.
  const std::vector<Bytes> urls{Bytes{'h', 't', 't', 'p', ':', '/', '/', 'x'}, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'y'}};
  {
    // The inner block limits this lambda's name, so the deletion below can have its own make.
    auto make = [](WalletStateManager* m, std::shared_ptr<DataLayerWallet> dl, bytes32 launcher_id,
                   std::vector<Bytes> urls) -> async::Task<std::vector<TransactionRecord>> {
      const Guard guard = co_await m->lock.lock();
      std::vector<TransactionRecord> made = co_await dl->create_new_mirror(guard, launcher_id, uint64(7), urls, uint64(0));
      co_return made;
    };
    w.push_and_farm(w.a(), run_task(w.io, make(&w.wsm(w.a()), w.dl_wallet(w.a()), launcher_id, urls)));
  }
  // Both services are polled because each learns of the mirror over its own connection. The size
  // checks also make the front() calls below valid.
  ASSERT_TRUE(wait_for(w.io, [&] { return w.mirrors(w.a(), launcher_id).size() == 1 && w.mirrors(w.b(), launcher_id).size() == 1; }));
  const Mirror at_a = w.mirrors(w.a(), launcher_id).front();
  const Mirror at_b = w.mirrors(w.b(), launcher_id).front();
  EXPECT_TRUE(at_a.ours);
  EXPECT_FALSE(at_b.ours);
  EXPECT_EQ(at_b.urls, urls);
  EXPECT_EQ(at_b.amount, uint64(7));
  {
    auto make = [](WalletStateManager* m, std::shared_ptr<DataLayerWallet> dl, bytes32 mirror_id,
                   PeerPtr peer) -> async::Task<std::vector<TransactionRecord>> {
      const Guard guard = co_await m->lock.lock();
      std::vector<TransactionRecord> made = co_await dl->delete_mirror(guard, mirror_id, peer, uint64(0));
      co_return made;
    };
    // The mirror is named by its coin id, taken from A's own record of it.
    w.push_and_farm(w.a(), run_task(w.io, make(&w.wsm(w.a()), w.dl_wallet(w.a()), at_a.coin_id,
                                               w.a().node().get_full_node_peer())));
  }
  ASSERT_TRUE(wait_for(w.io, [&] { return w.mirrors(w.a(), launcher_id).empty() && w.mirrors(w.b(), launcher_id).empty(); }));

  // A reorganisation below a new update: A shows the earlier generation
  // until the update, sent again, confirms on the new branch.
  const std::uint32_t fork = w.full_node().blockchain().get_peak_height()->value();
  DlUpdateOptions fourth;
  fourth.new_root = root_of(4);
  w.push_and_farm(w.a(), w.update(w.a(), launcher_id, fourth));
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), launcher_id, root_of(4)); }));
  const std::uint32_t peak = w.full_node().blockchain().get_peak_height()->value();
  // The new branch must outgrow the old one to replace it. With a fork at 20 and a peak of 21, it
  // would run to height 24.
  run_task(w.io, w.sim().reorg_from_index_to_new_index(ReorgProtocol{uint32(fork), uint32(peak + 3), bytes32(), {}}));
  // Root 3 becoming the latest again shows that A has rolled the fourth update back. The confirmed
  // flag is not tested here, unlike in settled().
  EXPECT_TRUE(wait_for(w.io, [&] {
    const std::optional<SingletonRecord> latest = run_task(w.io, w.dl_wallet(w.a())->get_latest_singleton(launcher_id, true));
    return latest && latest->root == root_of(3);
  }));
  // Which block takes the update again is not fixed, so blocks are farmed one at a time, at most
  // ten, with up to five seconds after each for A to catch up. The inner wait may time out, since
  // the loop condition checks again.
  for (int i = 0; i < 10 && !w.settled(w.a(), launcher_id, root_of(4)); ++i) {
    w.farm(bytes32(), 1);
    wait_for(w.io, [&] { return w.settled(w.a(), launcher_id, root_of(4)); }, 5s);
  }
  // The loop also ends when its ten blocks are used up, so the outcome still has to be checked.
  EXPECT_TRUE(w.settled(w.a(), launcher_id, root_of(4)));
}

}  // namespace
}  // namespace morv::wallet::testing
