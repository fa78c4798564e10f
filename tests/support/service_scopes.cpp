/*
 * Starts the programs' services inside a test process and takes them down again, one scope object
 * per service. A scope's constructor edits a YAML configuration, builds the service from it and
 * drives the caller's io_context through run_task until the service has started; its destructor
 * asks for a stop and drives the same loop until the service has closed. The larger scopes make
 * block tools first, then services in dependency order, because a later service is configured with
 * ports read back from an earlier one. Constructors that can fail half way undo their work in a
 * catch block, since C++ does not run the destructor of an object whose constructor threw. Block
 * tools outlive the services on their root and go in reverse order of making.
 */
#include "support/service_scopes.hpp"

#include <random>
#include <stdexcept>
#include <system_error>

#include <sstream>

#include <boost/asio/detached.hpp>

#include "morv/async/timeout.hpp"
#include "morv/cmds/init.hpp"
#include "morv/daemon/server/process_control.hpp"
#include "morv/rpc/full_node/full_node_rpc_api.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/files.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/wallet/assets/asset_wallets.hpp"
#include "support/temp_dir.hpp"

namespace morv::testing {
namespace fs = std::filesystem;

// Starts from the default list and changes states in place, so the order and number of pairs stay
// as they are. A capability in `disable` that the defaults lack is ignored, not added.
std::vector<CapabilityPair> capabilities_disabling(const std::vector<Capability>& disable) {
  std::vector<CapabilityPair> out = default_capabilities();
  for (auto& [id, state] : out) {
    const auto c = static_cast<Capability>(id.value());
    // Skipped before the search, so listing BASE in `disable` has no effect.
    if (c == Capability::BASE) continue;
    for (Capability d : disable) {
      if (d == c) state = "0";
    }
  }
  return out;
}

namespace {

// A chain database and the height map beside it.
void remove_database(const fs::path& db_path) {
  // The error_code overload keeps fs::remove from throwing, so a file that cannot be removed is
  // passed over silently. This also lets the function run from a destructor.
  std::error_code ec;
  // SQLite's side files go with the database: a write-ahead log left behind would sit beside a new
  // file of the same name.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_path.string() + suffix, ec);
  // These names carry no database name, so two databases in one directory share them and removing
  // either database clears them for both.
  for (const char* name : {"height-to-hash", "sub-epoch-summaries"}) fs::remove(db_path.parent_path() / name, ec);
}

}  // namespace

// Works in a fixed order: clear old files, save the node's settings through the block tools, build
// the service from them, start it. One of `simulator_` and `full_node_` is filled, and `service_`,
// `node_` and `api_` point into that one.
FullNodeScope::FullNodeScope(boost::asio::io_context& io, simulator::BlockTools& bt,
                             const ConsensusConstants& constants, FullNodeScopeOptions options)
    : io_(io), root_(bt.root_path()), db_path_(bt.root_path() / options.db_name), reuse_db_(options.reuse_db) {
  if (!reuse_db_) {
    remove_database(db_path_);
    if (options.db_version > 1) {
      // The connection ends with this block, so it is closed before the service opens the same
      // file.
      SqliteConnection conn(db_path_.string());
      set_db_version(conn, options.db_version);
    }
  }

  YAML::Node config = bt.config();
  // A YAML::Node is a handle, so writes through `section` land in `config` as well.
  YAML::Node section = config["full_node"];
  section["database_path"] = options.db_name;
  section["testing"] = true;
  section["send_uncompact_interval"] = options.send_uncompact_interval;
  section["target_uncompact_proofs"] = 30;
  section["peer_connect_interval"] = 50;
  section["sanitize_weight_proof_only"] = options.sanitize_weight_proof_only;
  if (options.introducer_port) {
    section["introducer_peer"]["host"] = options.self_hostname;
    section["introducer_peer"]["port"] = *options.introducer_port;
  } else {
    // An explicit null replaces whatever introducer the block tools' configuration held, so an
    // earlier scope's setting cannot linger.
    section["introducer_peer"] = YAML::Node(YAML::NodeType::Null);
  }
  section["dns_servers"] = YAML::Node(YAML::NodeType::Sequence);
  section["port"] = 0;
  section["rpc_port"] = 0;
  config["simulator"]["auto_farm"] = false;
  config["simulator"]["use_current_time"] = false;
  // The settings go through the block tools first and are read back after, so the scope, the
  // service and the block tools work from the same configuration.
  bt.change_config(config);
  config_ = bt.config();

  // Stays empty when nothing is disabled, so the service is given no override at all rather than a
  // copy of the defaults.
  std::optional<std::vector<CapabilityPair>> capabilities;
  if (!options.disable_capabilities.empty()) capabilities = capabilities_disabling(options.disable_capabilities);
  // Test roots keep their TLS files' modes as they come.
  auto adjust = [](server::ServiceOptions& o) { o.check_ssl_permissions = false; };
  // The two branches take their constants differently: the simulator is handed the block tools,
  // while the plain node is handed `constants`.
  if (options.simulator) {
    simulator::SimulatorServiceOptions o;
    o.override_capabilities = std::move(capabilities);
    o.adjust_service = adjust;
    simulator_ = simulator::create_full_node_simulator_service(io.get_executor(), root_, config_, bt,
                                                               options.connect_to_daemon, std::move(o));
    // Plain pointers into the object that `simulator_` owns; they dangle once the destructor
    // resets it.
    service_ = simulator_->service.get();
    node_ = simulator_->node.get();
    api_ = simulator_->api.get();
  } else {
    FullNodeServiceOptions o;
    // The plain node needs its RPC routes supplied here; the simulator branch sets no such
    // factory.
    o.make_rpc_api = [](std::shared_ptr<FullNode> n) -> std::shared_ptr<rpc::RpcApi> {
      return std::make_shared<FullNodeRpcApi>(std::move(n));
    };
    o.override_capabilities = std::move(capabilities);
    o.adjust_service = adjust;
    full_node_ = create_full_node_service(io.get_executor(), root_, config_, constants, options.connect_to_daemon,
                                          std::move(o));
    service_ = full_node_->service.get();
    node_ = full_node_->node.get();
    api_ = full_node_->api.get();
  }
  // Repeats the destructor's stop, wait and removal, because a throwing constructor never reaches
  // the destructor. The wait matters: tasks of a half-started service may still be on the loop.
  try {
    run_task(io_, service_->start());
  } catch (...) {
    service_->stop();
    run_task(io_, service_->wait_closed());
    if (!reuse_db_) remove_database(db_path_);
    throw;
  }
}

// The service is closed before its object is destroyed, and the files are removed last, once
// nothing of this scope holds them open. With `reuse_db_` the files stay for the next scope.
FullNodeScope::~FullNodeScope() {
  service_->stop();
  run_task(io_, service_->wait_closed());
  simulator_.reset();
  full_node_.reset();
  if (!reuse_db_) remove_database(db_path_);
}

simulator::FullNodeSimulator& FullNodeScope::simulator() {
  if (!simulator_) throw std::logic_error("this scope runs a full node, not the simulator");
  return *simulator_->api;
}

std::uint16_t FullNodeScope::port() const { return service_->port(); }

// Asks the server for the port it really has, as the configuration says 0.
std::uint16_t FullNodeScope::rpc_port() const {
  rpc::RpcServer* rpc = service_->rpc_server();
  if (rpc == nullptr) throw std::logic_error("the service runs no RPC server");
  return rpc->listen_port();
}

// Runs init twice on the same root, first to create it and then to bring in the block tools' CA,
// and afterwards rewrites the configuration file that init left.
YAML::Node prepare_service_root(const fs::path& root, const simulator::BlockTools& bt, const std::string& section) {
  // As `morv init` and then `morv init -c` with the block tools' CA make it.
  std::istringstream no_input;
  // Init reads from an empty stream, so a prompt would meet end of input instead of blocking the
  // test, and its output is thrown away.
  std::ostringstream ignored;
  cmds::Console console{no_input, ignored, ignored};
  cmds::init(std::nullopt, root, console, {});
  cmds::init(bt.root_path() / "config" / "ssl" / "ca", root, console, {});

  // `locked` lives to the end of the function, so what it holds spans the load, the edit and the
  // save.
  LockedConfig locked = lock_and_load_config(root, std::string(kConfigFileName));
  std::string text = config_to_yaml(locked.config);
  for (std::size_t at = text.find("localhost"); at != std::string::npos; at = text.find("localhost", at)) {
    text.replace(at, std::string_view("localhost").size(), "127.0.0.1");
  }
  // Parsed again from the edited text, giving a tree apart from `locked.config`, which keeps the
  // old host names.
  YAML::Node config = YAML::Load(text);
  config["logging"]["log_stdout"] = true;
  config["selected_network"] = "testnet0";
  config[section]["selected_network"] = "testnet0";
  save_config(root, std::string(kConfigFileName), config);
  return config;
}

// Prepares the root, adds the harvester's settings, saves them and only then builds the service.
// If the start inside adopt() throws, start() has already closed the service and cleared its flag,
// so the base destructor that follows does nothing more.
HarvesterScope::HarvesterScope(boost::asio::io_context& io, simulator::BlockTools& bt, const fs::path& root,
                               std::optional<UnresolvedPeerInfo> farmer_peer, const ConsensusConstants& constants,
                               bool start)
    : ServiceScope(io) {
  YAML::Node config = prepare_service_root(root, bt, "harvester");
  config["harvester"]["port"] = 0;
  config["harvester"]["rpc_port"] = 0;
  // A new list replaces the configured one, so plots from other directories are not picked up.
  YAML::Node dirs(YAML::NodeType::Sequence);
  dirs.push_back(bt.plot_dir().string());
  config["harvester"]["plot_directories"] = dirs;
  {
    // prepare_service_root has returned by now, so its own lock is gone and this one can be taken.
    // The inner block drops it again before the service is built.
    const Lockfile lock = lock_config(root, std::string(kConfigFileName));
    save_config(root, std::string(kConfigFileName), config);
  }
  auto built = harvester::create_harvester_service(io.get_executor(), root, config, constants, std::move(farmer_peer),
                                                   false);
  adopt(std::move(built), config, start);
}

// Unlike the harvester's, these settings are not saved: the file in `root` keeps what
// prepare_service_root wrote, and the service gets the changed tree in memory.
FarmerScope::FarmerScope(boost::asio::io_context& io, simulator::BlockTools& bt, keychain::Keychain& keychain,
                         const fs::path& root, const std::string& self_hostname, const ConsensusConstants& constants,
                         std::optional<std::uint16_t> full_node_port, bool start, std::uint16_t port)
    : ServiceScope(io) {
  YAML::Node config = prepare_service_root(root, bt, "farmer");
  // What only the service sees: the reward targets, keys and peers.
  YAML::Node farmer = config["farmer"];
  // Reward targets are configured as bech32m text, so the puzzle hash is encoded with the "zunt"
  // prefix.
  farmer["zunt_target_address"] = encode_puzzle_hash(bt.farmer_ph(), "zunt");
  YAML::Node pool_keys(YAML::NodeType::Sequence);
  pool_keys.push_back(to_hex(bt.pool_pk().to_bytes()));
  farmer["pool_public_keys"] = pool_keys;
  farmer["port"] = port;
  farmer["rpc_port"] = 0;
  // The pool target sits outside the farmer section; create_farmer_service receives
  // `config["pool"]` as an argument of its own.
  config["pool"]["zunt_target_address"] = encode_puzzle_hash(bt.pool_ph(), "zunt");
  if (full_node_port) {
    farmer["full_node_peer"]["host"] = self_hostname;
    farmer["full_node_peer"]["port"] = *full_node_port;
  } else {
    // The key is dropped altogether, so no peer from the default configuration is left to dial.
    farmer.remove("full_node_peer");
  }
  farmer::FarmerServiceOptions options;
  // Passed by address, so the caller's keychain must outlive this scope.
  options.dependencies.local_keychain = &keychain;
  auto built = farmer::create_farmer_service(io.get_executor(), root, config, config["pool"], constants, false,
                                             std::move(options));
  adopt(std::move(built), config, start);
}

// Runs on the block tools' root with no directory of its own. Port 0 is not a number others could
// dial, so `advertised` then stays empty; port 5000, say, is both listened on and advertised.
IntroducerScope::IntroducerScope(boost::asio::io_context& io, simulator::BlockTools& bt, std::uint16_t port)
    : ServiceScope(io) {
  YAML::Node config = bt.config();
  config["introducer"]["port"] = port;
  std::optional<std::uint16_t> advertised;
  if (port != 0) advertised = port;
  auto built = introducer::create_introducer_service(io.get_executor(), bt.root_path(), config, advertised, false);
  adopt(std::move(built), config, true);
}

// Sets the node's port but not its host, which stays as the block tools' configuration has it. The
// same VDF port must be given to the VdfClientsScope that serves this timelord.
TimelordScope::TimelordScope(boost::asio::io_context& io, simulator::BlockTools& bt,
                             const ConsensusConstants& constants, std::uint16_t full_node_port, bool bluebox_mode,
                             std::uint16_t vdf_server_port)
    : ServiceScope(io) {
  YAML::Node config = bt.config();
  YAML::Node section = config["timelord"];
  section["full_node_peer"]["port"] = full_node_port;
  section["bluebox_mode"] = bluebox_mode;
  section["fast_algorithm"] = false;
  section["vdf_server"]["port"] = vdf_server_port;
  section["start_rpc_server"] = true;
  section["rpc_port"] = 0;
  auto built = timelord::create_timelord_service(io.get_executor(), bt.root_path(), config, constants, false);
  adopt(std::move(built), config, true);
}

// Spawns one detached keeper per client. As nothing reports a detached task's end, `running_`
// starts at `count` and each keeper takes one off when it finishes, which is what the destructor
// waits for.
VdfClientsScope::VdfClientsScope(boost::asio::io_context& io, std::string host, std::uint16_t port, int count,
                                 bool prefer_ipv6, timelord::LauncherOptions options)
    : io_(io), state_(std::make_shared<timelord::LauncherState>()), running_(std::make_shared<int>(count)) {
  for (int counter = 1; counter <= count; ++counter) {
    // The lambda captures nothing and takes its arguments by value: a coroutine keeps its
    // parameters in its own frame, while captures would die with the lambda at the end of this
    // loop turn.
    auto keeper = [](std::shared_ptr<timelord::LauncherState> state, std::shared_ptr<int> running, std::string h,
                     std::uint16_t p, int n, bool ipv6, timelord::LauncherOptions o) -> async::Task<void> {
      // Swallows failures so that the decrement below is reached either way. A keeper that left by
      // an exception would keep the count above 0 and the destructor waiting forever.
      try {
        co_await timelord::spawn_process(state, h, p, n, ipv6, o);
      } catch (...) {
      }
      --*running;
    };
    boost::asio::co_spawn(io, keeper(state_, running_, host, port, counter, prefer_ipv6, options),
                          boost::asio::detached);
  }
}

// Killing the processes does not end the keepers at once; they need the loop to run before they
// notice. With three clients the count goes from 3 to 0 before the scope lets go.
VdfClientsScope::~VdfClientsScope() {
  run_task(io_, timelord::kill_processes(state_));
  while (*running_ > 0) io_.run_one();
}

// The launch lock is taken in the initializer list, so when that fails no server has been made and
// the configuration is untouched. `launch_lock_` is declared before `server_`, so it is released
// after the server is destroyed.
DaemonScope::DaemonScope(boost::asio::io_context& io, simulator::BlockTools& bt, daemon::DaemonServerOptions options)
    : io_(io), bt_(bt), launch_lock_(Lockfile::acquire(daemon::service_launch_lock_path(bt.root_path(), "daemon"), 1)) {
  // Overrides any port the caller put in the options; the real one is known only after start().
  options.port = 0;
  server_ = std::make_unique<daemon::WebSocketServer>(io.get_executor(), bt.root_path(), bt.config(), options);
  run_task(io_, server_->start());
  YAML::Node config = bt.config();
  // A deep copy is needed: a plain YAML::Node would share the value, and the assignment below
  // would change the saved port too.
  previous_port_ = YAML::Clone(config["daemon_port"]);
  config["daemon_port"] = server_->port();
  bt.change_config(config);
}

// Reads the configuration afresh and puts back just the port, so other changes made while the
// daemon ran are kept. The block tools must still be alive here.
DaemonScope::~DaemonScope() {
  run_task(io_, server_->close());
  YAML::Node config = bt_.config();
  config["daemon_port"] = previous_port_;
  bt_.change_config(config);
}

namespace {

// A wallet database and what SQLite keeps beside it.
void remove_wallet_database(const fs::path& db_path) {
  // Leaves the height map files alone, unlike remove_database: a simulator may be running on the
  // same root.
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_path.string() + suffix, ec);
}

// Each draw is cut to its low 8 bits. 32 bytes is the longest BIP39 entropy and gives a 24-word
// mnemonic.
Bytes random_entropy() {
  std::random_device rd;
  Bytes out(32);
  for (auto& b : out) b = static_cast<std::uint8_t>(rd());
  return out;
}

}  // namespace

