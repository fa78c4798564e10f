#pragma once
// WalletNode: the node object of the wallet service. It logs in one key at a
// time: it gets the private key from the keychain (through the daemon, or a
// local keychain), opens that key's wallet database and WalletStateManager,
// starts the background tasks (queue consumer, coin-state retry), discovers
// and keeps full-node peers, sends pending transactions to them until they
// accept them, and serves balances to the route handlers.
//
// Chain following (peaks, pushes, syncs, validation) is WalletSync's; the
// node makes one WalletSync per login and hands it the server, the state
// manager and the resend clock.
//
// A key switch is close(), await_closed(false) (the keychain proxy stays)
// and start_with_fingerprint(new fingerprint).
//
// Loop-only: made, used and destroyed on the service's event loop; keychain
// calls block and run on a worker thread of the node's own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/server/service.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/log.hpp"
#include "morv/util/streamable.hpp"
#include "morv/wallet/clawback_metadata.hpp"
#include "morv/wallet/node/wallet_sync.hpp"
#include "morv/wallet/state/wallet_hooks.hpp"

namespace morv {
class MorvServer;
class WSMorvConnection;
}  // namespace morv

namespace morv::keychain {
class Keychain;
}

namespace morv::daemon {
class KeychainProxy;
class DaemonConnection;
}  // namespace morv::daemon

namespace morv::discovery {
class WalletPeers;
struct DiscoveryOptions;
}  // namespace morv::discovery

namespace morv::wallet {

class WalletStateManager;

// The answer of the balance routes.
struct Balance {
  uint128 confirmed_wallet_balance{0};
  uint128 unconfirmed_wallet_balance{0};
  uint128 spendable_balance{0};
  uint64 pending_change{0};
  uint128 max_send_amount{0};
  uint32 unspent_coin_count{0};
  uint32 pending_coin_removal_count{0};
  MORV_STREAMABLE(Balance, confirmed_wallet_balance, unconfirmed_wallet_balance, spendable_balance, pending_change,
                  max_send_amount, unspent_coin_count, pending_coin_removal_count)
  MORV_FIELD_DEFAULTS(confirmed_wallet_balance, unconfirmed_wallet_balance, spendable_balance, pending_change,
                      max_send_amount, unspent_coin_count, pending_coin_removal_count)
};

// The wallet database of a key: the section's `database_path` with
// "CHALLENGE" replaced by `selected_network` and "KEY" by `key_id` (the
// fingerprint in decimal). When the file name does not contain "v2_r1",
// every "v2" and then every "v1" in the file name becomes "v2_r1"
// (directories are left alone). Relative paths are taken from `root`.
std::filesystem::path get_wallet_db_path(const std::filesystem::path& root, const YAML::Node& section,
                                         const std::string& key_id);

// Whether a dotted version text is below `minimum`, compared number by
// number ("0.0.100" is not below "0.0.33"); text that is not dotted numbers
// is below everything.
bool protocol_version_below(std::string_view version, std::string_view minimum);

// What a node needs beyond its configuration; defaults are the system's.
struct WalletNodeDependencies {
  const async::Clock* clock = nullptr;
  // Keys come from this keychain instead of the daemon's (tests, and a
  // service run without the daemon). Must outlive the node.
  keychain::Keychain* local_keychain = nullptr;
  // Asset wallets' plug-ins, handed to every state manager; its
  // `auto_claim` runs after each new peak while `auto_claim.enabled` (by
  // the queue consumer, holding nothing).
  WalletHooks hooks;
  // The node id of this root's full node; none: read from the full-node
  // public certificate named by the root's configuration file.
  std::optional<bytes32> local_full_node_id;
  // Discovery's intervals and resolver (tests shorten them).
  std::shared_ptr<const discovery::DiscoveryOptions> discovery_options;
  std::size_t weight_proof_workers = WalletWeightProofHandler::kWorkers;
};

class WalletNode : public server::ServiceNode, public std::enable_shared_from_this<WalletNode> {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;

  static constexpr double kDefaultTxResendTimeoutSecs = 3600;
  static constexpr std::chrono::seconds kCoinStateRetrySeconds{10};
  static constexpr int kFailedItemBanSeconds = 9999;
  static constexpr const char* kMinimumProtocolVersion = "0.0.33";
  static constexpr const char* kLastUsedFingerprintFile = "last_used_fingerprint";

  // `config` is the wallet section (shared with the state managers, which
  // see edits made here).
  WalletNode(async::Executor ex, YAML::Node config, std::filesystem::path root_path,
             std::shared_ptr<const ConsensusConstants> constants, WalletNodeDependencies dependencies = {});
  ~WalletNode() override;
  WalletNode(const WalletNode&) = delete;
  WalletNode& operator=(const WalletNode&) = delete;

