/*
 * Builds one consistent chain history in memory and feeds it to a wallet with the pool hooks
 * registered. The constructor makes the funding coin, the launcher and the first singleton coin,
 * stores them in the fake node, and only then applies the funding coin's spend to the wallet. From
 * there travel() moves the singleton on and reward() pays its p2_ph, both writing to the node
 * before the wallet hears of it. Tests read the outcome through pool() and entries().
 */
#pragma once
// A wallet over a fake node holding a plot NFT of its own key, launched at
// height 5 from a coin of ours, as the node tells it: shared by the pool
// wallet tests and benchmarks.

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "morv/consensus/block_rewards.hpp"
#include "morv/pools/pool_config.hpp"
#include "morv/pools/pool_puzzles.hpp"
#include "morv/wallet/assets/pool_hooks.hpp"
#include "morv/wallet/assets/pool_wallet.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet::testing {

using pools::PoolState;

inline constexpr std::uint8_t kSelf = 1;
inline constexpr std::uint8_t kLeaving = 2;
inline constexpr std::uint8_t kFarming = 3;

inline WalletHooks pool_hooks() {
  WalletHooks hooks;
  register_pool_wallets(hooks);
  return hooks;
}

// A plot NFT of the fixture's key launched at height 5 from a coin of ours,
// as the node tells it.
struct PlotNftWorld {
  WalletFixture w{1, test_config(), test_constants(), pool_hooks()};
  const bls::PrivateKey owner_sk = master_sk_to_singleton_owner_sk(bls::AugSchemeMPL::key_gen(Bytes(32, 1)), 0);
  // Reads the constants out of `w`, so `w` has to stay declared above it: members are initialised
  // in declaration order.
  const bytes32 genesis = w.wsm().constants.GENESIS_CHALLENGE;
  const bytes32 delayed_ph = filled(3);
  Coin funding;
  Coin launcher;
  bytes32 launcher_id;
  bytes32 p2_ph;
  CoinSpend launcher_spend;
  Coin eve;

  explicit PlotNftWorld(std::uint8_t initial_kind) {
    // Any kind other than kSelf, kLeaving included, starts in farming_state().
    const PoolState initial = initial_kind == kSelf ? self_state() : farming_state();
    std::filesystem::create_directories(w.wsm().root_path / "config");
    std::ofstream(w.wsm().root_path / "config" / "config.yaml") << "pool:\n  pool_list: []\nother: 1\n";
    funding = w.receive(1'000'000, 1);
    launcher = puzzles::generate_launcher_coin(funding, uint64(1));
    launcher_id = launcher.name();
    p2_ph = pools::launcher_id_to_p2_puzzle_hash(launcher_id, pools::kDefaultDelayTime, delayed_ph);
    // inner_of() reads launcher_id, so this can't move above its assignment.
    const bytes32 full_ph(pools::create_full_puzzle(inner_of(initial), launcher_id).get_tree_hash());
    const std::array<Program, 3> solution{Program::atom(full_ph), Program::integer(1),
                                          pools::pool_launcher_extra_data(initial, pools::kDefaultDelayTime,
                                                                          delayed_ph)};
    launcher_spend = CoinSpend{launcher, SerializedProgram::from_program(puzzles::singleton_launcher()),
                               SerializedProgram::from_program(Program::list(solution))};
    // Parent, puzzle hash and amount repeat what the launcher's solution commits to; change one
    // side and the coin no longer follows from launcher_spend.
    eve = Coin{launcher_id, full_ph, uint64(1)};
    // CoinState takes the spent height before the created one: funding was created at 1 and spent
    // at 5, the launcher was created and spent at 5, and eve is unspent.
    w.node.add(CoinState{funding, uint32(5), uint32(1)});
    w.node.add(CoinState{launcher, uint32(5), uint32(5)});
    w.node.spends[launcher_id] = launcher_spend;
    w.node.add(CoinState{eve, std::nullopt, uint32(5)});
    w.apply({CoinState{funding, uint32(5), uint32(1)}});
  }

  Program inner_of(const PoolState& state) const {
    return pools::pool_state_to_inner_puzzle(state, launcher_id, genesis, pools::kDefaultDelayTime, delayed_ph);
  }
  PoolState self_state() const { return pools::create_pool_state(kSelf, filled(4), owner_sk.get_g1(), "", 0); }
  PoolState farming_state() const {
    return pools::create_pool_state(kFarming, filled(5), owner_sk.get_g1(), "https://pool.example", 10);
  }

  std::shared_ptr<PoolWallet> pool() {
    for (const auto& [id, wallet] : w.wsm().wallets) {
      if (auto p = std::dynamic_pointer_cast<PoolWallet>(wallet)) return p;
    }
    return nullptr;
  }
  std::vector<pools::PoolWalletConfig> entries() { return pools::load_pool_config(w.wsm().root_path); }

  // The singleton travels at `height` from `last` to `to`; the node holds
  // the spend and the new coin.
  CoinSpend travel(const CoinSpend& last, const PoolState& from, const PoolState& to, std::uint32_t height) {
    // `last` is the spend that created the current singleton: launcher_spend for the first travel,
    // afterwards the value returned by the previous call.
    const CoinSpend spend = pools::create_travel_spend(last, launcher, from, to, genesis, pools::kDefaultDelayTime,
                                                       delayed_ph).first;
    const Coin next = *pools::get_most_recent_singleton_coin_from_coin_spend(spend);
    // Fetched before the spent state is added, to carry the created height over. Eve travelling at
    // height 10 becomes spent 10, created 5, and the next coin is created at 10. at() throws if
    // the node doesn't know the coin.
    const CoinState created = w.node.states.at(spend.coin.name());
    w.node.add(CoinState{spend.coin, uint32(height), created.created_height});
    w.node.spends[spend.coin.name()] = spend;
    w.node.add(CoinState{next, std::nullopt, uint32(height)});
    // Only the spent coin is applied; the new one is left in the node.
    w.apply({w.node.states.at(spend.coin.name())});
    return spend;
  }

  // A reward paid to the pay-to-singleton puzzle hash at `height`.
  Coin reward(std::uint32_t height, bool pool_reward = true) {
    // Coin and amount derive from the height, so separate rewards of the same kind need different
    // heights.
    const Coin coin = pool_reward ? create_pool_coin(uint32(height), p2_ph, calculate_pool_reward(uint32(height)), genesis)
                                  : create_farmer_coin(uint32(height), p2_ph,
                                                       calculate_base_farmer_reward(uint32(height)), genesis);
    w.node.add(CoinState{coin, std::nullopt, uint32(height)});
    w.apply({w.node.states.at(coin.name())});
    return coin;
  }
};

}  // namespace morv::wallet::testing
