// Time per cost unit: how long the VM takes for each unit of cost it charges,
// on programs built to spend their budget on one kind of step. A block's
// generator may spend MAX_BLOCK_COST_ZOBU (11e9); the costs of
// docs/puzzle-vm.md are set so that no program of that budget runs longer
// than about two seconds on one core, that is about 0.18 ns per cost unit.
//
// Each case is an endless loop whose body evaluates one expression many
// times; the run ends with "cost exceeded" after spending exactly its budget,
// so CPU time / budget is the time per cost unit of that kind of step: the
// counter "ns_per_cost". BM_FullBudget* run shapes with the whole block
// budget ("seconds"). BM_*Scatter* walk lists, trees and programs laid out at
// random over memory, where the memory charge bounds the time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morv/util/hex.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/run_program.hpp"
#include "morv/vm/text_form.hpp"

namespace morv::vm {
namespace {

// The list DATA that the loop body reads: path 7 is DATA, 11 its first item,
// 23 its second. Built fresh in every run's allocator.
using DataBuilder = std::function<NodePtr(Allocator&)>;

// `expr` repeated in a ternary tree of (i X X X) forms, 3^depth leaves: `i`
// evaluates every argument and allocates nothing, so the body adds only a
// small, fixed cost per leaf.
std::string tree_of(const std::string& expr, int depth) {
  if (depth == 0) return expr;
  const std::string sub = tree_of(expr, depth - 1);
  return "(i " + sub + " " + sub + " " + sub + ")";
}

// env = (LOOP . (() . DATA)); LOOP = (a 2 (c 2 (c BODY 7))) runs BODY, then
// itself again in tail position with the same DATA.
struct Case {
  std::string body;
  DataBuilder data;
};

struct Outcome {
  double seconds;
  std::string error;
};

// CPU time of this thread: the machine is shared, and time spent waiting for
// a core is not the VM's.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Outcome run_until_exhausted(const Case& c, Cost budget, std::uint32_t flags = 0) {
  Allocator a;
  const NodePtr data = c.data ? c.data(a) : kNil;
  const NodePtr loop = assemble(a, "(a 2 (c 2 (c " + c.body + " 7)))");
  const NodePtr env = a.new_pair(loop, a.new_pair(kNil, data));
  const NodePtr program = assemble(a, "(a 2 1)");
  const double start = thread_seconds();
  std::string error;
  try {
    run_program(a, program, env, budget, flags);
    error = "finished";
  } catch (const EvalError& e) {
    error = e.what();
  }
  return {thread_seconds() - start, error};
}

void run_case(benchmark::State& state, const Case& c, Cost budget) {
  double seconds = 0;
  for (auto _ : state) {
    const Outcome o = run_until_exhausted(c, budget);
    if (o.error != "cost exceeded") {
      state.SkipWithError(("run ended with: " + o.error).c_str());
      return;
    }
    seconds += o.seconds;
    state.SetIterationTime(o.seconds);
  }
  state.counters["ns_per_cost"] = seconds * 1e9 / (static_cast<double>(budget) * state.iterations());
}

NodePtr atom_of(Allocator& a, std::size_t n, std::uint8_t fill) {
  std::vector<std::uint8_t> b(n, fill);
  if (n > 0) b[0] = 0x7f;  // a positive integer of n bytes
  return a.new_atom(b);
}

// Spreads what is built in the allocator: pad() adds a random number of
// unrelated pairs (and, with `atoms`, atom records), `gap` on average, so
// that the hardware cannot predict the next address of a walk.
struct Scatter {
  std::mt19937 rng{11};
  std::size_t gap;
  bool atoms = false;
  void pad(Allocator& a) {
    for (std::size_t j = rng() % (2 * gap + 1); j > 0; --j) a.new_pair(kNil, kNil);
    if (!atoms) return;
    for (std::size_t j = rng() % (2 * gap + 1); j > 0; --j) a.new_substr(kOne, 0, 1);
  }
};

// A chain of `n` pairs (a list) whose consecutive pairs lie `gap` pairs
// apart on average, at random distances, with unrelated pairs in between:
// what a program gets when it builds a long list while allocating other
// things.
NodePtr scattered_chain(Allocator& a, std::size_t n, std::size_t gap) {
  Scatter s{.gap = gap};
  NodePtr l = kNil;
  for (std::size_t i = 0; i < n; ++i) {
    s.pad(a);
    l = a.new_pair(kOne, l);
  }
  return l;
}

std::string hex_atom(std::size_t n, std::uint8_t fill) {
  static const char* kHex = "0123456789abcdef";
  std::string s = "0x";
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[fill >> 4];
    s += kHex[fill & 15];
  }
  return s;
}

