/*
 * Checks the standard puzzle from its key arithmetic up to whole spends. The early tests compare
 * each shortcut, such as a hash built from hashes or a key built from an offset, with the same
 * value reached the long way. The later ones put puzzle and solution into a quoted generator, run
 * it, and read back the conditions or the error. Signatures are checked separately, since the
 * generator run only reports which key must sign which message.
 */
#include "morv/wallet/puzzles/standard_puzzle.hpp"

#include <gtest/gtest.h>

#include <gmpxx.h>

#include <string>
#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/sha256.hpp"
#include "morv/vm/int_encoding.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"

namespace morv::puzzles {
namespace {

// The allocator lives only for this call, so the assembled program is taken out of it with
// copy_of() before returning.
Program P(std::string_view text) {
  vm::Allocator a;
  return Program::copy_of(a, vm::assemble(a, text));
}

// The same seed gives the same key, so tests can name keys by number. The 32 bytes meet the
// minimum seed length of BLS key generation.
bls::PrivateKey key(std::uint8_t seed) { return bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed)); }

// The bytes read as a pair (ff) of the atom 9 (09) and nil (80), that is the program (9): an
// operator called with no arguments. It raises for whatever solution it gets, so a coin using it
// has no working hidden path.
TEST(StandardPuzzle, DefaultHiddenPuzzle) {
  EXPECT_EQ(default_hidden_puzzle().to_hex(), "ff0980");
  EXPECT_EQ(default_hidden_puzzle_hash().to_string(),
            "711d6c4e32c92e53179b199484cf8c897542bc57f2b22582799f9d657eec4699");
  EXPECT_THROW(default_hidden_puzzle().run(Program()), std::exception);
}

// The offset must be the digest read signed, as the puzzle's pubkey_for_exp
// reads it; both signs are looked for among a few hidden puzzle hashes.
TEST(StandardPuzzle, SyntheticOffsetReadsTheDigestSigned) {
  const bls::G1Element pk = key(1).get_g1();
  bool seen_negative = false, seen_positive = false;
  // Ends as soon as one digest of each sign has been seen. The ASSERT at 64 keeps a broken digest
  // from looping for ever, as i would wrap from 255 to 0.
  for (std::uint8_t i = 0; !(seen_negative && seen_positive); ++i) {
    ASSERT_LT(i, 64);
    const bytes32 hidden = bytes32::from_bytes(std::vector<std::uint8_t>(32, i));
    Sha256 h;
    h.update(pk.to_bytes()).update(hidden);
    const Digest32 digest = h.finish();
    // The digest is big-endian, so the top bit of its first byte is the sign in two's complement.
    const bool negative = (digest[0] & 0x80) != 0;
    (negative ? seen_negative : seen_positive) = true;
    mpz_class expected = vm::uint_from_bytes(digest);
    // Turns the unsigned reading into the signed one. A digest of 32 ff bytes reads as 2^256 - 1
    // and becomes -1.
    if (negative) expected -= mpz_class(1) << 256;
    const mpz_class r("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001", 16);
    // The floor remainder lies in 0..r-1 for negative input too, so -1 becomes r - 1. A truncating
    // remainder would leave it negative and unlike the offset under test.
    mpz_fdiv_r(expected.get_mpz_t(), expected.get_mpz_t(), r.get_mpz_t());
    EXPECT_EQ(vm::uint_from_bytes(calculate_synthetic_offset(pk, hidden)), expected);
    // The VM's own reading gives the same point.
    const Program exp_program = P("(pubkey_for_exp (q . 0x" + to_hex(digest) + "))");
    const Program point = exp_program.run(Program());
    ASSERT_EQ(point.as_atom().size(), 48u);
    // The program multiplies the generator point by the digest, and adding pk must give the
    // synthetic key. This ties the C++ offset to what the puzzle computes when it runs.
    EXPECT_EQ(bls::G1Element::from_bytes(point.as_atom()) + pk, calculate_synthetic_public_key(pk, hidden));
  }
}

// Adding the offset to the secret key and then taking the public key must equal adding the
// offset's point to the public key. If the two sides reduced the offset differently, coins would
// be locked to a key nobody could sign for.
TEST(StandardPuzzle, SyntheticSecretKeyMatchesSyntheticPublicKey) {
  for (std::uint8_t seed : {1, 2, 3, 200}) {
    const bls::PrivateKey sk = key(seed);
    for (const bytes32& hidden : {default_hidden_puzzle_hash(), bytes32::from_bytes(std::vector<std::uint8_t>(32, seed))}) {
      EXPECT_EQ(calculate_synthetic_secret_key(sk, hidden).get_g1(), calculate_synthetic_public_key(sk.get_g1(), hidden));
    }
  }
}

