/*
 * Checks a run of consecutive blocks in two stages: per-block arithmetic on the loop, then batches
 * of encoded blocks on the executor. The first stage goes through the run in order, since each
 * block's difficulty, challenge and record rest on the records before it, which are lent to the
 * chain for that time. It leaves the expected values by block index and a window of records, which
 * the second stage encodes once and shares among its batches. A refusal on the loop replaces the
 * whole answer by one error result; otherwise the batches' answers are joined in block order.
 */
#include "morv/consensus/async/pre_validate_blocks.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "morv/consensus/chain_walks.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/consensus/multiprocess_validation.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/util/collections.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& log() {
  static const Logger l("morv.consensus.pre_validate_blocks");
  return l;
}

// The list has one entry however many blocks were passed, so a caller must look at the first
// result's error before pairing results with blocks.
std::vector<PreValidationResult> refused(Err e) {
  return {PreValidationResult{uint16(static_cast<std::uint16_t>(e)), std::nullopt, std::nullopt, false}};
}

// The records this call puts into the chain, taken out again however the
// call ends.
class TemporaryRecords {
 public:
  explicit TemporaryRecords(BlockchainInterface& chain) : chain_(chain) {}
  ~TemporaryRecords() { remove_all(); }
  TemporaryRecords(const TemporaryRecords&) = delete;
  TemporaryRecords& operator=(const TemporaryRecords&) = delete;

  // The caller must pass only records the chain does not hold yet: remove_all erases by hash and
  // cannot tell a lent record from one that was there before.
  void add(const BlockRecord& record) {
    chain_.add_block_record(record);
    added_.push_back(record.header_hash);
  }
  void remove_all() {
    for (const bytes32& hash : added_) chain_.remove_block_record(hash);
    added_.clear();
  }

 private:
  BlockchainInterface& chain_;
  std::vector<bytes32> added_;
};

// The records the header rules can reach from the first block: back from
// its parent to a block with a summary, past NUMBER_OF_TIMESTAMPS
// transaction blocks and two sub-slots (three after an overflow parent).
std::unordered_map<bytes32, BlockRecord> recent_window(const ConsensusConstants& constants,
                                                       const BlockchainInterface& chain, const BlockRecord& parent) {
  // The walk stops at height 0 or at a record with a summary once both counts are reached. With
  // NUMBER_OF_TIMESTAMPS at 11 and an overflow parent, 11 transaction blocks and 2 sub-slots are
  // not enough even at a summary; the walk goes on until the third sub-slot is counted and then to
  // the next record with a summary.
  std::unordered_map<bytes32, BlockRecord> window;
  const std::int64_t sub_slots_wanted = parent.overflow ? 3 : 2;
  std::int64_t transaction_blocks = 0, sub_slots = 0;
  BlockRecord curr = parent;
  while (curr.height > 0 && (!curr.sub_epoch_summary_included ||
                             transaction_blocks < constants.NUMBER_OF_TIMESTAMPS.value() ||
                             sub_slots < sub_slots_wanted)) {
    if (curr.first_in_sub_slot()) {
      // One block can close several sub-slots, so the hashes are counted, not the blocks. The list
      // is read only for a block that is first in its sub-slot.
      sub_slots += static_cast<std::int64_t>(curr.finished_challenge_slot_hashes->size());
    }
    if (curr.is_transaction_block()) ++transaction_blocks;
    // Copied before the record is moved into the window, because the next lookup still needs it.
    const bytes32 prev = curr.prev_hash;
    window.emplace(curr.header_hash, std::move(curr));
    curr = chain.block_record(prev);
  }
  // The record that ended the walk belongs to the window too; its own transaction block and
  // sub-slots were not counted.
  window.emplace(curr.header_hash, curr);
  return window;
}

}  // namespace

