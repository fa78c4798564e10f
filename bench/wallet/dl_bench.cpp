// Data-layer store puzzles, next to the comparison measured in the same run:
//
//   create_host_fullpuz_hash (the store puzzle's hash from the inner puzzle
//     hash, root and launcher id)  vs  building the store puzzle around the
//     owner's standard puzzle and hashing its tree.

#include <benchmark/benchmark.h>

#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/wallet/puzzles/dl_puzzles.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {
namespace {

struct Store {
  Program inner = puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 3)).get_g1());
  bytes32 inner_ph = bytes32(inner.get_tree_hash());
  bytes32 root = bytes32::from_bytes(std::vector<std::uint8_t>(32, 0x11));
  bytes32 launcher_id = bytes32::from_bytes(std::vector<std::uint8_t>(32, 0x22));
};

void BM_DlHostFullpuzHash(benchmark::State& state) {
  const Store s;
  for (auto _ : state) benchmark::DoNotOptimize(create_host_fullpuz_hash(s.inner_ph, s.root, s.launcher_id));
}
BENCHMARK(BM_DlHostFullpuzHash);

void BM_DlHostFullpuzHash_Versus_BuildAndHash(benchmark::State& state) {
  const Store s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes32(create_host_fullpuz(s.inner, s.root, s.launcher_id).get_tree_hash()));
  }
}
BENCHMARK(BM_DlHostFullpuzHash_Versus_BuildAndHash);

}  // namespace
}  // namespace morv::puzzles
