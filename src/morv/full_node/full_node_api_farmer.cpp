// FullNodeAPI: the farmer's handlers. A farmer declares a proof of space for
// a signage point; the node builds the unfinished block on its peak (with
// transactions from the mempool) and asks the farmer to sign the foliage;
// the signed block is then taken in like any unfinished block and goes to
// the timelords.

#include <chrono>

#include <fmt/format.h>

#include "morv/consensus/block_creation.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/full_node/full_node_api.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/util/exceptions.hpp"

namespace morv {

using K = ProtocolMessageTypes;

namespace {

// A block that is not a transaction block has no foliage transaction block hash, so the farmer is
// sent an all-zero hash in that place. signed_values later ignores the signature that comes back
// for it.
RequestSignedValues signed_values_request(const bytes32& quality_string, const UnfinishedBlock& block) {
  return RequestSignedValues{quality_string, block.foliage.foliage_block_data.get_hash(),
                             block.foliage.foliage_transaction_block_hash.value_or(bytes32())};
}

}  // namespace

// Works in stages: match the signage point and its sub-slot, verify the proof, collect
// transactions, find the previous block, derive difficulty and iterations, then build the block
// and file it under the proof's quality string. The farmer is asked for signatures through a
// separate message, so the handler itself returns no reply. Unknown or outdated data is logged or
// quietly dropped, while an index out of range, an invalid proof or a missing pool target throws.
FullNodeAPI::Reply FullNodeAPI::declare_proof_of_space(DeclareProofOfSpace request, Connection peer) {
  FullNode& node = *node_;
  if (node.sync_store().get_sync_mode()) co_return std::nullopt;
  const ConsensusConstants& constants = node.constants();
  const Logger& log = node.log();
  FullNodeStore& store = node.full_node_store();
  Blockchain& chain = node.blockchain();
  const std::uint8_t sp_index = request.signage_point_index.value();
  if (sp_index >= constants.NUM_SPS_SUB_SLOT.value())
    throw ValueError(fmt::format("signage point index {} out of range", sp_index));

  // Held until the handler returns, also while it waits for the blockchain lock below. Code that
  // needs both locks has to take them in this order, or the two could deadlock.
  auto timelord_held = co_await node.timelord_lock().lock();

  const std::optional<SignagePoint> sp = store.get_signage_point(request.challenge_chain_sp);
  if (!sp) {
    log.warning("Received proof of space for an unknown signage point {}", request.challenge_chain_sp);
    co_return std::nullopt;
  }
  // Index 0 is the start of a sub-slot and is not required to carry VDFs. For higher indexes this
  // check is what makes the later dereferences of `cc_vdf` and `rc_vdf` valid.
  if (sp_index > 0) {
    if (!sp->cc_vdf || !sp->rc_vdf) {
      log.warning("Received proof of space for an unknown signage point {}", request.challenge_chain_sp);
      co_return std::nullopt;
    }
    // The lookup went by the challenge chain hash alone, so the stored reward chain output is
    // compared separately with the one the farmer used.
    if (sp->rc_vdf->output.get_hash() != request.reward_chain_sp) {
      log.debug("Received proof of space for a potentially old signage point {}. Current sp: {}",
                request.challenge_chain_sp, sp->rc_vdf->output.get_hash());
      co_return std::nullopt;
    }
  }

  // At index 0 the signage point hash is itself the sub-slot's challenge; at later indexes the
  // challenge is the one its VDF started from.
  const bytes32 cc_challenge_hash = sp_index == 0 ? request.challenge_chain_sp : sp->cc_vdf->challenge;
  if (cc_challenge_hash != request.challenge_hash) {
    log.warning("Received proof of space for a challenge {} that is not the signage point's {}",
                request.challenge_hash, cc_challenge_hash);
    co_return std::nullopt;
  }
  std::optional<FullNodeStore::FoundSubSlot> pos_sub_slot;
  uint128 pos_sub_slot_start{0};
  // The genesis challenge is not looked up as a sub-slot: `pos_sub_slot` stays empty and the start
  // stays at 0 total iterations. Later code must therefore test `pos_sub_slot` before using it.
  if (cc_challenge_hash != constants.GENESIS_CHALLENGE) {
    pos_sub_slot = store.get_sub_slot(cc_challenge_hash);
    if (!pos_sub_slot) {
      log.warning("Received proof of space for an unknown sub slot: {}", cc_challenge_hash);
      co_return std::nullopt;
    }
    pos_sub_slot_start = pos_sub_slot->start_total_iters;
  }

  const std::optional<bytes32> quality_string = verify_and_get_quality_string(
      request.proof_of_space, constants, cc_challenge_hash, request.challenge_chain_sp);
  if (!quality_string) throw ValueError("the declared proof of space is not valid");

  // The block's transactions, from the mempool as of the newest transaction
  // block at or below the peak.
  BlockTransactions transactions;
  bool has_bundle = false;
  {
    // Keeps the peak and the mempool bundle consistent with each other. The lock is released at
    // the end of this scope, before the block is built.
    auto held = co_await node.blockchain_lock_high_priority().acquire();
    if (const std::optional<BlockRecord> peak = chain.get_peak()) {
      // With a peak at height 10 and heights 10 and 9 not transaction blocks, the walk stops at 8
      // if that is one, and the bundle is requested for its hash.
      const BlockRecord* last_tb = &chain.block_record(peak->header_hash);
      while (!last_tb->is_transaction_block()) last_tb = &chain.block_record(last_tb->prev_hash);
      std::optional<std::pair<SpendBundle, std::vector<Coin>>> bundle;
      // A failure here costs only the transactions: `bundle` stays empty and the farmer still gets
      // a block to sign.
      try {
        bundle = node.mempool_manager().create_bundle_from_mempool(last_tb->header_hash);
      } catch (const std::exception& e) {
        log.error("Error making spend bundle {} peak: {}", e.what(), peak->header_hash);
      }
      if (bundle) {
        has_bundle = true;
        transactions.additions = std::move(bundle->second);
        transactions.removals = bundle->first.removals();
        transactions.aggregate_signature = bundle->first.aggregated_signature;
        if (store.previous_generator) {
          log.info("Using previous generator for height {}", store.previous_generator->block_height);
          transactions.generator =
              best_solution_generator_from_template(*store.previous_generator, bundle->first.coin_spends);
        } else {
          transactions.generator = simple_solution_generator(bundle->first.coin_spends);
        }
      }
    }
  }

  // The block this one follows: the one that infused the reward challenge
  // of the signage point, walking back over empty sub-slots. None on an
  // empty chain (the genesis block).
  std::optional<BlockRecord> prev_b = chain.get_peak();
  if (prev_b) {
    bytes32 rc_challenge;
    // A signage point at index 0 has no reward chain VDF to read, so the challenge comes from the
    // VDF that closed the sub-slot before it.
    if (sp_index == 0) {
      if (!pos_sub_slot) {
        log.warning("Pos sub slot is None");
        co_return std::nullopt;
      }
      rc_challenge = pos_sub_slot->eos.reward_chain.end_of_slot_vdf.challenge;
    } else {
      rc_challenge = sp->rc_vdf->challenge;
    }
    const auto& slots = store.finished_sub_slots();
    // Going from newest to oldest lets one pass cross several empty sub-slots. If the challenge is
    // the hash of slot C, it becomes the challenge of C's VDF; if that is the hash of B, it moves
    // on to B's, until it no longer names a stored sub-slot.
    for (auto it = slots.rbegin(); it != slots.rend(); ++it)
      if (it->eos && it->eos->reward_chain.get_hash() == rc_challenge)
        rc_challenge = it->eos->reward_chain.end_of_slot_vdf.challenge;
    // Yields nothing at height 0, which ends the search at the genesis block.
    auto before = [&](const BlockRecord& b) {
      return b.height.value() == 0 ? std::nullopt : chain.try_block_record(b.prev_hash);
    };
    // Kept apart from `prev_b` because a match can leave `prev_b` empty: stepping back from a
    // matching block at height 0 gives no previous block, and the new block is then built as a
    // first block.
    bool found = false;
    // Looks at no more than ten blocks: from a peak at height 100, heights 100 down to 91.
    for (int attempts = 0; prev_b && attempts < 10; ++attempts) {
      if (prev_b->reward_infusion_new_challenge == rc_challenge) {
        found = true;
        break;
      }
      if (prev_b->finished_reward_slot_hashes && !prev_b->finished_reward_slot_hashes->empty() &&
          prev_b->finished_reward_slot_hashes->back() == rc_challenge) {
        // The signage point's VDF starts in a sub-slot this block finished:
        // the block before it is the previous one.
        prev_b = before(*prev_b);
        found = true;
        break;
      }
      prev_b = before(*prev_b);
    }
    if (!found) {
      log.warning("Did not find a previous block with the correct reward chain hash");
      co_return std::nullopt;
    }
  }

  const std::optional<std::vector<EndOfSubSlotBundle>> finished_sub_slots =
      store.get_finished_sub_slots(chain, prev_b, cc_challenge_hash);
  // An absent result stops the handler, whereas an empty list is valid and means no sub-slot ended
  // between the previous block and this one.
  if (!finished_sub_slots) co_return std::nullopt;
  // The newest finished sub-slot has to be the one whose end gave the proof its challenge;
  // otherwise the block would join a proof to a different sub-slot history.
  if (!finished_sub_slots->empty() && pos_sub_slot && finished_sub_slots->back() != pos_sub_slot->eos) {
    log.error("Have different sub-slots than is required to farm this block");
    co_return std::nullopt;
  }

  PoolTarget pool_target;
  bytes32 farmer_ph = request.farmer_puzzle_hash;
  // The order of the cases matters. A first block uses the fixed genesis hashes and overrides the
  // farmer's own puzzle hash, and a pool contract in the proof takes precedence over any pool
  // target in the request.
  if (!prev_b) {
    pool_target = PoolTarget{constants.GENESIS_PRE_FARM_POOL_PUZZLE_HASH, uint32(0)};
    farmer_ph = constants.GENESIS_PRE_FARM_FARMER_PUZZLE_HASH;
  } else if (request.proof_of_space.pool_contract_puzzle_hash) {
    pool_target = PoolTarget{*request.proof_of_space.pool_contract_puzzle_hash, uint32(0)};
  } else if (request.pool_target) {
    pool_target = *request.pool_target;
  } else {
    throw ValueError("a proof of space with a pool key needs a pool target");
  }

  uint64 difficulty = constants.DIFFICULTY_STARTING;
  uint64 sub_slot_iters = constants.SUB_SLOT_ITERS_STARTING;
  // Up to and including height MAX_SUB_SLOT_BLOCKS the starting values apply. Above it the peak is
  // sure to have a parent, which the subtraction below needs.
  if (const std::optional<BlockRecord> peak = chain.get_peak();
      peak && peak->height.value() > constants.MAX_SUB_SLOT_BLOCKS.value()) {
    // Weight is cumulative, so a peak of weight 1000 on a parent of weight 993 gives a difficulty
    // of 7.
    difficulty = checked_sub<uint64>(peak->weight, chain.block_record(peak->prev_hash).weight);
    sub_slot_iters = peak->sub_slot_iters;
    // Sub-slots finished since the previous block may carry new values. Where several do, the last
    // one in the list wins.
    for (const EndOfSubSlotBundle& slot : *finished_sub_slots) {
      if (slot.challenge_chain.new_difficulty) difficulty = *slot.challenge_chain.new_difficulty;
      if (slot.challenge_chain.new_sub_slot_iters) sub_slot_iters = *slot.challenge_chain.new_sub_slot_iters;
    }
  }
  // Difficulty and sub-slot iterations must be final by this point, since the required iterations,
  // and through them the infusion point, are derived from them.
  const uint64 required_iters =
      calculate_iterations_quality(constants.DIFFICULTY_CONSTANT_FACTOR, *quality_string,
                                   request.proof_of_space.size, difficulty, request.challenge_chain_sp);
  const uint64 sp_iters = calculate_sp_iters(constants, sub_slot_iters, request.signage_point_index);
  const uint64 ip_iters = calculate_ip_iters(constants, sub_slot_iters, request.signage_point_index, required_iters);

  // Never earlier than the newest transaction block before it.
  auto timestamp = static_cast<std::uint64_t>(node.clock().unix_now());
  if (prev_b) {
    const BlockRecord* curr = &chain.block_record(prev_b->header_hash);
    while (!curr->is_transaction_block() && curr->height.value() != 0) curr = &chain.block_record(curr->prev_hash);
    // The result is strictly later than that block's time. With the clock at 1000 and the block at
    // 1005 the new timestamp is 1006, and a clock of exactly 1005 also gives 1006.
    if (curr->timestamp && timestamp <= curr->timestamp->value()) timestamp = curr->timestamp->value() + 1;
  }

  const bytes32 cc_sp_hash = request.challenge_chain_sp;
  const bytes32 rc_sp_hash = request.reward_chain_sp;
  const bls::G2Element cc_sp_signature = request.challenge_chain_sp_signature;
  const bls::G2Element rc_sp_signature = request.reward_chain_sp_signature;
  // The farmer signed the two signage points; the foliage it signs later.
  const PlotSignatureFn sign = [&](const bytes32& message, const bls::G1Element&) {
    // Matching is by message hash. Any other message, such as a foliage hash, gets a default
    // signature as a placeholder, which signed_values replaces once the farmer has answered.
    if (message == cc_sp_hash) return cc_sp_signature;
    if (message == rc_sp_hash) return rc_sp_signature;
    return bls::G2Element();
  };
  const std::optional<bls::G2Element> pool_signature = request.pool_signature;
  // Returns what the farmer sent whatever the arguments are, and nothing when the request had no
  // pool signature.
  const PoolSignatureFn pool_sign = [&](const PoolTarget&, const std::optional<bls::G1Element>&) {
    return pool_signature;
  };

  // `prev_block` points into the local `prev_b`, so that must stay alive and unchanged while
  // `inputs` is in use, which includes the second build below. Moving `transactions` in leaves the
  // local one used up.
  UnfinishedBlockInputs inputs{
      .sub_slot_start_total_iters = pos_sub_slot_start,
      .sub_slot_iters = sub_slot_iters,
      .signage_point_index = request.signage_point_index,
      .sp_iters = sp_iters,
      .ip_iters = ip_iters,
      .proof_of_space = request.proof_of_space,
      .slot_cc_challenge = cc_challenge_hash,
      .farmer_reward_puzzle_hash = farmer_ph,
      .pool_target = pool_target,
      .signage_point = *sp,
      .timestamp = uint64(timestamp),
      .seed = {},
      .transactions = std::move(transactions),
      .prev_block = prev_b ? &*prev_b : nullptr,
      .finished_sub_slots = *finished_sub_slots,
  };
  auto block = std::make_shared<const UnfinishedBlock>(create_unfinished_block(constants, chain, inputs, sign, pool_sign));
  const std::uint32_t height = prev_b ? prev_b->height.value() + 1 : 0;
  // Stored before the request goes out because signed_values finds the block again only by its
  // quality string.
  store.add_candidate_block(*quality_string, uint32(height), block);
  peer->send_message(make_msg(K::request_signed_values, signed_values_request(*quality_string, *block)));

  // The same block without transactions, in case the full one fails.
  if (has_bundle && block->transactions_generator) {
    // Everything but the transactions is reused, so the backup has the same previous block,
    // timestamp and proof.
    inputs.transactions = BlockTransactions{};
    auto backup =
        std::make_shared<const UnfinishedBlock>(create_unfinished_block(constants, chain, inputs, sign, pool_sign));
    // The last argument files it as the backup. The farmer is not asked to sign it now;
    // signed_values does that if the full block fails.
    store.add_candidate_block(*quality_string, uint32(height), std::move(backup), true);
  }
  co_return std::nullopt;
}

// Second half of the exchange begun by declare_proof_of_space: finds the stored block, checks and
// inserts the farmer's signatures, and submits it. If submission fails, the backup takes its place
// and the farmer is asked to sign once more.
FullNodeAPI::Reply FullNodeAPI::signed_values(SignedValues request, Connection peer) {
  FullNode& node = *node_;
  FullNodeStore& store = node.full_node_store();
  const Logger& log = node.log();
  const auto candidate = store.get_candidate_block(request.quality_string);
  if (!candidate) {
    log.warning("Quality string {} not found in database", request.quality_string);
    co_return std::nullopt;
  }
  const UnfinishedBlock& block = *candidate->block;
  const bytes32 foliage_data_hash = block.foliage.foliage_block_data.get_hash();
  // The hash is computed from the stored block, so a signature made over different foliage data
  // does not pass. The key is the plot public key from the block's own proof.
  if (!bls::AugSchemeMPL::verify(block.reward_chain_block.proof_of_space.plot_public_key, ByteSpan(foliage_data_hash.data(), foliage_data_hash.size()),
                                 request.foliage_block_data_signature)) {
    log.warning("Signature not valid. There might be a collision in plots. Ignore this during tests.");
    co_return std::nullopt;
  }
  // The candidate is shared and const, so the signatures go into a copy and the stored block stays
  // unsigned.
  UnfinishedBlock signed_block = block;
  signed_block.foliage.foliage_block_data_signature = request.foliage_block_data_signature;
  // Other blocks have no transaction foliage, so whatever signature the farmer sent for it is left
  // out.
  if (signed_block.is_transaction_block())
    signed_block.foliage.foliage_transaction_block_signature = request.foliage_transaction_block_signature;
  if (!node.has_valid_pool_sig(signed_block)) {
    log.warning("Trying to make a pre-farm block but height is not 0");
    co_return std::nullopt;
  }
  std::optional<std::string> failure;
  try {
    co_await node.add_unfinished_block(std::move(signed_block), nullptr, true);
  } catch (const boost::system::system_error& e) {
    // Cancellation must propagate and not be taken for a bad block. This handler has to come
    // first, because system_error also derives from std::exception and the next one would swallow
    // it.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) co_return std::nullopt;
  log.error("Error farming block {} {}", *failure, block.partial_hash());
  // Filed again without the backup flag, since the lookup at the top of this method reads the main
  // candidate. The next signed_values for the same quality string can then find this block.
  if (const auto backup = store.get_candidate_block(request.quality_string, true)) {
    store.add_candidate_block(request.quality_string, backup->height, backup->block);
    // New signatures are needed because the foliage without transactions hashes differently from
    // the one already signed.
    peer->send_message(make_msg(K::request_signed_values, signed_values_request(request.quality_string, *backup->block)));
  }
  co_return std::nullopt;
}

}  // namespace morv
