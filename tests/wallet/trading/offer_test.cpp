/*
 * Builds maker, taker and NFT spends with the wallet puzzle builders and checks offers from
 * creation to completed bundle. A side first derives a nonce from its coins, then turns the
 * requested payments into announcements, and its spend asserts those while paying into the
 * settlement puzzle. Offer::aggregate joins the sides, and to_valid_spend adds the settlement
 * spends that make the announcements, after which the bundle is run with signatures. Further tests
 * cover the amounts reported, refusals, the byte and text forms, cancellation coins and the old
 * settlement puzzle.
 */
#include "morv/wallet/trading/offer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "morv/types/coin_as_list.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/outer_puzzles.hpp"
#include "morv/wallet/puzzles/settlement_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "wallet/puzzles/bundle_runner.hpp"
#include "wallet/trading/test_helpers.hpp"

namespace morv::trading {
namespace {

using helpers::error_of;
using helpers::filled;

using namespace morv::puzzles;
using wallet::LineageProof;
using wallet::Payment;

Program conditions(std::vector<Program> items) { return Program::list(items); }

struct Party {
  bls::PrivateKey synthetic_sk;
  Program puzzle;
  bytes32 ph;
};

// The same seed gives the same party. The puzzle is built from the plain public key, but
// signatures are made with the synthetic key, which is therefore the only secret kept.
Party party(std::uint8_t seed) {
  const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed));
  return {calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash()), puzzle_for_pk(sk.get_g1()),
          puzzle_hash_for_pk(sk.get_g1())};
}

// The conditions travel in the solution as a delegated puzzle, so one puzzle serves whatever a
// test wants the coin to do. An empty list is allowed: the coin is spent, creates nothing, and its
// whole amount counts as fee.
CoinSpend standard_spend(const Party& p, const Coin& coin, std::vector<Program> items) {
  return CoinSpend{coin, SerializedProgram::from_program(p.puzzle),
                   SerializedProgram::from_program(solution_for_conditions(conditions(std::move(items))))};
}

SpendBundle bundle_of(std::vector<CoinSpend> spends) {
  SpendBundle b;
  b.coin_spends = std::move(spends);
  return b;
}

// The receiver's puzzle hash is also the only memo, which serves as the hint; the completion test
// looks for it in the settlement spend.
Payment pay(const bytes32& ph, std::uint64_t amount) { return Payment{ph, uint64(amount), {Bytes(ph.begin(), ph.end())}}; }

// A maker (native coins), a taker (token coins) and an NFT, each spend built
// with the puzzle builders and drivers as the wallets build them.
class Offers : public ::testing::Test {
 protected:
  const Party maker = party(5);
  const Party taker = party(6);
  const Bytes additional_data = Bytes(32, 0xcd);

  // Only its hash matters in these tests, as the asset id. The token coins come with lineage
  // proofs, so the program itself does not have to run.
  const Program tail = genesis_by_coin_id_mod().curry(std::vector<Program>{Program::atom(filled(0x42))});
  const bytes32 asset_id = bytes32(tail.get_tree_hash());
  // Read back from a finished token puzzle instead of written by hand. It describes the token
  // layer and not what is inside, which is why the same info can later be wrapped around the
  // settlement puzzle.
  const PuzzleInfo token_info = *match_puzzle(wallet::uncurry_puzzle(construct_tuxa_puzzle(tuxa_mod(), asset_id, taker.puzzle)));

  const bytes32 launcher_id = filled(0x77);
  // Part of the NFT's puzzle hash, so the check for the taker's new NFT has to use this same
  // value.
  const Program metadata = Program::list(std::vector<Program>{
      Program::cons(Program::text("u"), Program::list(std::vector<Program>{Program::text("https://example.invalid/nft")}))});
  const Program nft_maker_puzzle = create_full_puzzle(launcher_id, metadata, nft_metadata_updater_default_hash(), maker.puzzle);
  const PuzzleInfo nft_info = *match_puzzle(wallet::uncurry_puzzle(nft_maker_puzzle));

  const Coin maker_coin{filled(1), maker.ph, uint64(1000)};

  // Holds both keys, so a single run can sign for either side or for a joined bundle.
  std::map<bytes48, bls::PrivateKey> keys() const {
    return {{bytes48(maker.synthetic_sk.get_g1().to_bytes()), maker.synthetic_sk},
            {bytes48(taker.synthetic_sk.get_g1().to_bytes()), taker.synthetic_sk}};
  }
  testing::BundleRun run(const SpendBundle& bundle) const { return testing::run_signed(bundle, keys(), additional_data); }

  DriverDict drivers(std::initializer_list<std::pair<bytes32, PuzzleInfo>> items) const {
    DriverDict d;
    for (const auto& [k, v] : items) d.set(k, v);
    return d;
  }