  // ---- fields ----
  const YAML::Node& config() const { return config_; }
  YAML::Node& config() { return config_; }
  const std::filesystem::path& root_path() const { return root_path_; }
  const ConsensusConstants& constants() const { return *constants_; }
  const std::shared_ptr<const ConsensusConstants>& constants_ptr() const { return constants_; }
  const async::Clock& clock() const { return clock_; }
  Logger& log() { return log_; }

  // std::runtime_error "keychain proxy not assigned", "wallet state manager
  // not assigned", "server not assigned", "new peak queue not assigned"
  // while absent.
  daemon::KeychainProxy& keychain_proxy() const;
  WalletStateManager& wallet_state_manager() const;
  MorvServer& server() const;
  NewPeakQueue& new_peak_queue() const;
  // The current login's chain follower (same error text as the state
  // manager's while logged out).
  WalletSync& wallet_sync() const;
  bool has_wallet_state_manager() const { return wsm_ != nullptr; }

  std::optional<std::uint32_t> logged_in_fingerprint() const { return logged_in_fingerprint_; }
  bool logged_in() const { return logged_in_; }
  bool has_pending_data_process_items() const;
  // True once a sync with a trusted peer finished (false while logged out).
  bool local_node_synced() const;
  const std::unordered_set<bytes32>* synced_peers() const;
  const std::unordered_map<bytes32, PeerPeak>* node_peaks() const;
  // The resend clock (Unix seconds, seconds).
  double last_wallet_tx_resend_time() const { return last_wallet_tx_resend_time_; }
  double wallet_tx_resend_timeout_secs() const { return wallet_tx_resend_timeout_secs_; }
  discovery::WalletPeers* wallet_peers() const { return wallet_peers_.get(); }
  // The pause between passes of the coin-state retry loop.
  std::chrono::milliseconds coin_state_retry_interval{kCoinStateRetrySeconds};

  // ---- lifecycle (ServiceNode) ----
  // Logs in the last used key (or the first key); a login that finds no key
  // leaves the node running logged out.
  async::Task<void> start() override;
  // Logs out, sets the shut-down flag, stops weight-proof validation and
  // cancels the node's tasks.
  void close() override;
  // As await_closed(true).
  async::Task<void> await_closed() override;
  // Closes every peer connection, stops discovery, closes the state
  // manager's database; when `shutting_down` also the keychain proxy (with
  // a 0.5 s pause). Then forgets discovery and the balance cache.
  async::Task<void> await_closed(bool shutting_down);
  bool set_server(server::PeerServer& server) override;
  void set_server(std::shared_ptr<MorvServer> server);
  void on_disconnect(const Connection& peer) override;
  void set_state_changed_callback(rpc::StateChangedCallback callback) override;

  // Logs in the key of `fingerprint` (the last used key when none or 0, and
  // the first key when that one is gone too). False, logged out, when there
  // is no such key.
  async::Task<bool> start_with_fingerprint(std::optional<std::uint32_t> fingerprint);

  // ---- keys ----
  // Throws keychain::KeychainProxyConnectionFailure when the daemon's
  // keychain cannot be reached.
  async::Task<daemon::KeychainProxy*> ensure_keychain_proxy();
  // The key of the fingerprint (the first key when none); none, with a
  // warning, when the keychain is empty or locked or lacks the key.
  async::Task<std::optional<bls::PrivateKey>> get_key_for_fingerprint(std::optional<std::uint32_t> fingerprint);
  // As get_key_for_fingerprint; without a fingerprint the first key.
  async::Task<std::optional<bls::PrivateKey>> get_private_key(std::optional<std::uint32_t> fingerprint);
  void log_in(const bls::PrivateKey& key);
  void log_out();
  void update_last_used_fingerprint();
  std::optional<std::uint32_t> get_last_used_fingerprint() const;
  std::filesystem::path get_last_used_fingerprint_path() const;

  // ---- configuration edits (under the configuration lock, then saved) ----
  async::Task<void> set_resync_on_startup(std::uint32_t fingerprint, bool enabled = true);
  async::Task<Json> set_auto_claim(AutoClaimSettings settings);
  // Deletes the sync data of the wallet database at `db_path` before the
  // state manager opens it; false when the schema holds an unknown table or
  // the deletion failed. Clears the resync flag either way once the schema
  // was read.
  async::Task<bool> reset_sync_db(std::filesystem::path db_path, std::uint32_t fingerprint);

