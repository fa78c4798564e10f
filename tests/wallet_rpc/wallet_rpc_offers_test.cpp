// The offer routes on an in-process simulator with two wallet services,
// every call through WalletRpcClient: A offers its token for zunt, B reads,
// checks and takes the offer, and both trades confirm; offers refused. Then
// A's trades listed by page, sort and exclusion, counted, and cancelled one
// by one (secure and not) and in batches. Without a full node the routes
// that ask one are refused.

#include <algorithm>

#include <gtest/gtest.h>

#include "morv/wallet/puzzles/settlement_puzzles.hpp"
#include "wallet_rpc/two_wallets.hpp"
#include "wallet_rpc/wallet_rpc_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::object_of;
using testing::TwoRpcWallets;
using trading::Offer;
using trading::TradeRecord;
using trading::TradeStatus;

constexpr std::uint64_t kIssued = 1000;
constexpr std::uint64_t kOffered = 100;
constexpr std::uint64_t kPrice = 5'000'000;
constexpr std::uint64_t kFee = 1'000;

// The text of an offer of one spend of `puzzle`.
std::string offer_spending(const Program& puzzle) {
  const Coin coin{bytes32::from_hexstr(std::string(64, '5')), bytes32(puzzle.get_tree_hash()), uint64(1)};
  const std::array<Program, 0> no_items{};
  const CoinSpend spend{coin, SerializedProgram::from_program(puzzle),
                        SerializedProgram::from_program(Program::list(no_items))};
  return Offer::create({}, SpendBundle{{spend}, bls::G2Element()}, {})->to_bech32();
}

// An offer whose one spend runs the first release of the token layer.
std::string legacy_token_offer() {
  const std::array<Program, 1> args{Program::atom(Bytes{0x01})};
  return offer_spending(puzzles::legacy_tuxa_mod().curry(args));
}

TEST(RpcOffersWithoutAPeer, PeerRoutesRefused) {
  testing::RpcWallet w;
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
  const Json offer = Json(offer_spending(Program::atom(Bytes{0x01})));
  const Json summary = w.call("get_offer_summary", object_of({{"offer", offer}, {"advanced", Json(true)}}));
  EXPECT_TRUE(summary.at("success").as_bool());
  for (const char* route : {"check_offer_validity", "take_offer"}) {
    EXPECT_EQ(w.error(route, object_of({{"offer", offer}})), "No peer connected") << route;
  }
}

class RpcOffersOnSimulator : public ::testing::Test, public TwoRpcWallets {
 protected:
  // A's token wallet holding kIssued once confirmed.
  std::uint32_t issue_token() {
    const std::uint32_t token = run(a->create_new_tuxa_and_wallet(kIssued)).at("wallet_id").as_int<uint32>().value();
    if (!settle_until([&] { return confirmed_is(*a, kIssued, token); })) return 0;
    return token;
  }
  // Funds B from two blocks of its own.
  bool fund_b() {
    const std::string address = run(b->get_next_address(1, true));
    return farm_to(*b, address, 2) && wait_for([&] { return balance(*b, "confirmed_wallet_balance") > 0; });
  }
  std::optional<TradeStatus> status_of(const WalletRpcClient& client, const bytes32& trade_id) {
    return run(client.get_offer(trade_id)).trade_status();
  }
  bool settles_as(const WalletRpcClient& client, const bytes32& trade_id, TradeStatus status) {
    return settle_until([&] { return status_of(client, trade_id) == status; });
  }
  static std::vector<bytes32> ids_of(const std::vector<TradeRecord>& trades) {
    std::vector<bytes32> ids;
    for (const TradeRecord& t : trades) ids.push_back(t.trade_id);
    return ids;
  }
  std::int64_t count(const WalletRpcClient& client, const char* key) {
    return run(client.fetch("get_offers_count", Json(JsonObject{}))).at(key).as_int<int64>().value();
  }
};

