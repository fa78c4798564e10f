/*
 * Computes the hashes and the filter that tie a block to its coins, removals and generator. Both
 * additions roots run through one template that groups coin ids by puzzle hash; its callers differ
 * only in where the ids come from. Checking a block compares recomputed roots with the block's
 * own, and building a header joins the reward coins to the transaction additions before the filter
 * is encoded. No state is kept between calls.
 */
#include "morv/consensus/block_roots.hpp"

#include <unordered_map>
#include <vector>

#include "morv/filter/compact_filter.hpp"
#include "morv/types/coin_ids.hpp"
#include "morv/util/merkle_set.hpp"

namespace morv {

namespace {

// The additions root over (puzzle hash, coin id) pairs.
template <class Pairs, class Project>
bytes32 additions_root_of(const Pairs& additions, Project project) {
  // The map iterates in no fixed order, so this vector supplies the order of the items.
  std::vector<bytes32> puzzle_hashes;  // in order of first appearance
  std::unordered_map<bytes32, std::vector<bytes32>> ids_by_puzzle_hash;
  for (const auto& addition : additions) {
    auto [puzzle_hash, id] = project(addition);
    // A repeated puzzle hash finds its existing list and is not recorded again. Additions (A, 1),
    // (B, 2), (A, 3) give the items A, hash of [1, 3], B, hash of [2].
    auto [it, inserted] = ids_by_puzzle_hash.try_emplace(puzzle_hash);
    if (inserted) puzzle_hashes.push_back(puzzle_hash);
    it->second.push_back(id);
  }
  std::vector<bytes32> items;
  items.reserve(2 * puzzle_hashes.size());
  for (const bytes32& ph : puzzle_hashes) {
    items.push_back(ph);
    items.push_back(hash_coin_ids(ids_by_puzzle_hash[ph]));
  }
  return compute_merkle_set_root(items);
}

}  // namespace

bytes32 compute_additions_root(std::span<const Coin> additions) {
  return additions_root_of(additions, [](const Coin& c) { return std::pair(c.puzzle_hash, c.name()); });
}

std::optional<Err> validate_block_merkle_roots(const bytes32& block_additions_root,
                                               const bytes32& block_removals_root,
                                               std::span<const std::pair<Coin, bytes32>> additions,
                                               std::span<const bytes32> removals) {
  // The ids are used as the caller gives them and are not derived from the coins again.
  const bytes32 additions_root = additions_root_of(
      additions, [](const std::pair<Coin, bytes32>& a) { return std::pair(a.first.puzzle_hash, a.second); });
  if (additions_root != block_additions_root) return Err::BAD_ADDITION_ROOT;
  if (compute_merkle_set_root(removals) != block_removals_root) return Err::BAD_REMOVAL_ROOT;
  return std::nullopt;
}

bytes32 compute_generator_root(const std::optional<SerializedProgram>& generator) {
  if (!generator) return bytes32();
  return std_hash(ByteSpan(generator->bytes()));
}

bytes32 compute_generator_refs_root(std::span<const uint32> ref_heights) {
  // Without this case an empty list would give the SHA-256 of no bytes.
  if (ref_heights.empty()) return bytes32(Bytes(32, 0x01));
  Bytes encoded;
  encoded.reserve(4 * ref_heights.size());
  for (const uint32 h : ref_heights) {
    const std::uint32_t v = h.value();
    // The cast keeps the low byte of each shift, so height 258 becomes 00 00 01 02. The counter is
    // signed so that the loop can end below zero.
    for (int shift = 24; shift >= 0; shift -= 8) encoded.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return std_hash(ByteSpan(encoded));
}

Bytes compute_transactions_filter(std::span<const Coin> additions, std::span<const bytes32> removal_ids) {
  std::vector<bytes32> items;
  items.reserve(additions.size() + removal_ids.size());
  for (const Coin& coin : additions) items.push_back(coin.puzzle_hash);
  items.insert(items.end(), removal_ids.begin(), removal_ids.end());
  return PyBIP158(items).get_encoded();
}

HeaderBlock get_block_header(const FullBlock& block, std::span<const Coin> tx_additions,
                             std::span<const bytes32> removal_ids) {
  Bytes filter;
  if (block.is_transaction_block()) {
    std::vector<Coin> additions(tx_additions.begin(), tx_additions.end());
    if (block.transactions_info) {
      // Reward coins are added here, so a caller that also put them in tx_additions would list
      // them twice.
      const auto& rewards = block.transactions_info->reward_claims_incorporated;
      additions.insert(additions.end(), rewards.begin(), rewards.end());
    }
    filter = compute_transactions_filter(additions, removal_ids);
  } else {
    filter = compute_transactions_filter({}, {});
  }
  return HeaderBlock{block.finished_sub_slots,
                     block.reward_chain_block,
                     block.challenge_chain_sp_proof,
                     block.challenge_chain_ip_proof,
                     block.reward_chain_sp_proof,
                     block.reward_chain_ip_proof,
                     block.infused_challenge_chain_ip_proof,
                     block.foliage,
                     block.foliage_transaction_block,
                     std::move(filter),
                     block.transactions_info};
}

}  // namespace morv
