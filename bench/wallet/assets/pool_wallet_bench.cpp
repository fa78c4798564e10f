// The plot NFT wallet, each next to a floor measured in the same run:
//
//   claim_pool_rewards absorbing 50 pool rewards (100 spends, built and
//     signed)                       vs  a signed standard send of 50 coins
//   those two bundles run as the mempool runs them; the "cost" counters are
//     their costs as blocks and fees count them
//   get_current_state over a history of 1,000 spends (the launch and 999
//     absorbs)                      vs  reading that history from the store
//
// The wallet runs over a fake node on a real SQLite file.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "morv/wallet/assets/pool_store.hpp"
#include "asset_bench_support.hpp"
#include "wallet/assets/plot_nft_world.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::kSelf;
using testing::PlotNftWorld;

constexpr std::uint32_t kRewards = 50;
constexpr std::uint32_t kHistory = 1'000;

// A self-pooling plot NFT holding 50 pool rewards, and 50 standard coins.
struct Rewarded {
  PlotNftWorld world{kSelf};
  std::shared_ptr<PoolWallet> pool = world.pool();
  std::vector<Coin> coins;

  Rewarded() {
    if (!pool) throw std::runtime_error("no pool wallet");
    for (std::uint32_t i = 0; i < kRewards; ++i) world.reward(6 + i);
    for (std::uint32_t i = 0; i < kRewards; ++i) coins.push_back(world.w.receive(1'000'000 + i, 6 + kRewards, i % 10));
  }

  static async::Task<TransactionRecord> claim(WalletStateManager* wsm, std::shared_ptr<PoolWallet> pool) {
    const async::Mutex::Guard guard = co_await wsm->lock.lock();
    const std::optional<std::int64_t> max = std::int64_t{2 * kRewards};
    auto made = co_await pool->claim_pool_rewards(guard, uint64(0), max);
    co_return made.first;
  }
  // Claims all rewards, then forgets the pending claim so that the next
  // one finds them again.
  SpendBundle claim_all() {
    const TransactionRecord tx = world.w.run(claim(&world.w.wsm(), pool));
    world.w.run(world.w.wsm().tx_store->delete_unconfirmed_transactions(pool->id().value()));
    if (!tx.spend_bundle || tx.spend_bundle->coin_spends.size() != 2 * kRewards) {
      throw std::runtime_error("the claim did not absorb every reward");
    }
    return *tx.spend_bundle;
  }
  SpendBundle standard_send() {
    SendOptions options;
    options.coins = coins;
    const TransactionRecord tx = world.w.send_now(1000, filled(0x77), options);
    return *tx.spend_bundle;
  }
};

void BM_ClaimPoolRewards_50(benchmark::State& state) {
  Rewarded r;
  for (auto _ : state) {
    const SpendBundle bundle = r.world.w.run(Rewarded::claim(&r.world.w.wsm(), r.pool)).spend_bundle.value();
    state.PauseTiming();
    if (bundle.coin_spends.size() != 2 * kRewards) state.SkipWithError("not every reward absorbed");
    r.world.w.run(r.world.w.wsm().tx_store->delete_unconfirmed_transactions(r.pool->id().value()));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClaimPoolRewards_50)->Unit(benchmark::kMillisecond);

void BM_ClaimPoolRewards_50_Floor_StandardSendOf50Coins(benchmark::State& state) {
  Rewarded r;
  for (auto _ : state) benchmark::DoNotOptimize(r.standard_send());
}
BENCHMARK(BM_ClaimPoolRewards_50_Floor_StandardSendOf50Coins)->Unit(benchmark::kMillisecond);

void BM_ClaimPoolRewards_50_Spend(benchmark::State& state) {
  Rewarded r;
  bench::time_bundle(state, r.claim_all());
}
BENCHMARK(BM_ClaimPoolRewards_50_Spend)->Unit(benchmark::kMillisecond);

void BM_ClaimPoolRewards_50_Spend_Floor_StandardSendOf50Coins(benchmark::State& state) {
  Rewarded r;
  bench::time_bundle(state, r.standard_send());
}
BENCHMARK(BM_ClaimPoolRewards_50_Spend_Floor_StandardSendOf50Coins)->Unit(benchmark::kMillisecond);

// A plot NFT whose history holds the launch and 999 absorbs, stored as the
// chain hooks store them.
struct LongHistory {
  PlotNftWorld world{kSelf};
  std::shared_ptr<PoolWallet> pool = world.pool();

  LongHistory() {
    if (!pool) throw std::runtime_error("no pool wallet");
    world.w.run(fill(&world, pool->id().value()));
    if (world.w.run(pool->get_spend_history()).size() != kHistory) throw std::runtime_error("wrong history length");
  }

  static async::Task<void> fill(PlotNftWorld* world, std::uint32_t wallet_id) {
    WalletStateManager& wsm = world->w.wsm();
    auto writer = co_await wsm.db_wrapper->writer();
    CoinSpend last = world->launcher_spend;
    for (std::uint32_t height = 6; height < 6 + kHistory - 1; ++height) {
      const std::vector<CoinSpend> absorb =
          pools::create_absorb_spend(last, world->self_state(), world->launcher, height, world->genesis,
                                     pools::kDefaultDelayTime, world->delayed_ph);
      last = absorb.front();
      co_await wsm.pool_store->add_spend(wallet_id, last, height, &writer);
    }
    co_await writer.commit();
  }
};

void BM_GetCurrentState_History1000(benchmark::State& state) {
  LongHistory h;
  for (auto _ : state) benchmark::DoNotOptimize(h.world.w.run(h.pool->get_current_state()));
}
BENCHMARK(BM_GetCurrentState_History1000)->Unit(benchmark::kMillisecond);

void BM_GetCurrentState_History1000_Floor_StoreRead(benchmark::State& state) {
  LongHistory h;
  WalletPoolStore& store = *h.world.w.wsm().pool_store;
  const std::uint32_t id = h.pool->id().value();
  for (auto _ : state) benchmark::DoNotOptimize(h.world.w.run(store.get_spends_for_wallet(id)));
}
BENCHMARK(BM_GetCurrentState_History1000_Floor_StoreRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::wallet
