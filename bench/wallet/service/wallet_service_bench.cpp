// The wallet service end to end, on a simulator in the same process on
// loopback TLS. Compare side by side:
//   BM_FreshKeyLogin/trusted     a key's first login on an empty database
//   BM_FreshKeyLogin/untrusted   until its whole balance (5 farmed blocks)
//                                shows; untrusted: every state proved
//   BM_FarmOnly                  two blocks farmed (the first paying wallet
//                                A) until A's balance shows them
//   BM_FarmSendFarm              A sends to B, the bundle reaches the
//                                mempool, two blocks are farmed, until both
//                                balances show the transfer

#include <benchmark/benchmark.h>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/service/send_world.hpp"

namespace morv::wallet {
namespace {

using namespace testing;
using morv::testing::FullNodeScope;
using morv::testing::WalletNodeScopeOptions;

const Bytes kLoginSeed(32, 0x4c);

std::uint64_t confirmed(SendWorld& w, WalletNodeScope& wallet) {
  return static_cast<std::uint64_t>(w.balance(wallet).confirmed_wallet_balance.value());
}

void BM_FreshKeyLogin(benchmark::State& state) {
  const bool trusted = state.range(0) != 0;
  SendWorld w(trusted);
  const bls::PrivateKey key = bls::AugSchemeMPL::key_gen(keychain::mnemonic_to_seed(keychain::bytes_to_mnemonic(kLoginSeed)));
  const bytes32 ph = puzzles::puzzle_hash_for_pk(master_sk_to_wallet_sk_unhardened(key, 0).get_g1());
  w.farm(ph, 5);
  const std::uint64_t funds = w.on_chain(ph);
  FullNodeScope& sim = w.world.simulator_scope(0);
  const std::string sim_id = dynamic_cast<MorvServer&>(sim.service().server()).node_id().to_string();
  for (auto _ : state) {
    state.PauseTiming();
    WalletNodeScopeOptions options;
    options.key_seed = kLoginSeed;
    options.start = false;
    if (trusted) options.adjust_section = [&](YAML::Node& section) { section["trusted_peers"][sim_id] = "x"; };
    auto wallet = std::make_unique<WalletNodeScope>(w.io, w.world.bt(), w.world.bt().constants(), options);
    state.ResumeTiming();
    wallet->start();
    if (!wallet->connect_to_full_node(sim.port()) || !wait_for(w.io, [&] { return w.confirmed_is(*wallet, funds); }))
      state.SkipWithError("the balance never showed");
    state.PauseTiming();
    wallet.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FreshKeyLogin)->ArgName("trusted")->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

// A linked, funded pair of wallets.
struct Funded {
  Funded() : w(true) {
    if (!w.connect(w.a()) || !w.connect(w.b()) || w.fund_a(10) == 0) throw std::runtime_error("no funds");
  }
  SendWorld w;
};

void BM_FarmOnly(benchmark::State& state) {
  Funded f;
  SendWorld& w = f.w;
  for (auto _ : state) {
    state.PauseTiming();
    const bytes32 ph = w.new_puzzle_hash(w.a());
    const std::uint64_t before = confirmed(w, w.a());
    state.ResumeTiming();
    w.farm(ph, 1);
    if (!wait_for(w.io, [&] { return confirmed(w, w.a()) > before; })) state.SkipWithError("no reward showed");
  }
}
BENCHMARK(BM_FarmOnly)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FarmSendFarm(benchmark::State& state) {
  Funded f;
  SendWorld& w = f.w;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t a = confirmed(w, w.a());
    const std::uint64_t b = confirmed(w, w.b());
    state.ResumeTiming();
    w.send_a_to_b();
    if (!wait_for(w.io, [&] { return w.confirmed_is(w.a(), a - kSent - kFee) && w.confirmed_is(w.b(), b + kSent); }))
      state.SkipWithError("the transfer never showed");
  }
}
BENCHMARK(BM_FarmSendFarm)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::wallet