// The key comes first because the database path depends on its fingerprint, and build() comes
// before the path because it fills `config_`. The database is cleared here and not in start(),
// which is what lets restart() carry on with the same data.
WalletNodeScope::WalletNodeScope(boost::asio::io_context& io, simulator::BlockTools& bt,
                                 const ConsensusConstants& constants, WalletNodeScopeOptions options)
    : io_(io),
      root_(bt.root_path()),
      constants_(constants),
      self_hostname_(options.self_hostname),
      default_tuxas_(options.default_tuxas),
      keyring_(TempKeyringOptions{.populate = true}) {
  const Bytes entropy = options.key_seed ? *options.key_seed : random_entropy();
  fingerprint_ = keychain().add_private_key(keychain::bytes_to_mnemonic(entropy)).get_g1().get_fingerprint();
  // Copied out now, as the next statement moves `options` into the lambda.
  const bool start_now = options.start;
  // Kept as a function because each build() loads the file anew and has to apply the same settings
  // again. It owns the options, so nothing of the caller's needs to live on.
  configure_ = [options = std::move(options)](YAML::Node& config) {
    YAML::Node section = config["wallet"];
    section["testing"] = true;
    section["port"] = 0;
    section["rpc_port"] = 0;
    section["initial_num_public_keys"] = options.initial_num_public_keys;
    section["spam_filter_after_n_txs"] = options.spam_filter_after_n_txs;
    section["zunt_spam_amount"] = options.zunt_spam_amount;
    // With node port 8444 the configured name is "test-wallet-db-8444-KEY.sqlite"; with no node it
    // is "test-wallet-db-none-KEY.sqlite".
    const std::string port_text = options.full_node_port ? std::to_string(*options.full_node_port) : "none";
    section["database_path"] = "test-wallet-db-" + port_text + "-KEY.sqlite";
    if (options.introducer_port) {
      section["introducer_peer"]["host"] = options.self_hostname;
      section["introducer_peer"]["port"] = *options.introducer_port;
      section["peer_connect_interval"] = 10;
    } else {
      section["introducer_peer"] = YAML::Node(YAML::NodeType::Null);
    }
    if (options.full_node_port) {
      section["full_node_peer"]["host"] = options.self_hostname;
      section["full_node_peer"]["port"] = *options.full_node_port;
    } else {
      section.remove("full_node_peer");
    }
    // Runs last, so the caller's changes win over the settings above.
    if (options.adjust_section) options.adjust_section(section);
  };
  build();
  db_path_ = wallet::get_wallet_db_path(root_, config_["wallet"], std::to_string(fingerprint_));
  remove_wallet_database(db_path_);
  if (start_now) start();
}