TEST(StandardPuzzle, HashesFromHashesEqualTreeHashes) {
  const bls::G1Element pk = key(7).get_g1();
  EXPECT_EQ(puzzle_hash_for_pk(pk), bytes32(puzzle_for_pk(pk).get_tree_hash()));
  const Program hidden = P("(q . ())");
  const bytes32 hidden_hash(hidden.get_tree_hash());
  EXPECT_EQ(puzzle_hash_for_public_key_and_hidden_puzzle_hash(pk, hidden_hash),
            bytes32(puzzle_for_public_key_and_hidden_puzzle(pk, hidden).get_tree_hash()));
  // Without this, a function that ignored the hidden puzzle hash could pass the checks on the
  // default one.
  EXPECT_NE(puzzle_hash_for_public_key_and_hidden_puzzle_hash(pk, hidden_hash), puzzle_hash_for_pk(pk));
  const Program mod = P("(c 2 5)");
  // curry_and_treehash() wants the hash of the quoted mod, not of the mod itself, along with the
  // arguments' tree hashes; it sees no program.
  const bytes32 quoted = calculate_hash_of_quoted_mod_hash(bytes32(mod.get_tree_hash()));
  // No argument, one argument, then three that mix nil, a nested list and a plain atom, so that
  // both the end of the argument chain and its order are covered.
  const std::vector<std::vector<Program>> arg_lists = {{}, {P("0x01")}, {P("()"), P("(1 2 (3))"), P("\"text\"")}};
  for (const auto& args : arg_lists) {
    std::vector<bytes32> hashes;
    for (const Program& a : args) hashes.emplace_back(a.get_tree_hash());
    EXPECT_EQ(curry_and_treehash(quoted, hashes), bytes32(mod.curry(args).get_tree_hash())) << args.size();
  }
}

TEST(PayToConditions, ReturnsTheQuotedConditions) {
  const Program conditions = P("((51 0x" + std::string(64, 'a') + " 5) (1 \"x\"))");
  const Program puzzle = puzzle_for_conditions(conditions);
  EXPECT_EQ(puzzle, Program::cons(Program::integer(1), conditions));
  // The puzzle is (1 . conditions), a quote, so the solution has no effect on the result.
  EXPECT_EQ(puzzle.run(P("(anything)")), conditions);
  // Three items: nil for the original public key, which selects the signed path, then the quoted
  // conditions as delegated puzzle, then nil as that puzzle's solution.
  EXPECT_EQ(solution_for_conditions(conditions), P("(() (q . ((51 0x" + std::string(64, 'a') + " 5) (1 \"x\"))) ())"));
  // Pay-to-conditions' own: (puzzle 0).
  EXPECT_EQ(p2_conditions::solution_for_conditions(conditions),
            P("((q . ((51 0x" + std::string(64, 'a') + " 5) (1 \"x\"))) ())"));
}

TEST(PuzzleLoader, HexFiles) {
  struct Case {
    std::string text;
    std::optional<Bytes> expected;
  };
  // Whitespace may stand anywhere, even inside the digits, and upper case is read. Refused are
  // text with no digits, an odd count such as the five of "ff098", a 0x prefix and letters that
  // are not hex.
  const Case cases[] = {
      {"ff0980\n", Bytes{0xff, 0x09, 0x80}},
      {"  FF 09\r\n\t80  ", Bytes{0xff, 0x09, 0x80}},
      {"", std::nullopt},
      {" \n\n", std::nullopt},
      {"ff098", std::nullopt},
      {"0xff0980", std::nullopt},
      {"ff09zz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected) {
      EXPECT_EQ(parse_puzzle_hex(c.text, "t"), *c.expected);
    } else {
      EXPECT_THROW(parse_puzzle_hex(c.text, "t"), PuzzleLoadError);
    }
  }
  EXPECT_THROW(load_puzzle("no_such_puzzle"), PuzzleLoadError);
  EXPECT_EQ(load_puzzle("p2_conditions"), p2_conditions_puzzle());
}

// A coin locked by the standard puzzle, spent with a signed delegated puzzle,
// checked by the generator runner and the aggregate signature.
class StandardSpend : public ::testing::Test {
 protected:
  const bls::PrivateKey sk = key(42);
  const bls::G1Element pk = sk.get_g1();
  const bls::G1Element synthetic = calculate_synthetic_public_key(pk, default_hidden_puzzle_hash());
  const Program puzzle = puzzle_for_pk(pk);
  const bytes32 parent = bytes32::from_bytes(std::vector<std::uint8_t>(32, 9));
  static constexpr std::uint64_t kAmount = 1'000'000;
  // Made from the same parent, puzzle and amount that run() puts into its spend, so the id the
  // runner derives must equal it.
  const bytes32 coin = coin_id(parent, bytes32(puzzle.get_tree_hash()), kAmount);
  const Bytes additional_data = Bytes(32, 0xcd);  // the chain's AGG_SIG_ME suffix

