// Wallets on a simulated chain, as users meet them: two wallet services and
// a simulator in one process on loopback TLS, real wallet and chain
// databases. Farming pays wallet A, A sends zunt to B, and both see the
// transfer; with the simulator trusted (states applied as pushed) and
// untrusted (every state proved against the light chain).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "morv/async/timeout.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "support/service_scopes.hpp"

namespace morv::wallet {
namespace {

using namespace std::chrono_literals;
using morv::testing::run_task;
using morv::testing::SimulatorsAndWallets;
using morv::testing::WalletNodeScope;

constexpr std::uint64_t kSent = 1'000'000'000'000 / 3;
constexpr std::uint64_t kFee = 1'000;

// Drives the loop until `done` holds; false after `timeout`.
bool wait_for(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    run_task(io, async::sleep(50ms));
  }
  return true;
}

struct SendWorld {
  explicit SendWorld(bool trusted)
      : world(io, {.simulator_count = 1, .wallet_count = 2, .trust_simulators = trusted}) {}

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

  // A sends kSent to B, the bundle reaches the mempool and a block takes it.
  TransactionRecord send_a_to_b() {
    const bytes32 to = new_puzzle_hash(b());
    WalletStateManager& wsm = a().node().wallet_state_manager();
    auto make = [&]() -> async::Task<TransactionRecord> {
      const async::Mutex::Guard guard = co_await wsm.lock.lock();
      co_return co_await main_wallet(a()).generate_signed_transaction(guard, uint64(kSent), to,
                                                                      SendOptions{.fee = uint64(kFee)});
    };
    TransactionRecord tx = run_task(io, make());
    run_task(io, main_wallet(a()).push_transaction(tx));
    FullNode& node = world.simulator_scope(0).node();
    EXPECT_TRUE(wait_for(io, [&] { return node.mempool_manager().get_spendbundle(tx.name).has_value(); }));
    farm(bytes32(), 1);
    return tx;
  }

  boost::asio::io_context io{1};
  SimulatorsAndWallets world;
};

class WalletSend : public ::testing::TestWithParam<bool> {};

TEST_P(WalletSend, BothWalletsSeeTheTransfer) {
  SendWorld w(GetParam());
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  const bytes32 ph = w.new_puzzle_hash(w.a());
  w.farm(ph, 3);
  const std::uint64_t funds = w.on_chain(ph);
  ASSERT_GT(funds, kSent + kFee);
  ASSERT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), funds); })) << w.balance(w.a()).to_string();

  const TransactionRecord tx = w.send_a_to_b();
  EXPECT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), funds - kSent - kFee); }))
      << w.balance(w.a()).to_string();
  EXPECT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.b(), kSent); })) << w.balance(w.b()).to_string();
  EXPECT_TRUE(wait_for(w.io, [&] {
    const auto record = run_task(w.io, w.a().node().wallet_state_manager().get_transaction(tx.name));
    return record && record->confirmed;
  }));
  const Balance b = w.balance(w.b());
  EXPECT_EQ(b.unspent_coin_count, uint32(1));
  EXPECT_EQ(b.spendable_balance, uint128(kSent));
}

INSTANTIATE_TEST_SUITE_P(Trust, WalletSend, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Trusted" : "Untrusted"; });

// The transaction history of wallet 1 as (id, confirmed height, amount),
// sorted: what a rebuilt history must reproduce without duplicates.
std::vector<std::tuple<bytes32, std::uint32_t, std::uint64_t>> history(SendWorld& w, WalletNodeScope& scope) {
  std::vector<std::tuple<bytes32, std::uint32_t, std::uint64_t>> out;
  for (const TransactionRecord& r : run_task(w.io, scope.node().wallet_state_manager().get_all_transactions(1))) {
    out.emplace_back(r.name, r.confirmed_at_height.value(), r.amount.value());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WalletRestart, SameBalanceAfterARestartAndAfterAResync) {
  SendWorld w(true);
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  const bytes32 ph = w.new_puzzle_hash(w.a());
  w.farm(ph, 3);
  const std::uint64_t funds = w.on_chain(ph);
  ASSERT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), funds); }));
  w.send_a_to_b();
  const std::uint64_t left = funds - kSent - kFee;
  ASSERT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), left); }));
  const auto before = history(w, w.a());
  ASSERT_FALSE(before.empty());

  // A program restart: the same key, database and balance, before any peer.
  w.a().restart();
  ASSERT_TRUE(w.a().node().logged_in());
  EXPECT_EQ(w.a().node().logged_in_fingerprint(), w.a().fingerprint());
  EXPECT_TRUE(w.confirmed_is(w.a(), left)) << w.balance(w.a()).to_string();
  EXPECT_EQ(history(w, w.a()), before);

  // A resync on startup empties the sync data and rebuilds it from the node.
  run_task(w.io, w.a().node().set_resync_on_startup(w.a().fingerprint()));
  w.a().restart();
  EXPECT_FALSE(load_config(w.a().node().root_path(), std::string(kConfigFileName))["wallet"]["reset_sync_for_fingerprint"]);
  EXPECT_TRUE(w.confirmed_is(w.a(), 0));
  ASSERT_TRUE(w.connect(w.a()));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), left); })) << w.balance(w.a()).to_string();
  EXPECT_TRUE(wait_for(w.io, [&] { return history(w, w.a()) == before; }));
  EXPECT_EQ(history(w, w.a()), before);
}

}  // namespace
}  // namespace morv::wallet