// stop() returns early for a wallet that was built but never started, so the reset here covers
// that case. The database goes after the service, and the keys last.
WalletNodeScope::~WalletNodeScope() {
  stop();
  wallet_.reset();
  remove_wallet_database(db_path_);
  keychain().delete_all_keys();
}

void WalletNodeScope::build() {
  // As a program starting: the root's configuration file as it is now (the
  // node may have changed it), with the scope's settings, which the service
  // sees but the file does not keep.
  config_ = load_config(root_, std::string(kConfigFileName));
  configure_(config_);
  // The service gets a tree of its own, so changes on its side do not show in config().
  const YAML::Node config = YAML::Clone(config_);
  wallet::WalletServiceOptions options;
  // Test roots keep their TLS files' modes as they come.
  options.adjust_service = [](server::ServiceOptions& o) { o.check_ssl_permissions = false; };
  // As svc_wallet: the wallet route table and every wallet kind.
  const wallet::DefaultTuxaTable tuxas = default_tuxas_ ? *default_tuxas_ : wallet::DEFAULT_TUXAS();
  // The table is captured by value because the factory may run after build() has returned. The
  // same table goes to the hooks below, so routes and wallet kinds agree.
  options.make_rpc_api = [tuxas](std::shared_ptr<wallet::WalletNode> node) -> std::shared_ptr<rpc::RpcApi> {
    return std::make_shared<wallet::WalletRpcApi>(std::move(node), tuxas);
  };
  wallet::register_asset_wallets(options.dependencies.hooks, tuxas);
  wallet_ = wallet::create_wallet_service(io_.get_executor(), root_, config, constants_, &keychain(), false,
                                          std::move(options));
}

