// The standard wallet's and the state manager's heavy paths, each next to a
// floor measured in the same run:
//
//   a signed send of 1, 100 and 500 coins      vs  signing the same spends
//     alone (sign_coin_spends)
//   create_more_puzzle_hashes at login: 425 indexes for two wallets, derived
//     and stored                               vs  the same derivations and
//     puzzle hashes without the store
//   add_coin_states of 10,000 new coins        vs  storing the same coin
//     records in one transaction

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/sign_coin_spends.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletFixture;

// A wallet with `n` coins of 1000 grints over its first ten keys.
std::unique_ptr<WalletFixture> funded(int n) {
  // Coins 0 and 10 share a key and an amount, so the parent from next_parent() is the only field
  // that tells them apart.
  auto w = std::make_unique<WalletFixture>();
  std::vector<CoinState> states;
  for (int i = 0; i < n; ++i) {
    states.push_back(CoinState{Coin{w->next_parent(), w->puzzle_hash(i % 10), uint64(1000)}, std::nullopt,
                               uint32(1)});
  }
  // A failed batch throws here, before any timing, so the sends never run on a wallet that lacks
  // its coins.
  if (!w->apply(states)) throw std::runtime_error("funding failed");
  return w;
}

// Reads the unspent coins of wallet id 1 back from the store and keeps only the coin of each
// record, in the order the store returns them.
std::vector<Coin> all_coins(WalletFixture& w) {
  std::vector<Coin> coins;
  for (const WalletCoinRecord& r : w.run(w.wsm().coin_store->get_unspent_coins_for_wallet(1))) coins.push_back(r.coin);
  return coins;
}

