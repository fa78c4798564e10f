/*
 * Answers questions about a block by stepping back through parent records, one hash lookup at a
 * time. The fork search steps two chains down together; the other walks stop at records that open
 * a sub-slot, whose finished slot hashes supply the challenges, or at a transaction block.
 * Sub-slots bundled with the new block are consulted first, because they are later than those
 * recorded in its ancestors. An overflow block has its signage point in the sub-slot before the
 * one it is infused in, so its challenge comes from one slot further back.
 */
#include "morv/consensus/chain_walks.hpp"

#include <stdexcept>
#include <vector>

namespace morv {
namespace {

// The values the fork search needs, so that block records and header blocks share one search. Only
// parents are looked up, so the two starting blocks need not be in the chain themselves.
struct Link {
  std::uint32_t height;
  bytes32 header_hash;
  bytes32 prev_hash;
};

Link link_of(const BlockRecord& b) { return {b.height.value(), b.header_hash, b.prev_hash}; }
Link link_of(const HeaderBlock& b) { return {b.height().value(), b.header_hash(), b.prev_header_hash()}; }

// Lowers the higher side until the heights match, then both sides until the hashes agree. Blocks
// at heights 7 and 5 that share block 3 go 7, 6, 5 on one side, then both to 4 and to 3, which is
// returned.
std::int64_t fork_point(const BlockchainInterface& chain, Link b1, Link b2) {
  auto step = [&](Link& l) { l = link_of(chain.block_record(l.prev_hash)); };
  while (b1.height > 0 || b2.height > 0) {
    if (b2.height > b1.height) {
      step(b2);
    } else if (b1.height > b2.height) {
      step(b1);
    } else {
      if (b1.header_hash == b2.header_hash) return b1.height;
      step(b1);
      step(b2);
    }
  }
  // Both sides are at height 0 here and have no parent to look up, so different hashes mean that
  // no block is shared.
  return b1.header_hash == b2.header_hash ? 0 : -1;
}

const BlockRecord& parent_of(const BlockchainInterface& chain, const BlockRecord& b) {
  return chain.block_record(b.prev_hash);
}

}  // namespace

std::int64_t find_fork_point_in_chain(const BlockchainInterface& chain, const BlockRecord& block_1,
                                      const BlockRecord& block_2) {
  return fork_point(chain, link_of(block_1), link_of(block_2));
}

std::int64_t find_fork_point_in_chain(const BlockchainInterface& chain, const HeaderBlock& block_1,
                                      const HeaderBlock& block_2) {
  return fork_point(chain, link_of(block_1), link_of(block_2));
}

bytes32 get_block_challenge_of(const ConsensusConstants& constants, std::span<const EndOfSubSlotBundle> finished,
                               const bytes32& prev_header_hash, const BlockchainInterface& chain, bool genesis_block,
                               bool overflow, bool skip_overflow_last_ss_validation) {
  if (!finished.empty()) {
    const ChallengeChainSubSlot& last = finished.back().challenge_chain;
    // This is the challenge of the sub-slot that the bundle ended, where an overflow block's
    // signage point lies; the bundle's hash belongs to the sub-slot after it. When the last bundle
    // is still missing, the skip flag selects the hash instead.
    if (overflow && !skip_overflow_last_ss_validation) return last.challenge_chain_end_of_slot_vdf.challenge;
    return last.get_hash();
  }
  if (genesis_block) return constants.GENESIS_CHALLENGE;

  // Most recent first.
  const std::size_t needed = overflow && !skip_overflow_last_ss_validation ? 2 : 1;
  std::vector<bytes32> reversed_hashes;
  const BlockRecord* curr = &chain.block_record(prev_header_hash);
  while (reversed_hashes.size() < needed) {
    if (curr->first_in_sub_slot()) {
      // A record lists its hashes oldest first, hence the reverse iterators. A record with [a, b]
      // adds b, a, and an overflow block that needs two then takes a.
      const auto& hashes = *curr->finished_challenge_slot_hashes;
      reversed_hashes.insert(reversed_hashes.end(), hashes.rbegin(), hashes.rend());
    }
    // Height 0 has no parent record; its own hashes were already collected above.
    if (curr->height == 0) break;
    curr = &parent_of(chain, *curr);
  }
  if (reversed_hashes.size() < needed) throw SubSlotBeforeGenesis("too few finished sub-slots before the block");
  return reversed_hashes[needed - 1];
}

bool final_eos_is_already_included_of(std::span<const EndOfSubSlotBundle> finished, const bytes32& prev_header_hash,
                                      uint128 total_iters, const BlockchainInterface& chain, uint64 sub_slot_iters) {
  if (!finished.empty()) return false;
  const unsigned __int128 half_slot = sub_slot_iters.value() / 2;
  // An overflow block infused less than half a sub-slot before the new block
  // lies in the same sub-slot as the new block's signage point.
  auto close_overflow = [&](const BlockRecord& b) {
    // Adding to the older total avoids an unsigned subtraction that could wrap. With 1024
    // iterations in a sub-slot, an overflow block at 5000 counts while the new total is below
    // 5512.
    return b.overflow && total_iters.value() < b.total_iters.value() + half_slot;
  };
  const BlockRecord* curr = &chain.block_record(prev_header_hash);
  bool seen_overflow_block = close_overflow(*curr);
  while (!curr->first_in_sub_slot() && curr->height > 0) {
    if (close_overflow(*curr)) seen_overflow_block = true;
    curr = &parent_of(chain, *curr);
  }
  // A walk that ends at height 0 without finding a sub-slot start gives false, even if an overflow
  // block was seen.
  return curr->first_in_sub_slot() && seen_overflow_block;
}

// Chooses where the VDFs start: at the beginning of the signage point's sub-slot, with the default
// input and sp_iters, or at the last block infused there before the signage point, with that
// block's output and only the remaining iterations. The challenge chain keeps the sub-slot's
// challenge either way, while the reward chain switches to the block's new challenge.
SignagePointVdfInfo get_signage_point_vdf_info(const ConsensusConstants& constants,
                                               std::span<const EndOfSubSlotBundle> finished_sub_slots, bool overflow,
                                               const BlockRecord* prev_b, const BlockchainInterface& chain,
                                               uint128 sp_total_iters, uint64 sp_iters) {
  const ClassgroupElement default_element = ClassgroupElement::get_default_element();
  const bool new_sub_slot = !finished_sub_slots.empty();
  const std::size_t n = finished_sub_slots.size();
  bytes32 cc_challenge, rc_challenge;
  ClassgroupElement cc_input = default_element;
  uint64 iters = sp_iters;

  if (new_sub_slot && (!overflow || n >= 2)) {
    // The signage point is in the last finished sub-slot, or for an
    // overflow block the one before it.
    const EndOfSubSlotBundle& slot = finished_sub_slots[overflow ? n - 2 : n - 1];
    cc_challenge = slot.challenge_chain.get_hash();
    rc_challenge = slot.reward_chain.get_hash();
  } else if (prev_b == nullptr) {
    cc_challenge = constants.GENESIS_CHALLENGE;
    rc_challenge = constants.GENESIS_CHALLENGE;
  } else if (new_sub_slot || !overflow) {
    // Overflow with exactly one finished sub-slot, or no new sub-slot and
    // no overflow: the signage point is in the sub-slot of prev_b's chain.
    const BlockRecord* curr = prev_b;
    while (!curr->first_in_sub_slot() && curr->total_iters > sp_total_iters) curr = &parent_of(chain, *curr);
    if (curr->total_iters < sp_total_iters) {
      // The condition above keeps the difference positive: a signage point at 1000 after a block
      // at 940 leaves 60 iterations.
      iters = checked_sub<uint64>(sp_total_iters, curr->total_iters);
      cc_input = curr->challenge_vdf_output;
      rc_challenge = curr->reward_infusion_new_challenge;
    } else {
      rc_challenge = curr->finished_reward_slot_hashes->back();
    }
    while (!curr->first_in_sub_slot()) curr = &parent_of(chain, *curr);
    // The challenge is stored only with the block that opened the sub-slot, so the walk continues
    // to it even when an infused block has supplied the input.
    cc_challenge = curr->finished_challenge_slot_hashes->back();
  } else {
    // No new sub-slot, overflow: the signage point is in the sub-slot before
    // the last one that prev_b's chain finished.
    std::vector<std::pair<bytes32, bytes32>> found;  // (cc, rc), most recent first
    auto gather = [&](const BlockRecord& b) {
      if (!b.first_in_sub_slot()) return;
      const auto& cc = *b.finished_challenge_slot_hashes;
      const auto& rc = *b.finished_reward_slot_hashes;
      // Hashes are paired by index, which needs lists of equal length.
      if (cc.size() != rc.size()) throw std::logic_error("finished slot hash lists differ in length");
      for (std::size_t i = cc.size(); i-- > 0;) found.emplace_back(cc[i], rc[i]);
    };
    const BlockRecord* curr = prev_b;
    const BlockRecord* sp_pre_sb = nullptr;
    gather(*curr);
    while (found.size() < 2 && curr->height > 0) {
      // Only the first match going backwards is kept, which is the latest block before the signage
      // point.
      if (sp_pre_sb == nullptr && curr->total_iters < sp_total_iters) sp_pre_sb = curr;
      curr = &parent_of(chain, *curr);
      gather(*curr);
    }
    // The loop tests a record just before leaving it, so the one it ended on is tested here.
    if (sp_pre_sb == nullptr && curr->total_iters < sp_total_iters) sp_pre_sb = curr;
    if (found.size() < 2) throw SubSlotBeforeGenesis("too few finished sub-slots before the signage point");
    if (sp_pre_sb != nullptr) {
      iters = checked_sub<uint64>(sp_total_iters, sp_pre_sb->total_iters);
      cc_input = sp_pre_sb->challenge_vdf_output;
      rc_challenge = sp_pre_sb->reward_infusion_new_challenge;
    } else {
      // found[0] opened the latest sub-slot and found[1] the one before it, which holds the
      // signage point.
      rc_challenge = found[1].second;
    }
    cc_challenge = found[1].first;
  }
  return {cc_challenge, rc_challenge, cc_input, default_element, iters, iters};
}

std::pair<bool, BlockRecord> get_prev_transaction_block(const BlockRecord& curr, const BlockchainInterface& chain,
                                                        uint128 sp_total_iters) {
  const BlockRecord* prev_tx = &curr;
  while (!prev_tx->is_transaction_block()) prev_tx = &parent_of(chain, *prev_tx);
  // The comparison is strict: with the transaction block at 5000, a signage point at 5001 gives
  // true, and one at 5000 gives false with curr itself.
  if (sp_total_iters > prev_tx->total_iters) return {true, *prev_tx};
  return {false, curr};
}

}  // namespace morv
