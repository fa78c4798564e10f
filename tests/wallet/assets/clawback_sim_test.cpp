// Clawback payments between two wallet services on a simulated chain, as
// users meet them: A pays B with a 60 s clawback and takes one payment
// back, B's early claim is refused and goes through once the chain's
// timestamps pass the lock, a third payment is claimed automatically, and
// the records survive a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morv/wallet/assets/clawback.hpp"
#include "morv/wallet/puzzles/clawback_puzzle.hpp"
#include "wallet/service/send_world.hpp"

namespace morv::wallet {
namespace {

using testing::kFee;
using testing::SendWorld;
using testing::wait_for;
using morv::testing::run_task;

constexpr std::uint64_t kLock = 60;
constexpr std::uint64_t kPaid = 1'000'000'000;

async::Task<TransactionRecord> send_with_clawback(WalletStateManager* wsm, std::uint64_t amount, bytes32 to) {
  const async::Mutex::Guard guard = co_await wsm->lock.lock();
  SendOptions options;
  options.fee = uint64(kFee);
  options.puzzle_decorator_override =
      std::vector<Json>{Json::parse(R"({"decorator": "CLAWBACK", "clawback_timelock": )" + std::to_string(kLock) + "}")};
  TransactionRecord record =
      co_await wsm->main_wallet->generate_signed_transaction(guard, uint64(amount), to, std::move(options));
  co_return record;
}

async::Task<std::vector<bytes32>> claim(WalletStateManager* wsm, Coin coin, ClawbackMetadata terms) {
  const async::Mutex::Guard guard = co_await wsm->lock.lock();
  std::vector<std::pair<Coin, ClawbackMetadata>> coins{{coin, terms}};
  std::vector<bytes32> ids = co_await spend_clawback_coins(*wsm, guard, std::move(coins), uint64(0));
  co_return ids;
}

struct ClawbackPayment {
  Coin coin;
  ClawbackMetadata terms;
};

struct ClawbackSim : SendWorld {
  ClawbackSim() : SendWorld(true) {}

  WalletStateManager& wsm(testing::WalletNodeScope& w) { return w.node().wallet_state_manager(); }
  FullNode& node() { return world.simulator_scope(0).node(); }
  bool in_mempool(const bytes32& id) { return node().mempool_manager().get_spendbundle(id).has_value(); }

  std::optional<WalletCoinRecord> coin_record(testing::WalletNodeScope& w, const bytes32& id) {
    return run_task(io, wsm(w).coin_store->get_coin_record(id));
  }
  std::optional<TransactionRecord> tx_record(testing::WalletNodeScope& w, const bytes32& id) {
    return run_task(io, wsm(w).tx_store->get_transaction_record(id));
  }
  bool spent_on_chain(const Coin& coin) {
    const std::optional<CoinRecord> record = run_task(io, node().coin_store().get_coin_record(coin.name()));
    return record && record->spent();
  }
  bool spent_for_both(const Coin& coin) {
    return wait_for(io, [&] {
      const auto in_a = coin_record(a(), coin.name());
      const auto in_b = coin_record(b(), coin.name());
      return in_a && in_a->spent && in_b && in_b->spent;
    });
  }

  // A pays B `kPaid` with the clawback; both wallets have recorded the
  // coin once a block takes it.
  std::optional<ClawbackPayment> pay() {
    const bytes32 to = new_puzzle_hash(b());
    TransactionRecord tx = run_task(io, send_with_clawback(&wsm(a()), kPaid, to));
    run_task(io, main_wallet(a()).push_transaction(tx));
    if (!wait_for(io, [&] { return in_mempool(tx.name); })) return std::nullopt;
    farm(bytes32(), 1);
    const ClawbackMetadata terms{uint64(kLock), tx.spend_bundle->coin_spends.at(0).coin.puzzle_hash, to};
    const bytes32 ph =
        puzzles::create_merkle_puzzle_hash(kLock, terms.sender_puzzle_hash, terms.recipient_puzzle_hash);
    const auto coin = std::find_if(tx.additions.begin(), tx.additions.end(),
                                   [&](const Coin& c) { return c.puzzle_hash == ph; });
    if (coin == tx.additions.end()) return std::nullopt;
    if (!wait_for(io, [&] { return coin_record(a(), coin->name()) && coin_record(b(), coin->name()); })) {
      return std::nullopt;
    }
    return ClawbackPayment{*coin, terms};
  }

  // Farms transaction blocks until B's light chain shows `seconds` past
  // the timestamp of `coin`'s block.
  bool pass_time_for(const Coin& coin, std::uint64_t seconds) {
    const std::uint32_t height = coin_record(b(), coin.name())->confirmed_block_height.value();
    const std::uint64_t start = run_task(io, wsm(b()).wallet_node.get_timestamp_for_height(uint32(height))).value();
    for (int i = 0; i < 30; ++i) {
      const std::optional<uint64> latest = wsm(b()).wallet_node.latest_timestamp();
      if (latest && latest->value() >= start + seconds) return true;
      const std::uint32_t peak = node().blockchain().get_peak()->height.value();
      farm(bytes32(), 1);
      wait_for(io, [&] {
        const auto h = wsm(b()).wallet_node.light_chain_peak_height();
        return h && *h > peak;
      });
    }
    return false;
  }

