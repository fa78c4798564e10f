/*
 * Decides when a sub-epoch or an epoch may close and works out the difficulty and sub-slot
 * iterations that follow. The re-targets measure the weight or iterations gathered between two
 * transaction blocks, one near the end of the previous epoch and one at or before the signage
 * point, and scale that to the target time. The result is clamped around the old value and cut to
 * its leading bits. Records are reached through parent hashes or by height, and no state is kept
 * between calls. Records that do not have the expected shape raise an exception instead of
 * yielding a value.
 */
#include "morv/consensus/difficulty_adjustment.hpp"

#include <gmp.h>

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

namespace morv {
namespace {

using u128 = unsigned __int128;

// floor(a * b / c) for non-negative values, exact; throws when the result
// passes 128 bits.
u128 mul_div(u128 a, u128 b, u128 c) {
  // GMP does not throw on a zero divisor but brings the process down, so the case is caught before
  // it gets there.
  if (c == 0) throw std::logic_error("division by zero in a re-target");
  mpz_t x, y, z;
  mpz_inits(x, y, z, nullptr);
  auto set = [](mpz_t out, u128 v) {
    // The GMP setters take an unsigned long, so the value goes in as two 64-bit halves: the high
    // half, shifted up by 64, plus the low half.
    mpz_set_ui(out, static_cast<unsigned long>(v >> 64));
    mpz_mul_2exp(out, out, 64);
    mpz_add_ui(out, out, static_cast<unsigned long>(static_cast<std::uint64_t>(v)));
  };
  set(x, a);
  set(y, b);
  set(z, c);
  // The product of two 128-bit values can need 256 bits, which is why it is formed in GMP and not
  // in u128.
  mpz_mul(x, x, y);
  mpz_fdiv_q(x, x, z);
  const bool fits = mpz_sizeinbase(x, 2) <= 128;
  u128 out = 0;
  if (fits) {
    mpz_fdiv_q_2exp(y, x, 64);
    mpz_fdiv_r_2exp(z, x, 64);
    out = (static_cast<u128>(mpz_get_ui(y)) << 64) | static_cast<u128>(mpz_get_ui(z));
  }
  // The numbers are cleared before the throw below; throwing first would leak them.
  mpz_clears(x, y, z, nullptr);
  if (!fits) throw std::overflow_error("re-target result passes 128 bits");
  return out;
}

// Returns a reference into the chain's storage, and the walks below keep its address, so records
// must stay in place while a calculation runs.
const BlockRecord& parent_of(const BlockchainInterface& chain, const BlockRecord& b) {
  return chain.block_record(b.prev_hash);
}

// Difficulty of a block: its weight minus its parent's (its weight at genesis).
u128 block_difficulty(const BlockchainInterface& chain, const BlockRecord& b) {
  if (b.height == 0) return b.weight.value();
  return b.weight.value() - parent_of(chain, b).weight.value();
}

// Holds copies of both records, so the callers do not depend on pointers from the walks that found
// them.
struct Anchors {
  BlockRecord prev;  // the previous epoch's anchor
  BlockRecord curr;  // the last transaction block at or before the signage point
};

// Steps 2 to 4 shared by both re-targets; nothing when the value is kept.
std::optional<Anchors> epoch_anchors(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                     const bytes32& prev_header_hash, uint32 height, uint8 deficit,
                                     bool included_ses, bool new_slot, uint128 sp_total_iters,
                                     bool skip_epoch_check) {
  if (!chain.contains_block(prev_header_hash)) {
    throw ValueError(fmt::format("Header hash {} not in blocks", prev_header_hash));
  }
  // A re-target takes effect only where a new sub-slot starts and the epoch can close; otherwise
  // the empty result tells the caller to keep its current value. The skip flag goes straight to
  // the measurement.
  if (!skip_epoch_check) {
    if (!new_slot) return std::nullopt;
    const auto [_, can_finish_epoch] =
        can_finish_sub_and_full_epoch(constants, chain, height, prev_header_hash, deficit, included_ses);
    if (!can_finish_epoch) return std::nullopt;
  }
  // Starts at the parent of the block at `height` and goes back until a block is both a
  // transaction block, since the callers read its timestamp, and not past the signage point.
  const BlockRecord& last_block_prev = chain.block_record(prev_header_hash);
  const BlockRecord* curr = &last_block_prev;
  while (!curr->is_transaction_block() || curr->total_iters > sp_total_iters) {
    curr = &parent_of(chain, *curr);
  }
  return Anchors{get_second_to_last_transaction_block_in_previous_epoch(constants, chain, last_block_prev), *curr};
}

std::uint64_t to_u64(u128 v, const char* what) {
  if (v > UINT64_MAX) throw std::overflow_error(fmt::format("{} passes 64 bits", what));
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// The deficit counts down the blocks still needed in a challenge period. With a minimum of 16,
// genesis gets 15 and later blocks 14, 13 and so on to 0, where it stays until a sub-slot ends.
uint8 calculate_deficit(const ConsensusConstants& constants, uint32 height, const BlockRecord* prev, bool overflow,
                        std::size_t num_finished_sub_slots) {
  const std::uint8_t m = constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
  if (height == 0) return uint8(m - 1);
  if (prev == nullptr) throw std::logic_error("a block above genesis needs its parent's record");
  const std::uint8_t p = prev->deficit.value();
  // A parent at the full value means no challenge block has been infused yet. This block becomes
  // it and takes m - 1, unless it is an overflow block still in the parent's sub-slot, which
  // leaves the deficit at m.
  if (p == m) {
    if (overflow && num_finished_sub_slots == 0) return uint8(m);
    return uint8(m - 1);
  }
  if (p == 0) {
    if (num_finished_sub_slots == 0) return uint8(0);
    // With one sub-slot finished, an overflow block still belongs to the sub-slot before, so the
    // new period stays unopened at m. With two or more finished, it opens the period like other
    // blocks.
    if (num_finished_sub_slots == 1) return uint8(overflow ? m : m - 1);
    return uint8(m - 1);
  }
  return uint8(p - 1);
}

// Rounds down to the start of the height's sub-epoch and asks whether an epoch starts there too.
// With sub-epochs of 10 and epochs of 30, height 33 rounds to 30 and passes, while 23 rounds to 20
// and does not.
bool height_can_be_first_in_epoch(const ConsensusConstants& constants, uint32 height) {
  const std::uint64_t h = height.value();
  return (h - h % constants.SUB_EPOCH_BLOCKS.value()) % constants.EPOCH_BLOCKS.value() == 0;
}

std::pair<bool, bool> can_finish_sub_and_full_epoch(const ConsensusConstants& constants,
                                                    const BlockchainInterface& chain, uint32 height,
                                                    const bytes32& prev_header_hash, uint8 deficit,
                                                    bool block_at_height_included_ses) {
  const std::uint64_t h = height.value();
  const std::uint64_t seb = constants.SUB_EPOCH_BLOCKS.value();
  if (h + 1 < seb) return {false, false};  // h < SUB_EPOCH_BLOCKS - 1
  if (deficit > 0 || block_at_height_included_ses) return {false, false};
  // Looks for a summary already included since the sub-epoch's first height. With sub-epochs of 10
  // and h = 18, it checks 17 down to 10. For h = 19 or h = 20 the walk is not needed: 19 is the
  // last height of its sub-epoch, and block 20's own summary was tested above.
  if ((h + 1) % seb > 1) {
    const BlockRecord* curr = &chain.block_record(prev_header_hash);
    while (curr->height.value() % seb > 0) {
      if (curr->sub_epoch_summary_included) return {false, false};
      curr = &parent_of(chain, *curr);
    }
    if (curr->sub_epoch_summary_included) return {false, false};
  }
  return {true, height_can_be_first_in_epoch(constants, uint32(h + 1))};
}

std::vector<BlockRecord> get_blocks_at_height(const BlockchainInterface& chain, const BlockRecord& block,
                                              uint32 target_height, std::uint32_t count) {
  const std::uint64_t first = target_height.value();
  const std::uint64_t last = first + count - 1;
  std::vector<BlockRecord> out;
  // With a count of 0, `last` lies below `first` or has wrapped around, so it must not be used.
  if (count == 0) return out;
  if (chain.height_to_hash(block.height) == block.header_hash) {
    for (std::uint64_t h = first; h <= last; ++h) out.push_back(chain.height_to_block_record(uint32(h)));
    return out;
  }
  const BlockRecord* curr = &block;
  while (true) {
    const std::uint64_t ch = curr->height.value();
    if (ch >= first && ch <= last) out.push_back(*curr);
    // Stops at the first wanted height or at genesis. If `block` itself lies below the range, the
    // result is empty.
    if (ch <= first || ch == 0) break;
    curr = &parent_of(chain, *curr);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Finds the boundary that starts the previous epoch, then the block just before the one that
// included its summary, and counts transaction blocks back from there.
BlockRecord get_second_to_last_transaction_block_in_previous_epoch(const ConsensusConstants& constants,
                                                                   const BlockchainInterface& chain,
                                                                   const BlockRecord& last_b) {
  const std::uint64_t mssb = constants.MAX_SUB_SLOT_BLOCKS.value();
  const std::uint64_t epoch = constants.EPOCH_BLOCKS.value();
  // The look-ahead lets a block shortly before a boundary count as being at it. With
  // MAX_SUB_SLOT_BLOCKS 128, EPOCH_BLOCKS 4608 and a minimum of 16, height 9000 gives next = 9277
  // and surpass = 9216, so the previous epoch starts at 4608.
  const std::uint64_t next = last_b.height.value() + 2 * mssb + constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value() + 5;
  const std::uint64_t surpass = next - next % epoch;
  if (next - surpass >= 5 * mssb) throw std::logic_error("Height at beginning of epoch is too far from the end");
  if (surpass < epoch) throw std::logic_error("no previous epoch to anchor to");
  const std::uint64_t height_epoch_surpass = surpass - epoch;

  // The first epoch has no block before its start, so genesis itself is the anchor.
  if (height_epoch_surpass == 0) return get_blocks_at_height(chain, last_b, uint32(0)).at(0);

  // The summary may be included some blocks after the boundary, so a run around it is fetched. In
  // the example above it covers 4479 to 4881, and the search starts at index 128, height 4607.
  const std::uint64_t fetch_from = height_epoch_surpass - mssb - 1;
  const auto fetched = get_blocks_at_height(
      chain, last_b, uint32(fetch_from),
      static_cast<std::uint32_t>(3 * mssb + constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value() + 3));
  // Position of the block at height_epoch_surpass - 1 in the fetched run.
  std::size_t i = static_cast<std::size_t>(height_epoch_surpass - 1 - fetch_from);
  if (i + 1 >= fetched.size()) throw std::logic_error("missing records around the epoch boundary");
  while (!fetched.at(i + 1).sub_epoch_summary_included) ++i;
  const BlockRecord* curr = &fetched.at(i);

  int found = 0;
  while (true) {
    // `curr` itself counts if it is a transaction block.
    if (curr->is_transaction_block() && ++found == 2) return *curr;
    curr = &parent_of(chain, *curr);
  }
}

uint64 get_next_difficulty(const ConsensusConstants& constants, const BlockchainInterface& chain,
                           const bytes32& prev_header_hash, uint32 height, uint64 current_difficulty,
                           uint8 deficit, bool block_at_height_included_ses, bool new_slot,
                           uint128 signage_point_total_iters, bool skip_epoch_check) {
  const std::uint64_t next_height = height.value() + 1;
  if (next_height < constants.EPOCH_BLOCKS.value() - 3 * std::uint64_t{constants.MAX_SUB_SLOT_BLOCKS.value()}) {
    return constants.DIFFICULTY_STARTING;
  }
  const auto anchors = epoch_anchors(constants, chain, prev_header_hash, height, deficit, block_at_height_included_ses,
                                     new_slot, signage_point_total_iters, skip_epoch_check);
  if (!anchors) return current_difficulty;
  const auto& [prev, curr] = *anchors;
  const BlockRecord& last_block_prev = chain.block_record(prev_header_hash);
  const u128 old = block_difficulty(chain, last_block_prev);

  // Equal timestamps are refused too, so `elapsed` is at least 1 and the divisor below is not zero
  // because of it.
  if (curr.timestamp->value() <= prev.timestamp->value()) {
    throw std::logic_error("epoch anchors out of time order");
  }
  const u128 elapsed = curr.timestamp->value() - prev.timestamp->value();
  const u128 delta_weight = curr.weight.value() - prev.weight.value();
  // Weight per block at the target pace. A weight of 46080 over 86400 seconds, with 600 seconds
  // and 32 blocks per sub-slot, gives 46080 * 600 / (32 * 86400) = 10; half the time would give
  // 20.
  u128 precise = mul_div(delta_weight, static_cast<u128>(constants.SUB_SLOT_TIME_TARGET.value()),
                         static_cast<u128>(constants.SLOT_BLOCKS_TARGET.value()) * elapsed);
  const u128 factor = constants.DIFFICULTY_CHANGE_MAX_FACTOR.value();
  // The change is bounded both ways. With an old difficulty of 10 and a factor of 3, the result
  // stays between 3 and 30, and it does not fall below 1.
  if (precise >= old) {
    precise = std::min(precise, factor * old);
  } else {
    precise = std::max({u128{1}, precise, old / factor});
  }
  const std::uint64_t v = to_u64(precise, "difficulty");
  return uint64(static_cast<std::uint64_t>(
      truncate_to_significant_bits(static_cast<__int128>(v), static_cast<int>(constants.SIGNIFICANT_BITS.value()))));
}

uint64 get_next_sub_slot_iters(const ConsensusConstants& constants, const BlockchainInterface& chain,
                               const bytes32& prev_header_hash, uint32 height, uint64 current_sub_slot_iters,
                               uint8 deficit, bool block_at_height_included_ses, bool new_slot,
                               uint128 signage_point_total_iters, bool skip_epoch_check) {
  const std::uint64_t next_height = height.value() + 1;
  // Unlike the difficulty, the starting value here holds for the full first epoch, without the
  // margin of three MAX_SUB_SLOT_BLOCKS.
  if (next_height < constants.EPOCH_BLOCKS.value()) return constants.SUB_SLOT_ITERS_STARTING;
  const auto anchors = epoch_anchors(constants, chain, prev_header_hash, height, deficit, block_at_height_included_ses,
                                     new_slot, signage_point_total_iters, skip_epoch_check);
  if (!anchors) return current_sub_slot_iters;
  const auto& [prev, curr] = *anchors;

  if (curr.timestamp->value() <= prev.timestamp->value()) {
    throw std::logic_error("epoch anchors out of time order");
  }
  const u128 elapsed = curr.timestamp->value() - prev.timestamp->value();
  const u128 delta_iters = curr.total_iters.value() - prev.total_iters.value();
  // Iterations done in one target sub-slot time: 144000000 iterations in 86400 seconds with a
  // target of 600 seconds give 1000000.
  u128 precise = mul_div(static_cast<u128>(constants.SUB_SLOT_TIME_TARGET.value()), delta_iters, elapsed);
  const u128 factor = constants.DIFFICULTY_CHANGE_MAX_FACTOR.value();
  const u128 curr_ssi = curr.sub_slot_iters.value();
  if (precise >= curr_ssi) {
    precise = std::min(precise, factor * curr_ssi);
  } else {
    precise = std::max({static_cast<u128>(constants.NUM_SPS_SUB_SLOT.value()), precise, curr_ssi / factor});
  }
  const std::uint64_t v = to_u64(precise, "sub-slot iterations");
  const auto truncated = static_cast<std::uint64_t>(
      truncate_to_significant_bits(static_cast<__int128>(v), static_cast<int>(constants.SIGNIFICANT_BITS.value())));
  // The second rounding makes the value divide evenly among the signage points. With 8 significant
  // bits and 64 signage points, 1000 stays 1000 after truncation and becomes 960 here.
  return uint64(truncated - truncated % constants.NUM_SPS_SUB_SLOT.value());
}

std::pair<uint64, uint64> get_next_sub_slot_iters_and_difficulty(const ConsensusConstants& constants,
                                                                 bool is_first_in_sub_slot,
                                                                 const BlockRecord* prev_b,
                                                                 const BlockchainInterface& chain) {
  if (prev_b == nullptr) return {constants.SUB_SLOT_ITERS_STARTING, constants.DIFFICULTY_STARTING};
  const uint64 prev_difficulty(to_u64(block_difficulty(chain, *prev_b), "difficulty"));
  // A summary in `prev_b` means its sub-epoch has just been closed, so its own values carry on.
  // This is also why both calls below can pass false for the included summary.
  if (prev_b->sub_epoch_summary_included) return {prev_b->sub_slot_iters, prev_difficulty};
  const uint128 sp_total_iters = prev_b->sp_total_iters(constants);
  // `prev_b` plays the block at `height`, so its parent's hash goes in as `prev_header_hash`.
  const uint64 difficulty =
      get_next_difficulty(constants, chain, prev_b->prev_hash, prev_b->height, prev_difficulty, prev_b->deficit,
                          false, is_first_in_sub_slot, sp_total_iters);
  const uint64 ssi = get_next_sub_slot_iters(constants, chain, prev_b->prev_hash, prev_b->height,
                                             prev_b->sub_slot_iters, prev_b->deficit, false, is_first_in_sub_slot,
                                             sp_total_iters);
  return {ssi, difficulty};
}

__int128 truncate_to_significant_bits(__int128 x, int n) {
  const bool negative = x < 0;
  // Negating in the unsigned type gives the right magnitude even for the smallest __int128, whose
  // negation does not fit the signed type.
  const unsigned __int128 mag = negative ? -static_cast<unsigned __int128>(x) : static_cast<unsigned __int128>(x);
  int bits = 0;
  for (unsigned __int128 m = mag; m != 0; m >>= 1) ++bits;
  if (n < 0) throw ValueError("significant bits must not be negative");
  if (n >= bits) return x;
  // For x = -23 (10111 in binary) and n = 3, two bits are dropped, which leaves 20 and returns
  // -20. The cut is toward zero for both signs.
  const int drop = bits - n;
  const unsigned __int128 kept = (mag >> drop) << drop;
  return negative ? -static_cast<__int128>(kept) : static_cast<__int128>(kept);
}

int count_significant_bits(__int128 x) {
  unsigned __int128 mag = x < 0 ? -static_cast<unsigned __int128>(x) : static_cast<unsigned __int128>(x);
  // Zero has no set bit, so the search below would not find an end.
  if (mag == 0) return 0;
  int low = 0;
  while (((mag >> low) & 1) == 0) ++low;
  int bits = 0;
  for (unsigned __int128 m = mag; m != 0; m >>= 1) ++bits;
  // For 40 (101000 in binary) the length is 6 and the lowest set bit is at 3, which gives 3.
  return bits - low;
}

}  // namespace morv
