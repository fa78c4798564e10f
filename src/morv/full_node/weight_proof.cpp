/*
 * Builds weight proofs for a chain tip and validates received ones. A proof joins the sub-epoch
 * data up to the tip, the challenge segments of sampled sub-epochs and the recent header blocks.
 * Segments are taken from storage if present; otherwise create_segments reads the records and
 * headers of a height range, lets a SegmentBuilder assemble them, and the caller persists the
 * result. Two further tasks fill that storage ahead of a request. A lock lets one proof be built
 * at a time, and the last one is kept for reuse.
 */
#include "morv/full_node/weight_proof.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "morv/async/timeout.hpp"
#include "morv/consensus/async/validation_executor.hpp"
#include "morv/consensus/async/weight_proof_validator.hpp"
#include "morv/consensus/chain_walks.hpp"
#include "morv/consensus/weight_proof_sampling.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

namespace asio = boost::asio;

const Logger& log() {
  static const Logger l("morv.full_node.weight_proof");
  return l;
}

// Records read at a time while walking back to the start of a sub-epoch's
// first segment.
constexpr std::uint32_t kPrevSlotsBatch = 50;

// A segment that cannot be built from the chain's blocks (a block or record
// missing in the range read).
class SegmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An end of slot whose proofs are both compact: it proves its sub-slot from
// the start, so the blocks before it need no proofs of their own.
bool blue_boxed_end_of_slot(const EndOfSubSlotBundle& sub_slot) {
  // A slot without an infused challenge chain proof is judged by its challenge chain proof alone.
  if (!sub_slot.proofs.challenge_chain_slot_proof.normalized_to_identity) return false;
  const auto& icc = sub_slot.proofs.infused_challenge_chain_slot_proof;
  return !icc || icc->normalized_to_identity;
}

// An end-of-slot entry as the block carries it.
SubSlotData finished_slot_entry(const EndOfSubSlotBundle& sub_slot) {
  SubSlotData ssd;
  ssd.cc_slot_end = sub_slot.proofs.challenge_chain_slot_proof;
  ssd.icc_slot_end = sub_slot.proofs.infused_challenge_chain_slot_proof;
  ssd.cc_slot_end_info = sub_slot.challenge_chain.challenge_chain_end_of_slot_vdf;
  if (sub_slot.infused_challenge_chain) {
    ssd.icc_slot_end_info = sub_slot.infused_challenge_chain->infused_challenge_chain_end_of_slot_vdf;
  }
  return ssd;
}

// An end-of-slot entry after the challenge block, whose VDFs run from the
// last infusion (`eos_vdf_iters`) unless their proofs are compact.
SubSlotData end_of_slot_entry(const EndOfSubSlotBundle& sub_slot, uint64 eos_vdf_iters) {
  // The infused challenge chain runs on from a challenge block, so an end of slot met before the
  // next challenge block has to carry both its claim and its proof.
  if (!sub_slot.infused_challenge_chain || !sub_slot.proofs.infused_challenge_chain_slot_proof) {
    throw SegmentError("end of slot after a challenge block without infused challenge chain");
  }
  SubSlotData ssd;
  ssd.cc_slot_end = sub_slot.proofs.challenge_chain_slot_proof;
  ssd.icc_slot_end = sub_slot.proofs.infused_challenge_chain_slot_proof;
  // Each chain is judged by its own proof: a compact one keeps the iterations stated in the block,
  // the other gets eos_vdf_iters. Both claims are copies, so the header block is not altered.
  VDFInfo icc = sub_slot.infused_challenge_chain->infused_challenge_chain_end_of_slot_vdf;
  if (!ssd.icc_slot_end->normalized_to_identity) icc.number_of_iterations = eos_vdf_iters;
  VDFInfo cc = sub_slot.challenge_chain.challenge_chain_end_of_slot_vdf;
  if (!ssd.cc_slot_end->normalized_to_identity) cc.number_of_iterations = eos_vdf_iters;
  ssd.cc_slot_end_info = cc;
  ssd.icc_slot_end_info = icc;
  return ssd;
}

// The blocks of one sub-epoch's segments, read once: records (as a chain
// for the signage-point walks) and header blocks by hash.
class SegmentBuilder {
 public:
  // Constants and chain are held by reference and must outlive the builder; records and headers
  // are taken over.
  SegmentBuilder(const ConsensusConstants& constants, const BlockchainInterface& chain,
                 std::unordered_map<bytes32, BlockRecord> records, std::unordered_map<bytes32, HeaderBlock> headers)
      : constants_(constants), chain_(chain), records_(std::move(records)), headers_(std::move(headers)) {}

