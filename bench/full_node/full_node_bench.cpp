// The full node taking blocks. Compare side by side:
//   BM_NodeAddBlocks      a 24-block fixture chain added one block at a time
//                         through FullNode::add_block (pre-validation, the
//                         lock, peak processing in both halves, the
//                         announcements to a recording server) (blocks/s)
//   BM_ChainAddBlocks     the floor: the same blocks pre-validated and added
//                         one at a time to a Blockchain alone (blocks/s)
//   BM_PeakProcessing     both halves of peak processing for the peak block of
//                         that chain (per block)
// Single-threaded validation in all three.

#include <benchmark/benchmark.h>

#include "full_node/node_chain.hpp"
#include "full_node/node_fixture.hpp"

namespace morv {
namespace {

using testing::node_test_chain;

void BM_NodeAddBlocks(benchmark::State& state) {
  const auto& blocks = node_test_chain();
  for (auto _ : state) {
    state.PauseTiming();
    auto root = std::make_unique<testing::NodeRoot>();
    auto h = std::make_unique<testing::NodeHarness>(*root);
    h->start();
    state.ResumeTiming();
    h->add_blocks(blocks);
    state.PauseTiming();
    if (h->node->blockchain().get_peak()->header_hash != blocks.back().header_hash()) state.SkipWithError("not added");
    h.reset();
    root.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks.size()));
}
BENCHMARK(BM_NodeAddBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChainAddBlocks(benchmark::State& state) {
  const auto& blocks = node_test_chain();
  std::vector<FullBlockPtr> ptrs;
  for (const FullBlock& b : blocks) ptrs.push_back(std::make_shared<const FullBlock>(b));
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = std::make_unique<testing::NodeChain>(testing::shared_block_tools()->constants());
    state.ResumeTiming();
    for (const FullBlockPtr& b : ptrs) {
      const auto results = chain->pre_validate({b});
      chain->add(b, results.at(0));
    }
    state.PauseTiming();
    chain.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks.size()));
}
BENCHMARK(BM_ChainAddBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeakProcessing(benchmark::State& state) {
  const auto& blocks = node_test_chain();
  testing::NodeRoot root;
  testing::NodeHarness h(root);
  h.start();
  h.add_blocks(blocks);
  h.server->add_peer(testing::test_hash(1), NodeType::FULL_NODE);
  h.server->add_peer(testing::test_hash(2), NodeType::TIMELORD);
  h.server->add_peer(testing::test_hash(3), NodeType::WALLET);
  const FullBlockPtr peak = std::make_shared<const FullBlock>(blocks.back());
  const BlockRecord record = h.node->blockchain().block_record(peak->header_hash());
  const StateChangeSummary summary{record, uint32(record.height.value() - 1), {}, {}, {}};
  for (auto _ : state) {
    auto result = h.run(h.node->peak_post_processing(peak, summary, std::nullopt));
    h.run(h.node->peak_post_processing_2(peak, std::nullopt, summary, std::move(result)));
    h.server->sent.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PeakProcessing)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace morv
