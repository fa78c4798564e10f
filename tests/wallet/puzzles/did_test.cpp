/*
 * Builds DID singletons, spends them through run_signed, and checks owner spends, recovery by
 * attesters, recognition and metadata. DidCoin supplies a coin with a matching lineage proof, and
 * the fixture supplies the inner puzzles and the keys. An owner spend returns conditions from the
 * standard puzzle inside; a recovery instead combines spends of several DIDs and their message
 * coins in one bundle. The remaining tests compare hashes, curried values and metadata without
 * running a bundle.
 */
#include "morv/wallet/puzzles/did_puzzle.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle_runner.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {
namespace {

using wallet::LineageProof;

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

bls::PrivateKey key(std::uint8_t seed) { return bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed)); }

// A DID coin in the middle of its lineage: its parent was the same DID
// around the same inner puzzle.
struct DidCoin {
  // The constructor derives coin and lineage from the launcher and the inner puzzle; changing a
  // field afterwards would break the match between them.
  bytes32 launcher_id;
  Program inner;
  Coin coin;
  LineageProof lineage;

  DidCoin(const bytes32& launcher, Program inner_puzzle, std::uint64_t amount, std::uint8_t seed)
      : launcher_id(launcher), inner(std::move(inner_puzzle)) {
    // Reads the member and not the parameter, which has been moved from by now.
    const bytes32 inner_ph(inner.get_tree_hash());
    const bytes32 full_ph = create_singleton_puzzle_hash(inner_ph, launcher_id);
    const Coin parent{filled(seed), full_ph, uint64(amount)};
    // The parent has the same full puzzle hash and amount, and its parent id is the seed byte
    // repeated. Different seeds give different coins even when puzzle and amount are equal.
    coin = Coin{parent.name(), full_ph, uint64(amount)};
    // What the singleton layer needs to recompute the parent's id: the parent's own parent, its
    // inner puzzle hash and its amount. The result has to equal coin.parent_coin_info, which
    // proves that the parent was the same singleton.
    lineage = LineageProof{parent.parent_coin_info, inner_ph, parent.amount};
  }
  bytes32 inner_ph() const { return bytes32(inner.get_tree_hash()); }
  CoinSpend spend(const Program& inner_solution) const {
    return CoinSpend{coin, SerializedProgram::from_program(create_singleton_puzzle(inner, launcher_id)),
                     SerializedProgram::from_program(solution_for_singleton(lineage, coin.amount, inner_solution))};
  }
  // [parent id, inner puzzle hash, amount]: what an attester reveals.
  Program info() const {
    const std::vector<Program> items{Program::atom(coin.parent_coin_info), Program::atom(inner_ph()),
                                     Program::integer(coin.amount.value())};
    return Program::list(items);
  }
};

