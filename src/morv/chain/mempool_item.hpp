#pragma once
// A spend bundle admitted to the mempool, with what admission found out
// about it: its fee, its conditions and cost, the height it came in at, the
// time locks it asserts and, per spent coin, what the mempool keeps of that
// spend. Immutable once built; share it as `const`.

#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "morv/chain/npc_result.hpp"
#include "morv/types/bundle_coin_spend.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/json.hpp"

namespace morv {

struct MempoolItem {
  SpendBundle spend_bundle;
  uint64 fee;
  NPCResult npc_result;
  bytes32 spend_bundle_name;
  uint32 height_added_to_mempool;
  std::optional<uint32> assert_height;
  std::optional<uint32> assert_before_height;
  std::optional<uint64> assert_before_seconds;
  std::map<bytes32, BundleCoinSpend> bundle_coin_spends;  // by spent coin id

  const bytes32& name() const { return spend_bundle_name; }
  uint64 cost() const { return npc_result.cost; }
  // fee / cost, for display and thresholds; orderings use
  // compare_fee_per_cost, which is exact. A cost of 0 (no item that ran a
  // puzzle has one) counts as the highest rate: infinity.
  double fee_per_cost() const;
  // The coins its conditions create (additions_for_npc).
  std::vector<Coin> additions() const;
  std::vector<Coin> removals() const { return spend_bundle.removals(); }

  // {"spend_bundle", "fee", "npc_result", "cost", "spend_bundle_name",
  // "additions", "removals"}, each in its generic record form (the bundle's
  // spends under "coin_spends").
  Json to_json_dict() const;

  friend bool operator==(const MempoolItem&, const MempoolItem&) = default;
};

// Orders items by fee per cost, comparing the fractions exactly. Items of
// cost 0 rank above all others, among themselves by fee.
std::weak_ordering compare_fee_per_cost(const MempoolItem& a, const MempoolItem& b);

}  // namespace morv

// Hashed by its spend bundle's name.
template <>
struct std::hash<morv::MempoolItem> {
  std::size_t operator()(const morv::MempoolItem& item) const noexcept {
    return std::hash<morv::bytes32>{}(item.spend_bundle_name);
  }
};
