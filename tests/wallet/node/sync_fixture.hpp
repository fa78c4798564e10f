#pragma once
// The wallet-sync tests' world: a wallet (state manager, WalletSync and a
// WALLET peer server whose API queues pushes as the wallet's does) linked on
// loopback TLS to a stub full node serving a chain that pays the wallet.

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "full_node/node_fixture.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/node/wallet_node.hpp"
#include "morv/wallet/node/wallet_sync.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "support/stub_full_node.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet::testing {

using morv::testing::StubChainData;
using morv::testing::StubFullNode;
using K = ProtocolMessageTypes;

inline const bls::PrivateKey& wallet_key() {
  static const bls::PrivateKey key = bls::AugSchemeMPL::key_gen(Bytes(32, 7));
  return key;
}

// The wallet's unhardened puzzle hash at `index`.
inline bytes32 wallet_ph(std::uint32_t index) {
  const bls::G1Element intermediate = master_sk_to_wallet_sk_unhardened_intermediate(wallet_key()).get_g1();
  return puzzles::puzzle_hash_for_pk(bls::AugSchemeMPL::derive_child_pk_unhardened(intermediate, index));
}

// Fifteen blocks paying the wallet's puzzle hashes 0 and 9, then fifteen
// paying 0 and 15: the coins at 15 are found only once 9 is seen used (ten
// keys are derived ahead).
inline const StubChainData& paying_chain() {
  static const StubChainData data = [] {
    simulator::BlockTools& bt = *morv::testing::shared_block_tools();
    simulator::BlockGenerationOptions first;
    first.farmer_reward_puzzle_hash = wallet_ph(0);
    first.pool_reward_puzzle_hash = wallet_ph(9);
    std::vector<FullBlock> blocks = bt.get_consecutive_blocks(15, {}, first);
    simulator::BlockGenerationOptions second = first;
    second.pool_reward_puzzle_hash = wallet_ph(15);
    blocks = bt.get_consecutive_blocks(15, std::move(blocks), second);
    return StubChainData::from_blocks(std::move(blocks));
  }();
  return data;
}

// The grints the chain pays to the given puzzle hashes.
inline std::uint64_t paid_to(const StubChainData& data, const std::set<bytes32>& phs) {
  std::uint64_t total = 0;
  for (const auto& [id, s] : data.states_at(static_cast<std::uint32_t>(data.blocks.size() - 1)))
    if (phs.contains(s.coin.puzzle_hash) && !s.spent_height) total += s.coin.amount.value();
  return total;
}

// The wallet side of pushes: what the wallet's peer API does with them.
class PushApi final : public PeerApi {
 public:
  explicit PushApi(WalletSync* sync) : sync_(sync) {}
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::new_peak_wallet, &PushApi::new_peak_wallet>({.peer_required = true});
      t.add<K::coin_state_update, &PushApi::coin_state_update>({.peer_required = true});
      return t;
    }();
    return t;
  }
  async::Task<std::optional<Message>> new_peak_wallet(NewPeakWallet peak, std::shared_ptr<WSMorvConnection> peer) {
    sync_->set_node_peak(peer, peak);
    sync_->new_peak_queue().new_peak_wallet(peak, peer);
    co_return std::nullopt;
  }
  async::Task<std::optional<Message>> coin_state_update(CoinStateUpdate update,
                                                        std::shared_ptr<WSMorvConnection> peer) {
    sync_->new_peak_queue().full_node_state_updated(update, peer);
    co_return std::nullopt;
  }

 private:
  WalletSync* sync_;
};

