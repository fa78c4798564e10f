// Store-update offers, each next to a floor measured in the same run:
//
//   finish_graftroot_solutions of an offer whose graftroot proves 100 values
//     over 4 stores (trees of 32 leaves; the solver lists all 100 proofs,
//     read and checked as they arrive over RPC)  vs  constructing that
//     offer alone (every spend run once for its additions)
//   the cost of the maker's store spend through the graftroot with one
//     value proven at depth 4..64 (counter "cost", what the fee is paid
//     for)  vs  the same spend with the plain delegated puzzle.

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/condition_opcode.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/merkle_tree.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/trading/dl_offers.hpp"

namespace morv::trading {
namespace {

using namespace morv::puzzles;

constexpr std::size_t kStores = 4;
constexpr std::size_t kValuesPerStore = 25;
constexpr std::size_t kLeaves = 32;

bytes32 filled(std::uint8_t a, std::uint8_t b = 0) {
  std::vector<std::uint8_t> bytes(32, a);
  bytes[0] = b;
  return bytes32::from_bytes(bytes);
}

const Program& owner() {
  static const Program p = puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 6)).get_g1());
  return p;
}

Program list_of(std::vector<Program> items) { return Program::list(items); }

// A store's launcher: the id of the coin funding it, and the launcher id.
struct Launcher {
  bytes32 funding;
  bytes32 id;
};
Launcher launcher(std::uint8_t seed) {
  const Coin funding{filled(seed, 0xf0), bytes32(owner().get_tree_hash()), uint64(3)};
  return {funding.name(), generate_launcher_coin(funding, uint64(1)).name()};
}

// The announced update of store `store` (owned by owner(), at root
// 0x10...) to `new_root`: the spend of its eve coin, its delegated puzzle
// wrapped by `wrap`, with delegated solution `delegated_solution`; then the
// spend of the announce-only coin.
std::vector<CoinSpend> announced_update(const Launcher& store, const bytes32& new_root,
                                        const std::function<Program(const Program&)>& wrap,
                                        const Program& delegated_solution) {
  const bytes32& id = store.id;
  const bytes32 owner_ph(owner().get_tree_hash());
  const bytes32 root = filled(0x10);
  const Program announce_only = create_announce_only_puzzle(id, new_root, owner_ph, uint64(1));
  const bytes32 middle_inner_ph(announce_only.get_tree_hash());
  const Program delegated = puzzle_for_conditions(list_of(
      {create_root_update_condition(new_root), make_create_coin_condition(middle_inner_ph, 1, dl_memos(id, new_root, middle_inner_ph))}));
  const Coin eve{id, create_host_fullpuz_hash(owner_ph, root, id), uint64(1)};
  const Program first = solution_for_singleton(wallet::LineageProof{store.funding, std::nullopt, uint64(1)}, uint64(1),
                                               list_of({solution_for_delegated_puzzle(wrap(delegated), delegated_solution)}));
  const Coin middle{eve.name(), create_host_fullpuz_hash(middle_inner_ph, new_root, id), uint64(1)};
  const Program second = solution_for_singleton(
      wallet::LineageProof{id, create_host_layer_puzzle_hash(owner_ph, root), uint64(1)}, uint64(1), list_of({Program()}));
  const auto spend = [](const Coin& c, const Program& p, const Program& s) {
    return CoinSpend{c, SerializedProgram::from_program(p), SerializedProgram::from_program(s)};
  };
  return {spend(eve, create_host_fullpuz(owner(), root, id), first),
          spend(middle, create_host_fullpuz(announce_only, new_root, id), second)};
}

Json hex(const bytes32& h) { return Json("0x" + h.to_string()); }

struct FinishFixture {
  std::vector<CoinSpend> spends;
  Solver solver;

