/*
 * Plain records that carry data and check nothing. The claims sit in the three sub-slot records
 * while their proofs sit apart in SubSlotProofs, so a proof can be replaced by a compact one
 * without touching the claim it supports. FullBlock::is_fully_compactified walks these bundles and
 * looks only at the proofs.
 */
#pragma once
// The end of a sub-slot: the three chains' end-of-slot claims and their proofs.

#include <optional>

#include "morv/types/blockchain_format/vdf.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct ChallengeChainSubSlot {
  VDFInfo challenge_chain_end_of_slot_vdf;
  std::optional<bytes32> infused_challenge_chain_sub_slot_hash;
  std::optional<bytes32> subepoch_summary_hash;
  std::optional<uint64> new_sub_slot_iters;
  std::optional<uint64> new_difficulty;
  MORV_STREAMABLE(ChallengeChainSubSlot, challenge_chain_end_of_slot_vdf, infused_challenge_chain_sub_slot_hash,
                  subepoch_summary_hash, new_sub_slot_iters, new_difficulty)
};

struct InfusedChallengeChainSubSlot {
  VDFInfo infused_challenge_chain_end_of_slot_vdf;
  MORV_STREAMABLE(InfusedChallengeChainSubSlot, infused_challenge_chain_end_of_slot_vdf)
};

struct RewardChainSubSlot {
  VDFInfo end_of_slot_vdf;
  bytes32 challenge_chain_sub_slot_hash;
  // Separate from the field of the same name in ChallengeChainSubSlot; the types do not make the
  // two agree.
  std::optional<bytes32> infused_challenge_chain_sub_slot_hash;
  uint8 deficit;
  MORV_STREAMABLE(RewardChainSubSlot, end_of_slot_vdf, challenge_chain_sub_slot_hash,
                  infused_challenge_chain_sub_slot_hash, deficit)
};

struct SubSlotProofs {
  VDFProof challenge_chain_slot_proof;
  // Optional on its own: the type does not tie its presence to infused_challenge_chain in the
  // bundle, so test it before use, as is_fully_compactified does.
  std::optional<VDFProof> infused_challenge_chain_slot_proof;
  VDFProof reward_chain_slot_proof;
  MORV_STREAMABLE(SubSlotProofs, challenge_chain_slot_proof, infused_challenge_chain_slot_proof,
                  reward_chain_slot_proof)
};

struct EndOfSubSlotBundle {
  ChallengeChainSubSlot challenge_chain;
  std::optional<InfusedChallengeChainSubSlot> infused_challenge_chain;
  RewardChainSubSlot reward_chain;
  SubSlotProofs proofs;
  MORV_STREAMABLE(EndOfSubSlotBundle, challenge_chain, infused_challenge_chain, reward_chain, proofs)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(ChallengeChainSubSlot, InfusedChallengeChainSubSlot, RewardChainSubSlot, SubSlotProofs, EndOfSubSlotBundle)
}  // namespace morv
