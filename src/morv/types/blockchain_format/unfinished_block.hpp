/*
 * Gives the pre-infusion counterparts of FullBlock and HeaderBlock, built on
 * RewardChainBlockUnfinished and without the three infusion-point proofs. Both types begin with
 * the same six members; UnfinishedBlock then carries the transactions info, generator and
 * reference list, where UnfinishedHeaderBlock has the compact filter. The accessors read straight
 * from foliage or reward_chain_block and cache nothing.
 */
#pragma once
// A block before its infusion point: no infusion-point VDFs yet. Its id is
// partial_hash, the record hash of its reward-chain part.

#include <optional>
#include <vector>

#include "morv/types/blockchain_format/end_of_sub_slot_bundle.hpp"
#include "morv/types/blockchain_format/foliage.hpp"
#include "morv/types/blockchain_format/reward_chain_block.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct UnfinishedBlock {
  std::vector<EndOfSubSlotBundle> finished_sub_slots;
  RewardChainBlockUnfinished reward_chain_block;
  std::optional<VDFProof> challenge_chain_sp_proof;
  std::optional<VDFProof> reward_chain_sp_proof;
  Foliage foliage;
  std::optional<FoliageTransactionBlock> foliage_transaction_block;
  std::optional<TransactionsInfo> transactions_info;
  std::optional<SerializedProgram> transactions_generator;
  std::vector<uint32> transactions_generator_ref_list;
  MORV_STREAMABLE(UnfinishedBlock, finished_sub_slots, reward_chain_block, challenge_chain_sp_proof,
                  reward_chain_sp_proof, foliage, foliage_transaction_block, transactions_info,
                  transactions_generator, transactions_generator_ref_list)

  const bytes32& prev_header_hash() const { return foliage.prev_block_hash; }
  // Covers the reward-chain part only: two unfinished blocks that differ just in foliage or
  // transactions have the same partial_hash, so it cannot tell them apart.
  bytes32 partial_hash() const { return reward_chain_block.get_hash(); }
  // Tests the hash committed in the foliage, not the optional record, so a true result does not
  // prove that foliage_transaction_block is present; check that before dereferencing it.
  bool is_transaction_block() const { return foliage.foliage_transaction_block_hash.has_value(); }
  uint128 total_iters() const { return reward_chain_block.total_iters; }
};

struct UnfinishedHeaderBlock {
  std::vector<EndOfSubSlotBundle> finished_sub_slots;
  RewardChainBlockUnfinished reward_chain_block;
  std::optional<VDFProof> challenge_chain_sp_proof;
  std::optional<VDFProof> reward_chain_sp_proof;
  Foliage foliage;
  std::optional<FoliageTransactionBlock> foliage_transaction_block;
  Bytes transactions_filter;
  MORV_STREAMABLE(UnfinishedHeaderBlock, finished_sub_slots, reward_chain_block, challenge_chain_sp_proof,
                  reward_chain_sp_proof, foliage, foliage_transaction_block, transactions_filter)

  const bytes32& prev_header_hash() const { return foliage.prev_block_hash; }
  // Hashes the foliage as it stands, so it matches the finished block's header hash only if the
  // foliage is carried over unchanged.
  bytes32 header_hash() const { return foliage.get_hash(); }
  uint128 total_iters() const { return reward_chain_block.total_iters; }
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(UnfinishedBlock, UnfinishedHeaderBlock)
}  // namespace morv
