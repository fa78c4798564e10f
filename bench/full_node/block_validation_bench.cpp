// Block validation work. Compare side by side:
//   BM_PreValidate/W                 a 64-block chain pre-validated with W
//                                    worker threads (blocks/s)
//   BM_PairingFloor                  1,001 Miller loops and one final
//                                    exponentiation in the BLS library alone:
//                                    the floor of a 1,000-spend block's
//                                    signature check
//   BM_AggregateSignature_NoCache    that block's aggregate signature check
//                                    (keys parsed, messages hashed to G2)
//   BM_AggregateSignature_Cache      the same with every pairing cached (the
//                                    mempool has seen the spends)
//   BM_BlockBody_NoCache / _Cache    the block's generator run as validation
//                                    runs it, its signed pairs and the check
// One core each but BM_PreValidate.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "full_node/mempool_fixture.hpp"
#include "full_node/node_chain.hpp"
#include "full_node/spending_chain.hpp"
#include "morv/chain/pairing_cache.hpp"
#include "morv/chain/pkm_pairs.hpp"
#include "morv/consensus/async/pre_validate_blocks.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/crypto/bls/element_access.hpp"
#include "morv/crypto/bls/pairing.hpp"
#include "morv/full_node/block_generator.hpp"

namespace morv {
namespace {

// Validates the same list of blocks in each iteration. Nothing in the loop adds them to the node's
// chain, and the pool is made once, so starting the workers is not timed.
void BM_PreValidate(benchmark::State& state) {
  const testing::SpendingChain& made = testing::spending_base_chain();
  const std::vector<FullBlockPtr> blocks = made.full_blocks();
  testing::NodeChain node(testing::spending_constants());
  Blockchain& chain = node.chain();
  // The workers answer on the node's loop.
  const auto workers = static_cast<std::size_t>(state.range(0));
  // The executor can only be asked for inside a coroutine, hence the lambda run on the node. The
  // worker count is a parameter, so it lives in the coroutine frame and is not read through the
  // temporary lambda.
  std::unique_ptr<ValidationExecutor> made_pool = node.run([](std::size_t n) -> async::Task<std::unique_ptr<ValidationExecutor>> {
    co_return std::make_unique<ValidationExecutor>(co_await boost::asio::this_coro::executor, n);
  }(workers));
  ValidationExecutor& pool = *made_pool;
  for (auto _ : state) {
    // Made anew in each iteration because the call below moves it away. It holds the chain by
    // reference, so the chain must outlive the run.
    GeneratorSource source = [&chain](FullBlockPtr block, std::shared_ptr<const BlockMap> extra) {
      return chain.get_block_generator(std::move(block), std::move(extra));
    };
    const auto results = node.run(pre_validate_blocks_multiprocessing(chain.constants(), chain, blocks, pool, {},
                                                                      std::move(source), {}, async::system_clock()));
    // The sizes are compared first, so front() is not reached when the result list is empty and
    // blocks were given.
    if (results.size() != blocks.size() || results.front().error) state.SkipWithError("refused");
    benchmark::DoNotOptimize(results);
  }
  // Stops the workers while the node, on whose loop they answer, still exists.
  pool.shut_down();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks.size()));
}
// Wall-clock time is used because the work happens on worker threads, whose CPU time the calling
// thread's clock would miss.
BENCHMARK(BM_PreValidate)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kSpends = 1000;

// A generator of 1,000 standard spends of one key, each signed, and what
// its run gives.
struct BigBlock {
  BlockGenerator generator;
  bls::G2Element signature;
  // Kept for its conditions, which yield the signed pairs, and for its cost, which block_body uses
  // as the limit when it runs the generator again.
  NPCResult npc;
  std::vector<bytes48> pks;
  std::vector<Bytes> msgs;
};

const ConsensusConstants& constants() { return default_constants(); }

