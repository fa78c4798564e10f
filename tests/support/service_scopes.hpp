#pragma once
// Services started in this process for tests: one scope per service that
// configures it for local use on the block tools' root (ports 0, read back
// once listening; no introducer or DNS unless given), starts it, hands it
// out, and at its end stops it, waits until it is closed and removes what it
// made. Every scope runs its service on the io_context it is given and
// drives that loop itself while starting and stopping; tests drive it with
// run_task. Destroy scopes in reverse order of making (harvesters before
// their farmer, the daemon last).
//
// Link morv_test_services.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <yaml-cpp/yaml.h>

#include "morv/async/task.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/daemon/server/daemon_server.hpp"
#include "morv/farmer/farmer_service.hpp"
#include "morv/full_node/full_node_service.hpp"
#include "morv/harvester/harvester_service.hpp"
#include "morv/introducer/introducer.hpp"
#include "morv/timelord/timelord_service.hpp"
#include "morv/timelord/vdf_launcher.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/simulator/block_tools.hpp"
#include "morv/simulator/simulator_service.hpp"
#include "morv/util/lockfile.hpp"
#include "morv/wallet/assets/tuxa_info.hpp"
#include "morv/wallet/service/wallet_service.hpp"
#include "support/run_task.hpp"
#include "support/temp_keyring.hpp"
#include "support/test_block_tools.hpp"

namespace morv::testing {

// The handshake's default capabilities with each listed one set to "0"
// (BASE stays on).
std::vector<CapabilityPair> capabilities_disabling(const std::vector<Capability>& disable);

struct FullNodeScopeOptions {
  std::string db_name = "blockchain_test.db";  // in the block tools' root
  std::string self_hostname = "127.0.0.1";
  std::optional<std::uint16_t> introducer_port;
  bool simulator = false;
  std::uint32_t send_uncompact_interval = 0;
  bool sanitize_weight_proof_only = false;
  bool connect_to_daemon = false;
  std::vector<Capability> disable_capabilities;
  bool reuse_db = false;  // keep the database file, before and after
  // Above 1: the fresh file starts with its `database_version` table
  // holding this version (an empty file becomes version 2 anyway).
  int db_version = 1;
};

// A full node, or the simulator, on the block tools' root and configuration
// (which it adopts and saves with the node's settings): a fresh database
// file unless reused, auto-farm and current time off for the simulator.
class FullNodeScope {
 public:
  FullNodeScope(boost::asio::io_context& io, simulator::BlockTools& bt, const ConsensusConstants& constants,
                FullNodeScopeOptions options = {});
  ~FullNodeScope();
  FullNodeScope(const FullNodeScope&) = delete;
  FullNodeScope& operator=(const FullNodeScope&) = delete;

  server::Service& service() { return *service_; }
  FullNode& node() { return *node_; }
  FullNodeAPI& api() { return *api_; }
  // Throws std::logic_error unless the scope runs the simulator.
  simulator::FullNodeSimulator& simulator();
  // The peer and RPC ports it listens on.
  std::uint16_t port() const;
  std::uint16_t rpc_port() const;
  const YAML::Node& config() const { return config_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  boost::asio::io_context& io_;
  std::filesystem::path root_;
  std::filesystem::path db_path_;
  bool reuse_db_;
  YAML::Node config_;
  std::unique_ptr<FullNodeService> full_node_;
  std::unique_ptr<simulator::FullNodeSimulatorService> simulator_;
  server::Service* service_ = nullptr;
  FullNode* node_ = nullptr;
  FullNodeAPI* api_ = nullptr;
};

// The frame of the other scopes: a built service (a struct with a
// `service` member) started on construction when asked, stopped and waited
// for at the end.
template <class S>
class ServiceScope {
 public:
  ServiceScope(const ServiceScope&) = delete;
  ServiceScope& operator=(const ServiceScope&) = delete;
  ~ServiceScope() {
    if (!started_) return;
    built_->service->stop();
    run_task(io_, built_->service->wait_closed());
  }

