// The spend simulator on the main network's rules: farming a block that
// takes 100 standard bundles, beside pushing those bundles and farming an
// empty block. Each iteration rewinds to the same start, so the same signed
// bundles are pushed again.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "morv/simulator/spend_sim.hpp"
#include "morv/simulator/wallet_tool.hpp"
#include "support/service_scopes.hpp"
#include "support/test_block_tools.hpp"

namespace morv {
namespace {

using simulator::SimClient;
using simulator::SpendSim;
using testing::run_task;

// Measures farming and pushing against a simulator whose coins and signed bundles are prepared
// before the timed loop. BundleSim's constructor funds the wallet, splits one reward into coins,
// signs a bundle for each and notes the height reached. Each benchmark then times just its own
// step and does the rest, including the return to that height, with the timer paused. The empty
// block gives the base cost to set against the full one.
constexpr std::size_t kBundles = 100;

// A simulator holding kBundles coins of the wallet, and a signed standard
// bundle spending each.
class BundleSim {
 public:
  BundleSim() : wallet_(testing::make_wallet_tool(default_constants())) {
    sim_ = run_task(io_, SpendSim::create());
    client_ = std::make_unique<SimClient>(*sim_);
    const bytes32 ph = wallet_.get_new_puzzlehash();
    run_task(io_, sim_->farm_block());
    run_task(io_, sim_->farm_block(ph));
    const Coin farmer = sim_->block_records().back().reward_claims_incorporated.at(1);
    std::vector<simulator::AdditionalOutput> outputs;
    // The loop adds 99 outputs, and the transaction's own 1'000'000'000 makes the hundredth coin.
    // The amounts run up to 1'000'000'099, so coins with the same parent and puzzle hash still
    // differ.
    for (std::size_t i = 1; i < kBundles; ++i) outputs.emplace_back(ph, 1'000'000'000 + i);
    push(wallet_.generate_signed_transaction(1'000'000'000, ph, farmer, {}, 0, outputs));
    run_task(io_, sim_->farm_block());
    const bytes32 target = wallet_.get_new_puzzlehash();
    for (const CoinRecord& r : run_task(io_, client_->get_coin_records_by_puzzle_hash(ph, false))) {
      if (r.coinbase || bundles_.size() == kBundles) continue;
      bundles_.push_back(wallet_.generate_signed_transaction(1000, target, r.coin, {}, 1000));
    }
    if (bundles_.size() != kBundles) throw std::runtime_error("the bench has too few coins");
    // Taken after the split is in a block but before any of the bundles is pushed, so going back
    // here leaves their coins unspent.
    start_ = sim_->get_height();
  }
  ~BundleSim() { run_task(io_, sim_->close()); }

  void push(const SpendBundle& bundle) {
    // Throws on every status but SUCCESS, so a bundle that was not accepted cannot quietly shrink
    // the work being timed.
    if (run_task(io_, client_->push_tx(bundle)).status != MempoolInclusionStatus::SUCCESS)
      throw std::runtime_error("a bench bundle was refused");
  }
  void push_all() {
    for (const SpendBundle& b : bundles_) push(b);
  }
  std::size_t farm() { return run_task(io_, sim_->farm_block()).second.size(); }
  void rewind() { run_task(io_, sim_->rewind(start_)); }

 private:
  boost::asio::io_context io_{1};
  simulator::WalletTool wallet_;
  std::unique_ptr<SpendSim> sim_;
  // Made from *sim_ and declared after it, so it is destroyed first; io_, declared at the top,
  // outlives both.
  std::unique_ptr<SimClient> client_;
  std::vector<SpendBundle> bundles_;
  uint32 start_;
};

void BM_FarmBlock100StandardBundles(benchmark::State& state) {
  BundleSim sim;
  for (auto _ : state) {
    state.PauseTiming();
    sim.push_all();
    state.ResumeTiming();
    if (sim.farm() != kBundles) state.SkipWithError("the block did not take every bundle");
    state.PauseTiming();
    sim.rewind();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FarmBlock100StandardBundles)->Unit(benchmark::kMillisecond);

void BM_Push100StandardBundles(benchmark::State& state) {
  BundleSim sim;
  for (auto _ : state) {
    sim.push_all();
    state.PauseTiming();
    sim.rewind();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Push100StandardBundles)->Unit(benchmark::kMillisecond);

void BM_FarmEmptyBlock(benchmark::State& state) {
  BundleSim sim;
  for (auto _ : state) {
    sim.farm();
    state.PauseTiming();
    sim.rewind();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FarmEmptyBlock)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv
