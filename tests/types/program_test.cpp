/*
 * Exercises program trees built from text, hex or raw bytes: walking and editing by path,
 * currying, hashing, serializing and running. P assembles text into input and expected trees,
 * while SerializedProgram holds bytes that are decoded when used. Where a result can be reached in
 * several ways, such as a tree hash from nodes, from bytes or from argument hashes, the tests
 * require the ways to agree.
 */
#include "morv/types/program.hpp"

#include <gtest/gtest.h>

#include <random>

#include "morv/types/program_int.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/util/hex.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/vm/tree_hash.hpp"

namespace morv {
namespace {

// The allocator ends with this call, so the returned Program has to be a copy that stands on its
// own.
Program P(std::string_view text) {
  vm::Allocator a;
  return Program::copy_of(a, vm::assemble(a, text));
}


// An atom hashes as the sha256 of 01 followed by its bytes; nil has no bytes, so only the 01 is
// left.
TEST(Program, TreeHashOfNil) {
  EXPECT_EQ(Program().get_tree_hash(), sha256(hexstr_to_bytes("01")));
  EXPECT_EQ(SerializedProgram().get_tree_hash(), sha256(hexstr_to_bytes("01")));
}

TEST(Program, AtFollowsFirstAndRest) {
  const Program p = P("(1 2 (3 4))");
  // From (1 2 (3 4)) the steps go r to (2 (3 4)), r to ((3 4)), f to (3 4) and f to 3.
  EXPECT_EQ(p.at("rrff"), P("3"));
  EXPECT_EQ(p.at("RRFF"), P("3"));
  EXPECT_EQ(p.at(""), p);
  EXPECT_EQ(p.at("rrr"), Program());
  try {
    p.at("rrx");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "`at` got illegal character `x`. Only `f` & `r` allowed");
  }
  try {
    p.at("ff");
    ADD_FAILURE();
  } catch (const EvalError& e) {
    EXPECT_EQ(e.value(), P("1"));
  }
}

TEST(Program, ReplaceBuildsANewTree) {
  const Program p = P("(1 2 3)");
  const std::pair<std::string, Program> edits[] = {{"f", Program::integer(std::int64_t{7})}, {"rrf", P("(8 9)")}};
  EXPECT_EQ(p.replace(edits), P("(7 2 (8 9))"));
  EXPECT_EQ(p, P("(1 2 3)"));
  const std::pair<std::string, Program> whole[] = {{"", P("5")}};
  EXPECT_EQ(p.replace(whole), P("5"));

  // Paths conflict when one is a prefix of another, and case is ignored, so r and R are the same
  // path. In (1 2 3), ff fails because f already lands on the atom 1.
  const struct {
    std::vector<std::pair<std::string, Program>> edits;
    const char* message;
  } failures[] = {
      {{{"", P("5")}, {"f", P("6")}}, "conflicting paths"},
      {{{"f", P("5")}, {"ff", P("6")}}, "conflicting paths"},
      {{{"r", P("5")}, {"R", P("6")}}, "conflicting paths"},
      {{{"fx", P("5")}}, "bad path containing fx: must only contain `f` and `r`"},
      {{{"ff", P("5")}}, "path into atom"},
  };
  for (const auto& f : failures) {
    try {
      p.replace(f.edits);
      ADD_FAILURE() << f.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), f.message);
    }
  }
}

// The tree hash of a curried program from the hashes alone: the way the
// wallet computes puzzle hashes without building the puzzle.
Digest32 curry_and_treehash(const Digest32& quoted_mod_hash, std::span<const Digest32> arg_hashes) {
  const std::uint8_t q = 1, a = 2, c = 4;
  const Digest32 q_hash = vm::tree_hash_atom({&q, 1});
  const Digest32 nil_hash = vm::tree_hash_atom({});
  // With no arguments the environment is the atom 1, the path to the whole environment. Each
  // argument then wraps it as (4 (1 . arg) env).
  Digest32 env = vm::tree_hash_atom({&q, 1});
  // Goes from the last argument to the first, because the first is the outermost wrapper and needs
  // the hash of what lies inside it.
  for (auto it = arg_hashes.rbegin(); it != arg_hashes.rend(); ++it) {
    env = vm::tree_hash_pair(vm::tree_hash_atom({&c, 1}),
                             vm::tree_hash_pair(vm::tree_hash_pair(q_hash, *it), vm::tree_hash_pair(env, nil_hash)));
  }
  return vm::tree_hash_pair(vm::tree_hash_atom({&a, 1}),
                            vm::tree_hash_pair(quoted_mod_hash, vm::tree_hash_pair(env, nil_hash)));
}