  // (type, confirmed) of B's clawback records.
  std::vector<std::pair<std::uint32_t, bool>> clawback_history(testing::WalletNodeScope& w) {
    std::vector<std::pair<std::uint32_t, bool>> out;
    for (const TransactionRecord& r : run_task(io, wsm(w).get_all_transactions(1))) {
      const auto type = static_cast<TransactionType>(r.type.value());
      if (type == TransactionType::INCOMING_CLAWBACK_RECEIVE || type == TransactionType::INCOMING_CLAWBACK_SEND ||
          type == TransactionType::OUTGOING_CLAWBACK) {
        out.emplace_back(r.type.value(), r.confirmed);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ClawbackSimulation, ClawBackClaimAndAutoClaim) {
  ClawbackSim w;
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  ASSERT_GT(w.fund_a(), 3 * (kPaid + kFee));

  // A takes the first payment back at once.
  const std::optional<ClawbackPayment> first = w.pay();
  ASSERT_TRUE(first);
  EXPECT_EQ(w.tx_record(w.b(), first->coin.name())->type.value(),
            enum_value(TransactionType::INCOMING_CLAWBACK_RECEIVE));
  EXPECT_EQ(w.tx_record(w.a(), first->coin.name())->type.value(), enum_value(TransactionType::INCOMING_CLAWBACK_SEND));
  const std::vector<bytes32> back = run_task(w.io, claim(&w.wsm(w.a()), first->coin, first->terms));
  ASSERT_EQ(back.size(), 1u);
  ASSERT_TRUE(wait_for(w.io, [&] { return w.in_mempool(back[0]); }));
  w.farm(bytes32(), 1);
  ASSERT_TRUE(w.spent_for_both(first->coin));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.tx_record(w.a(), first->coin.name())->confirmed; }));

  // B's claim of the second is refused while the lock holds...
  const std::optional<ClawbackPayment> second = w.pay();
  ASSERT_TRUE(second);
  const std::vector<bytes32> early = run_task(w.io, claim(&w.wsm(w.b()), second->coin, second->terms));
  ASSERT_EQ(early.size(), 1u);
  ASSERT_TRUE(wait_for(w.io, [&] {
    const auto r = w.tx_record(w.b(), early[0]);
    return r && !r->sent_to.empty();
  }));
  const TransactionRecord refused = *w.tx_record(w.b(), early[0]);
  EXPECT_EQ(std::get<2>(refused.sent_to.at(0)), std::optional<std::string>("ASSERT_SECONDS_RELATIVE_FAILED"));
  EXPECT_FALSE(w.in_mempool(early[0]));
  // ...and goes through once the chain's timestamps pass it.
  ASSERT_TRUE(w.pass_time_for(second->coin, kLock));
  const std::vector<bytes32> late = run_task(w.io, claim(&w.wsm(w.b()), second->coin, second->terms));
  ASSERT_EQ(late.size(), 1u);
  ASSERT_TRUE(wait_for(w.io, [&] { return w.in_mempool(late[0]); }));
  w.farm(bytes32(), 1);
  ASSERT_TRUE(w.spent_for_both(second->coin));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.b(), kPaid); })) << w.balance(w.b()).to_string();

  // The third is claimed by B's wallet itself after a new peak.
  run_task(w.io, w.b().node().set_auto_claim(AutoClaimSettings{true, uint64(0), uint64(0), uint16(50)}));
  const std::optional<ClawbackPayment> third = w.pay();
  ASSERT_TRUE(third);
  // B pushes the claim on a peak after the lock passed, in the background;
  // blocks are farmed until one has taken it (one may already have).
  ASSERT_TRUE(w.pass_time_for(third->coin, kLock));
  for (int i = 0; i < 10 && !w.spent_on_chain(third->coin); ++i) {
    w.farm(bytes32(), 0);
    wait_for(w.io, [&] { return w.spent_on_chain(third->coin) || w.node().mempool_manager().mempool().size() > 0; },
             std::chrono::seconds(20));
  }
  EXPECT_TRUE(w.spent_for_both(third->coin));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.b(), 2 * kPaid); })) << w.balance(w.b()).to_string();

  // Both histories hold every clawback record, confirmed, after a restart.
  const auto b_history = w.clawback_history(w.b());
  const auto a_history = w.clawback_history(w.a());
  EXPECT_EQ(std::count(b_history.begin(), b_history.end(),
                       std::pair<std::uint32_t, bool>{enum_value(TransactionType::INCOMING_CLAWBACK_RECEIVE), true}),
            3);
  EXPECT_EQ(std::count(b_history.begin(), b_history.end(),
                       std::pair<std::uint32_t, bool>{enum_value(TransactionType::OUTGOING_CLAWBACK), true}),
            2);
  for (testing::WalletNodeScope* scope : {&w.a(), &w.b()}) scope->restart();
  EXPECT_EQ(w.clawback_history(w.b()), b_history);
  EXPECT_EQ(w.clawback_history(w.a()), a_history);
}

}  // namespace
}  // namespace morv::wallet
