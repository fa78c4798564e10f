/*
 * Carries a weight proof as three flat lists in WeightProof. SubEpochData describes the
 * sub-epochs, SubEpochChallengeSegment names its sub-epoch by number and holds a run of
 * SubSlotData, and whole HeaderBlocks cover the recent chain. The records only store data and test
 * for presence; they verify nothing themselves.
 */
#pragma once
// The records of a weight proof: a summary per sub-epoch, sampled challenge
// segments, and the recent header blocks.

#include <optional>
#include <vector>

#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/blockchain_format/proof_of_space.hpp"
#include "morv/types/blockchain_format/vdf.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

// SubEpochSummary without the previous summary's hash, which follows from walking the hash chain
// in order. The two optionals have the same type but stand in the opposite order from
// SubEpochSummary, so copy them by name: a positional copy would compile and swap them.
struct SubEpochData {
  bytes32 reward_chain_hash;
  uint8 num_blocks_overflow;
  std::optional<uint64> new_sub_slot_iters;
  std::optional<uint64> new_difficulty;
  MORV_STREAMABLE(SubEpochData, reward_chain_hash, num_blocks_overflow, new_sub_slot_iters, new_difficulty)
};

// One sub-slot or one challenge block of a sampled segment.
struct SubSlotData {
  std::optional<ProofOfSpace> proof_of_space;
  std::optional<VDFProof> cc_signage_point;
  std::optional<VDFProof> cc_infusion_point;
  std::optional<VDFProof> icc_infusion_point;
  std::optional<VDFInfo> cc_sp_vdf_info;
  std::optional<uint8> signage_point_index;
  std::optional<VDFProof> cc_slot_end;
  std::optional<VDFProof> icc_slot_end;
  std::optional<VDFInfo> cc_slot_end_info;
  std::optional<VDFInfo> icc_slot_end_info;
  std::optional<VDFInfo> cc_ip_vdf_info;
  std::optional<VDFInfo> icc_ip_vdf_info;
  std::optional<uint128> total_iters;
  MORV_STREAMABLE(SubSlotData, proof_of_space, cc_signage_point, cc_infusion_point, icc_infusion_point,
                  cc_sp_vdf_info, signage_point_index, cc_slot_end, icc_slot_end, cc_slot_end_info,
                  icc_slot_end_info, cc_ip_vdf_info, icc_ip_vdf_info, total_iters)

  bool is_challenge() const { return proof_of_space.has_value(); }
  // Looks at a different field from is_challenge, so the type itself allows both tests to be true
  // or both false.
  bool is_end_of_slot() const { return cc_slot_end_info.has_value(); }
};

struct SubEpochChallengeSegment {
  // Needed because WeightProof keeps the segments of different sub-epochs in one list.
  uint32 sub_epoch_n;
  std::vector<SubSlotData> sub_slots;
  std::optional<VDFInfo> rc_slot_end_info;
  MORV_STREAMABLE(SubEpochChallengeSegment, sub_epoch_n, sub_slots, rc_slot_end_info)
};

// Wraps the list in a record so that it has a codec of its own; WeightProof holds the same element
// type directly.
struct SubEpochSegments {
  std::vector<SubEpochChallengeSegment> challenge_segments;
  MORV_STREAMABLE(SubEpochSegments, challenge_segments)
};

struct RecentChainData {
  std::vector<HeaderBlock> recent_chain_data;
  MORV_STREAMABLE(RecentChainData, recent_chain_data)
};

struct WeightProof {
  std::vector<SubEpochData> sub_epochs;
  std::vector<SubEpochChallengeSegment> sub_epoch_segments;
  std::vector<HeaderBlock> recent_chain_data;
  MORV_STREAMABLE(WeightProof, sub_epochs, sub_epoch_segments, recent_chain_data)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(SubEpochData, SubSlotData, SubEpochChallengeSegment, SubEpochSegments, RecentChainData, WeightProof)
}  // namespace morv
