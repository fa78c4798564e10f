/*
 * Spends a clawback coin, whose puzzle hash commits to a two-leaf Merkle tree: a delayed claim by
 * the recipient and an immediate return to the sender. The fixture fixes keys, puzzles, terms and
 * coin; a test builds a CoinSpend from them, may alter its solution, and passes it through run to
 * run_signed, which signs and reports. Further tests climb a five-leaf tree without signatures,
 * read the terms back from a parent spend's REMARK, and check the errors of the builders.
 */
#include "morv/wallet/puzzles/clawback_puzzle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bundle_runner.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/versioned_blob.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {
namespace {

using wallet::ClawbackMetadata;

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

Program conditions(std::vector<Program> items) { return Program::list(items); }

// The claim and clawback leaves of a payment from `sender` to `recipient`
// run as a node runs them.
class ClawbackSpends : public ::testing::Test {
 protected:
  // Seconds the recipient has to wait. The metadata and the coin's puzzle hash both take it from
  // here; if they differed, the coin would no longer match its terms.
  static constexpr std::uint64_t kLock = 60;
  const bls::PrivateKey sender_sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 1));
  const bls::PrivateKey recipient_sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 2));
  const Program sender = puzzle_for_pk(sender_sk.get_g1());
  const Program recipient = puzzle_for_pk(recipient_sk.get_g1());
  const bytes32 sender_ph = puzzle_hash_for_pk(sender_sk.get_g1());
  const bytes32 recipient_ph = puzzle_hash_for_pk(recipient_sk.get_g1());
  const ClawbackMetadata metadata{uint64(kLock), sender_ph, recipient_ph};
  const Coin coin{filled(7), create_merkle_puzzle_hash(kLock, sender_ph, recipient_ph), uint64(1000)};
  const Bytes additional_data = Bytes(32, 0xcd);

  // Keyed by synthetic public keys, because a standard puzzle asks for a signature by the key
  // offset with its hidden puzzle hash, not by the wallet key. With the plain keys run_signed
  // would find no match, sign with its stranger key and report signature_ok false.
  std::map<bytes48, bls::PrivateKey> keys() const {
    std::map<bytes48, bls::PrivateKey> k;
    for (const bls::PrivateKey& sk : {sender_sk, recipient_sk}) {
      const bls::PrivateKey synthetic = calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash());
      k.emplace(bytes48(synthetic.get_g1().to_bytes()), synthetic);
    }
    return k;
  }
  // run_signed does not read the bundle's own signature, so an empty G2 element will do; it signs
  // with keys() once the run has shown which conditions ask for a signature.
  testing::BundleRun run(const CoinSpend& spend) const {
    return testing::run_signed(SpendBundle{{spend}, bls::G2Element()}, keys(), additional_data);
  }
  // The owner's standard spend paying the whole coin to `to`.
  Program pay(const bytes32& to) const {
    return solution_for_conditions(conditions({make_create_coin_condition(to, coin.amount.value())}));
  }
  // The spend with its solution's proof, revealed puzzle or its solution
  // replaced.
  CoinSpend with_solution(const CoinSpend& spend, std::function<Program(const Program&)> change) const {
    // The solution lists proof, leaf puzzle and leaf solution, and the proof is a pair of path and
    // sibling list. In the callbacks s.first().first() is therefore the path, s.first().rest() the
    // siblings and s.rest().first() the revealed leaf. Coin and outer puzzle stay as they were, so
    // a refusal comes from the changed solution.
    return CoinSpend{spend.coin, spend.puzzle_reveal,
                     SerializedProgram::from_program(change(Program::from_bytes(spend.solution.bytes())))};
  }
};

