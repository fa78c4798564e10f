// FullNode: catching up with peers' peaks. Announcements are recorded in
// the sync store; a node a few blocks behind fetches the new blocks
// backwards until they connect (backtrack sync), one further behind fetches
// batches forwards (batch sync), and one far behind runs the long sync: it
// validates a weight proof of the heaviest peak its peers hold and
// downloads the chain from the proof's fork point in batches, fetching from
// several peers while it validates.

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "morv/async/mutex.hpp"
#include "morv/async/queue.hpp"
#include "morv/async/timeout.hpp"
#include "morv/diagnostics/task_timing.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/full_node/hint_store.hpp"
#include "morv/full_node/weight_proof.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/util/config.hpp"
#include "morv/util/exceptions.hpp"

namespace morv {
namespace {

using K = ProtocolMessageTypes;

// How long a peer gets for one block or one batch of a short sync.
constexpr std::chrono::seconds kShortSyncRequestTimeout{60};
// How long a syncing node waits for a peer's copy of the target block.
constexpr std::chrono::seconds kTargetBlockTimeout{10};
// A backtrack sync fetches down to this far below our peak.
constexpr std::int64_t kBacktrackDepth = 5;
// A batch sync starts this far below our peak.
constexpr std::uint32_t kBatchSyncOverlap = 6;
// Pending "peer_changed_peak" refreshes, and the wait before each.
constexpr std::size_t kMaxUiRefreshTasks = 3;
constexpr std::chrono::milliseconds kUiRefreshDelay{1500};

// A missing reply counts as the wrong kind, so callers that only test this treat a timeout and an
// unexpected message alike. Callers that must tell the two apart test the optional first.
bool is_kind(const std::optional<Message>& reply, ProtocolMessageTypes kind) {
  return reply && reply->type.value() == static_cast<std::uint8_t>(kind);
}

// Holds a plain pointer to the node across the sleep, so the node must outlive the task. new_peak
// spawns it only while fewer than three are pending, so a burst of new hashes leads to a few
// events, not one per hash.
async::Task<void> refresh_ui_later(FullNode* node) {
  co_await async::sleep(kUiRefreshDelay);
  node->state_changed("peer_changed_peak");
}

// Gives one short sync of a peer back however it ends.
struct BacktrackCount {
  SyncStore& store;
  bytes32 peer_id;
  ~BacktrackCount() {
    // The entry is erased at zero, not left there, because short_sync_batch tests the map with
    // contains(): a leftover zero would make it believe that a backtrack with this peer is still
    // running.
    auto it = store.backtrack_syncing.find(peer_id);
    if (it != store.backtrack_syncing.end() && --it->second <= 0) store.backtrack_syncing.erase(it);
  }
};
// Takes the peer out of the batch set when the coroutine frame goes, by return or by exception. It
// must be made only after the caller has put the peer in itself, or it would remove the mark of
// another running sync.
struct BatchMark {
  SyncStore& store;
  bytes32 peer_id;
  ~BatchMark() { store.batch_syncing.erase(peer_id); }
};

}  // namespace

// Records the announcement first, whatever follows, since the sync store's view of who holds which
// peak feeds the long sync. Then it picks the cheapest way to catch up and falls through to the
// next when one reports that the chains did not connect. An exception from a short sync leaves
// this method, so no heavier method is tried for that announcement.
async::Task<void> FullNode::new_peak(NewPeak request, Connection peer) {
  MORV_TIMED_SCOPE();
  const bytes32 peer_id = peer->peer_node_id();
  const bool seen = sync_store_.seen_header_hash(request.header_hash);
  sync_store_.peer_has_block(request.header_hash, peer_id, request.weight, request.height, true);
  if (!seen) {
    if (ui_refresh_tasks_.size() < kMaxUiRefreshTasks)
      ui_refresh_tasks_.spawn(ex_, "peer changed peak", refresh_ui_later(this));
  }

  if (blockchain_->contains_block(request.header_hash)) co_return;
  const std::optional<BlockRecord> peak = blockchain_->get_peak();
  // Only a strictly heavier own peak ends the matter. With our weight at 1000, an announced 999
  // stops here, while a different block of weight 1000 goes on.
  if (peak && peak->weight > request.weight) co_return;

  // While a long sync is downloading, no other sync is started from here; each path in this branch
  // returns. The peer's own peak may differ from the target, so it is asked for the target's
  // height and compared by hash.
  if (sync_store_.get_sync_mode()) {
    // Only find out whether the peer holds the target, for the download.
    const std::optional<PeerPeak> target = sync_store_.target_peak();
    if (!target || target->header_hash == request.header_hash) co_return;
    const std::vector<bytes32> target_hash{target->header_hash};
    if (sync_store_.get_peers_that_have_peak(target_hash).contains(peer_id)) co_return;
    // The request leaves out the transactions, because only the header hash of the answer is used.
    auto ask = peer->call_api<K::request_block>(RequestBlock{target->height, false}, kTargetBlockTimeout);
    const std::optional<Message> reply = co_await std::move(ask);
    if (!is_kind(reply, K::respond_block)) co_return;
    const RespondBlock block = RespondBlock::from_bytes(reply->data);
    // Any block at that height would not do: only the target itself.
    if (block.block.header_hash() == target->header_hash)
      sync_store_.peer_has_block(target->header_hash, peer_id, target->weight, target->height, false);
    co_return;
  }

  // Without a peak our height counts as 0. With the default thresholds and our peak at 1000,
  // heights up to 1020 try the backtrack, heights up to 1299 the batch sync, and 1300 or more go
  // to the long sync. The sums are made in 64 bits so that they cannot wrap.
  const std::uint32_t height = request.height.value();
  const std::uint32_t own = peak ? peak->height.value() : 0;
  const auto short_threshold = config_get<std::uint32_t>(config_, "short_sync_blocks_behind_threshold", 20);
  const auto sync_threshold = config_get<std::uint32_t>(config_, "sync_blocks_behind_threshold", 300);

  if (static_cast<std::uint64_t>(height) <= static_cast<std::uint64_t>(own) + short_threshold) {
    const bool connected =
        co_await short_sync_backtrack(peer, own, height, request.unfinished_reward_block_hash);
    if (connected) co_return;
  }
  // A chain this short is fetched from height 0 instead of through a weight proof. The result is
  // not needed: a start of 0 skips the connection check, which is the one source of a false
  // result.
  if (height < constants_.WEIGHT_PROOF_RECENT_BLOCKS.value()) {
    log_.info("Doing batch sync, no backup");
    co_await short_sync_batch(peer, 0, height);
    co_return;
  }
  if (static_cast<std::uint64_t>(height) < static_cast<std::uint64_t>(own) + sync_threshold) {
    // Starting a little below our peak lets a shallow fork still connect. A peak at 100 gives 94;
    // a peak at 6 or lower gives 0, as the plain subtraction would wrap below zero.
    const std::uint32_t start = own > kBatchSyncOverlap ? own - kBatchSyncOverlap : 0;
    const bool connected = co_await short_sync_batch(peer, start, height);
    if (connected) co_return;
  }
  // The handle of a finished sync stays in sync_task_, so done() is what tells a running sync from
  // an old one that may be replaced.
  if (sync_task_ && !sync_task_->done()) {
    log_.debug("already in long sync");
    co_return;
  }
  sync_task_ = async::spawn_logged(ex_, "long sync", sync());
}

// Fetches single blocks from the target downwards and keeps them in memory until one has a parent
// in our chain; only then are they added. False means that the depth limit was reached first and
// nothing was added. A timeout or a wrong reply throws. True says that the blocks connected, not
// that each was accepted.
async::Task<bool> FullNode::short_sync_backtrack(Connection peer, std::uint32_t peak_height,
                                                 std::uint32_t target_height, bytes32 target_unfinished_hash) {
  MORV_TIMED_SCOPE();
  const bytes32 peer_id = peer->peer_node_id();
  // A count and not a flag, since several announcements from one peer can run this method at the
  // same time while each waits for replies. The peer stays marked until the last of them ends.
  ++sync_store_.backtrack_syncing[peer_id];
  BacktrackCount count{sync_store_, peer_id};

  std::vector<FullBlockPtr> blocks;
  bool found = false;
  // Signed arithmetic keeps this right near the start of the chain: a peak at 3 gives -2, and the
  // h >= 0 test then ends the loop. With our peak at 100 and a target of 102, the blocks 102 down
  // to 96 are tried, seven at most.
  const std::int64_t lowest = static_cast<std::int64_t>(peak_height) - kBacktrackDepth;
  for (std::int64_t h = target_height; h > lowest && h >= 0; --h) {
    // The target's generator may come from its unfinished block held here.
    const bool with_transactions =
        h != target_height || !full_node_store_->get_unfinished_block(target_unfinished_hash);
    auto ask = peer->call_api<K::request_block>(RequestBlock{uint32(static_cast<std::uint32_t>(h)), with_transactions},
                                                kShortSyncRequestTimeout);
    const std::optional<Message> reply = co_await std::move(ask);
    if (!reply)
      throw std::runtime_error(fmt::format("Failed to fetch block {} from {}, timed out", h, peer->get_peer_logging()));
    if (!is_kind(reply, K::respond_block))
      throw std::runtime_error(
          fmt::format("Failed to fetch block {} from {}, wrong type {}", h, peer->get_peer_logging(), reply->type));
    auto block = std::make_shared<const FullBlock>(RespondBlock::from_bytes(reply->data).block);
    const bytes32 prev = block->prev_header_hash();
    blocks.push_back(std::move(block));
    // The block at height 0 has no parent in the chain to look for, so reaching it counts as
    // connected.
    if (blockchain_->contains_block(prev) || h == 0) {
      found = true;
      break;
    }
  }
  if (found) {
    // The list was filled from newest to oldest, so it is walked backwards: each block's parent
    // must be in the chain before the block itself is added.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) co_await add_block(*it, peer);
  }
  co_return found;
}

// Returns false only when the peer's chain forks off below start_height, which tells new_peak to
// go on to the long sync. A failed request or an invalid batch throws instead. Batches that were
// added before the failure stay in the chain.
async::Task<bool> FullNode::short_sync_batch(Connection peer, std::uint32_t start_height,
                                             std::uint32_t target_height) {
  MORV_TIMED_SCOPE();
  const bytes32 peer_id = peer->peer_node_id();
  // A peer already busy with a short sync gives true, so that new_peak stops instead of starting a
  // long sync. Nothing is awaited between this test and the insert below, so two batch syncs with
  // the same peer cannot both get past it.
  if (sync_store_.backtrack_syncing.contains(peer_id) || sync_store_.batch_syncing.contains(peer_id)) co_return true;
  sync_store_.batch_syncing.insert(peer_id);
  BatchMark mark{sync_store_, peer_id};
  log_.info("Starting batch short sync from {} to height {}", start_height, target_height);

  // One block is fetched as a probe before any batch. For a start of 94 the peer's block 94 must
  // have a parent that we hold; if not, the fork is deeper than the overlap and the batches would
  // not connect.
  if (start_height > 0) {
    auto ask = peer->call_api<K::request_block>(RequestBlock{uint32(start_height), false}, kShortSyncRequestTimeout);
    const std::optional<Message> reply = co_await std::move(ask);
    if (!is_kind(reply, K::respond_block))
      throw std::runtime_error(
          fmt::format("Error short batch syncing, could not fetch block at height {}", start_height));
    const RespondBlock first = RespondBlock::from_bytes(reply->data);
    if (!blockchain_->contains_block(first.block.prev_header_hash())) {
      log_.info("Batch syncing stopped, this is a deep chain");
      co_return false;
    }
  }

  // Segments are made again after the next block with a summary.
  async::cancel_task_safe(segment_task_, &log_);

  const std::uint32_t batch_size = constants_.MAX_BLOCK_COUNT_PER_REQUESTS.value();
  // Each request ends at the height where the next one starts: with a batch size of 32 and a
  // target of 70, the ranges are 0-32, 32-64 and 64-70. add_block_batch drops blocks at the front
  // that are already held, so a shared height does no harm. The 64-bit counter cannot wrap past
  // the target.
  for (std::uint64_t b = start_height; b < target_height; b += batch_size) {
    const auto from = static_cast<std::uint32_t>(b);
    const auto to = static_cast<std::uint32_t>(std::min<std::uint64_t>(target_height, b + batch_size));
    auto ask = peer->call_api<K::request_blocks>(RequestBlocks{uint32(from), uint32(to), true},
                                                 kShortSyncRequestTimeout);
    const std::optional<Message> reply = co_await std::move(ask);
    if (!is_kind(reply, K::respond_blocks))
      throw std::runtime_error(fmt::format("Error short batch syncing, invalid/no response for {}-{}", from, to));
    std::vector<FullBlockPtr> blocks;
    for (FullBlock& block : RespondBlocks::from_bytes(reply->data).blocks)
      blocks.push_back(std::make_shared<const FullBlock>(std::move(block)));

    // Taken after the download, so that a slow peer does not hold up other work on the chain. It
    // is kept through the peak processing, so that the summary still describes the current peak,
    // and released before the next request.
    auto held = co_await lock_high_->acquire();
    auto [success, summary] = co_await add_block_batch(std::move(blocks), peer, std::nullopt, std::nullopt);
    if (!success)
      throw std::runtime_error(fmt::format("Error short batch syncing, failed to validate blocks {}-{}", from, to));
    if (summary) {
      FullBlockPtr peak_block = co_await blockchain_->get_full_peak();
      // C++ does not allow co_await inside a catch handler, so the exception is stored here and
      // the recovery, which has to await, runs after the block. The other stored exceptions in
      // these functions serve the same purpose.
      std::exception_ptr failure;
      try {
        auto result = co_await peak_post_processing(peak_block, *summary, peer_id);
        co_await peak_post_processing_2(peak_block, peer_id, *summary, std::move(result));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // The node store and the mempool follow the chain's peak however
        // the announcements went.
        const std::optional<BlockRecord> now_peak = blockchain_->get_peak();
        FullBlockPtr now_block = co_await blockchain_->get_full_peak();
        if (now_peak && now_block) {
          const std::uint32_t h = now_peak->height.value();
          // A minimal summary for the current peak: the fork height is one below it and the lists
          // are empty, so a peak at 500 gives 499. At height 0 the fork height stays 0, since the
          // subtraction would wrap.
          StateChangeSummary again{*now_peak, uint32(h == 0 ? 0 : h - 1), {}, {}, {}};
          co_await peak_post_processing(now_block, std::move(again), std::nullopt);
        }
        // The recovery does not turn the failure into a success: the caller still gets the first
        // exception, and no more batches are fetched.
        std::rethrow_exception(failure);
      }
    }
    held.release();
    log_.info("Added blocks {}-{}", from, to);
  }
  co_return true;
}

// Pre-validates the whole batch, then adds its blocks one by one and folds their peak changes into
// one summary. The flag tells whether the batch went through; the summary is empty when the peak
// did not move. Both callers hold lock_high_ while it runs. Blocks must come in ascending order,
// each building on the one before it.
async::Task<std::pair<bool, std::optional<StateChangeSummary>>> FullNode::add_block_batch(
    std::vector<FullBlockPtr> blocks, Connection peer, std::optional<uint32> fork_point,
    std::optional<std::vector<SubEpochSummary>> wp_summaries) {
  MORV_TIMED_SCOPE();
  using Result = std::pair<bool, std::optional<StateChangeSummary>>;
  const std::string peer_name = peer ? peer->get_peer_logging() : std::string("None");
  // Only the held blocks at the front are dropped, up to the first new one. If the batch covers 94
  // to 126 and we hold its blocks up to 100, it now begins at 101. A batch that is held completely
  // succeeds without a summary.
  auto first_new = std::find_if(blocks.begin(), blocks.end(),
                                [this](const FullBlockPtr& b) { return !blockchain_->contains_block(b->header_hash()); });
  blocks.erase(blocks.begin(), first_new);
  if (blocks.empty()) co_return Result{true, std::nullopt};

  const auto started = std::chrono::steady_clock::now();
  const std::uint32_t first_height = blocks.front()->height().value();
  const std::size_t count = blocks.size();
  PreValidationOptions options;
  options.validate_signatures = true;
  options.wp_summaries = std::move(wp_summaries);
  // Pre-validation takes a vector of its own, while the blocks are needed again when they are
  // added. The copy duplicates shared pointers, not block data.
  std::vector<FullBlockPtr> to_check = blocks;
  const std::vector<PreValidationResult> results =
      co_await blockchain_->pre_validate_blocks_multiprocessing(std::move(to_check), {}, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string timing = fmt::format("Block pre-validation time: {:.2f} seconds ({} blocks, start height: {})",
                                         seconds, count, first_height);
  if (seconds > 10)
    log_.warning("{}", timing);
  else
    log_.info("{}", timing);
  // A single error refuses the whole batch before any of its blocks has been added.
  for (const PreValidationResult& r : results) {
    if (!r.error) continue;
    const std::optional<Err> error = err_from_value(r.error->value());
    log_.error("Invalid block from peer: {} {}", peer_name, error ? err_name(*error) : std::string_view("UNKNOWN"));
    co_return Result{false, std::nullopt};
  }
  // Results are matched to blocks by position below, so a differing count must stop here before
  // results[i] is read.
  if (results.size() != blocks.size()) throw std::logic_error("pre-validation gave a result per block");

  std::optional<StateChangeSummary> merged;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The caller's fork point is passed until a block of this batch changes the peak. From then on
    // the new blocks extend that peak, and the old fork point no longer describes where they
    // attach.
    std::optional<uint32> fork = merged ? std::nullopt : fork_point;
    const AddBlockOutcome outcome = co_await blockchain_->add_block(blocks[i], results[i], fork);
    // Blocks added earlier in the batch stay in the chain, and the summary gathered so far goes
    // back with the failure. Other results, such as a valid block that does not become the peak,
    // carry on.
    if (outcome.result == AddBlockResult::INVALID_BLOCK || outcome.result == AddBlockResult::DISCONNECTED_BLOCK) {
      if (outcome.error)
        log_.error("Error: {}, Invalid block from peer: {} ", err_name(*outcome.error), peer_name);
      co_return Result{false, std::move(merged)};
    }
    // The weight proof's segments of the sub-epoch a summary closed.
    if (weight_proof_handler_ && blockchain_->contains_block(blocks[i]->header_hash()) &&
        blockchain_->block_record(blocks[i]->header_hash()).sub_epoch_summary_included)
      co_await weight_proof_handler_->create_prev_sub_epoch_segments();
    if (!outcome.state_change_summary) continue;
    const StateChangeSummary& s = *outcome.state_change_summary;
    // The merged summary covers the batch as one step: the newest peak, the lowest fork height,
    // and the lists appended in block order. Three blocks with fork heights 99, 100 and 101 give a
    // fork height of 99.
    if (!merged) {
      merged = s;
      continue;
    }
    merged->peak = s.peak;
    merged->fork_height = uint32(std::min(merged->fork_height.value(), s.fork_height.value()));
    merged->rolled_back_records.insert(merged->rolled_back_records.end(), s.rolled_back_records.begin(),
                                       s.rolled_back_records.end());
    merged->new_npc_results.insert(merged->new_npc_results.end(), s.new_npc_results.begin(), s.new_npc_results.end());
    merged->new_rewards.insert(merged->new_rewards.end(), s.new_rewards.begin(), s.new_rewards.end());
  }
  if (merged) state_changed("new_peak");
  co_return Result{true, std::move(merged)};
}

// ---- long sync ----

namespace {

// A long sync waits this long for peers' peaks (rounds of 0.1 s), unless
// this many peers hold one of them.
constexpr int kPeakWaitRounds = 300;
constexpr std::chrono::milliseconds kPeakWaitRound{100};
constexpr std::size_t kEnoughPeers = 3;
// Bans for a bad weight proof or an invalid batch.
constexpr int kSyncBanSeconds = 600;
// How long a peer gets for one batch of the download, and for the block
// after our peak when the fork point is checked.
constexpr std::chrono::seconds kBatchTimeout{30};
constexpr std::chrono::seconds kNextBlockTimeout{60};
// Batches fetched ahead of validation at most.
constexpr std::size_t kBatchesAhead = 4;

// Whether the peer's block at `height` builds on our peak.
async::Task<bool> node_next_block_check(std::shared_ptr<WSMorvConnection> peer, std::uint32_t height,
                                        const Blockchain* chain) {
  auto ask = peer->call_api<K::request_block>(RequestBlock{uint32(height), true}, kNextBlockTimeout);
  const std::optional<Message> reply = co_await std::move(ask);
  if (!is_kind(reply, K::respond_block)) co_return false;
  const RespondBlock block = RespondBlock::from_bytes(reply->data);
  // The peak is read after the reply has come, so the comparison uses the chain as it is then.
  // Without a peak the answer is false.
  const std::optional<BlockRecord> peak = chain->get_peak();
  co_return peak && block.block.prev_header_hash() == peak->header_hash;
}

// A weight proof's fork point is a sub-epoch boundary; when it is the third
// newest of ours, our chain may well be the start of the peers' one: then
// the download starts at our peak when a peer's next block builds on it.
async::Task<std::uint32_t> check_fork_next_block(const Blockchain* chain, std::uint32_t fork_point_height,
                                                 std::vector<std::shared_ptr<WSMorvConnection>> peers) {
  const std::vector<uint32> ses_heights = chain->get_ses_heights();
  const std::optional<uint32> peak_height = chain->get_peak_height();
  // The size test must come first, as it keeps the index below from wrapping. With summaries at
  // 400, 800, 1200 and 1600 the third newest is 800. If the fork point is also 800 and our peak is
  // at 1700, peers are asked for block 1701, and a match moves the start from 800 to 1700.
  if (ses_heights.size() <= 2 || !peak_height ||
      ses_heights[ses_heights.size() - 3].value() != fork_point_height)
    co_return fork_point_height;
  const std::uint32_t next = peak_height->value() + 1;
  for (const auto& peer : peers) {
    if (peer->closed()) continue;
    const bool builds = co_await node_next_block_check(peer, next, chain);
    if (builds) co_return peak_height->value();
  }
  co_return fork_point_height;
}

// One downloaded batch on its way from the fetcher to the validator; no
// peer marks the end. The slot is given back once the batch is added.
struct SyncBatch {
  std::shared_ptr<WSMorvConnection> peer;
  std::vector<FullBlockPtr> blocks;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  async::Semaphore::Guard slot;
};

// What the fetcher and the validator of one download share.
struct SyncDownload {
  // Before the queue: queued batches give their slots back when dropped.
  async::Semaphore slots{kBatchesAhead};
  async::Queue<SyncBatch> batches;
};

}  // namespace

// The sync store may still list holders that have since disconnected, so its answer is matched
// against the open connections. The result is empty when nobody holds the peak or when there is no
// server.
std::vector<FullNode::Connection> FullNode::get_peers_with_peak(const bytes32& peak_hash) const {
  const std::vector<bytes32> hashes{peak_hash};
  const std::unordered_set<bytes32> holders = sync_store_.get_peers_that_have_peak(hashes);
  std::vector<Connection> out;
  if (holders.empty() || !server_) return out;
  for (const Connection& c : server_->get_connections(NodeType::FULL_NODE))
    if (holders.contains(c->peer_node_id())) out.push_back(c);
  return out;
}

namespace {

// Asks one peer for the sync target and records it as a holder when it
// has it.
async::Task<void> ask_for_target(FullNode* node, std::shared_ptr<WSMorvConnection> peer, PeerPeak target) {
  auto ask = peer->call_api<K::request_block>(RequestBlock{target.height, true}, kTargetBlockTimeout);
  const std::optional<Message> reply = co_await std::move(ask);
  if (!is_kind(reply, K::respond_block)) co_return;
  const RespondBlock block = RespondBlock::from_bytes(reply->data);
  if (block.block.header_hash() == target.header_hash)
    node->sync_store().peer_has_block(target.header_hash, peer->peer_node_id(), target.weight, target.height,
                                      false);
}

// Closes a peer that failed the sync; banned for `ban_seconds`.
async::Task<void> close_peer(std::shared_ptr<WSMorvConnection> peer, int ban_seconds) {
  co_await peer->close(ban_seconds);
}

// The fetcher of a download: each batch from the first peer, in random
// order, that sends it; a peer that does not answer in time is closed. Ends
// at the target, when no peer delivers a batch, or on a failure, always with
// the end marker.
async::Task<void> fetch_batches(FullNode* node, std::shared_ptr<SyncDownload> download,
                                std::uint32_t fork_point_height, std::uint32_t target_peak_height, bytes32 peak_hash) {
  using Connection = FullNode::Connection;
  SyncStore& sync_store = node->sync_store();
  std::vector<Connection> peers = node->get_peers_with_peak(peak_hash);
  const std::uint32_t batch_size = node->constants().MAX_BLOCK_COUNT_PER_REQUESTS.value();
  std::mt19937_64 rng(std::random_device{}());
  std::uint32_t start = fork_point_height;
  std::uint32_t end = fork_point_height;
  std::exception_ptr failure;
  try {
    for (std::uint64_t b = fork_point_height; b < target_peak_height; b += batch_size) {
      start = static_cast<std::uint32_t>(b);
      end = static_cast<std::uint32_t>(std::min<std::uint64_t>(target_peak_height, b + batch_size));
      // The slot is taken before the request, so at most four batches are in flight or waiting to
      // be added. When validation is slower than the network, the fetcher pauses here and memory
      // use stays bounded.
      async::Semaphore::Guard slot = co_await download->slots.acquire();
      // Peers that gained or lost the target during the download are picked up at the next batch.
      // There is no await between reading the list and clearing the flag, so no change can slip in
      // between.
      if (sync_store.peers_changed.is_set()) {
        peers = node->get_peers_with_peak(peak_hash);
        sync_store.peers_changed.clear();
      }
      std::shuffle(peers.begin(), peers.end(), rng);
      bool fetched = false;
      for (const Connection& peer : peers) {
        if (peer->closed()) continue;
        auto ask = peer->call_api<K::request_blocks>(RequestBlocks{uint32(start), uint32(end), true}, kBatchTimeout);
        const std::optional<Message> reply = co_await std::move(ask);
        // Silence closes the connection without a ban time, whereas a reply of another kind only
        // moves on to the next peer and leaves this one available for later batches.
        if (!reply) {
          co_await close_peer(peer, 0);
          continue;
        }
        if (!is_kind(reply, K::respond_blocks)) continue;
        // The slot moves into the batch and comes back when the validator drops it. It must not be
        // given away before a good reply, since the loop may still need it for the next peer.
        SyncBatch batch{peer, {}, start, end, std::move(slot)};
        for (FullBlock& block : RespondBlocks::from_bytes(reply->data).blocks)
          batch.blocks.push_back(std::make_shared<const FullBlock>(std::move(block)));
        download->batches.push(std::move(batch));
        fetched = true;
        break;
      }
      if (!fetched) {
        node->log().error("failed fetching {} to {} from peers", start, end);
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !async::is_cancellation(failure))
    node->log().error("Exception fetching {} to {} from peer {}", start, end, async::describe_exception(failure));
  // Pushed after failure and cancellation too: the validator waits on the queue without a timeout,
  // and without this marker it would never leave its loop.
  download->batches.push(SyncBatch{});
}

}  // namespace

// Collects peaks, chooses the heaviest as target, validates a weight proof for it and then
// downloads from the proof's fork point. Failures are logged and not passed on, and finish_sync
// runs after them as well, so the flags do not stay set. The early returns at the top skip it,
// because those flags belong to another sync.
async::Task<void> FullNode::sync() {
  MORV_TIMED_SCOPE();
  if (!weight_proof_handler_ || sync_store_.get_sync_mode()) co_return;
  if (sync_store_.get_long_sync()) {
    log_.debug("already in long sync");
    co_return;
  }
  sync_store_.set_long_sync(true);

  std::exception_ptr failure;
  try {
    // Peers' peaks: a while, or until enough peers hold one of them.
    const auto wait_until = deps_.clock->steady_now() + kPeakWaitRounds * kPeakWaitRound;
    for (int round = 0; round < kPeakWaitRounds; ++round) {
      std::vector<bytes32> hashes;
      for (const auto& [peer_id, peak] : sync_store_.get_peak_of_each_peer()) hashes.push_back(peak.header_hash);
      if (sync_store_.get_peers_that_have_peak(hashes).size() >= kEnoughPeers) break;
      // The rounds add up to 300 times 100 ms, or 30 seconds. A sleep can overrun its time, so the
      // steady clock limits the total as well.
      if (deps_.clock->steady_now() >= wait_until) break;
      co_await async::sleep(kPeakWaitRound);
      if (shut_down) co_return;
    }
    log_.info("Collected a total of {} peaks.", sync_store_.get_peak_of_each_peer().size());

    const std::optional<PeerPeak> target = sync_store_.get_heaviest_peak();
    if (!target) throw std::runtime_error("Not performing sync, no peaks collected");
    // Set before sync mode is switched on, because new_peak needs the target in that mode to know
    // which block to ask peers for.
    sync_store_.set_target_peak(target);

    // Who holds the target block itself.
    std::vector<async::TaskHandle> asks;
    for (const Connection& c : server().get_connections(NodeType::FULL_NODE))
      asks.push_back(background_tasks_.spawn(ex_, "sync target block", ask_for_target(this, c, *target)));
    // The questions run side by side, so this takes about as long as the slowest answer. Holders
    // are counted only after all have ended.
    for (const async::TaskHandle& ask : asks) co_await ask.wait();

    std::vector<Connection> holders = get_peers_with_peak(target->header_hash);
    if (holders.empty()) throw std::runtime_error("Not performing sync, no peer holds the heaviest peak");
    std::mt19937_64 rng(std::random_device{}());
    // The distribution includes both its bounds, hence the minus one; the empty case was refused
    // above, as the subtraction would wrap there.
    const Connection wp_peer = holders[std::uniform_int_distribution<std::size_t>(0, holders.size() - 1)(rng)];
    const std::optional<BlockRecord> own_peak = blockchain_->get_peak();
    if (own_peak && own_peak->weight >= target->weight)
      throw std::runtime_error("Not performing sync, already caught up.");

    log_.info("Requesting weight proof from peer {} up to height {}", wp_peer->peer_host(), target->height);
    const auto wp_timeout = std::chrono::seconds(config_get<std::int64_t>(config_, "weight_proof_timeout", 360));
    auto ask = wp_peer->call_api<K::request_proof_of_weight>(
        RequestProofOfWeight{target->height, target->header_hash}, wp_timeout);
    const std::optional<Message> reply = co_await std::move(ask);
    // A proof of another chain or of no chain at all is the peer's fault.
    std::optional<std::string> refused;
    std::shared_ptr<const WeightProof> proof;
    if (!is_kind(reply, K::respond_proof_of_weight)) {
      refused = fmt::format("Weight proof did not arrive in time from peer: {}", wp_peer->peer_host());
    } else {
      proof = std::make_shared<const WeightProof>(RespondProofOfWeight::from_bytes(reply->data).wp);
      // The empty test has to come first, since back() on an empty vector is undefined. The last
      // recent block must match the target in height and weight.
      if (proof->recent_chain_data.empty() || proof->recent_chain_data.back().height() != target->height)
        refused = fmt::format("Weight proof had the wrong height: {}", wp_peer->peer_host());
      else if (proof->recent_chain_data.back().weight() != target->weight)
        refused = fmt::format("Weight proof had the wrong weight: {}", wp_peer->peer_host());
    }
    if (refused) {
      co_await close_peer(wp_peer, kSyncBanSeconds);
      throw std::runtime_error(*refused);
    }
    // Our own chain may have grown while the proof was on its way, so the peak is read again. This
    // is no fault of the peer, and it is not closed.
    const std::optional<BlockRecord> peak_now = blockchain_->get_peak();
    if (peak_now && peak_now->weight >= proof->recent_chain_data.back().weight())
      throw std::runtime_error(
          fmt::format("current peak is heavier than Weight proof peek: {}", wp_peer->peer_host()));

    WeightProofHandler::Validation validation;
    std::exception_ptr validation_error;
    try {
      validation = co_await weight_proof_handler_->validate_weight_proof(proof);
    } catch (...) {
      // A cancellation of this task must not be blamed on the peer, so it goes straight to the
      // outer handler. Other errors are kept until the peer has been banned outside the handler.
      if (async::is_cancellation(std::current_exception())) throw;
      validation_error = std::current_exception();
    }
    if (validation_error || !validation.valid) {
      co_await close_peer(wp_peer, kSyncBanSeconds);
      if (validation_error)
        throw std::runtime_error(
            fmt::format("Weight proof validation threw an error {}", async::describe_exception(validation_error)));
      throw std::runtime_error("Weight proof validation failed");
    }

    // From here on new_peak only records holders of the target. The mode is set only after the
    // proof is accepted, so short syncs remain possible while peaks are collected and the proof is
    // checked.
    sync_store_.set_sync_mode(true);
    state_changed("sync_mode");
    // Held for the whole download, which keeps other holders of the lock from changing the chain
    // meanwhile. The guard ends with the try block; it must be gone before finish_sync, which
    // takes the same lock.
    auto held = co_await lock_high_->acquire();
    co_await blockchain_->warmup(validation.fork_height);
    auto download = sync_from_fork_point(validation.fork_height.value(), target->height.value(),
                                         target->header_hash, std::move(validation.summaries));
    co_await std::move(download);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (async::is_cancellation(failure))
      log_.error("Syncing failed, CancelledError");
    else
      log_.error("Error with syncing: {}", async::describe_exception(failure));
  }
  if (shut_down) co_return;
  co_await finish_sync();
}

// The validating half of the download: fetch_batches fills the queue while this loop adds batches
// in order. The caller must hold lock_high_. Ordinary errors are logged and end the download
// normally for the caller, while a cancellation is passed on.
async::Task<void> FullNode::sync_from_fork_point(std::uint32_t fork_point_height, std::uint32_t target_peak_height,
                                                 bytes32 peak_hash, std::vector<SubEpochSummary> summaries) {
  MORV_TIMED_SCOPE();
  log_.info("Start syncing from fork point at {} up to {}", fork_point_height, target_peak_height);
  std::vector<Connection> peers = get_peers_with_peak(peak_hash);
  if (peers.empty()) {
    log_.info("Not syncing, no peers with header_hash {} ", peak_hash);
    co_return;
  }
  auto check = check_fork_next_block(blockchain_.get(), fork_point_height, peers);
  fork_point_height = co_await std::move(check);

  auto download = std::make_shared<SyncDownload>();
  async::TaskHandle fetcher = background_tasks_.spawn(
      ex_, "sync fetch batches", fetch_batches(this, download, fork_point_height, target_peak_height, peak_hash));

  std::exception_ptr failure;
  try {
    bool advanced = false;
    for (;;) {
      std::optional<SyncBatch> batch = co_await download->batches.pop();
      if (!batch || !batch->peer) break;
      // The same rule as inside add_block_batch, carried across batches. With a fork point of 1000
      // and our peak at 1500, the first batches may not outweigh our chain; each of them still
      // gets 1000 until one moves the peak.
      const std::optional<uint32> fork = advanced ? std::nullopt : std::optional<uint32>(fork_point_height);
      auto add = add_block_batch(std::move(batch->blocks), batch->peer, fork, summaries);
      auto added = co_await std::move(add);
      auto& [success, summary] = added;
      if (!success) {
        // The ban goes to the peer that delivered this batch, which is why each batch carries its
        // sender.
        co_await close_peer(batch->peer, kSyncBanSeconds);
        throw std::runtime_error(fmt::format("Failed to validate block batch {} to {}", batch->start, batch->end));
      }
      log_.info("Added blocks {} to {}", batch->start, batch->end);
      if (summary) {
        advanced = true;
        // The rest of the peak processing waits for the end of the sync.
        auto has_coin = [this](const bytes32& id) { return subscriptions_.has_coin_subscription(id); };
        auto has_ph = [this](const bytes32& ph) { return subscriptions_.has_ph_subscription(ph); };
        // Must run before the summary is moved into update_wallets below.
        auto [hints, lookup_coin_ids] = get_hints_and_subscription_coin_ids(*summary, has_coin, has_ph);
        if (!hints.empty()) co_await hint_store_->add_hints(hints);
        auto update = update_wallets(std::move(*summary), std::move(hints), std::move(lookup_coin_ids));
        co_await std::move(update);
      }
      send_peak_to_wallets();
      const std::uint32_t cache = constants_.BLOCKS_CACHE_SIZE.value();
      // Keeps memory level during a long download by moving the limit along with the batches. A
      // cache size of 5000 and a batch ending at 12000 pass 7000. Nothing is passed until the
      // chain is longer than the cache, so the limit stays positive.
      if (batch->end > cache) blockchain_->clean_block_record(static_cast<std::int64_t>(batch->end) - cache);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The fetcher may be waiting for a slot that no one would free any more, so it has to be
    // cancelled before the wait below can end.
    fetcher.cancel();
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log_.error("sync from fork point failed err: {}", async::describe_exception(failure));
  }
  co_await fetcher.wait();
}

// Clears the flags before anything that can wait or fail, so that new announcements are handled
// normally again. It then catches up on the full peak processing that the download left out, once
// for the final peak instead of for each batch.
async::Task<void> FullNode::finish_sync() {
  MORV_TIMED_SCOPE();
  log_.info("long sync done");
  sync_store_.set_long_sync(false);
  sync_store_.set_sync_mode(false);
  state_changed("sync_mode");
  if (!server_) co_return;

  std::optional<BlockRecord> peak;
  {
    auto held = co_await lock_high_->acquire();
    sync_store_.clear_sync_info();
    peak = blockchain_->get_peak();
    if (peak) {
      FullBlockPtr peak_block = co_await blockchain_->get_full_peak();
      const std::uint32_t h = peak->height.value();
      // The first step gets a copy because the second one needs the summary again, along with the
      // first one's result.
      StateChangeSummary summary{*peak, uint32(h == 0 ? 0 : h - 1), {}, {}, {}};
      auto first = peak_post_processing(peak_block, summary, std::nullopt);
      auto result = co_await std::move(first);
      auto second = peak_post_processing_2(peak_block, std::nullopt, std::move(summary), std::move(result));
      co_await std::move(second);
    }
  }
  // Runs after the lock has been released, so that work on the proof for the new peak does not
  // keep blocks from being added.
  if (peak && weight_proof_handler_) {
    co_await weight_proof_handler_->get_proof_of_weight(peak->header_hash);
    state_changed("block");
  }
}

}  // namespace morv