TEST(Program, CurryUncurryAndTheCurriedTreeHash) {
  // Path 2 is the first curried argument and path 5 the second, so the module conses 10 onto (20
  // 30).
  const Program mod = P("(c 2 5)");
  const Program args[] = {P("10"), P("(20 30)")};
  const Program curried = mod.curry(args);
  EXPECT_EQ(curried, P("(2 (1 . (c 2 5)) (4 (1 . 10) (4 (1 . (20 30)) 1)))"));
  const auto [inner, list] = curried.uncurry();
  EXPECT_EQ(inner, mod);
  EXPECT_EQ(list, P("(10 (20 30))"));
  // Running it is running the module on the curried arguments.
  EXPECT_EQ(curried.run(Program()), P("(10 20 30)"));

  const Digest32 hashes[] = {args[0].get_tree_hash(), args[1].get_tree_hash()};
  const Digest32 quoted_mod_hash = Program::cons(P("1"), mod).get_tree_hash();
  EXPECT_EQ(curry_and_treehash(quoted_mod_hash, hashes), curried.get_tree_hash());

  const Program bare = mod.curry({});
  EXPECT_EQ(bare, P("(2 (1 . (c 2 5)) 1)"));
  EXPECT_EQ(bare.uncurry().first, mod);
  EXPECT_EQ(bare.uncurry().second, Program());
  EXPECT_EQ(curry_and_treehash(quoted_mod_hash, {}), bare.get_tree_hash());
}

TEST(Program, UncurryMatchesOnlyTheExactShape) {
  // For each near miss uncurry does not throw but returns the whole program with nil arguments.
  // Currying no arguments also gives nil back, so only the first half of the result tells the two
  // apart.
  const char* not_curried[] = {
      "5",
      "(2 (1 . 5))",
      "(2 (1 . 5) 1 1)",
      "(2 (3 . 5) 1)",
      "(2 (1 . 5) (4 (1 . 7)))",
      "(2 (1 . 5) (4 (1 . 7) 1 1))",
      "(2 (1 . 5) (4 7 1))",
      "(2 (1 . 5) 2)",
  };
  for (const char* t : not_curried) {
    const auto [inner, args] = P(t).uncurry();
    EXPECT_EQ(inner, P(t)) << t;
    EXPECT_EQ(args, Program()) << t;
  }
}

TEST(Program, FromBytesReadsOneWholeValue) {
  EXPECT_EQ(Program::fromhex("0xff01ff0280"), P("(1 2)"));
  EXPECT_EQ(Program::fromhex("ff01ff0280").to_hex(), "ff01ff0280");
  EXPECT_THROW(Program::fromhex("ff01ff028080"), EvalError);  // trailing byte
  EXPECT_THROW(Program::fromhex("ff01"), EvalError);
  // A large blob reads within the cost limit of 50.
  Bytes big = hexstr_to_bytes("ff");
  vm::write_atom_prefix(1 << 20, 0xaa, big);
  big.insert(big.end(), 1 << 20, 0xaa);
  big.push_back(0x80);
  EXPECT_EQ(Program::from_bytes(big).first().as_atom().size(), std::size_t{1} << 20);
  const auto [p, used] = Program::parse(hexstr_to_bytes("ff0102ff"));
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(p, P("(1 . 2)"));
}

TEST(Program, RunReportsCostAndFailuresCarryTheValue) {
  const auto [cost, result] = P("(+ 2 5)").run_with_cost(INFINITE_COST, P("(3 4)"));
  EXPECT_EQ(result, P("7"));
  // The parts add up to 2973, so a limit of 2972 has to fail.
  EXPECT_EQ(cost, 60u + 76u + 400 + 2400 + 12 + 25);
  EXPECT_THROW(P("(+ 2 5)").run_with_cost(cost - 1, P("(3 4)")), EvalError);
  try {
    P("(x (q . 5))").run(Program());
    ADD_FAILURE();
  } catch (const EvalError& e) {
    EXPECT_STREQ(e.what(), "raise");
    EXPECT_EQ(e.value(), P("5"));
  }
  EXPECT_EQ(P("-300").as_int64(), -300);
  EXPECT_EQ(as_int(P("-18446744073709551616")).get_str(), "-18446744073709551616");
  // The value fills eight ff bytes and needs a leading 00 to stay positive, nine bytes in all,
  // hence the prefix 0x89.
  EXPECT_EQ(program_from_int(mpz_class("18446744073709551615")).to_hex(), "8900ffffffffffffffff");
  EXPECT_EQ(Program::integer(128).to_hex(), "820080");
  EXPECT_EQ(Program::integer(0), Program());
  EXPECT_THROW(P("(1)").as_int64(), EvalError);
}

