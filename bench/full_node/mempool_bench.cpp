// The mempool's speed: admission on the loop with 50,000 items in the pool
// (with room, and full so that every admission evicts), pre-validation of a
// standard 2-spend bundle beside its plain parts, sustained admissions with
// 2 worker threads beside inline pre-validation, and building a full
// block's bundle.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/run_loop.hpp"
#include "full_node/mempool_fixture.hpp"

#include "morv/async/spawn.hpp"
#include "morv/chain/pkm_pairs.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/full_node/mempool_manager.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv {
namespace {

constexpr std::size_t kPoolItems = 50'000;
constexpr std::uint64_t kOutput = 1'000'000'000'000;

const ConsensusConstants& constants() {
  static const ConsensusConstants c = default_constants().replace(Json::parse(R"({"SOFT_FORK2_HEIGHT": 0})"));
  return c;
}

// One key's standard puzzle, paying kOutput back to itself: every spend has
// the same conditions, so coins differ only by parent and amount (the
// amount above kOutput is the fee).
struct Wallet {
  bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(Bytes(32, 7));
  bls::PrivateKey synthetic = puzzles::calculate_synthetic_secret_key(sk, puzzles::default_hidden_puzzle_hash());
  bytes32 puzzle_hash = puzzles::puzzle_hash_for_pk(sk.get_g1());
  SerializedProgram puzzle = SerializedProgram::from_program(puzzles::puzzle_for_pk(sk.get_g1()));
  SerializedProgram solution = SerializedProgram::from_program(puzzles::solution_for_conditions(Program::list(
      std::vector<Program>{Program::list(std::vector<Program>{Program::integer(51), Program::atom(puzzle_hash.span()),
                                                              Program::integer(kOutput)})})));

  Coin coin(std::uint64_t n, std::uint64_t fee) const {
    const bytes32 parent = std_hash(Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                          static_cast<std::uint8_t>(n >> 16), 0x42});
    return Coin{parent, puzzle_hash, uint64(kOutput + fee)};
  }
  CoinSpend spend(const Coin& c) const { return CoinSpend{c, puzzle, solution}; }
  bls::G2Element sign(const Coin& c) const {
    const ConditionsDict dict = conditions_dict_for_solution(puzzle, solution, INFINITE_COST);
    const auto [keys, msgs] =
        pkm_pairs_for_conditions_dict(dict, c.name(), constants().AGG_SIG_ME_ADDITIONAL_DATA);
    return bls::AugSchemeMPL::sign(synthetic, msgs.at(0));
  }
};

const Wallet& wallet() {
  static const Wallet w;
  return w;
}