// A coin is created from the hash alone and spent by revealing the puzzle, so a hash computed from
// hashes has to equal the tree hash of the built puzzle, or the coin could not be spent.
TEST_F(ClawbackSpends, PuzzleBuiltAndHashedFromHashesAgree) {
  EXPECT_EQ(bytes32(create_merkle_puzzle(kLock, sender_ph, recipient_ph).get_tree_hash()), coin.puzzle_hash);
  EXPECT_EQ(bytes32(create_p2_puzzle_hash_puzzle(sender_ph).get_tree_hash()),
            create_p2_puzzle_hash_puzzle_hash(sender_ph));
  // The 60 is kLock written out: the leaf hashed from this condition has to be the one that
  // create_clawback_merkle_tree makes from kLock.
  const Program lock_condition = Program::list(std::vector<Program>{Program::integer(80), Program::integer(60)});
  EXPECT_EQ(bytes32(create_augmented_cond_puzzle(lock_condition, recipient).get_tree_hash()),
            create_augmented_cond_puzzle_hash(lock_condition, recipient_ph));
  // The root: node(leaf(claim), leaf(clawback)), and the proofs give each
  // leaf's path and its sibling.
  const bytes32 claim = create_augmented_cond_puzzle_hash(lock_condition, recipient_ph);
  const bytes32 clawback = create_p2_puzzle_hash_puzzle_hash(sender_ph);
  const MerkleTree tree = create_clawback_merkle_tree(kLock, sender_ph, recipient_ph);
  EXPECT_EQ(tree.calculate_root(), merkle_node_hash(merkle_leaf_hash(claim), merkle_leaf_hash(clawback)));
  // The claim leaf is the left child: path 0, written as nil, with the clawback leaf's hash as its
  // only sibling.
  EXPECT_EQ(create_merkle_proof(tree, claim),
            Program::cons(Program(), Program::list(std::vector<Program>{Program::atom(merkle_leaf_hash(clawback))})));
  // The clawback leaf is the right child, so its path is 1 and the sibling is the claim leaf's
  // hash.
  EXPECT_EQ(create_merkle_proof(tree, clawback),
            Program::cons(Program::integer(1),
                          Program::list(std::vector<Program>{Program::atom(merkle_leaf_hash(claim))})));
  EXPECT_THROW(create_merkle_proof(tree, filled(3)), ValueError);
}

// The inner puzzle handed to generate_clawback_spend_bundle selects the leaf: the recipient's
// puzzle gives the claim, the sender's the clawback.
TEST_F(ClawbackSpends, EachLeafSpendsWithItsOwnersSignature) {
  struct Case {
    std::string name;
    const Program* inner;
    bytes32 paid_to;
    // nullopt means the spend must assert no delay at all, which is what lets the sender act
    // before the 60 seconds are over.
    std::optional<std::uint64_t> seconds_relative;
  };
  const Case cases[] = {
      {"recipient claims: the time lock is asserted", &recipient, recipient_ph, kLock},
      {"sender claws back at once", &sender, filled(9), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoinSpend spend = generate_clawback_spend_bundle(coin, metadata, *c.inner, pay(c.paid_to));
    const testing::BundleRun r = run(spend);
    // ASSERT and not EXPECT, since the conditions are dereferenced below and are there only when
    // the run succeeded.
    ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
    EXPECT_TRUE(r.signature_ok);
    const Spend& s = r.result.conditions->spends.at(0);
    EXPECT_EQ(s.coin_id, coin.name());
    ASSERT_EQ(s.create_coin.size(), 1u);
    EXPECT_EQ(std::get<0>(s.create_coin[0]), c.paid_to);
    EXPECT_EQ(std::get<1>(s.create_coin[0]), coin.amount.value());
    if (c.seconds_relative) {
      ASSERT_TRUE(s.seconds_relative);
      EXPECT_EQ(s.seconds_relative->value(), *c.seconds_relative);
    } else {
      EXPECT_FALSE(s.seconds_relative);
    }
  }
}

// Each case takes a spend built for the real coin and spoils its solution. The refusal has to come
// from the puzzles, because run_signed returns before signing when the run fails.
TEST_F(ClawbackSpends, RefusedWithoutAValidLeafOrProof) {
  const CoinSpend claim = generate_clawback_spend_bundle(coin, metadata, recipient, pay(recipient_ph));
  const CoinSpend clawback = generate_clawback_spend_bundle(coin, metadata, sender, pay(sender_ph));
  const bls::PrivateKey stranger_sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 3));
  const Program stranger = puzzle_for_pk(stranger_sk.get_g1());
  struct Case {
    std::string name;
    CoinSpend spend;
  };
  const Case cases[] = {
      {"claim leaf with the clawback leaf's path",
       with_solution(claim, [](const Program& s) {
         // Path 0 becomes 1, so the climb hashes node(clawback, claim) while the root is
         // node(claim, clawback).
         return Program::cons(Program::cons(Program::integer(1), s.first().rest()), s.rest());
       })},
      {"claim leaf with a wrong sibling",
       with_solution(claim, [](const Program& s) {
         return Program::cons(
             Program::cons(s.first().first(), Program::list(std::vector<Program>{Program::atom(filled(4))})),
             s.rest());
       })},
      {"claim leaf without its sibling",
       with_solution(claim, [](const Program& s) {
         // With no sibling the climb ends at the claim leaf's own hash, one level below the root.
         return Program::cons(Program::cons(s.first().first(), Program()), s.rest());
       })},
      {"a puzzle outside the tree with the claim leaf's proof",
       with_solution(claim,
                     [&](const Program& s) {
                       // The proof is the claim leaf's own, but the stranger's puzzle hashes to a
                       // different leaf, so the same climb ends at another root.
                       return Program::list(std::vector<Program>{s.first(), stranger, pay(filled(9))});
                     })},
      {"the clawback leaf revealing a stranger's puzzle",
       with_solution(clawback,
                     [&](const Program& s) {
                       // Here the leaf and its proof are genuine, so the tree check passes. What
                       // refuses the spend is the leaf itself, which commits to sender_ph and so
                       // does not accept a puzzle with another hash.
                       return Program::list(std::vector<Program>{
                           s.first(), s.rest().first(),
                           create_p2_puzzle_hash_solution(stranger, pay(filled(9)))});
                     })},
      {"the claim leaf without the time lock",
       with_solution(claim,
                     [&](const Program& s) {
                       // A leaf with (80 0) in place of (80 60) has another tree hash, so the
                       // recipient cannot shorten the wait by revealing a milder condition.
                       return Program::list(std::vector<Program>{
                           s.first(),
                           create_augmented_cond_puzzle(
                               Program::list(std::vector<Program>{Program::integer(80), Program::integer(0)}),
                               recipient),
                           s.rest().rest().first()});
                     })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::BundleRun r = run(c.spend);
    EXPECT_TRUE(r.result.error.has_value());
  }
}