  // The maker gives `give` native grints of its 1000-grint coin into
  // settlement and asks for `requested`; the rest is change.
  OfferPtr native_offer(std::uint64_t give, const PlainRequestedPayments& requested, const DriverDict& d,
                        std::uint64_t fee = 0) const {
    // The nonce is taken from the coins being spent, which ties the requested payments to this one
    // coin. It must be known before the announcements below can be computed.
    const RequestedPayments notarized = Offer::notarize_payments(requested, std::vector<Coin>{maker_coin});
    // give + fee must not exceed 1000, since the change is computed with unsigned numbers. For
    // give = 300 and no fee, 300 goes to settlement and 700 comes back.
    std::vector<Program> items{make_create_coin_condition(Offer::ph(), give),
                               make_create_coin_condition(maker.ph, 1000 - give - fee)};
    // These assertions protect the maker: its coin can be spent only in a bundle where the
    // settlement puzzle announces exactly the requested payments.
    for (const Announcement& a : Offer::calculate_announcements(notarized, d))
      items.push_back(make_assert_puzzle_announcement(a.name()));
    return Offer::create(notarized, bundle_of({standard_spend(maker, maker_coin, items)}), d);
  }

  // A token coin of the taker's (amount `amount`) with a token parent.
  std::pair<Coin, LineageProof> taker_token(std::uint64_t amount, std::uint8_t seed) const {
    // Parent and child share the puzzle hash and the amount, so the lineage proof can be written
    // from the parent's own fields, with the taker's hash as inner puzzle. Coins of equal amount
    // need different seeds, or they would be the same coin.
    const bytes32 ph = tuxa_puzzle_hash(asset_id, taker.ph);
    const Coin parent{filled(seed), ph, uint64(amount)};
    return {Coin{parent.name(), ph, uint64(amount)}, LineageProof{parent.parent_coin_info, taker.ph, parent.amount}};
  }

  // The taker's token coins, each (amount, seed, what it pays into
  // settlement; the rest goes back to the taker), asking for `requested`.
  struct TokenCoin {
    std::uint64_t amount;
    std::uint8_t seed;
    std::uint64_t give;
  };
  OfferPtr token_offer(std::vector<TokenCoin> coins, const PlainRequestedPayments& requested,
                       const DriverDict& d) const {
    // The coins are gathered in a loop of their own because the nonce covers all of them, and the
    // conditions of the first one already depend on it.
    std::vector<Coin> held;
    std::vector<LineageProof> lineages;
    for (const TokenCoin& t : coins) {
      auto [c, l] = taker_token(t.amount, t.seed);
      held.push_back(c);
      lineages.push_back(l);
    }
    const RequestedPayments notarized = Offer::notarize_payments(requested, held);
    std::vector<SpendableTUXA> spendables;
    for (std::size_t i = 0; i < held.size(); ++i) {
      std::vector<Program> items;
      // A zero part creates no coin at all. With 120 held and 100 given there are two outputs, 100
      // into settlement and 20 back; with 150 held and given there is only the first.
      if (coins[i].give > 0) items.push_back(make_create_coin_condition(Offer::ph(), coins[i].give));
      if (coins[i].amount > coins[i].give)
        items.push_back(make_create_coin_condition(taker.ph, coins[i].amount - coins[i].give));
      // One coin is enough to carry the assertions: the token spends are tied together as one
      // ring, so the others cannot go through without it.
      if (i == 0) {
        for (const Announcement& a : Offer::calculate_announcements(notarized, d))
          items.push_back(make_assert_puzzle_announcement(a.name()));
      }
      SpendableTUXA s{held[i], asset_id, taker.puzzle, solution_for_conditions(conditions(items))};
      // The lineage must be the one of the coin at the same index, which holds because both lists
      // were filled in the same loop.
      s.lineage_proof = lineages[i];
      spendables.push_back(s);
    }
    return Offer::create(notarized, unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), spendables), d);
  }

  // The maker's NFT (a singleton around the state layer around its standard
  // puzzle), spent into settlement, with its parent's spend for the lineage.
  OfferPtr nft_offer(const PlainRequestedPayments& requested, const DriverDict& d) const {
    // Grandparent, parent and NFT have the same owner and state, so one puzzle hash serves all
    // three coins.
    const bytes32 nft_ph(nft_maker_puzzle.get_tree_hash());
    const Coin grandparent{filled(0x31), nft_ph, uint64(1)};
    const Coin parent{grandparent.name(), nft_ph, uint64(1)};
    const Coin nft{parent.name(), nft_ph, uint64(1)};
    const Program keep = solution_for_conditions(conditions({make_create_coin_condition(maker.ph, 1)}));
    // The coin and its parent's spend reach the driver as hex in the solver, where the lineage
    // proof is worked out from them. The closure fixes the NFT's info and the maker's puzzle,
    // leaving what differs between the spends.
    const auto solve = [&](const Coin& coin, const CoinSpend& parent_spend, const Program& inner_solution) {
      puzzles::InfoMap facts;
      facts.set("coin", "0x" + to_hex(coin.to_bytes()));
      facts.set("parent_spend", "0x" + to_hex(parent_spend.to_bytes()));
      return solve_puzzle(nft_info, Solver(std::move(facts)), maker.puzzle, inner_solution);
    };
    // The grandparent's spend only serves as the parent's lineage.
    const CoinSpend grandparent_spend{grandparent, SerializedProgram::from_program(nft_maker_puzzle),
                                      SerializedProgram::from_program(Program())};
    // Built only as lineage for the NFT's spend: neither this spend nor the grandparent's goes
    // into the offer.
    const CoinSpend parent_spend{parent, SerializedProgram::from_program(nft_maker_puzzle),
                                 SerializedProgram::from_program(solve(parent, grandparent_spend, keep))};

    // The nonce comes from the NFT coin alone, as it is the only coin this offer spends.
    const RequestedPayments notarized = Offer::notarize_payments(requested, std::vector<Coin>{nft});
    // The amount has to stay odd for the singleton to continue, so 1 goes in and 1 goes out.
    std::vector<Program> items{make_create_coin_condition(Offer::ph(), 1, std::vector<Bytes>{Bytes(Offer::ph().begin(), Offer::ph().end())})};
    for (const Announcement& a : Offer::calculate_announcements(notarized, d))
      items.push_back(make_assert_puzzle_announcement(a.name()));
    const CoinSpend spend{nft, SerializedProgram::from_program(nft_maker_puzzle),
                          SerializedProgram::from_program(
                              solve(nft, parent_spend, solution_for_conditions(conditions(std::move(items)))))};
    return Offer::create(notarized, bundle_of({spend}), d);
  }

  PlainRequestedPayments request(const AssetId& asset, std::vector<Payment> payments) const {
    PlainRequestedPayments r;
    r.set(asset, std::move(payments));
    return r;
  }

  // Maker: 300 grints for 200 tokens. Taker: 200 tokens for `ask` grints.
  std::pair<OfferPtr, OfferPtr> native_for_tokens(std::uint64_t ask) const {
    // Both sides get the same driver info, since aggregation refuses offers that disagree on it.
    // The tokens come from one coin of 500, of which 300 return to the taker.
    const DriverDict d = drivers({{asset_id, token_info}});
    return {native_offer(300, request(asset_id, {pay(maker.ph, 200)}), d),
            token_offer({{500, 1, 200}}, request(std::nullopt, {pay(taker.ph, ask)}), d)};
  }
};

