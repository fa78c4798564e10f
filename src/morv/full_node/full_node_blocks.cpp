// FullNode: taking chain material in. Full blocks (add_block), unfinished
// blocks, infusion points from timelords, signage points and sub-slot ends.

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/chain/pairing_cache.hpp"
#include "morv/chain/pkm_pairs.hpp"
#include "morv/consensus/block_creation.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/diagnostics/task_timing.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/protocols/farmer_protocol.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/exceptions.hpp"

namespace morv {
namespace {

// Measures on the steady clock, so a change of the system time cannot distort the durations that
// decide between warning and information logs.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A null peer stands for work that started in this node, such as a block finished from an infusion
// point. It yields no id instead of being dereferenced.
std::optional<bytes32> node_id_of(const FullNode::Connection& peer) {
  if (!peer) return std::nullopt;
  return peer->peer_node_id();
}

// The peak's and the pool's view of a block's pool target: false only for a
// pre-farm target with a pool key whose signature does not verify.
template <class Block>
bool valid_pool_sig(const ConsensusConstants& constants, const Block& block) {
  const FoliageBlockData& data = block.foliage.foliage_block_data;
  const PoolTarget pre_farm{constants.GENESIS_PRE_FARM_POOL_PUZZLE_HASH, uint32(0)};
  // Any target other than the pre-farm one passes without a signature check, and so does a block
  // built directly on the genesis challenge.
  if (!(data.pool_target == pre_farm) || block.prev_header_hash() == constants.GENESIS_CHALLENGE) return true;
  const auto& pool_pk = block.reward_chain_block.proof_of_space.pool_public_key;
  if (!pool_pk) return true;
  // Once the pre-farm target and a pool key are both present, a missing signature fails just like
  // a wrong one.
  if (!data.pool_signature) return false;
  const Bytes message = data.pool_target.to_bytes();
  return bls::AugSchemeMPL::verify(*pool_pk, message, *data.pool_signature);
}

}  // namespace

// Both block kinds share the template, so a rule changed there applies to the unfinished block and
// to the full block made from it.
bool FullNode::has_valid_pool_sig(const FullBlock& block) const { return valid_pool_sig(constants_, block); }
bool FullNode::has_valid_pool_sig(const UnfinishedBlock& block) const { return valid_pool_sig(constants_, block); }

// ---- full blocks ----

async::Task<void> FullNode::add_block(FullBlockPtr block, Connection peer, bool raise_on_disconnected) {
  MORV_TIMED_SCOPE();
  // Sets the budget for fetching a missing generator. add_block_inner lowers it by one each time
  // it calls itself, which bounds the recursion.
  co_await add_block_inner(std::move(block), std::move(peer), raise_on_disconnected, kMaxGeneratorFetches);
}

// The locked part of a new peak runs to its end even when the task that
// added the block is cancelled: the chain already moved, and the node store
// and the mempool must follow it. It owns the lock it runs under.
async::Task<void> FullNode::locked_peak_processing(LockClient::Held held, FullBlockPtr block,
                                                   StateChangeSummary summary, std::optional<bytes32> origin,
                                                   std::shared_ptr<std::optional<PeakPostProcessingResult>> out) {
  MORV_TIMED_SCOPE();
  // Block, summary and origin are held by value, so they outlive a caller that was cancelled in
  // the meantime. The result goes into a shared slot for the same reason.
  auto result = co_await peak_post_processing(std::move(block), std::move(summary), origin);
  *out = std::move(result);
  held.release();
}

// Completes the block if its generator is missing, then pre-validates and adds it under the high
// priority lock. A new peak is processed in two parts, the first under the lock and the second
// after it, before the result is logged and reported. Failed validation throws, while blocks that
// are already known end quietly.
async::Task<void> FullNode::add_block_inner(FullBlockPtr block, Connection peer, bool raise_on_disconnected,
                                            int fetches_left) {
  MORV_TIMED_SCOPE();
  if (sync_store_.get_sync_mode()) co_return;
  const bytes32 header_hash = block->header_hash();
  const std::uint32_t height = block->height().value();
  if (blockchain_->contains_block(header_hash)) co_return;

  // A block sent without its generator because we hold its unfinished
  // block: complete it from there, or fetch it whole.
  std::optional<PreValidationResult> stored_result;
  // A generator root without a generator marks a block that was sent short. With a default root
  // the block claims no generator, so nothing is missing.
  if (block->transactions_info && block->transactions_info->generator_root != bytes32() &&
      !block->transactions_generator) {
    const bytes32 unfinished_hash = block->reward_chain_block.get_unfinished().get_hash();
    const auto unfinished = full_node_store_->get_unfinished_block(unfinished_hash);
    // The lookup hash covers only the reward chain part, so two unfinished blocks with different
    // transactions could share it. Equal foliage transaction blocks show that the stored generator
    // belongs to this block.
    if (unfinished && unfinished->transactions_generator &&
        unfinished->foliage_transaction_block == block->foliage_transaction_block) {
      // The shared block is const, so a copy is filled in and takes its place. The reference list
      // must come along, because it belongs to the generator.
      auto completed = std::make_shared<FullBlock>(*block);
      completed->transactions_generator = unfinished->transactions_generator;
      completed->transactions_generator_ref_list = unfinished->transactions_generator_ref_list;
      block = std::move(completed);
      // The result saved by add_unfinished_block is picked up here, so that its generator run and
      // signature check can be used again below.
      stored_result = full_node_store_->get_unfinished_block_result(unfinished_hash);
    } else {
      // Without a peer there is nobody to ask, and the block is dropped without a log line.
      if (!peer) co_return;
      if (fetches_left <= 0) {
        log_.warning("Not fetching block {} at height {} again: the peer sent it without its generator", header_hash,
                     height);
        co_return;
      }
      // The request names a height, not a hash, so the peer may answer with a different block at
      // that height. The checks that follow exist for that case.
      auto reply = co_await peer->call_api<ProtocolMessageTypes::request_block>(RequestBlock{uint32(height), true});
      std::optional<FullBlock> fetched;
      if (reply && reply->type.value() == static_cast<std::uint8_t>(ProtocolMessageTypes::respond_block)) {
        // A reply that cannot be parsed leaves fetched empty and is handled below like a missing
        // reply.
        try {
          fetched = RespondBlock::from_bytes(reply->data).block;
        } catch (const ValueError&) {
        }
      }
      if (!fetched) {
        log_.warning("Was not able to fetch the correct block for height {} {}", height,
                     reply ? fmt::format("message type {}", reply->type) : std::string("None"));
        co_return;
      }
      if (fetched->foliage_transaction_block != block->foliage_transaction_block) {
        log_.warning("Received the wrong block for height {} {}", height, fetched->header_hash());
        co_return;
      }
      // Past this point the fetched block carries its generator, so the nested call does not enter
      // this branch again for it.
      if (!fetched->transactions_generator) {
        log_.warning("Received block {} at height {} again without its generator", header_hash, height);
        co_return;
      }
      auto next = std::make_shared<const FullBlock>(std::move(*fetched));
      // The nested call starts from the top, so sync mode and the check for a known block are
      // tested again after the time spent waiting on the peer.
      co_await add_block_inner(std::move(next), std::move(peer), raise_on_disconnected, fetches_left - 1);
      co_return;
    }
  }

  // The clock starts after any fetch, but before the lock. The validation time therefore includes
  // waiting for the lock, while the pre-validation time does not.
  const auto started = std::chrono::steady_clock::now();
  double pre_validation_time = 0;
  AddBlockOutcome outcome{AddBlockResult::ALREADY_HAVE_BLOCK, std::nullopt, std::nullopt};
  std::optional<NPCResult> npc_used;
  // Shared with the background task, so the slot still exists if this coroutine is cancelled while
  // the task runs. It stays empty unless the block becomes the new peak.
  auto new_peak_result = std::make_shared<std::optional<PeakPostProcessingResult>>();
  {
    auto held = co_await lock_high_->acquire();
    // Another task may have added the same block while this one waited for the lock, so the
    // earlier check is repeated here.
    if (blockchain_->contains_block(header_hash)) co_return;
    const auto pre_started = std::chrono::steady_clock::now();
    std::map<uint32, NPCResult> npc_results;
    // The saved generator result is handed in under the block's height.
    if (stored_result && stored_result->npc_result) npc_results.emplace(uint32(height), *stored_result->npc_result);
    PreValidationOptions options;
    // Signatures are left out of this step. The result passed to the chain below has its own
    // validated_signature mark, which add_unfinished_block sets on the results it stores.
    options.validate_signatures = false;
    std::vector<FullBlockPtr> batch{block};
    const std::vector<PreValidationResult> results =
        co_await blockchain_->pre_validate_blocks_multiprocessing(std::move(batch), std::move(npc_results), options);
    pre_validation_time = seconds_since(pre_started);
    if (results.empty()) throw std::runtime_error(fmt::format("Failed to validate block {} height {}", header_hash, height));
    if (results[0].error) {
      const std::optional<Err> error = err_from_value(results[0].error->value());
      // An unknown predecessor is not a validation failure. It becomes a disconnected outcome and
      // takes the matching case of the switch; every other error throws here.
      if (error == Err::INVALID_PREV_BLOCK_HASH) {
        outcome = AddBlockOutcome{AddBlockResult::DISCONNECTED_BLOCK, error, std::nullopt};
      } else {
        throw std::runtime_error(fmt::format("Failed to validate block {} height {}: {}", header_hash, height,
                                             error ? err_name(*error) : std::string_view("UNKNOWN")));
      }
    } else {
      PreValidationResult used = results[0];
      // The stored result is preferred, because it already holds the outcome of the generator run
      // and the signature mark. Its required iterations must equal those just computed, otherwise
      // the two results do not describe the same proof and the block is refused.
      if (stored_result) {
        if (stored_result->required_iters != results[0].required_iters)
          throw std::runtime_error(
              fmt::format("Failed to validate block {} height {}: required iterations disagree", header_hash, height));
        used = *stored_result;
      }
      npc_used = used.npc_result;
      outcome = co_await blockchain_->add_block(block, std::move(used), std::nullopt);
    }

    switch (outcome.result) {
      case AddBlockResult::ALREADY_HAVE_BLOCK:
        co_return;
      case AddBlockResult::INVALID_BLOCK: {
        const Err code = outcome.error.value_or(Err::UNKNOWN);
        log_.error("Block {} at height {} is invalid with code {}.", header_hash, height, err_name(code));
        throw ConsensusError(code, {ErrDetail(fmt::format("{}", header_hash))});
      }
      case AddBlockResult::DISCONNECTED_BLOCK:
        log_.info("Disconnected block {} at height {}", header_hash, height);
        // new_infusion_point_vdf asks for this exception, because it needs to learn that its block
        // did not go in. Other callers can choose a quiet return.
        if (raise_on_disconnected) throw std::runtime_error("Expected block to be added, received disconnected block.");
        co_return;
      case AddBlockResult::NEW_PEAK: {
        // The lock moves into the task, so it stays held until the task releases it, even if this
        // coroutine goes away first. Leaving this scope no longer unlocks anything in that case.
        auto task = locked_peak_processing(std::move(held), block, *outcome.state_change_summary, node_id_of(peer),
                                           new_peak_result);
        // The task is spawned on its own and not awaited directly, because cancelling this
        // coroutine would otherwise cancel the peak processing along with it.
        async::TaskHandle handle = background_tasks_.spawn(ex_, "peak post processing", std::move(task));
        co_await handle.wait();
        // A failure inside the task is raised again here, so that the caller of add_block sees it.
        if (handle.exception()) std::rethrow_exception(handle.exception());
        break;
      }
      // An orphan is stored but does not move the chain. It skips both peak processing parts and
      // still reaches the log line and the event below.
      case AddBlockResult::ADDED_AS_ORPHAN:
        log_.info("Received orphan block of height {} rh {}", height, block->reward_chain_block.get_hash());
        break;
    }
  }

  // The second part runs after the lock is gone, so other blocks can be added meanwhile. It takes
  // over the result that the locked part left in the slot.
  if (*new_peak_result)
    co_await peak_post_processing_2(block, node_id_of(peer), *outcome.state_change_summary,
                                    std::move(**new_peak_result));

  const double validation_time = seconds_since(started);
  // Without a generator result the cost counts as 0 for the percentage, while the log prints None.
  // A cost of a quarter of the maximum shows as 25.000%.
  const std::uint64_t cost = npc_used ? npc_used->cost.value() : 0;
  const double percent_full =
      100.0 * static_cast<double>(cost) / static_cast<double>(constants_.MAX_BLOCK_COST_ZOBU.value());
  const std::string timing = fmt::format(
      "Block validation time: {:.2f} seconds, pre_validation time: {:.2f} seconds, cost: {}, percent full: {:.3f}%, "
      "header_hash: {} height: {}",
      validation_time, pre_validation_time, npc_used ? fmt::format("{}", cost) : std::string("None"), percent_full,
      header_hash, height);
  if (validation_time > 2)
    log_.warning("{}", timing);
  else
    log_.info("{}", timing);

  if (const std::optional<BlockRecord> peak = blockchain_->get_peak()) {
    // The comparison avoids unsigned wrap near the start of the chain. If the constant were 100, a
    // peak at 5000 would keep blocks from 4900 on, and a peak at 40 would keep everything from 0.
    const std::uint32_t keep_from = peak->height.value() > kKeepBlocksBelowPeak ? peak->height.value() - kKeepBlocksBelowPeak : 0;
    full_node_store_->clear_candidate_blocks_below(uint32(keep_from));
    full_node_store_->clear_unfinished_blocks_below(uint32(keep_from));
    // Sync information is cleared only when the peak height is a multiple of 1000. Sync mode is
    // tested again because it may have started during the awaits above.
    if (peak->height.value() % 1000 == 0 && !sync_store_.get_sync_mode()) sync_store_.clear_sync_info();
  }

  JsonObject data;
  data.set("transaction_block", Json(block->is_transaction_block()));
  data.set("k_size", Json(static_cast<std::int64_t>(block->reward_chain_block.proof_of_space.size.value())));
  data.set("header_hash", Json(fmt::format("0x{}", header_hash)));
  data.set("height", Json(static_cast<std::int64_t>(height)));
  data.set("validation_time", Json(validation_time));
  data.set("pre_validation_time", Json(pre_validation_time));
  // Cost and fees appear only if the block has transaction info, and the cost is null when no
  // generator result exists. The timestamp and generator size are optional in the same way, so
  // listeners must expect missing keys.
  if (block->transactions_info) {
    data.set("block_cost", npc_used ? Json(static_cast<std::int64_t>(cost)) : Json());
    data.set("block_fees", Json(block->transactions_info->fees));
  }
  if (block->foliage_transaction_block) data.set("timestamp", Json(block->foliage_transaction_block->timestamp));
  if (block->transactions_generator)
    data.set("transaction_generator_size_bytes", Json(static_cast<std::int64_t>(block->transactions_generator->bytes().size())));
  JsonArray refs;
  for (const uint32 r : block->transactions_generator_ref_list) refs.push_back(Json(r));
  data.set("transaction_generator_ref_list", Json(std::move(refs)));
  data.set("receive_block_result", Json(static_cast<std::int64_t>(outcome.result)));
  state_changed("block", Json(std::move(data)));

  after_summary_block(header_hash);
}

// ---- unfinished blocks ----

async::Task<void> FullNode::add_unfinished_block(UnfinishedBlock block_in, Connection peer, bool farmed_block,
                                                 std::optional<Bytes> block_bytes) {
  MORV_TIMED_SCOPE();
  // Taken before any work, so that the farmer response time logged below does not include this
  // node's own validation.
  const double receive_time = deps_.clock->unix_now();
  auto block = std::make_shared<const UnfinishedBlock>(std::move(block_in));
  const bool genesis = block->prev_header_hash() == constants_.GENESIS_CHALLENGE;
  // The predecessor must be known, because its record is read below. A block on the genesis
  // challenge has none and is exempt.
  if (!genesis && !blockchain_->contains_block(block->prev_header_hash())) {
    log_.debug("Received a disconnected unfinished block at height {}", block->reward_chain_block.total_iters);
    co_return;
  }
  FullNodeStore& store = *full_node_store_;
  if (store.seen_unfinished_block(block->get_hash())) co_return;
  // Two different hashes are in use: get_hash for the seen check, and partial_hash as the key of
  // the stored block and the name other nodes receive.
  const bytes32 block_hash = block->partial_hash();
  if (store.get_unfinished_block(block_hash)) co_return;
  // A block whose total iterations lie below those of the peak's signage point is behind the chain
  // and is dropped silently.
  if (const auto peak = blockchain_->get_peak(); peak && block->total_iters() < peak->sp_total_iters(constants_))
    co_return;

  std::optional<BlockRecord> prev_b;
  if (!genesis) prev_b = blockchain_->block_record(block->prev_header_hash());
  // Counts the blocks in the current sub-slot, this one included. A block that brings finished
  // sub-slots starts a new one and counts as 1. If the previous block is the third in its slot,
  // the count starts at 2 and two steps back raise it to 4.
  std::uint32_t sub_slot_blocks = 1;
  if (block->finished_sub_slots.empty() && prev_b) {
    sub_slot_blocks = 2;
    const BlockRecord* curr = &*prev_b;
    while (!curr->first_in_sub_slot() && curr->height.value() > 0) {
      ++sub_slot_blocks;
      curr = &blockchain_->block_record(curr->prev_hash);
    }
  }
  if (sub_slot_blocks > constants_.MAX_SUB_SLOT_BLOCKS.value()) {
    log_.warning("Too many blocks added, not adding block");
    co_return;
  }

  const auto started = std::chrono::steady_clock::now();
  {
    // The lock is taken twice in this method. This first, short hold checks the header, so a bad
    // header is refused before the costly generator run, and the run itself then happens without
    // blocking other chain work.
    auto held = co_await lock_high_->acquire();
    const auto [required_iters, error] = blockchain_->validate_unfinished_block_header(*block, true);
    if (error) throw ConsensusError(*error);
    const double header_time = seconds_since(started);
    if (header_time > 2)
      log_.warning("Block header validation time: {:.2f} seconds", header_time);
    else
      log_.debug("Block header validation time: {:.2f} seconds", header_time);
  }

  // The first block has no predecessor and gets height 0; otherwise it is one above the previous
  // block.
  const std::uint32_t height = prev_b ? prev_b->height.value() + 1 : 0;
  std::optional<NPCResult> npc_result;
  if (block->transactions_generator) {
    auto generator = co_await blockchain_->get_block_generator(block, nullptr);
    if (!generator) throw ConsensusError(Err::GENERATOR_REF_HAS_NO_GENERATOR);
    // The bytes the caller received are reused if it passed them, which saves serializing the
    // block again.
    Bytes bytes = block_bytes ? std::move(*block_bytes) : block->to_bytes();
    npc_result = co_await blockchain_->run_generator(std::move(bytes), std::move(*generator), uint32(height));
    bool signature_ok = true;
    // The signature is checked only if the run produced conditions. Without them the result goes
    // on to validate_unfinished_block as it is.
    if (npc_result->conds && block->transactions_info) {
      const auto [pks, msgs] = pkm_pairs(*npc_result->conds, constants_.AGG_SIG_ME_ADDITIONAL_DATA);
      signature_ok = aggregate_verify(pks, msgs, block->transactions_info->aggregated_signature, true);
    }
    if (!signature_ok) throw ConsensusError(Err::BAD_AGGREGATE_SIGNATURE);
  }

  PreValidationResult validated;
  std::optional<SubEpochSummary> ses;
  {
    // The chain may have changed while the generator ran without the lock, so the body is
    // validated and stored under a second hold.
    auto held = co_await lock_high_->acquire();
    validated = co_await blockchain_->validate_unfinished_block(block, npc_result, true);
    if (validated.error) {
      const Err code = err_from_value(validated.error->value()).value_or(Err::UNKNOWN);
      // This one code is logged and dropped. Every other validation error is thrown to the caller.
      if (code == Err::COIN_AMOUNT_NEGATIVE) {
        log_.info("Consensus error {}, not disconnecting", err_name(code));
        co_return;
      }
      throw ConsensusError(code);
    }
    // The signature step lies behind us, so the stored result records it. add_block_inner passes
    // this result to the chain when the finished block arrives.
    validated.validated_signature = true;
    // The same block may have come from another peer during the awaits. The first one stored
    // stays, and only its task goes on to broadcast.
    if (store.get_unfinished_block(block_hash)) co_return;
    ses = next_sub_epoch_summary(constants_, *blockchain_, *validated.required_iters, *block, true);
    store.add_unfinished_block(uint32(height), block, validated);
  }

  const double validation_time = seconds_since(started);
  const std::uint64_t cost = validated.npc_result ? validated.npc_result->cost.value() : 0;
  const double percent_full =
      100.0 * static_cast<double>(cost) / static_cast<double>(constants_.MAX_BLOCK_COST_ZOBU.value());
  const std::uint8_t sp_index = block->reward_chain_block.signage_point_index.value();
  if (farmed_block) {
    log_.info("Added unfinished_block {}, farmed by us, SP: {} validation time: {:.4f} seconds, cost: {}",
              block_hash, sp_index, validation_time, cost);
  } else {
    // The time since this node noted the signage point. A point noted at 1000.0 and a block
    // received at 1003.5 give 3.5 seconds. The times are set in signage_point_post_processing and,
    // for index 0, in add_end_of_sub_slot.
    const double response_time = receive_time - signage_point_times_[sp_index];
    log_.info(
        "Added unfinished_block {}, not farmed by us, SP: {} farmer response time: {:.4f}, Pool pk {}, validation "
        "time: {:.4f} seconds, cost: {}, percent full: {:.3f}%",
        block_hash, sp_index, response_time,
        encode_puzzle_hash(block->foliage.foliage_block_data.pool_target.puzzle_hash, "zunt"), validation_time, cost,
        percent_full);
  }

  const auto [sub_slot_iters, difficulty] = get_next_sub_slot_iters_and_difficulty(
      constants_, !block->finished_sub_slots.empty(), prev_b ? &*prev_b : nullptr, *blockchain_);
  bytes32 rc_prev;
  // Index 0 is the start of the sub-slot itself, so the challenge is the reward chain hash of the
  // slot that ended there. Other indexes take it from the block's own signage point VDF.
  if (sp_index == 0) {
    const bytes32& challenge = block->reward_chain_block.pos_ss_cc_challenge_hash;
    if (challenge == constants_.GENESIS_CHALLENGE) {
      rc_prev = constants_.GENESIS_CHALLENGE;
    } else {
      const auto found = store.get_sub_slot(challenge);
      if (!found) {
        // By now the block is already stored. A missing sub-slot only prevents the broadcasts and
        // the event below.
        log_.warning("Do not have sub slot {}", challenge);
        co_return;
      }
      rc_prev = found->eos.reward_chain.get_hash();
    }
  } else {
    rc_prev = block->reward_chain_block.reward_chain_sp_vdf->challenge;
  }

  const NewUnfinishedBlockTimelord timelord_request{block->reward_chain_block, difficulty, sub_slot_iters,
                                                    block->foliage, ses, rc_prev};
  // Timelords get the data they need to infuse the block, while full nodes are sent just its hash.
  server().send_to_all({make_msg(ProtocolMessageTypes::new_unfinished_block_timelord, timelord_request)},
                       NodeType::TIMELORD);
  server().send_to_all({make_msg(ProtocolMessageTypes::new_unfinished_block, NewUnfinishedBlock{block_hash})},
                       NodeType::FULL_NODE, node_id_of(peer));
  state_changed("unfinished_block");
}

// ---- infusion points ----

async::Task<void> FullNode::new_infusion_point_vdf(NewInfusionPointVDF request, Connection timelord_peer) {
  MORV_TIMED_SCOPE();
  FullNodeStore& store = *full_node_store_;
  const auto unfinished = store.get_unfinished_block(request.unfinished_reward_hash);
  if (!unfinished) {
    log_.warning("Do not have unfinished reward chain block {}, cannot finish.", request.unfinished_reward_hash);
    co_return;
  }
  bytes32 target_rc_hash = request.reward_chain_ip_vdf.challenge;
  const bytes32 last_slot_cc_hash = request.challenge_chain_ip_vdf.challenge;
  // The infusion challenge may be the end of a sub-slot rather than a block, so it is traced back
  // to the last block. If slot S1 began at block B and S2 at the hash of S1, the hash of S2 leads
  // to S1 and then to B. That works only from newest to oldest; the other way S1 would be passed
  // before it is needed.
  const auto& slots = store.finished_sub_slots();
  for (auto it = slots.rbegin(); it != slots.rend(); ++it)
    if (it->eos && it->eos->reward_chain.get_hash() == target_rc_hash)
      target_rc_hash = it->eos->reward_chain.end_of_slot_vdf.challenge;

  std::optional<BlockRecord> prev_b;
  // A trace that ends at the genesis challenge means there is no previous block, and prev_b
  // rightly stays empty.
  if (target_rc_hash != constants_.GENESIS_CHALLENGE) {
    std::optional<BlockRecord> curr = blockchain_->get_peak();
    // Looks at no more than ten blocks, starting from the peak, for the one whose infusion
    // produced this challenge.
    for (int i = 0; curr && i < 10; ++i) {
      if (curr->reward_infusion_new_challenge == target_rc_hash) {
        prev_b = curr;
        break;
      }
      // Stops before the record lookup when there is no earlier block to read.
      if (curr->height.value() == 0 || !blockchain_->contains_block(curr->prev_hash)) break;
      curr = blockchain_->block_record(curr->prev_hash);
    }
    if (!prev_b) {
      // The block this point builds on is not among those examined, so the request is kept in the
      // store instead of being lost.
      store.add_to_future_ip(request);
      log_.warning("Previous block is None, infusion point {}", request.reward_chain_ip_vdf.challenge);
      co_return;
    }
  }

  // The slots between the previous block and this infusion go into the full block. If the store
  // cannot supply them, the method ends without a log line.
  const auto finished_sub_slots = store.get_finished_sub_slots(*blockchain_, prev_b, last_slot_cc_hash);
  if (!finished_sub_slots) co_return;

  const auto [sub_slot_iters, difficulty] = get_next_sub_slot_iters_and_difficulty(
      constants_, !unfinished->finished_sub_slots.empty(), prev_b ? &*prev_b : nullptr, *blockchain_);
  // Stays 0 for the genesis challenge, whose sub-slot starts at the beginning of the chain.
  uint128 sub_slot_start_iters{0};
  const bytes32& challenge = unfinished->reward_chain_block.pos_ss_cc_challenge_hash;
  if (challenge != constants_.GENESIS_CHALLENGE) {
    const auto found = store.get_sub_slot(challenge);
    if (!found) {
      log_.warning("Do not have sub slot {}", challenge);
      co_return;
    }
    sub_slot_start_iters = found->start_total_iters;
  }
  // Start of the sub-slot plus the offset of the signage point in it: a start of 10000000 and an
  // offset of 625000 give 10625000. The checked addition reports an overflow instead of wrapping.
  const uint128 sp_total_iters = checked_add<uint128>(
      sub_slot_start_iters,
      calculate_sp_iters(constants_, sub_slot_iters, unfinished->reward_chain_block.signage_point_index));

  const InfusionPointVdfs ip{request.challenge_chain_ip_vdf,  request.challenge_chain_ip_proof,
                             request.reward_chain_ip_vdf,     request.reward_chain_ip_proof,
                             request.infused_challenge_chain_ip_vdf, request.infused_challenge_chain_ip_proof};
  auto block = std::make_shared<const FullBlock>(unfinished_block_to_full_block(
      *unfinished, ip, *finished_sub_slots, prev_b ? &*prev_b : nullptr, *blockchain_, sp_total_iters, difficulty));
  if (!has_valid_pool_sig(*block)) {
    log_.warning("Trying to make a pre-farm block but height is not 0");
    co_return;
  }
  std::optional<std::string> failure;
  try {
    // No peer is passed, as the block was assembled here. The true flag turns a disconnected block
    // into an exception, so it is handled below like other failures.
    co_await add_block(block, nullptr, true);
  } catch (const boost::system::system_error& e) {
    // Cancellation is not a consensus failure and has to go on to the caller, or the task could
    // not be stopped here.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The message is carried out of the handlers because the language does not allow co_await inside
  // a catch block, and sending the peak needs it.
  if (failure) {
    log_.warning("Consensus error validating block: {}", *failure);
    // Sends the current peak to the timelord whose infusion point failed. Calls from
    // add_end_of_sub_slot pass no peer and skip this.
    if (timelord_peer) co_await send_peak_to_timelords(nullptr, timelord_peer);
  }
}

// ---- signage points and sub-slot ends ----

async::Task<void> FullNode::signage_point_post_processing(RespondSignagePoint request, std::optional<bytes32> origin,
                                                          std::optional<EndOfSubSlotBundle> ip_sub_slot) {
  MORV_TIMED_SCOPE();
  const std::uint8_t index = request.index_from_challenge.value();
  log_.info("Finished signage point {}/{}: CC: {} RC: {}", index, constants_.NUM_SPS_SUB_SLOT,
            request.challenge_chain_vdf.output.get_hash(), request.reward_chain_vdf.output.get_hash());
  // add_unfinished_block reads this time to work out how fast a farmer answered. There is one slot
  // for each index, so the next sub-slot overwrites it.
  signage_point_times_[index] = deps_.clock->unix_now();

  const bytes32& challenge = request.challenge_chain_vdf.challenge;
  // Stays empty when the sub-slot is not in the store, and the broadcast goes out without it.
  std::optional<bytes32> prev_challenge;
  if (const auto found = full_node_store_->get_sub_slot(challenge))
    prev_challenge = found->eos.challenge_chain.challenge_chain_end_of_slot_vdf.challenge;
  const NewSignagePointOrEndOfSubSlot broadcast{prev_challenge, challenge, request.index_from_challenge,
                                                request.reward_chain_vdf.challenge};
  server().send_to_all({make_msg(ProtocolMessageTypes::new_signage_point_or_end_of_sub_slot, broadcast)},
                       NodeType::FULL_NODE, origin);

  // The starting values hold until the peak is higher than MAX_SUB_SLOT_BLOCKS; only then are they
  // read from the chain.
  uint64 sub_slot_iters = constants_.SUB_SLOT_ITERS_STARTING;
  uint64 difficulty = constants_.DIFFICULTY_STARTING;
  const std::optional<BlockRecord> peak = blockchain_->get_peak();
  if (peak && peak->height.value() > constants_.MAX_SUB_SLOT_BLOCKS.value()) {
    sub_slot_iters = peak->sub_slot_iters;
    // Weight adds up the difficulty of the blocks, so the difference to the previous block is the
    // peak's own. Weights 5000 and 4300 give 700.
    difficulty = checked_sub<uint64>(peak->weight, blockchain_->block_record(peak->prev_hash).weight);
    // The peak's own values fit only if this point lies in the given sub-slot. Otherwise the point
    // belongs to a later slot, where iterations and difficulty may have been adjusted.
    if (!ip_sub_slot || challenge != ip_sub_slot->challenge_chain.get_hash()) {
      sub_slot_iters = blockchain_->get_next_slot_iters(peak->header_hash, true);
      difficulty = blockchain_->get_next_difficulty(peak->header_hash, true);
    }
  }
  const NewSignagePoint to_farmers{challenge,  request.challenge_chain_vdf.output.get_hash(),
                                   request.reward_chain_vdf.output.get_hash(), difficulty,
                                   sub_slot_iters, request.index_from_challenge};
  server().send_to_all({make_msg(ProtocolMessageTypes::new_signage_point, to_farmers)}, NodeType::FARMER);
  state_changed("signage_point", Json(JsonObject{{"broadcast_farmer", to_farmers.to_json_dict()}}));
  co_return;
}

// The flag tells whether the sub-slot is in the store, either already or added now. The message is
// set only when the preceding slot is unknown, and it asks for that slot.
async::Task<std::pair<std::optional<Message>, bool>> FullNode::add_end_of_sub_slot(EndOfSubSlotBundle bundle,
                                                                                   Connection peer) {
  MORV_TIMED_SCOPE();
  using Result = std::pair<std::optional<Message>, bool>;
  FullNodeStore& store = *full_node_store_;
  if (store.get_sub_slot(bundle.challenge_chain.get_hash())) co_return Result{std::nullopt, true};

  // Held until the method returns, including the infusion points below, which reach add_block and
  // its high priority lock. Code that needs both locks must take them in this order, or the two
  // can block each other.
  auto held = co_await timelord_lock_.lock();
  const bytes32& continued = bundle.challenge_chain.challenge_chain_end_of_slot_vdf.challenge;
  // A slot can only extend one that is already stored, or the genesis challenge. Otherwise the
  // reply asks for the slot that ends in this challenge, using index 0.
  if (!store.get_sub_slot(continued) && continued != constants_.GENESIS_CHALLENGE) {
    const RequestSignagePointOrEndOfSubSlot request{continued, uint8(0), bytes32()};
    co_return Result{make_msg(ProtocolMessageTypes::request_signage_point_or_end_of_sub_slot, request), false};
  }

  const std::optional<BlockRecord> peak = blockchain_->get_peak();
  uint64 next_sub_slot_iters = constants_.SUB_SLOT_ITERS_STARTING;
  uint64 next_difficulty = constants_.DIFFICULTY_STARTING;
  // Starting values serve while there is no peak or its height is at most 2.
  if (peak && peak->height.value() > 2) {
    next_sub_slot_iters = blockchain_->get_next_slot_iters(peak->header_hash, true);
    next_difficulty = blockchain_->get_next_difficulty(peak->header_hash, true);
  }
  FullBlockPtr full_peak;
  // Without a peak the full block stays null, and the store receives a null pointer below.
  if (peak) full_peak = co_await blockchain_->get_full_peak();
  const auto new_infusions = store.new_finished_sub_slot(bundle, *blockchain_, peak, full_peak.get());
  // No value means that the slot was not accepted. An empty list is different: the slot went in
  // and there are no infusion points to process.
  if (!new_infusions) {
    log_.info("End of slot not added CC challenge {}", continued);
    co_return Result{std::nullopt, false};
  }

  log_.info("Finished sub slot, SP {}/{}, {}, number of sub-slots: {}, RC hash: {}, Deficit {}",
            constants_.NUM_SPS_SUB_SLOT, constants_.NUM_SPS_SUB_SLOT, bundle.challenge_chain.get_hash(),
            store.finished_sub_slots().size(), bundle.reward_chain.get_hash(), bundle.reward_chain.deficit);
  // The end of a slot also serves as signage point 0 of the next one, so its time is noted under
  // that index.
  signage_point_times_[0] = deps_.clock->unix_now();
  const NewSignagePointOrEndOfSubSlot broadcast{continued, bundle.challenge_chain.get_hash(), uint8(0),
                                                bundle.reward_chain.end_of_slot_vdf.challenge};
  server().send_to_all({make_msg(ProtocolMessageTypes::new_signage_point_or_end_of_sub_slot, broadcast)},
                       NodeType::FULL_NODE, node_id_of(peer));
  // These infusion points became usable with the new slot. They run one after another, with no
  // timelord to answer if one of them fails.
  for (const NewInfusionPointVDF& infusion : *new_infusions) co_await new_infusion_point_vdf(infusion, nullptr);

  // The slot's challenge hash appears twice because at index 0 the challenge and the challenge
  // chain point are the same. Farmers are told after the infusion points have run, though the
  // iterations and difficulty were read before them.
  const NewSignagePoint to_farmers{bundle.challenge_chain.get_hash(), bundle.challenge_chain.get_hash(),
                                   bundle.reward_chain.get_hash(),      next_difficulty,
                                   next_sub_slot_iters,                 uint8(0)};
  server().send_to_all({make_msg(ProtocolMessageTypes::new_signage_point, to_farmers)}, NodeType::FARMER);
  co_return Result{std::nullopt, true};
}

}  // namespace morv