  S& get() { return *built_; }
  server::Service& service() { return *built_->service; }
  std::uint16_t port() const { return built_->service->port(); }
  const YAML::Node& config() const { return config_; }
  // Starts it, when the scope was made without starting.
  void start() {
    if (started_) return;
    started_ = true;
    try {
      run_task(io_, built_->service->start());
    } catch (...) {
      built_->service->stop();
      run_task(io_, built_->service->wait_closed());
      started_ = false;
      throw;
    }
  }

 protected:
  explicit ServiceScope(boost::asio::io_context& io) : io_(io) {}
  void adopt(std::unique_ptr<S> built, YAML::Node config, bool start_now) {
    built_ = std::move(built);
    config_ = std::move(config);
    if (start_now) start();
  }

  boost::asio::io_context& io_;

 private:
  std::unique_ptr<S> built_;
  YAML::Node config_;
  bool started_ = false;
};

// A root of its own for a harvester or farmer, made as `morv init` and
// `morv init -c` with the block tools' CA make it (TLS files signed by that
// CA), with every "localhost" written as "127.0.0.1", "testnet0" selected
// at the top level and in `section`, and logging to standard output.
// Returns the configuration.
YAML::Node prepare_service_root(const std::filesystem::path& root, const simulator::BlockTools& bt,
                                const std::string& section);

// A harvester in `root` (prepared as above) whose plot directory is the
// block tools' one, dialling `farmer_peer` when given.
class HarvesterScope : public ServiceScope<harvester::HarvesterService> {
 public:
  HarvesterScope(boost::asio::io_context& io, simulator::BlockTools& bt, const std::filesystem::path& root,
                 std::optional<UnresolvedPeerInfo> farmer_peer, const ConsensusConstants& constants,
                 bool start = true);
};

// A farmer in `root` (prepared as above) paying to the block tools' reward
// puzzle hashes, with the block tools' keys from `keychain`, dialling the
// full node at `full_node_port` when given.
class FarmerScope : public ServiceScope<farmer::FarmerService> {
 public:
  FarmerScope(boost::asio::io_context& io, simulator::BlockTools& bt, keychain::Keychain& keychain,
              const std::filesystem::path& root, const std::string& self_hostname,
              const ConsensusConstants& constants, std::optional<std::uint16_t> full_node_port = std::nullopt,
              bool start = true, std::uint16_t port = 0);
};

// An introducer on the block tools' root, advertising `port` (0: the one
// it listens on).
class IntroducerScope : public ServiceScope<introducer::IntroducerService> {
 public:
  IntroducerScope(boost::asio::io_context& io, simulator::BlockTools& bt, std::uint16_t port = 0);
};

// A timelord on the block tools' root for the full node at
// `full_node_port`, its VDF server on `vdf_server_port` (0: any; read it
// back from the timelord).
class TimelordScope : public ServiceScope<timelord::TimelordService> {
 public:
  TimelordScope(boost::asio::io_context& io, simulator::BlockTools& bt, const ConsensusConstants& constants,
                std::uint16_t full_node_port, bool bluebox_mode, std::uint16_t vdf_server_port = 0);
};

// `count` VDF clients (numbers 1..count) kept running against host:port by
// the launcher's keepers; killed at the end of the scope.
class VdfClientsScope {
 public:
  VdfClientsScope(boost::asio::io_context& io, std::string host, std::uint16_t port, int count = 3,
                  bool prefer_ipv6 = false, timelord::LauncherOptions options = {});
  ~VdfClientsScope();
  VdfClientsScope(const VdfClientsScope&) = delete;
  VdfClientsScope& operator=(const VdfClientsScope&) = delete;
  const timelord::LauncherState& state() const { return *state_; }

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<timelord::LauncherState> state_;
  std::shared_ptr<int> running_;
};

// The daemon of the block tools' root, listening on a free port (written to
// the root's configuration as daemon_port while it runs, so that services
// started after it find it), holding the root's daemon launch lock while it
// lives (std::runtime_error when another daemon holds it).
class DaemonScope {
 public:
  DaemonScope(boost::asio::io_context& io, simulator::BlockTools& bt, daemon::DaemonServerOptions options = {});
  ~DaemonScope();
  DaemonScope(const DaemonScope&) = delete;
  DaemonScope& operator=(const DaemonScope&) = delete;
  daemon::WebSocketServer& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }

 private:
  boost::asio::io_context& io_;
  simulator::BlockTools& bt_;
  Lockfile launch_lock_;
  YAML::Node previous_port_;
  std::unique_ptr<daemon::WebSocketServer> server_;
};

struct WalletNodeScopeOptions {
  std::string self_hostname = "127.0.0.1";
  std::uint32_t spam_filter_after_n_txs = 200;
  std::uint64_t zunt_spam_amount = 1000000;
  // The full node the service keeps dialling, and the introducer of its
  // discovery; neither when not given.
  std::optional<std::uint16_t> full_node_port;
  std::optional<std::uint16_t> introducer_port;
  // The entropy of the wallet's key; 32 random bytes when not given.
  std::optional<Bytes> key_seed;
  std::uint32_t initial_num_public_keys = 5;
  // Further changes to the `wallet` section (trusted peers, ...).
  std::function<void(YAML::Node& section)> adjust_section;
  // The built-in token table of the wallet kinds and the route table; the
  // chain's own when not given.
  std::optional<wallet::DefaultTuxaTable> default_tuxas;
  bool start = true;
};

// A wallet on the block tools' root with a key of its own in a temporary
// keyring (its local keychain; no daemon), on a fresh database
// "test-wallet-db-{full node port}-KEY.sqlite" in that root. The scope
// removes the database and the key at its end. Like svc_wallet, it serves
// the wallet route table and registers every wallet kind.
class WalletNodeScope {
 public:
  WalletNodeScope(boost::asio::io_context& io, simulator::BlockTools& bt, const ConsensusConstants& constants,
                  WalletNodeScopeOptions options = {});
  ~WalletNodeScope();
  WalletNodeScope(const WalletNodeScope&) = delete;
  WalletNodeScope& operator=(const WalletNodeScope&) = delete;

  // The service's parts; none between stop() and the next start().
  wallet::WalletNode& node() { return *wallet_->node; }
  wallet::WalletNodeAPI& api() { return *wallet_->api; }
  server::Service& service() { return *wallet_->service; }
  // The wallet's peer server.
  MorvServer& server();
  keychain::Keychain& keychain() { return keyring_.get_keychain(); }
  std::uint32_t fingerprint() const { return fingerprint_; }
  const YAML::Node& config() const { return config_; }
  // The root it runs on (its block tools').
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  // The RPC port it listens on.
  std::uint16_t rpc_port() const;

  // Starts it, when the scope was made without starting or was stopped.
  void start();
  void stop();
  // Stops the service and starts a new one on the same database and key
  // and the root's configuration file as it is then (a program restart).
  void restart();
  // Dials the full node at the self host name and `port`; true once linked.
  bool connect_to_full_node(std::uint16_t port);

 private:
  void build();