// Runs the loop until `done` or `limit`; whether `done` came true.
inline bool run_io_until(boost::asio::io_context& io, const std::function<bool()>& done,
                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A test assembly's sync options; `trusted`: the stub's node id is listed in
// `trusted_peers`.
inline WalletSyncOptions sync_options(StubFullNode& stub, bool trusted) {
  WalletSyncOptions o{.testing = true};
  if (trusted) o.trusted_peers.insert(stub.server().node_id().to_string());
  return o;
}

// A wallet (state manager + WalletSync + a WALLET peer server) linked to a
// stub full node serving `data`; `trusted`: the wallet trusts the stub by
// its node id.
class SyncFixture {
 public:
  SyncFixture(const StubChainData& data, bool trusted, bool block_headers = true,
              const bls::PrivateKey& key = wallet_key())
      : constants_(std::make_shared<const ConsensusConstants>(morv::testing::shared_block_tools()->constants())),
        stub(io, root_.root(), root_.config(), data, block_headers),
        sync(io.get_executor(), constants_, async::system_clock(), sync_options(stub, trusted)) {
    run(stub.start());
    const YAML::Node config = root_.config();
    MorvServer::Options o;
    o.local_type = NodeType::WALLET;
    o.network_id = config["full_node"]["selected_network"].as<std::string>();
    o.api = std::make_shared<PushApi>(&sync);
    o.api_table = &PushApi::table();
    o.private_ca = private_ssl_ca_paths(root_.root(), config);
    o.network_ca = morv_ssl_ca_paths(root_.root(), config);
    o.private_cert = private_ssl_paths(root_.root(), config["wallet"]);
    o.public_cert = public_ssl_paths(root_.root(), config["wallet"]);
    o.check_permissions = false;
    o.config.testing = true;
    server = MorvServer::create(io.get_executor(), std::move(o));
    run(server->start(false, false));
    sync.set_server(server);
    wsm = run(WalletStateManager::create(key, test_config(), dir_.file("wallet.sqlite"),
                                         *constants_, dir_.path(), sync, async::system_clock(), {}));
    run(sync.start(wsm.get()));
    run(wsm->create_more_puzzle_hashes());
    connect();
  }
  ~SyncFixture() {
    run(sync.close());
    run(wsm->close());
    server->close_all();
    run(server->await_closed());
    run(stub.stop());
  }

  template <class T>
  T run(async::Task<T> task) {
    return morv::testing::run_task(io, std::move(task));
  }
  void run(async::Task<void> task) { morv::testing::run_task(io, std::move(task)); }

  void connect() {
    ASSERT_TRUE(run(server->start_client(PeerInfo("127.0.0.1", stub.port()))));
    peer = server->get_connections(NodeType::FULL_NODE).at(0);
  }

  // Handles what waits in the new-peak queue, as the node's consumer does.
  void drain_queue() {
    while (std::optional<NewPeakItem> item = sync.new_peak_queue().try_get()) run(sync.process_queue_item(*item));
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return run_io_until(io, done, limit);
  }

  std::uint64_t balance() {
    return static_cast<std::uint64_t>(run(wsm->get_confirmed_balance_for_wallet(1, std::nullopt)).value());
  }

  boost::asio::io_context io{1};

 private:
  morv::testing::NodeRoot root_;
  morv::testing::TempDir dir_;
  std::shared_ptr<const ConsensusConstants> constants_;

 public:
  StubFullNode stub;
  WalletSync sync;
  std::shared_ptr<MorvServer> server;
  std::unique_ptr<WalletStateManager> wsm;
  PeerPtr peer;
};

// A wallet node on `section` (with a manual clock, keys from
// `local_keychain`, one weight-proof worker) and the WALLET peer server it
// dials from, started on `io` and handed to the node.
struct TestWalletNode {
  std::shared_ptr<WalletNode> node;
  std::shared_ptr<MorvServer> server;
};
inline TestWalletNode start_test_wallet_node(boost::asio::io_context& io, const std::filesystem::path& root,
                                             const YAML::Node& config, const async::Clock& clock,
                                             keychain::Keychain& local_keychain) {
  const YAML::Node section = config["wallet"];
  WalletNodeDependencies deps;
  deps.clock = &clock;
  deps.local_keychain = &local_keychain;
  deps.weight_proof_workers = 1;
  TestWalletNode out;
  out.node = std::make_shared<WalletNode>(
      io.get_executor(), section, root,
      std::make_shared<const ConsensusConstants>(morv::testing::shared_block_tools()->constants()), deps);

  MorvServer::Options so;
  so.local_type = NodeType::WALLET;
  so.network_id = section["selected_network"].as<std::string>();
  so.private_ca = private_ssl_ca_paths(root, config);
  so.network_ca = morv_ssl_ca_paths(root, config);
  so.private_cert = private_ssl_paths(root, section);
  so.public_cert = public_ssl_paths(root, section);
  so.check_permissions = false;
  so.config.testing = true;
  std::weak_ptr<WalletNode> weak = out.node;
  so.on_disconnect = [weak](const MorvServer::Connection& c) {
    if (auto n = weak.lock()) n->on_disconnect(c);
  };
  out.server = MorvServer::create(io.get_executor(), std::move(so));
  morv::testing::run_task(io, out.server->start(false, false));
  out.node->set_server(out.server);
  return out;
}

}  // namespace morv::wallet::testing
