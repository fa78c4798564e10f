// The cheap block parser against decoding the whole block, on a large
// transaction block (a generator of about 900 KB, ten references, two
// finished sub-slots with every optional part).

#include <benchmark/benchmark.h>

#include "morv/consensus/block_roots.hpp"
#include "morv/full_node/full_block_parser.hpp"
#include "support/test_blocks.hpp"

namespace morv {
namespace {

const Bytes& large_block() {
  static const Bytes bytes = [] {
    testing::TestBlockOptions o{.transaction_block = true,
                                .generator = testing::atom_program(900'000),
                                .refs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                .sub_slots = 2,
                                .all_optionals = true};
    return testing::make_block(testing::test_hash(1), 5'000'000, o).block->to_bytes();
  }();
  return bytes;
}

void BM_GeneratorCheap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(generator_from_block(large_block()));
}
BENCHMARK(BM_GeneratorCheap);

void BM_GeneratorFullDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FullBlock::from_bytes(large_block()).transactions_generator);
}
BENCHMARK(BM_GeneratorFullDecode);

void BM_BlockInfoCheap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(block_info_from_block(large_block()));
}
BENCHMARK(BM_BlockInfoCheap);

void BM_BlockInfoFullDecode(benchmark::State& state) {
  for (auto _ : state) {
    FullBlock b = FullBlock::from_bytes(large_block());
    GeneratorBlockInfo info{b.prev_header_hash(), std::move(b.transactions_generator),
                            std::move(b.transactions_generator_ref_list)};
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_BlockInfoFullDecode);

// The header block with the filter of the block's own reward coins.
void BM_HeaderBlockCheap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(header_block_from_block(large_block()));
}
BENCHMARK(BM_HeaderBlockCheap);

void BM_HeaderBlockFullDecode(benchmark::State& state) {
  for (auto _ : state) {
    const FullBlock b = FullBlock::from_bytes(large_block());
    benchmark::DoNotOptimize(get_block_header(b, {}, {}).to_bytes());
  }
}
BENCHMARK(BM_HeaderBlockFullDecode);

}  // namespace
}  // namespace morv