  // Tests first, so that a gap in the range read surfaces as a SegmentError, which create_segments
  // turns into a failed result.
  const BlockRecord& record(const bytes32& hash) const {
    if (!records_.contains_block(hash)) throw SegmentError(fmt::format("record {} missing", hash));
    return records_.block_record(hash);
  }
  // The reference points into headers_ and stays valid as long as the builder, which lets
  // create_segments walk with a plain pointer.
  const HeaderBlock& header(const bytes32& hash) const {
    const auto it = headers_.find(hash);
    if (it == headers_.end()) throw SegmentError(fmt::format("header block {} missing", hash));
    return it->second;
  }
  const HeaderBlock& header_at(std::uint32_t height) const {
    // The height is resolved by the chain and not by the headers read, so a hash outside that set
    // ends in a SegmentError from header.
    const std::optional<bytes32> hash = chain_.height_to_hash(uint32(height));
    if (!hash) throw SegmentError(fmt::format("no block at height {}", height));
    return header(*hash);
  }

  // The segment of challenge block `block` and the height of the next
  // challenge block, where its slot-end part stopped.
  std::pair<SubEpochChallengeSegment, std::uint32_t> challenge_segment(const HeaderBlock& block, uint32 sub_epoch_n,
                                                                       bool first_segment_in_sub_epoch) const {
    // The entries go out in chain order: what leads up to the challenge block, the block itself,
    // then what follows up to the next challenge block. Both helpers append to the same vector, so
    // the order of these steps is the order in the segment.
    std::vector<SubSlotData> sub_slots;
    std::optional<VDFInfo> first_rc_end_of_slot_vdf;
    try {
      first_rc_end_of_slot_vdf = first_sub_slots(block, first_segment_in_sub_epoch, sub_slots);
    } catch (const SegmentError& e) {
      log().error("failed building first sub slots");
      throw;
    }
    const RewardChainBlock& rcb = block.reward_chain_block;
    // The challenge block's own entry, the one in the segment that carries a proof of space. It
    // holds the proofs for signage point and infusion point together with their claims.
    SubSlotData own;
    own.proof_of_space = rcb.proof_of_space;
    own.cc_signage_point = block.challenge_chain_sp_proof;
    own.cc_infusion_point = block.challenge_chain_ip_proof;
    own.cc_sp_vdf_info = sp_vdf_info(block);
    own.signage_point_index = rcb.signage_point_index;
    own.cc_ip_vdf_info = rcb.challenge_chain_ip_vdf;
    own.icc_ip_vdf_info = rcb.infused_challenge_chain_ip_vdf;
    own.total_iters = rcb.total_iters;
    sub_slots.push_back(std::move(own));
    std::uint32_t end_height;
    try {
      // Starts one above the challenge block, since slot_end stops at the first challenge block it
      // meets and would otherwise stop at this one.
      end_height = slot_end(block.height().value() + 1, sub_slots);
    } catch (const SegmentError& e) {
      log().error("failed building slot end ");
      throw;
    }
    SubEpochChallengeSegment segment{sub_epoch_n, std::move(sub_slots), std::nullopt};
    // Only the first segment of a sub-epoch links back to the reward chain of the one before;
    // sub-epoch 0 has no predecessor to link to.
    if (first_segment_in_sub_epoch && sub_epoch_n.value() != 0) segment.rc_slot_end_info = first_rc_end_of_slot_vdf;
    return {std::move(segment), end_height};
  }

 private:
  // The block's challenge-chain signage-point claim, with the iterations
  // from the VDF's input (not the sub-slot's start) unless its proof is
  // compact.
  std::optional<VDFInfo> sp_vdf_info(const HeaderBlock& block) const {
    // The claim is passed on unchanged if it is absent, has no proof, or has a compact proof; in
    // the other cases only its iteration count is replaced.
    const auto& info = block.reward_chain_block.challenge_chain_sp_vdf;
    if (!info || !block.challenge_chain_sp_proof || block.challenge_chain_sp_proof->normalized_to_identity) return info;
    const BlockRecord& rec = record(block.header_hash());
    // The block at height 0 has no parent record, so the walk gets a null pointer instead of a
    // failing lookup.
    const BlockRecord* prev = block.height().value() == 0 ? nullptr : &record(block.prev_header_hash());
    const SignagePointVdfInfo sp =
        get_signage_point_vdf_info(constants_, block.finished_sub_slots, rec.overflow, prev, records_,
                                   rec.sp_total_iters(constants_), rec.sp_iters(constants_));
    VDFInfo out = *info;
    out.number_of_iterations = sp.cc_vdf_iters;
    return out;
  }