async::Task<std::vector<PreValidationResult>> pre_validate_blocks_multiprocessing(
    const ConsensusConstants& constants, BlockchainInterface& chain, std::vector<FullBlockPtr> blocks,
    ValidationExecutor& pool, std::map<uint32, NPCResult> npc_results, GeneratorSource get_block_generator,
    PreValidationOptions options, const async::Clock& clock) {
  // The code below reads blocks.front(), so an empty run has to leave here.
  if (blocks.empty()) co_return std::vector<PreValidationResult>{};

  // 1. The parent and the records around it.
  std::optional<BlockRecord> prev;
  std::unordered_map<bytes32, BlockRecord> window;
  // A run that starts at height 0 has no parent: prev stays empty and the window starts without
  // records.
  if (blocks.front()->height() > 0) {
    const bytes32& parent_hash = blocks.front()->prev_header_hash();
    if (!chain.contains_block(parent_hash)) co_return refused(Err::INVALID_PREV_BLOCK_HASH);
    prev = chain.block_record(parent_hash);
    window = recent_window(constants, chain, *prev);
  }

  // 2, 3. Each block's arithmetic on the loop, its record kept in the chain
  // until the next block's is done.
  std::vector<uint64> difficulties, sub_slot_iters;
  {
    // The scope ends before the first co_await, so no other task on the loop sees the lent
    // records. Each co_return or exception inside it also takes them out through the destructor.
    TemporaryRecords temporary(chain);
    for (const FullBlockPtr& block_ptr : blocks) {
      const FullBlock& block = *block_ptr;
      const RewardChainBlock& rcb = block.reward_chain_block;
      const auto [ssi, difficulty] = get_next_sub_slot_iters_and_difficulty(
          constants, !block.finished_sub_slots.empty(), prev ? &*prev : nullptr, chain);
      const bool overflow = is_overflow_block(constants, rcb.signage_point_index);
      // An overflow block whose signage point lies before the first
      // sub-slot answers no challenge.
      std::optional<bytes32> found;
      try {
        found = get_block_challenge(constants, block, chain, !prev, overflow, false);
      } catch (const SubSlotBeforeGenesis&) {
      }
      if (!found) co_return refused(Err::INVALID_CC_CHALLENGE);
      const bytes32 challenge = *found;
      // Without a signage point VDF the challenge itself takes the place of its output's hash,
      // both for the quality here and for the required iterations below.
      const bytes32 cc_sp_hash = rcb.challenge_chain_sp_vdf ? rcb.challenge_chain_sp_vdf->output.get_hash() : challenge;
      const std::optional<bytes32> quality =
          verify_and_get_quality_string(rcb.proof_of_space, constants, challenge, cc_sp_hash);
      if (!quality) co_return refused(Err::INVALID_POSPACE);
      const uint64 required_iters = calculate_iterations_quality(
          constants.DIFFICULTY_CONSTANT_FACTOR, *quality, rcb.proof_of_space.size, difficulty, cc_sp_hash);

      // A ValidationError or ValueError leaves made empty and becomes a refusal of the run; other
      // exceptions pass through to the caller.
      std::optional<BlockRecord> made;
      try {
        made = block_to_block_record(constants, chain, required_iters, &block, nullptr);
      } catch (const ValidationError&) {
      } catch (const ValueError&) {
      }
      if (!made) co_return refused(Err::INVALID_SUB_EPOCH_SUMMARY);
      const BlockRecord& record = *made;
      if (options.wp_summaries && record.sub_epoch_summary_included) {
        // Summaries are listed from the end of the first sub-epoch. If SUB_EPOCH_BLOCKS were 100,
        // a summary at height 205 would give 205 / 100 - 1 = 1, the second entry, and one at
        // height 99 would give -1, which throws below.
        const std::int64_t index =
            std::int64_t{record.height.value()} / constants.SUB_EPOCH_BLOCKS.value() - 1;
        if (index < 0 || index >= static_cast<std::int64_t>(options.wp_summaries->size())) {
          throw std::out_of_range(fmt::format("block {} at height {} includes a summary beyond the weight proof's",
                                              record.header_hash, record.height));
        }
        if ((*options.wp_summaries)[static_cast<std::size_t>(index)].get_hash() !=
            record.sub_epoch_summary_included->get_hash()) {
          log().error("sub_epoch_summary does not match wp sub_epoch_summary list");
          co_return refused(Err::INVALID_SUB_EPOCH_SUMMARY);
        }
      }
      // A record the chain already holds is not added, so that it is not erased when the scope
      // ends.
      if (!chain.contains_block(record.header_hash)) temporary.add(record);
      // Read back from the chain, so that for a block it already held the next step builds on the
      // stored record.
      prev = chain.block_record(record.header_hash);
      // The window takes in the run's own records as well: a worker sees only its batch and this
      // map, and needs the parents that lie in earlier batches.
      window.insert_or_assign(prev->header_hash, *prev);
      difficulties.push_back(difficulty);
      sub_slot_iters.push_back(ssi);
    }
  }

  // 5. What every batch ships: the window's records and the constants.
  auto records = std::make_shared<std::unordered_map<bytes32, Bytes>>();
  for (const auto& [hash, record] : window) records->emplace(hash, record.to_bytes());
  // The jobs share ownership of this copy and of the encoded records, so both stay alive for
  // batches still running after an early return.
  auto shared_constants = std::make_shared<const ConsensusConstants>(constants);
  auto extra = std::make_shared<BlockMap>();
  // Holds the whole run, because a generator may refer to a block of the run that the chain does
  // not have yet.
  for (const FullBlockPtr& b : blocks) extra->emplace(b->header_hash(), b);

  // 6. Batches start as soon as their generators are in hand.
  std::vector<std::size_t> indices(blocks.size());
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  std::vector<std::shared_ptr<ValidationExecutor::Pending>> pending;
  for (auto& [remaining, batch_indices] :
       list_to_batches(indices, static_cast<std::ptrdiff_t>(options.batch_size))) {
    PreValidationBatch batch;
    batch.check_filter = options.check_filter;
    batch.validate_signatures = options.validate_signatures;
    // Blocks, generators and the two expected values are parallel lists with one entry per block
    // in the batch, so a block without a generator still adds an empty entry. The npc_results go
    // by height instead and may have gaps.
    for (const std::size_t i : batch_indices) {
      const FullBlockPtr& block = blocks[i];
      bool unavailable = false;
      std::optional<BlockGenerator> generator;
      try {
        FullBlockPtr of = block;
        std::shared_ptr<const BlockMap> ancestors = extra;
        auto fetch = get_block_generator(std::move(of), std::move(ancestors));
        std::optional<BlockGenerator> fetched = co_await std::move(fetch);
        generator = std::move(fetched);
      } catch (const ValueError& e) {
        log().error("Error getting generator: {}", e.what());
        unavailable = true;
      } catch (const ValidationError& e) {
        log().error("Error getting generator: {}", e.what());
        unavailable = true;
      }
      // Batches already submitted run on and their answers are dropped.
      if (unavailable) co_return refused(Err::FAILED_GETTING_GENERATOR_MULTIPROCESSING);
      batch.blocks.push_back(block->to_bytes());
      if (generator) {
        batch.generators.emplace_back(generator->to_bytes());
      } else {
        batch.generators.emplace_back(std::nullopt);
      }
      if (const auto it = npc_results.find(block->height()); it != npc_results.end()) {
        batch.npc_results.emplace(it->first, it->second.to_bytes());
      }
      batch.expected_difficulty.push_back(difficulties[i]);
      batch.expected_sub_slot_iters.push_back(sub_slot_iters[i]);
    }
    const async::Clock* worker_clock = &clock;
    // The job owns its batch and shares the encoded records; only the clock is held by address.
    auto job = [shared_constants, records, batch = std::move(batch), worker_clock] {
      return batch_pre_validate_blocks(*shared_constants, *records, batch, *worker_clock);
    };
    pending.push_back(pool.submit(std::move(job)));
  }

  // 7. The answers, in block order.
  std::vector<PreValidationResult> results;
  results.reserve(blocks.size());
  // Awaited in order of submission, so the results follow the blocks whichever batch finishes
  // first. What a job threw is thrown again here.
  for (const auto& p : pending) {
    const std::vector<Bytes> answers = co_await p->get();
    for (const Bytes& a : answers) results.push_back(PreValidationResult::from_bytes(a));
  }
  co_return results;
}

}  // namespace morv
