/*
 * Tests the drivers that turn a layered puzzle into a PuzzleInfo description and back, and that
 * build the solution for spending its coin. The first three tests cover the values alone: how
 * texts decode, how descriptions pass through JSON and how two of them compare. The Drivers tests
 * share one owner key and one asset; they build a puzzle by hand, describe it with match_puzzle,
 * rebuild it with construct_puzzle and compare tree hashes. The solving tests hand solve_puzzle a
 * Solver holding the coin and its parent's spend, then compare the result with that of the direct
 * builders or run the bundle with signatures.
 */
#include "morv/wallet/puzzles/outer_puzzles.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bundle_runner.hpp"
#include "morv/util/hex.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/puzzle_info.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"

namespace morv::puzzles {
namespace {

using wallet::LineageProof;
using wallet::uncurry_puzzle;

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

// The 0x prefix matters: the assembler reads the digits as an atom's bytes, where bare letters
// would be taken as a text, as "hello" is in the decoding table.
std::string hex_text(ByteSpan b) { return "0x" + to_hex(b); }

// Returns the message of what f throws, so a test can compare exact wording. When nothing is
// thrown the result is "no error", which matches none of the expected messages and so fails the
// comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Sets the entries one by one in the order written. The vector is taken by value so that the loop
// can move each value out of it.
InfoMap map_of(std::vector<std::pair<std::string, InfoValue>> entries) {
  InfoMap m;
  for (auto& [k, v] : entries) m.set(k, std::move(v));
  return m;
}

TEST(PuzzleInfoValues, DecodingTable) {
  struct Case {
    std::string text;
    // Holding the decoder's own variant type lets a case state both the value and the alternative
    // it must land in, for example 5 as an integer and not as one byte.
    DecodedValue::Variant expected;
  };
  const Program pair = Program::list(std::vector<Program>{Program::integer(1), Program::integer(2)});
  const std::vector<Case> cases = {
      {"()", Program()},
      {"0x68656c6c6f", Bytes{'h', 'e', 'l', 'l', 'o'}},  // printable, but written as hex: bytes
      {"hello", std::string("hello")},
      {"\"two words\"", std::string("two words")},
      {"300", i128(300)},
      {"-5", i128(-5)},
      {"0x05", i128(5)},           // a short atom in its shortest form reads as an integer
      {"0x0005", Bytes{0, 5}},     // not the shortest form: bytes
      {"0xff00000000000000000000000000000000000000000000000000000000000001",
       hexstr_to_bytes("ff00000000000000000000000000000000000000000000000000000000000001")},
      {"(1 2)", pair},
      {"q", i128(1)},  // a keyword is its opcode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DecodedValue v = decode_info_value(InfoKind::SOLVER, InfoValue(c.text));
    // The alternative is compared first because std::get with the wrong type would throw and end
    // the whole table. On a mismatch the case is reported here and the value comparison is
    // skipped.
    EXPECT_EQ(v.get().index(), c.expected.index());
    if (v.get().index() == c.expected.index()) {
      std::visit(
          [&](const auto& want) {
            using T = std::decay_t<decltype(want)>;
            // The constant branch keeps the == below from being instantiated for records and
            // lists. A case that expects one of these fails loudly instead of passing unchecked.
            if constexpr (std::is_same_v<T, DecodedRecord> || std::is_same_v<T, DecodedList>) {
              ADD_FAILURE() << "not in this table";
            } else {
              EXPECT_TRUE(std::get<T>(v.get()) == want);
            }
          },
          c.expected);
    }
  }

  // Programs, lists and dictionaries.
  EXPECT_EQ(decode_info_value(InfoKind::SOLVER, InfoValue(pair)).as_program(), pair);
  // Each element of a list is decoded by the same rules as a single value: "7" becomes the integer
  // 7 and "()" the nil program.
  const DecodedValue list = decode_info_value(InfoKind::SOLVER, InfoValue(InfoList{"7", "()"}));
  ASSERT_TRUE(list.list());
  EXPECT_EQ(*(*list.list())[0].integer(), 7);
  EXPECT_TRUE((*list.list())[1].as_program().is_nil());
  // One map without a type serves both checks. Read as a solver it is a valid record, while read
  // as puzzle info it is refused, so the kind passed in decides whether "type" is required.
  const InfoValue untyped = map_of({{"coin", "0x01"}});
  EXPECT_EQ(decode_info_value(InfoKind::SOLVER, untyped).record()->kind, InfoKind::SOLVER);
  EXPECT_EQ(error_of([&] { decode_info_value(InfoKind::PUZZLE_INFO, untyped); }),
            "A type is required to initialize a puzzle driver");
  // Texts the assembler refuses are ValueErrors.
  EXPECT_THROW(decode_info_value(InfoKind::SOLVER, InfoValue("(1 2")), ValueError);
  EXPECT_THROW(decode_info_value(InfoKind::SOLVER, InfoValue("0xzz")), ValueError);
}

TEST(PuzzleInfoValues, JsonRoundTripAndLimits) {
  const Json j = Json::parse(
      R"J({"type":"singleton","launcher_id":"0x01","also":{"type":"metadata","metadata":"((117 . 0x61))","list":["1","()"]}})J");
  const PuzzleInfo info = PuzzleInfo::from_json(j);
  EXPECT_EQ(info.to_json(), j);  // keys in their order, values as given
  EXPECT_EQ(info.type(), "singleton");
  EXPECT_EQ(info.also()->type(), "metadata");
  // The launcher id "0x01" is an atom in its shortest form, so it reads as the integer 1. Decoding
  // happens on access and leaves the stored text alone, which is why to_json above still gives
  // "0x01".
  EXPECT_EQ(*info["launcher_id"].integer(), 1);
  EXPECT_EQ(error_of([&] { info["nothing"]; }), "missing key 'nothing'");

  // A program value is written as text that decodes to the same program.
  const Program metadata = (*info.also())["metadata"].as_program();
  // Here the value is a Program and not a text, so to_json has to write it out as text. The check
  // goes through from_json to prove that nothing of the program is lost.
  const PuzzleInfo with_program(map_of({{"type", "metadata"}, {"metadata", metadata}}));
  EXPECT_EQ(PuzzleInfo::from_json(with_program.to_json())["metadata"].as_program(), metadata);

  EXPECT_EQ(error_of([] { PuzzleInfo::from_json(Json::parse(R"J({"tail":"0x01"})J")); }),
            "A type is required to initialize a puzzle driver");
  // A bare JSON number is refused even under an otherwise good type; the accepted description
  // above writes its numbers as texts, such as "1".
  EXPECT_THROW(PuzzleInfo::from_json(Json::parse(R"J({"type":"TUXA","amount":5})J")), ValueError);
  EXPECT_THROW(PuzzleInfo::from_json(Json::parse(R"(["type"])")), ValueError);
  std::string deep = R"({"type":"x")";
  // The loop runs kMaxInfoDepth + 1 times and the outermost object is already open, so
  // kMaxInfoDepth + 2 braces must be closed. With a bound of 2 that would be three "also" entries
  // inside one object, four levels in all. Too few braces would make Json::parse fail before the
  // depth limit is reached.
  for (std::size_t i = 0; i <= kMaxInfoDepth; ++i) deep += R"(,"also":{"type":"x")";
  deep += std::string(kMaxInfoDepth + 2, '}');
  EXPECT_THROW(PuzzleInfo::from_json(Json::parse(deep)), ValueError);
}

TEST(PuzzleInfoValues, OneSidedEqualityAndCheckType) {
  const PuzzleInfo small(map_of({{"type", "TUXA"}, {"tail", "0x05"}}));
  const PuzzleInfo large(map_of({{"type", "TUXA"}, {"tail", "5"}, {"extra", "1"}}));  // 0x05 and 5 decode alike
  EXPECT_TRUE(matches_subset_of(small, large));
  EXPECT_FALSE(matches_subset_of(large, small));  // "extra" is missing on the right
  // Building a description does not decode its values, so the unclosed list "(1" is accepted here
  // and fails only when it is compared.
  const PuzzleInfo bad(map_of({{"type", "TUXA"}, {"tail", "(1"}}));
  EXPECT_FALSE(matches_subset_of(bad, bad));  // a value that fails to decode
  // Nested records compare one-sided too.
  const PuzzleInfo outer_small(map_of({{"type", "singleton"}, {"also", small.info()}}));
  const PuzzleInfo outer_large(map_of({{"type", "singleton"}, {"also", large.info()}}));
  EXPECT_TRUE(matches_subset_of(outer_small, outer_large));
  EXPECT_FALSE(matches_subset_of(outer_large, outer_small));
  // Solvers follow the same one-sided rule: "0x01" and "1" both decode to 1, and the extra "x" on
  // the right does no harm.
  EXPECT_TRUE(matches_subset_of(Solver(map_of({{"coin", "0x01"}})), Solver(map_of({{"coin", "1"}, {"x", "2"}}))));

  const PuzzleInfo nft = PuzzleInfo::from_json(Json::parse(
      R"J({"type":"singleton","also":{"type":"metadata","also":{"type":"ownership","owner":"()"}}})J"));
  std::vector<std::string> types{"singleton", "metadata", "ownership"};
  // check_type works on the caller's list and takes off the names it has matched, so the list is
  // empty after a full match. A caller that needs the names again must pass a copy.
  EXPECT_TRUE(nft.check_type(types));
  EXPECT_TRUE(types.empty());
  // The description has three layers but this list has four names. The surplus name repeats the
  // type of the innermost layer and is still accepted, whereas the list below, whose surplus name
  // is "metadata", is not.
  std::vector<std::string> repeated{"singleton", "metadata", "ownership", "ownership"};
  EXPECT_TRUE(nft.check_type(repeated));
  std::vector<std::string> longer{"singleton", "metadata", "ownership", "metadata"};
  EXPECT_FALSE(nft.check_type(longer));
  // The names must follow the layers without gaps: "ownership" does occur in the stack, but
  // "metadata" lies between it and the singleton.
  std::vector<std::string> wrong{"singleton", "ownership"};
  EXPECT_FALSE(nft.check_type(wrong));
}

// Puzzle stacks built around a standard puzzle, and their coins.
class Drivers : public ::testing::Test {
 protected:
  const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 5));
  // The standard puzzle locks its coin to the synthetic key derived from sk and the hidden puzzle
  // hash, so the signing runs need this key and not sk.
  const bls::PrivateKey synthetic_sk = calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash());
  const Program owner = puzzle_for_pk(sk.get_g1());
  const bytes32 owner_ph = puzzle_hash_for_pk(sk.get_g1());
  const bytes32 asset = filled(0x21);
  // Puzzle hash of a coin holding this asset for the owner, worked out from the inner puzzle's
  // hash. It must agree with the tree hash of the token puzzle built around owner, or the token
  // coins below could not be spent.
  const bytes32 token_ph = tuxa_puzzle_hash(asset, owner_ph);
  // A list of two pairs: "u" is joined to a list of one address, while "sn" is joined directly to
  // the integer 1. The two shapes check that metadata survives both as a nested list and as a
  // dotted pair.
  const Program nft_metadata = Program::list(std::vector<Program>{
      Program::cons(Program::text("u"), Program::list(std::vector<Program>{Program::text("https://x")})),
      Program::cons(Program::text("sn"), Program::integer(1))});

  // Solution for the standard puzzle that creates a single coin. Tests pass the amount of the coin
  // being spent, so that nothing is left over or missing.
  static Program pay(const bytes32& ph, std::uint64_t amount) {
    return solution_for_conditions(Program::list(std::vector<Program>{make_create_coin_condition(ph, amount)}));
  }
  static std::string coin_text(const Coin& c) { return hex_text(c.to_bytes()); }
};