// Gives a pointer into the result, valid only while that result lives, or null when the coin was
// not spent. The conditions must be present, so check the run for errors before calling it; the
// same goes for creates.
const Spend* spend_of(const GeneratorResult& r, const bytes32& coin_id) {
  for (const Spend& s : r.conditions->spends)
    if (s.coin_id == coin_id) return &s;
  return nullptr;
}

// Looks at the outputs of every spend in the bundle, so it shows that a coin is created but not by
// which spend.
bool creates(const GeneratorResult& r, const bytes32& ph, std::uint64_t amount) {
  for (const Spend& s : r.conditions->spends)
    for (const auto& c : s.create_coin)
      if (std::get<0>(c) == ph && std::get<1>(c) == amount) return true;
  return false;
}

// Checks what Offer::create refuses and, with the "no error" cases, where the refusals stop. The
// bundles are not signed, and the costly ones create far more than their single grint, so neither
// signatures nor balance are tested at this stage.
TEST_F(Offers, ConstructionRefusals) {
  const DriverDict d = drivers({{asset_id, token_info}});
  const SpendBundle plain = bundle_of({standard_spend(maker, maker_coin, {make_create_coin_condition(maker.ph, 1000)})});
  RequestedPayments duplicate;
  // The same payment with the same nonce twice; the variant further down changes only the nonce
  // and is refused as well.
  duplicate.set(std::nullopt, {NotarizedPayment{pay(maker.ph, 5), filled(9)}, NotarizedPayment{pay(maker.ph, 5), filled(9)}});
  RequestedPayments token_request;
  token_request.set(asset_id, {NotarizedPayment{pay(maker.ph, 5), filled(9)}});
  RequestedPayments same_payment_other_nonce;
  same_payment_other_nonce.set(std::nullopt,
                               {NotarizedPayment{pay(maker.ph, 5), filled(9)}, NotarizedPayment{pay(maker.ph, 5), filled(8)}});

  // CREATE_COIN has a fixed cost of 1,800,000: 3100 of them are over half a
  // block, 6110 leave less than 2,000,000 of it.
  const auto spend_of_puzzle = [&](const Program& puzzle, std::uint8_t seed) {
    // The coin's puzzle hash is taken from the puzzle, so coin and reveal agree. The seed becomes
    // the parent, which makes two coins with the same puzzle distinct.
    return CoinSpend{Coin{filled(seed), bytes32(puzzle.get_tree_hash()), uint64(1)},
                     SerializedProgram::from_program(puzzle), SerializedProgram()};
  };
  const auto creating = [&](std::uint64_t n) {
    std::vector<Program> many;
    // The amounts 1 to n keep the outputs apart, as equal outputs of one spend would be the same
    // coin.
    for (std::uint64_t i = 0; i < n; ++i) many.push_back(make_create_coin_condition(maker.ph, i + 1));
    return Program::cons(Program::integer(1), conditions(many));  // (q . conditions)
  };
  // 3100 creations cost 5,580,000,000. One such spend passes and two, at 11,160,000,000, do not,
  // so the cost is added up over the bundle.
  const Program costly = creating(3100);
  const auto costly_spend = [&](std::uint8_t seed) { return spend_of_puzzle(costly, seed); };
  // 6110 creations cost 10,998,000,000, so what remains is too little for the 3,905,200 of the
  // next spend. This covers the cost of running a puzzle, as opposed to the cost of creating
  // coins.
  const CoinSpend nearly_a_block = spend_of_puzzle(creating(6110), 4);
  // (c (pubkey_for_exp (q . 1)) (c (pubkey_for_exp (q . 1)) (c (pubkey_for_exp (q . 1)) ()))):
  // a run of 3,905,200 that creates nothing.
  const CoinSpend expensive_run = spend_of_puzzle(
      Program::fromhex("ff04ffff21ffff010180ffff04ffff21ffff010180ffff04ffff21ffff010180ff80808080"), 5);

  struct Case {
    const char* what;
    RequestedPayments requested;
    SpendBundle bundle;
    DriverDict drivers;
    std::string error;
  };
  // Each expensive spend also appears alone and passes, which shows that the refusals come from
  // the sum and not from the spend.
  const std::vector<Case> cases = {
      {"duplicate payments", duplicate, plain, d, "Bundle has duplicate requested payments"},
      {"no driver", token_request, plain, {}, "Offer does not have enough driver information about the requested payments"},
      {"a coin spent twice", {}, bundle_of({plain.coin_spends[0], plain.coin_spends[0]}), d,
       "Bundle spends the same coin more than once"},
      {"over a block", {}, bundle_of({costly_spend(1), costly_spend(2)}), d,
       "Error code: BLOCK_COST_EXCEEDS_MAX compute_additions for CoinSpend"},
      // Payments are told apart without their nonces.
      {"same payment, other nonce", same_payment_other_nonce, plain, d, "Bundle has duplicate requested payments"},
      {"one costly spend", {}, bundle_of({costly_spend(1)}), d, "no error"},
      {"a run past what is left", {}, bundle_of({nearly_a_block, expensive_run}), d,
       "Error code: BLOCK_COST_EXCEEDS_MAX compute_additions for CoinSpend"},
      {"that run alone", {}, bundle_of({expensive_run}), d, "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { Offer::create(c.requested, c.bundle, c.drivers); }), c.error);
  }
  // The text alone does not show the type, so this repeats the case to check the error code and
  // the message as callers would read them.
  try {
    Offer::create({}, bundle_of({costly_spend(1), costly_spend(2)}), d);
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.code(), Err::BLOCK_COST_EXCEEDS_MAX);
    EXPECT_EQ(e.error_msg(), "compute_additions for CoinSpend");
  }

  // A spend that cannot run is kept, with no additions.
  const Program fails = Program::list(std::vector<Program>{Program::integer(8)});  // (x)
  const CoinSpend failing{Coin{filled(3), bytes32(fails.get_tree_hash()), uint64(7)},
                          SerializedProgram::from_program(fails), SerializedProgram()};
  const OfferPtr o = Offer::create({}, bundle_of({failing, plain.coin_spends[0]}), {});
  // The one addition is the 1000 that the plain spend creates.
  EXPECT_EQ(o->additions().size(), 1u);
  EXPECT_TRUE(o->additions_of(failing.coin.name()).empty());
  // Fees are what goes in less what comes out: 7 + 1000 in, 1000 out. The coin that fails to run
  // still counts as an input.
  EXPECT_EQ(o->fees(), 7);
}

