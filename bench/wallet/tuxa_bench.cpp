// Token puzzles, each next to a floor measured in the same run:
//
//   the token puzzle hash of a key from hashes (TuxaPuzzleHasher over
//     puzzle_hash_for_pk)  vs  building the token puzzle and hashing its tree
//   a one-coin token spend and an issuance eve spend around the standard
//     puzzle, run as a node runs a block  vs  the same standard spend bare.
//     The "cost" counters are the spends' costs as blocks and fees count them.
//   a ring of 100 token coins: built, and validated (generator run in
//     mempool mode and the aggregate signature checked)  vs  100 bare
//     standard spends validated the same way.

#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "morv/chain/pairing_cache.hpp"
#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "spend_timing.hpp"
#include "wallet/puzzles/bundle_runner.hpp"

namespace morv::puzzles {
namespace {

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

const bls::PrivateKey& owner_sk() {
  static const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 5));
  return sk;
}
const Program& owner() {
  static const Program p = puzzle_for_pk(owner_sk().get_g1());
  return p;
}
const bytes32& owner_ph() {
  static const bytes32 h(owner().get_tree_hash());
  return h;
}
const Bytes kAdditionalData(32, 0xcd);

void BM_TuxaPuzzleHashForPk(benchmark::State& state) {
  const bls::G1Element pk = owner_sk().get_g1();
  const TuxaPuzzleHasher hasher(filled(1));
  for (auto _ : state) benchmark::DoNotOptimize(hasher(puzzle_hash_for_pk(pk)));
}
BENCHMARK(BM_TuxaPuzzleHashForPk);

void BM_TuxaPuzzleHashForPk_Floor_BuildAndHash(benchmark::State& state) {
  const bls::G1Element pk = owner_sk().get_g1();
  for (auto _ : state)
    benchmark::DoNotOptimize(construct_tuxa_puzzle(tuxa_mod(), filled(1), puzzle_for_pk(pk)).get_tree_hash());
}
BENCHMARK(BM_TuxaPuzzleHashForPk_Floor_BuildAndHash);

Program pay_owner(std::uint64_t amount, const std::vector<Program>& more = {}) {
  std::vector<Program> conditions{make_create_coin_condition(owner_ph(), amount)};
  conditions.insert(conditions.end(), more.begin(), more.end());
  return solution_for_conditions(Program::list(conditions));
}

// A token coin of asset filled(1) whose parent was one too.
SpendableTUXA held_coin(std::uint8_t seed, std::uint64_t amount) {
  const bytes32 ph = tuxa_puzzle_hash(filled(1), owner_ph());
  const Coin parent{filled(seed), ph, uint64(amount)};
  SpendableTUXA s{Coin{parent.name(), ph, uint64(amount)}, filled(1), owner(), pay_owner(amount)};
  s.lineage_proof = wallet::LineageProof{parent.parent_coin_info, owner_ph(), parent.amount};
  return s;
}

SpendBundle eve_bundle() {
  const Program tail = genesis_by_coin_id_mod().curry(std::vector<Program>{Program::atom(filled(2))});
  const bytes32 asset(tail.get_tree_hash());
  SpendableTUXA s{Coin{filled(2), tuxa_puzzle_hash(asset, owner_ph()), uint64(1000)}, asset, owner(),
                  pay_owner(1000, {make_tail_reveal_condition(tail, Program())})};
  s.limitations_program_reveal = tail;
  return unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), std::vector<SpendableTUXA>{s});
}

SpendBundle bare_bundle(std::size_t n) {
  SpendBundle bundle;
  for (std::size_t i = 0; i < n; ++i) {
    const Coin coin{filled(static_cast<std::uint8_t>(i)), owner_ph(), uint64(1000)};
    bundle.coin_spends.push_back(
        CoinSpend{coin, SerializedProgram::from_program(owner()), SerializedProgram::from_program(pay_owner(1000))});
  }
  return bundle;
}