  GeneratorResult run(const Program& solution) const {
    const Program spend = Program::list(std::vector<Program>{Program::atom(parent), puzzle, Program::integer(kAmount), solution});
    const Program gen = Program::cons(Program::integer(1), Program::cons(Program::cons(spend, Program()), Program()));
    return run_block_generator(gen.to_bytes(), {}, vm::INFINITE_COST, MEMPOOL_MODE);
  }
};

TEST_F(StandardSpend, SignedDelegatedSpendEndToEnd) {
  const std::string out_ph = std::string(64, 'e');
  // The amounts use up the coin: 600000 + 399990 + a fee of 10 is 1'000'000.
  const Program conditions = P("((51 0x" + out_ph + " 600000) (51 0x" + out_ph + " 399990 (0x" + out_ph +
                               ")) (52 10) (60 \"hello\"))");
  const GeneratorResult r = run(solution_for_conditions(conditions));
  ASSERT_FALSE(r.error) << err_name(*r.error);
  const SpendBundleConditions& c = *r.conditions;
  // The puzzle's run and its conditions (two additions, one signature): a
  // spend's run is far too small for the memory charge.
  EXPECT_EQ(c.cost, 4'960'652u);
  ASSERT_EQ(c.spends.size(), 1u);
  const Spend& s = c.spends[0];
  EXPECT_EQ(s.coin_id, coin);
  EXPECT_EQ(s.puzzle_hash, puzzle_hash_for_pk(pk));
  ASSERT_EQ(s.create_coin.size(), 2u);  // passed through, in order
  EXPECT_EQ(std::get<1>(s.create_coin[0]), 600000u);
  EXPECT_EQ(std::get<1>(s.create_coin[1]), 399990u);
  EXPECT_EQ(c.reserve_fee, 10u);
  ASSERT_EQ(s.agg_sig_me.size(), 1u);
  const auto& [sig_pk, msg] = s.agg_sig_me[0];
  EXPECT_EQ(bytes48(synthetic.to_bytes()), sig_pk);
  // The message is the tree hash of the delegated puzzle and not of the bare conditions; the
  // signature so commits to every output.
  EXPECT_EQ(msg, bytes32(puzzle_for_conditions(conditions).get_tree_hash()).to_bytes());

  // The wallet signs message ‖ coin id ‖ additional data with the synthetic key.
  Bytes full = msg;
  full.insert(full.end(), coin.begin(), coin.end());
  full.insert(full.end(), additional_data.begin(), additional_data.end());
  const bls::G2Element sig = bls::AugSchemeMPL::sign(calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash()), full);
  const std::vector<bls::G1Element> pks{bls::G1Element::from_bytes(sig_pk.span())};
  EXPECT_TRUE(bls::AugSchemeMPL::aggregate_verify(pks, std::vector<Bytes>{full}, sig));
  // Signed by the original key instead: refused.
  EXPECT_FALSE(bls::AugSchemeMPL::aggregate_verify(pks, std::vector<Bytes>{full}, bls::AugSchemeMPL::sign(sk, full)));
}

TEST_F(StandardSpend, HiddenPuzzlePath) {
  // The default hidden puzzle fails when revealed.
  EXPECT_EQ(run(solution_for_hidden_puzzle(pk, default_hidden_puzzle(), Program())).error, Err::GENERATOR_RUNTIME_ERROR);
  // A wrong original key does not open the synthetic key.
  const Program conditions = P("((1 \"hidden\"))");
  // The puzzle recomputes the synthetic key from the revealed original key and the hidden puzzle's
  // hash. Starting from key(43) it gets another point than the one it is locked to, and raises.
  EXPECT_EQ(run(solution_for_hidden_puzzle(key(43).get_g1(), puzzle_for_conditions(conditions), Program())).error,
            Err::GENERATOR_RUNTIME_ERROR);
  // A coin whose key folds in a real hidden puzzle: that puzzle's output, no
  // signature.
  const Program hidden = puzzle_for_conditions(P("((52 7))"));
  const Program locked = puzzle_for_public_key_and_hidden_puzzle_hash(pk, bytes32(hidden.get_tree_hash()));
  // run() would reveal the fixture's puzzle, so this generator is built by hand around locked. The
  // fee of 7 exceeds the amount of 5, which this run does not compare.
  const Program spend = Program::list(
      std::vector<Program>{Program::atom(parent), locked, Program::integer(5), solution_for_hidden_puzzle(pk, hidden, Program())});
  const Program gen = Program::cons(Program::integer(1), Program::cons(Program::cons(spend, Program()), Program()));
  const GeneratorResult r = run_block_generator(gen.to_bytes(), {}, vm::INFINITE_COST, MEMPOOL_MODE);
  ASSERT_FALSE(r.error) << err_name(*r.error);
  EXPECT_EQ(r.conditions->reserve_fee, 7u);
  EXPECT_TRUE(r.conditions->spends[0].agg_sig_me.empty());
}

}  // namespace
}  // namespace morv::puzzles
