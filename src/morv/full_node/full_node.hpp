#pragma once
// FullNode: the node object of the full-node service. It owns the chain
// database with its block, coin and hint stores, the Blockchain, the
// mempool, the in-memory node store, the sync state and the wallets'
// subscriptions, and every lock, limit, queue and long-running task of the
// node. It takes blocks, unfinished blocks, signage points, sub-slot ends
// and transactions in, and tells timelords, farmers, wallets and other full
// nodes what changed whenever its peak moves.
//
// Lifecycle: construct -> set_server -> start -> close -> await_closed.
// Everything start creates (database, stores, chain, mempool, locks,
// queue) is absent before it; reaching it earlier is a programming error
// (checked). Loop-only: made, used and destroyed on one event loop.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/async/event.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/full_node/blockchain.hpp"
#include "morv/full_node/full_node_server.hpp"
#include "morv/full_node/limited_semaphore.hpp"
#include "morv/full_node/lock_queue.hpp"
#include "morv/full_node/mempool_manager.hpp"
#include "morv/full_node/subscriptions.hpp"
#include "morv/full_node/sync_store.hpp"
#include "morv/full_node/tx_queue.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/server/service.hpp"
#include "morv/util/json.hpp"
#include "morv/util/log.hpp"

namespace morv {

class DBWrapper2;
class BlockStore;
class CoinStore;
class HintStore;
class FullNodeStore;
class WeightProofHandler;
namespace discovery {
class FullNodePeers;
}

// The hand-over from the locked half of peak processing to the other.
struct PeakPostProcessingResult {
  // Pending transactions the mempool admitted on the new peak.
  std::vector<MempoolManager::NewPeakItem> mempool_peak_result;
  // The end of sub-slot the node store took in on the new peak.
  std::optional<EndOfSubSlotBundle> added_eos;
  // (coin id, hint) of the new blocks.
  std::vector<std::pair<bytes32, Bytes>> hints;
  // Coins whose states go to subscribed wallets.
  std::vector<bytes32> lookup_coin_ids;
};

struct TransactionResponse {
  bytes32 spend_name;
  MempoolInclusionStatus status;
  std::optional<Err> error;
};

// One request waiting for the admission result of a transaction it queued.
struct TransactionWaiter {
  async::Event done;
  std::optional<TransactionResponse> response;
};

// Seams for tests; defaults are the system's.
struct FullNodeDependencies {
  const async::Clock* clock = &async::system_clock();
};

class FullNode : public server::ServiceNode, public std::enable_shared_from_this<FullNode> {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;

  // Transactions in admission at once.
  static constexpr std::size_t kTransactionSlots = 200;
  static constexpr std::size_t kTransactionQueuePeerLimit = 1000;
  static constexpr std::size_t kMaxTransactionResponses = 50;
  // A node whose newest transaction block is older than this is not synced.
  static constexpr std::uint64_t kSyncedWindowSeconds = 420;
  // Unfinished and candidate blocks kept below the peak.
  static constexpr std::uint32_t kKeepBlocksBelowPeak = 50;
  // A block that came without its generator is fetched again at most this
  // often before giving up on it.
  static constexpr int kMaxGeneratorFetches = 1;

  // `config` is the `full_node` section.
  FullNode(async::Executor ex, YAML::Node config, std::filesystem::path root, ConsensusConstants constants,
           FullNodeDependencies dependencies = {});
  ~FullNode() override;
  FullNode(const FullNode&) = delete;
  FullNode& operator=(const FullNode&) = delete;

  // ---- ServiceNode ----
  bool set_server(server::PeerServer& server) override;
  async::Task<void> start() override;
  void close() override;
  async::Task<void> await_closed() override;
  void on_disconnect(const Connection& connection) override;
  void set_state_changed_callback(rpc::StateChangedCallback callback) override;
  // `peak_height`, `peak_hash`, `peak_weight` of the peer's last announced
  // peak (null when none is known).
  void describe_connection(const WSMorvConnection& connection, JsonObject& fields) const override;

  // Another sink for the node's messages (tests; the service sets the
  // MorvServer's).
  void set_server_sink(std::unique_ptr<FullNodeServer> sink);
  void on_connect(const Connection& connection);

