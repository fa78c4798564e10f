// A store's life on an in-process simulator with real wallets. The owner's
// data-layer service launches the store and moves its root through its
// wallet's RPC, writes its tree files and announces its file server in a
// mirror on chain; a second installation (its own wallet and data-layer
// service) subscribes, learns the mirror from its wallet, downloads each
// generation and reads what the owner wrote, the second update included.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_layer_service/wallet_installation.hpp"
#include "morv/data_layer/data_layer_server.hpp"
#include "morv/data_layer/download_data.hpp"
#include "support/temp_dir.hpp"
#include "wallet_rpc/two_wallets.hpp"

namespace morv::data_layer::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morv::testing::run_task;
using morv::testing::WalletNodeScope;
using wallet::testing::TwoRpcWallets;

constexpr std::uint64_t kFee = 1'000;
constexpr std::uint64_t kMirrorAmount = 7;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

BatchChange change(const std::string& action, const std::string& key, const std::string& value = {}) {
  return BatchChange{action, bytes_of(key), bytes_of(value), std::nullopt, std::nullopt};
}

// An installation that serves its tree files on request.
class MirroringInstallation : public WalletInstallation {
 public:
  MirroringInstallation(boost::asio::io_context& io, const fs::path& root, WalletNodeScope& wallet,
                        bool allow_private_mirrors)
      : WalletInstallation(io, root, wallet, {}, [allow_private_mirrors](YAML::Node& section) {
          // The file server: loopback, any free port.
          section["host_ip"] = "127.0.0.1";
          section["host_port"] = 0;
          section["allow_private_mirrors"] = allow_private_mirrors;
        }) {}
  ~MirroringInstallation() {
    if (!file_server_) return;
    file_server_->close();
    run_task(io_, file_server_->await_closed());
  }
  MirroringInstallation(const MirroringInstallation&) = delete;
  MirroringInstallation& operator=(const MirroringInstallation&) = delete;

  // Serves this installation's tree files; the URL to reach them.
  std::string serve_files() {
    file_server_ = std::make_unique<DataLayerServer>(root(), config()["data_layer"], nullptr);
    run_task(io_, file_server_->start());
    return "http://127.0.0.1:" + std::to_string(file_server_->port());
  }

 private:
  std::unique_ptr<DataLayerServer> file_server_;
};

class StoreOnChain : public ::testing::Test, public TwoRpcWallets {
 protected:
  morv::testing::TempDir dir;

  // Runs rounds of the installation's periodic task until `done` holds.
  bool rounds_until(MirroringInstallation& at, const std::function<bool()>& done) {
    return wait_for(
        [&] {
          run(at.dl().manage_data_round());
          return done();
        },
        180s);
  }
  // The installation's latest committed generation of the store; -1 before
  // it holds one.
  std::int64_t generation(MirroringInstallation& at, const bytes32& id) {
    if (!run(at.dl().data_store().tree_id_exists(id))) return -1;
    return run(at.dl().data_store().get_tree_generation(id));
  }
  std::map<std::string, std::string> contents(MirroringInstallation& at, const bytes32& id) {
    std::map<std::string, std::string> out;
    for (const TerminalNode& n : run(at.dl().get_keys_values(id, std::nullopt))) {
      out.emplace(std::string(n.key.begin(), n.key.end()), std::string(n.value.begin(), n.value.end()));
    }
    return out;
  }
};