// Does nothing while running. The first start uses the service made by the constructor; after a
// stop() `wallet_` is empty and a new one is built.
void WalletNodeScope::start() {
  if (started_) return;
  if (!wallet_) build();
  // Set before the start is tried, because stop() ignores a scope that is not marked started and
  // the catch block relies on it to clean up.
  started_ = true;
  try {
    run_task(io_, wallet_->service->start());
  } catch (...) {
    stop();
    throw;
  }
}

// Dropping the service object makes the next start() build a new one. Until then node(), api(),
// service(), server() and rpc_port() must not be called, as they go through `wallet_`.
void WalletNodeScope::stop() {
  if (!started_) return;
  started_ = false;
  wallet_->service->stop();
  run_task(io_, wallet_->service->wait_closed());
  wallet_.reset();
}

void WalletNodeScope::restart() {
  stop();
  start();
}

// A cast to a reference, so a server of another type ends in std::bad_cast, not a null.
MorvServer& WalletNodeScope::server() { return dynamic_cast<MorvServer&>(wallet_->service->server()); }

std::uint16_t WalletNodeScope::rpc_port() const {
  rpc::RpcServer* rpc = wallet_->service->rpc_server();
  if (rpc == nullptr) throw std::logic_error("the service runs no RPC server");
  return rpc->listen_port();
}