// The amount is one grint below the wallet's total, so every coin is needed: with n = 100 it sends
// 99,999 of 100,000, and 99 coins would cover only 99,000. Funding and the coin query stay outside
// the loop, so only send_now is timed.
void BM_SignedSend(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto w = funded(n);
  SendOptions options;
  options.coins = all_coins(*w);
  options.ignore_max_send_amount = true;
  for (auto _ : state) {
    TransactionRecord tx = w->send_now(static_cast<std::uint64_t>(n) * 1000 - 1, filled(0x11), options);
    benchmark::DoNotOptimize(tx);
  }
}
BENCHMARK(BM_SignedSend)->Arg(1)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// Makes the send of BM_SignedSend once, untimed, and takes its coin spends, so the loop signs what
// a real send of n coins has to sign. The amount and options must stay equal to those in
// BM_SignedSend for the two to compare.
void BM_SignedSendFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto w = funded(n);
  SendOptions options;
  options.coins = all_coins(*w);
  options.ignore_max_send_amount = true;
  const TransactionRecord tx = w->send_now(static_cast<std::uint64_t>(n) * 1000 - 1, filled(0x11), options);
  const std::vector<CoinSpend> spends = tx.spend_bundle->coin_spends;
  // A reference into the wallet that the lookup below captures in turn, so w has to outlive the
  // loop.
  const SecretKeyStore& keys = w->wallet().secret_key_store();
  for (auto _ : state) {
    // Built anew in each iteration because the call below moves it away.
    SecretKeyLookup lookup = [&keys](const bls::G1Element& pk) { return keys.secret_key_for_public_key(pk); };
    SpendBundle bundle = w->run(sign_coin_spends(spends, std::move(lookup), test_constants().AGG_SIG_ME_ADDITIONAL_DATA,
                                                 11'000'000'000));
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_SignedSendFloor)->Arg(1)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// Fixture, second wallet and options are set up before the loop, so only create_more_puzzle_hashes
// is timed.
void BM_LoginDerivation(benchmark::State& state) {
  YAML::Node config = testing::test_config(425);
  // Changed before the fixture is built, since the fixture takes this config in its constructor.
  config["testing"] = false;
  WalletFixture w(1, config);
  const WalletInfo second = w.run(w.wsm().user_store->create_wallet("Second", WalletType::STANDARD_WALLET, "",
                                                                    std::nullopt));
  // The new wallet is entered in the manager's map by hand, under the id the user store gave it.
  w.wsm().wallets[second.id.value()] = std::make_shared<Wallet>(w.wsm(), second);
  WalletStateManager::DeriveOptions options;
  options.from_zero = true;
  for (auto _ : state) w.run(w.wsm().create_more_puzzle_hashes(options));
}
BENCHMARK(BM_LoginDerivation)->Unit(benchmark::kMillisecond);

// Each iteration hashes 2 wallets * 425 indexes * 2 kinds = 1,700 puzzles. The wallet number
// doesn't enter the derivation, so the second pass repeats the first one's work. The count 425
// must match the one given to test_config above.
void BM_LoginDerivationFloor(benchmark::State& state) {
  const bls::PrivateKey master = bls::AugSchemeMPL::key_gen(Bytes(32, 1));
  for (auto _ : state) {
    for (int wallet = 0; wallet < 2; ++wallet) {
      const bls::PrivateKey hardened = master_sk_to_wallet_sk_intermediate(master);
      const bls::G1Element unhardened = master_sk_to_wallet_sk_unhardened_intermediate(master).get_g1();
      for (std::uint32_t i = 0; i < 425; ++i) {
        // A hardened child needs the parent secret key, so its public key is computed per index;
        // the unhardened child below comes from the parent public key alone.
        benchmark::DoNotOptimize(
            puzzles::puzzle_hash_for_pk(bls::AugSchemeMPL::derive_child_sk(hardened, i).get_g1()));
        benchmark::DoNotOptimize(
            puzzles::puzzle_hash_for_pk(bls::AugSchemeMPL::derive_child_pk_unhardened(unhardened, i)));
      }
    }
  }
}
BENCHMARK(BM_LoginDerivationFloor)->Unit(benchmark::kMillisecond);

constexpr int kStates = 10'000;

// Amounts run from 1000 to 10,999 and heights from 1 to 100, with 100 coins at each height: i = 0
// to 99 gives height 1, i = 9,999 gives 1 + 99 = 100.
std::vector<CoinState> new_coin_states(WalletFixture& w) {
  std::vector<CoinState> states;
  for (int i = 0; i < kStates; ++i) {
    states.push_back(CoinState{Coin{w.next_parent(), w.puzzle_hash(i % 10), uint64(1000 + i)}, std::nullopt,
                               uint32(1 + i / 100)});
  }
  return states;
}

// Height -1 lies below every height used here, so the rollback reaches all the coins. Without it,
// a second iteration would add coins that are already stored.
void forget_coins(WalletFixture& w) {
  w.run(w.wsm().coin_store->rollback_to_block(-1));
  w.run(w.wsm().tx_store->rollback_to_block(-1));
}

void BM_AddCoinStates(benchmark::State& state) {
  WalletFixture w;
  const std::vector<CoinState> states = new_coin_states(w);
  for (auto _ : state) {
    state.PauseTiming();
    forget_coins(w);
    state.ResumeTiming();
    if (!w.apply(states)) state.SkipWithError("the batch failed");
  }
}
BENCHMARK(BM_AddCoinStates)->Unit(benchmark::kMillisecond)->Iterations(2);

// The states come by value, so the coroutine owns them while suspended; the fixture comes as a
// pointer and must outlive the task. Passing the one writer to each add keeps all records in a
// single transaction, which the final commit ends.
async::Task<void> store_all(WalletFixture* w, std::vector<CoinState> states) {
  auto writer = co_await w->wsm().db_wrapper->writer();
  for (const CoinState& s : states) {
    // created_height is read without a check, so each state must have one, as those of
    // new_coin_states do.
    co_await w->wsm().coin_store->add_coin_record(WalletCoinRecord{s.coin, *s.created_height, uint32(0), false, false,
                                                                   WalletType::STANDARD_WALLET, uint32(1)},
                                                  &writer);
  }
  co_await writer.commit();
}

// Takes the same states and the same untimed reset as BM_AddCoinStates. The copy of the vector
// into store_all falls inside the timed part.
void BM_AddCoinStatesFloor(benchmark::State& state) {
  WalletFixture w;
  const std::vector<CoinState> states = new_coin_states(w);
  for (auto _ : state) {
    state.PauseTiming();
    forget_coins(w);
    state.ResumeTiming();
    w.run(store_all(&w, states));
  }
}
BENCHMARK(BM_AddCoinStatesFloor)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace morv::wallet
