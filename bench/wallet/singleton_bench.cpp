// Singleton puzzles, each next to a floor measured in the same run:
//
//   create_singleton_puzzle_hash (from hashes)  vs  building the full puzzle
//     and hashing its tree
//   an eve spend and a later spend of a singleton around the standard puzzle,
//     run as a node runs a block  vs  the same standard spend bare. The
//     "cost" counters are the spends' costs as blocks and fees count them.

#include <benchmark/benchmark.h>

#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "spend_timing.hpp"

namespace morv::puzzles {
namespace {

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

const Program& owner() {
  static const Program p = puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 5)).get_g1());
  return p;
}

void BM_CreateSingletonPuzzleHash(benchmark::State& state) {
  const bytes32 inner_hash(owner().get_tree_hash());
  for (auto _ : state) benchmark::DoNotOptimize(create_singleton_puzzle_hash(inner_hash, filled(1)));
}
BENCHMARK(BM_CreateSingletonPuzzleHash);

void BM_CreateSingletonPuzzleHash_Floor_BuildAndHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(create_singleton_puzzle(owner(), filled(1)).get_tree_hash());
}
BENCHMARK(BM_CreateSingletonPuzzleHash_Floor_BuildAndHash);

enum class Kind { BARE, EVE, LATER };

// One spend in a generator: the owner's standard spend paying the next
// generation, bare or under the singleton top layer.
Bytes generator(Kind kind) {
  const bytes32 owner_ph(owner().get_tree_hash());
  const Program inner_solution = solution_for_conditions(Program::list(
      std::vector<Program>{make_create_coin_condition(owner_ph, 1)}));
  const bytes32 launcher_id = coin_id(filled(4), singleton_launcher_hash(), 1);
  Program puzzle = owner();
  Program solution = inner_solution;
  bytes32 parent = filled(3);
  if (kind != Kind::BARE) {
    puzzle = create_singleton_puzzle(owner(), launcher_id);
    const wallet::LineageProof lineage =
        kind == Kind::EVE ? wallet::LineageProof{filled(4), std::nullopt, uint64(1)}
                          : wallet::LineageProof{filled(4), owner_ph, uint64(1)};
    solution = solution_for_singleton(lineage, uint64(1), inner_solution);
    parent = kind == Kind::EVE ? launcher_id : coin_id(filled(4), bytes32(puzzle.get_tree_hash()), 1);
  }
  const Program entry[] = {Program::atom(parent), puzzle, Program::integer(1), solution};
  const Program spends = Program::list(std::vector<Program>{Program::list(entry)});
  return Program::cons(Program::integer(1), Program::cons(spends, Program())).to_bytes();
}

void run_spend(benchmark::State& state, Kind kind) {
  bench::time_generator(state, generator(kind));
}

void BM_SingletonEveSpend(benchmark::State& state) { run_spend(state, Kind::EVE); }
BENCHMARK(BM_SingletonEveSpend);
void BM_SingletonLaterSpend(benchmark::State& state) { run_spend(state, Kind::LATER); }
BENCHMARK(BM_SingletonLaterSpend);
void BM_SingletonSpend_Floor_BareStandardSpend(benchmark::State& state) { run_spend(state, Kind::BARE); }
BENCHMARK(BM_SingletonSpend_Floor_BareStandardSpend);

}  // namespace
}  // namespace morv::puzzles