// Drives the loop until the dial ends, so a node on the same io_context can answer meanwhile. The
// wallet must be started.
bool WalletNodeScope::connect_to_full_node(std::uint16_t port) {
  return run_task(io_, server().start_client(PeerInfo(self_hostname_, port)));
}

// Makes every simulator before the first wallet, so that the set of node ids is complete when the
// wallets are configured.
SimulatorsAndWallets::SimulatorsAndWallets(boost::asio::io_context& io, SimulatorsAndWalletsOptions options)
    : constants_(options.constant_overrides ? test_constants().replace(*options.constant_overrides)
                                            : test_constants()) {
  // The same overrides go to each block tools, so their chains agree with `constants_`.
  // Configuration changes are applied before a service reads them.
  const auto new_block_tools = [&] {
    auto bt = std::make_unique<TestBlockTools>(test_constants(),
                                               TestBlockToolsOptions{.const_dict = options.constant_overrides});
    if (options.config_overrides) {
      YAML::Node config = (*bt)->config();
      options.config_overrides(config);
      (*bt)->change_config(config);
    }
    return bt;
  };
  try {
    std::set<std::string> simulator_ids;
    for (int i = 0; i < options.simulator_count; ++i) {
      block_tools_.push_back(new_block_tools());
      simulator::BlockTools& bt = block_tools_.back()->get();
      simulators_.push_back(std::make_unique<FullNodeScope>(
          io, bt, bt.constants(),
          FullNodeScopeOptions{.db_name = "blockchain_test_" + std::to_string(i) + "_sim_and_wallets.db",
                               .self_hostname = bt.config()["self_hostname"].as<std::string>(),
                               .simulator = true,
                               .disable_capabilities = options.disable_capabilities}));
      // The id is read from the running server, so it can be collected only once the scope exists.
      simulator_ids.insert(dynamic_cast<MorvServer&>(simulators_.back()->service().server()).node_id().to_string());
    }
    for (int i = 0; i < options.wallet_count; ++i) {
      Bytes seed;
      // A given seed is used for each wallet, which then all hold the same key.
      if (options.key_seed) {
        seed = *options.key_seed;
      } else {
        // Spells the index out byte by byte, so the key does not depend on the machine's byte
        // order: wallet 258 hashes 00 00 01 02.
        const std::uint8_t index[4] = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                       static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        const bytes32 hash = std_hash(ByteSpan(index, 4));
        seed.assign(hash.begin(), hash.end());
      }
      simulator::BlockTools* bt = nullptr;
      // With one simulator and two wallets, wallet 0 shares block tools 0 and wallet 1 appends
      // block tools 1. The pointer stays good when the vector grows, because the vector holds
      // unique_ptrs.
      if (i < options.simulator_count) {
        bt = &block_tools_.at(i)->get();
      } else {
        block_tools_.push_back(new_block_tools());
        bt = &block_tools_.back()->get();
      }
      WalletNodeScopeOptions w;
      w.self_hostname = bt->config()["self_hostname"].as<std::string>();
      w.spam_filter_after_n_txs = options.spam_filter_after_n_txs;
      w.zunt_spam_amount = options.zunt_spam_amount;
      w.key_seed = seed;
      w.initial_num_public_keys = options.initial_num_public_keys;
      w.default_tuxas = options.default_tuxas;
      if (options.trust_simulators) {
        // Copies the ids, since the wallet scope keeps this function and calls it again on each
        // rebuild, long after this constructor's locals are gone.
        w.adjust_section = [simulator_ids](YAML::Node& section) {
          YAML::Node trusted(YAML::NodeType::Map);
          for (const std::string& id : simulator_ids) trusted[id] = "Does_not_matter";
          section["trusted_peers"] = trusted;
        };
      }
      wallets_.push_back(std::make_unique<WalletNodeScope>(io, *bt, bt->constants(), std::move(w)));
    }
  } catch (...) {
    tear_down();
    throw;
  }
}

