/*
 * Derives a block's claimed reward coins and its compaction state from the block's own fields,
 * changing nothing.
 */
#include "morv/types/blockchain_format/full_block.hpp"

namespace morv {

std::unordered_set<Coin> FullBlock::get_included_reward_coins() const {
  // The two optionals are independent, so both are tested before transactions_info is
  // dereferenced.
  if (!is_transaction_block() || !transactions_info) return {};
  const auto& claims = transactions_info->reward_claims_incorporated;
  return {claims.begin(), claims.end()};
}

bool FullBlock::is_fully_compactified() const {
  for (const auto& sub_slot : finished_sub_slots) {
    if (!sub_slot.proofs.challenge_chain_slot_proof.is_compact()) return false;
    // An absent optional proof does not count against the block.
    const auto& icc = sub_slot.proofs.infused_challenge_chain_slot_proof;
    if (icc && !icc->is_compact()) return false;
  }
  if (challenge_chain_sp_proof && !challenge_chain_sp_proof->is_compact()) return false;
  return challenge_chain_ip_proof.is_compact();
}

}  // namespace morv