  // The entries from the start of the challenge block's sub-slot (or of the
  // sub-epoch) up to the block, and for a sub-epoch's first segment the
  // reward-chain end of slot that closed the previous sub-epoch.
  std::optional<VDFInfo> first_sub_slots(const HeaderBlock& block, bool first_in_sub_epoch,
                                         std::vector<SubSlotData>& out) const {
    // Finds the start block by one of three walks back, then collects entries forward from it. The
    // first segment of a sub-epoch starts at the summary block, a challenge block that overflows
    // and opens a sub-slot starts two slot ends back, and the rest start at the block that opened
    // the current sub-slot. Height 0 stops the last two walks.
    const BlockRecord& block_rec = record(block.header_hash());
    const BlockRecord* curr = &block_rec;
    std::optional<VDFInfo> first_rc_end_of_slot_vdf;
    if (first_in_sub_epoch && curr->height.value() > 0) {
      // The challenge block itself is tested first, so the walk takes no step if it carries the
      // summary.
      while (!curr->sub_epoch_summary_included) {
        if (curr->height.value() == 0) throw SegmentError("no summary block before the challenge block");
        curr = &record(curr->prev_hash);
      }
      const HeaderBlock& ses_block = header(curr->header_hash);
      if (ses_block.finished_sub_slots.empty()) throw SegmentError("summary block without sub-slots");
      // A block can finish several sub-slots at once; the last of them is the one next to the
      // block that carries the summary.
      first_rc_end_of_slot_vdf = ses_block.finished_sub_slots.back().reward_chain.end_of_slot_vdf;
    } else if (block_rec.overflow && block_rec.first_in_sub_slot()) {
      // An overflow block's signage point lies in the sub-slot before its infusion, so one slot
      // end is not far enough. If block 100 finished one slot and block 95 another, the count goes
      // 2, 1, 0 and the walk ends at 94, the parent of the second. The count is signed because a
      // block that finished three slots takes it to -1.
      std::int64_t sub_slots_n = 2;
      while (sub_slots_n > 0 && curr->height.value() > 0) {
        if (curr->first_in_sub_slot()) {
          sub_slots_n -= static_cast<std::int64_t>(curr->finished_challenge_slot_hashes->size());
        }
        curr = &record(curr->prev_hash);
      }
    } else {
      while (!curr->first_in_sub_slot() && curr->height.value() > 0) curr = &record(curr->prev_hash);
    }
    std::vector<SubSlotData> pending;
    // Stops below the challenge block. If the walk never left that block, the loop does not run
    // and only its own finished slots are added.
    for (std::uint32_t h = curr->height.value(); h < block.height().value(); ++h) {
      const HeaderBlock& hb = header_at(h);
      // Pending holds the blocks since the last slot end. Whether they are written is known only
      // when the next slot end is reached, as its proof form decides it.
      if (hb.first_in_sub_slot()) {
        // Behind a compact end of slot the blocks' entries are not needed.
        if (!blue_boxed_end_of_slot(hb.finished_sub_slots.front())) {
          out.insert(out.end(), pending.begin(), pending.end());
        }
        for (const EndOfSubSlotBundle& sub_slot : hb.finished_sub_slots) out.push_back(finished_slot_entry(sub_slot));
        pending.clear();
      }
      // Entries before the challenge block carry claims, index and total iterations but no proofs.
      SubSlotData ssd;
      ssd.signage_point_index = hb.reward_chain_block.signage_point_index;
      ssd.cc_ip_vdf_info = hb.reward_chain_block.challenge_chain_ip_vdf;
      ssd.icc_ip_vdf_info = hb.reward_chain_block.infused_challenge_chain_ip_vdf;
      ssd.total_iters = hb.reward_chain_block.total_iters;
      pending.push_back(std::move(ssd));
    }
    out.insert(out.end(), pending.begin(), pending.end());
    // These slots ended before the challenge block was infused, so they come ahead of the entry
    // that challenge_segment adds for the block itself.
    for (const EndOfSubSlotBundle& sub_slot : block.finished_sub_slots) out.push_back(finished_slot_entry(sub_slot));
    return first_rc_end_of_slot_vdf;
  }

  // The entries from `start_height` up to the next challenge block (not
  // included); returns that block's height.
  std::uint32_t slot_end(std::uint32_t start_height, std::vector<SubSlotData>& out) const {
    std::vector<SubSlotData> pending;
    std::uint32_t h = start_height;
    // The loop has no upper bound of its own: if no challenge block turns up within the blocks
    // read, header_at throws and the segment fails.
    for (;; ++h) {
      const HeaderBlock& curr = header_at(h);
      const BlockRecord& rec = record(curr.header_hash());
      if (rec.is_challenge_block(constants_)) break;
      if (curr.first_in_sub_slot()) {
        // Blocks are written before the slot end that follows them. Unlike in first_sub_slots,
        // they are kept even if that slot end is compact.
        out.insert(out.end(), pending.begin(), pending.end());
        pending.clear();
        // The iterations come from the parent, because the finished slots ran under its
        // sub_slot_iters, and the first began before its infusion. With 1000 iterations per slot
        // and an infusion at 300, the first slot end gets 700 and a second one 1000. A subtraction
        // below zero is caught by checked_sub.
        const BlockRecord& prev = record(curr.prev_header_hash());
        for (std::size_t idx = 0; idx < curr.finished_sub_slots.size(); ++idx) {
          // The first sub-slot's VDFs run from the parent's infusion.
          const uint64 iters = idx == 0 ? checked_sub<uint64>(prev.sub_slot_iters, prev.ip_iters(constants_))
                                        : prev.sub_slot_iters;
          out.push_back(end_of_slot_entry(curr.finished_sub_slots[idx], iters));
        }
      }
      pending.push_back(block_entry(curr));
    }
    out.insert(out.end(), pending.begin(), pending.end());
    return h;
  }

  // Claims are tied to their proofs: without an infused challenge chain proof or a signage-point
  // proof, both the proof and its claim stay empty. The infusion point of the challenge chain is
  // filled in either way.
  SubSlotData block_entry(const HeaderBlock& block) const {
    const RewardChainBlock& rcb = block.reward_chain_block;
    SubSlotData ssd;
    if (block.infused_challenge_chain_ip_proof) {
      ssd.icc_infusion_point = block.infused_challenge_chain_ip_proof;
      ssd.icc_ip_vdf_info = rcb.infused_challenge_chain_ip_vdf;
    }
    if (block.challenge_chain_sp_proof) {
      ssd.cc_signage_point = block.challenge_chain_sp_proof;
      ssd.cc_sp_vdf_info = sp_vdf_info(block);
    }
    ssd.cc_infusion_point = block.challenge_chain_ip_proof;
    ssd.signage_point_index = rcb.signage_point_index;
    ssd.cc_ip_vdf_info = rcb.challenge_chain_ip_vdf;
    ssd.total_iters = rcb.total_iters;
    return ssd;
  }

  // Borrowed from the handler; records_ and headers_ belong to the builder, and its methods are
  // const, so one builder serves all segments of a sub-epoch.
  const ConsensusConstants& constants_;
  const BlockchainInterface& chain_;
  BlockCache records_;
  std::unordered_map<bytes32, HeaderBlock> headers_;
};

}  // namespace

// The constants are held by shared_ptr because validation is handed a share of them. The chain is
// borrowed and must outlive the handler. Without a clock in the options the system clock is used.
WeightProofHandler::WeightProofHandler(ConsensusConstants constants, AsyncBlockchainInterface& chain,
                                       WeightProofHandlerOptions options)
    : constants_(std::make_shared<const ConsensusConstants>(std::move(constants))),
      chain_(chain),
      options_(options),
      clock_(options.clock ? *options.clock : async::system_clock()) {}

// Returns null for an unknown tip, a chain that is too short, or a failed build.
async::Task<std::shared_ptr<const WeightProof>> WeightProofHandler::get_proof_of_weight(bytes32 tip) {
  const std::optional<BlockRecord> tip_rec = chain_.try_block_record(tip);
  if (!tip_rec) {
    log().error("unknown tip");
    co_return nullptr;
  }
  if (tip_rec->height < constants_->WEIGHT_PROOF_RECENT_BLOCKS) {
    log().debug("chain to short for weight proof");
    co_return nullptr;
  }
  // Taken before the cache is tested: a second request for the same tip waits for the first build
  // and then finds its proof, instead of building it again.
  auto guard = co_await lock_.lock();
  // The recent chain ends with the tip's header block, so its last entry tells which tip the kept
  // proof belongs to.
  if (proof_ && !proof_->recent_chain_data.empty() && proof_->recent_chain_data.back().header_hash() == tip) {
    co_return proof_;
  }
  std::shared_ptr<const WeightProof> proof;
  std::optional<std::string> failure;
  try {
    // ValueError and std::out_of_range end as a logged failure and a null result; other exceptions
    // pass to the caller.
    proof = co_await create_proof_of_weight(tip);
  } catch (const ValueError& e) {  // a block or record the chain no longer holds
    failure = e.what();
  } catch (const std::out_of_range& e) {
    failure = e.what();
  }
  if (failure) log().error("creating weight proof for {} failed: {}", tip, *failure);
  // A failed build leaves the proof kept from an earlier tip in place.
  if (!proof) co_return nullptr;
  proof_ = proof;
  tip_ = tip;
  co_return proof;
}

