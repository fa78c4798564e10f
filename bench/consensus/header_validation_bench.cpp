// Header validation and block creation of one block. Validation runs on a
// chain with the main network's 1024-bit discriminant, so that VDF checks
// cost what they cost in production (verification does not depend on the
// iteration count). Compare side by side:
//   BM_ValidateHeader_Cold         every VDF and the proof of space checked
//   BM_ValidateHeader_VdfCached    the same block again: VDF verdicts come
//                                  from the VDF library's cache
//   BM_ProofOfSpaceCheck           the proof-of-space check alone
// so that the cost without VDF and proof-of-space checks is about
// VdfCached - ProofOfSpaceCheck.

#include <benchmark/benchmark.h>

#include "morv/consensus/block_creation.hpp"
#include "morv/consensus/chain_walks.hpp"
#include "morv/consensus/header_validation.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "support/block_maker.hpp"

namespace morv {
namespace {

using testing::BlockMaker;
using testing::MadeBlock;

constexpr std::size_t kColdBlocks = 24;

const async::ManualClock& clock() {
  static const async::ManualClock c(2'000'000'000.0);
  return c;
}

// A chain on 1024-bit discriminants, made once.
const BlockMaker& chain() {
  static const BlockMaker maker = [] {
    BlockMaker m(testing::block_test_constants().replace(Json(JsonObject{{"DISCRIMINANT_SIZE_BITS", Json(1024)}})));
    for (std::size_t i = 0; i < kColdBlocks + 1; ++i) m.add_block();
    return m;
  }();
  return maker;
}

HeaderValidationResult validate(const BlockMaker& m, const MadeBlock& made) {
  return validate_finished_header_block(m.constants(), m.chain(), BlockMaker::header_block(made), true,
                                        made.difficulty, made.sub_slot_iters, clock());
}

void BM_ValidateHeader_Cold(benchmark::State& state) {
  const BlockMaker& m = chain();
  std::size_t next = 1;  // every block once, skipping genesis
  for (auto _ : state) {
    const auto r = validate(m, m.blocks().at(next++));
    if (r.error) state.SkipWithError(r.error->what());
  }
}
BENCHMARK(BM_ValidateHeader_Cold)->Iterations(kColdBlocks)->Unit(benchmark::kMillisecond);

void BM_ValidateHeader_VdfCached(benchmark::State& state) {
  const BlockMaker& m = chain();
  const MadeBlock& made = m.blocks().at(1);
  for (auto _ : state) {
    const auto r = validate(m, made);
    if (r.error) state.SkipWithError(r.error->what());
  }
}
BENCHMARK(BM_ValidateHeader_VdfCached)->Unit(benchmark::kMillisecond);

void BM_ProofOfSpaceCheck(benchmark::State& state) {
  const BlockMaker& m = chain();
  const RewardChainBlock& rcb = m.blocks().at(1).block.reward_chain_block;
  const bytes32 sp_hash = rcb.challenge_chain_sp_vdf ? rcb.challenge_chain_sp_vdf->output.get_hash()
                                                     : rcb.pos_ss_cc_challenge_hash;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        verify_and_get_quality_string(rcb.proof_of_space, m.constants(), rcb.pos_ss_cc_challenge_hash, sp_hash));
  }
}
BENCHMARK(BM_ProofOfSpaceCheck)->Unit(benchmark::kMillisecond);

// Block creation at a signage point: an empty transaction block, and one
// whose generator fills most of the cost limit.
void create(benchmark::State& state, const BlockTransactions& transactions) {
  static const BlockMaker maker = [] {
    BlockMaker m;
    for (int i = 0; i < 5; ++i) m.add_block();
    return m;
  }();
  const MadeBlock* tx = nullptr;
  for (const MadeBlock& made : maker.blocks()) {
    if (made.block.height() > 0 && made.block.is_transaction_block()) tx = &made;
  }
  UnfinishedBlockInputs in = maker.inputs_of(*tx);
  in.transactions = transactions;
  const auto sign = maker.plot_signer();
  const auto pool = maker.pool_signer();
  for (auto _ : state) {
    const UnfinishedBlock b = create_unfinished_block(maker.constants(), maker.chain(), in, sign, pool);
    if (!b.transactions_generator && transactions.generator) state.SkipWithError("the generator was left out");
    benchmark::DoNotOptimize(b);
  }
}

void BM_CreateBlock_Empty(benchmark::State& state) { create(state, {}); }
BENCHMARK(BM_CreateBlock_Empty)->Unit(benchmark::kMillisecond);

// 5000 spends, each creating a coin: 5000 * 1,800,000 of the 11,000,000,000
// cost limit go to their CREATE_COIN conditions alone.
void BM_CreateBlock_Full(benchmark::State& state) {
  static const BlockTransactions full = testing::spend_transactions(5000);
  create(state, full);
}
BENCHMARK(BM_CreateBlock_Full)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv
