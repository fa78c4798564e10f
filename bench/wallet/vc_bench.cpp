// Credential puzzles, each next to a floor measured in the same run:
//
//   VerifiedCredential::is_vc of 1,000 credential puzzles  vs  the generic
//     uncurry of the same puzzles' top layer
//   the launch (origin, launcher and eve spends), a proof change (with the
//     provider DID's approving spend) and a revocation (with the DID's
//     spend), run as a node runs a block  vs  a plain singleton spend around
//     a standard puzzle, and a DID-like singleton spend beside it. The
//     "cost" counters are the spends' costs as blocks and fees count them.

#include <benchmark/benchmark.h>

#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/puzzles/verified_credential.hpp"
#include "spend_timing.hpp"

namespace morv::puzzles {
namespace {

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

const Program& key_puzzle(std::uint8_t seed) {
  static std::vector<Program> made(256);
  Program& p = made[seed];
  if (p.is_nil()) p = puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed)).get_g1());
  return p;
}
bytes32 ph_of(const Program& p) { return bytes32(p.get_tree_hash()); }

CoinSpend spend_of(const Coin& coin, const Program& puzzle, const Program& solution) {
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)};
}

Bytes generator_of(const std::vector<CoinSpend>& spends) {
  std::vector<Program> items;
  for (const CoinSpend& s : spends) {
    const Program entry[] = {Program::atom(s.coin.parent_coin_info), s.puzzle_reveal.to_program(),
                             Program::integer(s.coin.amount.value()), s.solution.to_program()};
    items.push_back(Program::list(entry));
  }
  return Program::cons(Program::integer(1), Program::cons(Program::list(items), Program())).to_bytes();
}

// The provider DID stand-in: a singleton around a standard puzzle.
struct Provider {
  const Program& inner = key_puzzle(7);
  bytes32 did_id = Coin{filled(2), singleton_launcher_hash(), uint64(1)}.name();
  Coin coin{Coin{filled(4), create_singleton_puzzle_hash(ph_of(inner), did_id), uint64(1)}.name(),
            create_singleton_puzzle_hash(ph_of(inner), did_id), uint64(1)};
  CoinSpend spend(const std::vector<bytes32>& messages, const std::vector<bytes32>& asserted) const {
    std::vector<Program> conditions{make_create_coin_condition(ph_of(inner), 1)};
    for (const bytes32& m : messages) conditions.push_back(make_create_puzzle_announcement(m));
    for (const bytes32& a : asserted) conditions.push_back(make_assert_coin_announcement(a));
    return spend_of(coin, create_singleton_puzzle(inner, did_id),
                    solution_for_singleton(wallet::LineageProof{filled(4), ph_of(inner), uint64(1)}, uint64(1),
                                           solution_for_conditions(Program::list(conditions))));
  }
};

VerifiedCredential::Launch launch() {
  const Program& holder = key_puzzle(5);
  const Coin origin{filled(1), ph_of(holder), uint64(1'000'000)};
  return VerifiedCredential::launch(origin, Provider{}.did_id, ph_of(holder), {ph_of(holder)}, uint64(10));
}

std::vector<CoinSpend> launch_spends() {
  const VerifiedCredential::Launch l = launch();
  const Program& holder = key_puzzle(5);
  const Coin origin{filled(1), ph_of(holder), uint64(1'000'000)};
  std::vector<CoinSpend> spends{
      spend_of(origin, holder, solution_for_delegated_puzzle(l.origin_delegated_puzzle, Program()))};
  spends.insert(spends.end(), l.spends.begin(), l.spends.end());
  return spends;
}

// The launched credential after one ordinary spend, so that later spends
// prove their parent through the covenant morpher.
VerifiedCredential held() {
  const VerifiedCredential first = launch().credential;
  const Program& holder = key_puzzle(5);
  const std::vector<Program> conditions{make_create_coin_condition(ph_of(holder), 1), first.standard_magic_condition()};
  return first.do_spend(holder, solution_for_conditions(Program::list(conditions))).next;
}

