/*
 * Builds token spends as rings, signs and runs them, and checks the wrapped outputs, the refusals
 * and the signature result. In a ring each coin names its neighbours and carries a running
 * subtotal, so the amounts of all its coins must close together. The fixture turns a coin, its
 * lineage and a list of conditions into a SpendableTUXA, ring() joins these into a bundle, and
 * run() executes it with a chosen set of keys. The tests at the end need no spend to run: they
 * cover matching, subtotals and the encoding of 128-bit integers.
 */
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle_runner.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/puzzles/int128_atom.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {
namespace {

using wallet::LineageProof;

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

Program announcement(Bytes message) { return make_create_coin_announcement(message); }

// A token coin with the proof of its parent, a token coin of the same asset
// around `parent_inner_ph`.
struct HeldCoin {
  Coin coin;
  LineageProof lineage;
};

class TokenSpends : public ::testing::Test {
 protected:
  const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 5));
  const bls::PrivateKey synthetic_sk = calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash());
  const Program owner = puzzle_for_pk(sk.get_g1());
  const bytes32 owner_ph = puzzle_hash_for_pk(sk.get_g1());
  const bls::PrivateKey tail_sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 9));
  const Bytes additional_data = Bytes(32, 0xcd);

  // The asset id is this program's tree hash, so the genesis coin id curried in here decides the
  // asset. Coins that are to count as its eve coins need filled(0x42) as parent.
  const Program tail = genesis_by_coin_id_mod().curry(std::vector<Program>{Program::atom(filled(0x42))});
  const bytes32 asset_id = bytes32(tail.get_tree_hash());
  const bytes32 token_ph = tuxa_puzzle_hash(asset_id, owner_ph);

  // Maps public keys to the secret keys allowed to sign. Leaving out the tail key gives a bundle
  // whose conditions can hold while its signature does not.
  std::map<bytes48, bls::PrivateKey> keys(bool with_tail_key = true) const {
    std::map<bytes48, bls::PrivateKey> k{{bytes48(synthetic_sk.get_g1().to_bytes()), synthetic_sk}};
    if (with_tail_key) k.emplace(bytes48(tail_sk.get_g1().to_bytes()), tail_sk);
    return k;
  }
  testing::BundleRun run(const SpendBundle& bundle, bool with_tail_key = true) const {
    return testing::run_signed(bundle, keys(with_tail_key), additional_data);
  }

  // Makes up the parent first and derives the coin from it, so coin and lineage agree. The
  // parent's amount is one higher, 1001 for a coin of 1000, so using the coin's amount in the
  // proof by mistake would fail. Passing parent_asset changes the parent's puzzle hash alone; the
  // coin still claims the fixture's asset. The seed keeps coins of one test apart.
  HeldCoin held(std::uint64_t amount, std::uint8_t seed, const std::optional<bytes32>& parent_asset = {}) const {
    const Coin parent{filled(seed), tuxa_puzzle_hash(parent_asset.value_or(asset_id), owner_ph), uint64(amount + 1)};
    return {Coin{parent.name(), token_ph, uint64(amount)}, LineageProof{parent.parent_coin_info, owner_ph, parent.amount}};
  }

  // The owner's spend of `coin` returning `conditions`, with a TAIL reveal in
  // front when one is given.
  SpendableTUXA spendable(const Coin& coin, const LineageProof& lineage, std::vector<Program> conditions,
                          i128 extra_delta = 0, const std::optional<Program>& reveal = {},
                          const Program& tail_solution = Program()) const {
    // A TAIL has to be revealed twice with the same program and solution: by a condition from the
    // inner puzzle, here, and in the fields that feed the outer solution, below.
    if (reveal) conditions.insert(conditions.begin(), make_tail_reveal_condition(*reveal, tail_solution));
    // The asset is the fixture's even when reveal is some other TAIL. Callers that work with
    // another asset overwrite limitations_program_hash afterwards.
    SpendableTUXA s{coin, asset_id, owner, solution_for_conditions(Program::list(conditions))};
    s.lineage_proof = lineage;
    s.extra_delta = extra_delta;
    if (reveal) {
      s.limitations_program_reveal = *reveal;
      s.limitations_solution = tail_solution;
    }
    return s;
  }
  // Computes the neighbours and subtotals of the ring and leaves the signature out; run() adds it.
  // An unbalanced list throws here, before anything is run.
  SpendBundle ring(const std::vector<SpendableTUXA>& spendables) const {
    return unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), spendables);
  }
};