SpendBundle ring_bundle(std::size_t n) {
  std::vector<SpendableTUXA> coins;
  for (std::size_t i = 0; i < n; ++i) coins.push_back(held_coin(static_cast<std::uint8_t>(i), 1000));
  return unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), coins);
}

void run_spend(benchmark::State& state, const SpendBundle& bundle) {
  bench::time_generator(state, testing::generator_for(bundle).to_bytes());
}

void BM_TuxaOneCoinSpend(benchmark::State& state) { run_spend(state, ring_bundle(1)); }
BENCHMARK(BM_TuxaOneCoinSpend);
void BM_TuxaEveSpend(benchmark::State& state) { run_spend(state, eve_bundle()); }
BENCHMARK(BM_TuxaEveSpend);
void BM_TuxaSpend_Floor_BareStandardSpend(benchmark::State& state) { run_spend(state, bare_bundle(1)); }
BENCHMARK(BM_TuxaSpend_Floor_BareStandardSpend);

void BM_TuxaRing100_Build(benchmark::State& state) {
  std::vector<SpendableTUXA> coins;
  for (std::size_t i = 0; i < 100; ++i) coins.push_back(held_coin(static_cast<std::uint8_t>(i), 1000));
  for (auto _ : state) benchmark::DoNotOptimize(unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), coins));
}
BENCHMARK(BM_TuxaRing100_Build)->Unit(benchmark::kMillisecond);

// Validation as a node does it: the generator in mempool mode, then the
// aggregate signature over every AGG_SIG_ME (signed once, outside the loop).
void validate(benchmark::State& state, const SpendBundle& bundle) {
  const bls::PrivateKey synthetic = calculate_synthetic_secret_key(owner_sk(), default_hidden_puzzle_hash());
  const std::map<bytes48, bls::PrivateKey> keys{{bytes48(synthetic.get_g1().to_bytes()), synthetic}};
  const testing::BundleRun signed_run = testing::run_signed(bundle, keys, kAdditionalData);
  if (!signed_run.result.conditions || !signed_run.signature_ok) {
    state.SkipWithError("the bundle failed");
    return;
  }
  std::vector<bls::G2Element> sigs;
  for (const Spend& s : signed_run.result.conditions->spends) {
    for (const auto& [pk, msg] : s.agg_sig_me) {
      Bytes full = msg;
      full.insert(full.end(), s.coin_id.begin(), s.coin_id.end());
      full.insert(full.end(), kAdditionalData.begin(), kAdditionalData.end());
      sigs.push_back(bls::AugSchemeMPL::sign(synthetic, full));
    }
  }
  const bls::G2Element signature = bls::AugSchemeMPL::aggregate(sigs);
  const Bytes gen = testing::generator_for(bundle).to_bytes();
  for (auto _ : state) {
    const GeneratorResult r = run_block_generator(gen, {}, vm::INFINITE_COST, MEMPOOL_MODE);
    std::vector<bytes48> pks;
    std::vector<Bytes> msgs;
    for (const Spend& s : r.conditions->spends) {
      for (const auto& [pk, msg] : s.agg_sig_me) {
        Bytes full = msg;
        full.insert(full.end(), s.coin_id.begin(), s.coin_id.end());
        full.insert(full.end(), kAdditionalData.begin(), kAdditionalData.end());
        pks.push_back(pk);
        msgs.push_back(std::move(full));
      }
    }
    // No pairing cache: every pairing is computed, as for a bundle first seen.
    PairingCache cache(1);
    benchmark::DoNotOptimize(aggregate_verify(pks, msgs, signature, false, cache));
  }
  state.counters["cost"] = static_cast<double>(signed_run.result.conditions->cost.value());
}

void BM_TuxaRing100_Validate(benchmark::State& state) { validate(state, ring_bundle(100)); }
BENCHMARK(BM_TuxaRing100_Validate)->Unit(benchmark::kMillisecond);
void BM_TuxaRing100_Validate_Floor_BareStandardSpends(benchmark::State& state) { validate(state, bare_bundle(100)); }
BENCHMARK(BM_TuxaRing100_Validate_Floor_BareStandardSpends)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::puzzles