// Five leaves cannot all sit at one depth in a binary tree, so proofs of different lengths are
// climbed, where the clawback tree has a single level.
TEST(P2OneOfN, EveryLeafOfALargerTreeClimbsToTheRoot) {
  // Puzzles that need no signature: each pays 1 to its own puzzle hash.
  std::vector<Program> leaves;
  std::vector<bytes32> leaf_hashes;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    // The leading 1 quotes the conditions: the leaf returns them whatever its solution is, hence
    // the nil solution in spend_with.
    leaves.push_back(
        Program::cons(Program::integer(1), conditions({make_create_coin_condition(filled(i), 1)})));
    leaf_hashes.push_back(bytes32(leaves.back().get_tree_hash()));
  }
  const MerkleTree tree(leaf_hashes);
  const Program puzzle = p2_1_of_n_mod().curry(std::vector<Program>{Program::atom(tree.calculate_root())});
  const Coin coin{filled(0x20), bytes32(puzzle.get_tree_hash()), uint64(1)};
  auto spend_with = [&](const Program& proof, const Program& leaf) {
    const CoinSpend spend{coin, SerializedProgram::from_program(puzzle),
                          SerializedProgram::from_program(Program::list(std::vector<Program>{proof, leaf, Program()}))};
    return testing::run_signed(SpendBundle{{spend}, bls::G2Element()}, {}, Bytes(32, 0));
  };
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    SCOPED_TRACE(i);
    const testing::BundleRun r = spend_with(create_merkle_proof(tree, leaf_hashes[i]), leaves[i]);
    ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
    // Leaf i was built from seed i + 1, so index 0 pays 01…01. This shows that the revealed leaf
    // is the one that ran.
    EXPECT_EQ(std::get<0>(r.result.conditions->spends.at(0).create_coin.at(0)), filled(static_cast<std::uint8_t>(i + 1)));
    // Another leaf's proof does not fit.
    const std::size_t other = (i + 1) % leaves.size();
    EXPECT_TRUE(spend_with(create_merkle_proof(tree, leaf_hashes[other]), leaves[i]).result.error.has_value());
  }
}

// A standard parent spend whose delegated puzzle returns `conditions`.
struct ParentRun {
  wallet::UncurriedPuzzle uncurried;
  Program puzzle;
  Program solution;
};

// The key is arbitrary, as recognition is given only the puzzle and solution and nothing is
// signed.
ParentRun standard_parent(const std::vector<Program>& output) {
  const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 5));
  const Program puzzle = puzzle_for_pk(sk.get_g1());
  return {wallet::uncurry_puzzle(puzzle), puzzle, solution_for_conditions(conditions(output))};
}