TEST_F(TokenSpends, OneCoinRingWrapsOutputsAndNamesItself) {
  const HeldCoin h = held(1000, 1);
  const Bytes memo(32, 0x77);
  // The layer refuses an inner announcement only when it could pass for a ring message, which is
  // the prefix byte and 32 more. This one starts with 0xcb but is 32 bytes long in all, one short,
  // and must go through.
  const Bytes wallet_message(32, 0xcb);  // a 32-byte hash may begin with the ring prefix
  const SpendBundle bundle = ring({spendable(h.coin, h.lineage,
                                             {make_create_coin_condition(filled(9), 600, std::vector<Bytes>{memo}),
                                              announcement(wallet_message),
                                              make_create_coin_condition(owner_ph, 400)})});
  const Program solution = Program::from_bytes(bundle.coin_spends[0].solution.bytes());
  // A path is read from the left, r for the rest and f for the first, so "rrf" is the third item.
  // A ring of one has itself as its previous and next coin.
  EXPECT_EQ(solution.at("rrf"), Program::atom(h.coin.name()));  // previous: itself
  // The expected value comes from a spendable with no conditions: what is told about the next coin
  // does not depend on what that coin pays out.
  EXPECT_EQ(solution.at("rrrrf"), next_info_for_spendable_tuxa(spendable(h.coin, h.lineage, {})));
  EXPECT_TRUE(solution.at("rrrrrf").is_nil());  // subtotal 0

  const testing::BundleRun r = run(bundle);
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  EXPECT_TRUE(r.signature_ok);
  const Spend& spend = r.result.conditions->spends[0];
  EXPECT_EQ(spend.coin_id, h.coin.name());
  EXPECT_EQ(spend.puzzle_hash, token_ph);
  ASSERT_EQ(spend.create_coin.size(), 2u);
  EXPECT_EQ(std::get<0>(spend.create_coin[0]), tuxa_puzzle_hash(asset_id, filled(9)));
  EXPECT_EQ(std::get<1>(spend.create_coin[0]), 600u);
  EXPECT_EQ(std::get<2>(spend.create_coin[0]), memo);
  EXPECT_EQ(std::get<0>(spend.create_coin[1]), token_ph);
}

// A delta is what a coin brings minus what it pays: 100 - 0, 200 - 250 and 300 - 350. One coin can
// so pay for the others, as long as the sum is 0.
TEST_F(TokenSpends, ThreeCoinRing) {
  const HeldCoin a = held(100, 1), b = held(200, 2), c = held(300, 3);
  // Deltas 100, -50, -50.
  const std::vector<SpendableTUXA> coins{
      spendable(a.coin, a.lineage, {announcement(Bytes{'x'})}),
      spendable(b.coin, b.lineage, {make_create_coin_condition(owner_ph, 250)}),
      spendable(c.coin, c.lineage, {make_create_coin_condition(filled(7), 350)})};
  const testing::BundleRun r = run(ring(coins));
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  EXPECT_TRUE(r.signature_ok);
  ASSERT_EQ(r.result.conditions->spends.size(), 3u);
  EXPECT_EQ(std::get<0>(r.result.conditions->spends[2].create_coin[0]), tuxa_puzzle_hash(asset_id, filled(7)));

  // The same coins in another order close as well.
  const testing::BundleRun reordered = run(ring({coins[2], coins[0], coins[1]}));
  EXPECT_FALSE(reordered.result.error);
}

