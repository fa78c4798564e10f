/*
 * Runs small block generators and checks the conditions, cost or error that come back. Spends are
 * described by a parent, an amount and conditions in text form; placeholders are filled from the
 * spend itself, the spends are assembled into a program that quotes their list, and its bytes are
 * run. As the puzzle returns its solution, the conditions written in a test are the ones the
 * runner sees. Malformed spends that the helpers cannot express are written out as whole programs.
 * The last tests feed a generator from a ref and look up the puzzle and solution of one coin.
 */
#include "morv/chain/run_generator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/vm/tree_hash.hpp"

namespace morv {
namespace {

using vm::Allocator;
using vm::NodePtr;

// Test spends use the puzzle `1`, which returns its solution: the solution is
// the list of conditions, and the puzzle hash stays the same for every spend.
const bytes32 kIdentityPh(vm::tree_hash_atom(std::vector<std::uint8_t>{1}));
const bytes32 kParent = bytes32::from_hexstr(std::string(64, 'a'));
const bytes32 kOther = bytes32::from_hexstr(std::string(64, '7'));
constexpr std::uint64_t kAmount = 1000;
// Must stay below the constants it hashes: namespace-scope objects are initialised in the order
// they stand, so moving it up would hash values not yet built.
const bytes32 kCoin = coin_id(kParent, kIdentityPh, kAmount);

// A spend without its puzzle, since that is the same `1` throughout; parent, amount and the fixed
// puzzle hash together determine the coin id.
struct TestSpend {
  bytes32 parent;
  std::uint64_t amount;
  std::string conditions;  // text form, with {coin} {parent} {ph} {other} {pk} filled in
};

// Replaces the placeholders with values of the spend `s`, so {coin} and {coin_ann} mean this
// spend's own coin. A condition that refers to another spend's coin has to carry that id or hash
// literally, or reach it through {parent}.
std::string fill(std::string text, const TestSpend& s) {
  const bytes32 coin = coin_id(s.parent, kIdentityPh, s.amount);
  const auto replace_all = [&](const std::string& key, const std::string& value) {
    // Searches from the start after each replacement and ends when the key is gone. This needs
    // values that never contain their own key, which holds for 0x and hex digits; a value
    // containing it would loop forever.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  };
  // An announcement id is the SHA-256 of its origin, a coin id or a puzzle hash, followed by the
  // message. Both placeholders use the message "a", so they match only announcements of exactly
  // that text.
  const auto hash_with = [](const bytes32& origin, std::string_view msg) {
    Sha256 h;
    h.update(origin).update(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    return "0x" + bytes32(h.finish()).to_string();
  };
  replace_all("{coin_ann}", hash_with(coin, "a"));
  replace_all("{puzzle_ann}", hash_with(kIdentityPh, "a"));
  replace_all("{coin}", "0x" + coin.to_string());
  replace_all("{parent}", "0x" + s.parent.to_string());
  replace_all("{ph}", "0x" + kIdentityPh.to_string());
  replace_all("{other}", "0x" + kOther.to_string());
  // 96 hex digits are 48 bytes, the length of a public key. The bytes are filler: no signature is
  // checked in these tests.
  replace_all("{pk}", "0x" + std::string(96, 'b'));
  return text;
}

Bytes generator(const std::vector<TestSpend>& spends) {
  Allocator a;
  NodePtr list = vm::kNil;
  // Pairs are put on the front of the list, so walking the spends backwards keeps their order;
  // tests that index the resulting spends depend on it. Each entry is (parent puzzle amount
  // solution), for example (0xaa.. 1 1000 ((51 ...))).
  for (auto it = spends.rbegin(); it != spends.rend(); ++it) {
    const NodePtr entry = vm::assemble(a, "(0x" + it->parent.to_string() + " 1 " + std::to_string(it->amount) + " " +
                                              fill(it->conditions, *it) + ")");
    list = a.new_pair(entry, list);
  }
  // (q . (spends)): the output's first element is the spend list.
  return vm::node_to_bytes(a, a.new_pair(vm::kOne, a.new_pair(list, vm::kNil)));
}

GeneratorResult run(const std::vector<TestSpend>& spends, std::uint32_t flags = 0,
                    std::uint64_t max_cost = vm::INFINITE_COST) {
  return run_block_generator(generator(spends), {}, max_cost, flags);
}

// One row of the table. `expected` is empty when the conditions must be accepted. `conditions` is
// a bare pointer, so text built at run time has to live in a named string that outlasts the table.
struct ConditionCase {
  const char* conditions;
  std::uint32_t flags;
  std::optional<Err> expected;
};

TEST(RunBlockGenerator, ConditionTable) {
  // Two hex digits make a byte: 2050 digits are 1025 bytes, one more than the longest message
  // accepted here, and 2048 are exactly 1024.
  const std::string msg_1025 = "0x" + std::string(2050, 'c');
  const std::string msg_1024 = "0x" + std::string(2048, 'c');
  const std::string sig_1025 = "((50 {pk} " + msg_1025 + "))";
  const std::string sig_1024 = "((49 {pk} " + msg_1024 + "))";
  const std::string ann_1025 = "((60 " + msg_1025 + "))";
  constexpr std::uint32_t kBefore = ENABLE_ASSERT_BEFORE;
  // Amounts are signed big-endian atoms, so 0x00ffffffffffffffff needs its leading zero to mean
  // 2^64 - 1 and not -1. In 0x0064 the zero is redundant: it still reads as 100, but mempool mode
  // refuses it. Fees are summed, so 2^64 - 1 followed by 1 overflows and fails. An output is a
  // duplicate when puzzle hash and amount both match, whatever the memos say. An "after" bound
  // must lie below its "before" bound: 9 with 10 passes, 10 with 10 does not.
  const ConditionCase cases[] = {
      {"()", 0, std::nullopt},
      {"((1 \"any\" (nested list)))", 0, std::nullopt},
      {"((1))", MEMPOOL_MODE, std::nullopt},
      // Shape of a condition and of its arguments.
      {"(5)", 0, Err::INVALID_CONDITION},
      {"(((51) 1))", 0, Err::INVALID_CONDITION},
      {"((51))", 0, Err::INVALID_CONDITION},
      {"((51 {other}))", 0, Err::INVALID_CONDITION},
      {"((51 (1 2) 100))", 0, Err::INVALID_CONDITION},
      {"((51 {other} (100)))", 0, Err::INVALID_CONDITION},
      // Unknown opcodes: a soft-fork rule outside the mempool.
      {"((200 1) (0x3300 1) (48))", 0, std::nullopt},
      {"((200 1))", MEMPOOL_MODE, Err::INVALID_CONDITION},
      {"((0x3300 1))", MEMPOOL_MODE, Err::INVALID_CONDITION},
      // Signatures.
      {"((50 {pk} \"msg\") (49 {pk} ()))", 0, std::nullopt},
      {"((50 0x01 \"msg\"))", 0, Err::INVALID_CONDITION},
      {"((49 {pk}))", 0, Err::INVALID_CONDITION},
      {sig_1024.c_str(), 0, std::nullopt},
      {sig_1025.c_str(), 0, Err::INVALID_CONDITION},
      // Coin creation.
      {"((51 {other} 100) (51 {other} 101) (51 {ph} 100))", 0, std::nullopt},
      {"((51 {other} 0))", 0, std::nullopt},
      {"((51 {other} 0x00ffffffffffffffff))", 0, std::nullopt},
      {"((51 {other} -1))", 0, Err::COIN_AMOUNT_NEGATIVE},
      {"((51 {other} 0x010000000000000000))", 0, Err::COIN_AMOUNT_EXCEEDS_MAXIMUM},
      {"((51 {other} 100) (51 {other} 100))", 0, Err::DUPLICATE_OUTPUT},
      {"((51 {other} 100 ({other})) (51 {other} 100))", 0, Err::DUPLICATE_OUTPUT},
      {"((51 0x00 100))", 0, Err::INVALID_CONDITION},
      {"((51 {other} 0x0064))", 0, std::nullopt},
      {"((51 {other} 0x0064))", MEMPOOL_MODE, Err::INVALID_CONDITION},
      // Fees.
      {"((52 5) (52 0))", 0, std::nullopt},
      {"((52 -1))", 0, Err::RESERVE_FEE_CONDITION_FAILED},
      {"((52 0x00ffffffffffffffff) (52 1))", 0, Err::RESERVE_FEE_CONDITION_FAILED},
      // Announcements, created and asserted in either order.
      {"((60 \"a\") (61 {coin_ann}))", 0, std::nullopt},
      {"((61 {coin_ann}) (60 \"a\"))", 0, std::nullopt},
      {"((62 \"a\") (63 {puzzle_ann}))", 0, std::nullopt},
      {"((61 {coin_ann}))", 0, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"((62 \"a\") (61 {puzzle_ann}))", 0, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"((60 \"a\") (63 {coin_ann}))", 0, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"((61 0x01))", 0, Err::INVALID_CONDITION},
      {ann_1025.c_str(), 0, Err::INVALID_CONDITION},
      // Concurrent spends and puzzles.
      {"((64 {coin}) (65 {ph}))", 0, std::nullopt},
      {"((64 {other}))", 0, Err::ASSERT_CONCURRENT_SPEND_FAILED},
      {"((65 {other}))", 0, Err::ASSERT_CONCURRENT_PUZZLE_FAILED},
      // Self assertions.
      {"((70 {coin}) (71 {parent}) (72 {ph}) (73 1000))", 0, std::nullopt},
      {"((70 {other}))", 0, Err::ASSERT_MY_COIN_ID_FAILED},
      {"((71 {other}))", 0, Err::ASSERT_MY_PARENT_ID_FAILED},
      {"((72 {other}))", 0, Err::ASSERT_MY_PUZZLEHASH_FAILED},
      {"((73 999))", 0, Err::ASSERT_MY_AMOUNT_FAILED},
      {"((73 -1000))", 0, Err::ASSERT_MY_AMOUNT_FAILED},
      {"((70 0x00))", 0, Err::INVALID_CONDITION},
      // Birth.
      {"((74 10) (74 10) (75 3) (75 3))", 0, std::nullopt},
      {"((74 10) (74 11))", 0, Err::ASSERT_MY_BIRTH_SECONDS_FAILED},
      {"((75 3) (75 4))", 0, Err::ASSERT_MY_BIRTH_HEIGHT_FAILED},
      {"((75 -1))", 0, Err::ASSERT_MY_BIRTH_HEIGHT_FAILED},
      {"((75 0x0100000000))", 0, Err::ASSERT_MY_BIRTH_HEIGHT_FAILED},
      {"((76))", 0, Err::ASSERT_EPHEMERAL_FAILED},
      // Time locks: negative "after" values always hold, values past the
      // field's range never do.
      {"((80 -5) (81 -5) (82 -5) (83 -5))", 0, std::nullopt},
      {"((82 0x0100000000))", 0, Err::ASSERT_HEIGHT_RELATIVE_FAILED},
      {"((83 0x0100000000))", 0, Err::ASSERT_HEIGHT_ABSOLUTE_FAILED},
      {"((80 0x010000000000000000))", 0, Err::ASSERT_SECONDS_RELATIVE_FAILED},
      {"((81 0x010000000000000000))", 0, Err::ASSERT_SECONDS_ABSOLUTE_FAILED},
      // "Before" conditions exist only with ENABLE_ASSERT_BEFORE.
      {"((87 -1))", 0, std::nullopt},
      {"((87 5))", MEMPOOL_MODE, Err::INVALID_CONDITION},
      {"((87 -1))", kBefore, Err::ASSERT_BEFORE_HEIGHT_ABSOLUTE_FAILED},
      {"((86 -1))", kBefore, Err::ASSERT_BEFORE_HEIGHT_RELATIVE_FAILED},
      {"((85 -1))", kBefore, Err::ASSERT_BEFORE_SECONDS_ABSOLUTE_FAILED},
      {"((84 -1))", kBefore, Err::ASSERT_BEFORE_SECONDS_RELATIVE_FAILED},
      {"((87 0x0100000000) (84 0x010000000000000000))", kBefore, std::nullopt},
      {"((82 9) (86 10) (83 9) (87 10) (80 9) (84 10) (81 9) (85 10))", kBefore, std::nullopt},
      {"((82 10) (86 10))", kBefore, Err::IMPOSSIBLE_HEIGHT_RELATIVE_CONSTRAINTS},
      {"((86 10) (82 12))", kBefore, Err::IMPOSSIBLE_HEIGHT_RELATIVE_CONSTRAINTS},
      {"((83 10) (87 10))", kBefore, Err::IMPOSSIBLE_HEIGHT_ABSOLUTE_CONSTRAINTS},
      {"((80 10) (84 10))", kBefore, Err::IMPOSSIBLE_SECONDS_RELATIVE_CONSTRAINTS},
      {"((81 10) (85 10))", kBefore, Err::IMPOSSIBLE_SECONDS_ABSOLUTE_CONSTRAINTS},
      {"((87 0))", kBefore, Err::IMPOSSIBLE_HEIGHT_ABSOLUTE_CONSTRAINTS},
  };
  for (const ConditionCase& c : cases) {
    SCOPED_TRACE(c.conditions);
    // A single spend of a coin worth 1000, which is why 73 holds for 1000 and fails for 999, and
    // why 76 fails: no other spend creates this coin. Outputs are not weighed against the 1000
    // here, as the row creating 2^64 - 1 is accepted.
    const GeneratorResult r = run({{kParent, kAmount, c.conditions}}, c.flags);
    EXPECT_EQ(r.error, c.expected);
    // A result carries either an error or conditions, never both and never neither.
    EXPECT_EQ(r.conditions.has_value(), !c.expected.has_value());
  }
}

// Gives several conditions twice with different values to show how they combine into one field:
// fees add up, "after" locks keep the largest value and "before" locks the smallest, whichever
// comes first in the list.
TEST(RunBlockGenerator, AcceptedFields) {
  const GeneratorResult r =
      run({{kParent, kAmount,
            "((51 {other} 5 ({other} \"memo\")) (51 {other} 6 (\"short\")) (51 {other} 7) (50 {pk} \"me\") "
            "(49 {pk} \"unsafe\") (52 3) (52 4) (80 5) (80 9) (82 7) (82 2) (81 100) (83 20) (83 10) "
            "(84 50) (84 40) (86 60) (85 1000) (87 30) (74 11) (75 12))"}},
          ENABLE_ASSERT_BEFORE);
  // Has to stop the test, because the next line dereferences the conditions, which are absent
  // after an error.
  ASSERT_FALSE(r.error) << err_name(*r.error);
  const SpendBundleConditions& c = *r.conditions;
  ASSERT_EQ(c.spends.size(), 1u);
  const Spend& s = c.spends[0];
  EXPECT_EQ(s.coin_id, kCoin);
  EXPECT_EQ(s.puzzle_hash, kIdentityPh);
  ASSERT_EQ(s.create_coin.size(), 3u);
  // The first memo, 32 bytes long, is kept as the hint; the second, "memo", is dropped.
  EXPECT_EQ(s.create_coin[0], std::make_tuple(kOther, uint64(5), std::optional<Bytes>(kOther.to_bytes())));
  // "short" has five bytes and is not taken as a hint, yet the coin is still created without an
  // error.
  EXPECT_EQ(std::get<2>(s.create_coin[1]), std::nullopt);
  EXPECT_EQ(std::get<1>(s.create_coin[2]), 7u);
  // The signature tied to the coin is stored with its spend, the unsafe one with the bundle as a
  // whole.
  ASSERT_EQ(s.agg_sig_me.size(), 1u);
  EXPECT_EQ(std::get<1>(s.agg_sig_me[0]), (Bytes{'m', 'e'}));
  ASSERT_EQ(c.agg_sig_unsafe.size(), 1u);
  EXPECT_EQ(s.flags, 0u);  // it signs, so it may not be deduplicated
  // 3 + 4: a second reserve fee adds to the first instead of replacing it.
  EXPECT_EQ(c.reserve_fee, 7u);
  // 80 was given as 5 then 9, and 82 as 7 then 2. Both orders leave the larger value, as
  // satisfying the later lock satisfies the earlier one.
  EXPECT_EQ(s.seconds_relative, uint64(9));
  EXPECT_EQ(s.height_relative, uint32(7));
  // 84 was given as 50 then 40; the smaller value is the tighter limit and wins.
  EXPECT_EQ(s.before_seconds_relative, uint64(40));
  EXPECT_EQ(s.before_height_relative, uint32(60));
  EXPECT_EQ(s.birth_seconds, uint64(11));
  EXPECT_EQ(s.birth_height, uint32(12));
  EXPECT_EQ(c.seconds_absolute, 100u);
  EXPECT_EQ(c.height_absolute, 20u);
  EXPECT_EQ(c.before_seconds_absolute, uint64(1000));
  EXPECT_EQ(c.before_height_absolute, uint32(30));
  // Round trip through the record form.
  EXPECT_EQ(SpendBundleConditions::from_bytes(c.to_bytes()), c);
}

TEST(RunBlockGenerator, SpendsThatDependOnEachOther) {
  // The second spend spends a coin the first one creates.
  const bytes32 child = coin_id(kCoin, kIdentityPh, 5);
  const std::string create = "((51 {ph} 5) (60 \"a\"))";
  // Hashes the first spend's coin with "a" by hand, since {coin_ann} in the second spend would be
  // filled with that spend's own coin. The text holds no placeholder, so filling leaves it
  // unchanged.
  const std::string assert_parent = "((61 0x" + [] {
    Sha256 h;
    h.update(kCoin).update(std::vector<std::uint8_t>{'a'});
    return bytes32(h.finish()).to_string();
  }() + "))";
  struct Case {
    std::string second;
    std::uint32_t flags;
    std::optional<Err> expected;
  };
  // The second coin is ephemeral, created and spent in the same generator, so 76 holds. With
  // NO_RELATIVE_CONDITIONS_ON_EPHEMERAL, locks relative to the coin's own birth are refused, both
  // "after" and "before" ones, while the absolute locks 83 and 81 still pass.
  const Case cases[] = {
      {"((76))", 0, std::nullopt},
      {assert_parent, 0, std::nullopt},
      {"((64 {parent}))", 0, std::nullopt},  // the parent here is the first spend's coin
      {"((82 1))", 0, std::nullopt},
      {"((82 1))", NO_RELATIVE_CONDITIONS_ON_EPHEMERAL, Err::EPHEMERAL_RELATIVE_CONDITION},
      {"((80 1))", NO_RELATIVE_CONDITIONS_ON_EPHEMERAL, Err::EPHEMERAL_RELATIVE_CONDITION},
      {"((86 9))", NO_RELATIVE_CONDITIONS_ON_EPHEMERAL | ENABLE_ASSERT_BEFORE, Err::EPHEMERAL_RELATIVE_CONDITION},
      {"((83 1) (81 1))", NO_RELATIVE_CONDITIONS_ON_EPHEMERAL, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    // The parent kCoin and amount 5 have to repeat what `create` makes, with the shared puzzle
    // hash; otherwise the second spend would name a coin the first does not create.
    const GeneratorResult r = run({{kParent, kAmount, create}, {kCoin, 5, c.second}}, c.flags);
    EXPECT_EQ(r.error, c.expected);
    if (r.conditions) { EXPECT_EQ(r.conditions->spends[1].coin_id, child); }
  }
  // A coin spent twice in one generator, even with other solutions.
  EXPECT_EQ(run({{kParent, kAmount, "()"}, {kParent, kAmount, "((1))"}}).error, Err::DOUBLE_SPEND);
}

TEST(RunBlockGenerator, CostDecomposesIntoPuzzleRunsAndConditions) {
  // Per spend: the puzzle's run + 1,800,000 per CREATE_COIN + 1,200,000 per
  // AGG_SIG; plus the generator's own run.
  const std::vector<TestSpend> spends = {{kParent, kAmount, "((51 {other} 1) (51 {other} 2) (50 {pk} \"m\"))"},
                                         {kOther, 3, "((51 {other} 1) (49 {pk} \"u\") (1 \"x\"))"},
                                         {kOther, 4, "()"}};
  const GeneratorResult r = run(spends);
  ASSERT_FALSE(r.error);
  const Bytes gen = generator(spends);
  // The generator's own run, with 0x80, the serialized nil, as its argument. It quotes its output,
  // so the puzzles are not run in this figure and are added one by one below.
  std::uint64_t expected = run_morv_program(gen, std::vector<std::uint8_t>{0x80}, vm::INFINITE_COST, 0).first;
  for (const TestSpend& s : spends) {
    Allocator a;
    const Bytes solution = vm::node_to_bytes(a, vm::assemble(a, fill(s.conditions, s)));
    // What the mempool charges a signature-free spend: its run in mempool
    // mode plus the CREATE_COIN cost per addition.
    expected += run_morv_program(std::vector<std::uint8_t>{0x01}, solution, vm::INFINITE_COST, MEMPOOL_MODE).first;
  }
  // Three coins are created, two by the first spend and one by the second, and each of these
  // spends signs once: 3 * 1,800,000 + 2 * 1,200,000 = 7,800,000. The remark (1 "x") adds nothing
  // beyond its part in the puzzle run.
  expected += 3 * CREATE_COIN_CONDITION_COST + 2 * AGG_SIG_CONDITION_COST;
  EXPECT_EQ(r.conditions->cost, expected);
  // A spend without conditions keeps the deduplication flag, while an unsafe signature clears it
  // just as one tied to the coin does.
  EXPECT_EQ(r.conditions->spends[2].flags, ELIGIBLE_FOR_DEDUP);
  EXPECT_EQ(r.conditions->spends[1].flags, 0u);

  // The limit is inclusive: a run costing exactly max_cost passes and one unit less fails.
  EXPECT_FALSE(run(spends, 0, expected).error);
  EXPECT_EQ(run(spends, 0, expected - 1).error, Err::BLOCK_COST_EXCEEDS_MAX);
  EXPECT_EQ(run(spends, 0, 10).error, Err::BLOCK_COST_EXCEEDS_MAX);
}

TEST(RunBlockGenerator, MalformedGeneratorsAndFailingPuzzles) {
  struct Case {
    const char* generator;
    Err expected;
  };
  // The helpers write a 32-byte parent, the puzzle `1`, an unsigned amount and four fields, so
  // each broken entry is spelled out here. The strings are named because the table keeps pointers
  // into them.
  const std::string parent = "0x" + kParent.to_string();
  const std::string failing = "(q . (((" + parent + " (x) 1 ()))))";
  const std::string short_parent = "(q . (((0x0102 1 1 ()))))";
  const std::string negative = "(q . (((" + parent + " 1 -1 ()))))";
  const std::string three_fields = "(q . (((" + parent + " 1 1))))";
  const std::string conditions_atom = "(q . (((" + parent + " (q . 7) 1 ()))))";
  // A program that raises or returns an atom where a spend list is due is a runtime error, and so
  // is a puzzle that raises. An entry of the wrong shape, with a two-byte parent, the amount -1 or
  // no solution, is an invalid coin solution instead.
  const Case cases[] = {
      {"(x)", Err::GENERATOR_RUNTIME_ERROR},
      {"(q . 5)", Err::GENERATOR_RUNTIME_ERROR},
      {failing.c_str(), Err::GENERATOR_RUNTIME_ERROR},
      {short_parent.c_str(), Err::INVALID_COIN_SOLUTION},
      {negative.c_str(), Err::INVALID_COIN_SOLUTION},
      {three_fields.c_str(), Err::INVALID_COIN_SOLUTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generator);
    Allocator a;
    const Bytes gen = vm::node_to_bytes(a, vm::assemble(a, c.generator));
    EXPECT_EQ(run_block_generator(gen, {}, vm::INFINITE_COST, 0).error, c.expected);
  }
  // A puzzle whose output is an atom has no conditions.
  Allocator a;
  // The puzzle (q . 7) returns the atom 7 in place of a list, which reads as an empty list. This
  // differs from "(5)" in the table, a proper list whose one element is not a condition.
  const Bytes gen = vm::node_to_bytes(a, vm::assemble(a, conditions_atom));
  EXPECT_FALSE(run_block_generator(gen, {}, vm::INFINITE_COST, 0).error);
  // Bytes that are no program.
  EXPECT_EQ(run_block_generator(Bytes{0xff, 0x01}, {}, vm::INFINITE_COST, 0).error, Err::GENERATOR_RUNTIME_ERROR);
}

TEST(RunBlockGenerator, GeneratorsReadTheirRefsBack) {
  // A generator that returns what its first ref holds gives the same spends
  // as the ref's own generator gives.
  const std::vector<TestSpend> spends = {{kParent, kAmount, "((51 {other} 5))"}, {kOther, 3, "((1 \"x\"))"}};
  const Bytes plain = generator(spends);
  Allocator a;
  // The ref holds the generator's output, not the generator itself, so reading it back yields the
  // spend list with nothing left to run.
  const NodePtr plain_output = vm::run_program(a, vm::node_from_bytes(a, plain), vm::kNil, vm::INFINITE_COST).node;
  const std::vector<Bytes> refs = {vm::node_to_bytes(a, plain_output)};
  // 2 is the first item of the environment and 5 the second, the list of refs. The program applies
  // the first item to a list holding just the first ref, which turns the ref's bytes back into a
  // value.
  const Bytes reader = vm::node_to_bytes(a, vm::assemble(a, "(a 2 (c (f 5) ()))"));
  const GeneratorResult from_ref = run_block_generator(reader, refs, vm::INFINITE_COST, MEMPOOL_MODE);
  const GeneratorResult direct = run_block_generator(plain, {}, vm::INFINITE_COST, MEMPOOL_MODE);
  ASSERT_FALSE(from_ref.error) << err_name(*from_ref.error);
  ASSERT_FALSE(direct.error);
  // Compares the spends and not the whole conditions, as those include the cost, to which reading
  // the ref contributes.
  EXPECT_EQ(from_ref.conditions->spends, direct.conditions->spends);
  // A ref that holds no value fails the generator.
  EXPECT_EQ(run_block_generator(reader, std::vector<Bytes>{Bytes{0xff, 0x80}}, vm::INFINITE_COST, 0).error,
            Err::GENERATOR_RUNTIME_ERROR);
}

TEST(GetPuzzleAndSolutionForCoin, FindsTheSpendOrRefuses) {
  const std::vector<TestSpend> spends = {{kParent, kAmount, "((1 \"first\"))"}, {kOther, 3, "((1 \"second\"))"}};
  const Bytes gen = generator(spends);
  // The coin is described by parent, amount and puzzle hash. It is the second entry, so the search
  // has to get past a spend with the same puzzle.
  const auto [puzzle, solution] =
      get_puzzle_and_solution_for_coin(gen, {}, vm::INFINITE_COST, kOther, 3, kIdentityPh);
  EXPECT_EQ(puzzle, Bytes{0x01});
  Allocator a;
  // Both spends share the puzzle, so it is the solution that shows the right one was found.
  EXPECT_EQ(solution, vm::node_to_bytes(a, vm::assemble(a, "((1 \"second\"))")));
  // One wrong part is enough for a refusal: here the amount is 4 instead of 3, and in the next
  // check the puzzle hash differs. No near match is returned.
  EXPECT_THROW(get_puzzle_and_solution_for_coin(gen, {}, vm::INFINITE_COST, kOther, 4, kIdentityPh), ValueError);
  EXPECT_THROW(get_puzzle_and_solution_for_coin(gen, {}, vm::INFINITE_COST, kOther, 3, kOther), ValueError);
}

}  // namespace
}  // namespace morv