// Looks at half a trade, 300 native grints offered for 200 tokens, where nothing has been paid to
// the maker yet.
TEST_F(Offers, AnalysesOfOneSide) {
  const auto [mine, theirs] = native_for_tokens(300);
  // Offered coins are guessed from the settlement outputs.
  const AssetCoins& offered = mine->get_offered_coins();
  ASSERT_EQ(offered.size(), 1u);
  ASSERT_TRUE(offered.contains(std::nullopt));
  EXPECT_EQ(offered.at(std::nullopt), (std::vector<Coin>{Coin{maker_coin.name(), Offer::ph(), uint64(300)}}));
  const std::vector<Coin>& token_coins = theirs->get_offered_coins().at(asset_id);
  ASSERT_EQ(token_coins.size(), 1u);
  // A token settlement coin is not locked to the bare settlement hash but to the token puzzle
  // around it.
  EXPECT_EQ(token_coins[0].puzzle_hash, tuxa_puzzle_hash(asset_id, Offer::ph()));
  EXPECT_EQ(token_coins[0].amount.value(), 200u);

  EXPECT_EQ(mine->get_offered_amounts().at(std::nullopt), 300);
  EXPECT_EQ(mine->get_requested_amounts().at(asset_id), 200);
  // Offered less requested for each asset: no tokens are offered, so 0 - 200 = -200, while 300
  // native grints are asked for by nobody.
  const AssetAmounts arbitrage = mine->arbitrage();
  ASSERT_EQ(arbitrage.size(), 2u);
  EXPECT_EQ(arbitrage.items()[0], (std::pair<AssetId, i128>{asset_id, -200}));  // requested first
  EXPECT_EQ(arbitrage.items()[1], (std::pair<AssetId, i128>{std::nullopt, 300}));
  // A negative entry means a request is not covered, so the offer is not valid. An arbitrage
  // puzzle hash does not help, as the next check shows.
  EXPECT_FALSE(mine->is_valid());
  EXPECT_EQ(error_of([&] { mine->to_valid_spend(filled(1)); }), "Offer is currently incomplete");

  const OfferSummary s = mine->summary();
  EXPECT_EQ(s.offered.items(), (std::vector<std::pair<std::string, i128>>{{"zunt", 300}}));
  EXPECT_EQ(s.requested.items(), (std::vector<std::pair<std::string, i128>>{{asset_id.to_string(), 200}}));
  // The summary gives driver info for the token only; native coins have no entry.
  ASSERT_EQ(s.infos.size(), 1u);
  EXPECT_EQ(s.infos.items()[0].first, asset_id.to_string());
  EXPECT_EQ(s.infos.items()[0].second.type(), "TUXA");
  EXPECT_EQ(theirs->summary().offered.items()[0].first, asset_id.to_string());

  EXPECT_EQ(mine->get_involved_coins(), std::vector<Coin>{maker_coin});
  EXPECT_EQ(mine->get_primary_coins(), std::vector<Coin>{maker_coin});
  // The settlement coin does not exist before the offer runs, so it is traced back to the coin in
  // the bundle that already does.
  EXPECT_EQ(mine->get_root_removal(offered.at(std::nullopt)[0]), maker_coin);
  EXPECT_EQ(error_of([&] { mine->get_root_removal(Coin{filled(9), filled(9), uint64(1)}); }),
            "The specified coin is not a coin in this bundle");
  EXPECT_EQ(mine->get_cancellation_coins(), std::vector<Coin>{maker_coin});
  // 1000 in, and 300 plus 700 out.
  EXPECT_EQ(mine->fees(), 0);
}

