/*
 * Defines the records that carry new peaks, unfinished blocks and finished VDF results between the
 * two services, plus one request and reply for compact proofs. They hold data without checking it,
 * so range and consistency checks belong to whoever receives them. Fields are declared and then
 * named again, in the same order, in MORV_STREAMABLE; a field added to a struct has to be added to
 * that list as well.
 */
#pragma once
// Payload records between full node and timelord. Values; share freely.

#include <optional>
#include <tuple>
#include <vector>

#include "morv/types/blockchain_format/end_of_sub_slot_bundle.hpp"
#include "morv/types/blockchain_format/foliage.hpp"
#include "morv/types/blockchain_format/reward_chain_block.hpp"
#include "morv/types/blockchain_format/sub_epoch_summary.hpp"
#include "morv/types/blockchain_format/vdf.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

// An entry of previous_reward_challenges holds 32 + 16 = 48 bytes, so the 20 KiB payload limit of
// new_peak_timelord cannot admit more than 426 of them.
struct NewPeakTimelord {
  RewardChainBlock reward_chain_block;
  uint64 difficulty;
  uint8 deficit;
  uint64 sub_slot_iters;
  std::optional<SubEpochSummary> sub_epoch_summary;
  // (reward chain challenge, total iterations) of recent blocks and sub-slots.
  std::vector<std::tuple<bytes32, uint128>> previous_reward_challenges;
  uint128 last_challenge_sb_or_eos_total_iters;
  // Code that builds the record without setting this gets false.
  bool passes_ses_height_but_not_yet_included = false;
  MORV_STREAMABLE(NewPeakTimelord, reward_chain_block, difficulty, deficit, sub_slot_iters, sub_epoch_summary,
                  previous_reward_challenges, last_challenge_sb_or_eos_total_iters,
                  passes_ses_height_but_not_yet_included)
};

struct NewUnfinishedBlockTimelord {
  RewardChainBlockUnfinished reward_chain_block;
  uint64 difficulty;
  uint64 sub_slot_iters;
  Foliage foliage;
  std::optional<SubEpochSummary> sub_epoch_summary;
  bytes32 rc_prev;
  MORV_STREAMABLE(NewUnfinishedBlockTimelord, reward_chain_block, difficulty, sub_slot_iters, foliage,
                  sub_epoch_summary, rc_prev)
};

struct NewInfusionPointVDF {
  bytes32 unfinished_reward_hash;
  VDFInfo challenge_chain_ip_vdf;
  VDFProof challenge_chain_ip_proof;
  VDFInfo reward_chain_ip_vdf;
  VDFProof reward_chain_ip_proof;
  // This and the proof below are separate optionals; the type does not stop one from being present
  // without the other, so test both before use.
  std::optional<VDFInfo> infused_challenge_chain_ip_vdf;
  std::optional<VDFProof> infused_challenge_chain_ip_proof;
  MORV_STREAMABLE(NewInfusionPointVDF, unfinished_reward_hash, challenge_chain_ip_vdf, challenge_chain_ip_proof,
                  reward_chain_ip_vdf, reward_chain_ip_proof, infused_challenge_chain_ip_vdf,
                  infused_challenge_chain_ip_proof)
};

// Unlike NewInfusionPointVDF it has no infused challenge chain pair, and both of its VDFs are
// mandatory.
struct NewSignagePointVDF {
  uint8 index_from_challenge;
  VDFInfo challenge_chain_sp_vdf;
  VDFProof challenge_chain_sp_proof;
  VDFInfo reward_chain_sp_vdf;
  VDFProof reward_chain_sp_proof;
  MORV_STREAMABLE(NewSignagePointVDF, index_from_challenge, challenge_chain_sp_vdf, challenge_chain_sp_proof,
                  reward_chain_sp_vdf, reward_chain_sp_proof)
};

struct NewEndOfSubSlotVDF {
  EndOfSubSlotBundle end_of_sub_slot_bundle;
  MORV_STREAMABLE(NewEndOfSubSlotVDF, end_of_sub_slot_bundle)
};

// field_vdf is a CompressibleVDFField value: which VDF of the block at
// (height, header_hash) the compact proof replaces.
struct RequestCompactProofOfTime {
  VDFInfo new_proof_of_time;
  bytes32 header_hash;
  uint32 height;
  uint8 field_vdf;
  MORV_STREAMABLE(RequestCompactProofOfTime, new_proof_of_time, header_hash, height, field_vdf)
};

// Repeats header_hash, height and field_vdf from the request, so the receiver can place the proof
// without remembering what it asked. The request carries a VDFInfo alone; the proof comes with
// this reply.
struct RespondCompactProofOfTime {
  VDFInfo vdf_info;
  VDFProof vdf_proof;
  bytes32 header_hash;
  uint32 height;
  uint8 field_vdf;
  MORV_STREAMABLE(RespondCompactProofOfTime, vdf_info, vdf_proof, header_hash, height, field_vdf)
};

}  // namespace morv

namespace morv {
// Has to name the same records as the matching list in record_codecs.cpp.
MORV_STREAMABLE_EXTERN(NewPeakTimelord, NewUnfinishedBlockTimelord, NewInfusionPointVDF, NewSignagePointVDF, NewEndOfSubSlotVDF, RequestCompactProofOfTime, RespondCompactProofOfTime)
}  // namespace morv
