/*
 * Builds blocks for a locally generated chain, from signage point to full block and record.
 * get_challenges and get_signage_point supply parts of a BlockChoice;
 * get_full_block_and_block_record then sets the timestamp, builds the unfinished block and infuses
 * it through finish_block, which asks get_icc for the infused-challenge VDF. These steps walk back
 * through earlier records but take the chain as const, so the caller has to add each new record
 * before building on it. load_block_list rebuilds such a chain from existing blocks. Two
 * process-wide counters collect the time spent on VDFs and proof searches.
 */
#include "morv/simulator/block_assembly.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "morv/consensus/chain_walks.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/consensus/vdf_prove.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/util/errors.hpp"
#include "morv/vdf/vdf.hpp"

namespace morv::simulator {
namespace {

// Built once, on first use, and alive until the process ends, so get_icc and finish_block may keep
// pointers to it.
const ClassgroupElement& default_element() {
  static const ClassgroupElement e = ClassgroupElement::get_default_element();
  return e;
}

// Coins of up to 2^64 - 1 grints each: a block's sum may pass 64 bits.
uint128 sum_amounts(std::span<const Coin> coins) {
  uint128 total(0);
  for (const Coin& c : coins) total = checked_add<uint128>(total, c.amount);
  return total;
}

// Shared by all threads and only ever added to; callers who want the cost of one stretch of work
// take the difference of two generation_times() readings.
std::atomic<std::int64_t> vdf_nanoseconds{0};
std::atomic<std::int64_t> proof_nanoseconds{0};

// The steady clock does not go backwards, so the result is never negative and the counters cannot
// shrink.
std::int64_t nanoseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---- Time spent ----

GenerationTimes generation_times() {
  // The two counters are loaded one after the other, so while other threads work the pair is not a
  // snapshot of a single instant.
  return {std::chrono::nanoseconds(vdf_nanoseconds.load()), std::chrono::nanoseconds(proof_nanoseconds.load())};
}

// Calls on several threads each add their full duration, so the counter can grow faster than the
// wall clock.
std::pair<VDFInfo, VDFProof> prove_vdf(const ConsensusConstants& constants, const ClassgroupElement& vdf_input,
                                       const bytes32& challenge_hash, uint64 number_iters,
                                       bool normalized_to_identity) {
  const auto start = std::chrono::steady_clock::now();
  auto proved = get_vdf_info_and_proof(constants, vdf_input, challenge_hash, number_iters, normalized_to_identity);
  // Reached only when the proof succeeds: a call that throws leaves the counter as it was.
  vdf_nanoseconds += nanoseconds_since(start);
  return proved;
}

// Being a destructor, this also counts a search that ends by an early return or an exception.
ProofSearchTimer::~ProofSearchTimer() { proof_nanoseconds += nanoseconds_since(start_); }

// ---- BlockRecords ----

void BlockRecords::add(BlockRecord record) {
  // The index into heights_ is the block's height, so with records 0 to 2 present only height 3 is
  // accepted. The other lookups by height rely on this.
  if (record.height.value() != heights_.size()) {
    throw std::invalid_argument(
        fmt::format("record at height {} added to a chain of {} blocks", record.height, heights_.size()));
  }
  // Records arrive in height order, which keeps ses_heights_ ascending and lets
  // remove_block_record look at its last entry alone.
  if (record.sub_epoch_summary_included) ses_heights_.push_back(record.height);
  heights_.push_back(record.header_hash);
  // Copied first so that the map's key does not refer into the record being moved from.
  const bytes32 hash = record.header_hash;
  records_.insert_or_assign(hash, std::move(record));
}

// Hands out a copy, so the result outlives a later removal of the peak; last() gives a reference
// instead.
std::optional<BlockRecord> BlockRecords::get_peak() const {
  if (heights_.empty()) return std::nullopt;
  return last();
}

// The empty check comes first because size() - 1 would wrap around at zero. Three records give a
// peak height of 2.
std::optional<uint32> BlockRecords::get_peak_height() const {
  if (heights_.empty()) return std::nullopt;
  return uint32(static_cast<std::uint32_t>(heights_.size() - 1));
}

// The reference points into the map's node and survives later additions of other blocks, even when
// the table rehashes; it ends when this record is removed. The walks that hold record pointers
// depend on that.
const BlockRecord& BlockRecords::block_record(const bytes32& header_hash) const {
  const auto it = records_.find(header_hash);
  if (it == records_.end()) throw std::out_of_range(fmt::format("no record of block {}", header_hash));
  return it->second;
}

const BlockRecord& BlockRecords::height_to_block_record(uint32 height) const {
  if (height.value() >= heights_.size()) throw std::out_of_range(fmt::format("no block at height {}", height));
  return block_record(heights_[height.value()]);
}

// Throws std::out_of_range in two cases: the height is beyond the peak, or its block carries no
// summary.
const SubEpochSummary& BlockRecords::get_ses(uint32 height) const {
  const BlockRecord& r = height_to_block_record(height);
  if (!r.sub_epoch_summary_included) throw std::out_of_range(fmt::format("no summary at height {}", height));
  return *r.sub_epoch_summary_included;
}

// A height beyond the peak gives an empty result here, where height_to_block_record throws.
std::optional<bytes32> BlockRecords::height_to_hash(uint32 height) const {
  if (height.value() >= heights_.size()) return std::nullopt;
  return heights_[height.value()];
}

void BlockRecords::remove_block_record(const bytes32& header_hash) {
  // The empty test has to come first, as back() on an empty vector is undefined.
  if (heights_.empty() || heights_.back() != header_hash) {
    throw std::invalid_argument("only the last record of a chain can be removed");
  }
  // Drops the summary height when it belongs to the block being removed: with 5 records the last
  // height is 4, and 4 + 1 == 5. It must run before heights_ shrinks, or the comparison would be
  // off by one.
  if (!ses_heights_.empty() && ses_heights_.back().value() + 1 == heights_.size()) ses_heights_.pop_back();
  heights_.pop_back();
  records_.erase(header_hash);
}

// ---- Loading a chain ----

LoadedBlocks load_block_list(std::span<const FullBlock> blocks, const ConsensusConstants& constants) {
  if (blocks.empty()) throw std::invalid_argument("an empty block list");
  // The starting difficulty serves the genesis block, which has no predecessor to take a weight
  // difference from.
  LoadedBlocks out{BlockRecords(), constants.DIFFICULTY_STARTING};
  for (const FullBlock& block : blocks) {
    const std::uint32_t height = block.height().value();
    // The number of records loaded so far is the height expected next, so this catches a wrong
    // start, a gap and a repeat alike.
    if (height != out.records.size()) {
      throw std::invalid_argument(fmt::format("block {} of the list has height {}", out.records.size(), height));
    }
    if (height > 0) {
      const BlockRecord& prev = out.records.last();
      if (block.prev_header_hash() != prev.header_hash) {
        throw std::invalid_argument(fmt::format("block at height {} does not follow the one before it", height));
      }
      // Weight is the running sum of difficulties, so the difference is this block's own: weight
      // 700 after 600 gives 100. The value left after the loop is the last block's difficulty,
      // which the caller receives.
      out.difficulty = checked_sub<uint64>(block.weight(), prev.weight);
    }
    const RewardChainBlock& rcb = block.reward_chain_block;
    // A signage point at the very start of a sub-slot has no VDF, and the slot's challenge takes
    // the place of the output hash, the same rule as in get_cc_sp_output_hash.
    const bytes32 cc_sp = rcb.challenge_chain_sp_vdf ? rcb.challenge_chain_sp_vdf->output.get_hash()
                                                      : rcb.pos_ss_cc_challenge_hash;
    // The quality string exists only for a proof that verifies against this challenge and signage
    // point, so an empty result is the failure case.
    const std::optional<bytes32> quality =
        verify_and_get_quality_string(rcb.proof_of_space, constants, rcb.pos_ss_cc_challenge_hash, cc_sp);
    if (!quality) throw ValueError(fmt::format("the proof of space of block {} does not verify", height));
    // The record needs the required iterations, so they are derived again from the proof's quality
    // and size. They depend on the difficulty, which is why that is worked out earlier in the
    // loop.
    const uint64 required_iters = calculate_iterations_quality(constants.DIFFICULTY_CONSTANT_FACTOR, *quality,
                                                               rcb.proof_of_space.size, out.difficulty, cc_sp);
    // The record is built while out.records holds just the earlier blocks, and is added
    // afterwards; the next block in the list is then checked against it.
    out.records.add(block_to_block_record(constants, out.records, required_iters, &block, nullptr));
  }
  return out;
}

// ---- Signage points and challenges ----

SignagePoint get_signage_point(const ConsensusConstants& constants, const BlockchainInterface& chain,
                               const BlockRecord* latest_block, uint128 sub_slot_start_total_iters,
                               uint8 signage_point_index, std::span<const EndOfSubSlotBundle> finished_sub_slots,
                               uint64 sub_slot_iters, bool normalized_to_identity_cc_sp) {
  if (signage_point_index == 0) return SignagePoint{};
  const uint64 sp_iters = calculate_sp_iters(constants, sub_slot_iters, signage_point_index);
  const bool overflow = is_overflow_block(constants, signage_point_index);
  // Position on the whole chain, whereas sp_iters counts from the start of the sub-slot; the
  // lookup below takes both.
  const uint128 sp_total_iters = checked_add<uint128>(sub_slot_start_total_iters, sp_iters);
  const SignagePointVdfInfo info =
      get_signage_point_vdf_info(constants, finished_sub_slots, overflow, latest_block, chain, sp_total_iters, sp_iters);
  // The VDF starts from info.cc_vdf_input, which may already lie partway through the sub-slot, so
  // info.cc_vdf_iters can be smaller than sp_iters.
  auto [cc_vdf, cc_proof] = prove_vdf(constants, info.cc_vdf_input, info.cc_vdf_challenge, info.cc_vdf_iters);
  auto [rc_vdf, rc_proof] = prove_vdf(constants, info.rc_vdf_input, info.rc_vdf_challenge, info.rc_vdf_iters);
  // The claim covers the whole signage point, as a compact proof would.
  cc_vdf.number_of_iterations = sp_iters;
  // Only the proof is replaced and cc_vdf keeps its output. That works because iterations add up
  // under one challenge: 300 from the default element and then 200 more reach the same element as
  // 500 in one run.
  if (normalized_to_identity_cc_sp) {
    cc_proof = prove_vdf(constants, default_element(), cc_vdf.challenge, sp_iters, true).second;
  }
  return SignagePoint{std::move(cc_vdf), std::move(cc_proof), std::move(rc_vdf), std::move(rc_proof)};
}

bytes32 get_cc_sp_output_hash(const ConsensusConstants& constants, const BlockchainInterface& chain,
                              const BlockRecord* latest_block, uint128 sub_slot_start_total_iters,
                              uint8 signage_point_index, std::span<const EndOfSubSlotBundle> finished_sub_slots,
                              uint64 sub_slot_iters, const bytes32& slot_cc_challenge) {
  if (signage_point_index == 0) return slot_cc_challenge;
  const uint64 sp_iters = calculate_sp_iters(constants, sub_slot_iters, signage_point_index);
  // These must be the same arguments get_signage_point passes, or a proof found for this hash
  // would not fit the signage point proved later.
  const SignagePointVdfInfo info = get_signage_point_vdf_info(
      constants, finished_sub_slots, is_overflow_block(constants, signage_point_index), latest_block, chain,
      checked_add<uint128>(sub_slot_start_total_iters, sp_iters), sp_iters);
  const auto start = std::chrono::steady_clock::now();
  // Runs from the same input, over the same challenge and iterations, as the challenge-chain proof
  // in get_signage_point, but stops at the output and saves the cost of proving it.
  const Bytes output = vdf::evaluate(ByteSpan(info.cc_vdf_challenge.data(), info.cc_vdf_challenge.size()),
                                     ByteSpan(info.cc_vdf_input.data.data(), ClassgroupElement::SIZE),
                                     static_cast<int>(constants.DISCRIMINANT_SIZE_BITS.value()),
                                     info.cc_vdf_iters.value());
  // This path bypasses prove_vdf, so it has to add its own time.
  vdf_nanoseconds += nanoseconds_since(start);
  return ClassgroupElement::from_padded_bytes(output).get_hash();
}

std::pair<bytes32, bytes32> get_challenges(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                           std::span<const EndOfSubSlotBundle> finished_sub_slots,
                                           const std::optional<bytes32>& prev_header_hash) {
  // The last finished sub-slot opens the current one, so its hashes are the challenges and the
  // previous block is not consulted.
  if (!finished_sub_slots.empty()) {
    return {finished_sub_slots.back().challenge_chain.get_hash(), finished_sub_slots.back().reward_chain.get_hash()};
  }
  if (!prev_header_hash) return {constants.GENESIS_CHALLENGE, constants.GENESIS_CHALLENGE};
  // Walks back to the block that opened the sub-slot, as that one carries the hashes of the slots
  // finished before it. If C follows B and B follows A, with A first in the sub-slot, a call for C
  // ends at A. The chain must hold every record on the way.
  const BlockRecord* curr = &chain.block_record(*prev_header_hash);
  while (!curr->first_in_sub_slot()) curr = &chain.block_record(curr->prev_hash);
  return {curr->finished_challenge_slot_hashes->back(), curr->finished_reward_slot_hashes->back()};
}

// Carrying the fraction keeps the average spacing exact: 18.75 per block gives 18, 19, 19 and 19
// seconds, 75 in four blocks. The sum must not be negative, since it is cast to an unsigned type.
std::pair<std::uint64_t, double> round_timestamp(double time, double residual) {
  const double total = time + residual;
  const double whole = std::floor(total);
  return {static_cast<std::uint64_t>(whole), total - whole};
}

// ---- Unfinished blocks ----

GeneratorCost compute_cost_test(const BlockGenerator& generator, const ConsensusConstants& constants, uint32 height) {
  const NPCResult run = get_name_puzzle_conditions(
      generator, static_cast<std::uint64_t>(constants.MAX_BLOCK_COST_ZOBU.value()), true, height, constants);
  if (run.error) return {static_cast<Err>(run.error->value()), uint64(0)};
  return {std::nullopt, run.cost};
}

namespace {

// The cost and fees the block commits to, for a block at `height`.
void price(BlockTransactions& transactions, const ConsensusConstants& constants, uint32 height) {
  // Without a generator `priced` is left untouched, so there is no cost or fee to commit to.
  if (!transactions.generator) return;
  const GeneratorCost cost = compute_cost_test(*transactions.generator, constants, height);
  if (cost.error) {
    throw ValueError(fmt::format("the generator of the block at height {} fails: {}", height, err_name(*cost.error)));
  }
  // The amounts come from the coin lists the caller supplied; the generator's run contributes the
  // cost alone. The lists therefore have to match the generator for the fee to be right.
  const uint128 removed = sum_amounts(transactions.removals);
  const uint128 added = sum_amounts(transactions.additions);
  // Removing 1000 and adding 990 leaves a fee of 10. Removing 1000 and adding 1010 gives 0,
  // because the comparison keeps the unsigned subtraction from going below zero.
  transactions.priced = BlockTransactions::Priced{cost.cost, removed > added ? checked_sub<uint64>(removed, added) : uint64(0)};
}

// The sum is formed in 64 bits, so it cannot wrap before uint32 receives it.
uint32 height_after(const BlockRecord* prev_block) {
  return prev_block == nullptr ? uint32(0) : uint32(prev_block->height.value() + std::uint64_t{1});
}

// Whether a block at the signage point becomes a transaction block: only
// then is its generator run.
bool makes_transaction_block(const BlockchainInterface& chain, const BlockRecord* prev_block, uint128 sp_total_iters) {
  // The genesis block has no predecessor and always counts as a transaction block; the null test
  // also guards the dereference after it.
  return prev_block == nullptr || get_prev_transaction_block(*prev_block, chain, sp_total_iters).first;
}

}  // namespace

FoliageResult create_test_foliage(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                  const RewardChainBlockUnfinished& reward_block, BlockTransactions transactions,
                                  const BlockRecord* prev_block, uint128 sp_total_iters, uint64 timestamp,
                                  const bytes32& farmer_reward_puzzle_hash, const PoolTarget& pool_target,
                                  const PlotSignatureFn& get_plot_signature,
                                  const PoolSignatureFn& get_pool_signature, ByteSpan seed) {
  if (makes_transaction_block(chain, prev_block, sp_total_iters)) {
    // Pricing works on this function's own copy and has to come before create_foliage, which is
    // handed the priced transactions.
    price(transactions, constants, height_after(prev_block));
  }
  return create_foliage(constants, chain, reward_block, transactions, prev_block, sp_total_iters, timestamp,
                        farmer_reward_puzzle_hash, pool_target, get_plot_signature, get_pool_signature, seed);
}

// Applies the same two steps as create_test_foliage, pricing and then the consensus function,
// rather than calling it. inputs.prev_block is a plain pointer, so that record must stay alive
// during the call.
UnfinishedBlock create_test_unfinished_block(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                             UnfinishedBlockInputs inputs, const PlotSignatureFn& get_plot_signature,
                                             const PoolSignatureFn& get_pool_signature) {
  const uint128 sp_total_iters = checked_add<uint128>(inputs.sub_slot_start_total_iters, inputs.sp_iters);
  if (makes_transaction_block(chain, inputs.prev_block, sp_total_iters)) {
    price(inputs.transactions, constants, height_after(inputs.prev_block));
  }
  return create_unfinished_block(constants, chain, inputs, get_plot_signature, get_pool_signature);
}

// ---- Infusion points ----

std::optional<std::pair<VDFInfo, VDFProof>> get_icc(const ConsensusConstants& constants, uint128 vdf_end_total_iters,
                                                    std::span<const EndOfSubSlotBundle> finished_sub_slots,
                                                    const BlockRecord& latest_block,
                                                    const BlockchainInterface& chain,
                                                    uint128 sub_slot_start_total_iters, uint8 deficit) {
  // With m = 16: deficit 16 after 16 has no such chain, nor has 15 after 16, which is the
  // challenge block itself. Deficit 14 after 15 lies inside the period and gets a VDF.
  const std::uint8_t m = constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
  // A finished sub-slot is more recent than the latest block, so its deficit takes precedence as
  // the state just before this point.
  const std::uint8_t prev_deficit =
      finished_sub_slots.empty() ? latest_block.deficit.value() : finished_sub_slots.back().reward_chain.deficit.value();
  // Outside a challenge period, and at the challenge block that starts one,
  // there is no infused-challenge chain.
  if (deficit == m && prev_deficit == m) return std::nullopt;
  if (deficit.value() + 1 == m && prev_deficit == m) return std::nullopt;

  // A new sub-slot restarts the chain: default element as input, the hash of the last sub-slot's
  // infused-challenge chain as challenge, and iterations counted from the sub-slot's start.
  if (!finished_sub_slots.empty()) {
    const EndOfSubSlotBundle& last = finished_sub_slots.back();
    // Past the two early returns the period is still open, so a sub-slot lacking this chain means
    // the arguments contradict each other.
    if (!last.infused_challenge_chain || last.reward_chain.deficit >= m) {
      throw std::logic_error("an infused-challenge VDF after a sub-slot without an infused-challenge chain");
    }
    return prove_vdf(constants, default_element(), last.infused_challenge_chain->get_hash(),
                                  checked_sub<uint64>(vdf_end_total_iters, sub_slot_start_total_iters));
  }

  // Finds the nearest block that sets the challenge: the challenge block itself, or the first
  // block of this sub-slot if the period began in an earlier one.
  const BlockRecord* curr = &latest_block;
  while (!curr->is_challenge_block(constants) && !curr->first_in_sub_slot()) {
    curr = &chain.block_record(curr->prev_hash);
  }
  // The chain begins at the challenge block, so directly after one the input is the default
  // element. After any other block it continues from that block's output.
  const ClassgroupElement* input = &default_element();
  if (!latest_block.is_challenge_block(constants)) {
    if (!latest_block.infused_challenge_vdf_output) {
      throw std::logic_error("a block inside a challenge period without an infused-challenge output");
    }
    input = &*latest_block.infused_challenge_vdf_output;
  }
  // The challenge block is tested first: when it is also the first in its sub-slot, the chain that
  // starts at it is the one meant, not the one from the slot before.
  const bytes32 challenge = curr->is_challenge_block(constants) ? curr->challenge_block_info_hash
                                                                 : curr->finished_infused_challenge_slot_hashes->back();
  // Either input sits at the latest block's infusion point, so the count starts there: an end at
  // 5,000,000 after a block at 4,200,000 takes 800,000 iterations.
  return prove_vdf(constants, *input, challenge,
                                checked_sub<uint64>(vdf_end_total_iters, latest_block.total_iters));
}

FinishedBlock finish_block(const ConsensusConstants& constants, const BlockchainInterface& chain,
                           std::vector<EndOfSubSlotBundle> finished_sub_slots, uint128 sub_slot_start_total_iters,
                           uint8 signage_point_index, const UnfinishedBlock& unfinished_block, uint64 required_iters,
                           uint64 ip_iters, const bytes32& slot_cc_challenge, const bytes32& slot_rc_challenge,
                           const BlockRecord& latest_block, uint64 sub_slot_iters, uint64 difficulty,
                           bool normalized_to_identity_cc_ip) {
  const bool overflow = is_overflow_block(constants, signage_point_index);
  // Counts from the start of the sub-slot of infusion, which is right when that sub-slot has no
  // earlier block, as is the case once sub-slots were finished since the latest block.
  uint64 new_ip_iters = ip_iters;
  const ClassgroupElement* cc_input = &default_element();
  bytes32 rc_challenge = slot_rc_challenge;
  if (finished_sub_slots.empty()) {
    // The chains continue from the latest block.
    new_ip_iters = checked_sub<uint64>(unfinished_block.total_iters(), latest_block.total_iters);
    cc_input = &latest_block.challenge_vdf_output;
    rc_challenge = latest_block.reward_infusion_new_challenge;
  }
  // The challenge chain keeps the slot's challenge for the whole sub-slot and carries its output
  // forward as the next input.
  auto [cc_vdf, cc_proof] = prove_vdf(constants, *cc_input, slot_cc_challenge, new_ip_iters);
  // The claim counts from the sub-slot's start although the proof may cover less. With the start
  // at 1000, the latest block at 1400 and this one at 1900, the VDF runs 500 iterations and the
  // claim says 900.
  cc_vdf.number_of_iterations = ip_iters;
  if (normalized_to_identity_cc_ip) {
    cc_proof = prove_vdf(constants, default_element(), cc_vdf.challenge, ip_iters, true).second;
  }
  // Reads the number of finished sub-slots, so it has to come before the vector is moved into the
  // full block.
  const uint8 deficit =
      calculate_deficit(constants, uint32(latest_block.height.value() + std::uint64_t{1}), &latest_block, overflow,
                        finished_sub_slots.size());
  // An overflow block is infused one sub-slot after its signage point, so the start moves on by a
  // whole sub-slot: 10,000,000 becomes 11,000,000 when sub_slot_iters is 1,000,000.
  const uint128 icc_start =
      overflow ? checked_add<uint128>(sub_slot_start_total_iters, sub_slot_iters) : sub_slot_start_total_iters;
  auto icc = get_icc(constants, unfinished_block.total_iters(), finished_sub_slots, latest_block, chain, icc_start,
                     deficit);
  // Unlike the challenge chain, the reward chain starts from the default element at each infusion,
  // and it is the challenge that changes.
  auto [rc_vdf, rc_proof] = prove_vdf(constants, default_element(), rc_challenge, new_ip_iters);

  // The infused-challenge fields start out empty and are filled as a pair, so a VDF does not
  // appear without its proof.
  InfusionPointVdfs ip{std::move(cc_vdf), std::move(cc_proof), std::move(rc_vdf), std::move(rc_proof),
                       std::nullopt, std::nullopt};
  if (icc) {
    ip.icc_vdf = std::move(icc->first);
    ip.icc_proof = std::move(icc->second);
  }
  // Measured from the signage point's own sub-slot, without the shift that icc_start gets for an
  // overflow block.
  const uint128 sp_total_iters = checked_add<uint128>(
      sub_slot_start_total_iters, calculate_sp_iters(constants, sub_slot_iters, signage_point_index));
  FullBlock block = unfinished_block_to_full_block(unfinished_block, ip, std::move(finished_sub_slots), &latest_block,
                                                   chain, sp_total_iters, difficulty);
  BlockRecord record = block_to_block_record(constants, chain, required_iters, &block, nullptr);
  return {std::move(block), std::move(record)};
}

AssembledBlock get_full_block_and_block_record(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                               const BlockRecord& prev_block, BlockChoice choice,
                                               const PlotSignatureFn& get_plot_signature,
                                               const PoolSignatureFn& get_pool_signature, const async::Clock& clock) {
  const auto [seconds, residual] = round_timestamp(choice.time_per_block, choice.time_residual);
  std::uint64_t timestamp = choice.last_timestamp + seconds;
  // The clock can only push the timestamp later. The residual still comes from the nominal block
  // time, so the carried fraction is unaffected.
  if (choice.current_time) {
    timestamp = std::max(timestamp, static_cast<std::uint64_t>(std::floor(clock.unix_now())));
  }
  const uint64 sp_iters = calculate_sp_iters(constants, choice.sub_slot_iters, choice.signage_point_index);
  const uint64 ip_iters =
      calculate_ip_iters(constants, choice.sub_slot_iters, choice.signage_point_index, choice.required_iters);

  // finished_sub_slots is not moved here because finish_block takes it over further down; the
  // members that are moved are not read from `choice` again.
  const UnfinishedBlockInputs inputs{
      .sub_slot_start_total_iters = choice.sub_slot_start_total_iters,
      .sub_slot_iters = choice.sub_slot_iters,
      .signage_point_index = choice.signage_point_index,
      .sp_iters = sp_iters,
      .ip_iters = ip_iters,
      .proof_of_space = std::move(choice.proof_of_space),
      .slot_cc_challenge = choice.slot_cc_challenge,
      .farmer_reward_puzzle_hash = choice.farmer_reward_puzzle_hash,
      .pool_target = choice.pool_target,
      .signage_point = std::move(choice.signage_point),
      .timestamp = uint64(timestamp),
      .seed = std::move(choice.seed),
      .transactions = std::move(choice.transactions),
      .prev_block = &prev_block,
      .finished_sub_slots = choice.finished_sub_slots,
  };
  const UnfinishedBlock unfinished =
      create_test_unfinished_block(constants, chain, inputs, get_plot_signature, get_pool_signature);

  // The proof of space answers the challenge of the signage point's sub-slot, but the infusion
  // VDFs run in the sub-slot of infusion. For an overflow block these differ, so the overflow pair
  // replaces the slot's own challenges when it is set.
  const auto& [cc_challenge, rc_challenge] =
      choice.overflow_challenges ? *choice.overflow_challenges
                                 : std::pair<bytes32, bytes32>(choice.slot_cc_challenge, choice.slot_rc_challenge);
  // Takes over the sub-slot vector, so `choice.finished_sub_slots` must not be read after this
  // call.
  FinishedBlock finished = finish_block(constants, chain, std::move(choice.finished_sub_slots),
                                        choice.sub_slot_start_total_iters, choice.signage_point_index, unfinished,
                                        choice.required_iters, ip_iters, cc_challenge, rc_challenge, prev_block,
                                        choice.sub_slot_iters, choice.difficulty, choice.normalized_to_identity_cc_ip);
  return {std::move(finished.block), std::move(finished.record), residual};
}

UnfinishedBlock make_unfinished_block(const FullBlock& block, const ConsensusConstants& constants) {
  std::vector<EndOfSubSlotBundle> finished = block.finished_sub_slots;
  // An overflow block with two finished sub-slots keeps one. With none, an earlier block already
  // took in the slot boundary and there is nothing to drop.
  if (is_overflow_block(constants, block.reward_chain_block.signage_point_index) && !finished.empty()) {
    finished.pop_back();
  }
  // The reward chain block is reduced to its unfinished form and the signage point's proofs are
  // kept; the infusion point's proofs are not passed on.
  return UnfinishedBlock{std::move(finished),
                         block.reward_chain_block.get_unfinished(),
                         block.challenge_chain_sp_proof,
                         block.reward_chain_sp_proof,
                         block.foliage,
                         block.foliage_transaction_block,
                         block.transactions_info,
                         block.transactions_generator,
                         block.transactions_generator_ref_list};
}

// A spend that creates no coins adds nothing, and equal coins are not merged.
std::vector<Coin> compute_additions_unchecked(const SpendBundle& bundle) {
  std::vector<Coin> out;
  for (const CoinSpend& spend : bundle.coin_spends) {
    std::vector<Coin> created = compute_additions(spend);
    out.insert(out.end(), created.begin(), created.end());
  }
  return out;
}

}  // namespace morv::simulator