TEST_F(Drivers, MatchConstructRoundTrip) {
  const bytes32 launcher = filled(0x31);
  struct Stack {
    std::string name;
    Program puzzle;
    // Layer types from the outside in. The asset id below belongs to the outermost layer alone, so
    // a token around a singleton is known by its token asset and not by the launcher.
    std::vector<std::string> types;
    bytes32 asset_id;
  };
  const Program token = construct_tuxa_puzzle(tuxa_mod(), asset, owner);
  // The rows vary the order of layers, the owner field and the transfer program. The percentage
  // 65535 is the top of the uint16 range; NftDescriptions checks that 65536 is refused.
  const std::vector<Stack> stacks = {
      {"token", token, {"TUXA"}, asset},
      {"singleton", create_singleton_puzzle(owner, launcher), {"singleton"}, launcher},
      {"singleton around a token", create_singleton_puzzle(token, launcher), {"singleton", "TUXA"}, launcher},
      {"token around a singleton", construct_tuxa_puzzle(tuxa_mod(), asset, create_singleton_puzzle(owner, launcher)),
       {"TUXA", "singleton"}, asset},
      {"NFT without ownership layer", create_full_puzzle(launcher, nft_metadata, filled(0x41), owner),
       {"singleton", "metadata"}, launcher},
      {"NFT with ownership layer, no owner",
       create_full_puzzle(launcher, nft_metadata, filled(0x41),
                          create_ownership_layer_puzzle(launcher, Bytes{}, owner, 300)),
       {"singleton", "metadata", "ownership"}, launcher},
      {"NFT owned by a DID",
       create_full_puzzle(launcher, nft_metadata, filled(0x41),
                          create_ownership_layer_puzzle(launcher, filled(0x51).to_bytes(), owner, 65535, filled(0x52))),
       {"singleton", "metadata", "ownership"}, launcher},
      {"NFT with a transfer program no driver knows",
       create_full_puzzle(launcher, nft_metadata, filled(0x41),
                          construct_ownership_layer(std::optional<bytes32>(filled(0x51)),
                                                    Program::list(std::vector<Program>{Program::integer(1)}), owner)),
       {"singleton", "metadata", "ownership"}, launcher},
  };
  for (const Stack& s : stacks) {
    SCOPED_TRACE(s.name);
    const std::optional<PuzzleInfo> info = match_puzzle(uncurry_puzzle(s.puzzle));
    ASSERT_TRUE(info);
    // A copy, because check_type empties the list it is given and the stacks are const.
    std::vector<std::string> types = s.types;
    EXPECT_TRUE(info->check_type(types));
    EXPECT_EQ(create_asset_id(*info), s.asset_id);
    // A coin commits to the tree hash of its puzzle, so equal hashes prove that the description
    // kept every curried value of every layer.
    EXPECT_EQ(construct_puzzle(*info, owner).get_tree_hash(), s.puzzle.get_tree_hash());
    // The search descends through all layers, so even a three-layer NFT yields the bare owner
    // puzzle and not the next layer down.
    EXPECT_EQ(get_inner_puzzle(*info, uncurry_puzzle(s.puzzle)), owner);
    // Through JSON, as offers carry it.
    EXPECT_EQ(construct_puzzle(PuzzleInfo::from_json(info->to_json()), owner).get_tree_hash(),
              s.puzzle.get_tree_hash());
  }
  const std::optional<PuzzleInfo> token_info = match_puzzle(uncurry_puzzle(token));
  EXPECT_EQ(token_info->to_json(), Json::parse(R"({"type":"TUXA","tail":")" + hex_text(asset) + R"("})"));
  // A bare standard puzzle has no outer layer to describe, which gives an empty result and not an
  // error.
  EXPECT_FALSE(match_puzzle(uncurry_puzzle(owner)));

  // The inner solution is the first item of a token solution, the third of a
  // singleton's.
  const Program inner = pay(owner_ph, 1);
  const Program token_solution = Program::list(std::vector<Program>{inner, Program(), Program()});
  EXPECT_EQ(get_inner_solution(*token_info, token_solution), inner);
  const PuzzleInfo singleton_info = *match_puzzle(uncurry_puzzle(create_singleton_puzzle(token, launcher)));
  // Two layers deep: the singleton step takes the third item, which is the token solution, and the
  // token step takes the first item of that, which is the payment.
  const Program singleton_solution = solution_for_singleton(LineageProof{filled(1), filled(2), uint64(1)},
                                                            uint64(1), token_solution);
  EXPECT_EQ(get_inner_solution(singleton_info, singleton_solution), inner);
}

