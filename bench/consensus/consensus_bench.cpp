/*
 * Times three pieces of consensus work: turning a proof's quality into iterations, parsing a
 * serialized full block and hashing a block. The last two use the same hand-filled sample, built
 * before the timed loop so that only the parse or the hash is measured.
 */
#include <benchmark/benchmark.h>

#include "morv/consensus/block_record.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/types/blockchain_format/full_block.hpp"

namespace morv {
namespace {

// Once per proof of space a harvester finds and per block validated.
void BM_IterationsQuality(benchmark::State& state) {
  const auto& c = default_constants();
  bytes32 quality(Bytes(32, 1));
  const bytes32 sp(Bytes(32, 2));
  std::uint8_t i = 0;
  for (auto _ : state) {
    // A new quality each round keeps the input from being constant; the byte wraps from 255 to 0.
    Bytes q(32, ++i);
    quality = bytes32(q);
    benchmark::DoNotOptimize(
        calculate_iterations_quality(c.DIFFICULTY_CONSTANT_FACTOR, quality, uint8(32), uint64(1000), sp));
  }
}
BENCHMARK(BM_IterationsQuality);

// Fills the optional transaction parts and some lists and witnesses to give the block some size;
// the contents are not a valid block.
FullBlock sample_block() {
  FullBlock b;
  b.finished_sub_slots.resize(2);
  b.foliage_transaction_block = FoliageTransactionBlock{};
  TransactionsInfo info;
  info.reward_claims_incorporated.resize(4);
  b.transactions_info = info;
  b.challenge_chain_ip_proof.witness = Bytes(200, 7);
  b.reward_chain_ip_proof.witness = Bytes(200, 7);
  return b;
}

// Blocks are parsed and hashed for every block received from a peer.
void BM_FullBlockParse(benchmark::State& state) {
  const Bytes bytes = sample_block().to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(FullBlock::from_bytes(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FullBlockParse);

void BM_HeaderHash(benchmark::State& state) {
  const FullBlock b = sample_block();
  for (auto _ : state) benchmark::DoNotOptimize(b.header_hash());
}
BENCHMARK(BM_HeaderHash);

}  // namespace
}  // namespace morv