  boost::asio::io_context& io_;
  std::filesystem::path root_;
  ConsensusConstants constants_;
  std::string self_hostname_;
  std::function<void(YAML::Node& config)> configure_;
  std::optional<wallet::DefaultTuxaTable> default_tuxas_;
  YAML::Node config_;
  TempKeyring keyring_;
  std::uint32_t fingerprint_ = 0;
  std::filesystem::path db_path_;
  std::unique_ptr<wallet::WalletService> wallet_;
  bool started_ = false;
};

struct SimulatorsAndWalletsOptions {
  int simulator_count = 1;
  int wallet_count = 1;
  // Overrides of test_constants() (as TestBlockToolsOptions::const_dict).
  std::optional<Json> constant_overrides;
  std::uint32_t spam_filter_after_n_txs = 200;
  std::uint64_t zunt_spam_amount = 1000000;
  // The entropy of every wallet's key; otherwise wallet i's is SHA-256 of i
  // as 4 big-endian bytes.
  std::optional<Bytes> key_seed;
  std::uint32_t initial_num_public_keys = 5;
  // Changes to every block tools' configuration before services start.
  std::function<void(YAML::Node& config)> config_overrides;
  std::vector<Capability> disable_capabilities;
  // The wallets trust the simulators (their node ids in `trusted_peers`);
  // otherwise, as test assemblies, they trust nobody.
  bool trust_simulators = false;
  // Every wallet's built-in token table (WalletNodeScopeOptions).
  std::optional<wallet::DefaultTuxaTable> default_tuxas;
};

// Simulators and wallets in this process, none linked yet
// (WalletNodeScope::connect_to_full_node). Simulator i runs on block tools
// of its own, on "blockchain_test_{i}_sim_and_wallets.db"; wallet i shares
// simulator i's block tools and root when there is one, else gets block
// tools of its own. Services end before the block tools, wallets first.
class SimulatorsAndWallets {
 public:
  SimulatorsAndWallets(boost::asio::io_context& io, SimulatorsAndWalletsOptions options = {});
  ~SimulatorsAndWallets();
  SimulatorsAndWallets(const SimulatorsAndWallets&) = delete;
  SimulatorsAndWallets& operator=(const SimulatorsAndWallets&) = delete;

  FullNodeScope& simulator_scope(std::size_t i) { return *simulators_.at(i); }
  simulator::FullNodeSimulator& simulator(std::size_t i) { return simulators_.at(i)->simulator(); }
  WalletNodeScope& wallet(std::size_t i) { return *wallets_.at(i); }
  std::size_t simulator_count() const { return simulators_.size(); }
  std::size_t wallet_count() const { return wallets_.size(); }
  // The first block tools.
  simulator::BlockTools& bt() { return block_tools_.at(0)->get(); }
  const ConsensusConstants& constants() const { return constants_; }

 private:
  void tear_down();

  ConsensusConstants constants_;
  std::vector<std::unique_ptr<TestBlockTools>> block_tools_;
  std::vector<std::unique_ptr<FullNodeScope>> simulators_;
  std::vector<std::unique_ptr<WalletNodeScope>> wallets_;
};

// Stops every service at once so that they close together; the scopes that
// own them then only wait for the end.
void stop_together(const std::vector<server::Service*>& services);

struct NodesScopeOptions {
  int db_version = 1;
  std::string self_hostname = "127.0.0.1";
};

// Full nodes, each on block tools of its own (a root, a temporary keyring
// and the test keys of its own). The nodes end together, then the block
// tools in reverse order.
class NodesScope {
 public:
  NodesScope(boost::asio::io_context& io, const ConsensusConstants& constants, std::vector<std::string> db_names,
             NodesScopeOptions options = {});
  ~NodesScope();
  NodesScope(const NodesScope&) = delete;
  NodesScope& operator=(const NodesScope&) = delete;

  std::size_t size() const { return nodes_.size(); }
  FullNodeScope& node(std::size_t i) { return *nodes_.at(i); }
  TestBlockTools& block_tools(std::size_t i = 0) { return *block_tools_.at(i); }