SimulatorsAndWallets::~SimulatorsAndWallets() { tear_down(); }

// Pops one by one because the standard does not fix the order in which a vector destroys its
// elements. Also works on a half-made set, as the constructor's catch block needs.
void SimulatorsAndWallets::tear_down() {
  // Reverse order of making: the temporary keyrings nest.
  while (!wallets_.empty()) wallets_.pop_back();
  while (!simulators_.empty()) simulators_.pop_back();
  while (!block_tools_.empty()) block_tools_.pop_back();
}

// Asks without waiting, and passes over nulls. The owning scopes call stop() again when they end,
// so a service has to bear being stopped twice.
void stop_together(const std::vector<server::Service*>& services) {
  for (server::Service* service : services) {
    if (service != nullptr) service->stop();
  }
}

// Node i and block tools i are pushed in the same turn, so the two vectors share their indexes.
NodesScope::NodesScope(boost::asio::io_context& io, const ConsensusConstants& constants,
                       std::vector<std::string> db_names, NodesScopeOptions options) {
  for (const std::string& db_name : db_names) {
    block_tools_.push_back(std::make_unique<TestBlockTools>(constants));
    nodes_.push_back(std::make_unique<FullNodeScope>(
        io, block_tools_.back()->get(), constants,
        FullNodeScopeOptions{.db_name = db_name, .self_hostname = options.self_hostname,
                             .db_version = options.db_version}));
  }
}