TEST_F(Drivers, Refusals) {
  const PuzzleInfo token_info(map_of({{"type", "TUXA"}, {"tail", hex_text(asset)}}));
  EXPECT_EQ(error_of([&] { get_inner_puzzle(token_info, uncurry_puzzle(owner)); }),
            "This driver is not for the specified puzzle reveal");
  const PuzzleInfo singleton_info(map_of({{"type", "singleton"}, {"launcher_id", hex_text(asset)}}));
  EXPECT_EQ(error_of([&] { get_inner_puzzle(singleton_info, uncurry_puzzle(owner)); }),
            "This driver is not for the specified puzzle reveal");
  EXPECT_EQ(error_of([&] { construct_puzzle(PuzzleInfo(map_of({{"type", "coin"}})), owner); }),
            "'coin' is not a valid AssetType");
  EXPECT_THROW(construct_puzzle(PuzzleInfo(map_of({{"type", "metadata"}})), owner), ValueError);
  // The tail must be a full 32-byte hash; this one has two bytes. The next check leaves the tail
  // out altogether and gets the missing-key error instead.
  EXPECT_THROW(construct_puzzle(PuzzleInfo(map_of({{"type", "TUXA"}, {"tail", "0x0102"}})), owner), ValueError);
  EXPECT_THROW(construct_puzzle(PuzzleInfo(map_of({{"type", "TUXA"}})), owner), InfoKeyError);

  // A stack deeper than the bound, built in code (JSON already refuses it).
  InfoMap deep = token_info.info();
  // Each turn wraps the previous map in one more token layer. Starting from one layer,
  // kMaxInfoDepth + 1 turns give kMaxInfoDepth + 2: with a bound of 2, four layers.
  for (std::size_t i = 0; i <= kMaxInfoDepth; ++i) deep = map_of({{"type", "TUXA"}, {"tail", hex_text(asset)}, {"also", deep}});
  EXPECT_EQ(error_of([&] { construct_puzzle(PuzzleInfo(deep), owner); }), "puzzle stack nested too deeply");
}

