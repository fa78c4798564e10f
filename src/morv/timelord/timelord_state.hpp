#pragma once
// The point of the chain the timelord's VDF chains run from: the last peak
// it knows, the last end of sub-slot, or the start of the first sub-slot,
// and everything the chain driver derives from it. No I/O; not
// synchronised (the timelord changes it only under its lock).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "morv/consensus/constants.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/types/blockchain_format/classgroup.hpp"

namespace morv::timelord {

enum class Chain : std::uint8_t {
  CHALLENGE_CHAIN = 1,
  REWARD_CHAIN = 2,
  INFUSED_CHALLENGE_CHAIN = 3,
  BLUEBOX = 4,  // the chain of a compaction job
};

enum class IterationType : std::uint8_t {
  SIGNAGE_POINT = 1,
  INFUSION_POINT = 2,
  END_OF_SUBSLOT = 3,
};

enum class StateType : std::uint8_t {
  PEAK = 1,
  END_OF_SUB_SLOT = 2,
  FIRST_SUB_SLOT = 3,
};

class LastState {
 public:
  // The start of the first sub-slot.
  explicit LastState(const ConsensusConstants& constants);

  // Moves to a peak. Throws ValueError, changing nothing, when the peak's
  // block is invalid (iters_from_block refuses it).
  void set_state(const NewPeakTimelord& peak);
  // Moves to the end of the current sub-slot.
  void set_state(const EndOfSubSlotBundle& end_of_sub_slot);

  std::uint64_t get_sub_slot_iters() const { return sub_slot_iters; }
  u128 get_weight() const { return last_weight; }
  std::uint32_t get_height() const { return last_height; }
  u128 get_total_iters() const { return total_iters; }
  std::uint64_t get_difficulty() const { return difficulty; }
  std::uint64_t get_last_ip() const { return last_ip; }
  std::uint8_t get_deficit() const { return deficit; }
  std::optional<u128> get_last_block_total_iters() const { return last_block_total_iters; }
  bool get_passed_ses_height_but_not_yet_included() const { return passed_ses_height_but_not_yet_included; }

  // Whether one more block (an overflow block or not) may be infused in the
  // current sub-slot.
  bool can_infuse_block(bool overflow) const;
  bool just_infused_sub_epoch_summary() const { return state_type == StateType::END_OF_SUB_SLOT && infused_ses; }
  // The summary the next end of sub-slot must include, if any.
  std::optional<SubEpochSummary> get_next_sub_epoch_summary() const;

  // Where a chain starts from this point; nothing when it does not run.
  std::optional<bytes32> get_challenge(Chain chain) const;
  std::optional<ClassgroupElement> get_initial_form(Chain chain) const;

  // The fields, read directly by the chain driver.
  StateType state_type = StateType::FIRST_SUB_SLOT;
  std::optional<NewPeakTimelord> peak;
  std::optional<EndOfSubSlotBundle> subslot_end;
  std::uint64_t last_ip = 0;
  std::uint8_t deficit = 0;
  std::optional<SubEpochSummary> sub_epoch_summary;
  u128 last_weight = 0;
  std::uint32_t last_height = 0;
  u128 total_iters = 0;
  u128 last_challenge_sb_or_eos_total_iters = 0;
  std::optional<u128> last_block_total_iters;
  std::uint64_t difficulty = 0;
  std::uint64_t sub_slot_iters = 0;
  // (reward-chain challenge, total iterations), oldest first; at most
  // 2 * MAX_SUB_SLOT_BLOCKS entries.
  std::vector<std::tuple<bytes32, uint128>> reward_challenge_cache;
  bool new_epoch = false;
  bool passed_ses_height_but_not_yet_included = false;
  bool infused_ses = false;

 private:
  void after_set_state();

  ConsensusConstants constants_;
};

}  // namespace morv::timelord