// Stopping the nodes first lets them close side by side while the first destructor drives the
// loop. They must be gone before the block tools, whose roots hold their databases.
NodesScope::~NodesScope() {
  std::vector<server::Service*> services;
  for (auto& node : nodes_) services.push_back(&node->service());
  stop_together(services);
  nodes_.clear();
  while (!block_tools_.empty()) block_tools_.pop_back();
}

std::unique_ptr<NodesScope> setup_two_nodes(boost::asio::io_context& io, const ConsensusConstants& constants,
                                            NodesScopeOptions options) {
  return std::make_unique<NodesScope>(io, constants, std::vector<std::string>{"blockchain_test.db", "blockchain_test_2.db"},
                                      std::move(options));
}

// With n = 3 the files end in 0, 1 and 2; n = 0 gives a scope without nodes.
std::unique_ptr<NodesScope> setup_n_nodes(boost::asio::io_context& io, const ConsensusConstants& constants, int n,
                                          NodesScopeOptions options) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(fmt::format("blockchain_test_{}.db", i));
  return std::make_unique<NodesScope>(io, constants, std::move(names), std::move(options));
}

// The farmer is made first because the harvesters need its port.
FarmerMultiHarvesterScope::FarmerMultiHarvesterScope(boost::asio::io_context& io, TestBlockTools& bt, int count,
                                                     const fs::path& dir, const ConsensusConstants& constants,
                                                     bool start_services) {
  farmer_ = std::make_unique<FarmerScope>(io, bt.get(), bt.keychain(), dir / "farmer", "127.0.0.1", constants,
                                          std::nullopt, start_services, 0);
  std::optional<UnresolvedPeerInfo> farmer_peer;
  // An unstarted farmer has no listening port yet, so the harvesters are then given no peer.
  if (start_services) farmer_peer = UnresolvedPeerInfo{"127.0.0.1", farmer_->port()};
  for (int i = 0; i < count; ++i) {
    harvesters_.push_back(std::make_unique<HarvesterScope>(io, bt.get(), dir / fmt::format("harvester_{}", i),
                                                           farmer_peer, constants, start_services));
  }
}

// The harvesters are stopped as a group and fully closed while the farmer still runs; the farmer
// then stops in its own destructor.
FarmerMultiHarvesterScope::~FarmerMultiHarvesterScope() {
  std::vector<server::Service*> services;
  for (auto& harvester : harvesters_) services.push_back(&harvester->service());
  stop_together(services);
  harvesters_.clear();
  farmer_.reset();
}