// A token coin of `asset` around the owner, whose parent spent a token coin.
struct TokenCoin {
  Coin coin;
  CoinSpend parent_spend;
  Program inner_solution;
};

TEST_F(Drivers, TokenSolveEqualsTheRingBuilder) {
  // The parent carries the same token puzzle hash as the coin, so its spend reveals a token puzzle
  // from which the lineage can be proved. The seed sets the parent's own parent id and so makes
  // each coin distinct. The parent's spend is never run here, which is why its solution can be
  // nil.
  const auto make = [&](std::uint8_t seed, std::uint64_t amount, const bytes32& pay_to) {
    const Coin parent{filled(seed), token_ph, uint64(amount)};
    const CoinSpend parent_spend{parent,
                                 SerializedProgram::from_program(construct_tuxa_puzzle(tuxa_mod(), asset, owner)),
                                 SerializedProgram::from_program(Program())};
    return TokenCoin{Coin{parent.name(), token_ph, uint64(amount)}, parent_spend, pay(pay_to, amount)};
  };
  // Every coin pays out exactly its own amount, so the ring takes in 600 and creates 600. The
  // first pays a foreign address, which keeps the inner solutions from being alike in all but
  // amount.
  const std::vector<TokenCoin> coins{make(3, 300, filled(7)), make(1, 100, owner_ph), make(2, 200, owner_ph)};
  const PuzzleInfo info(map_of({{"type", "TUXA"}, {"tail", hex_text(asset)}}));

  // The ring builder's spends, sorted by the 72-byte coins.
  std::vector<SpendableTUXA> spendables;
  for (const TokenCoin& c : coins) {
    SpendableTUXA s{c.coin, asset, owner, c.inner_solution};
    // A lineage proof names the parent by its own parent id, its inner puzzle hash and its amount.
    // The inner hash is owner_ph and not token_ph.
    s.lineage_proof = LineageProof{c.parent_spend.coin.parent_coin_info, owner_ph, c.parent_spend.coin.amount};
    spendables.push_back(s);
  }
  // The coin bytes are the parent id, the puzzle hash and the amount: 32 + 32 + 8. All three coins
  // share a puzzle hash, so the parent ids decide the order. Those are coin ids, that is hashes,
  // so the order does not follow the seeds.
  std::sort(spendables.begin(), spendables.end(),
            [](const SpendableTUXA& a, const SpendableTUXA& b) { return a.coin.to_bytes() < b.coin.to_bytes(); });
  const SpendBundle expected = unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), spendables);

  // Each coin solved as the target, the others as siblings.
  SpendBundle solved;
  for (std::size_t t = 0; t < coins.size(); ++t) {
    // Four lists read in parallel: item n of each belongs to the same sibling. For t = 0 they hold
    // coins 1 and 2, in that order. The siblings are given in the order of the coins vector and
    // not sorted, so the solver has to find the ring order itself to match the builder.
    std::string siblings = "(", spends = "(", puzzles = "(", solutions = "(";
    for (std::size_t i = 0; i < coins.size(); ++i) {
      if (i == t) continue;
      siblings += coin_text(coins[i].coin) + " ";
      spends += hex_text(coins[i].parent_spend.to_bytes()) + " ";
      puzzles += vm::disassemble(owner.arena(), owner.node()) + " ";
      solutions += vm::disassemble(coins[i].inner_solution.arena(), coins[i].inner_solution.node()) + " ";
    }
    const Solver solver(map_of({{"coin", coin_text(coins[t].coin)},
                                {"parent_spend", hex_text(coins[t].parent_spend.to_bytes())},
                                {"siblings", siblings + ")"},
                                {"sibling_spends", spends + ")"},
                                {"sibling_puzzles", puzzles + ")"},
                                {"sibling_solutions", solutions + ")"}}));
    const Program solution = solve_puzzle(info, solver, owner, coins[t].inner_solution);
    // The expected spends follow the ring order while t follows the coins vector, so the match is
    // found by coin and not by index.
    const auto it = std::find_if(expected.coin_spends.begin(), expected.coin_spends.end(),
                                 [&](const CoinSpend& s) { return s.coin == coins[t].coin; });
    EXPECT_EQ(solution.to_bytes(), it->solution.bytes());
    solved.coin_spends.push_back(
        CoinSpend{coins[t].coin, SerializedProgram::from_program(construct_puzzle(info, owner)),
                  SerializedProgram::from_program(solution)});
  }
  // The solved spends together are a valid ring.
  const std::map<bytes48, bls::PrivateKey> keys{{bytes48(synthetic_sk.get_g1().to_bytes()), synthetic_sk}};
  // Matching the builder byte for byte would not show that the ring balances, so the spends are
  // also run and their signature checked. One key is enough because the same owner holds all three
  // coins.
  const testing::BundleRun r = testing::run_signed(solved, keys, Bytes(32, 0xcd));
  // The error name is read only when this assertion fails, at which point the optional does hold a
  // value.
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  EXPECT_TRUE(r.signature_ok);

  // One coin alone: "siblings" "()".
  const Solver alone(map_of({{"coin", coin_text(coins[0].coin)},
                             {"parent_spend", hex_text(coins[0].parent_spend.to_bytes())},
                             {"siblings", "()"}, {"sibling_spends", "()"}, {"sibling_puzzles", "()"},
                             {"sibling_solutions", "()"}}));
  SpendableTUXA one{coins[0].coin, asset, owner, pay(owner_ph, 300)};
  // The proof is written out by hand: seed 3 and amount 300 are those of coins[0]. Its inner
  // solution here pays the owner and not the foreign address, and both sides of the comparison use
  // that same payment.
  one.lineage_proof = LineageProof{filled(3), owner_ph, uint64(300)};
  EXPECT_EQ(solve_puzzle(info, alone, owner, pay(owner_ph, 300)).to_bytes(),
            unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), std::vector<SpendableTUXA>{one})
                .coin_spends[0].solution.bytes());

  // A parent that was no token coin cannot be solved.
  const Solver not_token(map_of({{"coin", coin_text(coins[0].coin)},
                                 {"parent_spend", hex_text(CoinSpend{coins[0].parent_spend.coin,
                                                                     SerializedProgram::from_program(owner),
                                                                     SerializedProgram()}
                                                               .to_bytes())}}));
  // The solver above carries no sibling entries at all, yet the message is about the parent: its
  // spend reveals the bare owner puzzle, so there is no token layer to take a lineage from.
  EXPECT_EQ(error_of([&] { solve_puzzle(info, not_token, owner, pay(owner_ph, 300)); }),
            "the parent spend is not a token spend");
}

