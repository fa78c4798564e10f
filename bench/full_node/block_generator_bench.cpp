// A block of standard spends: the generator runner (VM and condition
// checking, hashing included), its tree hashing alone, the aggregate
// signature check the caller does afterwards, and the generator bootstrap
// that test tools run to measure a block's cost.

#include <benchmark/benchmark.h>

#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/vm/reader_program.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/wallet/puzzles/generator_mods.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv {
namespace {

constexpr int kSpends = 1000;

struct Block {
  std::vector<CoinSpend> spends;
  BlockGenerator generator;
  BlockGenerator compressed;  // against a template holding the first spend
  std::vector<bls::G1Element> keys;
  std::vector<Bytes> messages;
  bls::G2Element signature;
};

// The static is filled on the first call and shared by the benchmarks that follow. Callers fetch
// it before their timed loop, so key generation and signing stay out of the measurements.
const Block& block() {
  static const Block b = [] {
    Block out;
    std::vector<CoinSpend> spends;
    std::vector<bls::G2Element> sigs;
    const Bytes additional(32, 0xcd);
    for (int i = 0; i < kSpends; ++i) {
      std::vector<std::uint8_t> seed(32, 0);
      // Two bytes of the index keep the keys distinct: i = 999 gives 0xe7, 0x03. One byte alone
      // would repeat after 256 spends.
      seed[0] = static_cast<std::uint8_t>(i);
      seed[1] = static_cast<std::uint8_t>(i >> 8);
      const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(seed);
      const Program puzzle = puzzles::puzzle_for_pk(sk.get_g1());
      // The index goes in as the amount of a made-up parent, so each coin has its own parent and
      // therefore its own id, although all the coins hold 1000.
      const bytes32 parent = coin_id(bytes32(), bytes32(), static_cast<std::uint64_t>(i));
      const Coin coin{parent, bytes32(puzzle.get_tree_hash()), 1000};
      const Program conditions = Program::list(std::vector<Program>{Program::list(std::vector<Program>{
          Program::integer(51), Program::atom(coin.puzzle_hash), Program::integer(999)})});
      const Program solution = puzzles::solution_for_conditions(conditions);
      spends.push_back(CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)});
      // The signed message is three 32-byte parts, 96 bytes in all: the tree hash of the puzzle
      // made from the conditions, the coin id, and the additional data. The order matters, since
      // the same bytes are kept for the later verification.
      Bytes msg = bytes32(puzzles::puzzle_for_conditions(conditions).get_tree_hash()).to_bytes();
      const bytes32 id = coin.name();
      msg.insert(msg.end(), id.begin(), id.end());
      msg.insert(msg.end(), additional.begin(), additional.end());
      // The signature is made with the synthetic key, not with sk, and the public key recorded is
      // the synthetic one too. Entry i of keys, messages and sigs thus belongs to the same spend.
      const bls::PrivateKey synthetic = puzzles::calculate_synthetic_secret_key(sk, puzzles::default_hidden_puzzle_hash());
      sigs.push_back(bls::AugSchemeMPL::sign(synthetic, msg));
      out.keys.push_back(synthetic.get_g1());
      // Moved only after signing, because sign still reads msg.
      out.messages.push_back(std::move(msg));
    }
    out.generator = simple_solution_generator(spends);
    out.spends = spends;
    const CoinSpend marker{Coin{}, SerializedProgram::from_bytes(Bytes{0x01}), SerializedProgram::from_bytes(Bytes{0x80})};
    // The template generator holds a tiny marker spend followed by the first real spend. The
    // compressed form of the whole block is then built against this template, which is why it
    // needs generator references when it runs.
    const std::vector<CoinSpend> template_spends = {marker, spends[0]};
    const auto tmpl = detect_potential_template_generator(1, simple_solution_generator(template_spends).program);
    out.compressed = best_solution_generator_from_template(*tmpl, spends);
    out.signature = bls::AugSchemeMPL::aggregate(sigs);
    return out;
  }();
  return b;
}

