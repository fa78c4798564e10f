/*
 * Derives an item's fee rate, created coins and JSON form from the stored fields, and ranks two
 * items by fee rate without rounding.
 */
#include "morv/chain/mempool_item.hpp"

#include <limits>

namespace morv {

double MempoolItem::fee_per_cost() const {
  // Taken before the division, so that a fee of 0 at cost 0 also gives infinity and not NaN.
  if (cost().value() == 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(fee.value()) / static_cast<double>(cost().value());
}

std::vector<Coin> MempoolItem::additions() const { return additions_for_npc(npc_result); }

Json MempoolItem::to_json_dict() const {
  JsonObject o;
  o.append("spend_bundle", Codec<SpendBundle>::to_json(spend_bundle));
  o.append("fee", Codec<uint64>::to_json(fee));
  o.append("npc_result", Codec<NPCResult>::to_json(npc_result));
  o.append("cost", Codec<uint64>::to_json(cost()));
  o.append("spend_bundle_name", Codec<bytes32>::to_json(spend_bundle_name));
  o.append("additions", Codec<std::vector<Coin>>::to_json(additions()));
  o.append("removals", Codec<std::vector<Coin>>::to_json(removals()));
  return Json(std::move(o));
}

std::weak_ordering compare_fee_per_cost(const MempoolItem& a, const MempoolItem& b) {
  const std::uint64_t a_cost = a.cost().value();
  const std::uint64_t b_cost = b.cost().value();
  if ((a_cost == 0) != (b_cost == 0)) return a_cost == 0 ? std::weak_ordering::greater : std::weak_ordering::less;
  if (a_cost == 0) return a.fee.value() <=> b.fee.value();
  // a.fee / a_cost <=> b.fee / b_cost; both products fit 128 bits.
  const unsigned __int128 lhs = static_cast<unsigned __int128>(a.fee.value()) * b_cost;
  // Cross-multiplying replaces division: fee 10 at cost 4 against fee 7 at cost 3 compares 10 * 3
  // = 30 with 7 * 4 = 28, so the first ranks higher.
  const unsigned __int128 rhs = static_cast<unsigned __int128>(b.fee.value()) * a_cost;
  return lhs <=> rhs;
}

}  // namespace morv
