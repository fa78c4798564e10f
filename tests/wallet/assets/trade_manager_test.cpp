// The trade manager over real wallet databases and a fake node: making an
// offer (coins, fee, drivers, refusals), taking it in a second wallet into a
// bundle that runs and verifies, and what the chain's answers make of a
// trade.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/assets/tuxa_hooks.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "support/log_capture.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::expect_valid_bundle;
using testing::filled;
using testing::WalletFixture;
using trading::Offer;
using trading::TradeRecord;
using trading::TradeStatus;

constexpr std::uint64_t kCoin = 1'000'000;

// The token wallets and the trade manager are both plugged in through hooks. Without the second
// registration trades() would have no manager to return.
WalletHooks trade_hooks() {
  WalletHooks hooks;
  register_tuxa_wallets(hooks);
  register_trade_manager(hooks);
  return hooks;
}

// A wallet with token wallets and the trade manager; `seed` tells the keys
// of two such wallets apart.
struct TradeFixture : WalletFixture {
  // The seed is all that differs between two fixtures; configuration, constants and hooks are the
  // same, so an offer made in one can be taken in the other.
  explicit TradeFixture(std::uint8_t seed = 1) : WalletFixture(seed, testing::test_config(), test_constants(), trade_hooks()) {}

  TradeManager& trades() { return *trade_manager_of(wsm()); }

  std::shared_ptr<TUXAWallet> token_wallet(const bytes32& asset_id) {
    return run(TUXAWallet::get_or_create_wallet_for_tuxa(wsm(), wsm().main_wallet, asset_id.to_string(),
                                                         std::nullopt));
  }
  // A token coin of `wallet` whose parent is a token coin with its lineage
  // stored.
  Coin give_token(TUXAWallet& wallet, std::uint64_t amount, std::uint32_t height) {
    // The coin is addressed to the token wallet's own first puzzle hash, while its parent wraps an
    // inner hash, filled(0x77), that is made up here.
    const bytes32 ph = puzzle_hash(0, wallet.id().value());
    const bytes32 parent_inner = filled(0x77);
    const Coin parent{next_parent(), puzzles::tuxa_puzzle_hash(wallet.asset_id(), parent_inner), uint64(amount)};
    // The parent's lineage goes in before the coin arrives. Spending a token coin needs proof that
    // its parent was a token of the same asset, and this parent never passed through the wallet.
    run(wallet.add_lineage(parent.name(), LineageProof{parent.parent_coin_info, parent_inner, parent.amount}));
    const Coin coin{parent.name(), ph, uint64(amount)};
    const CoinState s{coin, std::nullopt, uint32(height)};
    // The node learns of the coin before the wallet applies it, so whatever the wallet asks the
    // node about it gets an answer.
    node.add(s);
    if (!apply({s})) throw std::runtime_error("the token coin was not applied");
    return coin;
  }

  // Runs the offer creation under the state manager's lock. The lambda is kept in a local because
  // its coroutine reads the captures through the lambda object, which has to live until run
  // returns.
  TradeRecord make(OfferDict dict, OfferOptions options = OfferOptions()) {
    auto task = [&]() -> async::Task<TradeRecord> {
      const async::Mutex::Guard guard = co_await wsm().lock.lock();
      TradeRecord record = co_await trades().create_offer_for_ids(guard, dict, options);
      co_return record;
    };
    return run(task());
  }
  // Takes an offer the same way, under the lock, with this fixture's peer as the node to ask and
  // the fee as the only option set.
  TradeManager::TakeResult take(trading::OfferPtr offer, std::uint64_t fee) {
    auto task = [&]() -> async::Task<TradeManager::TakeResult> {
      const async::Mutex::Guard guard = co_await wsm().lock.lock();
      TakeOptions options;
      options.fee = uint64(fee);
      TradeManager::TakeResult result = co_await trades().respond_to_offer(guard, offer, peer, options);
      co_return result;
    };
    return run(task());
  }
  // Wallet 1 is the main wallet, hence the default. Coins locked by a pending trade are not part
  // of this figure, which is how the tests see locking.
  std::uint64_t spendable(std::uint32_t wallet_id = 1) {
    return static_cast<std::uint64_t>(
        run(wsm().get_confirmed_spendable_balance_for_wallet(wallet_id, std::nullopt)).value());
  }
  // The trade must exist, since the looked-up optional is dereferenced unchecked.
  TradeStatus status_of(const bytes32& trade_id) { return run(trades().get_trade_by_id(trade_id))->trade_status(); }
};

