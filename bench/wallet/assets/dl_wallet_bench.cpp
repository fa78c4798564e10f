// Following a data-layer store, next to a floor measured in the same run:
//
//   track_new_launcher_id of a store of 200 generations, from scratch (the
//     launcher checked with the peer, each generation's spend fetched, run,
//     checked and recorded in the wallet database, a real SQLite file)  vs
//   running the same 200 spends' puzzles alone (what any follower pays to
//     learn each child).
// The peer is the test fake over in-memory coin states.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "morv/wallet/assets/dl_hooks.hpp"
#include "morv/wallet/assets/dl_store.hpp"
#include "morv/wallet/assets/dl_wallet.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/dl_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletFixture;

constexpr std::uint32_t kGenerations = 200;

WalletHooks dl_hooks() {
  WalletHooks hooks;
  register_dl_wallets(hooks);
  return hooks;
}

CoinSpend spend_of(const Coin& coin, const Program& puzzle, const Program& solution) {
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)};
}

// A store of another key whose root moved kGenerations times, every spend
// known to the fake peer.
struct Followed {
  Followed() : w(1, testing::test_config(), test_constants(), dl_hooks()) {
    auto task = [this]() -> async::Task<std::shared_ptr<DataLayerWallet>> {
      async::Mutex::Guard guard = co_await w.wsm().lock.lock();
      co_return co_await DataLayerWallet::create_new_dl_wallet(w.wsm(), guard);
    };
    dl = w.run(task());
    const Program inner = puzzles::puzzle_for_pk(bls::AugSchemeMPL::key_gen(Bytes(32, 0x77)).get_g1());
    const bytes32 inner_ph(inner.get_tree_hash());
    const Coin launcher{filled(0x31), puzzles::singleton_launcher_hash(), uint64(1)};
    launcher_id = launcher.name();
    bytes32 root = filled(0);
    const bytes32 full_ph = puzzles::create_host_fullpuz_hash(inner_ph, root, launcher_id);
    w.node.add(CoinState{launcher, uint32(3), uint32(3)});
    w.node.spends[launcher_id] = spend_of(launcher, puzzles::singleton_launcher(),
                                          puzzles::create_launch_solution({full_ph, uint64(1), root, inner_ph}));
    Coin coin{launcher_id, full_ph, uint64(1)};
    LineageProof parent{launcher.parent_coin_info, std::nullopt, uint64(1)};
    for (std::uint32_t g = 1; g <= kGenerations; ++g) {
      Bytes next_root(32, 0);
      next_root[0] = static_cast<std::uint8_t>(g);
      next_root[1] = static_cast<std::uint8_t>(g >> 8);
      const bytes32 new_root = bytes32::from_bytes(next_root);
      const Program p2 = puzzles::solution_for_conditions(Program::list(std::vector<Program>{
          puzzles::create_root_update_condition(new_root),
          puzzles::make_create_coin_condition(inner_ph, 1, puzzles::dl_memos(launcher_id, new_root, inner_ph))}));
      const CoinSpend spend = spend_of(coin, puzzles::create_host_fullpuz(inner, root, launcher_id),
                                       puzzles::solution_for_singleton(parent, uint64(1),
                                                                       Program::list(std::vector<Program>{p2})));
      w.node.spends[coin.name()] = spend;
      w.node.add(CoinState{coin, uint32(3 + g), uint32(2 + g)});
      spends.push_back(spend);
      parent = LineageProof{coin.parent_coin_info, puzzles::create_host_layer_puzzle_hash(inner_ph, root), uint64(1)};
      coin = Coin{coin.name(), puzzles::create_host_fullpuz_hash(inner_ph, new_root, launcher_id), uint64(1)};
      root = new_root;
    }
    w.node.add(CoinState{coin, std::nullopt, uint32(3 + kGenerations)});
  }

  WalletFixture w;
  std::shared_ptr<DataLayerWallet> dl;
  bytes32 launcher_id;
  std::vector<CoinSpend> spends;
};

void BM_DlFollow200Generations(benchmark::State& state) {
  Followed f;
  for (auto _ : state) {
    f.w.run(f.dl->track_new_launcher_id(f.launcher_id, f.w.peer));
    state.PauseTiming();
    if (f.w.run(f.dl->get_history(f.launcher_id)).size() != kGenerations + 1) {
      state.SkipWithError("the store was not followed to its end");
      break;
    }
    f.w.run(f.dl->stop_tracking_singleton(f.launcher_id));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DlFollow200Generations)->Unit(benchmark::kMillisecond);

void BM_DlFollow200Generations_Floor_RunSpends(benchmark::State& state) {
  Followed f;
  for (auto _ : state) {
    for (const CoinSpend& spend : f.spends) {
      benchmark::DoNotOptimize(
          spend.puzzle_reveal.to_program().run_with_cost(INFINITE_COST, spend.solution.to_program()));
    }
  }
}
BENCHMARK(BM_DlFollow200Generations_Floor_RunSpends)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::wallet