TEST_F(Offers, PendingAmounts) {
  const DriverDict d = drivers({{asset_id, token_info}});
  // Two settlement coins from one root count the root's additions once.
  const PlainRequestedPayments wants = request(asset_id, {pay(maker.ph, 200)});
  const RequestedPayments notarized = Offer::notarize_payments(wants, std::vector<Coin>{maker_coin});
  // 100 + 200 + 600 = 900 out of 1000, leaving 100 that no output accounts for.
  std::vector<Program> items{make_create_coin_condition(Offer::ph(), 100), make_create_coin_condition(Offer::ph(), 200),
                             make_create_coin_condition(maker.ph, 600)};
  const OfferPtr two = Offer::create(notarized, bundle_of({standard_spend(maker, maker_coin, items)}), d);
  ASSERT_EQ(two->get_offered_coins().at(std::nullopt).size(), 2u);
  // Counting the root once for each settlement coin would give 1800 here. The missing 100 is
  // reported as "unknown".
  EXPECT_EQ(two->get_pending_amounts().items(), (std::vector<std::pair<std::string, i128>>{{"zunt", 900}, {"unknown", 100}}));
  EXPECT_EQ(two->get_primary_coins(), std::vector<Coin>{maker_coin});

  const OfferPtr no_fee = native_offer(300, wants, d);
  // 300 and 700 use up the coin, so there is no "unknown" entry.
  EXPECT_EQ(no_fee->get_pending_amounts().items(), (std::vector<std::pair<std::string, i128>>{{"zunt", 1000}}));
}

// The amounts match exactly, 300 for 300 and 200 for 200, so no arbitrage puzzle hash is needed
// and both makers' assertions must hold in one signed run.
TEST_F(Offers, CompletionPaysBothSides) {
  const auto [mine, theirs] = native_for_tokens(300);
  const std::shared_ptr<const Offer> both[] = {mine, theirs};
  const OfferPtr joined = Offer::aggregate(both);
  // The inputs are unchanged; the aggregate has both sides' requests.
  EXPECT_EQ(mine->requested_payments().size(), 1u);
  EXPECT_EQ(joined->requested_payments().size(), 2u);
  EXPECT_EQ(joined->coin_spends().size(), mine->coin_spends().size() + theirs->coin_spends().size());
  EXPECT_TRUE(joined->is_valid());

  const SpendBundle valid = joined->to_valid_spend();
  EXPECT_EQ(valid.coin_spends.size(), joined->coin_spends().size() + 2);  // one settlement coin per asset
  const testing::BundleRun r = run(valid);
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  EXPECT_TRUE(r.signature_ok);
  EXPECT_TRUE(creates(r.result, tuxa_puzzle_hash(asset_id, maker.ph), 200));
  EXPECT_TRUE(creates(r.result, taker.ph, 300));
  // The settlement spend keeps the payment's memos (the receiver's hint).
  const Spend* settle = spend_of(r.result, joined->get_offered_coins().at(std::nullopt)[0].name());
  ASSERT_NE(settle, nullptr);
  // Exactly one output means the settlement coin pays the taker and leaves nothing over.
  ASSERT_EQ(settle->create_coin.size(), 1u);
  EXPECT_EQ(std::get<2>(settle->create_coin[0]), Bytes(taker.ph.begin(), taker.ph.end()));

  // Without the settlement spends the makers' assertions fail.
  const testing::BundleRun partial = run(joined->bundle());
  EXPECT_TRUE(partial.result.error);
}