TEST_F(Drivers, SingletonSolve) {
  const bytes32 launcher = filled(0x31);
  const Program full = create_singleton_puzzle(owner, launcher);
  // Parent and child share one puzzle hash because the singleton recreated itself with the same
  // inner puzzle, so the parent's reveal is simply the same full puzzle.
  const Coin parent{filled(4), bytes32(full.get_tree_hash()), uint64(1)};
  const Coin coin{parent.name(), parent.puzzle_hash, uint64(1)};
  const CoinSpend parent_spend{parent, SerializedProgram::from_program(full), SerializedProgram()};
  const PuzzleInfo info = *match_puzzle(uncurry_puzzle(full));
  const Solver solver(map_of({{"coin", coin_text(coin)}, {"parent_spend", hex_text(parent_spend.to_bytes())}}));
  const Program inner = pay(owner_ph, 1);
  // The solver must derive the proof from the parent spend: filled(4) is the parent's parent id,
  // owner_ph the hash inside its singleton layer and 1 its amount. The second argument is the
  // amount of the coin being spent.
  EXPECT_EQ(solve_puzzle(info, solver, owner, inner),
            solution_for_singleton(LineageProof{filled(4), owner_ph, uint64(1)}, uint64(1), inner));
  // A spend straight from the launcher is not a singleton spend.
  const CoinSpend launch{Coin{filled(4), singleton_launcher_hash(), uint64(1)},
                         SerializedProgram::from_program(singleton_launcher()), SerializedProgram()};
  const Solver from_launcher(map_of({{"coin", coin_text(coin)}, {"parent_spend", hex_text(launch.to_bytes())}}));
  EXPECT_EQ(error_of([&] { solve_puzzle(info, from_launcher, owner, inner); }),
            "the parent spend is not a singleton spend");
}

