/*
 * Checks the path from a puzzle's output to usable conditions: opcode bytes, the streamable
 * condition record, parsing of expressions, running a puzzle on its solution, and what is drawn
 * from the grouped conditions, namely key and message pairs and created coins. Puzzles and
 * conditions are written as text and assembled by a small helper, or put into a dictionary by hand
 * where malformed arguments are wanted. Refusals come as ConsensusError with a code for a bad
 * shape or a failing puzzle, and as ValueError for unknown opcodes and bad arguments.
 */
#include "morv/types/condition_tools.hpp"

#include <gtest/gtest.h>

#include <string>

#include "morv/util/exceptions.hpp"
#include "morv/vm/text_form.hpp"

namespace morv {
namespace {

// The nodes belong to the local allocator, which is gone when this returns, so the program is
// copied out of it first.
Program P(std::string_view text) {
  vm::Allocator a;
  return Program::copy_of(a, vm::assemble(a, text));
}

TEST(ConditionOpcode, OneByteThatNamesAMember) {
  EXPECT_EQ(condition_opcode_from_bytes(Bytes{0x33}), ConditionOpcode::CREATE_COIN);
  EXPECT_EQ(condition_opcode_from_bytes(Bytes{0x01}), ConditionOpcode::REMARK);
  EXPECT_EQ(condition_opcode_from_bytes(Bytes{0x57}), ConditionOpcode::ASSERT_BEFORE_HEIGHT_ABSOLUTE);
  EXPECT_EQ(condition_opcode_name(ConditionOpcode::AGG_SIG_ME), "AGG_SIG_ME");
  // Being a single byte is not enough, it must name a member; and two bytes are refused even
  // though 0x33 alone is valid.
  for (const Bytes& bad : {Bytes{}, Bytes{0x00}, Bytes{0x02}, Bytes{0x42}, Bytes{0xff}, Bytes{0x33, 0x33}})
    EXPECT_THROW(condition_opcode_from_bytes(bad), ValueError) << to_hex(bad);
}

TEST(ConditionWithArgs, GoldenBytesAndJson) {
  ConditionWithArgs c;
  c.opcode = ConditionOpcode::CREATE_COIN;
  c.vars = {Bytes(32, 0xaa), Bytes{0x00, 0xff}};
  // The opcode is one bare byte. After it come the count 2 and each argument behind its own
  // length, 0x20 for the 32-byte one.
  const std::string golden = "33" "00000002" "00000020" + std::string(64, 'a') + "00000002" "00ff";
  EXPECT_EQ(to_hex(c.to_bytes()), golden);
  EXPECT_EQ(ConditionWithArgs::from_bytes(hexstr_to_bytes(golden)), c);
  // The leading zero of 0x00ff must survive: arguments are byte strings, not numbers.
  EXPECT_EQ(c.to_json_dict().dump(), R"({"opcode":"0x33","vars":["0x)" + std::string(64, 'a') + R"(","0x00ff"]})");
  EXPECT_EQ(ConditionWithArgs::from_json_dict(c.to_json_dict()), c);
  EXPECT_TRUE(streamable_fields_in_declaration_order<ConditionWithArgs>());
  // An unknown opcode byte does not parse.
  EXPECT_THROW(ConditionWithArgs::from_bytes(hexstr_to_bytes("0200000000")), ValueError);
}

TEST(ConditionTools, ParseSexpToCondition) {
  // Opcodes are decimal in the text, so 51 is 0x33. The second case shows that no more than four
  // arguments are kept, and the third that reading stops at the first argument that is a pair,
  // which drops 0xbb as well.
  struct Case {
    std::string sexp;
    ConditionOpcode op;
    std::vector<Bytes> vars;
  } cases[] = {
      {"(51 0xcafe 0x00ff)", ConditionOpcode::CREATE_COIN, {Bytes{0xca, 0xfe}, Bytes{0x00, 0xff}}},
      {"(1 2 3 4 5 6 7)", ConditionOpcode::REMARK, {Bytes{2}, Bytes{3}, Bytes{4}, Bytes{5}}},
      {"(60 0xaa (1 2) 0xbb)", ConditionOpcode::CREATE_COIN_ANNOUNCEMENT, {Bytes{0xaa}}},
      {"(76)", ConditionOpcode::ASSERT_EPHEMERAL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sexp);
    const ConditionWithArgs parsed = parse_sexp_to_condition(P(c.sexp));
    EXPECT_EQ(parsed.opcode, c.op);
    EXPECT_EQ(parsed.vars, c.vars);
  }
  // An atom, nil included, has no first element to take an opcode from. An opcode that is a pair,
  // is empty or has two bytes is reported as an invalid op.
  struct Bad {
    std::string sexp, detail;
  } consensus_errors[] = {
      {"51", "['first is None']"}, {"()", "['first is None']"},
      {"((51) 1)", "['invalid op']"}, {"(0x0033 1)", "['invalid op']"}, {"(() 1)", "['invalid op']"},
  };
  for (const auto& b : consensus_errors) {
    SCOPED_TRACE(b.sexp);
    try {
      parse_sexp_to_condition(P(b.sexp));
      ADD_FAILURE() << "no error";
    } catch (const ConsensusError& e) {
      EXPECT_EQ(e.code(), Err::INVALID_CONDITION);
      EXPECT_EQ(format_details(e.errors()), b.detail);
    }
  }
  // The opcode 2 has the right shape but names no condition, so the error is the one from the
  // opcode lookup.
  EXPECT_THROW(parse_sexp_to_condition(P("(2 1)")), ValueError);
  EXPECT_EQ(parse_sexp_to_conditions(P("((51 1 2) (52 7))")).size(), 2u);
}

TEST(ConditionTools, ConditionsForSolution) {
  // The puzzle 1 returns its solution: the solution is the output.
  const SerializedProgram identity = SerializedProgram::from_program(P("1"));
  // Conditions are grouped by opcode and keep their order within a group: the two 51s end up
  // together although a 73 stands between them, and 0xbeef is second.
  const SerializedProgram solution = SerializedProgram::from_program(P("((51 0xcafe 7) (73 7) (51 0xbeef 8))"));
  const ConditionsDict dict = conditions_dict_for_solution(identity, solution, INFINITE_COST);
  ASSERT_EQ(dict.size(), 2u);
  ASSERT_EQ(dict.at(ConditionOpcode::CREATE_COIN).size(), 2u);
  EXPECT_EQ(dict.at(ConditionOpcode::CREATE_COIN)[1].vars[0], (Bytes{0xbe, 0xef}));
  EXPECT_EQ(dict.at(ConditionOpcode::ASSERT_MY_AMOUNT).size(), 1u);

  // This puzzle raises, and the failure has to arrive as a ConsensusError with one detail, not as
  // an error of the virtual machine.
  const SerializedProgram failing = SerializedProgram::from_program(P("(x)"));
  try {
    conditions_for_solution(failing, solution, INFINITE_COST);
    ADD_FAILURE() << "no error";
  } catch (const ConsensusError& e) {
    EXPECT_EQ(e.code(), Err::SEXP_ERROR);
    ASSERT_EQ(e.errors().size(), 1u);
  }
}

TEST(ConditionTools, PublicKeyMessagePairs) {
  const Bytes key1(48, 0x11), key2(48, 0x22), key3(48, 0x33);
  const bytes32 coin(Digest32{0xc0});
  const Bytes extra{0xee, 0xee};
  ConditionsDict dict;
  // Given in the opposite order: unsafe pairs still come first.
  dict[ConditionOpcode::AGG_SIG_ME].push_back({ConditionOpcode::AGG_SIG_ME, {key2, Bytes{0x02}}});
  dict[ConditionOpcode::AGG_SIG_ME].push_back({ConditionOpcode::AGG_SIG_ME, {key3, Bytes{0x03}}});
  dict[ConditionOpcode::AGG_SIG_UNSAFE].push_back({ConditionOpcode::AGG_SIG_UNSAFE, {key1, Bytes{0x01}}});
  const auto [keys, messages] = pkm_pairs_for_conditions_dict(dict, coin, extra);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], bytes48(ByteSpan(key1)));
  EXPECT_EQ(keys[2], bytes48(ByteSpan(key3)));
  // An AGG_SIG_ME message is the condition's own message followed by the coin id and the extra
  // data, here 1 + 32 + 2 = 35 bytes. The unsafe message stays as it was given.
  Bytes me2{0x02};
  me2.insert(me2.end(), coin.begin(), coin.end());
  me2.insert(me2.end(), extra.begin(), extra.end());
  EXPECT_EQ(messages, (std::vector<Bytes>{Bytes{0x01}, me2, [&] {
                        Bytes m{0x03};
                        m.insert(m.end(), coin.begin(), coin.end());
                        m.insert(m.end(), extra.begin(), extra.end());
                        return m;
                      }()}));

