// FullNode: catching up with peers' peaks. Announcements are recorded in
// the sync store; a node a few blocks behind fetches the new blocks
// backwards until they connect (backtrack sync), one further behind fetches
// batches forwards (batch sync).

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/async/timeout.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/full_node/full_node_store.hpp"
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

bool is_kind(const std::optional<Message>& reply, ProtocolMessageTypes kind) {
  return reply && reply->type.value() == static_cast<std::uint8_t>(kind);
}

async::Task<void> refresh_ui_later(FullNode* node) {
  co_await async::sleep(kUiRefreshDelay);
  node->state_changed("peer_changed_peak");
}

// Gives one short sync of a peer back however it ends.
struct BacktrackCount {
  SyncStore& store;
  bytes32 peer_id;
  ~BacktrackCount() {
    auto it = store.backtrack_syncing.find(peer_id);
    if (it != store.backtrack_syncing.end() && --it->second <= 0) store.backtrack_syncing.erase(it);
  }
};
struct BatchMark {
  SyncStore& store;
  bytes32 peer_id;
  ~BatchMark() { store.batch_syncing.erase(peer_id); }
};

}  // namespace

async::Task<void> FullNode::new_peak(NewPeak request, Connection peer) {
  const bytes32 peer_id = peer->peer_node_id();
  const bool seen = sync_store_.seen_header_hash(request.header_hash);
  sync_store_.peer_has_block(request.header_hash, peer_id, request.weight, request.height, true);
  if (!seen) {
    if (ui_refresh_tasks_.size() < kMaxUiRefreshTasks)
      ui_refresh_tasks_.spawn(ex_, "peer changed peak", refresh_ui_later(this));
  }

  if (blockchain_->contains_block(request.header_hash)) co_return;
  const std::optional<BlockRecord> peak = blockchain_->get_peak();
  if (peak && peak->weight > request.weight) co_return;

  if (sync_store_.get_sync_mode()) {
    // Only find out whether the peer holds the target, for the download.
    const std::optional<PeerPeak> target = sync_store_.target_peak();
    if (!target || target->header_hash == request.header_hash) co_return;
    const std::vector<bytes32> target_hash{target->header_hash};
    if (sync_store_.get_peers_that_have_peak(target_hash).contains(peer_id)) co_return;
    auto ask = peer->call_api<K::request_block>(RequestBlock{target->height, false}, kTargetBlockTimeout);
    const std::optional<Message> reply = co_await std::move(ask);
    if (!is_kind(reply, K::respond_block)) co_return;
    const RespondBlock block = RespondBlock::from_bytes(reply->data);
    // Any block at that height would not do: only the target itself.
    if (block.block.header_hash() == target->header_hash)
      sync_store_.peer_has_block(target->header_hash, peer_id, target->weight, target->height, false);
    co_return;
  }

  const std::uint32_t height = request.height.value();
  const std::uint32_t own = peak ? peak->height.value() : 0;
  const auto short_threshold = config_get<std::uint32_t>(config_, "short_sync_blocks_behind_threshold", 20);
  const auto sync_threshold = config_get<std::uint32_t>(config_, "sync_blocks_behind_threshold", 300);

  if (static_cast<std::uint64_t>(height) <= static_cast<std::uint64_t>(own) + short_threshold) {
    const bool connected =
        co_await short_sync_backtrack(peer, own, height, request.unfinished_reward_block_hash);
    if (connected) co_return;
  }
  if (height < constants_.WEIGHT_PROOF_RECENT_BLOCKS.value()) {
    log_.info("Doing batch sync, no backup");
    co_await short_sync_batch(peer, 0, height);
    co_return;
  }
  if (static_cast<std::uint64_t>(height) < static_cast<std::uint64_t>(own) + sync_threshold) {
    const std::uint32_t start = own > kBatchSyncOverlap ? own - kBatchSyncOverlap : 0;
    const bool connected = co_await short_sync_batch(peer, start, height);
    if (connected) co_return;
  }
  // The long sync starts from a validated weight proof, which this node
  // cannot make or check yet.
  log_.info("Not performing sync to height {}: this node has no weight proofs for a long sync", height);
}

async::Task<bool> FullNode::short_sync_backtrack(Connection peer, std::uint32_t peak_height,
                                                 std::uint32_t target_height, bytes32 target_unfinished_hash) {
  const bytes32 peer_id = peer->peer_node_id();
  ++sync_store_.backtrack_syncing[peer_id];
  BacktrackCount count{sync_store_, peer_id};

  std::vector<FullBlockPtr> blocks;
  bool found = false;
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
    if (blockchain_->contains_block(prev) || h == 0) {
      found = true;
      break;
    }
  }
  if (found) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) co_await add_block(*it, peer);
  }
  co_return found;
}

async::Task<bool> FullNode::short_sync_batch(Connection peer, std::uint32_t start_height,
                                             std::uint32_t target_height) {
  const bytes32 peer_id = peer->peer_node_id();
  if (sync_store_.backtrack_syncing.contains(peer_id) || sync_store_.batch_syncing.contains(peer_id)) co_return true;
  sync_store_.batch_syncing.insert(peer_id);
  BatchMark mark{sync_store_, peer_id};
  log_.info("Starting batch short sync from {} to height {}", start_height, target_height);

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

  const std::uint32_t batch_size = constants_.MAX_BLOCK_COUNT_PER_REQUESTS.value();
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

    auto held = co_await lock_high_->acquire();
    auto [success, summary] = co_await add_block_batch(std::move(blocks), peer, std::nullopt, std::nullopt);
    if (!success)
      throw std::runtime_error(fmt::format("Error short batch syncing, failed to validate blocks {}-{}", from, to));
    if (summary) {
      FullBlockPtr peak_block = co_await blockchain_->get_full_peak();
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
          StateChangeSummary again{*now_peak, uint32(h == 0 ? 0 : h - 1), {}, {}, {}};
          co_await peak_post_processing(now_block, std::move(again), std::nullopt);
        }
        std::rethrow_exception(failure);
      }
    }
    held.release();
    log_.info("Added blocks {}-{}", from, to);
  }
  co_return true;
}

async::Task<std::pair<bool, std::optional<StateChangeSummary>>> FullNode::add_block_batch(
    std::vector<FullBlockPtr> blocks, Connection peer, std::optional<uint32> fork_point,
    std::optional<std::vector<SubEpochSummary>> wp_summaries) {
  using Result = std::pair<bool, std::optional<StateChangeSummary>>;
  const std::string peer_name = peer ? peer->get_peer_logging() : std::string("None");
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
  for (const PreValidationResult& r : results) {
    if (!r.error) continue;
    const std::optional<Err> error = err_from_value(r.error->value());
    log_.error("Invalid block from peer: {} {}", peer_name, error ? err_name(*error) : std::string_view("UNKNOWN"));
    co_return Result{false, std::nullopt};
  }
  if (results.size() != blocks.size()) throw std::logic_error("pre-validation gave a result per block");

  std::optional<StateChangeSummary> merged;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::optional<uint32> fork = merged ? std::nullopt : fork_point;
    const AddBlockOutcome outcome = co_await blockchain_->add_block(blocks[i], results[i], fork);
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

}  // namespace morv
