#pragma once
// WalletSync: how the wallet follows the chain without blocks, the
// chain-following half of the wallet node. Full nodes push their peaks and
// the coin states of subscribed coins and puzzle hashes; a trusted peer's
// states are applied directly in large batches, an untrusted peer must prove
// each one (additions or removals proofs against header blocks that link
// into the chain its weight proof shows).
//
// It owns the light chain (opened on the state manager's database), the
// weight-proof handler, the new-peak queue and the per-peer caches, and it
// is the state manager's WalletNodeLink: the node gives it the server, the
// state manager and its resend clock, runs the queue consumer
// (process_queue_item) and tells it of connections.
//
// Peers are identified by their node id. Loop-only: not thread-safe. close()
// and await it before destroying.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/node/new_peak_queue.hpp"
#include "morv/wallet/node/peer_request_cache.hpp"
#include "morv/wallet/node/wallet_blockchain.hpp"
#include "morv/wallet/node/wallet_sync_utils.hpp"
#include "morv/wallet/node/wallet_weight_proof_handler.hpp"
#include "morv/wallet/state/wallet_node_link.hpp"

namespace morv {
class MorvServer;
class WSMorvConnection;
}

namespace morv::wallet {

class WalletStateManager;

struct WalletSyncOptions {
  // Node ids (lowercase hex) of the configured trusted peers.
  std::set<std::string> trusted_peers;
  // Test assemblies: localhost is not trusted, old peaks are accepted.
  bool testing = false;
  // The node id of this root's own full node. Outside testing a localhost
  // peer is trusted only with this id: the address alone proves nothing,
  // since any local process may listen on the full-node port.
  std::optional<bytes32> local_full_node_id;
  std::chrono::seconds weight_proof_timeout{360};
  // Weight-proof validation threads.
  std::size_t weight_proof_workers = WalletWeightProofHandler::kWorkers;
};

// Why a peer is trusted.
enum class PeerTrust : std::uint8_t {
  UNTRUSTED,
  TRUSTED_PEERS,      // its node id is listed in `trusted_peers`
  LOCAL_FULL_NODE,    // localhost with this root's full-node id
};
PeerTrust peer_trust(const WSMorvConnection& peer, const WalletSyncOptions& options);
// "listed in trusted_peers", "this root's full node" or "untrusted".
const char* peer_trust_reason(PeerTrust trust);

// The last peak a peer announced.
struct PeerPeak {
  uint32 height;
  bytes32 hash;
};

class WalletSync final : public WalletNodeLink {
 public:
  // Far behind: an untrusted peak this far above the synced height starts a
  // full sync.
  static constexpr std::uint32_t LONG_SYNC_THRESHOLD = 300;
  static constexpr std::uint32_t kTrustedRollbackMargin = 256;
  static constexpr std::uint32_t kUntrustedRollbackMargin = 16;
  static constexpr std::size_t kSubscriptionChunk = 1000;
  static constexpr std::size_t kTrustedApplyChunk = 900;
  static constexpr std::size_t kUntrustedApplyChunk = 10;
  static constexpr std::size_t kMaxQueuedValidations = 30;
  static constexpr std::size_t kValidationPermits = 10;
  static constexpr std::size_t kMaxSignatureBlocks = 30;
  // Race-cache entries this far below the newest push are dropped.
  static constexpr std::uint32_t kRaceCacheDepth = 100;
  static constexpr int kNotSyncedBanSeconds = 120;
  static constexpr int kBadProofBanSeconds = 9999;
  // A peer whose last transaction block is older than this is not synced.
  static constexpr std::uint64_t kPeerSyncedAge = 600;

  WalletSync(async::Executor ex, std::shared_ptr<const ConsensusConstants> constants, const async::Clock& clock,
             WalletSyncOptions options);
  ~WalletSync() override;

  void set_server(std::shared_ptr<MorvServer> server) { server_ = std::move(server); }
  // Opens the light chain on the state manager's database and starts a
  // weight-proof pool; peer state starts empty (a key switch is close(),
  // then start() with the new manager). The manager must have been created
  // with this object as its node link.
  async::Task<void> start(WalletStateManager* wsm);
  // Cancels the secondary sync and stops weight-proof validation; the state
  // manager may be closed afterwards.
  async::Task<void> close();