class DidSpends : public ::testing::Test {
 protected:
  const bls::PrivateKey owner_sk = key(5);
  // The owner signs with the synthetic key, as the standard puzzle demands. The recovery's new key
  // is used as it is, so keys() maps new_pk straight to new_sk.
  const bls::PrivateKey synthetic_sk = calculate_synthetic_secret_key(owner_sk, default_hidden_puzzle_hash());
  const Program owner = puzzle_for_pk(owner_sk.get_g1());
  const bls::PrivateKey new_sk = key(6);  // the recovering owner's key
  const bls::G1Element new_pk = new_sk.get_g1();
  const Bytes additional_data = Bytes(32, 0xcd);
  // The url has colons in its value, so a reader that split entries at a colon would lose part of
  // it.
  const Program metadata = did_metadata_to_program(Json::parse(R"({"name": "x", "url": "https://a:b"})"));

  const bytes32 r1_id = filled(0xa1), r2_id = filled(0xa2), r3_id = filled(0xa3), x_id = filled(0xb1);

  // Without the new key the map has no entry for new_pk, so run_signed signs for it with a
  // stranger's key: the run may succeed, but signature_ok is false.
  std::map<bytes48, bls::PrivateKey> keys(bool with_new_key = true) const {
    std::map<bytes48, bls::PrivateKey> k{{bytes48(synthetic_sk.get_g1().to_bytes()), synthetic_sk}};
    if (with_new_key) k.emplace(bytes48(new_pk.to_bytes()), new_sk);
    return k;
  }
  testing::BundleRun run(std::vector<CoinSpend> spends, bool with_new_key = true) const {
    return testing::run_signed(SpendBundle{std::move(spends), bls::G2Element()}, keys(with_new_key),
                               additional_data);
  }

  Program inner(const std::vector<bytes32>& list, std::uint64_t needed, const bytes32& launcher) const {
    return create_innerpuz(owner, list, uint64(needed), launcher, metadata);
  }
  // The owner's p2 solution returning `conditions`.
  static Program p2(std::vector<Program> conditions) { return solution_for_conditions(Program::list(conditions)); }
};

// A wallet computes the hash of an inner puzzle it has not built from the p2 puzzle hash alone, so
// this shortcut has to agree with the built puzzle for each list and count.
TEST_F(DidSpends, HashFromP2MatchesTheBuiltPuzzle) {
  const std::vector<bytes32> lists[] = {{}, {r1_id}, {r1_id, r2_id, r3_id}};
  for (const auto& list : lists) {
    // The counts cover the integer encodings: 0 is the empty atom, 1 takes one byte, 300 (0x012c)
    // two, and the u64 maximum nine, with a leading zero byte.
    for (const std::uint64_t needed : {0ull, 1ull, 300ull, 0xffffffffffffffffull}) {
      const Program built = inner(list, needed, x_id);
      EXPECT_EQ(get_inner_puzhash_by_p2(bytes32(owner.get_tree_hash()), list, uint64(needed), x_id, metadata),
                bytes32(built.get_tree_hash()));
      const std::optional<DidInnerArgs> args = uncurry_innerpuz(built);
      ASSERT_TRUE(args);
      EXPECT_EQ(args->p2_puzzle, owner);
      EXPECT_EQ(args->recovery_list_hash, recovery_list_hash(list));
      EXPECT_EQ(args->num_verification, uint64(needed));
      EXPECT_EQ(args->launcher_id(), x_id);
      EXPECT_EQ(args->metadata, metadata);
    }
  }
  // A recovery list hash given in place of the list is curried as it is.
  const Program reset = create_innerpuz(owner, {}, uint64(2), x_id, metadata, filled(0x33));
  EXPECT_EQ(uncurry_innerpuz(reset)->recovery_list_hash, filled(0x33));
  EXPECT_EQ(get_inner_puzhash_by_p2(bytes32(owner.get_tree_hash()), {}, uint64(2), x_id, metadata, filled(0x33)),
            bytes32(reset.get_tree_hash()));
}

// Recognition has to look through both layers: the singleton outside and the DID inner puzzle with
// its five curried values inside. Each of the other puzzles breaks one of these and must give
// nullopt, not an exception.
TEST_F(DidSpends, MatchDidPuzzleRecognisesOnlyDidSingletons) {
  const Program did = create_singleton_puzzle(inner({r1_id}, 1, x_id), x_id);
  const std::optional<DidInnerArgs> found = match_did_puzzle(wallet::uncurry_puzzle(did));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->launcher_id(), x_id);

  // The fourth curried value should be the singleton struct, a tree that holds the launcher id;
  // here it is a bare atom with nothing to take apart.
  const Program bad_struct = did_innerpuz_mod().curry(std::vector<Program>{
      owner, Program::atom(filled(1)), Program::integer(1), Program::atom(filled(2)), Program()});
  const Program wrong_count = did_innerpuz_mod().curry(std::vector<Program>{owner, Program::atom(filled(1))});
  const struct {
    const char* name;
    Program puzzle;
  } others[] = {
      {"a plain singleton", create_singleton_puzzle(owner, x_id)},
      {"a bare DID inner puzzle", inner({}, 0, x_id)},
      {"a standard puzzle", owner},
      {"an atom", Program::atom(filled(9))},
      {"a struct that is an atom", create_singleton_puzzle(bad_struct, x_id)},
      {"too few curried values", create_singleton_puzzle(wrong_count, x_id)},
      {"a version-1.0 singleton", puzzle_for_singleton_v1_0(x_id, inner({}, 0, x_id))},
  };
  for (const auto& o : others) EXPECT_FALSE(match_did_puzzle(wallet::uncurry_puzzle(o.puzzle))) << o.name;
  // The overload for an already uncurried inner puzzle gets two atoms, neither of which is the DID
  // module or an argument list.
  EXPECT_FALSE(match_did_puzzle(Program::atom(filled(1)), Program::atom(filled(2))));
}

TEST_F(DidSpends, OwnerModes) {
  const std::vector<bytes32> list{r1_id, r2_id};
  const DidCoin did(x_id, inner(list, 1, x_id), 1, 1);
  // The p2 puzzle names the inner puzzle hash, and the singleton layer wraps it because the amount
  // is odd. That is why the output below is compared with the coin's full puzzle hash, not with
  // inner_ph.
  const Program recreate = make_create_coin_condition(did.inner_ph(), 1);
  // An even amount, 0, marks this as an ordinary output, which is not wrapped.
  const Program message_coin = make_create_coin_condition(filled(0x77), 0);
  // A revealed list has to hash to the curried recovery list hash: [R1] is refused where [R1 R2]
  // was curried, while leaving the reveal out is allowed. Mode 3 has no branch for the owner and
  // fails.
  const struct {
    const char* name;
    Program solution;
    bool ok;
  } cases[] = {
      {"mode 1 recreates", did_spend_solution(p2({recreate, message_coin})), true},
      {"mode 2 without a reveal", did_transfer_solution(p2({recreate}), std::nullopt), true},
      {"mode 2 revealing the list", did_transfer_solution(p2({recreate}), recovery_list_program(list)), true},
      {"mode 2 revealing another list",
       did_transfer_solution(p2({recreate}), recovery_list_program(std::vector<bytes32>{r1_id})), false},
      {"mode 3", Program::list(std::vector<Program>{Program::integer(3), p2({recreate})}), false},
  };
  for (const auto& c : cases) {
    const testing::BundleRun r = run({did.spend(c.solution)});
    if (!c.ok) {
      EXPECT_TRUE(r.result.error) << c.name;
      continue;
    }
    ASSERT_FALSE(r.result.error) << c.name << ": " << err_name(*r.result.error);
    EXPECT_TRUE(r.signature_ok) << c.name;
    const Spend& spend = r.result.conditions->spends[0];
    ASSERT_FALSE(spend.create_coin.empty()) << c.name;
    // The odd output is the next generation; the 0-amount coin passes as it is.
    EXPECT_EQ(std::get<0>(spend.create_coin[0]), did.coin.puzzle_hash) << c.name;
    if (spend.create_coin.size() > 1) {
      EXPECT_EQ(std::get<0>(spend.create_coin[1]), filled(0x77)) << c.name;
    }
  }
}

// X, with recovery list [R1 R2], is recovered to a new key; attesters make
// their message coins in the same bundle.
TEST_F(DidSpends, Recovery) {
  // The attesters have empty recovery lists and seeds of their own, so their coins are distinct;
  // all of them are signed with the one owner key.
  const DidCoin r1(r1_id, inner({}, 0, r1_id), 1, 11), r2(r2_id, inner({}, 0, r2_id), 1, 12),
      r3(r3_id, inner({}, 0, r3_id), 1, 13);
  // The inner puzzle the recovered DID moves to: a standard puzzle for the new key, an empty
  // recovery list with 0 needed, and the same launcher and metadata.
  const bytes32 new_ph = get_inner_puzhash_by_p2(puzzle_hash_for_pk(new_pk), {}, uint64(0), x_id, metadata);

  struct Case {
    const char* name;
    std::vector<bytes32> list;    // X's recovery list
    std::uint64_t needed;
    std::vector<bytes32> revealed;  // the list the recovery spend reveals
    // The position matters: a null entry becomes nil in the solution and keeps the later infos in
    // line with their ids in the revealed list.
    std::vector<const DidCoin*> infos;  // aligned with `revealed`; null: no attestation
    // The DIDs that are really spent. It is separate from infos so that a case can claim an
    // attestation whose message coin is never made, as in {&r1, &r2} against {&r1}.
    std::vector<const DidCoin*> attesting;
    // Affects only the signature, not the run: without it the conditions are still produced, so ok
    // stays true while signature_ok has to be false.
    bool new_key_signs;
    bool ok;
  };
  // An empty list and a count of 0 are refused even with an attester present, since otherwise
  // anyone could recover the DID to a key of their own.
  const std::vector<Case> cases{
      {"both attest", {r1_id, r2_id}, 2, {r1_id, r2_id}, {&r1, &r2}, {&r1, &r2}, true, true},
      {"one of two needed, with a gap", {r1_id, r2_id}, 1, {r1_id, r2_id}, {nullptr, &r2}, {&r2}, true, true},
      {"too few attest", {r1_id, r2_id}, 2, {r1_id, r2_id}, {&r1, nullptr}, {&r1}, true, false},
      {"an info without its message coin", {r1_id, r2_id}, 2, {r1_id, r2_id}, {&r1, &r2}, {&r1}, true, false},
      {"an attester outside the list", {r1_id, r2_id}, 2, {r1_id, r2_id}, {&r1, &r3}, {&r1, &r3}, true, false},
      {"another list revealed", {r1_id, r2_id}, 2, {r1_id, r3_id}, {&r1, &r3}, {&r1, &r3}, true, false},
      {"an empty list", {}, 0, {}, {}, {}, true, false},
      {"none needed", {r1_id}, 0, {r1_id}, {&r1}, {&r1}, true, false},
      {"not signed by the new key", {r1_id, r2_id}, 2, {r1_id, r2_id}, {&r1, &r2}, {&r1, &r2}, false, true},
  };
  for (const Case& c : cases) {
    const DidCoin x(x_id, inner(c.list, c.needed, x_id), 3, 20);
    std::vector<CoinSpend> spends;
    for (const DidCoin* a : c.attesting) {
      // The message puzzle commits to X's coin id, the new inner puzzle hash and the new key, so
      // an attestation cannot be reused for another coin, another owner or another key.
      const bytes32 message_ph(create_recovery_message_puzzle(x.coin.name(), new_ph, new_pk).get_tree_hash());
      // The attester recreates itself with amount 1, which keeps its singleton going, and makes
      // the message coin with amount 0 beside it.
      spends.push_back(a->spend(did_spend_solution(
          p2({make_create_coin_condition(a->inner_ph(), 1), make_create_coin_condition(message_ph, 0)}))));
      // Spends the message coin in the bundle that creates it. In the case with a gap this gives
      // three spends: R2, its message coin and X.
      spends.push_back(create_spend_for_message(a->coin.name(), x.coin.name(), new_ph, new_pk));
    }
    std::vector<Program> infos;
    for (const DidCoin* a : c.infos) infos.push_back(a ? a->info() : Program());
    // Added last, so that spends.back() below is X. The solution carries no p2 solution of the old
    // owner, who may have lost the key.
    spends.push_back(x.spend(
        did_recovery_solution(x.coin.amount, new_ph, Program::list(infos), new_pk, c.revealed, x.coin.name())));

    const testing::BundleRun r = run(spends, c.new_key_signs);
    if (!c.ok) {
      EXPECT_TRUE(r.result.error) << c.name;
      continue;
    }
    ASSERT_FALSE(r.result.error) << c.name << ": " << err_name(*r.result.error);
    EXPECT_EQ(r.signature_ok, c.new_key_signs) << c.name;
    const Spend& recovered = r.result.conditions->spends.back();
    ASSERT_EQ(recovered.create_coin.size(), 1u) << c.name;
    // X stays the same singleton, with launcher x_id and amount 3, and only its inner puzzle
    // changes.
    EXPECT_EQ(std::get<0>(recovered.create_coin[0]), create_singleton_puzzle_hash(new_ph, x_id)) << c.name;
    EXPECT_EQ(std::get<1>(recovered.create_coin[0]), 3u) << c.name;
  }
}

// Metadata is a list of (key . value) pairs in the order of the JSON object. The keys are out of
// alphabetical order, so a sorted container on the way would change the dump.
TEST(DidMetadata, RoundTripKeepsOrderAndRefusesNonText) {
  const Json m = Json::parse(R"({"z": "1", "a": "x:y:z", "é": ""})");
  const Program p = did_metadata_to_program(m);
  EXPECT_EQ(p.first().first(), Program::text("z"));
  EXPECT_EQ(did_program_to_metadata(p).dump(), m.dump());
  EXPECT_TRUE(did_metadata_to_program(Json::parse("{}")).is_nil());
  EXPECT_THROW(did_metadata_to_program(Json::parse(R"({"a": 1})")), ValueError);
  // The list item is an atom and not a pair, so it has no key or value to read.
  EXPECT_THROW(did_program_to_metadata(Program::list(std::vector<Program>{Program::atom(Bytes{0xff})})), ValueError);
  // 0xc3 opens a two-byte UTF-8 sequence whose second byte is missing, so the value cannot become
  // JSON text.
  EXPECT_THROW(did_program_to_metadata(Program::list(std::vector<Program>{
                   Program::cons(Program::text("k"), Program::atom(Bytes{0xc3}))})),
               ValueError);
}

}  // namespace
}  // namespace morv::puzzles
