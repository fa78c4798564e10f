// The block routes of the full node's table: blocks, block records,
// spends, unfinished headers, additions and removals, and recent signage
// points and sub-slot ends.

#include "morv/full_node/block_generator.hpp"
#include "morv/full_node/block_store.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/full_node/hint_store.hpp"
#include "morv/rpc/full_node/full_node_rpc_api.hpp"
#include "morv/rpc/full_node/full_node_rpc_util.hpp"

namespace morv {

using namespace full_node_rpc;

namespace {

// A function-local static is built on first use, so it doesn't depend on the order in which
// globals are initialized.
const Logger& rpc_log() {
  static const Logger log("morv.rpc.full_node_rpc_api");
  return log;
}

// [start, end) as heights; RpcError when the range holds more than `bound`.
std::pair<std::uint32_t, std::uint32_t> height_range(const Json& request, std::size_t bound) {
  const std::uint32_t start = height_of(required(request, "start", "No start in request")).value();
  const std::uint32_t end = height_of(required(request, "end", "No end in request")).value();
  // end > start is tested first because the unsigned difference would wrap otherwise. An end at or
  // below start passes and gives callers an empty loop. With a bound of 1000, start 0 and end 1000
  // is accepted, and end 1001 is refused.
  if (end > start && end - start > bound) {
    throw rpc::RpcError("Too many heights: " + std::to_string(end - start) + " requested, at most " +
                        std::to_string(bound) + " per request");
  }
  return {start, end};
}

}  // namespace

async::Task<Json> FullNodeRpcApi::get_block(Json request) {
  const bytes32 header_hash = hash_of(required(request, "header_hash", "No header_hash in request"));
  const FullBlockPtr block = co_await node_->block_store().get_full_block(header_hash);
  if (!block) throw rpc::RpcError("Block " + header_hash.to_string() + " not found");
  co_return one_member("block", block->to_json_dict());
}

async::Task<Json> FullNodeRpcApi::get_blocks(Json request) {
  // The range is checked before the height list is built, so the bound also limits the memory used
  // by the vector below.
  const auto [start, end] = height_range(request, kMaxRpcBlockHeights);
  const bool exclude_hash = flag(request, "exclude_header_hash");
  const bool exclude_reorged = flag(request, "exclude_reorged");
  std::vector<uint32> heights;
  for (std::uint32_t h = start; h < end; ++h) heights.push_back(uint32(h));
  const std::vector<FullBlockPtr> blocks = co_await node_->block_store().get_full_blocks_at(std::move(heights));
  JsonArray out;
  for (const FullBlockPtr& block : blocks) {
    const bytes32 header_hash = block->header_hash();
    if (exclude_reorged) {
      // A block is on the main chain only if the chain's hash at its height is its own. A height
      // the chain doesn't know counts as reorged too.
      const std::optional<bytes32> main = node_->blockchain().height_to_hash(block->height());
      if (!main || *main != header_hash) continue;
    }
    Json json = block->to_json_dict();
    // The hash isn't taken from the block's own JSON but added to it here, which spares callers
    // from computing it themselves.
    if (!exclude_hash) json.as_object().set("header_hash", Json(header_hash.to_string()));
    out.push_back(std::move(json));
  }
  co_return one_member("blocks", Json(std::move(out)));
}

async::Task<Json> FullNodeRpcApi::get_block_count_metrics(Json) {
  std::int64_t compact = 0;
  std::int64_t uncompact = 0;
  std::int64_t hints = 0;
  // Each count has its own try block, so one failing query is logged and reported as 0 while the
  // other two still give their numbers.
  try {
    compact = co_await node_->block_store().count_compactified_blocks();
  } catch (const std::exception& e) {
    rpc_log().error("Failed to count compact blocks: {}", e.what());
  }
  try {
    uncompact = co_await node_->block_store().count_uncompactified_blocks();
  } catch (const std::exception& e) {
    rpc_log().error("Failed to count uncompact blocks: {}", e.what());
  }
  try {
    hints = co_await node_->hint_store().count_hints();
  } catch (const std::exception& e) {
    rpc_log().error("Failed to count hints: {}", e.what());
  }
  JsonObject metrics;
  metrics.append("compact_blocks", compact);
  metrics.append("uncompact_blocks", uncompact);
  metrics.append("hint_count", hints);
  co_return one_member("metrics", Json(std::move(metrics)));
}

async::Task<Json> FullNodeRpcApi::get_block_record_by_height(Json request) {
  const uint32 height = height_of(required(request, "height", "No height in request"));
  const std::optional<uint32> peak_height = node_->blockchain().get_peak_height();
  // An empty chain is refused by the same test, and the peak is only dereferenced once it is known
  // to exist.
  if (!peak_height || height.value() > peak_height->value()) {
    throw rpc::RpcError("Block height " + std::to_string(height.value()) + " not found in chain");
  }
  const std::optional<bytes32> header_hash = node_->blockchain().height_to_hash(height);
  if (!header_hash) throw rpc::RpcError("Block hash " + std::to_string(height.value()) + " not found in chain");
  // The height is first turned into the main chain's hash, so a block on a fork at this height
  // can't be returned.
  const std::optional<BlockRecord> record = co_await block_record_by_hash(*header_hash);
  if (!record) throw rpc::RpcError("Block " + header_hash->to_string() + " does not exist");
  co_return one_member("block_record", record->to_json_dict());
}

async::Task<Json> FullNodeRpcApi::get_block_record(Json request) {
  const bytes32 header_hash = hash_of(required(request, "header_hash", "header_hash not in request"));
  const std::optional<BlockRecord> record = co_await block_record_by_hash(header_hash);
  if (!record) throw rpc::RpcError("Block " + header_hash.to_string() + " does not exist");
  co_return one_member("block_record", record->to_json_dict());
}

async::Task<Json> FullNodeRpcApi::get_block_records(Json request) {
  const auto [start, end] = height_range(request, kMaxRpcBlockRecordHeights);
  // Read once, before the loop. Each co_await below lets other work run on the event loop, so the
  // chain may move while the records are collected.
  const std::optional<uint32> peak_height = node_->blockchain().get_peak_height();
  if (!peak_height) throw rpc::RpcError("No blocks in the chain");
  JsonArray records;
  for (std::uint32_t h = start; h < end; ++h) {
    // Heights past the peak shorten the answer instead of failing it. With a peak at 100, a range
    // of 95 to 110 returns the six records 95 to 100 and logs one warning.
    if (h > peak_height->value()) {
      rpc_log().warning("requested block is higher than known peak {}", peak_height->value());
      break;
    }
    const std::optional<bytes32> header_hash = node_->blockchain().height_to_hash(uint32(h));
    // At or below the peak, a gap is an error and the records gathered so far are dropped, so a
    // returned list has no holes.
    if (!header_hash) throw rpc::RpcError("Height not in blockchain: " + std::to_string(h));
    const std::optional<BlockRecord> record = co_await block_record_by_hash(*header_hash);
    if (!record) throw rpc::RpcError("Block " + header_hash->to_string() + " does not exist");
    records.push_back(record->to_json_dict());
  }
  co_return one_member("block_records", Json(std::move(records)));
}

async::Task<Json> FullNodeRpcApi::get_block_spends(Json request) {
  const bytes32 header_hash = hash_of(required(request, "header_hash", "No header_hash in request"));
  const FullBlockPtr block = co_await node_->block_store().get_full_block(header_hash);
  if (!block) throw rpc::RpcError("Block " + header_hash.to_string() + " not found");
  const std::optional<BlockGenerator> generator = co_await node_->blockchain().get_block_generator(block, nullptr);
  JsonArray spends;
  // A block without a generator is answered with an empty list, not with an error.
  if (generator) {
    for (const CoinSpend& spend : get_spends_for_block(*generator)) spends.push_back(spend.to_json_dict());
  }
  co_return one_member("block_spends", Json(std::move(spends)));
}

async::Task<Json> FullNodeRpcApi::get_unfinished_block_headers(Json) {
  JsonArray headers;
  const std::optional<BlockRecord> peak = node_->blockchain().get_peak();
  // Without a peak there is no height to match, so the answer is an empty list.
  if (peak) {
    // The loop has no co_await, so nothing else on the event loop can change the store's map while
    // it is being iterated.
    for (const auto& [reward_hash, entry] : node_->full_node_store().get_unfinished_blocks()) {
      if (entry.height != peak->height) continue;
      const UnfinishedBlock& ub = *entry.block;
      // The header is put together field by field from the unfinished block, in the order of the
      // aggregate's members. The last member is given empty bytes.
      const UnfinishedHeaderBlock header{ub.finished_sub_slots, ub.reward_chain_block, ub.challenge_chain_sp_proof,
                                         ub.reward_chain_sp_proof, ub.foliage, ub.foliage_transaction_block,
                                         Bytes()};
      headers.push_back(header.to_json_dict());
    }
  }
  co_return one_member("headers", Json(std::move(headers)));
}

async::Task<Json> FullNodeRpcApi::get_additions_and_removals(Json request) {
  const bytes32 header_hash = hash_of(required(request, "header_hash", "No header_hash in request"));
  const FullBlockPtr block = co_await node_->block_store().get_full_block(header_hash);
  if (!block) throw rpc::RpcError("Block " + header_hash.to_string() + " not found");
  // Taken before the main-chain test and held through both coin store reads, so that other holders
  // of this lock can't change the chain between the test and the reads.
  auto held = co_await node_->blockchain_lock_low_priority().acquire();
  const uint32 height = block->height();
  const std::optional<bytes32> main = node_->blockchain().height_to_hash(height);
  // The coin store is asked by height, not by hash. For a block on a fork, it would return the
  // coins of a different block at the same height.
  if (!main || *main != header_hash) {
    throw rpc::RpcError("Block at " + header_hash.to_string() + " is no longer in the blockchain (it's in a fork)");
  }
  const std::vector<CoinRecord> additions = co_await node_->coin_store().get_coins_added_at_height(height);
  const std::vector<CoinRecord> removals = co_await node_->coin_store().get_coins_removed_at_height(height);
  // Released before the JSON is built, since the records are local copies by now and a long
  // conversion shouldn't keep others waiting.
  held.release();
  JsonObject answer;
  answer.append("additions", coin_records_json(additions));
  answer.append("removals", coin_records_json(removals));
  co_return Json(std::move(answer));
}

async::Task<Json> FullNodeRpcApi::get_recent_signage_point_or_eos(Json request) {
  // Nothing in this handler suspends, so the references and raw record pointers taken from the
  // store and the chain stay valid through both walks.
  FullNodeStore& store = node_->full_node_store();
  Blockchain& chain = node_->blockchain();
  const ConsensusConstants& constants = node_->constants();
  const Json* sp_value = member(request, "sp_hash");
  if (sp_value != nullptr) {
    const bytes32 sp_hash = hash_of(*sp_value);
    const FullNodeStore::RecentSignagePoint* found = nullptr;
    // The scan goes on after a match, so if the key occurs more than once the last entry is used.
    for (const auto& [key, entry] : store.recent_signage_points()) {
      if (key == sp_hash) found = &entry;
    }
    if (found == nullptr) throw rpc::RpcError("Did not find sp " + sp_hash.to_string() + " in cache");
    const SignagePoint sp = found->signage_point;
    const double time_received = found->time_received;
    // The walk below reads the iterations from cc_vdf and the challenge from rc_vdf, so both must
    // be present.
    if (!sp.cc_vdf || !sp.rc_vdf) throw rpc::RpcError("Signage point " + sp_hash.to_string() + " has no VDFs");
    // Reverted is the default answer. It stands when there is no peak, or when the walk ends
    // without meeting the signage point's challenge.
    bool reverted = true;
    if (store.get_signage_point(sp_hash)) {
      reverted = false;
    } else if (const std::optional<BlockRecord> peak = chain.get_peak()) {
      const bytes32 rc_challenge = sp.rc_vdf->challenge;
      const BlockRecord* next = nullptr;
      const BlockRecord* curr = &chain.block_record(peak->header_hash);
      // Walks back from the peak for the block that set the reward chain challenge this signage
      // point builds on, keeping the block after it in `next`. It gives up after
      // kMaxSignagePointWalkBlocks blocks or when the in-memory chain runs out.
      for (int i = 0; i < kMaxSignagePointWalkBlocks && curr != nullptr; ++i) {
        const uint128 sp_total_iters(sp.cc_vdf->number_of_iterations.value() +
                                     curr->ip_sub_slot_total_iters(constants).value());
        // The challenge can come from the block's own infusion or from one of the reward slots
        // that ended just before it, so both are compared.
        bool here = curr->reward_infusion_new_challenge == rc_challenge;
        if (!here && curr->finished_reward_slot_hashes) {
          for (const bytes32& h : *curr->finished_reward_slot_hashes) here = here || h == rc_challenge;
        }
        if (here) {
          // The point is reverted if the chain's next block was infused before it. With a point at
          // 1500 total iterations and a next block at 1000 + 400 = 1400, the answer is true; a
          // point at 1300 gives false. If the matching block is the peak itself, there is no next
          // block and the point still stands.
          reverted = next != nullptr && sp_total_iters.value() > next->ip_sub_slot_total_iters(constants).value() +
                                                                    next->ip_iters(constants).value();
          break;
        }
        next = curr;
        curr = chain.contains_block(curr->prev_hash) ? &chain.block_record(curr->prev_hash) : nullptr;
      }
    }
    JsonObject answer;
    answer.append("signage_point", sp.to_json_dict());
    answer.append("time_received", time_received);
    answer.append("reverted", reverted);
    co_return Json(std::move(answer));
  }

  // Reached only without sp_hash, which takes precedence when a request holds both.
  const bytes32 challenge_hash = hash_of(required(request, "challenge_hash"));
  const FullNodeStore::RecentEos* found = nullptr;
  for (const auto& [key, entry] : store.recent_eos()) {
    if (key == challenge_hash) found = &entry;
  }
  if (found == nullptr) throw rpc::RpcError("Did not find eos " + challenge_hash.to_string() + " in cache");
  const EndOfSubSlotBundle eos = found->eos;
  const double time_received = found->time_received;
  const bytes32 cc_hash = eos.challenge_chain.get_hash();
  bool reverted = true;
  // A sub-slot the store still holds needs no walk; otherwise the recent chain is searched for its
  // challenge hash.
  if (store.get_sub_slot(cc_hash)) {
    reverted = false;
  } else {
    const std::optional<BlockRecord> peak = chain.get_peak();
    if (!peak) throw rpc::RpcError("No blocks in the chain");
    const BlockRecord* curr = &chain.block_record(peak->header_hash);
    std::size_t sub_slots = 0;
    // The limit counts finished sub-slots, not blocks, so blocks inside a slot don't use it up. It
    // is tested between blocks: at 9 counted, a block with 3 hashes is still examined and brings
    // the count to 12.
    while (sub_slots < static_cast<std::size_t>(kMaxEosWalkSubSlots)) {
      if (curr->first_in_sub_slot()) {
        const auto& hashes = *curr->finished_challenge_slot_hashes;
        // Only the last finished slot of a block is compared, so a match on an earlier hash in the
        // list doesn't count.
        if (!hashes.empty() && hashes.back() == cc_hash) {
          reverted = false;
          break;
        }
        sub_slots += hashes.size();
      }
      // Running out of in-memory records ends the search with reverted still true.
      if (!chain.contains_block(curr->prev_hash)) break;
      curr = &chain.block_record(curr->prev_hash);
    }
  }
  JsonObject answer;
  answer.append("eos", eos.to_json_dict());
  answer.append("time_received", time_received);
  answer.append("reverted", reverted);
  co_return Json(std::move(answer));
}

}  // namespace morv