std::vector<SubEpochData> WeightProofHandler::get_sub_epoch_data(uint32 tip_height,
                                                                 const std::vector<uint32>& summary_heights) const {
  std::vector<SubEpochData> out;
  for (const uint32& height : summary_heights) {
    // Relies on ascending heights: the first one above the tip ends the list.
    if (height > tip_height) break;
    out.push_back(create_sub_epoch_data(chain_.get_ses(height)));
  }
  return out;
}

// Counts back from the newest summary and skips those above the tip. With summaries at 400, 800
// and 1200 and a tip at 1000, 1200 is skipped, 800 is the first and 400 the second, whose hash
// becomes the seed. create_proof_of_weight turns away chains with fewer than two before it calls
// this.
bytes32 WeightProofHandler::get_seed_for_proof(const std::vector<uint32>& summary_heights, uint32 tip_height) const {
  int count = 0;
  for (auto it = summary_heights.rbegin(); it != summary_heights.rend(); ++it) {
    if (*it <= tip_height) ++count;
    if (count == 2) return chain_.get_ses(*it).get_hash();
  }
  throw std::out_of_range("fewer than two summaries below the tip");
}

// Returns the header blocks from just before the second-latest summary block up to the tip, in
// ascending order, or nothing if one of them is not available.
async::Task<std::optional<std::vector<HeaderBlock>>> WeightProofHandler::get_recent_chain(uint32 tip_height) {
  const std::vector<uint32> ses_heights = chain_.get_ses_heights();
  std::uint32_t min_height = 0;
  int count = 0;
  for (auto it = ses_heights.rbegin(); it != ses_heights.rend(); ++it) {
    if (*it <= tip_height) ++count;
    if (count == 2) {
      // One block below the second summary, because the walk down ends with that extra block. With
      // fewer than two summaries at or below the tip, the range starts at 0.
      min_height = it->value() == 0 ? 0 : it->value() - 1;
      break;
    }
  }
  std::unordered_map<bytes32, HeaderBlock> headers =
      co_await chain_.get_header_blocks_in_range(uint32(min_height), tip_height, false);
  const std::unordered_map<bytes32, BlockRecord> records =
      co_await chain_.get_block_records_in_range(uint32(min_height), tip_height);
  // Gives the header block at a height and whether it carries a summary. The header is moved out
  // of the map, so a height may be taken only once; the walk below goes strictly down and keeps to
  // that.
  auto take = [&](std::uint32_t height) -> std::optional<std::pair<HeaderBlock, bool>> {
    const std::optional<bytes32> hash = chain_.height_to_hash(uint32(height));
    if (!hash) return std::nullopt;
    const auto h = headers.find(*hash);
    const auto r = records.find(*hash);
    if (h == headers.end() || r == records.end()) return std::nullopt;
    return std::pair{std::move(h->second), r->second.sub_epoch_summary_included.has_value()};
  };
  std::vector<HeaderBlock> reversed;
  int ses_count = 0;
  std::uint32_t curr = tip_height.value();
  // For summary blocks at 400 and 800 and a tip at 1000, this takes 1000 down to 400 and leaves
  // curr at 399.
  while (ses_count < 2 && curr > 0) {
    std::optional<std::pair<HeaderBlock, bool>> block = take(curr);
    if (!block) {
      log().error("creating recent chain failed");
      co_return std::nullopt;
    }
    reversed.push_back(std::move(block->first));
    if (block->second) ++ses_count;
    --curr;
  }
  // Takes the block below the second summary, or block 0 if the walk reached the start of the
  // chain, which the loop condition leaves out.
  std::optional<std::pair<HeaderBlock, bool>> first = take(curr);
  if (!first) {
    log().error("creating recent chain failed");
    co_return std::nullopt;
  }
  reversed.push_back(std::move(first->first));
  std::reverse(reversed.begin(), reversed.end());
  log().info("recent chain, start: {} end:  {} ", reversed.front().height(), reversed.back().height());
  co_return reversed;
}