  // The rules broken here one at a time: exactly two arguments, a key of 48 bytes, and a message
  // of at most 1024 bytes.
  struct Bad {
    std::string name;
    std::vector<Bytes> vars;
  } bad[] = {
      {"one argument", {key1}},
      {"three arguments", {key1, Bytes{1}, Bytes{2}}},
      {"short key", {Bytes(47, 0x11), Bytes{1}}},
      {"long message", {key1, Bytes(1025, 0x00)}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ConditionsDict d;
    d[ConditionOpcode::AGG_SIG_ME].push_back({ConditionOpcode::AGG_SIG_ME, b.vars});
    EXPECT_THROW(pkm_pairs_for_conditions_dict(d, coin, extra), ValueError);
  }
  // The other side of the 1025-byte case: 1024 bytes are still accepted.
  ConditionsDict longest;
  longest[ConditionOpcode::AGG_SIG_UNSAFE].push_back({ConditionOpcode::AGG_SIG_UNSAFE, {key1, Bytes(1024, 0x00)}});
  EXPECT_NO_THROW(pkm_pairs_for_conditions_dict(longest, coin, extra));
}

TEST(ConditionTools, CreatedOutputs) {
  const bytes32 parent(Digest32{0x99});
  const Bytes ph(32, 0x22);
  // Amounts are signed big-endian numbers that must fit into 64 unsigned bits. 0xff alone is
  // therefore -1 and refused, while 00 ff is 255. Nine bytes can be valid if the first is only a
  // sign byte, and needless leading zeros are accepted.
  struct Case {
    std::string name;
    Bytes amount;
    std::optional<std::uint64_t> want;  // nothing: refused
  } cases[] = {
      {"00FF is 255", {0x00, 0xff}, 255},
      {"nil is 0", {}, 0},
      {"FF is -1", {0xff}, std::nullopt},
      {"nine bytes 00FF..FF is 2^64-1", {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 18446744073709551615ull},
      {"2^64", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
      {"leading zeros", {0x00, 0x00, 0x00, 0x07}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConditionsDict dict;
    dict[ConditionOpcode::CREATE_COIN].push_back({ConditionOpcode::CREATE_COIN, {ph, c.amount}});
    if (c.want) {
      const std::vector<Coin> coins = created_outputs_for_conditions_dict(dict, parent);
      ASSERT_EQ(coins.size(), 1u);
      EXPECT_EQ(coins[0].parent_coin_info, parent);
      EXPECT_EQ(coins[0].puzzle_hash, bytes32(ByteSpan(ph)));
      EXPECT_EQ(coins[0].amount.value(), *c.want);
    } else {
      EXPECT_THROW(created_outputs_for_conditions_dict(dict, parent), ValueError);
    }
  }
  // A puzzle hash one byte short is refused, not padded.
  ConditionsDict short_hash;
  short_hash[ConditionOpcode::CREATE_COIN].push_back({ConditionOpcode::CREATE_COIN, {Bytes(31, 0x22), Bytes{1}}});
  EXPECT_THROW(created_outputs_for_conditions_dict(short_hash, parent), ValueError);
  // A missing amount is an error, unlike an empty one, which counts as 0 above.
  ConditionsDict no_amount;
  no_amount[ConditionOpcode::CREATE_COIN].push_back({ConditionOpcode::CREATE_COIN, {ph}});
  EXPECT_THROW(created_outputs_for_conditions_dict(no_amount, parent), ValueError);
}

}  // namespace
}  // namespace morv