// Each step uses something from the ones before it. Any failure goes to teardown(), which copes
// with members not made yet.
FullSystemScope::FullSystemScope(boost::asio::io_context& io, const ConsensusConstants& constants,
                                 TestBlockTools& shared, FullSystemOptions options) {
  try {
    // Block tools passed in are only borrowed; those made here are also kept in a member, so
    // teardown() destroys just its own.
    TestBlockTools* bt_1 = options.block_tools;
    if (bt_1 == nullptr) {
      own_block_tools_ = std::make_unique<TestBlockTools>(constants);
      bt_1 = own_block_tools_.get();
    }
    TestBlockTools* bt_2 = options.block_tools_2;
    if (bt_2 == nullptr) {
      own_block_tools_2_ = std::make_unique<TestBlockTools>(constants);
      bt_2 = own_block_tools_2_.get();
    }
    // Must come before node 0, which reads the daemon's port from the configuration of these block
    // tools.
    if (options.connect_to_daemon) daemon_ = std::make_unique<DaemonScope>(io, bt_1->get());
    // Runs on the shared block tools' root and comes before the nodes, whose options carry its
    // port.
    introducer_ = std::make_unique<IntroducerScope>(io, shared.get());
    // Only node 0 shares the daemon's root (and CA): node 1 could never
    // reach it.
    const auto node_options = [&](int i) {
      return FullNodeScopeOptions{.db_name = fmt::format("blockchain_test_{}.db", i),
                                  .introducer_port = introducer_->port(),
                                  .send_uncompact_interval = 10,
                                  .sanitize_weight_proof_only = true,
                                  .connect_to_daemon = options.connect_to_daemon && i == 0,
                                  .db_version = options.db_version};
    };
    node_0_ = std::make_unique<FullNodeScope>(io, bt_1->get(), constants, node_options(0));
    node_1_ = std::make_unique<FullNodeScope>(io, bt_2->get(), constants, node_options(1));
    // Farmer and harvester share this directory. The harvester's preparation rewrites the
    // configuration file there, which does not disturb the farmer: it already has its settings in
    // memory.
    const fs::path services_root = shared.root() / "harvester";
    farmer_ = std::make_unique<FarmerScope>(io, shared.get(), shared.keychain(), services_root, "127.0.0.1",
                                            constants, node_0_->port());
    harvester_ = std::make_unique<HarvesterScope>(io, shared.get(), services_root,
                                                  UnresolvedPeerInfo{"127.0.0.1", farmer_->port()}, constants);
    // Picked ahead of time, so that a timelord and its clients can be given the same number.
    const std::uint16_t vdf1 = find_available_listen_port("vdf1");
    const std::uint16_t vdf2 = find_available_listen_port("vdf2");
    timelord_ = std::make_unique<TimelordScope>(io, bt_1->get(), constants, node_0_->port(), false, vdf1);
    // The bluebox timelord's node is never there: it only waits for work.
    bluebox_timelord_ = std::make_unique<TimelordScope>(io, bt_2->get(), constants, 1000, true, vdf2);
    // Polls every 50 ms, about 200 times at most. Sleeping through run_task matters: it drives the
    // loop on which the harvester and farmer make their link, where a blocking sleep would stall
    // both.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (harvester_->service().server().connected_peers().size() != 1) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("the harvester did not reach the farmer within 10 s");
      run_task(io, async::sleep(std::chrono::milliseconds(50)));
    }
    vdf_clients_ = std::make_unique<VdfClientsScope>(io, "127.0.0.1", vdf1, 3, false, options.vdf_launcher);
    bluebox_vdf_client_ = std::make_unique<VdfClientsScope>(io, "127.0.0.1", vdf2, 1, false, options.vdf_launcher);
  } catch (...) {
    teardown();
    throw;
  }
}

FullSystemScope::~FullSystemScope() { teardown(); }

// Asks all the services to stop before waiting for any, then destroys users before what they use.
// The null checks make it fit for a system that was only partly built.
void FullSystemScope::teardown() {
  std::vector<server::Service*> services;
  if (introducer_) services.push_back(&introducer_->service());
  if (harvester_) services.push_back(&harvester_->service());
  if (farmer_) services.push_back(&farmer_->service());
  if (timelord_) services.push_back(&timelord_->service());
  if (bluebox_timelord_) services.push_back(&bluebox_timelord_->service());
  if (node_0_) services.push_back(&node_0_->service());
  if (node_1_) services.push_back(&node_1_->service());
  stop_together(services);
  // The clients are processes and not services, so stop_together does not reach them; they are
  // killed before the timelords they connect to are destroyed.
  vdf_clients_.reset();
  bluebox_vdf_client_.reset();
  harvester_.reset();
  farmer_.reset();
  introducer_.reset();
  timelord_.reset();
  bluebox_timelord_.reset();
  node_0_.reset();
  node_1_.reset();
  // Follows the nodes, as node 0 may be connected to it, and precedes the block tools, whose
  // configuration its destructor still writes.
  daemon_.reset();
  // The second set goes first, because the temporary keyrings nest and have to be undone in
  // reverse.
  own_block_tools_2_.reset();
  own_block_tools_.reset();
}

}  // namespace morv::testing