  // ---- state ----
  const YAML::Node& config() const { return config_; }
  const ConsensusConstants& constants() const { return constants_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  const Logger& log() const { return log_; }
  const async::Clock& clock() const { return *deps_.clock; }
  bool initialized() const { return initialized_; }
  FullNodeServer& server() const;
  DBWrapper2& db_wrapper() const;
  BlockStore& block_store() const;
  CoinStore& coin_store() const;
  HintStore& hint_store() const;
  Blockchain& blockchain() const;
  MempoolManager& mempool_manager() const;
  // Made by start; null before.
  WeightProofHandler* weight_proof_handler() const { return weight_proof_handler_.get(); }
  // Outbound peer discovery, from start until closed; null without a
  // MorvServer or when it could not be built.
  discovery::FullNodePeers* full_node_peers() const { return full_node_peers_.get(); }
  FullNodeStore& full_node_store() const { return *full_node_store_; }
  SyncStore& sync_store() { return sync_store_; }
  PeerSubscriptions& subscriptions() { return subscriptions_; }
  LockClient& blockchain_lock_high_priority() const;
  LockClient& blockchain_lock_low_priority() const;
  async::Mutex& timelord_lock() { return timelord_lock_; }
  // Bounds on the peer handlers: new peaks (2 at once, 20 waiting) and
  // compact proofs (4 at once, 20 waiting).
  LimitedSemaphore& new_peak_sem() const;
  LimitedSemaphore& compact_vdf_sem() const;
  TransactionQueue& transaction_queue() const;
  const std::deque<TransactionResponse>& transaction_responses() const { return transaction_responses_; }
  // Registers a wait for the next admission result of `spend_name`; the
  // waiter's event is set with the result. Register before queueing, and
  // remove the waiter when giving up on it.
  std::shared_ptr<TransactionWaiter> add_transaction_waiter(const bytes32& spend_name);
  void remove_transaction_waiter(const bytes32& spend_name, const std::shared_ptr<TransactionWaiter>& waiter);
  const std::array<double, 256>& signage_point_times() const { return signage_point_times_; }
  void set_simulator_transaction_callback(std::function<async::Task<void>(bytes32)> callback) {
    simulator_transaction_callback_ = std::move(callback);
  }

  void state_changed(const std::string& change, Json data = Json());

  // True on a simulator network; otherwise when not syncing and the newest
  // transaction block at or below the peak is at most 420 s old.
  async::Task<bool> synced();

  // ---- peak processing ----
  // The locked half: node store, hints, mempool. Runs inside the hold of
  // the high-priority blockchain lock that added the block.
  // `origin` is the node id of the peer that sent the block (none for our
  // own blocks and at start).
  async::Task<PeakPostProcessingResult> peak_post_processing(FullBlockPtr block, StateChangeSummary summary,
                                                             std::optional<bytes32> origin);
  // The other half, after the lock: announcements to full nodes,
  // timelords and wallets.
  async::Task<void> peak_post_processing_2(FullBlockPtr block, std::optional<bytes32> origin,
                                           StateChangeSummary summary, PeakPostProcessingResult result);
  // The timelord peak message for `peak_block` (the full peak when null) to
  // `peer`, or to every timelord when null. Nothing without a peak.
  async::Task<void> send_peak_to_timelords(FullBlockPtr peak_block, Connection peer);
  void send_peak_to_wallets();
  // coin_state_update to every connected wallet that follows a changed coin.
  async::Task<void> update_wallets(StateChangeSummary summary, std::vector<std::pair<bytes32, Bytes>> hints,
                                   std::vector<bytes32> lookup_coin_ids);

  // ---- chain material ----
  // Validates and adds a block with peak processing and announcements.
  // Throws ConsensusError for an invalid block.
  async::Task<void> add_block(FullBlockPtr block, Connection peer, bool raise_on_disconnected = false);
  // `block_bytes`, when given, is the block's encoding as received.
  async::Task<void> add_unfinished_block(UnfinishedBlock block, Connection peer, bool farmed_block,
                                         std::optional<Bytes> block_bytes);
  async::Task<void> add_unfinished_block(UnfinishedBlock block, Connection peer, bool farmed_block = false) {
    return add_unfinished_block(std::move(block), std::move(peer), farmed_block, std::nullopt);
  }
  async::Task<void> new_infusion_point_vdf(NewInfusionPointVDF request, Connection timelord_peer);
  async::Task<void> signage_point_post_processing(RespondSignagePoint request, std::optional<bytes32> origin,
                                                  std::optional<EndOfSubSlotBundle> ip_sub_slot);
  // (message to send back to the peer, added).
  async::Task<std::pair<std::optional<Message>, bool>> add_end_of_sub_slot(EndOfSubSlotBundle bundle,
                                                                           Connection peer);
  bool has_valid_pool_sig(const FullBlock& block) const;
  bool has_valid_pool_sig(const UnfinishedBlock& block) const;

  // ---- sync ----
  // A full node announced a peak: recorded, and when it is heavier than
  // ours, caught up by a backtrack or batch sync (or the long sync).
  // Failures of a short sync propagate (the handler closes the link).
  async::Task<void> new_peak(NewPeak request, Connection peer);
  // Fetches blocks backwards from `target_height` until one connects to
  // our chain (at most down to peak_height - 5), then adds them oldest
  // first. True when they connected.
  async::Task<bool> short_sync_backtrack(Connection peer, std::uint32_t peak_height, std::uint32_t target_height,
                                         bytes32 target_unfinished_hash);
  // Fetches and adds blocks forwards from `start_height` to
  // `target_height` in batches. False when the chain at start_height is not
  // ours (a deep fork).
  async::Task<bool> short_sync_batch(Connection peer, std::uint32_t start_height, std::uint32_t target_height);
  // Pre-validates and adds consecutive blocks; the caller holds the
  // high-priority blockchain lock. (success, summary of the peak change).
  async::Task<std::pair<bool, std::optional<StateChangeSummary>>> add_block_batch(
      std::vector<FullBlockPtr> blocks, Connection peer, std::optional<uint32> fork_point,
      std::optional<std::vector<SubEpochSummary>> wp_summaries);
  // The long sync: collects peers' peaks, validates a weight proof of the
  // heaviest, downloads the chain from the proof's fork point, and ends in
  // finish_sync however it went (unless the node stops). One at a time.
  async::Task<void> sync();
  // The download of a long sync: batches fetched from the peers holding
  // `peak_hash` while earlier ones are validated and added. The caller
  // holds the high-priority blockchain lock.
  async::Task<void> sync_from_fork_point(std::uint32_t fork_point_height, std::uint32_t target_peak_height,
                                        bytes32 peak_hash, std::vector<SubEpochSummary> summaries);
  // The open full-node connections known to hold the block.
  std::vector<Connection> get_peers_with_peak(const bytes32& peak_hash) const;

  // ---- compact proofs ----
  // Asks bluebox timelords every `interval` for compact proofs of up to
  // `target_uncompact_proofs` proofs of random old main-chain blocks;
  // waits while syncing. Started by start when send_uncompact_interval is
  // not 0.
  async::Task<void> broadcast_uncompact_blocks(std::chrono::seconds interval, std::size_t target_uncompact_proofs,
                                               bool sanitize_weight_proof_only);
  // A timelord's compact proof: stored and announced to full nodes when it
  // compacts a stored proof.
  async::Task<void> add_compact_proof_of_time(RespondCompactProofOfTime request);
  // A peer's announcement: the proof is fetched from it (10 s) when one of
  // our blocks still needs it.
  async::Task<void> new_compact_vdf(NewCompactVDF request, Connection peer);
  // The compact proof a peer asks for, when we hold it.
  async::Task<std::optional<RespondCompactVDF>> request_compact_vdf(RequestCompactVDF request, Connection peer);
  // A peer's compact proof: stored and announced to the other full nodes.
  async::Task<void> add_compact_vdf(RespondCompactVDF request, Connection peer);

  // ---- transactions ----
  // `tx_bytes`, when given, is the bundle's encoding. `test` skips the
  // synced test. Refusals are results; only failures of ours throw.
  async::Task<std::pair<MempoolInclusionStatus, std::optional<Err>>> add_transaction(
      SpendBundle transaction, bytes32 spend_name, Connection peer, bool test, std::optional<Bytes> tx_bytes);
  async::Task<std::pair<MempoolInclusionStatus, std::optional<Err>>> add_transaction(
      SpendBundle transaction, bytes32 spend_name, Connection peer, bool test = false) {
    return add_transaction(std::move(transaction), spend_name, std::move(peer), test, std::nullopt);
  }

 private:
  async::Task<void> start_steps();
  async::Task<void> add_block_inner(FullBlockPtr block, Connection peer, bool raise_on_disconnected,
                                    int fetches_left);
  async::Task<void> handle_transactions();
  async::Task<void> handle_one_transaction(TransactionQueueEntry entry, async::Semaphore::Guard permit);
  async::Task<void> connected(Connection connection);
  async::Task<void> locked_peak_processing(LockClient::Held held, FullBlockPtr block, StateChangeSummary summary,
                                           std::optional<bytes32> origin,
                                           std::shared_ptr<std::optional<PeakPostProcessingResult>> out);
  void require_started() const;
  // Weight-proof segments: all missing ones once at start, the previous
  // sub-epoch's after a block that includes a summary.
  void start_weight_proofs();
  // The end of a long sync: sync mode off, the full peak processing of
  // the reached peak, and its weight proof made ahead.
  async::Task<void> finish_sync();
  void after_summary_block(const bytes32& header_hash);

  async::Executor ex_;
  YAML::Node config_;
  std::filesystem::path root_;
  ConsensusConstants constants_;
  FullNodeDependencies deps_;
  Logger log_;
  std::filesystem::path db_path_;

  std::unique_ptr<FullNodeServer> server_;
  std::unique_ptr<discovery::FullNodePeers> full_node_peers_;
  std::function<std::unique_ptr<discovery::FullNodePeers>()> make_discovery_;
  std::unique_ptr<FullNodeStore> full_node_store_;
  SyncStore sync_store_;
  PeerSubscriptions subscriptions_;
  async::Mutex timelord_lock_;
  async::Semaphore add_transaction_semaphore_{kTransactionSlots};
  std::unique_ptr<LimitedSemaphore> new_peak_sem_;
  std::unique_ptr<LimitedSemaphore> compact_vdf_sem_;

  // Made by start.
  std::unique_ptr<DBWrapper2> db_wrapper_;
  std::unique_ptr<BlockStore> block_store_;
  std::unique_ptr<HintStore> hint_store_;
  std::unique_ptr<CoinStore> coin_store_;
  std::unique_ptr<Blockchain> blockchain_;
  std::unique_ptr<MempoolManager> mempool_manager_;
  // Shared so that its deleter is made where the type is complete.
  std::shared_ptr<WeightProofHandler> weight_proof_handler_;
  std::unique_ptr<LockQueue> blockchain_lock_queue_;
  std::unique_ptr<LockClient> lock_high_;
  std::unique_ptr<LockClient> lock_low_;
  std::unique_ptr<TransactionQueue> transaction_queue_;
  std::deque<TransactionResponse> transaction_responses_;
  std::unordered_multimap<bytes32, std::shared_ptr<TransactionWaiter>> transaction_waiters_;
  std::array<double, 256> signage_point_times_{};

  bool initialized_ = false;
  rpc::StateChangedCallback state_changed_callback_;
  std::function<async::Task<void>(bytes32)> simulator_transaction_callback_;

  std::optional<async::TaskHandle> transaction_consumer_;
  std::optional<async::TaskHandle> wp_init_task_;
  std::optional<async::TaskHandle> segment_task_;
  std::optional<async::TaskHandle> uncompact_task_;
  std::optional<async::TaskHandle> sync_task_;
  // Pending "peer_changed_peak" refreshes (at most 3).
  async::TaskGroup ui_refresh_tasks_;
  std::optional<async::TaskHandle> profiler_task_;
  std::optional<async::TaskHandle> memory_profiler_task_;
  async::TaskGroup transaction_tasks_;
  async::TaskGroup background_tasks_;
};

}  // namespace morv