// The conditions of one spend, for any coin of the wallet.
NPCResult npc_for(const Coin& c) {
  static const NPCResult tmpl = [] {
    const Coin any = wallet().coin(0, 0);
    const std::vector<CoinSpend> spends = {wallet().spend(any)};
    return get_name_puzzle_conditions(simple_solution_generator(spends), 11'000'000'000, true, uint32(1), constants());
  }();
  NPCResult npc = tmpl;
  npc.conds->spends[0].coin_id = c.name();
  return npc;
}

using async::testing::run_loop;

BlockRecord peak_at(std::uint32_t height) {
  BlockRecord b{};
  b.header_hash = std_hash(Bytes{static_cast<std::uint8_t>(height), 0x99});
  b.height = uint32(height);
  b.timestamp = uint64(1'700'000'000 + height * 20);
  return b;
}

struct Node {
  boost::asio::io_context io{1};
  testing::CoinStoreStandIn store;
  std::unique_ptr<MempoolManager> manager;

  Node(const ConsensusConstants& c, bool single_threaded) {
    manager = std::make_unique<MempoolManager>([s = &store](bytes32 id) { return testing::look_up_coin(s, id); }, c,
                                               single_threaded);
    run_loop(io, manager->new_peak(peak_at(10), std::nullopt));
  }
  Coin add_coin(std::uint64_t n, std::uint64_t fee) {
    const Coin c = wallet().coin(n, fee);
    store.records[c.name()] = CoinRecord{c, uint32(1), uint32(0), false, uint64(1'700'000'000)};
    return c;
  }
  MempoolManager::AddResult admit(const SpendBundle& bundle, const NPCResult& npc) {
    return run_loop(io, manager->add_spend_bundle(bundle, npc, bundle.name(), uint32(10)));
  }
};

// Admission does not check signatures (pre-validation does); it only keeps
// them decoded. Bundles that need no valid signature carry this one, as
// unchecked bytes the way they arrive.
bls::G2Element some_signature() {
  static const Bytes bytes = [] {
    const auto b = wallet().sign(wallet().coin(0, 0)).to_bytes();
    return Bytes(b.begin(), b.end());
  }();
  return bls::G2Element::from_bytes_unchecked(bytes);
}

// Fee rising with n.
void fill(Node& node, std::size_t items, std::uint64_t first) {
  for (std::size_t i = 0; i < items; ++i) {
    const Coin c = node.add_coin(first + i, 1000 + (first + i) * 10);
    const SpendBundle b{{wallet().spend(c)}, some_signature()};
    if (node.admit(b, npc_for(c)).status != MempoolInclusionStatus::SUCCESS) throw std::runtime_error("not admitted");
  }
}

void BM_AdmissionWith50000Items(benchmark::State& state) {
  // First arg 0: a pool with room; 1: a pool that holds exactly 50,000
  // items, so that every admission first finds the minimum rate and evicts.
  // Second arg 1: bundles carry a real signature, which the pool decodes
  // once; 0: the identity, which costs nothing to decode (the admission
  // work alone).
  const bool full = state.range(0) == 1;
  const bool real_signature = state.range(1) == 1;
  ConsensusConstants c = constants();
  const std::uint64_t item_cost = npc_for(wallet().coin(0, 0)).cost.value();
  if (full) {
    c = c.replace(Json::parse(fmt::format(R"({{"MEMPOOL_BLOCK_BUFFER": 1, "MAX_BLOCK_COST_ZOBU": {}}})",
                                          item_cost * kPoolItems)));
  }
  Node node(c, true);
  fill(node, kPoolItems, 0);
  std::vector<std::pair<SpendBundle, NPCResult>> incoming;
  constexpr std::size_t kIncoming = 3000;
  for (std::size_t i = 0; i < kIncoming; ++i) {
    const Coin coin = node.add_coin(kPoolItems + i, 100'000'000 + i * 10);  // rate about 33
    incoming.emplace_back(SpendBundle{{wallet().spend(coin)}, real_signature ? some_signature() : bls::G2Element()},
                          npc_for(coin));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == incoming.size()) {
      state.SkipWithError("ran out of prepared bundles");
      break;
    }
    const auto& [bundle, npc] = incoming[next++];
    if (node.admit(bundle, npc).status != MempoolInclusionStatus::SUCCESS) state.SkipWithError("not admitted");
  }
  state.counters["pool_items"] = static_cast<double>(node.manager->mempool().size());
}
BENCHMARK(BM_AdmissionWith50000Items)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

SpendBundle signed_bundle(Node& node, std::uint64_t n, int spends) {
  std::vector<CoinSpend> cs;
  std::vector<bls::G2Element> sigs;
  for (int i = 0; i < spends; ++i) {
    const Coin c = node.add_coin(n * 2 + i, 1000);
    cs.push_back(wallet().spend(c));
    sigs.push_back(wallet().sign(c));
  }
  // As received from a peer: points as unchecked bytes.
  return SpendBundle::from_bytes(SpendBundle{std::move(cs), bls::AugSchemeMPL::aggregate(sigs)}.to_bytes());
}

void BM_PreValidateTwoSpendBundle(benchmark::State& state) {
  Node node(constants(), true);
  const SpendBundle bundle = signed_bundle(node, 1, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_loop(node.io, node.manager->pre_validate_spendbundle(bundle, std::nullopt, bundle.name())));
  }
}
BENCHMARK(BM_PreValidateTwoSpendBundle)->Unit(benchmark::kMillisecond);

// Its parts done plainly: the generator run and one aggregate check.
void BM_TwoSpendBundlePlainCheck(benchmark::State& state) {
  Node node(constants(), true);
  const SpendBundle bundle = signed_bundle(node, 1, 2);
  for (auto _ : state) {
    const NPCResult npc = get_name_puzzle_conditions(simple_solution_generator(bundle.coin_spends), 5'500'000'000,
                                                     true, uint32(10), constants());
    const auto [pks, msgs] = pkm_pairs(*npc.conds, constants().AGG_SIG_ME_ADDITIONAL_DATA);
    std::vector<bls::G1Element> keys;
    for (const bytes48& pk : pks) keys.push_back(bls::G1Element::from_bytes(pk.span()));
    if (!bls::AugSchemeMPL::aggregate_verify(keys, msgs, bundle.aggregated_signature)) state.SkipWithError("bad");
  }
}
BENCHMARK(BM_TwoSpendBundlePlainCheck)->Unit(benchmark::kMillisecond);

async::Task<void> add_transaction(MempoolManager* manager, SpendBundle bundle, int* admitted) {
  const bytes32 id = bundle.name();
  NPCResult npc = co_await manager->pre_validate_spendbundle(bundle, std::nullopt, id);
  const MempoolManager::AddResult r = co_await manager->add_spend_bundle(std::move(bundle), std::move(npc), id,
                                                                         uint32(10));
  if (r.status == MempoolInclusionStatus::SUCCESS) ++*admitted;
}

void BM_SustainedAdmissions(benchmark::State& state) {
  // Arg: worker threads (2), or 0 for pre-validation inline on the loop.
  const bool workers = state.range(0) > 0;
  constexpr int kBundles = 200;
  for (auto _ : state) {
    state.PauseTiming();
    Node node(constants(), !workers);
    std::vector<SpendBundle> bundles;
    for (int i = 0; i < kBundles; ++i) bundles.push_back(signed_bundle(node, static_cast<std::uint64_t>(i), 1));
    int admitted = 0;
    state.ResumeTiming();
    async::TaskGroup tasks;
    for (SpendBundle& b : bundles) {
      tasks.spawn(node.io.get_executor(), "tx", add_transaction(node.manager.get(), std::move(b), &admitted));
    }
    node.io.run();
    if (admitted != kBundles) state.SkipWithError("not all admitted");
  }
  state.counters["admissions_per_s"] =
      benchmark::Counter(static_cast<double>(kBundles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SustainedAdmissions)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CreateBundleForAFullBlock(benchmark::State& state) {
  Node node(constants(), true);
  // More signed items than a block takes (a block holds about 1800).
  constexpr std::size_t kItems = 2500;
  for (std::size_t i = 0; i < kItems; ++i) {
    const SpendBundle b = signed_bundle(node, i, 1);
    const Coin& c = b.coin_spends[0].coin;
    if (node.admit(b, npc_for(c)).status != MempoolInclusionStatus::SUCCESS) throw std::runtime_error("not admitted");
  }
  const bytes32 peak = node.manager->peak()->header_hash;
  std::size_t spends = 0;
  for (auto _ : state) {
    auto block = node.manager->create_bundle_from_mempool(peak);
    spends = block->first.coin_spends.size();
    benchmark::DoNotOptimize(block);
  }
  state.counters["spends"] = static_cast<double>(spends);
}
BENCHMARK(BM_CreateBundleForAFullBlock)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv
