#pragma once
// The block generator runner and its condition checker (docs/puzzle-vm.md,
// "Block generators" and "Conditions").
//
// A generator is a program run on the environment (DESERIALIZE_MOD (ref ...)),
// the refs being the serialized generators it references as atoms, and
// DESERIALIZE_MOD the puzzle "morvlisp_deserialisation", which turns one back
// into a tree: (a DESERIALIZE_MOD (list REF)). The first element of its
// output is the list of spends, each (parent_id puzzle amount solution . _).
// For each spend the runner computes the coin id and the puzzle hash, runs
// the puzzle on the solution and checks the conditions it returns, across
// all spends of the generator. Everything the caller does not re-check
// (coin existence, fees against inputs, time locks against the chain, the
// aggregate signature) is checked here.
//
// Thread-safety: the functions keep no state; concurrent calls are safe.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "morv/chain/records.hpp"
#include "morv/types/condition_cost.hpp"
#include "morv/types/program.hpp"
#include "morv/util/err.hpp"
#include "morv/util/hex.hpp"
#include "morv/vm/run_program.hpp"

namespace morv {

using vm::ENABLE_ASSERT_BEFORE;
using vm::LIMIT_STACK;
using vm::MEMPOOL_MODE;
using vm::NO_RELATIVE_CONDITIONS_ON_EPHEMERAL;

// Cost charged per condition, on top of running the puzzle.
inline constexpr std::uint64_t AGG_SIG_CONDITION_COST = static_cast<std::uint64_t>(ConditionCost::AGG_SIG);
inline constexpr std::uint64_t CREATE_COIN_CONDITION_COST = static_cast<std::uint64_t>(ConditionCost::CREATE_COIN);
// Longest message of a signature condition or an announcement.
inline constexpr std::size_t kMaxConditionMessage = 1024;

// run_morv_program (types/program.hpp) runs one program on its arguments.

// The serialized environment of a generator run: (DESERIALIZE_MOD (ref ...)).
Bytes generator_arguments(std::span<const Bytes> refs);

// Exactly one of the two is present.
struct GeneratorResult {
  std::optional<Err> error;
  std::optional<SpendBundleConditions> conditions;
};

// Runs a generator and checks all conditions of its spends. The cost in the
// result is the generator's run, every puzzle's run and the condition costs;
// anything beyond `max_cost` is BLOCK_COST_EXCEEDS_MAX.
GeneratorResult run_block_generator(ByteSpan program, std::span<const Bytes> refs, std::uint64_t max_cost,
                                    std::uint32_t flags);

// The output of a generator and the cost of its run alone, as
// run_block_generator runs it on generator_arguments(refs): the deserializer
// named to the interpreter (read natively, and counted apart from the run's
// memory). Failures throw EvalError.
std::pair<Cost, Program> run_generator(ByteSpan program, std::span<const Bytes> refs, Cost max_cost,
                                       std::uint32_t flags);

// The serialized puzzle and solution with which the generator spends the
// coin (parent_id, puzzle_hash, amount). Throws ValueError when the
// generator does not spend it or its output is malformed, vm::EvalError when
// the run fails.
std::pair<Bytes, Bytes> get_puzzle_and_solution_for_coin(ByteSpan program, std::span<const Bytes> refs,
                                                         std::uint64_t max_cost, const bytes32& parent_id,
                                                         std::uint64_t amount, const bytes32& puzzle_hash);

}  // namespace morv