TEST_F(Drivers, NftDescriptions) {
  const bytes32 launcher = filled(0x31);
  const Program puzzle = create_full_puzzle(launcher, nft_metadata, filled(0x41),
                                            create_ownership_layer_puzzle(launcher, Bytes{}, owner, 300, filled(0x52)));
  const PuzzleInfo info = *match_puzzle(uncurry_puzzle(puzzle));
  std::vector<std::string> types{"singleton", "metadata", "ownership"};
  EXPECT_TRUE(info.check_type(types));
  EXPECT_TRUE(types.empty());
  const PuzzleInfo metadata = *info.also();
  EXPECT_EQ(metadata["metadata"].as_program(), nft_metadata);
  // The asset id of the metadata layer is the hash passed as the third argument to
  // create_full_puzzle, not the launcher id that identifies the whole stack.
  EXPECT_EQ(create_asset_id(metadata), filled(0x41));
  const PuzzleInfo ownership = *metadata.also();
  EXPECT_FALSE(ownership.also());
  // Reads the stored text without decoding it: an NFT without an owner is described by "()", and
  // the key is still present.
  EXPECT_EQ(*ownership.info().find("owner")->text(), "()");
  EXPECT_EQ(create_asset_id(ownership), std::nullopt);
  // A recognised transfer program is described by a nested record instead of program text.
  // Wrapping its map in a PuzzleInfo below allows it to be checked like any other description.
  const DecodedValue transfer = ownership["transfer_program"];
  ASSERT_TRUE(transfer.record());
  const PuzzleInfo royalty(transfer.record()->info);
  EXPECT_EQ(royalty.to_json(),
            Json::parse(R"({"type":"royalty transfer program","launcher_id":")" + hex_text(launcher) +
                        R"(","royalty_address":")" + hex_text(filled(0x52)) + R"(","royalty_percentage":"300"})"));
  EXPECT_EQ(create_asset_id(royalty), std::nullopt);
  // A royalty program is not a layer around the owner, so the result is empty. The metadata and
  // ownership descriptions at the end of this test raise an error instead when the puzzle does not
  // fit them.
  EXPECT_EQ(get_inner_puzzle(royalty, uncurry_puzzle(puzzle)), std::nullopt);

  // Royalty descriptions from outside: the percentage must be a uint16.
  for (const char* bad : {"65536", "-1", "0x0102030405"}) {
    SCOPED_TRACE(bad);
    // Works on a copy, so that only the percentage differs from a description the driver itself
    // produced. The bad values are one past the uint16 maximum, below zero, and a number five
    // bytes wide.
    InfoMap m = royalty.info();
    m.set("royalty_percentage", bad);
    EXPECT_THROW(construct_puzzle(PuzzleInfo(m), owner), ValueError);
  }
  // A transfer program of the royalty module whose values are not a royalty's
  // is described by its text, never refused.
  for (const Program& percentage : {Program::integer(65536), Program::atom(Bytes(17, 1))}) {
    // Curried by hand to place values in the royalty module that a description cannot carry: 65536
    // does not fit a uint16, and an atom of 17 bytes does not even fit the 16 bytes of an i128.
    const Program odd = nft_transfer_program_mod().curry(std::vector<Program>{
        singleton_struct(singleton_top_layer_mod_hash(), launcher, singleton_launcher_hash()), Program::atom(filled(0x52)),
        percentage});
    const Program odd_nft =
        create_full_puzzle(launcher, nft_metadata, filled(0x41), construct_ownership_layer(Program(), odd, owner));
    const std::optional<PuzzleInfo> odd_info = match_puzzle(uncurry_puzzle(odd_nft));
    ASSERT_TRUE(odd_info);
    const PuzzleInfo odd_ownership = *odd_info->also()->also();
    EXPECT_TRUE(odd_ownership.info().find("transfer_program")->text());
    // The fallback text must hold the whole program, since the puzzle rebuilt from it has to hash
    // to the same value as the original NFT.
    EXPECT_EQ(construct_puzzle(*odd_info, owner).get_tree_hash(), odd_nft.get_tree_hash());
  }
  EXPECT_EQ(error_of([&] { get_inner_puzzle(metadata, uncurry_puzzle(owner)); }),
            "This driver is not for the specified puzzle reveal");
  EXPECT_EQ(error_of([&] { get_inner_puzzle(ownership, uncurry_puzzle(owner)); }),
            "This driver is not for the specified puzzle reveal");
}