  FinishFixture() {
    std::vector<bytes32> ids;
    std::vector<std::vector<bytes32>> values;
    JsonArray proofs;
    for (std::size_t s = 0; s < kStores; ++s) {
      std::vector<bytes32> leaves;
      for (std::size_t l = 0; l < kLeaves; ++l) leaves.push_back(filled(static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(s)));
      const MerkleTree tree(leaves);
      const bytes32 root = tree.calculate_root();
      const Launcher store = launcher(static_cast<std::uint8_t>(0x40 + s));
      ids.push_back(store.id);
      values.emplace_back();
      for (std::size_t v = 0; v < kValuesPerStore; ++v) {
        values.back().push_back(merkle_leaf_hash(leaves[v]));
        const MerkleProof proof = *tree.generate_proof(leaves[v]);
        JsonArray siblings;
        for (const bytes32& sibling : proof.siblings) siblings.push_back(hex(sibling));
        proofs.push_back(Json(JsonArray{hex(root), Json(std::to_string(proof.path)), Json(std::move(siblings))}));
      }
      for (const CoinSpend& c : announced_update(store, root, [](const Program& p) { return p; }, Program())) {
        spends.push_back(c);
      }
    }
    const std::vector<Program> nils(5, Program());
    for (const CoinSpend& c : announced_update(
             launcher(0x30), filled(0x31), [&](const Program& p) { return create_graftroot_offer_puz(ids, values, p); },
             Program::list(nils))) {
      spends.push_back(c);
    }
    solver = Solver::from_json(Json(JsonObject{{"proofs_of_inclusion", Json(std::move(proofs))}}));
  }
  OfferPtr offer() const { return Offer::create(RequestedPayments(), SpendBundle{spends, bls::G2Element()}, DriverDict()); }
};

const FinishFixture& finish_fixture() {
  static const FinishFixture f;
  return f;
}

void BM_FinishGraftroot100Over4(benchmark::State& state) {
  const OfferPtr offer = finish_fixture().offer();
  for (auto _ : state) benchmark::DoNotOptimize(finish_graftroot_solutions(offer, finish_fixture().solver));
}
BENCHMARK(BM_FinishGraftroot100Over4)->Unit(benchmark::kMillisecond);

void BM_FinishGraftroot100Over4_Floor_Construct(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(finish_fixture().offer());
}
BENCHMARK(BM_FinishGraftroot100Over4_Floor_Construct)->Unit(benchmark::kMillisecond);

// The maker's spend with one value proven at `depth`, the solution filled.
CoinSpend graftroot_spend_at_depth(std::size_t depth) {
  GraftrootProof proof;
  for (std::size_t i = 0; i < depth; ++i) proof.siblings.push_back(filled(static_cast<std::uint8_t>(i), 7));
  proof.sides = Bytes((depth + 7) / 8, 0x55);
  const bytes32 value = filled(0xaa);
  const bytes32 root = graftroot_proof_root(value, proof);
  const bytes32 id = filled(0x41);
  const std::vector<GraftrootDependency> deps{{{proof}, root, filled(0x42)}};
  return announced_update(
      launcher(0x30), filled(0x31),
      [&](const Program& p) {
        return create_graftroot_offer_puz(std::vector<bytes32>{id}, std::vector<std::vector<bytes32>>{{value}}, p);
      },
      create_graftroot_offer_solution(deps, Program()))[0];
}

void run_spend(benchmark::State& state, const CoinSpend& spend) {
  const Program puzzle = spend.puzzle_reveal.to_program();
  const Program solution = spend.solution.to_program();
  Cost cost = 0;
  for (auto _ : state) cost = puzzle.run_with_cost(INFINITE_COST, solution).first;
  state.counters["cost"] = static_cast<double>(cost);
}

void BM_GraftrootSpendCost(benchmark::State& state) {
  run_spend(state, graftroot_spend_at_depth(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_GraftrootSpendCost)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_GraftrootSpendCost_Floor_Plain(benchmark::State& state) {
  run_spend(state, announced_update(launcher(0x30), filled(0x31), [](const Program& p) { return p; }, Program())[0]);
}
BENCHMARK(BM_GraftrootSpendCost_Floor_Plain)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morv::trading
