#pragma once
// One simulator and two wallet services in this process on loopback TLS
// (real wallet and chain databases), none linked yet: farming pays wallet A
// and A sends zunt to B. Shared by the wallet service tests and benchmarks.

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "morv/async/timeout.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "support/service_scopes.hpp"

namespace morv::wallet::testing {

using namespace std::chrono_literals;
using morv::testing::run_task;
using morv::testing::SimulatorsAndWallets;
using morv::testing::WalletNodeScope;

inline constexpr std::uint64_t kSent = 1'000'000'000'000 / 3;
inline constexpr std::uint64_t kFee = 1'000;

// Drives the loop until `done` holds; false after `timeout`.
inline bool wait_for(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    run_task(io, async::sleep(10ms));
  }
  return true;
}

struct SendWorld {
  // `config_overrides`: changes to the roots' configuration before the
  // services start.
  explicit SendWorld(bool trusted, int wallet_count = 2, std::function<void(YAML::Node&)> config_overrides = {})
      : world(io, {.simulator_count = 1,
                   .wallet_count = wallet_count,
                   .config_overrides = std::move(config_overrides),
                   .trust_simulators = trusted}) {}

  simulator::FullNodeSimulator& sim() { return world.simulator(0); }
  WalletNodeScope& a() { return world.wallet(0); }
  WalletNodeScope& b() { return world.wallet(1); }

  bool connect(WalletNodeScope& w) { return w.connect_to_full_node(world.simulator_scope(0).port()); }
  Wallet& main_wallet(WalletNodeScope& w) { return *w.node().wallet_state_manager().main_wallet; }
  bytes32 new_puzzle_hash(WalletNodeScope& w) { return run_task(io, main_wallet(w).get_new_puzzlehash()); }
  Balance balance(WalletNodeScope& w) { return run_task(io, w.node().get_balance(1)); }

  // Farms `count` transaction blocks paying `ph`, then one paying nobody of
  // ours, so that the last rewards are on chain too.
  void farm(const bytes32& ph, int count) {
    for (int i = 0; i < count; ++i) run_task(io, sim().farm_new_transaction_block(FarmNewBlockProtocol{ph}));
    run_task(io, sim().farm_new_transaction_block(FarmNewBlockProtocol{bytes32()}));
  }
  // What the chain holds unspent for `ph`.
  std::uint64_t on_chain(const bytes32& ph) {
    const auto phs = run_task(io, sim().get_all_puzzle_hashes());
    const auto it = phs.find(ph);
    return it == phs.end() ? 0 : static_cast<std::uint64_t>(it->second.first.value());
  }
  bool confirmed_is(WalletNodeScope& w, std::uint64_t amount) {
    const Balance b = balance(w);
    return b.confirmed_wallet_balance == uint128(amount) && b.unconfirmed_wallet_balance == uint128(amount);
  }

  // Farms `blocks` blocks paying a new puzzle hash of A; A's confirmed funds
  // once its balance shows them all (0 when it never does).
  std::uint64_t fund_a(int blocks = 3) {
    const bytes32 ph = new_puzzle_hash(a());
    const auto before = static_cast<std::uint64_t>(balance(a()).confirmed_wallet_balance.value());
    farm(ph, blocks);
    const std::uint64_t funds = before + on_chain(ph);
    return wait_for(io, [&] { return confirmed_is(a(), funds); }) ? funds : 0;
  }

  // Waits until every bundle is in the mempool, then farms until a block
  // has taken them all. A wallet hands its bundles to the node in the
  // background: farming before they arrive leaves them out of the block.
  void confirm(const std::vector<bytes32>& bundle_names) {
    FullNode& node = world.simulator_scope(0).node();
    const auto in_mempool = [&] {
      return std::any_of(bundle_names.begin(), bundle_names.end(),
                         [&](const bytes32& name) { return node.mempool_manager().get_spendbundle(name).has_value(); });
    };
    for (const bytes32& name : bundle_names) {
      EXPECT_TRUE(wait_for(io, [&] { return node.mempool_manager().get_spendbundle(name).has_value(); }))
          << name.to_string();
    }
    for (int i = 0; i < 5 && in_mempool(); ++i) farm(bytes32(), 1);
    EXPECT_FALSE(in_mempool());
  }

  // The bundles of `w`'s transactions that no block has taken in its view.
  std::set<bytes32> pending_bundles(WalletNodeScope& w) {
    std::set<bytes32> names;
    for (const TransactionRecord& tx : run_task(io, w.node().wallet_state_manager().tx_store->get_all_unconfirmed())) {
      if (tx.spend_bundle) names.insert(tx.spend_bundle->name());
    }
    return names;
  }

  // Runs `push`, which makes `w` push bundles, and confirms what it pushed;
  // answers what `push` answered.
  template <class Push>
  auto confirm_pushed(WalletNodeScope& w, Push push) {
    const std::set<bytes32> before = pending_bundles(w);
    auto result = push();
    std::vector<bytes32> pushed;
    for (const bytes32& name : pending_bundles(w)) {
      if (!before.contains(name)) pushed.push_back(name);
    }
    EXPECT_FALSE(pushed.empty());
    confirm(pushed);
    return result;
  }

  // A sends kSent to B, the bundle reaches the mempool and a block takes it.
  TransactionRecord send_a_to_b() { return send(a(), new_puzzle_hash(b())); }

  // `from` sends kSent (fee kFee) to `to`; the bundle reaches the mempool
  // and a block takes it.
  TransactionRecord send(WalletNodeScope& from, const bytes32& to) {
    WalletStateManager& wsm = from.node().wallet_state_manager();
    auto make = [&]() -> async::Task<TransactionRecord> {
      const async::Mutex::Guard guard = co_await wsm.lock.lock();
      SendOptions options;
      options.fee = uint64(kFee);
      TransactionRecord record =
          co_await main_wallet(from).generate_signed_transaction(guard, uint64(kSent), to, std::move(options));
      co_return record;
    };
    TransactionRecord tx = run_task(io, make());
    run_task(io, main_wallet(from).push_transaction(tx));
    confirm({tx.name});
    return tx;
  }

  boost::asio::io_context io{1};
  SimulatorsAndWallets world;
};

}  // namespace morv::wallet::testing