// Called with the lock held. The recent chain comes first, since the sampling weights are computed
// from it; then each sub-epoch is tested against those weights and the segments of the chosen ones
// are appended in chain order.
async::Task<std::shared_ptr<const WeightProof>> WeightProofHandler::create_proof_of_weight(bytes32 tip) {
  const std::optional<BlockRecord> tip_rec = chain_.try_block_record(tip);
  if (!tip_rec) {
    log().error("failed not tip in cache");
    co_return nullptr;
  }
  log().info("create weight proof peak {} {}", tip, tip_rec->height);
  std::optional<std::vector<HeaderBlock>> recent_chain = co_await get_recent_chain(tip_rec->height);
  if (!recent_chain) co_return nullptr;
  const std::vector<uint32> summary_heights = chain_.get_ses_heights();
  const std::optional<bytes32> zero_hash = chain_.height_to_hash(uint32(0));
  if (!zero_hash) co_return nullptr;
  // The first sub-epoch has no summary block before it, so block 0 marks its start.
  std::optional<BlockRecord> prev_ses_block = co_await chain_.get_block_record_from_db(*zero_hash);
  if (!prev_ses_block) co_return nullptr;

  auto proof = std::make_shared<WeightProof>();
  proof->sub_epochs = get_sub_epoch_data(tip_rec->height, summary_heights);
  // The seed is taken from the second summary from the end, so fewer than two leave nothing to
  // sample with.
  if (proof->sub_epochs.size() < 2) {
    log().error("fewer than two sub epoch summaries below the tip");
    co_return nullptr;
  }
  WeightProofRng rng(get_seed_for_proof(summary_heights, tip_rec->height));
  const SamplingWeights sampling = get_weights_for_sampling(rng, tip_rec->weight, *recent_chain);
  if (!sampling.valid) co_return nullptr;
  const std::vector<BlockRecord> ses_blocks = co_await chain_.get_block_records_at(summary_heights);
  std::size_t samples = 0;
  for (std::size_t n = 0; n < summary_heights.size(); ++n) {
    if (summary_heights[n] > tip_rec->height) break;
    // Caps the sampled sub-epochs, not the segments: one sub-epoch can add many segments and still
    // counts once.
    if (samples >= kWeightProofMaxSamples) {
      log().debug("reached sampled sub epoch cap");
      break;
    }
    // ses_blocks was requested for summary_heights, so the same index is used for both.
    const BlockRecord& ses_block = ses_blocks.at(n);
    if (!ses_block.sub_epoch_summary_included) {
      log().error("error while building proof");
      co_return nullptr;
    }
    // Consecutive summary blocks bound a sub-epoch, and their weights give the span tested for a
    // sample.
    if (sample_sub_epoch(prev_ses_block->weight, ses_block.weight, sampling.weights)) {
      ++samples;
      std::optional<std::vector<SubEpochChallengeSegment>> segments =
          co_await chain_.get_sub_epoch_challenge_segments(ses_block.header_hash);
      if (!segments) {
        segments = co_await create_segments(ses_block, *prev_ses_block, uint32(static_cast<std::uint32_t>(n)));
        // One missing sub-epoch fails the whole proof; a partial one is not returned.
        if (!segments) {
          log().error("failed while building segments for sub epoch {}, ses height {} ", n, summary_heights[n]);
          co_return nullptr;
        }
        // Passed without a move, unlike in the other callers, because the insert below still needs
        // the segments and moves them out.
        co_await chain_.persist_sub_epoch_challenge_segments(ses_block.header_hash, *segments);
      }
      proof->sub_epoch_segments.insert(proof->sub_epoch_segments.end(), std::make_move_iterator(segments->begin()),
                                       std::make_move_iterator(segments->end()));
    }
    // Has to run for sub-epochs that were not sampled too; otherwise the next span would start too
    // early.
    prev_ses_block = ses_block;
  }
  log().debug("sub_epochs: {}", proof->sub_epochs.size());
  proof->recent_chain_data = std::move(*recent_chain);
  co_return proof;
}

