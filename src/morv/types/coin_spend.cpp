#include "morv/types/coin_spend.hpp"

#include <cstdint>
#include <string>

#include "morv/types/condition_cost.hpp"
#include "morv/types/condition_opcode.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/util/exceptions.hpp"

namespace morv {
namespace {

// The atom at the head of `list`; ValueError when the list ends first or
// holds a pair there.
ByteSpan leading_atom(const Program& list, const char* what) {
  if (!list.listp() || list.first().listp()) throw ValueError(std::string("CREATE_COIN without an atom ") + what);
  return list.first().as_atom();
}

// Costs stay at most max + one condition's cost, far below 2^64, unless the
// caller's limit is itself near 2^64: saturate rather than wrap.
Cost add_cost(Cost cost, ConditionCost condition) {
  const auto c = static_cast<Cost>(condition);
  return cost > UINT64_MAX - c ? UINT64_MAX : cost + c;
}

}  // namespace

std::pair<std::vector<Coin>, Cost> compute_additions_with_cost(const CoinSpend& coin_spend, Cost max_cost) {
  const bytes32 parent = coin_spend.coin.name();
  auto [cost, output] = coin_spend.puzzle_reveal.run_with_cost(max_cost, {coin_spend.solution});
  std::vector<Coin> additions;
  for (const Program& condition : output.as_iter()) {
    if (cost > max_cost) throw ValidationError(Err::BLOCK_COST_EXCEEDS_MAX, "compute_additions() for CoinSpend");
    if (!condition.listp()) continue;
    const Program op = condition.first();
    if (op.listp() || op.as_atom().size() != 1) continue;
    const auto opcode = condition_opcode_from_byte(op.as_atom()[0]);
    if (opcode == ConditionOpcode::AGG_SIG_ME || opcode == ConditionOpcode::AGG_SIG_UNSAFE) {
      cost = add_cost(cost, ConditionCost::AGG_SIG);
    } else if (opcode == ConditionOpcode::CREATE_COIN) {
      cost = add_cost(cost, ConditionCost::CREATE_COIN);
      const Program args = condition.rest();
      const bytes32 puzzle_hash(leading_atom(args, "puzzle hash"));  // ValueError unless 32 bytes
      const std::uint64_t amount = coin_amount_from_atom(leading_atom(args.rest(), "amount"));
      additions.push_back(Coin{parent, puzzle_hash, uint64(amount)});
    }
  }
  return {std::move(additions), cost};
}

std::vector<Coin> compute_additions(const CoinSpend& coin_spend, Cost max_cost) {
  return compute_additions_with_cost(coin_spend, max_cost).first;
}

}  // namespace morv