// The path atom that walks from the environment into DATA (two rests) and
// then down DATA's rests: all bits set, `bytes` long.
std::string rest_path(std::size_t bytes) { return hex_atom(bytes, 0xff); }

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

constexpr Cost kBudget = 100'000'000;

#define MORV_COST_CASE(name, body_expr, depth, data_fn)                                                 \
  void BM_##name(benchmark::State& state) { run_case(state, {tree_of(body_expr, depth), data_fn}, kBudget); } \
  BENCHMARK(BM_##name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)

NodePtr big_atom_data(Allocator& a, std::size_t n) { return a.new_pair(atom_of(a, n, 0x5a), kNil); }
NodePtr two_atoms(Allocator& a, std::size_t nx, std::size_t ny) {
  return a.new_pair(atom_of(a, nx, 0x5a), a.new_pair(atom_of(a, ny, 0xa5), kNil));
}

// Evaluation steps.
MORV_COST_CASE(Quote, "(q)", 6, nullptr);
MORV_COST_CASE(PathOne, "1", 6, nullptr);
MORV_COST_CASE(PathNil, "()", 6, nullptr);
MORV_COST_CASE(PathOneByte, "0x7f", 6, [](Allocator& a) { return scattered_chain(a, 16, 0); });
MORV_COST_CASE(PathFourBytes, "0x7fffffff", 6, [](Allocator& a) { return scattered_chain(a, 40, 0); });
MORV_COST_CASE(PathLong, rest_path(1000), 3, [](Allocator& a) { return scattered_chain(a, 8100, 0); });
MORV_COST_CASE(OperatorList, "((((((((((q))))))))))", 5, nullptr);
MORV_COST_CASE(ApplyQuoted, "(a (q . 1) (q))", 5, nullptr);
// Arguments cost only their own evaluation where the operator charges nothing
// per argument.
MORV_COST_CASE(SoftforkArgsPathOne, "(softfork (q . 1) (q)" + repeat(" 1", 200) + ")", 1, nullptr);
MORV_COST_CASE(SoftforkArgsNil, "(softfork (q . 1) (q)" + repeat(" ()", 200) + ")", 1, nullptr);
MORV_COST_CASE(SoftforkArgsQuote, "(softfork (q . 1) (q)" + repeat(" (q)", 200) + ")", 1, nullptr);
MORV_COST_CASE(UnknownNoArgs, "(0x7f)", 6, nullptr);
MORV_COST_CASE(UnknownManyArgs, "(0x7f" + repeat(" (q)", 200) + ")", 3, nullptr);

// Operators on small arguments.
MORV_COST_CASE(If, "(i (q) (q) (q))", 5, nullptr);
MORV_COST_CASE(Cons, "(c (q) (q))", 5, nullptr);
MORV_COST_CASE(First, "(f 3)", 6, nullptr);
MORV_COST_CASE(Listp, "(l (q))", 6, nullptr);
MORV_COST_CASE(Not, "(not (q))", 6, nullptr);
MORV_COST_CASE(AllMany, "(all" + repeat(" (q)", 200) + ")", 3, nullptr);
MORV_COST_CASE(EqSmall, "(= (q) (q))", 5, nullptr);
MORV_COST_CASE(GrBytesSmall, "(>s (q) (q))", 5, nullptr);
MORV_COST_CASE(Sha256Small, "(sha256 (q))", 5, nullptr);
MORV_COST_CASE(Sha256ManyArgs, "(sha256" + repeat(" (q)", 200) + ")", 3, nullptr);
MORV_COST_CASE(Strlen, "(strlen (q . 0x7fff))", 5, nullptr);
MORV_COST_CASE(Substr, "(substr (q . 0x7fff) (q . 1))", 5, nullptr);
MORV_COST_CASE(ConcatManyEmpty, "(concat" + repeat(" (q)", 200) + ")", 3, nullptr);
MORV_COST_CASE(AddSmall, "(+ (q . 1) (q . 1))", 5, nullptr);
MORV_COST_CASE(AddManyArgs, "(+" + repeat(" (q . 1)", 200) + ")", 3, nullptr);
MORV_COST_CASE(MulSmall, "(* (q . 3) (q . 5))", 5, nullptr);
MORV_COST_CASE(MulManyArgs, "(*" + repeat(" (q . 1)", 200) + ")", 3, nullptr);
MORV_COST_CASE(DivmodSmall, "(divmod (q . 1000) (q . 7))", 5, nullptr);
MORV_COST_CASE(DivSmall, "(/ (q . 1000) (q . 7))", 5, nullptr);
MORV_COST_CASE(GrSmall, "(> (q . 1000) (q . 7))", 5, nullptr);
MORV_COST_CASE(AshSmall, "(ash (q . 1000) (q . 7))", 5, nullptr);
MORV_COST_CASE(LshSmall, "(lsh (q . 1000) (q . 7))", 5, nullptr);
MORV_COST_CASE(LogandManyArgs, "(logand" + repeat(" (q . 1)", 200) + ")", 3, nullptr);
MORV_COST_CASE(Lognot, "(lognot (q . 1000))", 5, nullptr);
MORV_COST_CASE(Softfork, "(softfork (q . 1) (q))", 5, nullptr);
MORV_COST_CASE(PointAdd, "(point_add (q . 0x97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb))", 1, nullptr);
MORV_COST_CASE(PubkeyForExp, "(pubkey_for_exp (q . 0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000000))", 1, nullptr);

// Operators on large atoms (DATA holds them).
MORV_COST_CASE(EqLarge, "(= 11 11)", 2, [](Allocator& a) { return big_atom_data(a, 1 << 20); });
MORV_COST_CASE(Sha256Large, "(sha256 11)", 2, [](Allocator& a) { return big_atom_data(a, 1 << 20); });
MORV_COST_CASE(ConcatLarge, "(concat 11 11)", 2, [](Allocator& a) { return big_atom_data(a, 1 << 16); });
MORV_COST_CASE(AddLarge, "(+ 11 11)", 2, [](Allocator& a) { return big_atom_data(a, 1 << 16); });
MORV_COST_CASE(GrLarge, "(> 11 11)", 2, [](Allocator& a) { return big_atom_data(a, 1 << 16); });
MORV_COST_CASE(LogandLarge, "(logand 11 11)", 2, [](Allocator& a) { return big_atom_data(a, 1 << 16); });
MORV_COST_CASE(LognotLarge, "(lognot 11)", 2, [](Allocator& a) { return big_atom_data(a, 1 << 16); });
MORV_COST_CASE(AshLarge, "(ash 11 (q . -65535))", 2, [](Allocator& a) { return big_atom_data(a, 1 << 16); });
MORV_COST_CASE(PubkeyForExpLarge, "(pubkey_for_exp 11)", 1, [](Allocator& a) { return big_atom_data(a, 1 << 16); });

// Big-integer multiplication and division over a range of sizes (bytes of
// the divisor; the dividend has twice as many). Large operands cost more than
// the small budget holds, so they get the block's.
Cost budget_for_size(std::size_t n) { return n >= 32768 ? INFINITE_COST : kBudget; }

void BM_MulBySize(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run_case(state, {tree_of("(* 11 23)", 1), [n](Allocator& a) { return two_atoms(a, n, n); }}, budget_for_size(n));
}
BENCHMARK(BM_MulBySize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->RangeMultiplier(8)->Range(8, 1 << 18);

void BM_DivmodBySize(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run_case(state, {tree_of("(divmod 11 23)", 1), [n](Allocator& a) { return two_atoms(a, 2 * n, n); }},
           budget_for_size(n));
}
BENCHMARK(BM_DivmodBySize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->RangeMultiplier(8)->Range(8, 1 << 18);

void BM_DivBySize(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run_case(state, {tree_of("(/ 11 23)", 1), [n](Allocator& a) { return two_atoms(a, 2 * n, n); }}, budget_for_size(n));
}
BENCHMARK(BM_DivBySize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->RangeMultiplier(8)->Range(8, 1 << 18);

// A list walked end to end by one path, with on average `gap` unrelated
// pairs between neighbours, in about 100 MB of pairs. Gap 0 stays in the
// caches' reach; from 64 on nearly every step waits on main memory.
void BM_PathScatterGap(benchmark::State& state) {
  const auto gap = static_cast<std::size_t>(state.range(0));
  const std::size_t steps = std::min<std::size_t>(12'800'000 / (gap + 1), 1'000'000);
  run_case(state,
           {rest_path(steps / 8), [steps, gap](Allocator& a) { return scattered_chain(a, steps + 16, gap); }},
           2 * kBudget);
}
BENCHMARK(BM_PathScatterGap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(16)->Arg(64);

// Shapes spread at random over a given amount of memory (the argument, in
// KiB), the worst found for reading memory: once the run's memory outgrows
// the caches, every step waits on a load. The data is built directly in the
// allocator, as a program could build it at a cost. They run under the
// memory charge (docs/puzzle-vm.md, "Memory").
constexpr std::uint8_t kOneByte = 0x01;

// The memories the shapes below are spread over, in KiB.
const std::vector<std::int64_t> kScatterKiB = {256, 512, 1 << 10, 2 << 10, 4 << 10, 8 << 10, 16 << 10, 64 << 10, 256 << 10};

// Pairs between neighbouring nodes of the shapes below: each node is on a
// cache line of its own.
constexpr std::size_t kScatterGap = 16;

std::size_t pairs_in(std::size_t kib) { return (kib << 10) / 8; }

// The list walked end to end by one path (shorter walks over the biggest
// memories: the path atom stays below 128 KiB). The second argument is the
// average gap in pairs: the wider, the fewer neighbours share a page.
void BM_PathScatterMemory(benchmark::State& state) {
  const auto kib = static_cast<std::size_t>(state.range(0));
  const auto gap = static_cast<std::size_t>(state.range(1));
  const std::size_t n = pairs_in(kib) / (gap + 1);
  const std::size_t steps = std::min<std::size_t>(n, 1'000'000);
  run_case(state, {rest_path(steps / 8), [n, gap](Allocator& a) { return scattered_chain(a, n + 16, gap); }},
           INFINITE_COST);
  state.counters["KiB"] = static_cast<double>(kib);
}
BENCHMARK(BM_PathScatterMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
    ->ArgsProduct({kScatterKiB, {16, 64, 512}});

// The list walked by `r`, 64 rests per turn of the loop, each turn going on
// from where the last one stopped (the loop carries the rest of the list)
// until the list or the budget ends.
void BM_RestScatterMemory(benchmark::State& state) {
  const auto kib = static_cast<std::size_t>(state.range(0));
  const std::size_t n = pairs_in(kib) / (kScatterGap + 1) / 64 * 64;
  std::string walk = "7";
  for (int i = 0; i < 64; ++i) walk = "(r " + walk + ")";
  double seconds = 0;
  double cost = 0;
  for (auto _ : state) {
    Allocator a;
    const NodePtr data = scattered_chain(a, n, kScatterGap);
    const NodePtr loop = assemble(a, "(a (i (l 7) (q . (a 2 (c 2 (c () " + walk + ")))) (q . (q))) 1)");
    const NodePtr env = a.new_pair(loop, a.new_pair(kNil, data));
    const NodePtr program = assemble(a, "(a 2 1)");
    const double start = thread_seconds();
    Cost spent = INFINITE_COST;  // the whole budget when the list outlasts it
    try {
      spent = run_program(a, program, env, INFINITE_COST).cost;
    } catch (const EvalError& e) {
      if (std::string(e.what()) != "cost exceeded") {
        state.SkipWithError(e.what());
        return;
      }
    }
    const double took = thread_seconds() - start;
    seconds += took;
    cost += static_cast<double>(spent);
    state.SetIterationTime(took);
  }
  state.counters["ns_per_cost"] = seconds * 1e9 / cost;
  state.counters["KiB"] = static_cast<double>(kib);
}
BENCHMARK(BM_RestScatterMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
    ->ArgsProduct({kScatterKiB});

// A complete binary tree of nil leaves spread over the memory, and a loop
// body of 81 lookups along random paths from its root to its leaves.
void BM_TreePathsScatterMemory(benchmark::State& state) {
  const auto kib = static_cast<std::size_t>(state.range(0));
  int depth = 1;
  while ((std::size_t{4} << depth) * (kScatterGap + 1) <= pairs_in(kib)) ++depth;
  std::mt19937_64 rng(5);
  std::vector<std::string> paths;
  for (int i = 0; i < 81; ++i) {
    // Two rests from the loop's environment to the tree, then `depth` steps.
    const std::uint64_t bits = ((rng() & ((std::uint64_t{1} << depth) - 1)) << 2) | 3 | (std::uint64_t{1} << (depth + 2));
    std::vector<std::uint8_t> bytes;
    for (int b = (depth + 2) / 8; b >= 0; --b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    const std::string hex = to_hex(bytes);
    paths.push_back("0x" + hex);
  }
  std::function<std::string(std::size_t, int)> body = [&](std::size_t first, int level) -> std::string {
    if (level == 0) return paths[first];
    std::size_t span = 1;
    for (int i = 1; i < level; ++i) span *= 3;
    return "(i " + body(first, level - 1) + " " + body(first + span, level - 1) + " " +
           body(first + 2 * span, level - 1) + ")";
  };
  const auto tree = [depth](Allocator& a) {
    Scatter s{.gap = kScatterGap};
    std::vector<NodePtr> level(std::size_t{1} << depth, kNil);
    while (level.size() > 1) {
      std::vector<NodePtr> up(level.size() / 2);
      for (std::size_t i = 0; i < up.size(); ++i) {
        s.pad(a);
        up[i] = a.new_pair(level[2 * i], level[2 * i + 1]);
      }
      level = std::move(up);
    }
    return level[0];
  };
  run_case(state, {body(0, 4), tree}, INFINITE_COST);
  state.counters["KiB"] = static_cast<double>(kib);
  state.counters["depth"] = depth;
}
BENCHMARK(BM_TreePathsScatterMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
    ->ArgsProduct({kScatterKiB});

// A program spread over the memory, run again and again: a ternary tree of
// `i` forms whose leaves are the path 1, every form, argument list pair and
// atom (operators and paths included) a node of its own.
NodePtr scattered_program(Allocator& a, Scatter& s, int depth) {
  const std::uint8_t if_op = 0x03;
  if (depth == 0) {
    s.pad(a);
    return a.new_atom({&kOneByte, 1});
  }
  NodePtr args = kNil;
  for (int i = 0; i < 3; ++i) {
    const NodePtr arg = scattered_program(a, s, depth - 1);
    s.pad(a);
    args = a.new_pair(arg, args);
  }
  s.pad(a);
  const NodePtr op = a.new_atom({&if_op, 1});
  s.pad(a);
  return a.new_pair(op, args);
}

void BM_ProgramScatterMemory(benchmark::State& state) {
  const auto kib = static_cast<std::size_t>(state.range(0));
  int depth = 1;
  std::size_t nodes = 8;  // a form of depth 1: 4 pairs and 4 atoms
  while (nodes * 3 * (2 * kScatterGap + 1) <= pairs_in(kib)) {
    nodes *= 3;
    ++depth;
  }
  run_case(state,
           {"(a 11 1)",
            [depth](Allocator& a) {
              Scatter s{.gap = kScatterGap, .atoms = true};
              return a.new_pair(scattered_program(a, s, depth), kNil);
            }},
           INFINITE_COST);
  state.counters["KiB"] = static_cast<double>(kib);
}
BENCHMARK(BM_ProgramScatterMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
    ->ArgsProduct({kScatterKiB});

// The whole block budget spent on one shape; "seconds" is the run's CPU time.
void report_full_budget(benchmark::State& state, const Outcome& o) {
  if (o.error != "cost exceeded") {
    state.SkipWithError(("run ended with: " + o.error).c_str());
    return;
  }
  state.SetIterationTime(o.seconds);
  state.counters["seconds"] = o.seconds;
  state.counters["ns_per_cost"] = o.seconds * 1e9 / static_cast<double>(INFINITE_COST);
}

#define MORV_FULL_BUDGET_CASE(name, body_expr, depth, data_fn)                                       \
  void BM_FullBudget##name(benchmark::State& state) {                                                \
    for (auto _ : state) report_full_budget(state, run_until_exhausted({tree_of(body_expr, depth), data_fn}, INFINITE_COST)); \
  }                                                                                                  \
  BENCHMARK(BM_FullBudget##name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)

MORV_FULL_BUDGET_CASE(OperatorList, "((((((((((q))))))))))", 5, nullptr);
MORV_FULL_BUDGET_CASE(First, "(f 3)", 6, nullptr);
MORV_FULL_BUDGET_CASE(PathLong, rest_path(1000), 3, [](Allocator& a) { return scattered_chain(a, 8100, 0); });
MORV_FULL_BUDGET_CASE(Sha256Large, "(sha256 11)", 2, [](Allocator& a) { return big_atom_data(a, 1 << 20); });
// Shapes that fill memory: pairs, atom records, atom bytes.
MORV_FULL_BUDGET_CASE(Cons, "(c (q) (q))", 5, nullptr);
MORV_FULL_BUDGET_CASE(Substr, "(substr (q . 0x7fff) (q . 1))", 5, nullptr);
MORV_FULL_BUDGET_CASE(Concat, "(concat 11 11)", 2, [](Allocator& a) { return big_atom_data(a, 1 << 16); });

// Recursion that is not in tail position, so that the evaluation stacks grow
// until the budget runs out: F runs itself inside a pending form, as the
// first argument of `c` (a value waits each level) or of an unknown operator
// with many arguments still to run.
Outcome run_recursion(const std::string& f) {
  Allocator a;
  const NodePtr env = a.new_pair(assemble(a, f), kNil);
  const NodePtr program = assemble(a, "(a 2 1)");
  const double start = thread_seconds();
  std::string error;
  try {
    run_program(a, program, env, INFINITE_COST);
  } catch (const EvalError& e) {
    error = e.what();
  }
  return {thread_seconds() - start, error};
}

void BM_FullBudgetDeepRecursion(benchmark::State& state) {
  for (auto _ : state) report_full_budget(state, run_recursion("(c (q) (a 2 1))"));
}
BENCHMARK(BM_FullBudgetDeepRecursion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FullBudgetPendingArguments(benchmark::State& state) {
  for (auto _ : state) report_full_budget(state, run_recursion("(0x7f (a 2 1)" + repeat(" (q)", 1000) + ")"));
}
BENCHMARK(BM_FullBudgetPendingArguments)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace morv::vm
