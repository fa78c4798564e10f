#pragma once
// The outcome of running a block generator (or a spend bundle turned into
// one): an error code, or the conditions its spends ask for, and its cost.
// It crosses into and out of validation workers as bytes. Immutable value;
// share freely between threads.

#include <optional>
#include <utility>
#include <vector>

#include "morv/chain/records.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

// From a generator run exactly one of `error` (an Err number) and `conds` is
// present; with an error the cost is 0.
struct NPCResult {
  std::optional<uint16> error;
  std::optional<SpendBundleConditions> conds;
  uint64 cost;
  MORV_STREAMABLE(NPCResult, error, conds, cost)
};

// The coins the spends of `npc_result` create: spend by spend, each
// CREATE_COIN in output order, parent the spent coin. None without
// conditions.
std::vector<Coin> additions_for_npc(const NPCResult& npc_result);

// The coin ids the spends remove and the coins they create (parent the
// spent coin), spend by spend; both empty without conditions. Reward coins
// are not among them.
std::pair<std::vector<bytes32>, std::vector<Coin>> tx_removals_and_additions(
    const std::optional<SpendBundleConditions>& conds);

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(NPCResult)
}  // namespace morv
