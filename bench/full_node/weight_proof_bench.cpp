// Weight proofs of a 1000-block test chain (five sub-epochs). Compare side
// by side:
//   BM_WeightProofCreate_FromBlocks  the first proof of a node: every
//                                    sampled sub-epoch's segments built from
//                                    the stored blocks (and stored)
//   BM_WeightProofCreate_Stored      a proof assembled from stored segments
//   BM_WeightProofValidate           a peer's proof checked in full at a node
//                                    without blocks, on 4 worker threads
//   BM_WeightProofRecentChain        the floor of validation: its recent
//                                    chain checked on one thread

#include <benchmark/benchmark.h>

#include "full_node/node_chain.hpp"
#include "morv/full_node/weight_proof.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv {
namespace {

const std::vector<FullBlockPtr>& chain_blocks() {
  static const std::vector<FullBlockPtr> blocks = [] {
    std::vector<FullBlockPtr> out;
    for (FullBlock& b : testing::cached_test_chain(*testing::shared_block_tools(),
                                                   {.num_blocks = 1000, .transactions = false})) {
      out.push_back(std::make_shared<const FullBlock>(std::move(b)));
    }
    return out;
  }();
  return blocks;
}

const ConsensusConstants& constants() { return testing::shared_block_tools()->constants(); }

std::unique_ptr<testing::NodeChain> node_with_chain() {
  auto node = std::make_unique<testing::NodeChain>(constants());
  node->add_all(chain_blocks());
  return node;
}

std::shared_ptr<const WeightProof> make_proof(testing::NodeChain& node) {
  WeightProofHandler handler(constants(), node.chain());
  return node.run(handler.get_proof_of_weight(chain_blocks().back()->header_hash()));
}

void BM_WeightProofCreate_FromBlocks(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<testing::NodeChain> node = node_with_chain();
    state.ResumeTiming();
    if (!make_proof(*node)) state.SkipWithError("no proof");
  }
}
BENCHMARK(BM_WeightProofCreate_FromBlocks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WeightProofCreate_Stored(benchmark::State& state) {
  std::unique_ptr<testing::NodeChain> node = node_with_chain();
  make_proof(*node);  // stores the sampled segments
  for (auto _ : state) {
    if (!make_proof(*node)) state.SkipWithError("no proof");
  }
}
BENCHMARK(BM_WeightProofCreate_Stored)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WeightProofValidate(benchmark::State& state) {
  std::shared_ptr<const WeightProof> proof = make_proof(*node_with_chain());
  testing::NodeChain empty(constants());
  WeightProofHandler handler(constants(), empty.chain());
  for (auto _ : state) {
    if (!empty.run(handler.validate_weight_proof(proof)).valid) state.SkipWithError("refused");
  }
  state.counters["proof_bytes"] = static_cast<double>(proof->to_bytes().size());
}
BENCHMARK(BM_WeightProofValidate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WeightProofRecentChain(benchmark::State& state) {
  std::shared_ptr<const WeightProof> proof = make_proof(*node_with_chain());
  const std::optional<SubEpochSummaries> summaries = validate_sub_epoch_summaries(constants(), *proof);
  for (auto _ : state) {
    if (!validate_recent_blocks(constants(), proof->recent_chain_data, summaries->summaries, async::system_clock())) {
      state.SkipWithError("refused");
    }
  }
  state.counters["blocks"] = static_cast<double>(proof->recent_chain_data.size());
}
BENCHMARK(BM_WeightProofRecentChain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morv
