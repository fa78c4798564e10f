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

}  // namespace morv