TEST(SerializedProgram, BytesAreKeptUncheckedUntilUsed) {
  // A lone ff opens a pair that has no halves. fromhex keeps it and each use throws, while parse
  // has to walk the value to find its end and so rejects ff01 at once.
  const SerializedProgram bad = SerializedProgram::fromhex("ff");
  EXPECT_EQ(bad.debug_string(), "SerializedProgram(ff)");
  EXPECT_THROW(bad.to_program(), EvalError);
  EXPECT_THROW(bad.get_tree_hash(), EvalError);
  EXPECT_THROW(bad.run_with_cost(INFINITE_COST, {Program()}), EvalError);
  EXPECT_THROW(SerializedProgram::parse(hexstr_to_bytes("ff01")), EvalError);
  const auto [sp, used] = SerializedProgram::parse(hexstr_to_bytes("ff010280"));
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(sp.to_hex(), "ff0102");
  EXPECT_EQ(sp.get_tree_hash(), P("(1 . 2)").get_tree_hash());
  EXPECT_EQ(SerializedProgram::from_program(P("(1 . 2)")), sp);
}

TEST(SerializedProgram, ArgumentPacking) {
  // Program 1 is the path to the whole environment, so each result shows exactly how the arguments
  // were packed.
  const SerializedProgram whole_env = SerializedProgram::from_program(P("1"));
  // One argument is the whole environment, even when it is a list.
  EXPECT_EQ(whole_env.run_with_cost(INFINITE_COST, {P("(5 6)")}).second, P("(5 6)"));
  // Two or more form a proper list; serialized arguments go in as they are.
  EXPECT_EQ(whole_env.run_with_cost(INFINITE_COST, {P("5"), SerializedProgram::fromhex("ff0607")}).second,
            P("(5 (6 . 7))"));
  // A plain run accepts an unknown operator and returns nil, but the mempool run rejects it.
  const SerializedProgram unknown_op = SerializedProgram::from_program(P("(0x7f)"));
  EXPECT_EQ(unknown_op.run_with_cost(INFINITE_COST, {Program()}).second, Program());
  EXPECT_THROW(unknown_op.run_mempool_with_cost(INFINITE_COST, {Program()}), EvalError);
}

// Random trees: the in-process hash (with no precalculated values), the hash
// over the serialized bytes and a reparse all agree.
TEST(Program, TreeHashesAgreeOnRandomTrees) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    vm::Allocator a;
    std::vector<vm::NodePtr> pool;
    const int leaves = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < leaves; ++i) {
      // About two thirds of the atoms are nil or one byte long and the rest reach up to 79 bytes,
      // so short and prefixed encodings both turn up often.
      Bytes atom(rng() % 3 == 0 ? rng() % 80 : rng() % 2);
      for (auto& b : atom) b = static_cast<std::uint8_t>(rng());
      pool.push_back(a.new_atom(atom));
    }
    // Each step joins two neighbours and drops one entry, so the loop ends with a single root.
    while (pool.size() > 1) {
      const std::size_t i = rng() % (pool.size() - 1);
      pool[i] = a.new_pair(pool[i], pool[i + 1]);
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    const Program p = Program::copy_of(a, pool[0]);
    const Bytes wire = p.to_bytes();
    EXPECT_EQ(p.get_tree_hash_precalc({}), p.get_tree_hash());
    EXPECT_EQ(SerializedProgram::from_bytes(wire).get_tree_hash(), p.get_tree_hash());
    EXPECT_EQ(Program::from_bytes(wire), p);
  }
}

TEST(Program, MillionDeepTreesNeedNoCallStack) {
  constexpr std::size_t kDepth = 1'000'000;
  // The ff bytes open pairs nested in their first halves, 80 is the innermost value, and each 01
  // then closes one pair as its rest. At depth 2, ffff800101 is ((() . 1) . 1). Code that recursed
  // once per level would risk overflowing the call stack here.
  Bytes wire(kDepth, 0xff);
  wire.push_back(0x80);
  wire.insert(wire.end(), kDepth, 0x01);
  const Program p = Program::from_bytes(wire);
  EXPECT_EQ(p.to_bytes(), wire);
  EXPECT_EQ(p.get_tree_hash(), SerializedProgram::from_bytes(wire).get_tree_hash());
  EXPECT_EQ(p, Program::from_bytes(wire));
  EXPECT_EQ(p.curry({}).uncurry().first, p);
}

}  // namespace
}  // namespace morv
