// The wallet following the weight proofs' 1000-block test chain from the
// stub full node on loopback TLS, its farmer rewards paying the wallet.
// Compare side by side:
//   BM_TrustedSync            the trusted peer's states applied in batches
//   BM_UntrustedSync          the same states proved one by one (additions
//                             proofs, header ranges linked back to the
//                             weight proof, aggregate signature checks),
//                             after the weight proof itself
//   BM_WeightProofValidate    the weight proof alone, on 4 worker threads

#include <benchmark/benchmark.h>

#include "full_node/node_chain.hpp"
#include "morv/full_node/weight_proof.hpp"
#include "support/test_chain.hpp"
#include "wallet/node/sync_fixture.hpp"

namespace morv::wallet {
namespace {

struct LongChain {
  testing::StubChainData data;
  WeightProof proof;
};

const LongChain& long_chain() {
  static const LongChain c = [] {
    simulator::BlockTools& bt = *morv::testing::shared_block_tools();
    std::vector<FullBlock> blocks = morv::testing::cached_test_chain(bt, {.num_blocks = 1000, .transactions = false});
    morv::testing::NodeChain node(bt.constants());
    std::vector<FullBlockPtr> pointers;
    for (const FullBlock& b : blocks) pointers.push_back(std::make_shared<const FullBlock>(b));
    node.add_all(pointers);
    WeightProofHandler handler(bt.constants(), node.chain(), {.workers = 4, .segment_pause = std::chrono::milliseconds(0)});
    std::shared_ptr<const WeightProof> proof = node.run(handler.get_proof_of_weight(blocks.back().header_hash()));
    if (!proof) throw std::runtime_error("no weight proof");
    return LongChain{testing::StubChainData::from_blocks(std::move(blocks)), *proof};
  }();
  return c;
}

bls::PrivateKey farmer_key() { return morv::testing::shared_block_tools()->get_farmer_wallet_tool().private_key(); }

void sync(benchmark::State& state, bool trusted) {
  const LongChain& chain = long_chain();
  std::size_t states = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::SyncFixture f(chain.data, trusted, true, farmer_key());
    f.stub.api().weight_proof = chain.proof;
    state.ResumeTiming();
    f.run(f.sync.new_peak_wallet(f.stub.peak(), f.peer));
    state.PauseTiming();
    if (f.sync.finished_sync_up_to() != chain.data.blocks.size() - 1) state.SkipWithError("the sync did not finish");
    states = f.stub.api().count(ProtocolMessageTypes::request_additions);
    state.ResumeTiming();
  }
  state.counters["proved_states"] = static_cast<double>(states);
}

void BM_TrustedSync(benchmark::State& state) { sync(state, true); }
void BM_UntrustedSync(benchmark::State& state) { sync(state, false); }

void BM_WeightProofValidate(benchmark::State& state) {
  const LongChain& chain = long_chain();
  boost::asio::io_context io{1};
  auto constants = std::make_shared<const ConsensusConstants>(morv::testing::shared_block_tools()->constants());
  auto proof = std::make_shared<const WeightProof>(chain.proof);
  for (auto _ : state) {
    WalletWeightProofHandler handler(io.get_executor(), constants, async::system_clock());
    std::vector<BlockRecord> records =
        morv::testing::run_task(io, handler.validate_weight_proof(proof, false, nullptr));
    benchmark::DoNotOptimize(records);
  }
}

BENCHMARK(BM_TrustedSync)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UntrustedSync)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WeightProofValidate)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace morv::wallet
