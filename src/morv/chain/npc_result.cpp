/*
 * Flattens per-spend conditions into coin lists, building each created coin from the spend's coin
 * id, the puzzle hash and the amount; the hint is left out.
 */
#include "morv/chain/npc_result.hpp"

namespace morv {

std::vector<Coin> additions_for_npc(const NPCResult& npc_result) {
  std::vector<Coin> out;
  if (!npc_result.conds) return out;
  for (const Spend& spend : npc_result.conds->spends) {
    for (const auto& [puzzle_hash, amount, hint] : spend.create_coin) {
      out.push_back(Coin{spend.coin_id, puzzle_hash, amount});
    }
  }
  return out;
}

std::pair<std::vector<bytes32>, std::vector<Coin>> tx_removals_and_additions(
    const std::optional<SpendBundleConditions>& conds) {
  std::pair<std::vector<bytes32>, std::vector<Coin>> out;
  if (!conds) return out;
  for (const Spend& spend : conds->spends) {
    // One id per spend, even for a spend that creates nothing, so the two vectors are not
    // index-aligned.
    out.first.push_back(spend.coin_id);
    for (const auto& [puzzle_hash, amount, hint] : spend.create_coin) {
      out.second.push_back(Coin{spend.coin_id, puzzle_hash, amount});
    }
  }
  return out;
}

}  // namespace morv