std::vector<CoinSpend> proof_change_spends() {
  const VerifiedCredential vc = held();
  const Program& holder = key_puzzle(5);
  const Provider provider;
  const bytes32 root = filled(0x77);
  const std::vector<Program> conditions{make_create_coin_condition(ph_of(holder), 1),
                                        vc.magic_condition_for_new_proofs(root, ph_of(provider.inner))};
  const VerifiedCredential::Spend s = vc.do_spend(holder, solution_for_conditions(Program::list(conditions)), root);
  return {s.spend, provider.spend({*s.provider_announcement}, {})};
}

std::vector<CoinSpend> revocation_spends() {
  const VerifiedCredential vc = held();
  const Provider provider;
  const bytes32 nonce = filled(0x42);
  const auto [message, spend] = vc.activate_backdoor(ph_of(provider.inner), nonce);
  Sha256 h;
  h.update(vc.coin.name().span());
  h.update(nonce.span());
  return {spend, provider.spend({message}, {bytes32(h.finish())})};
}

// A plain singleton spend around the holder's standard puzzle, and the
// provider's spend beside it: what any singleton transfer with a companion
// costs.
std::vector<CoinSpend> floor_spends() {
  const Program& holder = key_puzzle(5);
  const bytes32 launcher_id = filled(0x31);
  const Program puzzle = create_singleton_puzzle(holder, launcher_id);
  const Coin coin{coin_id(filled(8), ph_of(puzzle), 1), ph_of(puzzle), uint64(1)};
  const std::vector<Program> conditions{make_create_coin_condition(ph_of(holder), 1)};
  return {spend_of(coin, puzzle,
                   solution_for_singleton(wallet::LineageProof{filled(8), ph_of(holder), uint64(1)}, uint64(1),
                                          solution_for_conditions(Program::list(conditions)))),
          Provider{}.spend({}, {})};
}

std::vector<Program> thousand_credentials() {
  std::vector<Program> out;
  VerifiedCredential vc = held();
  for (int i = 0; i < 1000; ++i) {
    Bytes id(32, 0);
    id[0] = static_cast<std::uint8_t>(i >> 8);
    id[1] = static_cast<std::uint8_t>(i);
    vc.launcher_id = bytes32::from_bytes(id);
    out.push_back(vc.construct_puzzle());
  }
  return out;
}

void BM_IsVc_1000(benchmark::State& state) {
  const std::vector<Program> puzzles = thousand_credentials();
  for (auto _ : state) {
    for (const Program& p : puzzles) benchmark::DoNotOptimize(VerifiedCredential::is_vc(wallet::uncurry_puzzle(p)));
  }
}
BENCHMARK(BM_IsVc_1000);

void BM_IsVc_1000_Floor_TopLayerUncurry(benchmark::State& state) {
  const std::vector<Program> puzzles = thousand_credentials();
  for (auto _ : state) {
    for (const Program& p : puzzles) benchmark::DoNotOptimize(wallet::uncurry_puzzle(p));
  }
}
BENCHMARK(BM_IsVc_1000_Floor_TopLayerUncurry);

void BM_VcLaunch(benchmark::State& state) { bench::time_generator(state, generator_of(launch_spends())); }
BENCHMARK(BM_VcLaunch);
void BM_VcProofChange(benchmark::State& state) { bench::time_generator(state, generator_of(proof_change_spends())); }
BENCHMARK(BM_VcProofChange);
void BM_VcRevocation(benchmark::State& state) { bench::time_generator(state, generator_of(revocation_spends())); }
BENCHMARK(BM_VcRevocation);
void BM_VcSpend_Floor_SingletonAndCompanion(benchmark::State& state) {
  bench::time_generator(state, generator_of(floor_spends()));
}
BENCHMARK(BM_VcSpend_Floor_SingletonAndCompanion);

}  // namespace
}  // namespace morv::puzzles