  WalletBlockchain& wallet_blockchain() { return *blockchain_; }
  NewPeakQueue& new_peak_queue() { return queue_; }
  WalletWeightProofHandler& weight_proof_handler() { return *wp_handler_; }

  // ---- peers ----
  std::vector<PeerPtr> full_node_peers() const;
  // Random order, then stably: synced and trusted, synced, trusted, others.
  std::vector<PeerPtr> get_full_node_peers_in_order();
  // ValueError "No peer connected".
  PeerPtr get_full_node_peer();
  PeerRequestCache& get_cache_for_peer(const PeerPtr& peer);
  void rollback_request_caches(std::uint32_t height);
  // The timestamp of the peer's last transaction block at or below
  // `height`; nothing when none, or (outside testing) when it is too old.
  async::Task<std::optional<uint64>> is_peer_synced(PeerPtr peer, std::uint32_t height);
  // The peer half of connection handling.
  void on_connect(const PeerPtr& peer);
  void on_disconnect(const PeerPtr& peer);
  void set_node_peak(const PeerPtr& peer, const NewPeakWallet& peak);

  // ---- the queue consumer's work ----
  // Handles one item of the new-peak queue. Failures are logged; only a
  // fault of the item's peer (PeerRequestException: no answer, a bad answer,
  // a failed proof) costs it its connection (9999 s ban).
  async::Task<void> process_queue_item(NewPeakItem item);

  // ---- peaks and syncs ----
  async::Task<void> new_peak_wallet(NewPeakWallet peak, PeerPtr peer);
  async::Task<void> new_peak_from_trusted(HeaderBlock peak, std::optional<uint64> timestamp, PeerPtr peer);
  async::Task<bool> new_peak_from_untrusted(HeaderBlock peak, PeerPtr peer);
  async::Task<void> long_sync_from_untrusted(bool syncing, HeaderBlock peak, PeerPtr peer);
  async::Task<bool> sync_from_untrusted_close_to_peak(HeaderBlock peak, PeerPtr peer);
  async::Task<std::uint32_t> wallet_short_sync_backtrack(HeaderBlock block, PeerPtr peer);
  // The full subscription pass; false when it failed (no height recorded).
  async::Task<bool> long_sync(std::uint32_t target_height, PeerPtr peer, std::uint32_t fork_height, bool rollback);
  async::Task<std::uint32_t> fetch_and_update_weight_proof(PeerPtr peer, HeaderBlock peak);
  bool secondary_sync_running() const;

  // ---- received states ----
  async::Task<void> state_update_received(CoinStateUpdate update, PeerPtr peer);
  async::Task<bool> add_states_from_peer(std::vector<CoinState> states, PeerPtr peer,
                                         std::optional<std::uint32_t> fork_height,
                                         std::optional<std::uint32_t> height, std::optional<bytes32> header_hash);
  void add_state_to_race_cache(const bytes32& header_hash, std::uint32_t height, const CoinState& state);
  // In one write scope: the state manager's rollback, the synced height and
  // the request cache(s) above the fork. Raises (and undoes) on failure.
  async::Task<void> perform_atomic_rollback(std::int64_t fork_height, PeerRequestCache* cache);
  async::Task<bool> validate_received_state_from_peer(CoinState state, PeerPtr peer, PeerRequestCache& cache,
                                                      std::optional<std::uint32_t> fork_height);
  async::Task<bool> validate_block_inclusion(HeaderBlock block, PeerPtr peer, PeerRequestCache& cache);
  async::Task<std::vector<bytes32>> get_puzzle_hashes_to_subscribe();
  async::Task<std::vector<bytes32>> get_coin_ids_to_subscribe();