// Built once, on first use, and checked before it is handed out: a generator error, a wrong number
// of pairs or a bad signature throws, so no benchmark times a broken block.
const BigBlock& big_block() {
  static const BigBlock b = [] {
    const testing::StandardWallet wallet(3);
    std::vector<std::pair<Coin, std::string>> spends;
    const std::string create = fmt::format("((51 0x{} 999))", wallet.puzzle_hash.to_string());
    for (std::size_t i = 0; i < kSpends; ++i) {
      // The index in two bytes, high byte first: i = 999 gives 0x03, 0xe7. Its hash is the parent,
      // which is all that sets these coins apart, as they share puzzle hash and amount.
      const Bytes seed{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      spends.emplace_back(Coin{std_hash(ByteSpan(seed)), wallet.puzzle_hash, uint64(1000)}, create);
    }
    const SpendBundle bundle = wallet.spend(spends, constants().AGG_SIG_ME_ADDITIONAL_DATA);
    BigBlock out;
    out.generator = simple_solution_generator(bundle.coin_spends);
    out.signature = bundle.aggregated_signature;
    out.npc = get_block_conditions(constants(), out.generator,
                                   uint64(static_cast<std::uint64_t>(constants().MAX_BLOCK_COST_ZOBU.value())), uint32(100));
    // Must come before the next line, which dereferences the conditions.
    if (out.npc.error) throw std::runtime_error("the block's generator fails");
    std::tie(out.pks, out.msgs) = pkm_pairs(*out.npc.conds, constants().AGG_SIG_ME_ADDITIONAL_DATA);
    if (out.pks.size() != kSpends || !aggregate_verify(out.pks, out.msgs, out.signature)) {
      throw std::runtime_error("the block's signature does not hold");
    }
    return out;
  }();
  return b;
}

void BM_PairingFloor(benchmark::State& state) {
  const BigBlock& b = big_block();
  bls::detail::G1Affine p;
  bls::detail::G2Affine q;
  if (!bls::ElementAccess::valid_point(bls::G1Element::from_bytes(b.pks.front().span()), p) ||
      !bls::ElementAccess::valid_point(b.signature, q)) {
    state.SkipWithError("bad points");
    return;
  }
  // One pair for each of the 1,000 messages and one for the signature. The same two points are
  // repeated, so the product proves nothing; only the amount of work matters.
  const std::vector<std::pair<bls::detail::G1Affine, bls::detail::G2Affine>> pairs(kSpends + 1, {p, q});
  for (auto _ : state) benchmark::DoNotOptimize(bls::detail::final_exponentiation(bls::detail::miller_loop(pairs)));
}
BENCHMARK(BM_PairingFloor)->Unit(benchmark::kMillisecond);

void BM_AggregateSignature_NoCache(benchmark::State& state) {
  const BigBlock& b = big_block();
  for (auto _ : state) {
    // A new cache in each iteration, so pairings from an earlier iteration cannot be found again.
    PairingCache empty(1);
    if (!aggregate_verify(b.pks, b.msgs, b.signature, false, empty)) state.SkipWithError("not valid");
  }
}
BENCHMARK(BM_AggregateSignature_NoCache)->Unit(benchmark::kMillisecond);

void BM_AggregateSignature_Cache(benchmark::State& state) {
  const BigBlock& b = big_block();
  PairingCache cache(2 * kSpends);
  // This untimed call passes true and fills the cache; the timed calls pass false and only draw on
  // it.
  aggregate_verify(b.pks, b.msgs, b.signature, true, cache);
  for (auto _ : state) {
    if (!aggregate_verify(b.pks, b.msgs, b.signature, false, cache)) state.SkipWithError("not valid");
  }
}
BENCHMARK(BM_AggregateSignature_Cache)->Unit(benchmark::kMillisecond);

void block_body(benchmark::State& state, bool cached) {
  const BigBlock& b = big_block();
  PairingCache cache(2 * kSpends);
  if (cached) aggregate_verify(b.pks, b.msgs, b.signature, true, cache);
  for (auto _ : state) {
    // The limit is the exact cost of the first run, and the height is again 100, so the run has to
    // repeat the one in big_block().
    const NPCResult npc = get_block_conditions(constants(), b.generator, b.npc.cost, uint32(100));
    auto [pks, msgs] = pkm_pairs(*npc.conds, constants().AGG_SIG_ME_ADDITIONAL_DATA);
    // Constructed in both modes, so the cached and uncached runs carry the same small overhead.
    PairingCache empty(1);
    if (!aggregate_verify(pks, msgs, b.signature, false, cached ? cache : empty)) state.SkipWithError("not valid");
  }
}
void BM_BlockBody_NoCache(benchmark::State& state) { block_body(state, false); }
void BM_BlockBody_Cache(benchmark::State& state) { block_body(state, true); }
BENCHMARK(BM_BlockBody_NoCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockBody_Cache)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv
