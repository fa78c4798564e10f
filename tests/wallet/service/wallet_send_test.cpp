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

#include "morv/util/config.hpp"
#include "wallet/service/send_world.hpp"

namespace morv::wallet {
namespace {

using namespace testing;

class WalletSend : public ::testing::TestWithParam<bool> {};

TEST_P(WalletSend, BothWalletsSeeTheTransfer) {
  const bool trusted = GetParam();
  SendWorld w(trusted);
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  for (WalletNodeScope* wallet : {&w.a(), &w.b()}) {
    for (const auto& link : wallet->server().get_connections(NodeType::FULL_NODE))
      EXPECT_EQ(wallet->node().is_trusted(link), trusted);
  }
  const std::uint64_t funds = w.fund_a();
  ASSERT_GT(funds, kSent + kFee) << w.balance(w.a()).to_string();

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
  const std::uint64_t funds = w.fund_a();
  ASSERT_GT(funds, kSent + kFee) << w.balance(w.a()).to_string();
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
  // The flag is cleared once used.
  YAML::Node config = load_config(w.a().node().root_path(), std::string(kConfigFileName));
  EXPECT_FALSE(config["wallet"]["reset_sync_for_fingerprint"]);
  EXPECT_TRUE(w.confirmed_is(w.a(), 0));
  ASSERT_TRUE(w.connect(w.a()));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), left); })) << w.balance(w.a()).to_string();
  EXPECT_TRUE(wait_for(w.io, [&] { return history(w, w.a()) == before; }));
  EXPECT_EQ(history(w, w.a()), before);
}

}  // namespace
}  // namespace morv::wallet