TEST_F(Offers, CompletionWithArbitrage) {
  const auto [mine, theirs] = native_for_tokens(250);  // the taker asks for 50 less than is given
  const std::shared_ptr<const Offer> both[] = {mine, theirs};
  const OfferPtr joined = Offer::aggregate(both);
  // 300 given less 250 asked leaves 50. The token side comes out even and is still listed, with 0.
  EXPECT_EQ(joined->arbitrage().at(std::nullopt), 50);
  EXPECT_EQ(joined->arbitrage().at(asset_id), 0);
  EXPECT_TRUE(joined->is_valid());
  // Being valid is not enough to complete: the surplus needs a destination, and the call refuses
  // instead of leaving it unassigned.
  EXPECT_EQ(error_of([&] { joined->to_valid_spend(); }), "An arbitrage puzzle hash is needed to complete this offer");

  const testing::BundleRun r = run(joined->to_valid_spend(filled(0xab)));
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  EXPECT_TRUE(creates(r.result, filled(0xab), 50));
  EXPECT_TRUE(creates(r.result, taker.ph, 250));

  // Asking for more than is given is not valid.
  const auto [mine2, greedy] = native_for_tokens(301);
  const std::shared_ptr<const Offer> short_of[] = {mine2, greedy};
  EXPECT_FALSE(Offer::aggregate(short_of)->is_valid());
}

TEST_F(Offers, CompletionWithTokenRingAndNft) {
  // The maker gives its NFT for 200 tokens; the taker gives 250 tokens, from
  // two coins that each pay into a settlement coin, for the NFT. The two
  // settlement coins are solved as one ring (each the other's sibling) and
  // the 50 tokens left over go to the arbitrage puzzle hash.
  const DriverDict d = drivers({{asset_id, token_info}, {launcher_id, nft_info}});
  const OfferPtr nft_side = nft_offer(request(asset_id, {pay(maker.ph, 200)}), d);
  // 150 from the first coin and 100 from the second make 250; the other 20 of the second coin
  // return to the taker.
  const OfferPtr token_side = token_offer({{150, 1, 150}, {120, 2, 100}}, request(launcher_id, {pay(taker.ph, 1)}), d);
  EXPECT_EQ(nft_side->get_offered_coins().at(launcher_id).size(), 1u);
  EXPECT_EQ(nft_side->summary().offered.items()[0].first, launcher_id.to_string());
  EXPECT_EQ(token_side->get_offered_coins().at(asset_id).size(), 2u);

  const std::shared_ptr<const Offer> both[] = {nft_side, token_side};
  const OfferPtr joined = Offer::aggregate(both);
  ASSERT_TRUE(joined->is_valid());
  // 250 given less 200 requested.
  EXPECT_EQ(joined->arbitrage().at(asset_id), 50);
  const testing::BundleRun r = run(joined->to_valid_spend(filled(0xab)));
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  EXPECT_TRUE(r.signature_ok);
  EXPECT_TRUE(creates(r.result, tuxa_puzzle_hash(asset_id, maker.ph), 200));
  EXPECT_TRUE(creates(r.result, tuxa_puzzle_hash(asset_id, filled(0xab)), 50));
  // The NFT must arrive with its launcher id, metadata and updater unchanged and only the inner
  // puzzle replaced by the taker's. Its address is therefore rebuilt here from those parts.
  EXPECT_TRUE(creates(r.result, bytes32(create_full_puzzle(launcher_id, metadata, nft_metadata_updater_default_hash(),
                                                           taker.puzzle)
                                            .get_tree_hash()),
                      1));
}