TEST_F(TokenSpends, IssuanceEveSpend) {
  // The genesis coin pays the token puzzle hash; its child, the eve coin,
  // reveals the TAIL in the same bundle.
  const Coin genesis{filled(0x10), owner_ph, uint64(1'000'000)};
  // The TAIL names the genesis coin, so the asset id exists only once that coin's id is known;
  // this is why the fixture's asset cannot be used here. 1000 and 999'000 add up to the genesis
  // amount.
  const Program issued_tail = genesis_by_coin_id_mod().curry(std::vector<Program>{Program::atom(genesis.name())});
  const bytes32 issued_asset(issued_tail.get_tree_hash());
  const bytes32 issued_ph = tuxa_puzzle_hash(issued_asset, owner_ph);
  const CoinSpend fund{genesis, SerializedProgram::from_program(owner),
                       SerializedProgram::from_program(solution_for_conditions(Program::list(std::vector<Program>{
                           make_create_coin_condition(issued_ph, 1000),
                           make_create_coin_condition(owner_ph, 999'000)})))};
  const Coin eve{genesis.name(), issued_ph, uint64(1000)};
  // The empty lineage says that the parent is no token coin, and the layer then demands a TAIL.
  // extra_delta stays 0 because the eve coin already holds the 1000 it pays out.
  SpendableTUXA eve_spend = spendable(eve, LineageProof{}, {make_create_coin_condition(owner_ph, 1000)}, 0, issued_tail);
  // spendable() filled in the fixture's asset, which would wrap the puzzle for the wrong token.
  eve_spend.limitations_program_hash = issued_asset;
  const SpendBundle eve_bundle = ring({eve_spend});
  // The funding spend comes first, so the eve spend is spends[1] below. Its bundle is unsigned,
  // like the ring; run() signs the aggregate.
  const SpendBundle both[] = {SpendBundle{{fund}, {}}, eve_bundle};
  const testing::BundleRun r = run(SpendBundle::aggregate(both));
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  EXPECT_TRUE(r.signature_ok);
  const Spend& eve_conditions = r.result.conditions->spends[1];
  ASSERT_EQ(eve_conditions.create_coin.size(), 1u);  // the reveal made no coin
  EXPECT_EQ(std::get<0>(eve_conditions.create_coin[0]), issued_ph);
  EXPECT_EQ(std::get<1>(eve_conditions.create_coin[0]), 1000u);
}

// What the token layer and each TAIL refuse, and what the signing TAILs
// allow with their key's signature.
TEST_F(TokenSpends, TailsAndRefusals) {
  const HeldCoin h = held(1000, 1);
  const Coin eve{filled(0x42), token_ph, uint64(1000)};  // a child of this asset's genesis coin
  const Program keep = make_create_coin_condition(owner_ph, 1000);
  const auto tail_of = [](const Program& mod, const Program& arg) {
    return mod.curry(std::vector<Program>{arg});
  };
  // Both signing TAILs are locked to this key, and a case without it in the key map shows what an
  // unsigned TAIL does.
  const Program tail_pk = Program::atom(bls::G1Element(tail_sk.get_g1()).to_bytes());
  const Program signed_tail = tail_of(everything_with_signature_mod(), tail_pk);
  const Program delegating = tail_of(delegated_tail_mod(), tail_pk);
  const Program by_ph = tail_of(genesis_by_puzzle_hash_mod(), Program::atom(filled(0x51)));
  const Coin genesis_coin{filled(0x50), filled(0x51), uint64(5)};  // a coin of the genesis puzzle hash
  // Parent id and amount of the genesis coin. With the curried puzzle hash they give its coin id,
  // which the TAIL compares with the parent of the coin being spent.
  const Program by_ph_solution =
      Program::list(std::vector<Program>{Program::atom(genesis_coin.parent_coin_info), Program::integer(5)});
  // A delegated puzzle approves by returning, here with no conditions, and refuses by raising.
  const Program approve = Program::cons(Program::integer(1), Program());  // (q . ())
  const Program refuse = Program::list(std::vector<Program>{Program::integer(8)});  // (x)
  const auto delegated = [&](const Program& puzzle) {
    return Program::list(std::vector<Program>{puzzle, Program()});
  };

  // A token spend of coin `c` under a TAIL other than this fixture's.
  const auto under = [&](const Program& other_tail, const Coin& c, const LineageProof& lineage,
                         std::vector<Program> conditions, i128 extra_delta, const Program& tail_solution) {
    const bytes32 other_asset(other_tail.get_tree_hash());
    const Coin coin{c.parent_coin_info, tuxa_puzzle_hash(other_asset, owner_ph), c.amount};
    LineageProof l = lineage;
    // A set parent_name means an ordinary token coin. Parent and child are made anew from the id
    // filled(0x61), keeping the amounts, so the proof fits again. Without it the coin is an eve
    // coin and keeps its real parent, which is what the genesis TAILs look at.
    if (l.parent_name) {  // the parent becomes a token coin of the other asset too
      l.parent_name = filled(0x61);
      const Coin parent{filled(0x61), tuxa_puzzle_hash(other_asset, owner_ph), *l.amount};
      const Coin child{parent.name(), coin.puzzle_hash, coin.amount};
      SpendableTUXA s = spendable(child, l, std::move(conditions), extra_delta, other_tail, tail_solution);
      s.limitations_program_hash = other_asset;
      return ring({s});
    }
    SpendableTUXA s = spendable(coin, l, std::move(conditions), extra_delta, other_tail, tail_solution);
    s.limitations_program_hash = other_asset;
    return ring({s});
  };
  // The puzzle hash is never used, since under() puts the token's in its place; what counts is
  // that the parent is genesis_coin.
  const Coin by_ph_eve{genesis_coin.name(), filled(0), uint64(1000)};

  // The bundle is a function so that it is built inside the loop, under the trace with the case's
  // name. signature_ok is compared only for cases that pass, and with_tail_key decides whether the
  // TAIL's key may sign.
  struct Case {
    std::string name;
    std::function<SpendBundle()> bundle;
    std::optional<Err> error;  // none: the spend passes
    bool signature_ok = true;
    bool with_tail_key = true;
  };
  const std::vector<Case> cases = {
      {"a parent that is a token of another asset",
       [&] {
         // The coin claims this asset while its parent belonged to another. The layer rebuilds the
         // parent's id with its own asset id, gets a different one, and does not accept the
         // lineage.
         const HeldCoin foreign = held(1000, 2, filled(0x99));
         return ring({spendable(foreign.coin, foreign.lineage, {keep})});
       },
       Err::GENERATOR_RUNTIME_ERROR},
      {"deltas that do not close",
       [&] {
         const HeldCoin a = held(100, 1), b = held(200, 2);
         // Has to balance at first, because the builder throws on amounts that do not match and no
         // bundle would come out to be run.
         SpendBundle bundle = ring({spendable(a.coin, a.lineage, {make_create_coin_condition(owner_ph, 100)}),
                                    spendable(b.coin, b.lineage, {make_create_coin_condition(owner_ph, 200)})});
         // b's inner solution now pays out more than it brings.
         const Program more = solution_for_conditions(
             Program::list(std::vector<Program>{make_create_coin_condition(owner_ph, 260)}));
         const Program solution = Program::from_bytes(bundle.coin_spends[1].solution.bytes());
         // The path "f" is the first item of the outer solution, the inner solution. The rest,
         // with its subtotal, still belongs to a payment of 200, while the coin now pays 260. Each
         // puzzle runs by itself; the mismatch shows in the announcements between neighbours.
         const std::pair<std::string, Program> change[] = {{"f", more}};
         bundle.coin_spends[1].solution = SerializedProgram::from_program(solution.replace(change));
         return bundle;
       },
       Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"a ring announcement made by the inner puzzle",
       [&] {
         Bytes forged{0xcb};
         // 0xcb and 32 bytes more make 33, the exact form of a ring message, unlike the 32 bytes
         // allowed in OneCoinRingWrapsOutputsAndNamesItself.
         forged.insert(forged.end(), 32, 0x01);
         return ring({spendable(h.coin, h.lineage, {keep, announcement(forged)})});
       },
       Err::GENERATOR_RUNTIME_ERROR},
      {"an extra delta without a TAIL",
       [&] { return ring({spendable(h.coin, h.lineage, {make_create_coin_condition(owner_ph, 1010)}, 10)}); },
       Err::GENERATOR_RUNTIME_ERROR},
      {"an eve spend without the TAIL", [&] { return ring({spendable(eve, LineageProof{}, {keep})}); },
       Err::GENERATOR_RUNTIME_ERROR},
      {"a TAIL of another hash",
       [&] {
         // This program hashes to something other than the asset id, and the asset is left as it
         // is, unlike in under().
         const Program other = tail_of(genesis_by_coin_id_mod(), Program::atom(filled(0x43)));
         return ring({spendable(eve, LineageProof{}, {keep}, 0, other)});
       },
       Err::GENERATOR_RUNTIME_ERROR},
      {"two TAIL reveals",
       [&] {
         // One reveal is in the list and spendable() puts a second in front of it.
         return ring({spendable(eve, LineageProof{}, {make_tail_reveal_condition(tail, Program()), keep}, 0, tail)});
       },
       Err::GENERATOR_RUNTIME_ERROR},
      {"genesis_by_coin_id: eve spend", [&] { return ring({spendable(eve, LineageProof{}, {keep}, 0, tail)}); },
       std::nullopt},
      {"genesis_by_coin_id: a child of another coin",
       [&] {
         // Its parent is 0x44 where the TAIL has 0x42 curried in; everything else equals the
         // passing eve case.
         const Coin stray{filled(0x44), token_ph, uint64(1000)};
         return ring({spendable(stray, LineageProof{}, {keep}, 0, tail)});
       },
       Err::GENERATOR_RUNTIME_ERROR},
      {"genesis_by_coin_id: a mint",
       [&] { return ring({spendable(eve, LineageProof{}, {make_create_coin_condition(owner_ph, 1010)}, 10, tail)}); },
       Err::GENERATOR_RUNTIME_ERROR},
      {"genesis_by_puzzle_hash: eve spend",
       [&] { return under(by_ph, by_ph_eve, LineageProof{}, {keep}, 0, by_ph_solution); }, std::nullopt},
      {"genesis_by_puzzle_hash: a parent of another puzzle hash",
       [&] {
         // The amount 6 in place of 5 gives another coin id than the eve coin's parent.
         const Program wrong =
             Program::list(std::vector<Program>{Program::atom(genesis_coin.parent_coin_info), Program::integer(6)});
         return under(by_ph, by_ph_eve, LineageProof{}, {keep}, 0, wrong);
       },
       Err::GENERATOR_RUNTIME_ERROR},
      {"everything_with_signature: a mint",
       [&] {
         // A mint: the coin brings 1000, pays 1010, and the extra delta of 10 makes up the
         // difference so that the ring closes.
         return under(signed_tail, h.coin, h.lineage, {make_create_coin_condition(owner_ph, 1010)}, 10, Program());
       },
       std::nullopt},
      {"everything_with_signature: a melt from an eve coin",
       [&] { return under(signed_tail, eve, LineageProof{}, {make_create_coin_condition(owner_ph, 990)}, -10, {}); },
       std::nullopt},
      {"everything_with_signature: unsigned by its key",
       [&] {
         // The same spend as the mint that passes. Only the key is withheld, so the conditions
         // hold and the signature does not: the run itself does not notice a missing signature.
         return under(signed_tail, h.coin, h.lineage, {make_create_coin_condition(owner_ph, 1010)}, 10, Program());
       },
       std::nullopt, false, false},
      {"delegated_tail: the delegated puzzle approves",
       [&] { return under(delegating, eve, LineageProof{}, {keep}, 0, delegated(approve)); }, std::nullopt},
      {"delegated_tail: the delegated puzzle refuses",
       [&] { return under(delegating, eve, LineageProof{}, {keep}, 0, delegated(refuse)); },
       Err::GENERATOR_RUNTIME_ERROR},
      {"delegated_tail: unsigned by its key",
       [&] { return under(delegating, eve, LineageProof{}, {keep}, 0, delegated(approve)); }, std::nullopt, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::BundleRun r = run(c.bundle(), c.with_tail_key);
    EXPECT_EQ(r.result.error, c.error) << (r.result.error ? err_name(*r.result.error) : "passed");
    // The signature is looked at only when the spend was expected to pass and did; a failed run
    // has nothing meaningful to sign.
    if (!c.error && !r.result.error) {
      EXPECT_EQ(r.signature_ok, c.signature_ok);
    }
  }
}

TEST(TokenPuzzle, MatchConstructAndHash) {
  const Program inner = puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 3)).get_g1());
  const bytes32 asset = filled(0x21);
  const Program puzzle = construct_tuxa_puzzle(tuxa_mod(), asset, inner);
  const std::optional<TuxaPuzzleArgs> args = match_tuxa_puzzle(wallet::uncurry_puzzle(puzzle));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->mod_hash, tuxa_mod_hash());
  EXPECT_EQ(args->asset_id, asset);
  EXPECT_EQ(args->inner_puzzle, inner);
  EXPECT_EQ(get_innerpuzzle_from_puzzle(puzzle), inner);
  EXPECT_EQ(bytes32(puzzle.get_tree_hash()), tuxa_puzzle_hash(asset, bytes32(inner.get_tree_hash())));

  // Not a token puzzle: the inner puzzle itself, and the layer curried with
  // an asset id that is no hash.
  EXPECT_FALSE(match_tuxa_puzzle(wallet::uncurry_puzzle(inner)));
  // The integer 5 is a one-byte atom where a 32-byte hash belongs. The layer and the number of
  // arguments are right, so only the check of the asset id can turn it down.
  const Program short_id = tuxa_mod().curry(std::vector<Program>{Program::atom(tuxa_mod_hash()), Program::integer(5), inner});
  EXPECT_FALSE(match_tuxa_puzzle(wallet::uncurry_puzzle(short_id)));
  // Written as try and catch because the message is checked too. ADD_FAILURE covers the case where
  // nothing is thrown, which would otherwise pass in silence.
  try {
    get_innerpuzzle_from_puzzle(inner);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Not a TUXA puzzle");
  }
}

TEST(TokenPuzzle, SubtotalsAndUnbalancedRing) {
  // The sums before each coin are 0, -3 and 2. The lowest is -3, so 3 is added to each, which
  // gives 3, 0 and 5. The shift keeps subtotals from being negative, whichever coin comes first.
  const i128 deltas[] = {-3, 5, -2};
  EXPECT_EQ(subtotals_for_deltas(deltas), (std::vector<i128>{3, 0, 5}));
  EXPECT_TRUE(subtotals_for_deltas({}).empty());
  // Sums past 64 bits stay exact.
  const i128 big = static_cast<i128>(UINT64_MAX);
  // The last subtotal is twice UINT64_MAX, which needs 65 bits; 64-bit arithmetic would wrap.
  const i128 wide[] = {big, big, -2 * big};
  EXPECT_EQ(subtotals_for_deltas(wide), (std::vector<i128>{0, big, 2 * big}));

  const Program inner = puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 3)).get_g1());
  // The coin holds 10, its inner puzzle pays 11 and there is no extra delta, so the ring is off by
  // one and the builder must refuse it.
  SpendableTUXA s{Coin{filled(1), filled(2), uint64(10)}, filled(3), inner,
                  solution_for_conditions(Program::list(std::vector<Program>{make_create_coin_condition(filled(4), 11)}))};
  try {
    unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), std::vector<SpendableTUXA>{s});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "input and output amounts don't match");
  }
}