// The expected text of a refused offer dictionary.
std::string make_error(TradeFixture& w, OfferDict dict, OfferOptions options) {
  // A refusal comes back as its text. An offer that unexpectedly succeeds returns "made", which
  // matches no expected error and so fails the caller's check with a readable message.
  try {
    w.make(std::move(dict), std::move(options));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "made";
}

// Maps an asset id to its puzzle description, which an offer needs when it asks for an asset the
// wallet has no token wallet for.
trading::DriverDict token_driver(const bytes32& asset) {
  trading::DriverDict drivers;
  drivers.set(asset, TUXAWallet::get_puzzle_info(asset));
  return drivers;
}

// One wallet makes an offer and cancels it. Two coins of 1,000,000 are received so that the amount
// plus the fee cannot be met by one of them.
TEST(TradeManager, OwnOfferLocksItsCoinsUntilCancelled) {
  TradeFixture w;
  w.receive(kCoin, 5, 0);
  w.receive(kCoin, 5, 1);
  const bytes32 asset = filled(0x42);
  constexpr std::uint64_t kFeeAmount = 700;

  std::vector<std::string> changes;
  // Collects the names of the state changes as they are announced, so the test can tell when an
  // offer was added or cancelled.
  w.wsm().set_callback([&](const std::string& change, const Json&) { changes.push_back(change); });
  OfferDict dict;
  // Negative amounts are offered and positive ones requested. The main wallet is named by its id,
  // the token by its asset id, since this wallet holds no token wallet for it.
  dict[OfferKey{uint32(1)}] = -static_cast<i128>(kCoin + 10);
  dict[OfferKey{asset}] = 50;
  OfferOptions options;
  options.driver_dict = token_driver(asset);
  options.fee = uint64(kFeeAmount);
  // Validation only stores nothing and locks nothing.
  OfferOptions checking = options;
  checking.validate_only = true;
  // A checked offer still returns a full record with a trade id, which is what makes it possible
  // to look for it in the store and find nothing.
  const TradeRecord checked = w.make(dict, checking);
  EXPECT_FALSE(w.run(w.trades().get_trade_by_id(checked.trade_id)).has_value());
  EXPECT_EQ(std::find(changes.begin(), changes.end(), "offer_added"), changes.end());
  EXPECT_EQ(w.spendable(), 2 * kCoin);

  // The same dictionary is used again, which works only because the validation left both coins
  // free.
  const TradeRecord made = w.make(dict, options);
  EXPECT_NE(std::find(changes.begin(), changes.end(), "offer_added"), changes.end());

  EXPECT_EQ(made.trade_status(), TradeStatus::PENDING_ACCEPT);
  EXPECT_TRUE(made.is_my_offer);
  const trading::OfferPtr offer = Offer::from_bytes(made.offer);
  EXPECT_EQ(offer->name(), made.trade_id);
  // Both coins are needed for amount and fee, and the fee is in the bundle.
  EXPECT_EQ(offer->removals().size(), 2u);
  // Amount and fee come to 1,000,010 + 700 = 1,000,710, more than one coin, so two coins are
  // removed.
  EXPECT_EQ(offer->fees(), static_cast<i128>(kFeeAmount));
  const trading::OfferSummary summary = offer->summary();
  ASSERT_NE(summary.offered.find("zunt"), nullptr);
  // The summary gives offered amounts as positive numbers, although the dictionary had them
  // negative.
  EXPECT_EQ(*summary.offered.find("zunt"), static_cast<i128>(kCoin + 10));
  ASSERT_NE(summary.requested.find(asset.to_string()), nullptr);
  EXPECT_EQ(*summary.requested.find(asset.to_string()), 50);

  // Locked while pending.
  std::vector<bytes32> involved;
  for (const Coin& c : made.coins_of_interest) involved.push_back(c.name());
  std::vector<bytes32> interest = w.run(w.trades().get_coins_of_interest());
  // Both lists are sorted because the order in which the store returns the coins is not part of
  // what is tested.
  std::sort(interest.begin(), interest.end());
  std::sort(involved.begin(), involved.end());
  EXPECT_EQ(interest, involved);
  // Whole coins are locked, not amounts. The offer uses 1,000,710 of 2,000,000, yet the remaining
  // 999,290 cannot be spent either while it is pending.
  EXPECT_EQ(w.spendable(), 0u);
  EXPECT_EQ(w.run(w.trades().get_locked_coins(uint32(1))).size(), 2u);
  EXPECT_TRUE(w.run(w.trades().get_locked_coins(uint32(2))).empty());

  // Cancelling without a spend frees the coins at once.
  w.run(w.trades().cancel_pending_offer(made.trade_id));
  EXPECT_EQ(w.status_of(made.trade_id), TradeStatus::CANCELLED);
  EXPECT_NE(std::find(changes.begin(), changes.end(), "offer_cancelled"), changes.end());
  EXPECT_EQ(w.spendable(), 2 * kCoin);
  // A cancelled trade no longer claims its coins, so looking it up by one of them finds nothing.
  EXPECT_FALSE(w.run(w.trades().get_trade_by_coin(made.coins_of_interest.front())).has_value());
}

// Each dictionary must be refused with the common error prefix, and after all of them the wallet
// must be as it was before.
TEST(TradeManager, RefusedOfferDictionaries) {
  TradeFixture w;
  w.receive(kCoin, 5, 0);
  const bytes32 asset = filled(0x42);
  const std::shared_ptr<TUXAWallet> token = w.token_wallet(asset);
  trading::DriverDict wrong;
  // The driver is filed under asset 0x42 but describes asset 0x43, so it disagrees with the
  // wallet's own description of the token.
  wrong.set(asset, TUXAWallet::get_puzzle_info(filled(0x43)));

  struct Case {
    const char* what;
    OfferDict dict;
    trading::DriverDict drivers;
    std::string error;
  };
  // An empty error means that only the prefix is checked for that case. The oversized offer asks
  // for 2,000,000 from a wallet holding 1,000,000.
  const std::vector<Case> cases = {
      {"a zero amount",
       {{OfferKey{uint32(1)}, -10}, {OfferKey{asset}, 0}},
       {},
       "Error creating offer: You cannot offer nor request 0 amount of something"},
      {"more than the wallet holds",
       {{OfferKey{uint32(1)}, -static_cast<i128>(2 * kCoin)}, {OfferKey{token->id()}, 5}},
       {},
       ""},
      {"a driver that is not the wallet's",
       {{OfferKey{uint32(1)}, -10}, {OfferKey{token->id()}, 5}},
       wrong,
       "Error creating offer: driver_dict specified " + wrong.find(asset)->to_json().dump() + ", was expecting " +
           TUXAWallet::get_puzzle_info(asset).to_json().dump()},
      {"an unknown wallet id", {{OfferKey{uint32(1)}, -10}, {OfferKey{uint32(9)}, 5}}, {}, ""},
  };
  for (const Case& c : cases) {
    OfferOptions options;
    options.driver_dict = c.drivers;
    const std::string error = make_error(w, c.dict, options);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(error.rfind("Error creating offer: ", 0), 0u) << c.what << ": " << error;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  EXPECT_TRUE(w.run(w.trades().get_all_trades()).empty());
  // The full balance shows that no refused offer left a coin locked behind it.
  EXPECT_EQ(w.spendable(), kCoin);
}

TEST(TradeManager, OwnerChangeInDrivers) {
  // Builds a singleton with a metadata layer and, inside that, an ownership layer. Only the owner
  // varies between calls.
  const auto nft = [](const std::string& owner) {
    return puzzles::PuzzleInfo::from_json(Json::parse(
        R"j({"type": "singleton", "launcher_id": "0x)j" + filled(1).to_string() +
        R"j(", "launcher_ph": "0x)j" + filled(2).to_string() +
        R"j(", "also": {"type": "metadata", "metadata": "()", "updater_hash": "0x)j" + filled(3).to_string() +
        R"j(", "also": {"type": "ownership", "owner": ")j" + owner + R"j(", "transfer_program": "()"}}})j"));
  };
  const puzzles::PuzzleInfo token = TUXAWallet::get_puzzle_info(filled(4));
  EXPECT_TRUE(TradeManager::check_for_owner_change_in_drivers(nft("()"), nft("0x" + filled(5).to_string())));
  // The same owner on both sides still counts as a change, so the result must not be read as a
  // comparison of the two owners.
  EXPECT_TRUE(TradeManager::check_for_owner_change_in_drivers(nft("()"), nft("()")));
  // Tokens have no ownership layer. The answer is false when both sides are tokens and also when
  // only one of them is.
  EXPECT_FALSE(TradeManager::check_for_owner_change_in_drivers(token, TUXAWallet::get_puzzle_info(filled(6))));
  EXPECT_FALSE(TradeManager::check_for_owner_change_in_drivers(nft("()"), token));
}

// A's offer of its token for zunt, taken by B.
struct TwoWallets {
  // Members are initialised in the order they are declared, and later ones use earlier ones: the
  // token wallet needs a and the asset, and the token coin needs the token wallet. Reordering them
  // would break the setup.
  TradeFixture a{1};
  TradeFixture b{2};
  bytes32 asset = filled(0x42);
  std::shared_ptr<TUXAWallet> a_token = a.token_wallet(asset);
  Coin token_coin = a.give_token(*a_token, 300, 5);
  // Two coins: a second take needs coins the first did not spend.
  Coin zunt_coin = b.receive(kCoin, 5, 0);
  Coin other_zunt_coin = b.receive(kCoin, 5, 1);

  // The body runs after all members are set up, so the token coin is already among A's coins when
  // they are copied. It is a one-time copy: what is added to A's node later does not reach B's.
  TwoWallets() {
    // B's node knows A's coins.
    for (const auto& [id, state] : a.node.states) b.node.add(state);
  }
  // A offers from its token wallet, named by wallet id, and asks for the price in the main
  // wallet's coin.
  TradeRecord offer(std::uint64_t tokens, std::uint64_t price) {
    OfferDict dict;
    dict[OfferKey{a_token->id()}] = -static_cast<i128>(tokens);
    dict[OfferKey{uint32(1)}] = static_cast<i128>(price);
    return a.make(dict);
  }
};

// Follows one take from start to end: the bundle that is pushed, the records B keeps, the JSON
// form of the trade, and the refusal of a second take.
TEST(TradeManager, TakingMakesAValidBundle) {
  TwoWallets w;
  const TradeRecord made = w.offer(100, 4000);
  // The offer passes through bytes and then its bech32 text, so B works from a decoded copy, as it
  // would with an offer received as text.
  const trading::OfferPtr offer = Offer::from_bech32(Offer::from_bytes(made.offer)->to_bech32());

  // The capture has to exist before the take, because the completed offer is logged during it.
  morv::testing::LogCapture logs(LogLevel::INFO);
  const TradeManager::TakeResult taken = w.b.take(offer, 500);
  EXPECT_TRUE(std::any_of(logs.messages().begin(), logs.messages().end(),
                          [](const std::string& m) { return m.rfind("COMPLETE OFFER: offer1", 0) == 0; }));

  EXPECT_EQ(taken.trade.trade_status(), TradeStatus::PENDING_CONFIRM);
  EXPECT_FALSE(taken.trade.is_my_offer);
  // The trade has two ids: offer_name is the id of the offer as A made it, while trade_id belongs
  // to the completed offer that B put together.
  EXPECT_EQ(taken.trade.offer_name(), made.trade_id);
  ASSERT_TRUE(taken.trade.taken_offer.has_value());
  EXPECT_EQ(*taken.trade.taken_offer, offer->to_bytes());
  EXPECT_EQ(taken.trade.trade_id, Offer::from_bytes(taken.trade.offer)->name());

  // The send record carries the completed bundle, which runs and verifies.
  ASSERT_GE(taken.transactions.size(), 2u);
  const TransactionRecord& push = taken.transactions.front();
  ASSERT_TRUE(push.spend_bundle.has_value());
  EXPECT_EQ(push.name, push.spend_bundle->name());
  EXPECT_EQ(push.wallet_id, uint32(0));
  EXPECT_EQ(push.type, uint32(static_cast<std::uint32_t>(TransactionType::OUTGOING_TRADE)));
  expect_valid_bundle(*push.spend_bundle);
  // A made its offer without a fee, so the 500 that B adds is all the bundle pays.
  EXPECT_EQ(push.spend_bundle->fees(), 500);
  EXPECT_TRUE(w.b.run(w.b.wsm().get_transaction(push.name)).has_value());

  // B gets a token wallet, an incoming record of the tokens and an outgoing
  // one of its zunt, both under the completed offer's id.
  const std::shared_ptr<WalletProtocol> b_token = w.b.run(w.b.wsm().get_wallet_for_asset_id(w.asset.to_string()));
  ASSERT_TRUE(b_token);
  bool incoming = false;
  bool outgoing = false;
  // Starts at 1 because the first record is the push, which was checked above and belongs to no
  // real wallet.
  for (std::size_t i = 1; i < taken.transactions.size(); ++i) {
    const TransactionRecord& r = taken.transactions[i];
    EXPECT_EQ(r.trade_id, taken.trade.trade_id);
    if (r.type == uint32(static_cast<std::uint32_t>(TransactionType::INCOMING_TRADE))) {
      incoming = true;
      EXPECT_EQ(r.wallet_id, b_token->id());
      EXPECT_EQ(r.amount, uint64(100));
    } else if (r.type == uint32(static_cast<std::uint32_t>(TransactionType::OUTGOING_TRADE))) {
      outgoing = true;
      EXPECT_EQ(r.wallet_id, uint32(1));
      EXPECT_EQ(r.amount, uint64(4500));  // the price and the fee
      EXPECT_EQ(r.fee_amount, uint64(500));
    }
  }
  EXPECT_TRUE(incoming);
  EXPECT_TRUE(outgoing);

  // The RPC's form of the trade and back.
  const Json shown = taken.trade.to_json_dict_convenience();
  EXPECT_EQ(shown.at("status").as_string(), "PENDING_CONFIRM");
  EXPECT_EQ(shown.as_object().find("offer"), nullptr);
  EXPECT_EQ(shown.at("summary").at("offered").at(w.asset.to_string()).as_int<int64>(), int64(100));
  EXPECT_EQ(shown.at("summary").at("requested").at("zunt").as_int<int64>(), int64(4000));
  EXPECT_NE(shown.as_object().find("pending"), nullptr);
  // The JSON form leaves the offer's bytes out, so they have to be handed back separately as hex
  // to rebuild an equal trade.
  EXPECT_EQ(TradeRecord::from_json_dict_convenience(shown, to_hex(taken.trade.offer)), taken.trade);

  // A second take of the same offer is refused at storing, with nothing
  // pushed.
  const std::size_t records = w.b.run(w.b.wsm().tx_store->get_all_unconfirmed()).size();
  try {
    w.b.take(offer, 0);
    ADD_FAILURE() << "taken twice";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Trade for this offer already exists.");
  }
  EXPECT_EQ(w.b.run(w.b.wsm().tx_store->get_all_unconfirmed()).size(), records);
  EXPECT_EQ(w.b.run(w.b.trades().get_all_trades()).size(), 1u);
}

// The offer was good when A made it, but its token coin has been spent since. B must find this out
// from its node and refuse before anything is stored.
TEST(TradeManager, TakingASpentOfferStoresNothing) {
  TwoWallets w;
  const TradeRecord made = w.offer(100, 4000);
  // B's node holds its own copy of the coin's state. Adding it again with a spent height of 6
  // replaces the unspent one, while A's node is not touched.
  CoinState spent = w.b.node.states.at(w.token_coin.name());
  spent.spent_height = uint32(6);
  w.b.node.add(spent);
  try {
    w.b.take(Offer::from_bytes(made.offer), 0);
    ADD_FAILURE() << "a spent offer was taken";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "This offer is no longer valid");
  }
  EXPECT_TRUE(w.b.run(w.b.trades().get_all_trades()).empty());
  EXPECT_EQ(w.b.spendable(), 2 * kCoin);
}

