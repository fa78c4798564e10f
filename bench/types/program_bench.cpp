// Program and SerializedProgram on the wallet's and the mempool's paths.

#include <benchmark/benchmark.h>

#include <random>

#include "morv/types/program.hpp"
#include "morv/types/serialized_program.hpp"

namespace morv {
namespace {

// A spend-sized program: a 48-byte key curried into a module of ~200 bytes,
// then wrapped with a solution, about 600 bytes in all.
Bytes typical_spend() {
  // The fixed seed makes the spend the same bytes in every run, so timings of different builds
  // compare like with like.
  std::mt19937 rng(3);
  auto atom = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return Program::atom(b);
  };
  std::vector<Program> items;
  // Items 0, 5, ..., 35 become eight 8-byte atoms and the other 32 become integers from 0 to 59,
  // so the module mixes both kinds of leaf.
  for (int i = 0; i < 40; ++i) items.push_back(i % 5 == 0 ? atom(8) : Program::integer(static_cast<int>(rng() % 60)));
  const Program module = Program::list(items);
  const Program key = atom(48);
  const Program puzzle = module.curry(std::span(&key, 1));
  std::vector<Program> conditions;
  for (int i = 0; i < 3; ++i) {
    // Braced initializers run left to right, so the atom's bytes are drawn before the amount. The
    // generator yields 32-bit values, so the widened amount is never negative.
    const Program c[] = {Program::integer(51), atom(32), Program::integer(static_cast<std::int64_t>(rng()))};
    conditions.push_back(Program::list(c));
  }
  const Program spend[] = {atom(32), puzzle, Program::integer(1000), Program::list(conditions)};
  return Program::list(spend).to_bytes();
}

void BM_ProgramFromBytes(benchmark::State& state) {
  const Bytes bytes = typical_spend();
  for (auto _ : state) benchmark::DoNotOptimize(Program::from_bytes(bytes));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ProgramFromBytes);

void BM_SerializedProgramTreeHash(benchmark::State& state) {
  const SerializedProgram p = SerializedProgram::from_bytes(typical_spend());
  for (auto _ : state) benchmark::DoNotOptimize(p.get_tree_hash());
}
BENCHMARK(BM_SerializedProgramTreeHash);

void BM_CurryAndHash(benchmark::State& state) {
  // The whole spend serves as the module here, so the tree is larger than the one curried inside
  // typical_spend().
  const Program module = Program::from_bytes(typical_spend());
  const Program key = Program::atom(Bytes(48, 7));
  // Currying stays inside the loop, so each pass hashes a newly curried program.
  for (auto _ : state) benchmark::DoNotOptimize(module.curry(std::span(&key, 1)).get_tree_hash());
}
BENCHMARK(BM_CurryAndHash);

}  // namespace
}  // namespace morv