TEST_F(RpcOffersOnSimulator, TokenForZuntMadeSummarisedCheckedAndTaken) {
  ASSERT_GT(fund_a(), kIssued);
  ASSERT_TRUE(fund_b());
  const std::uint32_t token = issue_token();
  ASSERT_NE(token, 0u);
  const std::string asset_hex = run(a->get_tuxa_asset_id(token)).to_string();
  const OfferIdAmounts terms{{token, -static_cast<std::int64_t>(kOffered)}, {1u, static_cast<std::int64_t>(kPrice)}};

  // Validation only: no offer, no stored trade.
  const auto [none, checked] = run(a->create_offer_for_ids(terms, std::nullopt, std::nullopt, 0, true));
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(checked.offer.empty());
  EXPECT_EQ(count(*a, "total"), 0);

  const auto [offer, made] = run(a->create_offer_for_ids(terms));
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(made.trade_status(), TradeStatus::PENDING_ACCEPT);
  EXPECT_TRUE(made.is_my_offer);
  EXPECT_EQ(made.trade_id, offer->name());
  EXPECT_EQ(made.offer, offer->to_bytes());

  // B reads what it gives and asks, and finds its coins unspent.
  const auto [id, summary] = run(b->get_offer_summary(offer));
  EXPECT_EQ(id, offer->name());
  EXPECT_EQ(summary.at("offered").at(asset_hex).as_int<uint64>().value(), kOffered);
  EXPECT_EQ(summary.at("requested").at("zunt").as_int<uint64>().value(), kPrice);
  const Json advanced = run(b->get_offer_summary(offer, true)).second;
  EXPECT_EQ(advanced.at("infos").at(asset_hex).at("type").as_string(), "TUXA");
  EXPECT_EQ(advanced.at("fees").as_int<int64>().value(), 0);
  EXPECT_EQ(run(b->check_offer_validity(offer)), std::make_pair(offer->name(), true));

  const TradeRecord taken = run(b->take_offer(offer, kFee));
  EXPECT_EQ(taken.trade_status(), TradeStatus::PENDING_CONFIRM);
  EXPECT_FALSE(taken.is_my_offer);
  EXPECT_EQ(count(*b, "taken_offers_count"), 1);
  EXPECT_EQ(count(*b, "my_offers_count"), 0);
  ASSERT_TRUE(settles_as(*a, made.trade_id, TradeStatus::CONFIRMED));
  ASSERT_TRUE(settles_as(*b, taken.trade_id, TradeStatus::CONFIRMED));

  // Both trades name the offer they are about.
  EXPECT_EQ(run(a->get_offer(made.trade_id, true)).offer, offer->to_bytes());
  EXPECT_EQ(run(b->get_offer(taken.trade_id, true)).offer, offer->to_bytes());
  EXPECT_TRUE(run(b->get_offer(taken.trade_id)).offer.empty());
  EXPECT_FALSE(run(b->check_offer_validity(offer)).second);
  EXPECT_TRUE(wait_for([&] {
    const std::vector<std::uint32_t> tokens = wallets_of(*b, WalletType::TUXA);
    return tokens.size() == 1 && confirmed_is(*b, kOffered, tokens.front());
  }));
  EXPECT_TRUE(wait_for([&] { return confirmed_is(*a, kIssued - kOffered, token); }));

  // Refusals.
  const std::string unknown(64, '7');
  struct Case {
    const char* route;
    Json request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"get_offer", object_of({{"trade_id", Json(unknown)}}), "No trade with trade id: " + unknown},
      {"cancel_offer", object_of({{"trade_id", Json(unknown)}, {"secure", Json(false)}}),
       "No trade with trade id: " + unknown},
      {"cancel_offers", object_of({}), "secure"},
      {"cancel_offers", object_of({{"secure", Json(false)}, {"batch_size", Json(0)}}),
       "batch_size must be at least 1"},
      {"get_offer_summary", object_of({{"offer", Json("offer1garbage")}}), "Invalid Offer"},
      {"get_offer_summary", object_of({{"offer", Json(legacy_token_offer())}}), "TUXA1s are no longer supported"},
      {"create_offer_for_ids", object_of({{"offer", object_of({{"99", Json(-1)}, {"1", Json(5)}})}}),
       "Error creating offer: No wallet with id 99"},
      {"take_offer", object_of({{"offer", Json(offer->to_bech32())}}), "This offer is no longer valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.request.dump());
    EXPECT_EQ(error_of(*b, c.route, c.request), c.error);
  }
}