// Walks back from the first block of a sub-epoch until two blocks that open a sub-slot have been
// passed, and returns the height below the second, or 0. create_segments starts reading there, so
// that the walks back in the builder find their records.
async::Task<uint32> WeightProofHandler::get_prev_two_slots_height(BlockRecord se_start) {
  auto range_below = [](std::uint32_t height) { return height > kPrevSlotsBatch ? height - kPrevSlotsBatch : 0; };
  std::unordered_map<bytes32, BlockRecord> blocks =
      co_await chain_.get_block_records_in_range(uint32(range_below(se_start.height.value())), se_start.height);
  std::uint32_t end = se_start.height.value();
  BlockRecord curr = std::move(se_start);
  int slots = 0;
  while (slots < 2 && curr.height.value() > 0) {
    if (curr.first_in_sub_slot()) ++slots;
    // Reads the next batch one block before the current one runs out. From 200 the first batch is
    // 150 to 200; at 151 the next, 101 to 151, is read, so the step down to 150 finds its record.
    if (end - curr.height.value() == kPrevSlotsBatch - 1) {
      blocks = co_await chain_.get_block_records_in_range(uint32(range_below(curr.height.value())), curr.height);
      end = curr.height.value();
    }
    const std::optional<bytes32> hash = chain_.height_to_hash(uint32(curr.height.value() - 1));
    const auto it = hash ? blocks.find(*hash) : blocks.end();
    if (it == blocks.end()) throw SegmentError(fmt::format("no record at height {}", curr.height.value() - 1));
    curr = it->second;
  }
  co_return curr.height;
}

// Builds the segments from se_start, the block with the previous summary or block 0, up to
// ses_block. A failure of the kinds caught below is logged and gives an empty optional, which
// differs from an empty list of segments.
async::Task<std::optional<std::vector<SubEpochChallengeSegment>>> WeightProofHandler::create_segments(
    BlockRecord ses_block, BlockRecord se_start, uint32 sub_epoch_n) {
  std::optional<std::string> failure;
  std::vector<SubEpochChallengeSegment> segments;
  try {
    const uint32 start_height = co_await get_prev_two_slots_height(se_start);
    // Reads past the summary block because the last segment runs on to the next challenge block,
    // which may lie beyond it.
    const uint32 stop_height(ses_block.height.value() + constants_->MAX_SUB_SLOT_BLOCKS.value());
    std::unordered_map<bytes32, BlockRecord> records =
        co_await chain_.get_block_records_in_range(start_height, stop_height);
    std::unordered_map<bytes32, HeaderBlock> headers =
        co_await chain_.get_header_blocks_in_range(start_height, stop_height, false);
    const SegmentBuilder builder(*constants_, chain_, std::move(records), std::move(headers));
    const HeaderBlock* curr = &builder.header(se_start.header_hash);
    std::uint32_t height = se_start.height.value();
    bool first = true;
    // Only segments that begin below the summary block belong to this sub-epoch, even if the last
    // of them ends above it.
    while (curr->height() < ses_block.height) {
      if (builder.record(curr->header_hash()).is_challenge_block(*constants_)) {
        try {
          auto [segment, end_height] = builder.challenge_segment(*curr, sub_epoch_n, first);
          segments.push_back(std::move(segment));
          // Jumps straight to the next challenge block, as the blocks between are already in the
          // segment. A challenge block at 10 followed by the next at 14 moves the height from 10
          // to 14, and 14 starts a segment of its own.
          height = end_height;
        } catch (const SegmentError&) {
          log().error("failed creating segment {} ", curr->header_hash());
          throw;
        }
        // Cleared after the first challenge block and not after the first block, since the
        // sub-epoch may open with blocks that are not challenge blocks.
        first = false;
      } else {
        ++height;
      }
      curr = &builder.header_at(height);
    }
    log().debug("next sub epoch starts at {}", height);
  } catch (const SegmentError& e) {
    failure = e.what();
  } catch (const ValueError& e) {
    failure = e.what();
  } catch (const std::out_of_range& e) {
    failure = e.what();
  }
  if (failure) {
    log().error("building segments of sub epoch {} failed: {}", sub_epoch_n, *failure);
    co_return std::nullopt;
  }
  co_return segments;
}