void BM_RunBlockGenerator(benchmark::State& state) {
  const Block& b = block();
  for (auto _ : state) {
    // The plain generator stands on its own, so the list of references is empty.
    const GeneratorResult r = run_block_generator(b.generator.program.bytes(), {}, vm::INFINITE_COST, MEMPOOL_MODE);
    if (r.error) state.SkipWithError("generator refused");
    benchmark::DoNotOptimize(r);
  }
  // The rate is spends per second over all iterations, and kInvert turns it into seconds per
  // spend. At 50 ms an iteration, 1000 / 0.05 s is 20,000 spends a second, shown as 50
  // microseconds.
  state.counters["per_spend"] =
      benchmark::Counter(kSpends, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunBlockGenerator)->Unit(benchmark::kMillisecond);

// Argument 1: the reader program read natively where the generator applies
// it; 0: interpreted throughout.
void BM_RunCompressedBlockGenerator(benchmark::State& state) {
  const Block& b = block();
  // The references are copied out as bytes before the loop, so only the run itself is timed.
  std::vector<Bytes> refs;
  for (const SerializedProgram& r : b.compressed.generator_refs) refs.push_back(r.bytes());
  vm::set_native_reader(state.range(0) != 0);
  for (auto _ : state) {
    const GeneratorResult r = run_block_generator(b.compressed.program.bytes(), refs, vm::INFINITE_COST, MEMPOOL_MODE);
    if (r.error) state.SkipWithError("generator refused");
    benchmark::DoNotOptimize(r);
  }
  // The setting outlives this function, so it is put back for whatever benchmark runs next,
  // whichever argument was used here.
  vm::set_native_reader(true);
  state.counters["per_spend"] =
      benchmark::Counter(kSpends, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunCompressedBlockGenerator)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GeneratorBootstrap(benchmark::State& state) {
  const Block& b = block();
  // The environment is a two-element list: the block's generator as a tree, then an empty program.
  // It is serialized once, outside the loop, because the runner takes bytes.
  const Program env = Program::list(std::vector<Program>{b.generator.program.to_program(), Program()});
  const Bytes env_bytes = env.to_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        run_morv_program(puzzles::generator_mod().bytes(), env_bytes, vm::INFINITE_COST, MEMPOOL_MODE));
  }
  state.counters["per_spend"] =
      benchmark::Counter(kSpends, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GeneratorBootstrap)->Unit(benchmark::kMillisecond);

void BM_TreeHashOfGenerator(benchmark::State& state) {
  const Block& b = block();
  // Hashes straight from the serialized bytes, with no Allocator or tree set up here.
  for (auto _ : state) benchmark::DoNotOptimize(vm::tree_hash_from_bytes(b.generator.program.bytes()));
}
BENCHMARK(BM_TreeHashOfGenerator)->Unit(benchmark::kMillisecond);

// Reading the block's generator into a tree, in a fresh Allocator each time,
// against the least any reader must do: find where the value ends.
void BM_DeserializeGenerator_Fresh(benchmark::State& state) {
  const Bytes& bytes = block().generator.program.bytes();
  for (auto _ : state) {
    vm::Allocator a;
    benchmark::DoNotOptimize(vm::node_from_bytes(a, bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DeserializeGenerator_Fresh);

void BM_MinimalParseGenerator(benchmark::State& state) {
  const Bytes& bytes = block().generator.program.bytes();
  for (auto _ : state) benchmark::DoNotOptimize(vm::serialized_length(bytes));
  // Counts the same bytes per iteration as the fresh read above, so the two throughputs can be
  // compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MinimalParseGenerator);

void BM_AggregateVerify(benchmark::State& state) {
  const Block& b = block();
  for (auto _ : state) {
    // Keys and messages are matched by position, as block() pushed them. A false result marks the
    // run as failed, so the time of a failed check is not reported as a result.
    if (!bls::AugSchemeMPL::aggregate_verify(b.keys, b.messages, b.signature)) state.SkipWithError("bad signature");
  }
  state.counters["per_spend"] =
      benchmark::Counter(kSpends, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AggregateVerify)->Unit(benchmark::kMillisecond);

// What the generator runner charges (VM and conditions), in "cost": one
// standard spend alone (argument 1), the block of them (argument 1000), and
// the compressed block (argument 0). "spends_per_block" is how many spends of
// that cost fit in MAX_BLOCK_COST_ZOBU (11e9).
void BM_BlockCost(benchmark::State& state) {
  const Block& b = block();
  const auto n = static_cast<std::size_t>(state.range(0));
  const BlockGenerator one = simple_solution_generator(std::vector<CoinSpend>(b.spends.begin(), b.spends.begin() + 1));
  // The three choices are lvalues of the same const type, so g refers to one of them without a
  // copy. That is why the single-spend generator has a name and lives until the end of the
  // function.
  const BlockGenerator& g = n == 0 ? b.compressed : n == 1 ? one : b.generator;
  std::vector<Bytes> refs;
  for (const SerializedProgram& r : g.generator_refs) refs.push_back(r.bytes());
  std::uint64_t cost = 0;
  for (auto _ : state) {
    const GeneratorResult r = run_block_generator(g.program.bytes(), refs, vm::INFINITE_COST, MEMPOOL_MODE);
    if (r.error) {
      state.SkipWithError(std::string(err_name(*r.error)).c_str());
      // SkipWithError does not leave the function by itself. Without this return, the next line
      // would read conditions from a failed run.
      return;
    }
    cost = r.conditions->cost.value();
  }
  // Arguments 0 and 1000 both describe the full block, so only argument 1 counts as a single
  // spend.
  const double spends = n == 1 ? 1.0 : kSpends;
  state.counters["cost"] = static_cast<double>(cost);
  state.counters["cost_per_spend"] = static_cast<double>(cost) / spends;
  // With a limit of 11e9 and a measured cost of 5.5e9 for 1,000 spends, this gives 2,000 spends
  // per block.
  state.counters["spends_per_block"] = static_cast<double>(vm::INFINITE_COST) * spends / static_cast<double>(cost);
}
// The counters are taken from the cost and not from the time, so one iteration is enough.
BENCHMARK(BM_BlockCost)->Arg(1)->Arg(kSpends)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace morv
