// Recognising clawback coins, next to a floor measured in the same run:
//
//   match_clawback_puzzle over 1,000 standard parent spends that each create
//     a clawback payment (REMARK, payment, change)  vs  running the same
//     1,000 parents and uncurrying their puzzles (what any classifier pays
//     before it can look at the output).
//   the same over 1,000 plain standard sends (no REMARK: the common case
//     a wallet meets)  vs  the same floor.

#include <benchmark/benchmark.h>

#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/wallet/puzzles/clawback_puzzle.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {
namespace {

constexpr int kParents = 1000;

struct Parent {
  Program puzzle;
  Program solution;
};

bytes32 numbered(std::uint32_t i, std::uint8_t tag) {
  std::vector<std::uint8_t> b(32, tag);
  b[0] = static_cast<std::uint8_t>(i >> 8);
  b[1] = static_cast<std::uint8_t>(i);
  return bytes32::from_bytes(b);
}

// 1,000 parents of 10 keys; with `clawback`, each pays a clawback coin.
const std::vector<Parent>& parents(bool clawback) {
  static const auto make = [](bool with_remark) {
    std::vector<Program> puzzles;
    for (std::uint8_t k = 0; k < 10; ++k) {
      puzzles.push_back(puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, k + 1)).get_g1()));
    }
    std::vector<Parent> out;
    for (std::uint32_t i = 0; i < kParents; ++i) {
      const Program& puzzle = puzzles[i % puzzles.size()];
      const bytes32 sender(puzzle.get_tree_hash());
      const bytes32 recipient = numbered(i, 0x52);
      std::vector<Program> conditions;
      if (with_remark) {
        conditions.push_back(create_clawback_remark(wallet::ClawbackMetadata{uint64(3600), sender, recipient}));
        const Bytes hint(recipient.begin(), recipient.end());
        conditions.push_back(make_create_coin_condition(create_merkle_puzzle_hash(3600, sender, recipient), 1000 + i,
                                                        std::vector<Bytes>{hint}));
      } else {
        conditions.push_back(make_create_coin_condition(recipient, 1000 + i));
      }
      conditions.push_back(make_create_coin_condition(numbered(i, 0x43), 5000));
      conditions.push_back(make_create_coin_announcement(numbered(i, 0x41)));
      out.push_back(Parent{puzzle, solution_for_conditions(Program::list(conditions))});
    }
    return out;
  };
  static const std::vector<Parent> with = make(true);
  static const std::vector<Parent> without = make(false);
  return clawback ? with : without;
}

void match_all(benchmark::State& state, bool clawback) {
  const std::vector<Parent>& ps = parents(clawback);
  for (auto _ : state) {
    int found = 0;
    for (const Parent& p : ps) {
      if (match_clawback_puzzle(wallet::uncurry_puzzle(p.puzzle), p.puzzle, p.solution)) ++found;
    }
    if (found != (clawback ? kParents : 0)) state.SkipWithError("wrong number of clawback coins");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kParents);
}

void floor_all(benchmark::State& state, bool clawback) {
  const std::vector<Parent>& ps = parents(clawback);
  for (auto _ : state) {
    for (const Parent& p : ps) {
      benchmark::DoNotOptimize(wallet::uncurry_puzzle(p.puzzle));
      benchmark::DoNotOptimize(p.puzzle.run_with_cost(kClawbackMatchMaxCost, p.solution));
    }
  }
  state.SetItemsProcessed(state.iterations() * kParents);
}

void BM_MatchClawback1000(benchmark::State& state) { match_all(state, true); }
BENCHMARK(BM_MatchClawback1000)->Unit(benchmark::kMillisecond);

void BM_MatchClawback1000_Floor_RunParents(benchmark::State& state) { floor_all(state, true); }
BENCHMARK(BM_MatchClawback1000_Floor_RunParents)->Unit(benchmark::kMillisecond);

void BM_MatchClawback1000PlainSends(benchmark::State& state) { match_all(state, false); }
BENCHMARK(BM_MatchClawback1000PlainSends)->Unit(benchmark::kMillisecond);

void BM_MatchClawback1000PlainSends_Floor_RunParents(benchmark::State& state) { floor_all(state, false); }
BENCHMARK(BM_MatchClawback1000PlainSends_Floor_RunParents)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::puzzles
