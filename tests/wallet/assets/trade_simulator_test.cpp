// Offers between two wallet services on an in-process simulator (loopback
// TLS, real wallet and chain databases): A issues a token and offers it for
// zunt, the offer travels as text, B takes it with a fee, and both sides
// settle with their trades CONFIRMED and B holding a token wallet; taking it
// again is refused before anything is pushed. Then the ways an own offer
// ends: a secure cancel keeps its coins locked until the cancel is on
// chain, an insecure one frees them at once (the offer stays takeable), and
// a take that loses the race to the maker's cancel ends FAILED with its
// records gone.
#include <gtest/gtest.h>

#include "issue_test_token.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "wallet/service/send_world.hpp"

namespace morv::wallet {
namespace {

using namespace testing;
using trading::Offer;
using trading::TradeRecord;
using trading::TradeStatus;

constexpr std::uint64_t kIssued = 1000;
constexpr std::uint64_t kOffered = 100;
constexpr std::uint64_t kPrice = 5'000'000;

struct TradeWorld : SendWorld {
  TradeWorld() : SendWorld(true, 2) {}

  WalletStateManager& wsm(WalletNodeScope& w) { return w.node().wallet_state_manager(); }
  TradeManager& trades(WalletNodeScope& w) { return *trade_manager_of(wsm(w)); }

  std::uint64_t token_balance(TUXAWallet& token, bool confirmed) {
    const uint128 b = confirmed ? run_task(io, token.get_confirmed_balance(std::nullopt))
                                : run_task(io, token.get_unconfirmed_balance(std::nullopt));
    return static_cast<std::uint64_t>(b.value());
  }
  bool token_is(TUXAWallet& token, std::uint64_t amount) {
    return token_balance(token, true) == amount && token_balance(token, false) == amount;
  }
  std::uint64_t spendable(WalletNodeScope& w, std::uint32_t wallet_id) {
    return static_cast<std::uint64_t>(
        run_task(io, wsm(w).get_confirmed_spendable_balance_for_wallet(wallet_id, std::nullopt)).value());
  }
  std::shared_ptr<TUXAWallet> token_wallet(WalletNodeScope& w, const std::string& asset_hex) {
    return std::dynamic_pointer_cast<TUXAWallet>(run_task(io, wsm(w).get_wallet_for_asset_id(asset_hex)));
  }
  std::optional<TradeStatus> status_of(WalletNodeScope& w, const bytes32& trade_id) {
    const std::optional<TradeRecord> t = run_task(io, trades(w).get_trade_by_id(trade_id));
    if (!t) return std::nullopt;
    return t->trade_status();
  }
  bool status_is(WalletNodeScope& w, const bytes32& trade_id, TradeStatus status) {
    return wait_for(io, [&] { return status_of(w, trade_id) == status; });
  }

  std::shared_ptr<TUXAWallet> issue_token() {
    return confirm_pushed(a(), [&] { return run_task(io, issue_test_token(wsm(a()), kIssued, "Traded token")); });
  }

  // A's offer: `offered` of its token for `price` zunt.
  TradeRecord make_offer(const TUXAWallet& token, std::uint64_t offered, std::uint64_t price) {
    WalletStateManager& a_wsm = wsm(a());
    OfferDict dict;
    dict[OfferKey{token.id()}] = -static_cast<i128>(offered);
    dict[OfferKey{uint32(1)}] = static_cast<i128>(price);
    auto make = [&]() -> async::Task<TradeRecord> {
      const async::Mutex::Guard guard = co_await a_wsm.lock.lock();
      TradeRecord record = co_await trades(a()).create_offer_for_ids(guard, dict, OfferOptions{});
      co_return record;
    };
    return run_task(io, make());
  }