TEST_F(Offers, AggregateRefusals) {
  const auto [mine, theirs] = native_for_tokens(300);
  // Info for a token with another asset id, filed below under the asset id used by the first
  // offer, which makes the two dictionaries clash.
  PuzzleInfo other_info = *match_puzzle(
      wallet::uncurry_puzzle(construct_tuxa_puzzle(tuxa_mod(), filled(0x55), taker.puzzle)));
  // Spends a coin that the first offer does not use, so the overlap check passes and the drivers
  // are what is refused.
  const OfferPtr disagreeing =
      Offer::create({}, bundle_of({standard_spend(taker, Coin{filled(2), taker.ph, uint64(5)}, {})}),
                    drivers({{asset_id, other_info}}));
  const OfferPtr old = Offer::create({}, bundle_of({standard_spend(taker, Coin{filled(3), taker.ph, uint64(5)}, {})}),
                                     {}, true);
  struct Case {
    const char* what;
    std::vector<OfferPtr> offers;
    std::string error;
  };
  // Every pair breaks one rule only, so the text shows which check refused it.
  const std::vector<Case> cases = {
      {"the same coin twice", {mine, mine}, "The aggregated offers overlap inputs"},
      {"other drivers", {mine, disagreeing}, "The offers to aggregate disagree on the drivers for " + asset_id.to_string()},
      {"other mods", {mine, old}, "Attempting to aggregate two offers with different mods"},
      {"nothing", {}, "No offers to aggregate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { Offer::aggregate(c.offers); }), c.error);
  }
}

// An offer must keep its name through bytes, text and stream. The name is that of the bundle with
// the carrier spends, so a lost or altered request would change it.
TEST_F(Offers, ByteAndTextForms) {
  const auto [mine, theirs] = native_for_tokens(300);
  // Carrier spends first: one per requested asset, of a coin that does not exist.
  const SpendBundle& sb = mine->to_spend_bundle();
  // One carrier for the requested token and the maker's own spend.
  ASSERT_EQ(sb.coin_spends.size(), 2u);
  EXPECT_EQ(sb.coin_spends[0].coin.parent_coin_info, ZERO_32);
  EXPECT_EQ(sb.coin_spends[0].coin.amount.value(), 0u);
  // The carrier's puzzle is the settlement puzzle inside the token layer, which is how a reader of
  // the bytes learns the requested asset and its driver.
  EXPECT_EQ(sb.coin_spends[0].puzzle_reveal.to_program(), construct_puzzle(token_info, offer_mod()));
  EXPECT_EQ(mine->name(), sb.name());

  for (const OfferPtr& o : {mine, theirs}) {
    const OfferPtr from_bytes = Offer::from_bytes(o->to_bytes());
    EXPECT_EQ(from_bytes->name(), o->name());
    EXPECT_EQ(from_bytes->requested_payments(), o->requested_payments());
    EXPECT_EQ(from_bytes->bundle(), o->bundle());
    EXPECT_FALSE(from_bytes->old());

    const std::string text = o->to_bech32();
    EXPECT_EQ(text.rfind("offer1", 0), 0u);
    EXPECT_EQ(Offer::from_bech32(text)->name(), o->name());
    // The low byte of the version that starts the compressed form.
    EXPECT_EQ(o->compress()[1], 6);
    // A payload that is the plain byte form reads the same.
    const std::string uncompressed = bech32_encode("offer", convertbits(o->to_bytes(), 8, 5, true));
    EXPECT_EQ(Offer::from_bech32(uncompressed)->name(), o->name());
  }
  const std::shared_ptr<const Offer> both[] = {mine, theirs};
  const OfferPtr joined = Offer::aggregate(both);
  EXPECT_EQ(Offer::from_bech32(joined->to_bech32())->name(), joined->name());

  ByteWriter w;
  mine->stream(w);
  const Bytes streamed = w.take();
  // Streaming adds no length or framing of its own, so the result can be read back by parse.
  EXPECT_EQ(streamed, mine->to_bytes());
  ByteReader in(streamed);
  EXPECT_EQ(Offer::parse(in)->name(), mine->name());
}

TEST_F(Offers, BadText) {
  const auto [mine, theirs] = native_for_tokens(300);
  std::string flipped = mine->to_bech32();
  // Picks a different letter whatever stood there. Both 'q' and 'p' are bech32 characters, so the
  // checksum is what fails and not the alphabet.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'q' ? 'p' : 'q';
  Bytes newer = mine->compress();
  // Changed before the text is encoded, so the checksum is right and reading gets as far as the
  // version.
  newer[1] = 9;

  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // The first four give the same short message whatever the cause; only a newer version is told
  // apart, because there the user can act on it.
  const std::vector<Case> cases = {
      {"bad checksum", flipped, "Invalid Offer"},
      {"no bech32", "hello", "Invalid Offer"},
      {"empty", "", "Invalid Offer"},
      {"longer than any offer", std::string(kMaxOfferTextLength + 1, 'q'), "Invalid Offer"},
      {"a newer version", bech32_encode("offer", convertbits(newer, 8, 5, true)),
       "The data is compressed with version 9 and cannot be parsed. Update software and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { Offer::from_bech32(c.text); }), c.error);
  }
  // Valid text around garbage, and garbage bytes, fail to parse.
  const Bytes garbage{1, 2, 3, 4, 5};
  EXPECT_THROW(Offer::from_bech32(bech32_encode("offer", convertbits(garbage, 8, 5, true))), ValueError);
  EXPECT_THROW(Offer::from_bytes(garbage), ValueError);
  // An object past the inflate cap is cut there and fails as bytes.
  Bytes huge = mine->to_bytes();
  // The padding is zeros, which compress very well, so a small input can expand past the limit.
  huge.resize(kMaxDecompressedSize + 1, 0);
  EXPECT_THROW(Offer::from_compressed(compress_object_with_puzzles(huge, 6)), ValueError);
}

// All coins use the maker's puzzle and differ in parent and amount. An assertion of another coin's
// announcement makes a coin dependent on that one, and dependent coins drop out of the result.
TEST_F(Offers, CancellationCoins) {
  // Three maker coins: which of them, spent alone, makes the offer unusable.
  const Coin a{filled(0x11), maker.ph, uint64(10)};
  const Coin b{filled(0x12), maker.ph, uint64(20)};
  const Coin c{filled(0x13), maker.ph, uint64(30)};
  // The id under which a coin announcement is asserted: the hash of the announcing coin's name
  // followed by the message. The same message "x" therefore gives a different id for each coin.
  const auto made_by = [](const Coin& coin, Bytes msg) {
    const bytes32 id = coin.name();
    Bytes m(id.begin(), id.end());
    m.insert(m.end(), msg.begin(), msg.end());
    return bytes32(sha256(m));
  };
  const Bytes x{'x'};
  const Program announce = make_create_coin_announcement(x);
  struct Case {
    const char* what;
    std::vector<CoinSpend> spends;
    std::vector<Coin> expected;
  };
  // In the chain, c asserts b's announcement and b asserts a's, so only a depends on nothing. In
  // the ring each depends on the other, and one of them must still remain, or the offer could not
  // be cancelled at all.
  const std::vector<Case> cases = {
      {"independent", {standard_spend(maker, a, {}), standard_spend(maker, b, {})}, {a, b}},
      {"b hangs on a",
       {standard_spend(maker, a, {announce}), standard_spend(maker, b, {make_assert_coin_announcement(made_by(a, x))})},
       {a}},
      {"a chain c -> b -> a",
       {standard_spend(maker, a, {announce}),
        standard_spend(maker, b, {announce, make_assert_coin_announcement(made_by(a, x))}),
        standard_spend(maker, c, {make_assert_coin_announcement(made_by(b, x))})},
       {a}},
      {"a ring of two keeps the second",
       {standard_spend(maker, a, {announce, make_assert_coin_announcement(made_by(b, x))}),
        standard_spend(maker, b, {announce, make_assert_coin_announcement(made_by(a, x))})},
       {b}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    EXPECT_EQ(Offer::create({}, bundle_of(cs.spends), {})->get_cancellation_coins(), cs.expected);
  }
}

TEST_F(Offers, OldSettlementPuzzle) {
  // An offer made with the old settlement puzzle: it pays into the old hash
  // and asserts announcements of the old puzzle.
  const PlainRequestedPayments wants = request(std::nullopt, {pay(maker.ph, 300)});
  const RequestedPayments notarized = Offer::notarize_payments(wants, std::vector<Coin>{maker_coin});
  // The maker asks for the same 300 native grints that it gives. The offer is therefore complete
  // by itself, and the test needs no taker.
  std::vector<Program> items{make_create_coin_condition(offer_mod_old_hash(), 300),
                             make_create_coin_condition(maker.ph, 700)};
  for (const Announcement& a : Offer::calculate_announcements(notarized, {}, true))
    items.push_back(make_assert_puzzle_announcement(a.name()));
  const OfferPtr o = Offer::create(notarized, bundle_of({standard_spend(maker, maker_coin, items)}), {}, true);
  ASSERT_EQ(o->get_offered_coins().at(std::nullopt).size(), 1u);
  EXPECT_EQ(o->get_offered_coins().at(std::nullopt)[0].puzzle_hash, offer_mod_old_hash());

  // Completion spends the coin with the old puzzle, which satisfies the maker.
  const SpendBundle valid = o->to_valid_spend();
  // The settlement spend stands ahead of the maker's own, hence index 0.
  EXPECT_EQ(valid.coin_spends[0].puzzle_reveal.to_program(), offer_mod_old());
  const testing::BundleRun r = run(valid);
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  // A bundle that spends an old settlement coin reads as old; the maker's
  // side alone shows only the old hash, and reads as current.
  EXPECT_TRUE(Offer::from_spend_bundle(valid)->old());
  EXPECT_FALSE(Offer::from_bytes(o->to_bytes())->old());
}

// Recomputes the nonce and the announcement by hand, so that a change in either shows up here
// rather than as a failed assertion in a full run.
TEST(OfferPayments, NoncesAndAnnouncements) {
  const Coin c1{filled(1), filled(2), uint64(3)};
  const Coin c2{filled(4), filled(5), uint64(6)};
  PlainRequestedPayments requested;
  requested.set(std::nullopt, {Payment{filled(7), uint64(8), {}}});
  // The nonce does not depend on the order the coins are given in.
  const Coin forward[] = {c1, c2};
  const Coin backward[] = {c2, c1};
  const RequestedPayments n1 = Offer::notarize_payments(requested, forward);
  EXPECT_EQ(n1, Offer::notarize_payments(requested, backward));
  std::vector<Program> sorted;
  // Sorted by coin name, which is what makes the order of the argument irrelevant. Each coin then
  // becomes a list, and the nonce is the tree hash of the list of lists.
  for (const Coin& c : (c1.name() < c2.name() ? forward : backward)) sorted.push_back(coin_as_list(c));
  EXPECT_EQ(n1.at(std::nullopt)[0].nonce, bytes32(Program::list(sorted).get_tree_hash()));

  // The announcement is what the settlement puzzle makes for the group.
  const std::vector<Announcement> anns = Offer::calculate_announcements(n1, {});
  ASSERT_EQ(anns.size(), 1u);
  // Native payments are announced by the settlement puzzle itself, so its bare hash is the origin.
  EXPECT_EQ(anns[0].origin_info, offer_mod_hash());
  // A group is the nonce followed by its payments, here a single one. Running the settlement
  // puzzle on it must give the announcement as the first condition.
  const Program group = Program::list(std::vector<Program>{
      Program::atom(n1.at(std::nullopt)[0].nonce), Program::list(n1.at(std::nullopt)[0].as_condition_args())});
  const Program out = offer_mod().run(Program::list(std::vector<Program>{group}));
  EXPECT_EQ(out.first(), make_create_puzzle_announcement(anns[0].message));
  EXPECT_EQ(Offer::calculate_announcements(n1, {}, true)[0].origin_info, offer_mod_old_hash());

  RequestedPayments token;
  token.set(filled(9), n1.at(std::nullopt));
  // For a token the announcing puzzle is the token layer around the settlement puzzle, and without
  // a driver its hash cannot be built.
  EXPECT_EQ(error_of([&] { Offer::calculate_announcements(token, {}); }),
            "Cannot calculate announcements without driver of requested item");
}

}  // namespace
}  // namespace morv::trading
