#pragma once
// A block without its transactions: what light clients and weight proofs see.
// The transactions are replaced by the block's compact filter.

#include <optional>
#include <vector>

#include "morv/types/blockchain_format/end_of_sub_slot_bundle.hpp"
#include "morv/types/blockchain_format/foliage.hpp"
#include "morv/types/blockchain_format/reward_chain_block.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct HeaderBlock {
  std::vector<EndOfSubSlotBundle> finished_sub_slots;
  RewardChainBlock reward_chain_block;
  std::optional<VDFProof> challenge_chain_sp_proof;
  VDFProof challenge_chain_ip_proof;
  std::optional<VDFProof> reward_chain_sp_proof;
  VDFProof reward_chain_ip_proof;
  std::optional<VDFProof> infused_challenge_chain_ip_proof;
  Foliage foliage;
  std::optional<FoliageTransactionBlock> foliage_transaction_block;
  Bytes transactions_filter;
  std::optional<TransactionsInfo> transactions_info;
  MORV_STREAMABLE(HeaderBlock, finished_sub_slots, reward_chain_block, challenge_chain_sp_proof,
                  challenge_chain_ip_proof, reward_chain_sp_proof, reward_chain_ip_proof,
                  infused_challenge_chain_ip_proof, foliage, foliage_transaction_block, transactions_filter,
                  transactions_info)

  const bytes32& prev_header_hash() const { return foliage.prev_block_hash; }
  const bytes32& prev_hash() const { return foliage.prev_block_hash; }
  uint32 height() const { return reward_chain_block.height; }
  uint128 weight() const { return reward_chain_block.weight; }
  uint128 total_iters() const { return reward_chain_block.total_iters; }
  bytes32 header_hash() const { return foliage.get_hash(); }
  // The reward chain's flag: a header block may be read without its
  // foliage transaction block and still be a transaction block.
  bool is_transaction_block() const { return reward_chain_block.is_transaction_block; }
  bool first_in_sub_slot() const { return !finished_sub_slots.empty(); }
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(HeaderBlock)
}  // namespace morv