  // ---- WalletNodeLink ----
  bool is_trusted_peer(const PeerPtr& peer) const override;
  async::Task<std::vector<CoinState>> get_coin_state(std::vector<bytes32> coin_ids, PeerPtr peer,
                                                     std::optional<uint32> fork_height) override;
  async::Task<std::vector<CoinState>> fetch_children(bytes32 coin_id, PeerPtr peer,
                                                     std::optional<uint32> fork_height) override;
  async::Task<CoinSpend> fetch_coin_spend_for_coin_state(CoinState state, PeerPtr peer) override;
  async::Task<uint64> get_timestamp_for_height(uint32 height) override;
  void subscribe_to_puzzle_hashes(std::vector<bytes32> puzzle_hashes) override;
  void subscribe_to_coin_ids(std::vector<bytes32> coin_ids) override;
  bool has_pending_data_process_items() const override { return queue_.has_pending_data_process_items(); }
  bool has_full_node_peer() const override { return !full_node_peers().empty(); }
  std::optional<std::uint32_t> light_chain_peak_height() const override;
  std::uint32_t finished_sync_up_to() const override;
  std::optional<uint64> latest_timestamp() const override;
  void clean_block_records() override;
  double last_wallet_tx_resend_time() const override { return last_wallet_tx_resend_time_; }
  double wallet_tx_resend_timeout_secs() const override { return wallet_tx_resend_timeout_secs_; }
  void update_ui() override;

  // The node's resend clock, read by the state manager.
  void set_resend_clock(double last_resend_time, double timeout_secs) {
    last_wallet_tx_resend_time_ = last_resend_time;
    wallet_tx_resend_timeout_secs_ = timeout_secs;
  }

  // ---- state (read by the node and tests) ----
  std::unordered_set<bytes32> synced_peers;
  std::unordered_map<bytes32, PeerPeak> node_peaks;
  std::unordered_map<bytes32, std::vector<CoinState>> race_cache;
  std::vector<std::pair<std::uint32_t, bytes32>> race_cache_hashes;
  bool local_node_synced = false;
  bool shut_down = false;

 private:
  bool peer_connected(const PeerPtr& peer) const;
  std::vector<PeerWithTrust> peers_with_trust() const;
  async::Task<void> validate_and_add(std::vector<CoinState> states, PeerPtr peer,
                                     std::shared_ptr<PeerRequestCache> cache,
                                     std::optional<std::uint32_t> fork_height,
                                     std::optional<std::uint32_t> height, std::optional<bytes32> header_hash);
  std::shared_ptr<PeerRequestCache> cache_for(const PeerPtr& peer);
  async::Task<void> secondary_sync(std::uint32_t target_height, PeerPtr peer);
  // Subscribes the peer to every puzzle hash (or coin id) in chunks,
  // repeating while new ones appear, and applies the answers (puzzle-hash
  // states only when new since `fork_height`); false when an application
  // failed.
  async::Task<bool> subscription_pass(bool puzzle_hashes, PeerPtr peer, std::optional<std::uint32_t> fork_height,
                                      std::size_t* count);
  async::Task<void> trusted_sync_body(HeaderBlock peak, std::optional<uint64> timestamp, PeerPtr peer,
                                      std::uint32_t synced_up_to);
  async::Task<void> untrusted_sync_body(std::uint32_t target_height, PeerPtr peer, std::uint32_t fork_height);
  async::Task<std::optional<HeaderBlock>> block_at(std::uint32_t height, PeerPtr peer, PeerRequestCache& cache,
                                                   bool fetch_always);
  async::Task<std::vector<CoinState>> validated(std::vector<CoinState> states, PeerPtr peer,
                                                std::optional<std::uint32_t> fork_height);

  async::Executor ex_;
  std::shared_ptr<const ConsensusConstants> constants_;
  const async::Clock& clock_;
  WalletSyncOptions options_;
  Logger log_{"morv.wallet.wallet_node"};
  std::shared_ptr<MorvServer> server_;
  WalletStateManager* wsm_ = nullptr;
  std::unique_ptr<WalletBlockchain> blockchain_;
  std::unique_ptr<WalletWeightProofHandler> wp_handler_;
  NewPeakQueue queue_;
  std::unordered_map<bytes32, std::shared_ptr<PeerRequestCache>> peer_caches_;
  std::unique_ptr<async::Semaphore> validation_semaphore_;
  std::optional<async::TaskHandle> secondary_sync_task_;
  async::TaskGroup validation_tasks_;
  double last_wallet_tx_resend_time_ = 0;
  double wallet_tx_resend_timeout_secs_ = 1800;
};

}  // namespace morv::wallet