TEST(TokenPuzzle, Int128Atoms) {
  struct Case {
    i128 value;
    Bytes atom;
  };
  // All 128 bits set, shifted right by one, is 2^127 - 1. Its atom is 7f followed by fifteen ff
  // bytes.
  const i128 max = static_cast<i128>(~u128(0) >> 1);
  Bytes max_atom(16, 0xff);
  max_atom[0] = 0x7f;
  Bytes min_atom(16, 0x00);
  min_atom[0] = 0x80;
  // Atoms are the shortest big-endian two's complement form. 128 needs a leading 00, since 80
  // alone reads as -128, and zero is the empty atom. The smallest value is written -max - 1
  // because its positive counterpart does not fit in i128.
  const Case cases[] = {{0, {}},         {1, {0x01}},       {127, {0x7f}},   {128, {0x00, 0x80}},
                        {-1, {0xff}},    {-128, {0x80}},    {-129, {0xff, 0x7f}},
                        {static_cast<i128>(UINT64_MAX), {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
                        {max, max_atom}, {-max - 1, min_atom}};
  for (const Case& c : cases) {
    EXPECT_EQ(int128_to_atom(c.value), c.atom);
    EXPECT_TRUE(int128_from_atom(c.atom) == c.value);
  }
  // Redundant sign bytes are read; seventeen significant bytes are not.
  EXPECT_TRUE(int128_from_atom(Bytes{0x00, 0x00, 0x05}) == 5);
  // Seventeen ff bytes are only repeated sign bytes and still mean -1, so length alone is no
  // reason to refuse.
  Bytes wide(17, 0xff);
  EXPECT_TRUE(int128_from_atom(wide) == -1);
  // A leading 00 makes the value positive: 2^128 - 1, beyond the largest i128.
  wide[0] = 0x00;
  EXPECT_THROW(int128_from_atom(wide), ValueError);
}

}  // namespace
}  // namespace morv::puzzles
