// NFTs in offers, over real wallet databases and fake nodes: royalty
// arithmetic, and trades of NFTs with royalties made by one wallet and taken
// by another into a bundle that runs and verifies, with the royalties paid.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/util/errors.hpp"
#include "morv/wallet/assets/nft_hooks.hpp"
#include "morv/wallet/assets/nft_trading.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/assets/tuxa_hooks.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/puzzles/settlement_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::expect_valid_bundle;
using testing::filled;
using testing::WalletFixture;
using trading::Offer;
using trading::TradeRecord;

// Funds the taking wallet in one coin; the zunt price in these trades is 1000, so this covers
// price and royalties with plenty left.
constexpr std::uint64_t kZunt = 1'000'000;

// ---- royalty arithmetic ----

TEST(NftRoyaltyCalculation, ExactFlooredShares) {
  // Held in 128 bits so that the expected value below, about 2^64 times 2^16, is computed without
  // wrapping.
  constexpr u128 kMax64 = 0xFFFF'FFFF'FFFF'FFFFull;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::uint16_t>> royalties;  // asset, percentage
    std::vector<std::pair<std::string, i128>> fungibles;
    std::vector<std::vector<u128>> expected;  // per royalty asset, per fungible asset
  };
  // Percentages are in hundredths of a percent, and each amount is first divided by the number of
  // royalty NFTs. For 1000 shared by two NFTs each share is 500: 500 * 500 / 10000 = 25, and 500 *
  // 250 / 10000 = 12.5, floored to 12. For 99 tokens at 3 %, 99 * 300 / 10000 = 2.97 gives 2.
  const std::vector<Case> cases = {
      {"two NFTs at 5 % and 2.5 % share 1000", {{"a", 500}, {"b", 250}}, {{"zunt", 1000}}, {{25}, {12}}},
      {"an offered (negative) amount counts whole", {{"a", 500}}, {{"zunt", -1000}}, {{50}}},
      {"two fungible assets", {{"a", 300}}, {{"zunt", 1000}, {"tok", 99}}, {{30, 2}}},
      {"a royalty below one unit is 0", {{"a", 1}}, {{"zunt", 9999}}, {{0}}},
      {"2^64 - 1 at 655.35 % is exact", {{"a", 65535}}, {{"zunt", static_cast<i128>(kMax64)}},
       {{kMax64 * 65535 / 10000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trading::InsertionMap<std::string, std::pair<std::string, std::uint16_t>> royalties;
    for (const auto& [asset, percentage] : c.royalties) royalties.set(asset, {"address of " + asset, percentage});
    // Filled in the order of the case, because the payments are compared by position with the
    // case's fungible assets.
    trading::InsertionMap<std::string, i128> fungibles;
    for (const auto& [asset, amount] : c.fungibles) fungibles.set(asset, amount);
    const auto out = NFTWallet::royalty_calculation(royalties, fungibles);
    // Fatal on a mismatch, like the two checks in the loop, since the code after them dereferences
    // and indexes the result.
    ASSERT_EQ(out.size(), c.royalties.size());
    for (std::size_t i = 0; i < c.royalties.size(); ++i) {
      const std::vector<RoyaltyPayment>* payments = out.find(c.royalties[i].first);
      ASSERT_NE(payments, nullptr);
      ASSERT_EQ(payments->size(), c.fungibles.size());
      for (std::size_t j = 0; j < c.fungibles.size(); ++j) {
        EXPECT_EQ((*payments)[j].asset, c.fungibles[j].first);
        EXPECT_EQ((*payments)[j].address, "address of " + c.royalties[i].first);
        // A failed EXPECT_TRUE does not show the two amounts, so the NFT and asset indices are
        // streamed to tell which pair differed.
        EXPECT_TRUE((*payments)[j].amount == c.expected[i][j]) << i << " " << j;
      }
    }
  }
}

// ---- trades ----

WalletHooks nft_trade_hooks() {
  WalletHooks hooks;
  register_tuxa_wallets(hooks);
  register_nft_wallets(hooks);
  // Needed by trades(), which dereferences the manager that trade_manager_of finds on the wallet
  // state manager.
  register_trade_manager(hooks);
  return hooks;
}

// One trading party: a wallet with its own keys, databases and fake node. Maker and taker are two
// instances with different seeds, so what one party's node knows has to be copied to the other by
// hand.
struct NftTradeFixture : WalletFixture {
  explicit NftTradeFixture(std::uint8_t seed)
      : WalletFixture(seed, testing::test_config(), test_constants(), nft_trade_hooks()) {
    // Made up front because give_nft adds coins straight to this wallet instead of letting the
    // classifier create one.
    nft = run(NFTWallet::create_new_nft_wallet(wsm(), wsm().main_wallet, std::nullopt, std::nullopt));
  }

  TradeManager& trades() { return *trade_manager_of(wsm()); }

  // An NFT of ours (key `index`) with the royalty transfer program, its eve
  // coin unspent.
  NFTCoinInfo give_nft(std::uint32_t index, const bytes32& royalty_ph, std::uint16_t percentage) {
    // The launcher's coin id doubles as the NFT id, so the fresh parent is what keeps the NFTs of
    // one wallet apart.
    const Coin launcher{next_parent(), puzzles::singleton_launcher_hash(), uint64(1)};
    const bytes32 launcher_id = launcher.name();
    const Program p2 = puzzles::puzzle_for_pk(wsm().get_public_key_unhardened(index));
    // The empty owner means no DID holds the NFT. The percentage and royalty puzzle hash are built
    // into the puzzle here, so they are part of the coin's puzzle hash below.
    const Program inner = puzzles::create_ownership_layer_puzzle(launcher_id, Bytes{}, p2, percentage, royalty_ph);
    puzzles::NftMetadataFields fields;
    fields.data_uris = {"https://n/" + std::to_string(index)};
    const Program full = puzzles::create_full_puzzle(launcher_id, puzzles::metadata_program(fields),
                                                     puzzles::nft_metadata_updater_default_hash(), inner);
    const Coin coin{launcher_id, bytes32(full.get_tree_hash()), uint64(1)};
    // The parent of an eve coin is the launcher, which has no inner puzzle; the proof therefore
    // carries the launcher's own parent and amount, with no inner puzzle hash.
    const LineageProof lineage{launcher.parent_coin_info, std::nullopt, uint64(1)};
    run(nft->add_coin(coin, launcher_id, full, lineage, uint32(3), std::nullopt, uint32(4)));
    // add_coin fills the wallet's side; the fake node has to be told of the same coin separately,
    // unspent and at the same height.
    node.add(CoinState{coin, std::nullopt, uint32(4)});
    return *run(nft->get_nft(launcher_id));
  }

  std::shared_ptr<TUXAWallet> token_wallet(const bytes32& asset_id) {
    return run(TUXAWallet::get_or_create_wallet_for_tuxa(wsm(), wsm().main_wallet, asset_id.to_string(),
                                                         std::nullopt));
  }
  // A token coin whose parent's lineage is stored.
  Coin give_token(TUXAWallet& wallet, std::uint64_t amount) {
    const bytes32 ph = puzzle_hash(0, wallet.id().value());
    const bytes32 parent_inner = filled(0x77);
    // The parent wears the same token's outer puzzle around an arbitrary inner hash, so that the
    // lineage proof stored next really describes the coin's parent.
    const Coin parent{next_parent(), puzzles::tuxa_puzzle_hash(wallet.asset_id(), parent_inner), uint64(amount)};
    // Stored before the coin is applied, so the proof is already in place when the wallet learns
    // of the child.
    run(wallet.add_lineage(parent.name(), LineageProof{parent.parent_coin_info, parent_inner, parent.amount}));
    const Coin coin{parent.name(), ph, uint64(amount)};
    const CoinState s{coin, std::nullopt, uint32(5)};
    node.add(s);
    // Throws instead of asserting, because gtest's fatal assertions work only in functions that
    // return void.
    if (!apply({s})) throw std::runtime_error("the token coin was not applied");
    return coin;
  }

  TradeRecord make(OfferDict dict, OfferOptions options = OfferOptions()) {
    // The lambda captures by reference, which holds here because run finishes the coroutine before
    // this function returns. The guard stays alive across the await, so the wallet lock is held
    // for the whole creation of the offer.
    auto task = [&]() -> async::Task<TradeRecord> {
      const async::Mutex::Guard guard = co_await wsm().lock.lock();
      TradeRecord record = co_await trades().create_offer_for_ids(guard, dict, options);
      co_return record;
    };
    return run(task());
  }
  TradeManager::TakeResult take(trading::OfferPtr offer) {
    auto task = [&]() -> async::Task<TradeManager::TakeResult> {
      const async::Mutex::Guard guard = co_await wsm().lock.lock();
      // Same locking pattern as make, but the taker also passes its peer.
      TradeManager::TakeResult result = co_await trades().respond_to_offer(guard, offer, peer, TakeOptions{});
      co_return result;
    };
    return run(task());
  }

  std::shared_ptr<NFTWallet> nft;
};

// The trade prices the spend of an NFT names in its owner change.
std::vector<std::pair<std::uint64_t, bytes32>> trade_prices_of(const CoinSpend& spend) {
  // The spend has to be one of an NFT: the result of uncurry is dereferenced without a check.
  const puzzles::UncurriedNFT nft = *puzzles::UncurriedNFT::uncurry(uncurry_puzzle(spend.puzzle_reveal.to_program()));
  const Program p2_solution = nft.get_innermost_solution(spend.solution.to_program());
  std::vector<std::pair<std::uint64_t, bytes32>> prices;
  // Runs the innermost puzzle alone, with the solution stripped of its outer layers, to get the
  // raw conditions. The walk ends at the list's terminator, which is not a pair.
  for (Program c = nft.p2_puzzle.run(p2_solution); c.listp(); c = c.rest()) {
    const Program condition = c.first();
    if (condition.first() != Program::integer(puzzles::kChangeOwnerOpcode)) continue;
    // The condition reads (opcode, new owner, trade prices, ...), so the third element is the list
    // of (amount, settlement puzzle hash) pairs. An empty list adds nothing.
    for (Program p = condition.rest().rest().first(); p.listp(); p = p.rest()) {
      prices.emplace_back(static_cast<std::uint64_t>(p.first().first().as_int64()),
                          bytes32(p.first().rest().first().as_atom()));
    }
  }
  return prices;
}

// A makes an offer of royalty NFTs for zunt (and tokens); B takes it. The
// completed bundle runs and verifies: the NFTs' transfer programs find their
// royalties announced by B's royalty settlement spends, and the royalty
// puzzle hashes get them.
TEST(NftRoyaltyTrade, TakenOffersPayTheRoyalties) {
  const bytes32 royalty_a = filled(0xa1);
  const bytes32 royalty_b = filled(0xb1);
  const bytes32 asset = filled(0x42);
  struct Nft {
    bytes32 royalty_ph;
    std::uint16_t percentage;
  };
  struct Case {
    std::string name;
    std::vector<Nft> nfts;
    std::uint64_t price;
    std::uint64_t token_price;  // 0: no tokens requested
    // An entry listed twice means two separate coins of that amount.
    std::vector<std::pair<bytes32, std::uint64_t>> zunt_royalties;  // paid to (puzzle hash, amount)
    std::vector<std::pair<bytes32, std::uint64_t>> token_royalties;
    std::size_t trade_prices;  // per NFT spend
    bool chained;              // duplicates paid through a second settlement coin
  };
  // In the last case 1000 * 9 / 10000 = 0.9 floors to 0, so the NFT spend names no price and no
  // royalty coin is expected.
  const std::vector<Case> cases = {
      {"one NFT at 5 % for 1000", {{royalty_a, 500}}, 1000, 0, {{royalty_a, 50}}, {}, 1, false},
      {"one NFT at 5 % for 1000 and 500 tokens", {{royalty_a, 500}}, 1000, 500, {{royalty_a, 50}},
       {{royalty_a, 25}}, 2, false},
      {"two NFTs at 5 % and 2.5 % share 1000", {{royalty_a, 500}, {royalty_b, 250}}, 1000, 0,
       {{royalty_a, 25}, {royalty_b, 12}}, {}, 1, false},
      {"two identical royalties", {{royalty_a, 500}, {royalty_a, 500}}, 1000, 0, {{royalty_a, 25}, {royalty_a, 25}},
       {}, 1, true},
      {"a royalty below one unit is no trade price", {{royalty_a, 9}}, 1000, 0, {}, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh wallets for each case, so coins and offers of one case cannot be picked up by the
    // next.
    NftTradeFixture a(1);
    NftTradeFixture b(2);
    b.receive(kZunt, 5, 0);
    std::shared_ptr<TUXAWallet> a_token;
    if (c.token_price > 0) {
      a_token = a.token_wallet(asset);
      // Twice the price leaves room for the royalty on top: with 500 requested and 25 in
      // royalties, 525 of the 1000 tokens are needed.
      b.give_token(*b.token_wallet(asset), 2 * c.token_price);
    }
    OfferDict dict;
    std::vector<NFTCoinInfo> held;
    for (std::size_t i = 0; i < c.nfts.size(); ++i) {
      held.push_back(a.give_nft(static_cast<std::uint32_t>(i), c.nfts[i].royalty_ph, c.nfts[i].percentage));
      // Signs are from the maker's side: negative is given away, positive is asked for.
      dict[OfferKey{held.back().nft_id}] = -1;
    }
    // Wallet id 1 is the main wallet, so this key asks for zunt; the token is asked for by the id
    // of its own wallet.
    dict[OfferKey{uint32(1)}] = static_cast<i128>(c.price);
    if (a_token) dict[OfferKey{a_token->id()}] = static_cast<i128>(c.token_price);
    const TradeRecord made = a.make(dict);
    // Sent through its text form and back, so the taker works on what survives encoding, including
    // the drivers checked below.
    const trading::OfferPtr offer = Offer::from_bech32(Offer::from_bytes(made.offer)->to_bech32());
    // The NFTs go without owner, and name their trade prices.
    for (const NFTCoinInfo& info : held) {
      const puzzles::PuzzleInfo* driver = offer->driver_dict().find(info.nft_id);
      ASSERT_NE(driver, nullptr);
      EXPECT_TRUE(is_royalty_nft(*driver));
      const auto spend = std::find_if(offer->coin_spends().begin(), offer->coin_spends().end(),
                                      [&](const CoinSpend& cs) { return cs.coin == info.coin; });
      ASSERT_NE(spend, offer->coin_spends().end());
      const auto prices = trade_prices_of(*spend);
      EXPECT_EQ(prices.size(), c.trade_prices);
      if (!prices.empty()) {
        // The price is split evenly over the NFTs: 1000 for two gives 500 in each spend. Just the
        // first entry, the zunt one, is compared; a token price is covered by the count above.
        EXPECT_EQ(prices[0], std::make_pair(c.price / c.nfts.size(), puzzles::offer_mod_hash()));
      }
    }

    // B's node is a separate fake and would otherwise know nothing of the coins A offers.
    for (const auto& [id, state] : a.node.states) b.node.add(state);
    const TradeManager::TakeResult taken = b.take(offer);
    // A reference into the take result, which therefore has to stay alive until the end of the
    // case.
    const SpendBundle& bundle = *taken.transactions.front().spend_bundle;
    EXPECT_NO_THROW(expect_valid_bundle(bundle));

    // What the royalty puzzle hashes get, in zunt and in tokens.
    const std::vector<Coin> additions = bundle.additions();
    const auto paid = [&](const bytes32& ph, std::uint64_t amount) {
      return std::count_if(additions.begin(), additions.end(),
                           [&](const Coin& coin) { return coin.puzzle_hash == ph && coin.amount == uint64(amount); });
    };
    for (const auto& [ph, amount] : c.zunt_royalties) {
      // Counts how often the pair occurs in the case, so two identical royalties of 25 must show
      // up as two coins, not one matched twice.
      const auto expected = std::count(c.zunt_royalties.begin(), c.zunt_royalties.end(), std::make_pair(ph, amount));
      EXPECT_EQ(paid(ph, amount), expected) << amount;
    }
    for (const auto& [ph, amount] : c.token_royalties) {
      // Token royalties are paid to the royalty puzzle hash wrapped in the token's outer puzzle,
      // so the bare hash would not match.
      EXPECT_EQ(paid(puzzles::tuxa_puzzle_hash(asset, ph), amount), 1) << amount;
    }
    // With no royalties listed the loops above check nothing, so this makes sure that the royalty
    // address gets no coin of any amount.
    if (c.zunt_royalties.empty()) {
      EXPECT_EQ(std::count_if(additions.begin(), additions.end(),
                              [&](const Coin& coin) { return coin.puzzle_hash == royalty_a; }),
                0);
    }
    // With duplicates, the royalty coin forwards their total to a second
    // settlement coin, which pays them.
    const std::vector<Coin> removals = bundle.removals();
    // A coin's id comes from its parent, puzzle hash and amount, so one coin cannot create two
    // equal payments; the second needs another parent. The chain shows as a spent settlement coin
    // whose parent is also a spent settlement coin.
    const bool forwarded = std::any_of(removals.begin(), removals.end(), [&](const Coin& coin) {
      return coin.puzzle_hash == puzzles::offer_mod_hash() &&
             std::any_of(removals.begin(), removals.end(), [&](const Coin& parent) {
               return parent.name() == coin.parent_coin_info && parent.puzzle_hash == puzzles::offer_mod_hash();
             });
    });
    EXPECT_EQ(forwarded, c.chained);
  }
}

// Offers a wallet refuses to make, with the texts callers see.
TEST(NftRoyaltyTrade, RefusedOffers) {
  NftTradeFixture a(1);
  NftTradeFixture b(2);
  b.receive(kZunt, 5, 0);
  const NFTCoinInfo full_royalty = a.give_nft(0, filled(0xa1), 10000);
  // B does not hold these NFTs, so their puzzle descriptions are taken from A's wallet and handed
  // over with the request.
  trading::DriverDict drivers;
  drivers.set(full_royalty.nft_id, a.run(a.nft->get_puzzle_info(full_royalty.nft_id)));
  const bytes32 token = filled(0x43);
  drivers.set(token, TUXAWallet::get_puzzle_info(token));

  // Buying a 100 % royalty NFT for zunt pays the whole price in royalties.
  OfferDict buy;
  buy[OfferKey{full_royalty.nft_id}] = 1;
  // At 10000 hundredths of a percent the royalty is 1000 * 10000 / 10000 = 1000, exactly the
  // amount offered.
  buy[OfferKey{uint32(1)}] = -1000;
  OfferOptions options;
  options.driver_dict = drivers;
  try {
    b.make(buy, options);
    // Without this the test would pass silently if the offer were made.
    ADD_FAILURE() << "made";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Error creating offer: Amount offered and amount paid in royalties are equal");
  }

  // Tokens the wallet has no wallet for.
  const NFTCoinInfo wanted = a.give_nft(1, filled(0xa1), 500);
  // At 5 % the royalty on 500 tokens is 25, so the refusal above does not apply and the missing
  // wallet is what stops the offer.
  drivers.set(wanted.nft_id, a.run(a.nft->get_puzzle_info(wanted.nft_id)));
  // Keyed by asset id rather than by OfferKey, because make_nft1_offer is called directly, without
  // the trade manager.
  trading::InsertionMap<trading::AssetId, i128> dict;
  dict.set(wanted.nft_id, 1);
  dict.set(token, -500);
  // Takes its inputs as parameters and captures nothing: by-value parameters live in the
  // coroutine's own frame.
  auto task = [](WalletStateManager* wsm, trading::InsertionMap<trading::AssetId, i128> dict,
                 trading::DriverDict drivers) -> async::Task<std::string> {
    const async::Mutex::Guard guard = co_await wsm->lock.lock();
    // Three outcomes stay distinguishable: this text for a null offer without an exception,
    // another for a real offer, and the exception's text for a refusal.
    std::string error = "made";
    try {
      const trading::OfferPtr made = co_await NFTWallet::make_nft1_offer(*wsm, guard, std::move(dict), std::move(drivers), uint64(0),
                                                                   std::nullopt, std::nullopt, false);
      if (made) error = "made an offer";
    } catch (const ValueError& e) {
      error = e.what();
    }
    co_return error;
  };
  // B never opened a wallet for this token, and the message has to name its id.
  EXPECT_EQ(b.run(task(&b.wsm(), dict, drivers)), "Did not have asset ID " + token.to_string() + " to offer");
}

}  // namespace
}  // namespace morv::wallet