// The terms come from the parent's REMARK, but they count only if the puzzle hash they lead to is
// paid by an output of the same spend.
TEST(ClawbackRecognition, FromTheParentsRemarkAndOutputs) {
  const ClawbackMetadata terms{uint64(60), filled(1), filled(2)};
  const bytes32 clawback_ph = create_merkle_puzzle_hash(60, filled(1), filled(2));
  const Program remark = create_clawback_remark(terms);
  const Program pays = make_create_coin_condition(clawback_ph, 100);

  // 00 01 | 00 00 00 48 | 72 bytes of terms.
  const ByteSpan blob = remark.at("rrf").as_atom();
  // 2 + 4 + 72 bytes, where the 72 (0x48) are 8 for the time lock and 32 for each of the two
  // puzzle hashes.
  ASSERT_EQ(blob.size(), 78u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 6), (Bytes{0, 1, 0, 0, 0, 0x48}));
  EXPECT_EQ(remark.first(), Program::integer(1));
  EXPECT_EQ(remark.at("rf"), Program::integer(2));

  auto remark_with = [](std::vector<Program> args) {
    args.insert(args.begin(), Program::integer(1));
    return Program::list(args);
  };
  // Differs from terms in the recipient only, so it leads to a puzzle hash that the parent does
  // not pay.
  const ClawbackMetadata other_terms{uint64(60), filled(1), filled(3)};
  const Program not_standard = p2_conditions_puzzle();
  struct Case {
    std::string name;
    ParentRun parent;
    std::optional<ClawbackMetadata> expected;
  };
  // Whatever does not fit has to give nullopt and not an exception. The time lock 0 case shows why
  // this matters: create_merkle_puzzle throws for 0, and the matcher must not let such an error
  // out.
  const Case cases[] = {
      {"REMARK then the clawback coin", standard_parent({remark, pays}), terms},
      {"clawback coin then REMARK, with change", standard_parent({pays, make_create_coin_condition(filled(8), 5), remark}),
       terms},
      {"REMARK naming another recipient", standard_parent({create_clawback_remark(other_terms), pays}), std::nullopt},
      {"no REMARK", standard_parent({pays}), std::nullopt},
      {"REMARK of another type", standard_parent({remark_with({Program::integer(3), remark.at("rrf")}), pays}),
       std::nullopt},
      {"REMARK with a third argument",
       standard_parent({remark_with({Program::integer(2), remark.at("rrf"), Program()}), pays}), std::nullopt},
      {"unreadable blob", standard_parent({remark_with({Program::integer(2), Program::atom(Bytes{0, 1, 2})}), pays}),
       std::nullopt},
      {"time lock 0",
       standard_parent({create_clawback_remark(ClawbackMetadata{uint64(0), filled(1), filled(2)}), pays}),
       std::nullopt},
      {"not a standard parent",
       ParentRun{wallet::uncurry_puzzle(not_standard), not_standard, conditions({remark, pays})}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ClawbackMetadata> found = match_clawback_puzzle(c.parent.uncurried, c.parent.puzzle,
                                                                        c.parent.solution);
    // Stops on a mismatch, so that expected holds a value when it is dereferenced below.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(*found, *c.expected);
    }
  }
}

TEST(ClawbackRecognition, ConstructionErrors) {
  // Catches ValueError alone. Another exception type leaves the lambda and fails the test, so the
  // type is checked along with the text.
  auto message_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of([] { create_merkle_puzzle(0, filled(1), filled(2)); }), "Timelock must be at least 1 second");
  const ClawbackMetadata terms{uint64(60), filled(1), filled(2)};
  const Coin wrong{filled(5), filled(6), uint64(1)};
  // The nil inner puzzle belongs to neither party, so this also fixes the order: the coin's puzzle
  // hash is checked before the inner puzzle.
  EXPECT_EQ(message_of([&] { generate_clawback_spend_bundle(wrong, terms, Program(), Program()); }),
            "Cannot spend merkle coin " + wrong.name().to_string() + ", recreate puzzle hash " +
                create_merkle_puzzle_hash(60, filled(1), filled(2)).to_string() + ", actual puzzle hash " +
                filled(6).to_string());
  const Coin right{filled(5), create_merkle_puzzle_hash(60, filled(1), filled(2)), uint64(1)};
  // The coin is in order now, but the atom 7 hashes to neither party's puzzle hash, so no leaf can
  // be chosen for it.
  EXPECT_EQ(message_of([&] { generate_clawback_spend_bundle(right, terms, Program::integer(7), Program()); }),
            "Invalid Clawback inner puzzle.");
}

}  // namespace
}  // namespace morv::puzzles
