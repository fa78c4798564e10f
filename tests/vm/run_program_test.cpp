#include "morv/vm/run_program.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "morv/util/hex.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/int_encoding.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/vm/tree_ops.hpp"

namespace morv::vm {
namespace {

struct Case {
  const char* program;
  const char* env;
  const char* result;  // text of the expected value, or the expected error message
  Cost cost;           // 0 for a failing case
};

std::string describe(const Case& c) { return std::string(c.program) + " on " + c.env; }

void check_cases(std::span<const Case> cases, std::uint32_t flags = 0) {
  for (const Case& c : cases) {
    Allocator a;
    const NodePtr program = assemble(a, c.program);
    const NodePtr env = assemble(a, c.env);
    if (c.cost == 0) {
      try {
        const Reduction r = run_program(a, program, env, INFINITE_COST, flags);
        ADD_FAILURE() << describe(c) << " gave " << disassemble(a, r.node);
      } catch (const EvalError& e) {
        EXPECT_NE(std::string(e.what()).find(c.result), std::string::npos) << describe(c) << ": " << e.what();
      }
      continue;
    }
    try {
      const Reduction r = run_program(a, program, env, INFINITE_COST, flags);
      EXPECT_TRUE(node_equal(a, r.node, assemble(a, c.result)))
          << describe(c) << " gave " << disassemble(a, r.node, false);
      EXPECT_EQ(r.cost, c.cost) << describe(c);
    } catch (const EvalError& e) {
      ADD_FAILURE() << describe(c) << " failed: " << e.what();
    }
  }
}

// Every argument below is quoted (cost 80) unless it is nil (a path lookup
// of no bytes, cost 40).
TEST(RunProgram, ControlOperators) {
  const Case cases[] = {
      {"(q . 5)", "()", "5", 80},
      {"(q 1 2)", "()", "(1 2)", 80},
      {"(a (q . 2) (q . (7 8)))", "()", "7", 160 + 500 + 60},
      {"(a (q . 2))", "()", "a takes exactly 2 arguments", 0},
      {"(i (q . 1) (q . 10) (q . 20))", "()", "10", 240 + 160},
      {"(i () (q . 10) (q . 20))", "()", "20", 40 + 160 + 160},
      {"(i (q . 0x00) (q . 10) (q . 20))", "()", "10", 240 + 160},
      {"(i (q . (())) (q . 10) (q . 20))", "()", "10", 240 + 160},
      {"(i (q . 1) (q . 2))", "()", "i takes exactly 3 arguments", 0},
      {"(c (q . 1) (q . 2))", "()", "(1 . 2)", 160 + 400},
      {"(f (q . (1 . 2)))", "()", "1", 80 + 160},
      {"(r (q . (1 . 2)))", "()", "2", 80 + 160},
      {"(f (q . 1))", "()", "first of an atom", 0},
      {"(r ())", "()", "rest of an atom", 0},
      {"(l (q . (1)))", "()", "1", 80 + 120},
      {"(l (q . 1))", "()", "()", 80 + 120},
      {"(x (q . \"boom\"))", "()", "raise", 0},
      {"(x)", "()", "raise", 0},
      {"(8)", "()", "raise", 0},
      {"(= (q . \"abc\") (q . \"abc\"))", "()", "1", 160 + 440 + 6},
      {"(= (q . 1) (q . 2))", "()", "()", 160 + 440 + 2},
      {"(= (q . 0x00) ())", "()", "()", 80 + 40 + 440 + 1},
      {"(=)", "()", "= takes exactly 2 arguments", 0},
      {"(= (q . (1)) (q . 1))", "()", "= requires atom arguments", 0},
      // A list in operator position is evaluated in place; it takes no arguments.
      {"((c (q . 1) (q . 2)))", "()", "(1 . 2)", 120 + 160 + 400},
      {"((c (q . 1) (q . 2)) (q . 3))", "()", "operator list takes no arguments", 0},
      {"(c (q . 1) . 2)", "()", "bad argument list", 0},
  };
  check_cases(cases);
}

TEST(RunProgram, ByteOperators) {
  const Case cases[] = {
      {"(sha256 (q . \"abc\"))", "()", "0xba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       80 + 500 + 80 + 15 + 800},
      {"(sha256 (q . \"a\") (q . \"bc\"))", "()", "0xba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       160 + 500 + 160 + 15 + 800},
      {"(sha256)", "()", "0xe3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 500 + 800},
      {"(sha256 (q . (1)))", "()", "sha256 requires atom arguments", 0},
      {"(strlen (q . \"abcdef\"))", "()", "6", 80 + 680 + 25},
      {"(strlen ())", "()", "()", 40 + 680},
      {"(substr (q . \"abcdef\") (q . 1) (q . 3))", "()", "0x6263", 240 + 300},
      {"(substr (q . \"abc\") (q . 2))", "()", "0x63", 160 + 300},
      {"(substr (q . \"abc\") (q . 3))", "()", "()", 160 + 300},
      {"(substr (q . \"abc\") (q . 2) (q . 1))", "()", "invalid indices for substr", 0},
      {"(substr (q . \"abc\") (q . 0) (q . 4))", "()", "invalid indices for substr", 0},
      {"(substr (q . \"abc\") (q . -1))", "()", "invalid indices for substr", 0},
      {"(substr (q . \"abc\") (q . 0x0000000001))", "()", "substr index too long", 0},
      {"(substr (q . \"abc\"))", "()", "substr takes 2 or 3 arguments", 0},
      {"(concat (q . \"ab\") (q . \"cde\"))", "()", "\"abcde\"", 160 + 560 + 1120 + 15 + 125},
      {"(concat)", "()", "()", 560},
      {"(concat (q . (1)))", "()", "concat requires atom arguments", 0},
      {"(>s (q . \"b\") (q . \"abc\"))", "()", "1", 160 + 480 + 4},
      {"(>s (q . \"ab\") (q . \"abc\"))", "()", "()", 160 + 480 + 5},
      {"(>s (q . \"abc\") (q . \"ab\"))", "()", "1", 160 + 480 + 5},
      {"(>s (q . 0x80) (q . 0x7f))", "()", "1", 160 + 480 + 2},
  };
  check_cases(cases);
}

TEST(RunProgram, ArithmeticOperators) {
  const Case cases[] = {
      {"(+ (q . 2) (q . 5))", "()", "7", 160 + 400 + 2400 + 12 + 25},
      {"(+)", "()", "()", 400},
      {"(+ (q . 0x7fffffffffffffff) (q . 1))", "()", "0x008000000000000000", 160 + 400 + 2400 + 54 + 225},
      {"(+ (q . 0x0005) (q . -5))", "()", "()", 160 + 400 + 2400 + 18},
      {"(+ (q . (1)))", "()", "+ requires atom arguments", 0},
      {"(- (q . 10) (q . 3) (q . 2))", "()", "5", 240 + 400 + 3600 + 18 + 25},
      {"(- (q . 5))", "()", "5", 80 + 400 + 1200 + 6 + 25},
      {"(* (q . 6) (q . 7))", "()", "42", 160 + 360 + 3532 + 25},
      {"(*)", "()", "1", 360},
      {"(* (q . 0x7fffffffffffffff) (q . 0x7fffffffffffffff))", "()",
       "0x3fffffffffffffff0000000000000001", 160 + 360 + 3520 + 96 + 2 + 400},
      {"(divmod (q . -7) (q . 2))", "()", "(-4 . 1)", 160 + 4400 + 24 + 50},
      {"(divmod (q . 7) (q . -2))", "()", "(-4 . -1)", 160 + 4400 + 24 + 50},
      {"(divmod (q . 6) (q . 3))", "()", "(2)", 160 + 4400 + 24 + 25},
      {"(divmod (q . 0x8000000000000000) (q . -1))", "()", "(0x008000000000000000)", 160 + 4400 + 108 + 225},
      {"(/ (q . -7) (q . 2))", "()", "-4", 160 + 4000 + 24 + 25},
      {"(/ (q . 1) ())", "()", "division by zero", 0},
      {"(/ (q . 1))", "()", "/ takes exactly 2 arguments", 0},
      {"(> (q . 0x0100) (q . 255))", "()", "1", 160 + 2000 + 32},
      {"(> (q . -1) ())", "()", "()", 80 + 40 + 2000 + 8},
      {"(> (q . 0x00000000000000000001) (q . 0x0080))", "()", "()", 160 + 2000 + 96},
      {"(ash (q . -5) (q . -1))", "()", "-3", 160 + 2400 + 6 + 25},
      {"(ash (q . 1) (q . 8))", "()", "256", 160 + 2400 + 6 + 50},
      {"(ash (q . 1) (q . 65536))", "()", "ash shift too large", 0},
      {"(lsh (q . -1) (q . 8))", "()", "65280", 160 + 2400 + 6 + 75},
      {"(lsh (q . 0x80) (q . -7))", "()", "1", 160 + 2400 + 6 + 25},
      {"(logand (q . -1) (q . 0x0f0f))", "()", "3855", 160 + 400 + 2080 + 18 + 50},
      {"(logand)", "()", "-1", 400 + 25},
      {"(logior (q . 1) (q . 2))", "()", "3", 160 + 400 + 2080 + 12 + 25},
      {"(logxor (q . 3) (q . 5))", "()", "6", 160 + 400 + 2080 + 12 + 25},
      {"(lognot (q . 5))", "()", "-6", 80 + 1320 + 6 + 25},
      {"(not ())", "()", "1", 40 + 800},
      {"(not (q . 0x00))", "()", "()", 80 + 800},
      {"(any () (q . 1))", "()", "1", 120 + 800 + 2400},
      {"(all (q . 1) ())", "()", "()", 120 + 800 + 2400},
      {"(all)", "()", "1", 800},
      // More arguments than take a frame each: still evaluated first to last.
      {"(+ (+ (q . 1)) (- (q . 2)) (+ (q . 3)) (- (q . 4)) (+ (q . 5)) (- (q . 6)))", "()", "21",
       6 * (80 + 400 + 1200 + 6 + 25) + 400 + 7200 + 36 + 25},
      {"(c (q . 1) (x (q . 2)) (x (q . 3)) (x (q . 4)) (x (q . 5)) (x (q . 6)))", "()", "raise", 0},
  };
  check_cases(cases);
}

// Long division is charged for the product of the operands' lengths, as
// multiplication is.
TEST(RunProgram, LongDivisionCostsTheProductOfLengths) {
  const std::string x = "0x01" + std::string(2 * 39, '0');  // 2^312, 40 bytes
  const std::string y = "0x01" + std::string(2 * 19, '0');  // 2^152, 20 bytes
  Allocator a;
  const Reduction r = run_program(a, assemble(a, "(/ (q . " + x + ") (q . " + y + "))"), kNil, INFINITE_COST);
  EXPECT_EQ(to_hex(a.atom(r.node)), "01" + std::string(2 * 20, '0'));
  EXPECT_EQ(r.cost, 160u + 4000 + 12 * 60 + 40 * 20 / 32 + 25 * 21);
}

// Big integers take the GMP path; their results must agree with the small
// path's rules (floor division, shortest form).
TEST(RunProgram, BigIntegerResults) {
  const struct {
    const char* program;
    const char* result;
  } cases[] = {
      {"(* (q . 0x010000000000000000) (q . -1))", "0xff0000000000000000"},
      {"(divmod (q . -4722366482869645213697) (q . 18446744073709551616))", "(-257 . 18446744073709551615)"},
      {"(+ (q . 0x010000000000000000) (q . -18446744073709551616))", "()"},
      {"(logand (q . 0xff0000000000000000) (q . 0x00ff00000000000000))", "()"},
      {"(lognot (q . 0x010000000000000000))", "0xfeffffffffffffffff"},
      {"(ash (q . 0xff0000000000000000) (q . -64))", "0xff"},
  };
  for (const auto& c : cases) {
    Allocator a;
    const Reduction r = run_program(a, assemble(a, c.program), kNil, INFINITE_COST);
    Allocator b;
    EXPECT_EQ(to_hex(node_to_bytes(a, r.node)), to_hex(node_to_bytes(b, assemble(b, c.result)))) << c.program;
  }
}

TEST(RunProgram, EnvironmentPaths) {
  const char* env = "((10 . 11) 20 30 . 40)";
  const Case cases[] = {
      {"()", env, "()", 40},
      {"0x00", env, "()", 44},
      {"1", env, env, 44},
      {"2", env, "(10 . 11)", 60},
      {"4", env, "10", 76},
      {"6", env, "11", 76},
      {"3", env, "(20 30 . 40)", 60},
      {"5", env, "20", 76},
      {"7", env, "(30 . 40)", 76},
      {"11", env, "30", 92},
      {"15", env, "40", 92},
      {"0x0002", env, "(10 . 11)", 64},
      {"0x0000000f", env, "40", 104},
      // Paths are unsigned: 0x80 is 128, seven steps into the first.
      {"0x80", env, "path into atom", 0},
      {"8", env, "path into atom", 0},
      {"2", "5", "path into atom", 0},
  };
  check_cases(cases);
}

TEST(RunProgram, UnknownOperatorsAndSoftfork) {
  const Case lenient[] = {
      {"(0x7f (q . 1) (q . 2))", "()", "()", 160 + 400 + 2400 + 24},
      {"(0x017f (q . 1))", "()", "()", 80 + 2 * (400 + 1200 + 12)},
      {"(0x0102030405 (q . 1))", "()", "invalid operator", 0},
      {"(() (q . 1))", "()", "invalid operator", 0},
      {"(softfork (q . 50) (q . 0))", "()", "()", 160 + 560 + 600 + 50},
      {"(softfork (q . 0) (q . 0))", "()", "softfork cost must be positive", 0},
      {"(softfork (q . 50))", "()", "softfork takes at least 2 arguments", 0},
  };
  check_cases(lenient);
  const Case strict[] = {
      {"(0x7f (q . 1) (q . 2))", "()", "unimplemented operator", 0},
      {"(softfork (q . 50) (q . 0))", "()", "unknown softfork extension", 0},
      {"(pubkey_for_exp (q . 2) (q . 3))", "()", "pubkey_for_exp takes exactly 1 argument", 0},
  };
  check_cases(strict, MEMPOOL_MODE);
}

// 10! and 30! by recursion through apply, with a lazy if.
constexpr const char* kFactorial =
    "(a (q . (a (i (= 5 ()) (q . (q . 1)) (q . (* 5 (a 2 (c 2 (c (- 5 (q . 1)) ())))))) 1)) (c 2 (c 5 ())))";
constexpr const char* kFactorialEnv = "((a (i (= 5 ()) (q . (q . 1)) (q . (* 5 (a 2 (c 2 (c (- 5 (q . 1)) ())))))) 1) 30)";

TEST(RunProgram, CostLimitIsExactAndFlagsNeverChangeCost) {
  const char* programs[][2] = {
      {kFactorial, kFactorialEnv},
      {"(sha256 (concat (q . \"abc\") (substr (q . \"defgh\") (q . 1))))", "()"},
      {"(c (divmod 2 5) (ash 2 (q . 70)))", "(-12345 7)"},
      {"1", "(1 2 3)"},
      {"(sha256 (f 1) (f (r 1)) (f (r 1)) (q . 1) 2 (sha256) (concat 5 5))", "(\"a\" \"b\")"},
  };
  // A pre-eval hook sees every step, so it changes how the arguments are
  // walked; it must not change what is charged.
  const PreEvalHook hook = [](Allocator&, NodePtr, NodePtr) -> PostEval { return {}; };
  for (const auto& p : programs) {
    Cost expected = 0;
    for (std::uint32_t flags : {0u, LIMIT_STACK, MEMPOOL_MODE, LIMIT_STACK | MEMPOOL_MODE | ENABLE_ASSERT_BEFORE}) {
      Allocator a;
      const Reduction r = run_program(a, assemble(a, p[0]), assemble(a, p[1]), INFINITE_COST, flags);
      if (expected == 0) expected = r.cost;
      EXPECT_EQ(r.cost, expected) << p[0] << " flags " << flags;
      Allocator b;
      const Reduction hooked =
          run_program(b, assemble(b, p[0]), assemble(b, p[1]), OperatorTable::standard(), INFINITE_COST, flags, hook);
      EXPECT_EQ(hooked.cost, expected) << p[0] << " flags " << flags << " with a hook";
      EXPECT_TRUE(node_equal(a, r.node, copy_node(b, hooked.node, a))) << p[0];
    }
    Allocator a;
    const NodePtr program = assemble(a, p[0]);
    const NodePtr env = assemble(a, p[1]);
    EXPECT_EQ(run_program(a, program, env, expected).cost, expected) << p[0];
    try {
      run_program(a, program, env, expected - 1);
      ADD_FAILURE() << p[0] << " ran under a limit below its cost";
    } catch (const EvalError& e) {
      EXPECT_STREQ(e.what(), "cost exceeded");
    }
  }
}

TEST(RunProgram, RecursionGivesBigResults) {
  Allocator a;
  const Reduction r = run_program(a, assemble(a, kFactorial), assemble(a, kFactorialEnv), INFINITE_COST);
  EXPECT_EQ(int_from_bytes(a.atom(r.node)).get_str(), "265252859812191058636308480000000");  // 30!
}

// Returning the whole environment (what reading a program from bytes does)
// stays within 50 however large the environment is.
TEST(RunProgram, WholeEnvironmentCostsTheSameForAnySize) {
  Allocator a;
  Bytes big(1 << 20, 0x5a);
  const NodePtr env = a.new_pair(a.new_atom(big), assemble(a, "(1 2 (3 4))"));
  const Reduction r = run_program(a, kOne, env, 50);
  EXPECT_EQ(r.node, env);
  EXPECT_EQ(r.cost, 44u);
}

// The memory charge: each pair read pays by the run's memory (8 bytes per
// pair and per atom plus the atom bytes), doubling from 32 past 512 KiB.
// Atom bytes left unwritten make a large memory without touching it.
std::uint64_t memory_of(const Allocator& a) { return 8 * (a.pair_count() + a.atom_count()) + a.heap_bytes(); }

void fill_memory_to(Allocator& a, std::uint64_t target) {
  constexpr std::uint64_t kAtomRecord = 8;
  while (memory_of(a) + kAtomRecord < target) {
    a.new_atom_uninit(std::min<std::uint64_t>(target - memory_of(a) - kAtomRecord, kMaxAtomLength));
  }
  ASSERT_EQ(memory_of(a), target);
}

TEST(RunProgram, PairReadsPayForTheRunsMemory) {
  constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
  const struct {
    std::uint64_t memory;
    Cost per_read;
  } memories[] = {
      {4 * KiB, 0},      {512 * KiB, 0}, {512 * KiB + 1, 32}, {MiB, 32},        {MiB + 1, 64},
      {3 * MiB, 128},    {4 * MiB, 128}, {5 * MiB, 256},      {16 * MiB, 512}, {40 * MiB, 2048},
      {64 * MiB, 2048},  {64 * MiB + 1, 4096},                {700 * MiB, 4096},
  };
  const char* env = "((10 . 11) 20 30 . 40)";
  const struct {
    const char* program;
    Cost cost;           // without the charge
    std::uint64_t reads;  // pairs read
  } programs[] = {
      {"1", 44, 0},                     // the whole environment: no pair read
      {"()", 40, 0},
      {"11", 92, 3},                    // three steps
      {"(q . 7)", 80, 1},               // the form
      {"((q . 7))", 200, 2},            // the operator list, then the quote
      {"(i 5 (q . 7) 2)", 376, 8},      // form; 5: argument + 2 steps; quote: 2; 2: argument + 1 step
      {"(f (c (q . 1) 2))", 160 + 400 + 80 + 60, 7},
      {"(a (q . 3) (q . (1 2)))", 500 + 80 + 80 + 60, 6},  // form, 2 quotes, then 3 as a path
  };
  for (const auto& m : memories) {
    for (const auto& p : programs) {
      Allocator a;
      const NodePtr program = assemble(a, p.program);
      const NodePtr e = assemble(a, env);
      fill_memory_to(a, m.memory);
      const Reduction r = run_program(a, program, e, INFINITE_COST);
      EXPECT_EQ(r.cost, p.cost + p.reads * m.per_read) << p.program << " in " << m.memory << " bytes";
    }
  }
}

// The charge follows the memory as the run makes it: each read pays by the
// memory when it happens, an argument's when that argument is evaluated.
// Here `c` adds a pair (8 bytes) after 9 reads (the form, the argument
// (c 5 5), its form and its two arguments of three reads each); the
// arguments 5 and 11 then read 7 pairs.
TEST(RunProgram, ReadsPayByTheMemoryWhenTheyHappen) {
  constexpr std::uint64_t kBound = 512 * 1024;
  const struct {
    std::uint64_t memory;  // when the run starts
    Cost cost;
  } cases[] = {
      {kBound - 8, 880},             // reaches the bound, not past it
      {kBound - 7, 880 + 7 * 32},    // passes it in `c`
      {kBound, 880 + 7 * 32},
      {kBound + 1, 880 + 16 * 32},   // past it from the start
      {2 * kBound - 8, 880 + 16 * 32},
      {2 * kBound - 7, 880 + 9 * 32 + 7 * 64},
  };
  // A hook makes the interpreter take every argument through its own step;
  // the reads pay alike.
  const PreEvalHook hook = [](Allocator&, NodePtr, NodePtr) -> PostEval { return {}; };
  for (const auto& c : cases) {
    for (const bool hooked : {false, true}) {
      Allocator a;
      const NodePtr program = assemble(a, "(i (c 5 5) 5 11)");
      const NodePtr env = assemble(a, "((10 . 11) 20 30 . 40)");
      fill_memory_to(a, c.memory);
      const Reduction r = run_program(a, program, env, OperatorTable::standard(), INFINITE_COST, 0,
                                      hooked ? hook : PreEvalHook{});
      EXPECT_EQ(r.cost, c.cost) << c.memory << (hooked ? " with a hook" : "");
    }
  }
}

TEST(RunProgram, DeepProgramsRunWithoutRecursion) {
  constexpr int kDepth = 1'000'000;
  Allocator a;
  const NodePtr l = a.new_atom(Bytes{0x07});
  NodePtr program = assemble(a, "(q . 1)");
  for (int i = 0; i < kDepth; ++i) program = a.new_pair(l, a.new_pair(program, kNil));
  const Reduction r = run_program(a, program, kNil, INFINITE_COST, LIMIT_STACK);
  EXPECT_EQ(r.node, kNil);
  // Its 2,000,001 pairs hold 16 MB: every form and argument read pays 512.
  EXPECT_EQ(r.cost, 80u + 120u * kDepth + 512u * (2 * kDepth + 1));
}

TEST(RunProgram, OperatorTablesCanBeExtendedAndMadeStrict) {
  OperatorTable table = OperatorTable::standard();
  // A multi-byte operator, as the compiler adds them: returns its argument count.
  table.set("cnt", Operator([](Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
              return Reduction{1, a.new_number(static_cast<std::uint64_t>(args.size()))};
            }));
  int unknown_calls = 0;
  table.set_unknown_handler([&](Allocator& a, NodePtr op, std::span<const NodePtr> args, Cost max_cost, std::uint32_t f) {
    ++unknown_calls;
    return default_unknown_operator(a, op, args, max_cost, f);
  });
  Allocator a;
  const Reduction r = run_program(a, assemble(a, "(\"cnt\" (q . 1) (q . 2) (q . 3))"), kNil, table, INFINITE_COST);
  EXPECT_EQ(disassemble(a, r.node), "3");
  EXPECT_EQ(r.cost, 240u + 1u);
  run_program(a, assemble(a, "(\"cnu\")"), kNil, table, INFINITE_COST);
  EXPECT_EQ(unknown_calls, 1);
  table.set_strict(true);
  EXPECT_THROW(run_program(a, assemble(a, "(\"cnu\")"), kNil, table, INFINITE_COST), EvalError);
  EXPECT_EQ(unknown_calls, 1);
  // The standard table itself is untouched.
  EXPECT_NO_THROW(run_program(a, assemble(a, "(\"cnt\")"), kNil, INFINITE_COST));
}

TEST(RunProgram, PreEvalHookSeesEveryStepAndItsResult) {
  Allocator a;
  std::vector<std::string> seen;
  const PreEvalHook hook = [&](Allocator& al, NodePtr program, NodePtr) -> PostEval {
    const std::string text = disassemble(al, program);
    return [&seen, text](Allocator& al2, NodePtr result) { seen.push_back(text + " => " + disassemble(al2, result)); };
  };
  run_program(a, assemble(a, "(+ 2 (q . 3))"), assemble(a, "(4)"), OperatorTable::standard(), INFINITE_COST, 0, hook);
  const std::vector<std::string> expected = {"2 => 4", "(q . 3) => 3", "(+ 2 (q . 3)) => 7"};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace morv::vm

namespace morv::vm {
namespace {

// LIMIT_STACK bounds the evaluation stacks; the values of an argument list
// longer than the limit do not fit.
TEST(RunProgram, StackLimitRefusesLongArgumentLists) {
  Allocator a;
  NodePtr args = kNil;
  for (std::size_t i = 0; i <= kStackLimitStrict; ++i) args = a.new_pair(kNil, args);
  const NodePtr program = a.new_pair(a.new_atom(Bytes{0x7f}), args);
  try {
    // A limit no cost reaches: the memory charge alone would pass the block's.
    run_program(a, program, kNil, std::numeric_limits<Cost>::max(), LIMIT_STACK);
    ADD_FAILURE() << "ran past the stack limit";
  } catch (const EvalError& e) {
    EXPECT_STREQ(e.what(), "stack limit exceeded");
  }
}

}  // namespace
}  // namespace morv::vm
