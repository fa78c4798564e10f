#pragma once
// Reading the conditions a puzzle returns, for code outside consensus
// (wallets, offers, the spend dump). Block validation uses the native
// condition checker instead.

#include <map>
#include <utility>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/types/condition_with_args.hpp"
#include "morv/types/program.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

using ConditionsDict = std::map<ConditionOpcode, std::vector<ConditionWithArgs>>;

// A condition from (opcode arg ...): ConsensusError INVALID_CONDITION
// ["first is None"] when `sexp` is not a pair, ["invalid op"] when its first
// element is not a one-byte atom; ValueError when that byte names no opcode.
// The arguments are the leading atoms of the rest, at most four.
ConditionWithArgs parse_sexp_to_condition(const Program& sexp);
// The same over every item of a list.
std::vector<ConditionWithArgs> parse_sexp_to_conditions(const Program& sexp);

// Runs the puzzle on the solution (flags 0) and reads its conditions; a
// failed run is ConsensusError SEXP_ERROR carrying the run's error text.
std::vector<ConditionWithArgs> conditions_for_solution(const SerializedProgram& puzzle_reveal,
                                                       const SerializedProgram& solution, Cost max_cost);
// The same grouped by opcode, each group in output order.
ConditionsDict conditions_dict_for_solution(const SerializedProgram& puzzle_reveal,
                                            const SerializedProgram& solution, Cost max_cost);

// Public keys and messages a spend's signature must cover, index-aligned:
// every AGG_SIG_UNSAFE pair as it is, then every AGG_SIG_ME pair with the
// message followed by `coin_name` and `additional_data`. Each such condition
// must hold exactly a 48-byte key and a message of at most 1024 bytes, else
// ValueError.
std::pair<std::vector<bytes48>, std::vector<Bytes>> pkm_pairs_for_conditions_dict(const ConditionsDict& conditions,
                                                                                  const bytes32& coin_name,
                                                                                  ByteSpan additional_data);

// A CREATE_COIN amount: the atom read as a signed big-endian integer, which
// must fit uint64 (leading zero bytes allowed); anything else is a ValueError.
std::uint64_t coin_amount_from_atom(ByteSpan atom);

// One coin per CREATE_COIN, in order: parent `input_coin_name`, puzzle hash
// the first argument (32 bytes), amount the second read as a signed
// big-endian integer that must fit uint64. Anything else is a ValueError and
// nothing is returned.
std::vector<Coin> created_outputs_for_conditions_dict(const ConditionsDict& conditions,
                                                      const bytes32& input_coin_name);

}  // namespace morv