TEST_F(StoreOnChain, OwnerUpdatesAndASubscriberFollowsThroughItsMirror) {
  ASSERT_GT(fund_a(), 0u);
  MirroringInstallation owner(io, dir.path() / "owner", a_scope(), false);
  MirroringInstallation follower(io, dir.path() / "follower", b_scope(), true);

  // Launch an empty store and wait for the chain to confirm it.
  const auto created = run(owner.dl().create_store(kFee, bytes32()));
  const bytes32 id = created.second;
  ASSERT_TRUE(settle_records(created.first));
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*a, id, bytes32()); }));

  // The first batch: a pending root until its update is farmed.
  const TransactionRecord first = run(owner.dl().batch_update(
      id, {change("insert", "apple", "red"), change("insert", "kiwi", "green"), change("insert", "plum", "blue")},
      kFee));
  ASSERT_TRUE(first.spend_bundle);
  EXPECT_EQ(first.fee_amount, uint64(kFee));
  const std::optional<bytes32> pending = run(owner.dl().data_store().get_pending_root(id))->node_hash;
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(settle_records({first}));
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*a, id, *pending); }));

  // Reads reconcile with the chain: the pending root is now generation 1.
  EXPECT_EQ(run(owner.dl().get_value(id, bytes_of("kiwi"), std::nullopt)), bytes_of("green"));
  const std::map<std::string, std::string> written = {{"apple", "red"}, {"kiwi", "green"}, {"plum", "blue"}};
  EXPECT_EQ(contents(owner, id), written);
  EXPECT_EQ(run(owner.dl().get_local_root(id)), pending);
  const std::optional<SingletonRecord> on_chain = run(owner.dl().get_root(id));
  ASSERT_TRUE(on_chain.has_value());
  EXPECT_EQ(on_chain->root, *pending);
  EXPECT_EQ(on_chain->generation, uint32(1));
  EXPECT_FALSE(run(owner.dl().data_store().get_pending_root(id)).has_value());

  // The owner serves its files and announces them in a mirror.
  const std::string url = owner.serve_files();
  const std::vector<TransactionRecord> mirrored = run(owner.dl().add_mirror(id, {url}, kMirrorAmount, kFee));
  ASSERT_TRUE(settle_records(mirrored));
  ASSERT_TRUE(wait_for([&] { return run(a->dl_get_mirrors(id)).size() == 1; }));
  // The owner's rounds subscribe its own store and write its files.
  const fs::path full = owner.dl().server_files_location() / get_full_tree_filename(id, *pending, 1);
  ASSERT_TRUE(rounds_until(owner, [&] { return fs::exists(full); }));

  // The follower subscribes with no server of its own: the mirror on chain
  // tells it where the files are.
  run(follower.dl().subscribe(id, {}));
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*b, id, *pending) && run(b->dl_get_mirrors(id)).size() == 1; }));
  ASSERT_TRUE(rounds_until(follower, [&] { return generation(follower, id) == 1; }));
  EXPECT_EQ(run(follower.dl().get_value(id, bytes_of("plum"), std::nullopt)), bytes_of("blue"));
  EXPECT_EQ(contents(follower, id), written);
  EXPECT_EQ(run(follower.dl().get_local_root(id)), pending);
  const std::vector<Subscription> subscriptions = run(follower.dl().get_subscriptions());
  ASSERT_EQ(subscriptions.size(), 1u);
  ASSERT_EQ(subscriptions[0].servers_info.size(), 1u);
  EXPECT_EQ(subscriptions[0].servers_info[0].url, url);
  EXPECT_TRUE(subscriptions[0].servers_info[0].from_wallet);
  const SyncStatus synced = run(follower.dl().get_sync_status(id));
  EXPECT_EQ(synced, (SyncStatus{*pending, 1, *pending, 1}));

  // A second update, a change and a removal, reaches the follower as a
  // delta on top of what it holds.
  const TransactionRecord second = run(owner.dl().batch_update(
      id, {change("delete", "kiwi"), change("delete", "apple"), change("insert", "apple", "yellow")}, kFee));
  const std::optional<bytes32> next = run(owner.dl().data_store().get_pending_root(id))->node_hash;
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(settle_records({second}));
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*a, id, *next) && confirmed_root(*b, id, *next); }));
  const fs::path delta = owner.dl().server_files_location() / get_delta_filename(id, *next, 2);
  ASSERT_TRUE(rounds_until(owner, [&] { return fs::exists(delta); }));
  ASSERT_TRUE(rounds_until(follower, [&] { return generation(follower, id) == 2; }));
  const std::map<std::string, std::string> changed = {{"apple", "yellow"}, {"plum", "blue"}};
  EXPECT_EQ(contents(owner, id), changed);
  EXPECT_EQ(contents(follower, id), changed);
  EXPECT_EQ(run(follower.dl().get_local_root(id)), next);
  // The earlier generation stays readable by its root.
  EXPECT_EQ(run(follower.dl().get_value(id, bytes_of("kiwi"), *pending)), bytes_of("green"));
  EXPECT_EQ(run(follower.dl().get_root_history(id)).size(), 3u);
}

}  // namespace
}  // namespace morv::data_layer::testing