TEST_F(RpcOffersOnSimulator, TradesPagedSortedCountedAndCancelled) {
  constexpr int kOwnOffers = 14;
  constexpr std::uint64_t kCoin = 10'000'000;
  ASSERT_GT(fund_a(), kOwnOffers * kCoin);
  ASSERT_TRUE(fund_b());
  const std::uint32_t token = issue_token();
  ASSERT_NE(token, 0u);
  const bytes32 asset_id = run(a->get_tuxa_asset_id(token));

  // A's zunt in coins of its own, one per offer.
  const bytes32 own_ph = decode_puzzle_hash(run(a->get_next_address(1, true)));
  std::vector<Addition> coins;
  for (int i = 0; i < kOwnOffers; ++i) coins.push_back(Addition{own_ph, kCoin + i, {}});
  const TransactionRecord split = run(a->send_transaction_multi(1, coins));
  ASSERT_TRUE(settle_after({split.name}));

  // B asks for A's token by its asset id (the default token description)
  // and A takes it: A's one taken trade.
  const auto [b_offer, b_made] =
      run(b->create_offer_for_ids({{1u, -static_cast<std::int64_t>(kPrice)}, {asset_id, 10}}));
  const TradeRecord taken = run(a->take_offer(b_offer));
  ASSERT_TRUE(settles_as(*a, taken.trade_id, TradeStatus::CONFIRMED));
  ASSERT_TRUE(wait_for([&] { return confirmed_is(*a, kIssued - 10, token); }));

  std::vector<bytes32> own;
  for (int i = 0; i < kOwnOffers; ++i) {
    own.push_back(run(a->create_offer_for_ids({{1u, -1'000'000}, {token, 1}})).second.trade_id);
  }
  std::sort(own.begin(), own.end());
  EXPECT_EQ(count(*a, "total"), kOwnOffers + 1);
  EXPECT_EQ(count(*a, "my_offers_count"), kOwnOffers);
  EXPECT_EQ(count(*a, "taken_offers_count"), 1);

  // Pages: pending trades only unless completed ones are asked for; by
  // confirmation height, highest first, then by id; RELEVANCE puts pending
  // trades first.
  std::vector<bytes32> all{taken.trade_id};
  all.insert(all.end(), own.begin(), own.end());
  std::vector<bytes32> all_reversed(all.rbegin(), all.rend());
  struct Page {
    const char* name;
    std::vector<TradeRecord> trades;
    std::vector<bytes32> expected;
  };
  const std::vector<Page> pages = {
      {"pending", run(a->get_all_offers()), own},
      {"completed too", run(a->get_all_offers(0, 50, std::nullopt, false, false, false, false, true)), all},
      {"reversed", run(a->get_all_offers(0, 50, "CONFIRMED_AT_HEIGHT", true, false, false, false, true)),
       all_reversed},
      {"a later page", run(a->get_all_offers(10, 20, std::nullopt, false, false, false, false, true)),
       std::vector<bytes32>(all.begin() + 10, all.end())},
      {"taken only", run(a->get_all_offers(0, 50, std::nullopt, false, false, true, false, true)),
       {taken.trade_id}},
      {"own only", run(a->get_all_offers(0, 50, std::nullopt, false, false, false, true, true)), own},
      {"neither", run(a->get_all_offers(0, 50, std::nullopt, false, false, true, true, true)), {}},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    EXPECT_EQ(ids_of(page.trades), page.expected);
  }
  const std::vector<TradeRecord> relevant =
      run(a->get_all_offers(0, 50, "RELEVANCE", false, false, false, false, true));
  ASSERT_EQ(relevant.size(), all.size());
  EXPECT_EQ(relevant.back().trade_id, taken.trade_id);
  EXPECT_EQ(run(a->get_all_offers(0, 50, "RELEVANCE", true, false, false, false, true)).front().trade_id,
            taken.trade_id);
  // The route's own page is 10 long; with file_contents a taken trade
  // carries the offer it took.
  EXPECT_EQ(run(a->fetch("get_all_offers", Json(JsonObject{}))).at("trade_records").as_array().size(), 10u);
  const std::vector<TradeRecord> with_offers =
      run(a->get_all_offers(0, 1, std::nullopt, false, true, false, false, true));
  ASSERT_EQ(with_offers.size(), 1u);
  EXPECT_EQ(Offer::from_bytes(with_offers[0].offer)->name(), b_offer->name());
  for (const auto& [request, error] : std::vector<std::pair<Json, std::string>>{
           {object_of({{"start", Json(-1)}}), "start must be >= 0"},
           {object_of({{"start", Json(5)}, {"end", Json(2)}}), "start must be less than or equal to end"},
           {object_of({{"sort_key", Json("NAME")}}), "No known sort NAME"},
       }) {
    EXPECT_EQ(error_of(*a, "get_all_offers", request), error);
  }

  // One secure cancel (on chain) and one that only forgets the offer.
  run(a->cancel_offer(own[0], 0, true));
  EXPECT_EQ(status_of(*a, own[0]), TradeStatus::PENDING_CANCEL);
  run(a->cancel_offer(own[1], 0, false));
  EXPECT_EQ(status_of(*a, own[1]), TradeStatus::CANCELLED);
  ASSERT_TRUE(settles_as(*a, own[0], TradeStatus::CANCELLED));

  // Another asset selects none of them; the native currency selects all
  // twelve left, cancelled five at a time although each batch leaves the
  // pending list.
  const Json other = object_of({{"secure", Json(false)}, {"asset_id", Json(std::string(64, '6'))}});
  EXPECT_TRUE(run(a->fetch("cancel_offers", other)).at("success").as_bool());
  EXPECT_EQ(run(a->get_all_offers()).size(), own.size() - 2);
  EXPECT_TRUE(run(a->fetch("cancel_offers", object_of({{"secure", Json(false)}, {"batch_size", Json(5)}})))
                  .at("success")
                  .as_bool());
  EXPECT_TRUE(run(a->get_all_offers()).empty());
  for (std::size_t i = 2; i < own.size(); ++i) EXPECT_EQ(status_of(*a, own[i]), TradeStatus::CANCELLED) << i;
  EXPECT_EQ(count(*a, "total"), kOwnOffers + 1);
}

}  // namespace
}  // namespace morv::wallet