 private:
  std::vector<std::unique_ptr<TestBlockTools>> block_tools_;
  std::vector<std::unique_ptr<FullNodeScope>> nodes_;
};

// Two nodes on "blockchain_test.db" and "blockchain_test_2.db".
std::unique_ptr<NodesScope> setup_two_nodes(boost::asio::io_context& io, const ConsensusConstants& constants,
                                            NodesScopeOptions options = {});
// `n` nodes on "blockchain_test_{i}.db".
std::unique_ptr<NodesScope> setup_n_nodes(boost::asio::io_context& io, const ConsensusConstants& constants, int n,
                                          NodesScopeOptions options = {});

// A farmer in `dir`/"farmer" (port 0) and `count` harvesters in
// `dir`/"harvester_{i}" on the block tools' plots, dialling the farmer when
// the services are started. The harvesters end (together) before the
// farmer.
class FarmerMultiHarvesterScope {
 public:
  FarmerMultiHarvesterScope(boost::asio::io_context& io, TestBlockTools& bt, int count,
                            const std::filesystem::path& dir, const ConsensusConstants& constants,
                            bool start_services = true);
  ~FarmerMultiHarvesterScope();
  FarmerMultiHarvesterScope(const FarmerMultiHarvesterScope&) = delete;
  FarmerMultiHarvesterScope& operator=(const FarmerMultiHarvesterScope&) = delete;

  FarmerScope& farmer() { return *farmer_; }
  std::size_t size() const { return harvesters_.size(); }
  HarvesterScope& harvester(std::size_t i) { return *harvesters_.at(i); }

 private:
  std::unique_ptr<FarmerScope> farmer_;
  std::vector<std::unique_ptr<HarvesterScope>> harvesters_;
};

struct FullSystemOptions {
  int db_version = 1;
  bool connect_to_daemon = false;
  // Block tools of the two nodes; made here (each on a keyring of its own)
  // when null.
  TestBlockTools* block_tools = nullptr;
  TestBlockTools* block_tools_2 = nullptr;
  // How the VDF clients are found and where their output goes.
  timelord::LauncherOptions vdf_launcher;
};

// A whole system: the daemon (when connecting to it) of the first block
// tools with node 0 connected to it, an introducer, two full nodes on the
// first and second block tools introduced by it (send_uncompact_interval 10, weight proofs only
// sanitized), a farmer dialling node 0 and a harvester dialling the farmer
// (both rooted at the shared block tools' "harvester" directory), a
// timelord for node 0 with three VDF clients, and a bluebox timelord with
// one VDF client. Ready once the harvester has its one link (10 s at most).
// Everything ends together, the daemon last.
class FullSystemScope {
 public:
  FullSystemScope(boost::asio::io_context& io, const ConsensusConstants& constants, TestBlockTools& shared,
                  FullSystemOptions options = {});
  ~FullSystemScope();
  FullSystemScope(const FullSystemScope&) = delete;
  FullSystemScope& operator=(const FullSystemScope&) = delete;

  FullNodeScope& node(std::size_t i) { return i == 0 ? *node_0_ : *node_1_; }
  HarvesterScope& harvester() { return *harvester_; }
  FarmerScope& farmer() { return *farmer_; }
  IntroducerScope& introducer() { return *introducer_; }
  TimelordScope& timelord() { return *timelord_; }
  VdfClientsScope& vdf_clients() { return *vdf_clients_; }
  TimelordScope& bluebox_timelord() { return *bluebox_timelord_; }
  VdfClientsScope& bluebox_vdf_client() { return *bluebox_vdf_client_; }
  // Null unless connecting to the daemon.
  DaemonScope* daemon() { return daemon_.get(); }

 private:
  void teardown();

  std::unique_ptr<TestBlockTools> own_block_tools_;
  std::unique_ptr<TestBlockTools> own_block_tools_2_;
  std::unique_ptr<DaemonScope> daemon_;
  std::unique_ptr<IntroducerScope> introducer_;
  std::unique_ptr<FullNodeScope> node_0_;
  std::unique_ptr<FullNodeScope> node_1_;
  std::unique_ptr<FarmerScope> farmer_;
  std::unique_ptr<HarvesterScope> harvester_;
  std::unique_ptr<TimelordScope> timelord_;
  std::unique_ptr<TimelordScope> bluebox_timelord_;
  std::unique_ptr<VdfClientsScope> vdf_clients_;
  std::unique_ptr<VdfClientsScope> bluebox_vdf_client_;
};

}  // namespace morv::testing