  // ---- peers ----
  bool is_trusted(const Connection& peer) const;
  // For every new full-node connection once a state manager exists.
  void on_connect(const Connection& peer);
  std::vector<Connection> get_full_node_peers_in_order();
  // ValueError "No peer connected".
  Connection get_full_node_peer();
  async::Task<std::optional<uint64>> is_peer_synced(Connection peer, std::uint32_t height);
  // Starts discovery when the configuration asks for it and none runs.
  async::Task<void> initialize_wallet_peers();

  // ---- peer queries ----
  async::Task<std::vector<CoinState>> get_coin_state(std::vector<bytes32> coin_ids, Connection peer,
                                                     std::optional<uint32> fork_height = std::nullopt);
  async::Task<std::vector<CoinState>> fetch_children(bytes32 coin_id, Connection peer,
                                                     std::optional<uint32> fork_height = std::nullopt);
  async::Task<CoinSpend> fetch_coin_spend_for_coin_state(CoinState state, Connection peer);
  async::Task<uint64> get_timestamp_for_height(uint32 height);
  // One send_transaction to every connected full node, without bookkeeping.
  void push_tx(const SpendBundle& bundle);

  // ---- what the peer API hands over ----
  // Remembers the peer's peak; a trusted peer proved synced ends discovery
  // and the untrusted links; then queues the peak.
  async::Task<void> new_peak_wallet(NewPeakWallet peak, Connection peer);
  void coin_state_update(const CoinStateUpdate& update, const Connection& peer);
  // Holding the state manager's lock: records the answer in the
  // transaction's `sent_to`; an untrusted peer refusing while syncing is
  // closed instead.
  async::Task<void> transaction_ack(TransactionAck ack, Connection peer);
  void respond_peers(const RespondPeers& peers, const Connection& peer);
  void respond_peers_introducer(const RespondPeersIntroducer& peers, const Connection& peer);

  // ---- balances ----
  async::Task<Balance> get_balance(std::uint32_t wallet_id);
  // Requires the state manager's lock (`held` is its guard); throws
  // std::logic_error "WalletStateManager.lock required" otherwise.
  async::Task<void> update_balance_cache(std::uint32_t wallet_id, const async::Mutex::Guard& held);

  // ---- pending transactions ----
  // The state manager's pending callback: starts a resend task.
  void pending_tx_handler();
  // (send_transaction message, node ids of the peers that accepted it).
  async::Task<std::vector<std::pair<Message, std::set<bytes32>>>> messages_to_resend();
  async::Task<void> resend_queue();

  // ---- background tasks (public for tests) ----
  async::Task<void> retry_failed_states();
  // One pass over the retry table.
  async::Task<void> retry_failed_states_once();
  async::Task<void> process_new_subscriptions();
  // The consumer's handling of one item (auto-claim included).
  async::Task<void> process_queue_item(NewPeakItem item);

 private:
  async::Task<bool> start_with_fingerprint_inner(std::optional<std::uint32_t> fingerprint);
  WalletSyncOptions sync_options() const;
  std::optional<bytes32> local_full_node_id() const;
  void state_changed(const std::string& change, std::optional<std::uint32_t> wallet_id = std::nullopt);

  async::Executor ex_;
  YAML::Node config_;
  std::filesystem::path root_path_;
  std::shared_ptr<const ConsensusConstants> constants_;
  WalletNodeDependencies deps_;
  const async::Clock& clock_;
  Logger log_{"morv.wallet.wallet_node"};
  rpc::StateChangedCallback state_changed_callback_;

  std::unique_ptr<daemon::KeychainProxy> keychain_proxy_;
  std::shared_ptr<MorvServer> server_;
  std::unique_ptr<WalletSync> sync_;
  std::unique_ptr<WalletStateManager> wsm_;
  std::unique_ptr<discovery::WalletPeers> wallet_peers_;

  std::optional<std::uint32_t> logged_in_fingerprint_;
  bool logged_in_ = false;
  std::map<std::uint32_t, Balance> balance_cache_;
  double last_wallet_tx_resend_time_ = 0;
  double wallet_tx_resend_timeout_secs_ = 1800;
  mutable std::optional<std::optional<bytes32>> local_full_node_id_;

  std::optional<async::TaskHandle> process_new_subscriptions_task_;
  std::optional<async::TaskHandle> retry_failed_states_task_;
  std::optional<async::TaskHandle> profiler_task_;
  std::optional<async::TaskHandle> memory_profiler_task_;
  async::TaskGroup resend_tasks_;
  async::TaskGroup closing_tasks_;
  boost::asio::thread_pool blocking_pool_{1};
};

}  // namespace morv::wallet

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::Balance)
}  // namespace morv