// In every case the offered token coin is spent at height 7. The trade's status before that, and
// whether the node knows the offer's additions, decide the outcome.
TEST(TradeManager, TheChainDecidesATrade) {
  struct Case {
    const char* what;
    TradeStatus before;
    bool additions_exist;
    TradeStatus after;
  };
  // Existing additions mean the offer itself went through, which confirms the trade. Without them
  // the coin was spent some other way: a pending cancel becomes cancelled, a taken offer fails,
  // and an own offer keeps its status.
  const std::vector<Case> cases = {
      {"taken own offer", TradeStatus::PENDING_ACCEPT, true, TradeStatus::CONFIRMED},
      {"own offer spent otherwise", TradeStatus::PENDING_ACCEPT, false, TradeStatus::PENDING_ACCEPT},
      {"cancel on chain", TradeStatus::PENDING_CANCEL, false, TradeStatus::CANCELLED},
      {"taken offer lost", TradeStatus::PENDING_CONFIRM, false, TradeStatus::FAILED},
      {"taken offer settled", TradeStatus::PENDING_CONFIRM, true, TradeStatus::CONFIRMED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoWallets w;
    const TradeRecord made = w.offer(100, 4000);
    // The status is written straight to the store, so all cases can start from the same own offer
    // without a real cancel or take.
    w.a.run(w.a.trades().trade_store().set_status(made.trade_id, c.before));
    // A record of the trade, to see which outcomes drop them.
    TransactionRecord record;
    record.confirmed_at_height = uint32(0);
    record.created_at_time = uint64(1);
    record.to_puzzle_hash = filled(9);
    record.amount = uint64(1);
    record.fee_amount = uint64(0);
    record.sent = uint32(0);
    record.wallet_id = uint32(1);
    record.trade_id = made.trade_id;
    record.type = uint32(static_cast<std::uint32_t>(TransactionType::OUTGOING_TRADE));
    // A name of its own lets the check below tell this handmade record from those the trade
    // manager makes.
    record.name = filled(0x99);
    w.a.run(w.a.wsm().add_transaction(record));

    const trading::OfferPtr offer = Offer::from_bytes(made.offer);
    if (c.additions_exist) {
      // Only the node is told about the additions; the trade manager has to ask it for them.
      for (const Coin& addition : offer->additions()) w.a.node.add(CoinState{addition, std::nullopt, uint32(7)});
    }
    // The second field is the spent height and the third the height of creation: created at 5,
    // spent at 7.
    CoinState spent{w.token_coin, uint32(7), uint32(5)};
    w.a.run(w.a.trades().coins_of_interest_farmed(spent, std::nullopt, w.a.peer, nullptr));

    const TradeRecord now = *w.a.run(w.a.trades().get_trade_by_id(made.trade_id));
    EXPECT_EQ(now.trade_status(), c.after);
    const std::vector<TransactionRecord> kept = w.a.run(w.a.wsm().tx_store->get_transactions_by_trade_id(made.trade_id));
    if (c.after == TradeStatus::CONFIRMED) {
      EXPECT_EQ(now.confirmed_at_index, uint32(7));
      if (c.before == TradeStatus::PENDING_ACCEPT) {
        // The trade's own records, confirmed at the height.
        EXPECT_GT(kept.size(), 1u);
        // The handmade record is skipped, so the height is checked on the trade's own records
        // only.
        for (const TransactionRecord& r : kept) {
          if (r.name != record.name) {
            EXPECT_EQ(r.confirmed_at_height, uint32(7));
          }
        }
      }
    } else {
      // Records are dropped in each outcome but a confirmation, including the one where the own
      // offer's status stays as it was.
      EXPECT_TRUE(kept.empty());
    }
  }
}

// The token coin is spent as in the cases above, but its record is gone from A's coin store, so
// the trade cannot be judged. Its status must stay and the log must say so.
TEST(TradeManager, ATradeWithNoKnownCoinsKeepsItsStatus) {
  TwoWallets w;
  const TradeRecord made = w.offer(100, 4000);
  // A restored wallet: the coin store does not know the offer's coins.
  w.a.run(w.a.wsm().coin_store->delete_coin_record(w.token_coin.name()));
  morv::testing::LogCapture logs;
  CoinState spent{w.token_coin, uint32(7), uint32(5)};
  w.a.run(w.a.trades().coins_of_interest_farmed(spent, std::nullopt, w.a.peer, nullptr));
  EXPECT_EQ(w.a.status_of(made.trade_id), TradeStatus::PENDING_ACCEPT);
  // Stops the test here if nothing was logged, because back() on an empty list is undefined.
  ASSERT_FALSE(logs.messages().empty());
  EXPECT_NE(logs.messages().back().find("status kept"), std::string::npos);
}

}  // namespace
}  // namespace morv::wallet