// The drivers' solution of an NFT stack spends the NFT: run as a node runs
// it, it creates the child the NFT layers promise.
TEST_F(Drivers, NftSolveSpends) {
  const bytes32 launcher = filled(0x31);
  for (const bool with_ownership : {false, true}) {
    SCOPED_TRACE(with_ownership ? "with ownership layer" : "without");
    const Program inner = with_ownership ? create_ownership_layer_puzzle(launcher, Bytes{}, owner, 300) : owner;
    const Program full = create_full_puzzle(launcher, nft_metadata, filled(0x41), inner);
    const PuzzleInfo info = *match_puzzle(uncurry_puzzle(full));
    const Coin parent{filled(4), bytes32(full.get_tree_hash()), uint64(1)};
    const Coin coin{parent.name(), parent.puzzle_hash, uint64(1)};
    const CoinSpend parent_spend{parent, SerializedProgram::from_program(full), SerializedProgram()};
    const Solver solver(map_of({{"coin", coin_text(coin)}, {"parent_spend", hex_text(parent_spend.to_bytes())}}));
    const Program p2 = pay(owner_ph, 1);
    const Program solution = solve_puzzle(info, solver, owner, p2);
    // Taking the solution apart again must give back the payment, so wrapping and unwrapping agree
    // on where each layer keeps its inner solution.
    EXPECT_EQ(get_inner_solution(info, solution), p2);

    SpendBundle bundle;
    bundle.coin_spends = {CoinSpend{coin, SerializedProgram::from_program(full), SerializedProgram::from_program(solution)}};
    const testing::BundleRun r =
        testing::run_signed(bundle, {{bytes48(synthetic_sk.get_g1().to_bytes()), synthetic_sk}}, Bytes(32, 0xcd));
    ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
    EXPECT_TRUE(r.signature_ok);
    // Must stop the test on failure, because the next line reads the first created coin.
    ASSERT_EQ(r.result.conditions->spends[0].create_coin.size(), 1u);
    // The payment named owner_ph, yet the child carries the full NFT puzzle hash: the layers wrap
    // the inner hash again on the way out. It equals the parent's hash because the owner, the
    // metadata and the other layers are unchanged.
    EXPECT_EQ(std::get<0>(r.result.conditions->spends[0].create_coin[0]), parent.puzzle_hash);  // sent to itself
  }
}

}  // namespace
}  // namespace morv::puzzles