// Goes through the summaries up to the peak and builds the segments that storage lacks, so that a
// later proof can read them.
async::Task<void> WeightProofHandler::create_sub_epoch_segments() {
  const std::optional<uint32> peak_height = chain_.get_peak_height();
  if (!peak_height) {
    log().error("no peak yet");
    co_return;
  }
  const std::vector<uint32> summary_heights = chain_.get_ses_heights();
  const std::optional<bytes32> zero_hash = chain_.height_to_hash(uint32(0));
  if (!zero_hash) co_return;
  std::optional<BlockRecord> prev_ses_block = co_await chain_.get_block_record_from_db(*zero_hash);
  if (!prev_ses_block) co_return;
  const std::vector<BlockRecord> ses_blocks = co_await chain_.get_block_records_at(summary_heights);
  for (std::size_t n = 0; n < summary_heights.size(); ++n) {
    log().debug("check db for sub epoch {}", n);
    if (summary_heights[n] > *peak_height) break;
    const BlockRecord& ses_block = ses_blocks.at(n);
    if (!ses_block.sub_epoch_summary_included) {
      log().error("error while building proof");
      co_return;
    }
    const std::optional<std::vector<SubEpochChallengeSegment>> stored =
        co_await chain_.get_sub_epoch_challenge_segments(ses_block.header_hash);
    // Stored segments are kept as they are, so a repeated run only fills gaps.
    if (!stored) {
      std::optional<std::vector<SubEpochChallengeSegment>> segments =
          co_await create_segments(ses_block, *prev_ses_block, uint32(static_cast<std::uint32_t>(n)));
      if (segments) {
        co_await chain_.persist_sub_epoch_challenge_segments(ses_block.header_hash, std::move(*segments));
      } else {
        // Unlike in create_proof_of_weight, a failure costs this sub-epoch only; the loop goes on
        // with the next.
        log().error("failed while building segments for sub epoch {}, ses height {} ", n, summary_heights[n]);
      }
    }
    // Updated whether the segments were stored, built or failed, as the next sub-epoch starts at
    // this block in each case.
    prev_ses_block = ses_block;
    // Pauses after each sub-epoch, including those already stored, which gives other work on the
    // loop a turn.
    co_await async::sleep(options_.segment_pause);
  }
  log().debug("done checking segments");
}

// Builds the sub-epoch that ends at the second-latest summary and leaves out the one that ends at
// the latest.
async::Task<void> WeightProofHandler::create_prev_sub_epoch_segments() {
  log().debug("create prev sub_epoch_segments");
  const std::vector<uint32> heights = chain_.get_ses_heights();
  if (heights.size() < 3) co_return;
  // The index of the summary that ends the sub-epoch, the same numbering the loops over
  // summary_heights use. With five summaries, those at index 2 and 3 bound it and the number is 3.
  const std::size_t count = heights.size() - 2;
  // From storage: the older summary block may be out of the records kept
  // in memory.
  std::vector<uint32> wanted{heights[heights.size() - 3], heights[heights.size() - 2]};
  std::vector<BlockRecord> records = co_await chain_.get_block_records_at(std::move(wanted));
  // The records come back in the order asked for: the older is the start, the newer the summary
  // block that ends the sub-epoch and under whose hash the segments are stored.
  std::optional<std::vector<SubEpochChallengeSegment>> segments =
      co_await create_segments(records.at(1), records.at(0), uint32(static_cast<std::uint32_t>(count)));
  const BlockRecord& ses_block = records.at(1);
  if (!segments) co_return;
  co_await chain_.persist_sub_epoch_challenge_segments(ses_block.header_hash, std::move(*segments));
  log().debug("sub_epoch_segments done");
}

WeightProofForkPoint WeightProofHandler::get_fork_point(const std::vector<SubEpochSummary>& received) const {
  std::vector<std::pair<uint32, SubEpochSummary>> local;
  for (const uint32& height : chain_.get_ses_heights()) local.emplace_back(height, chain_.get_ses(height));
  // The qualifier is needed because the member of the same name hides the free function.
  return morv::get_fork_point(local, received);
}

async::Task<WeightProofHandler::Validation> WeightProofHandler::validate_weight_proof(
    std::shared_ptr<const WeightProof> proof) {
  if (proof->sub_epochs.empty()) co_return Validation{};
  // The summaries are checked first because the fork point is derived from them; a proof that
  // fails here never gets a pool.
  std::optional<SubEpochSummaries> summaries = validate_sub_epoch_summaries(*constants_, *proof);
  if (!summaries) {
    log().error("weight proof failed sub epoch data validation");
    co_return Validation{};
  }
  const WeightProofForkPoint fork = get_fork_point(summaries->summaries);
  Validation out;
  out.fork_height = fork.height;
  // Copied, as the originals are moved into the validation below. Fork height and summaries are
  // therefore set even if the proof turns out invalid, so the caller has to look at valid first.
  out.summaries = summaries->summaries;
  const async::Executor loop = co_await asio::this_coro::executor;
  // A pool of its own for the proof; its destructor waits for the jobs,
  // which stop early once the validation has ended.
  ValidationExecutor pool(loop, options_.workers);
  // Gets the fork's summary index, which tells it where the received summaries part from the local
  // ones.
  WeightProofValidation result = co_await validate_weight_proof_inner(
      constants_, pool, std::stop_source{}, std::move(proof), std::move(*summaries), false, fork.summary_index, clock_);
  out.valid = result.valid;
  co_return out;
}

}  // namespace morv