  TradeManager::TakeResult take(const std::string& text, std::uint64_t fee) {
    WalletStateManager& b_wsm = wsm(b());
    const trading::OfferPtr offer = Offer::from_bech32(text);
    auto respond = [&]() -> async::Task<TradeManager::TakeResult> {
      const async::Mutex::Guard guard = co_await b_wsm.lock.lock();
      TakeOptions options;
      options.fee = uint64(fee);
      TradeManager::TakeResult result =
          co_await trades(b()).respond_to_offer(guard, offer, b().node().get_full_node_peer(), options);
      co_return result;
    };
    return run_task(io, respond());
  }

  std::string offer_text(const TradeRecord& record) { return Offer::from_bytes(record.offer)->to_bech32(); }
};

TEST(TradeOnSimulator, TakeSettlesBothSides) {
  TradeWorld w;
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  const std::uint64_t funds = w.fund_a();
  ASSERT_GT(funds, kIssued + 2 * (kSent + kFee));
  // Two coins for B: the second take below needs one the first did not
  // spend.
  w.send_a_to_b();
  w.send_a_to_b();
  const std::shared_ptr<TUXAWallet> a_token = w.issue_token();
  ASSERT_TRUE(a_token);
  ASSERT_TRUE(wait_for(w.io, [&] { return w.token_is(*a_token, kIssued); }))
      << w.token_balance(*a_token, true) << " " << w.token_balance(*a_token, false);
  const std::uint64_t a_zunt = funds - 2 * (kSent + kFee) - kIssued;
  ASSERT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), a_zunt); })) << w.balance(w.a()).to_string();
  ASSERT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.b(), 2 * kSent); }));

  // A offers; its token coins are locked while the offer is open.
  const TradeRecord made = w.make_offer(*a_token, kOffered, kPrice);
  EXPECT_EQ(made.trade_status(), TradeStatus::PENDING_ACCEPT);
  EXPECT_TRUE(made.is_my_offer);
  EXPECT_EQ(w.spendable(w.a(), a_token->id().value()), 0u);
  const std::string text = w.offer_text(made);

  // B takes it with a fee; taking it a second time is refused at storing,
  // with nothing pushed.
  const TradeManager::TakeResult taken = w.take(text, kFee);
  EXPECT_EQ(taken.trade.trade_status(), TradeStatus::PENDING_CONFIRM);
  EXPECT_EQ(taken.trade.offer_name(), made.trade_id);
  ASSERT_FALSE(taken.transactions.empty());
  const TransactionRecord& push = taken.transactions.front();
  ASSERT_TRUE(push.spend_bundle.has_value());
  EXPECT_EQ(push.name, push.spend_bundle->name());
  try {
    w.take(text, kFee);
    ADD_FAILURE() << "the offer was taken twice";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Trade for this offer already exists.");
  }
  w.confirm({push.name});

  ASSERT_TRUE(w.status_is(w.a(), made.trade_id, TradeStatus::CONFIRMED));
  ASSERT_TRUE(w.status_is(w.b(), taken.trade.trade_id, TradeStatus::CONFIRMED));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.token_is(*a_token, kIssued - kOffered); }));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), a_zunt + kPrice); })) << w.balance(w.a()).to_string();
  EXPECT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.b(), 2 * kSent - kPrice - kFee); }))
      << w.balance(w.b()).to_string();
  std::shared_ptr<TUXAWallet> b_token;
  EXPECT_TRUE(wait_for(w.io, [&] {
    b_token = w.token_wallet(w.b(), a_token->get_asset_id());
    return b_token && w.token_is(*b_token, kOffered);
  }));
  EXPECT_TRUE(run_task(w.io, w.trades(w.a()).get_coins_of_interest()).empty());
}

