/*
 * Describes the same block at two stages. RewardChainBlock holds every field of
 * RewardChainBlockUnfinished and adds weight, height, the infusion-point VDFs and the transaction
 * flag; get_unfinished goes back by dropping those. ChallengeBlockInfo repeats four fields of
 * RewardChainBlock and leaves out the reward-chain VDFs and signature, so its hash does not cover
 * them.
 */
#pragma once
// The reward-chain part of a block, before infusion (unfinished) and after,
// and the challenge-chain summary of a block that the block record hashes.

#include <optional>

#include "morv/crypto/bls/elements.hpp"
#include "morv/types/blockchain_format/proof_of_space.hpp"
#include "morv/types/blockchain_format/vdf.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct RewardChainBlockUnfinished {
  uint128 total_iters;
  uint8 signage_point_index;
  bytes32 pos_ss_cc_challenge_hash;
  ProofOfSpace proof_of_space;
  std::optional<VDFInfo> challenge_chain_sp_vdf;  // absent at the sub-slot's start
  bls::G2Element challenge_chain_sp_signature;
  std::optional<VDFInfo> reward_chain_sp_vdf;
  bls::G2Element reward_chain_sp_signature;
  MORV_STREAMABLE(RewardChainBlockUnfinished, total_iters, signage_point_index, pos_ss_cc_challenge_hash,
                  proof_of_space, challenge_chain_sp_vdf, challenge_chain_sp_signature, reward_chain_sp_vdf,
                  reward_chain_sp_signature)
};

struct RewardChainBlock {
  uint128 weight;
  uint32 height;
  uint128 total_iters;
  uint8 signage_point_index;
  bytes32 pos_ss_cc_challenge_hash;
  ProofOfSpace proof_of_space;
  std::optional<VDFInfo> challenge_chain_sp_vdf;
  bls::G2Element challenge_chain_sp_signature;
  VDFInfo challenge_chain_ip_vdf;
  std::optional<VDFInfo> reward_chain_sp_vdf;
  bls::G2Element reward_chain_sp_signature;
  VDFInfo reward_chain_ip_vdf;
  std::optional<VDFInfo> infused_challenge_chain_ip_vdf;
  // HeaderBlock::is_transaction_block reads this flag, whereas FullBlock checks for its foliage
  // transaction record. The initializer keeps a default-initialised block from holding an
  // indeterminate bool.
  bool is_transaction_block = false;
  MORV_STREAMABLE(RewardChainBlock, weight, height, total_iters, signage_point_index, pos_ss_cc_challenge_hash,
                  proof_of_space, challenge_chain_sp_vdf, challenge_chain_sp_signature, challenge_chain_ip_vdf,
                  reward_chain_sp_vdf, reward_chain_sp_signature, reward_chain_ip_vdf,
                  infused_challenge_chain_ip_vdf, is_transaction_block)

  RewardChainBlockUnfinished get_unfinished() const {
    // Positional, so the order must follow the declaration of RewardChainBlockUnfinished. The two
    // signage-point VDFs share one type, as do the two signatures, and swapping either pair would
    // still compile. With equal fields the result has the same hash as
    // UnfinishedBlock::partial_hash, which lets a finished block be matched to its unfinished
    // form.
    return {total_iters,    signage_point_index,         pos_ss_cc_challenge_hash,
            proof_of_space, challenge_chain_sp_vdf,      challenge_chain_sp_signature,
            reward_chain_sp_vdf, reward_chain_sp_signature};
  }
};

struct ChallengeBlockInfo {
  ProofOfSpace proof_of_space;
  std::optional<VDFInfo> challenge_chain_sp_vdf;
  bls::G2Element challenge_chain_sp_signature;
  VDFInfo challenge_chain_ip_vdf;
  MORV_STREAMABLE(ChallengeBlockInfo, proof_of_space, challenge_chain_sp_vdf, challenge_chain_sp_signature,
                  challenge_chain_ip_vdf)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(RewardChainBlockUnfinished, RewardChainBlock, ChallengeBlockInfo)
}  // namespace morv
