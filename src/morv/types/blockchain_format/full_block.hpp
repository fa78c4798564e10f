#pragma once
// A whole block: finished sub-slots, the reward-chain block with its proofs,
// the foliage and, for transaction blocks, the transactions and generator.

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "morv/types/blockchain_format/end_of_sub_slot_bundle.hpp"
#include "morv/types/blockchain_format/foliage.hpp"
#include "morv/types/blockchain_format/reward_chain_block.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct FullBlock {
  std::vector<EndOfSubSlotBundle> finished_sub_slots;
  RewardChainBlock reward_chain_block;
  std::optional<VDFProof> challenge_chain_sp_proof;  // absent when the signage point starts the sub-slot
  VDFProof challenge_chain_ip_proof;
  std::optional<VDFProof> reward_chain_sp_proof;
  VDFProof reward_chain_ip_proof;
  std::optional<VDFProof> infused_challenge_chain_ip_proof;
  Foliage foliage;
  std::optional<FoliageTransactionBlock> foliage_transaction_block;
  std::optional<TransactionsInfo> transactions_info;
  std::optional<SerializedProgram> transactions_generator;
  std::vector<uint32> transactions_generator_ref_list;
  MORV_STREAMABLE(FullBlock, finished_sub_slots, reward_chain_block, challenge_chain_sp_proof,
                  challenge_chain_ip_proof, reward_chain_sp_proof, reward_chain_ip_proof,
                  infused_challenge_chain_ip_proof, foliage, foliage_transaction_block, transactions_info,
                  transactions_generator, transactions_generator_ref_list)

  const bytes32& prev_header_hash() const { return foliage.prev_block_hash; }
  uint32 height() const { return reward_chain_block.height; }
  uint128 weight() const { return reward_chain_block.weight; }
  uint128 total_iters() const { return reward_chain_block.total_iters; }
  bytes32 header_hash() const { return foliage.get_hash(); }
  bool is_transaction_block() const { return foliage_transaction_block.has_value(); }
  std::unordered_set<Coin> get_included_reward_coins() const;
  // Every proof that a compact proof can replace is compact: the challenge-
  // chain and infused-challenge-chain slot proofs of every finished sub-slot,
  // and the challenge-chain signage-point and infusion-point proofs.
  bool is_fully_compactified() const;
};

// Blocks are shared between the chain, its stores and validation, never
// changed once made.
using FullBlockPtr = std::shared_ptr<const FullBlock>;

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(FullBlock)
}  // namespace morv