TEST(TradeOnSimulator, CancelSecurelyInsecurelyAndALostRace) {
  TradeWorld w;
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  ASSERT_GT(w.fund_a(), kIssued + kSent);
  w.send_a_to_b();
  const std::shared_ptr<TUXAWallet> a_token = w.issue_token();
  ASSERT_TRUE(wait_for(w.io, [&] { return w.token_is(*a_token, kIssued); }));
  const std::uint32_t token_id = a_token->id().value();
  WalletStateManager& a_wsm = w.wsm(w.a());

  // Secure: the coins stay locked until the cancel is on chain.
  const TradeRecord secure = w.make_offer(*a_token, kOffered, kPrice);
  auto cancel_safely = [&]() -> async::Task<std::optional<std::vector<TransactionRecord>>> {
    const async::Mutex::Guard guard = co_await a_wsm.lock.lock();
    auto records = co_await w.trades(w.a()).cancel_pending_offer_safely(guard, secure.trade_id, uint64(0));
    co_return records;
  };
  const auto cancel_records = run_task(w.io, cancel_safely());
  ASSERT_TRUE(cancel_records && !cancel_records->empty());
  EXPECT_EQ(w.status_of(w.a(), secure.trade_id), TradeStatus::PENDING_CANCEL);
  EXPECT_EQ(w.spendable(w.a(), token_id), 0u);
  w.confirm({cancel_records->front().name});
  ASSERT_TRUE(w.status_is(w.a(), secure.trade_id, TradeStatus::CANCELLED));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.spendable(w.a(), token_id) == kIssued; }));
  // Its coins are gone: taking it now fails before anything is stored.
  try {
    w.take(w.offer_text(secure), 0);
    ADD_FAILURE() << "a cancelled offer was taken";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "This offer is no longer valid");
  }
  EXPECT_TRUE(run_task(w.io, w.trades(w.b()).get_all_trades()).empty());

  // Insecure: free at once, and the offer can still be taken.
  const TradeRecord insecure = w.make_offer(*a_token, kOffered, kPrice);
  EXPECT_EQ(w.spendable(w.a(), token_id), 0u);
  auto cancel_all = [&]() -> async::Task<std::vector<TransactionRecord>> {
    const async::Mutex::Guard guard = co_await a_wsm.lock.lock();
    std::vector<bytes32> ids{insecure.trade_id};
    auto records = co_await w.trades(w.a()).cancel_pending_offers(guard, ids, uint64(0), false);
    co_return records;
  };
  run_task(w.io, cancel_all());
  EXPECT_EQ(w.status_of(w.a(), insecure.trade_id), TradeStatus::CANCELLED);
  EXPECT_EQ(w.spendable(w.a(), token_id), kIssued);
  const TradeManager::TakeResult late = w.take(w.offer_text(insecure), 0);
  w.confirm({late.transactions.front().name});
  ASSERT_TRUE(w.status_is(w.b(), late.trade.trade_id, TradeStatus::CONFIRMED));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.token_is(*a_token, kIssued - kOffered); }));

  // A lost race: B takes an offer whose coins A's cancel spends first; once
  // the cancel is on chain B's trade is FAILED and its records are deleted.
  const TradeRecord raced = w.make_offer(*a_token, kOffered, kPrice);
  auto cancel_raced = [&]() -> async::Task<std::optional<std::vector<TransactionRecord>>> {
    const async::Mutex::Guard guard = co_await a_wsm.lock.lock();
    auto records = co_await w.trades(w.a()).cancel_pending_offer_safely(guard, raced.trade_id, uint64(kFee));
    co_return records;
  };
  const auto raced_cancel = run_task(w.io, cancel_raced());
  ASSERT_TRUE(raced_cancel && !raced_cancel->empty());
  FullNode& node = w.world.simulator_scope(0).node();
  ASSERT_TRUE(wait_for(w.io, [&] {
    return node.mempool_manager().get_spendbundle(raced_cancel->front().name).has_value();
  }));
  const TradeManager::TakeResult lost = w.take(w.offer_text(raced), 0);
  w.farm(bytes32(), 1);
  ASSERT_TRUE(w.status_is(w.a(), raced.trade_id, TradeStatus::CANCELLED));
  ASSERT_TRUE(w.status_is(w.b(), lost.trade.trade_id, TradeStatus::FAILED));
  EXPECT_TRUE(run_task(w.io, w.wsm(w.b()).tx_store->get_transactions_by_trade_id(lost.trade.trade_id)).empty());
}

}  // namespace
}  // namespace morv::wallet
