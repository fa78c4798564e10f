// Speed of the puzzle VM on the paths that block validation and mempool
// admission take: reading and hashing serialized programs, and running them.

#include <benchmark/benchmark.h>

#include <random>

#include "morv/util/sha256.hpp"
#include "morv/vm/run_program.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/vm/tree_hash.hpp"

namespace morv::vm {
namespace {

// A generator-shaped program of about `target` bytes: a quoted list of
// spends, each (parent-id puzzle amount solution) with a puzzle of small
// opcode atoms around a 48-byte key and a solution of conditions.
std::vector<std::uint8_t> generator_like(std::size_t target) {
  std::mt19937 rng(7);
  Allocator a;
  auto random_atom = [&](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return a.new_atom(b);
  };
  auto small_tree = [&](int pairs) {
    NodePtr t = a.new_number(std::uint64_t{rng() % 100});
    for (int i = 0; i < pairs; ++i) {
      const NodePtr leaf = (rng() % 4 == 0) ? random_atom(1 + rng() % 40) : a.new_number(std::uint64_t{rng() % 64});
      t = (rng() % 2) ? a.new_pair(leaf, t) : a.new_pair(t, leaf);
    }
    return t;
  };
  NodePtr spends = kNil;
  std::vector<std::uint8_t> bytes;
  while (true) {
    NodePtr conditions = kNil;
    for (int i = 0; i < 3; ++i) {
      conditions = a.new_pair(
          a.new_pair(a.new_number(std::uint64_t{51}),
                     a.new_pair(random_atom(32), a.new_pair(a.new_number(std::uint64_t{rng()}), kNil))),
          conditions);
    }
    const NodePtr puzzle = a.new_pair(small_tree(60), a.new_pair(random_atom(48), kNil));
    NodePtr spend = a.new_pair(conditions, kNil);
    spend = a.new_pair(a.new_number(std::uint64_t{rng()}), spend);
    spend = a.new_pair(puzzle, spend);
    spend = a.new_pair(random_atom(32), spend);
    spends = a.new_pair(spend, spends);
    if (a.heap_bytes() > target * 3 / 4) {
      bytes = node_to_bytes(a, a.new_pair(kOne, a.new_pair(spends, kNil)));
      if (bytes.size() >= target) return bytes;
    }
  }
}

const std::vector<std::uint8_t>& megabyte_program() {
  static const std::vector<std::uint8_t> bytes = generator_like(1 << 20);
  return bytes;
}

void BM_Sha256OfTheSameBytes(benchmark::State& state) {
  const auto& bytes = megabyte_program();
  for (auto _ : state) benchmark::DoNotOptimize(sha256(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256OfTheSameBytes);

void BM_DeserializeMegabyte(benchmark::State& state) {
  const auto& bytes = megabyte_program();
  for (auto _ : state) {
    Allocator a;
    benchmark::DoNotOptimize(node_from_bytes(a, bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DeserializeMegabyte);

void BM_SerializedLengthMegabyte(benchmark::State& state) {
  const auto& bytes = megabyte_program();
  for (auto _ : state) benchmark::DoNotOptimize(serialized_length(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SerializedLengthMegabyte);

void BM_DeserializeAndTreeHashMegabyte(benchmark::State& state) {
  const auto& bytes = megabyte_program();
  for (auto _ : state) {
    Allocator a;
    const NodePtr n = node_from_bytes(a, bytes);
    benchmark::DoNotOptimize(tree_hash(a, n));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DeserializeAndTreeHashMegabyte);

void BM_TreeHashFromBytesMegabyte(benchmark::State& state) {
  const auto& bytes = megabyte_program();
  {
    Allocator a;
    node_from_bytes(a, bytes);  // only to count the nodes
    state.counters["pairs"] = static_cast<double>(a.pair_count());
    state.counters["atoms"] = static_cast<double>(a.atom_count());
  }
  for (auto _ : state) benchmark::DoNotOptimize(tree_hash_from_bytes(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TreeHashFromBytesMegabyte);

// Counts the evaluation steps of one run, outside the timed loop.
std::uint64_t count_steps(const char* program, const char* env) {
  Allocator a;
  std::uint64_t steps = 0;
  const PreEvalHook hook = [&](Allocator&, NodePtr, NodePtr) -> PostEval {
    ++steps;
    return {};
  };
  run_program(a, assemble(a, program), assemble(a, env), OperatorTable::standard(), INFINITE_COST, 0, hook);
  return steps;
}

void run_steps(benchmark::State& state, const char* program, const char* env) {
  const std::uint64_t steps = count_steps(program, env);
  Cost cost = 0;
  for (auto _ : state) {
    Allocator a;
    const Reduction r = run_program(a, assemble(a, program), assemble(a, env), INFINITE_COST, MEMPOOL_MODE);
    cost = r.cost;
    benchmark::DoNotOptimize(r.node);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps));
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["cost"] = static_cast<double>(cost);
}

// Sums i * i + (i divmod 7) for i from 20000 down, by recursion through apply.
void BM_ArithmeticHeavy(benchmark::State& state) {
  run_steps(state,
            "(a 2 (c 2 (c 5 (c () ()))))",
            "((a (i 5 (q . (a 2 (c 2 (c (- 5 (q . 1)) (c (+ 11 (* 5 5) (f (divmod 5 (q . 7))) (logand 5 (q . 255))) "
            "()))))) (q . 11)) 1) 20000)");
}
BENCHMARK(BM_ArithmeticHeavy);

// Builds a 20000-element list of pairs, then a copy of it reversed.
void BM_ConsHeavy(benchmark::State& state) {
  run_steps(state,
            "(a 2 (c 2 (c 5 (c () ()))))",
            "((a (i 5 (q . (a 2 (c 2 (c (- 5 (q . 1)) (c (c (c 5 5) 11) ()))))) (q . 11)) 1) 20000)");
}
BENCHMARK(BM_ConsHeavy);

// What Program.from_bytes does with a typical spend: read the bytes, then run
// the program 01 on them under a cost limit of 50.
void BM_ProgramFromBytesTypicalSpend(benchmark::State& state) {
  const std::vector<std::uint8_t> spend = generator_like(600);
  for (auto _ : state) {
    Allocator a;
    const NodePtr env = node_from_bytes(a, spend);
    benchmark::DoNotOptimize(run_program(a, kOne, env, 50).node);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * spend.size()));
  state.counters["bytes"] = static_cast<double>(spend.size());
}
BENCHMARK(BM_ProgramFromBytesTypicalSpend);

}  // namespace
}  // namespace morv::vm
