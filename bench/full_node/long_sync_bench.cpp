// The long sync of a 1000-block test chain between two full nodes on
// loopback TLS, in blocks per second. Compare side by side:
//   BM_LongSync          an empty node syncs from a peer holding the chain:
//                        the peer's weight proof made and validated, every
//                        block fetched in batches, validated and added, and
//                        the peak processed at the end
//   BM_AddBatchesLocally the floor: the same blocks added to an empty node
//                        in batches from memory, with no peer and no proof

#include <benchmark/benchmark.h>

#include "full_node/loopback_nodes.hpp"
#include "support/test_chain.hpp"

namespace morv {
namespace {

const std::vector<FullBlock>& chain() {
  static const std::vector<FullBlock> blocks = testing::cached_test_chain(
      *testing::shared_block_tools(), {.num_blocks = 1000, .transactions = false});
  return blocks;
}

// The chain's database, written once.
const std::filesystem::path& chain_database() {
  static testing::TempDir dir;
  static const std::filesystem::path db = [] {
    std::filesystem::path path = dir.path() / "chain.sqlite";
    testing::LoopbackNodes::write_chain_database(chain(), path);
    return path;
  }();
  return db;
}

void BM_LongSync(benchmark::State& state) {
  const std::vector<FullBlock>& blocks = chain();
  const std::filesystem::path& db = chain_database();
  for (auto _ : state) {
    state.PauseTiming();
    auto nodes = std::make_unique<testing::LoopbackNodes>();
    nodes->clock.set_unix(testing::newest_timestamp(blocks) + 10);
    nodes->start(0);
    nodes->restart_on_database(0, db);
    nodes->start(1);
    state.ResumeTiming();
    if (!nodes->connect(1, 0)) state.SkipWithError("no link");
    const bool done = nodes->run_syncing(1, [&] {
      return nodes->peak_hash(1) == blocks.back().header_hash() && !nodes->node(1).sync_store().get_long_sync();
    });
    if (!done) state.SkipWithError("the sync did not end");
    state.PauseTiming();
    nodes.reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(blocks.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LongSync)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_AddBatchesLocally(benchmark::State& state) {
  const std::vector<FullBlock>& blocks = chain();
  for (auto _ : state) {
    state.PauseTiming();
    auto nodes = std::make_unique<testing::LoopbackNodes>();
    nodes->clock.set_unix(testing::newest_timestamp(blocks) + 10);
    nodes->start(0);
    state.ResumeTiming();
    nodes->add_batches(0, blocks, 0, blocks.size());
    state.PauseTiming();
    nodes.reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(blocks.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddBatchesLocally)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace morv
