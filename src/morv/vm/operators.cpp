/*
 * Implements the operators on pairs, atoms and truth values, along with sha256, raise and
 * softfork, and enters them into an OperatorTable by opcode. The interpreter passes each one its
 * arguments already evaluated, the cost the run has left and the run's flags. An operator checks
 * its arguments, builds its result in the Allocator and returns it with its cost, which the
 * interpreter charges only afterwards. Operators that check the budget themselves do so to stop
 * before the work or the allocation is done.
 */
#include "morv/vm/operators.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "morv/util/sha256.hpp"
#include "morv/vm/costs.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/int_encoding.hpp"
#include "morv/vm/keywords.hpp"

namespace morv::vm {

namespace detail {

// `max_cost` is what the run has left, not its whole limit. Spending exactly that much passes.
void check_budget(Cost cost, Cost max_cost) {
  if (cost > max_cost) throw EvalError("cost exceeded");
}

void check_arity(std::span<const NodePtr> args, std::size_t n, const char* name) {
  if (args.size() != n) {
    throw EvalError(std::string(name) + " takes exactly " + std::to_string(n) + " argument" + (n == 1 ? "" : "s"));
  }
}

// The span views bytes held by the Allocator, so read the atom again after anything that
// allocates. The error carries the offending pair for the report.
ByteSpan atom_arg(const Allocator& a, NodePtr arg, const char* name) {
  if (arg.is_pair()) throw EvalError(std::string(name) + " requires atom arguments", arg);
  return a.atom(arg);
}

}  // namespace detail

namespace {

using detail::atom_arg;
using detail::check_arity;
using detail::check_budget;
using detail::malloc_cost;

// Truth goes by length, not by number: nil is false, while the one-byte atom 0x00 is true although
// it reads as the integer 0.
bool truthy(const Allocator& a, NodePtr n) { return n.is_pair() || a.atom_len(n) != 0; }
// Both results are atoms every Allocator already holds, so truth values allocate nothing and carry
// no allocation charge.
NodePtr boolean(bool b) { return b ? kOne : kNil; }

// Both branches arrive as values, so this only selects one. A program that wants just one branch
// to run quotes both and applies the result.
Reduction op_if(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 3, "i");
  return {cost::kIf, truthy(a, args[0]) ? args[1] : args[2]};
}

// run_program_with_reader divides the cost limit by cost::kCons to bound the pairs a run can make,
// so no operator may make pairs for less.
Reduction op_cons(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 2, "c");
  return {cost::kCons, a.new_pair(args[0], args[1])};
}

Reduction op_first(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 1, "f");
  if (args[0].is_atom()) throw EvalError("first of an atom", args[0]);
  return {cost::kFirst, a.first(args[0])};
}

Reduction op_rest(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 1, "r");
  if (args[0].is_atom()) throw EvalError("rest of an atom", args[0]);
  return {cost::kRest, a.rest(args[0])};
}

Reduction op_listp(Allocator&, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 1, "l");
  return {cost::kListp, boolean(args[0].is_pair())};
}

Reduction op_raise(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  // A single atom argument is reported as itself, which is what a puzzle's
  // author usually means to show.
  if (args.size() == 1 && args[0].is_atom()) throw EvalError("raise", args[0]);
  // The list of the arguments is not charged for: where the run has no pairs
  // left for it, the raise is reported with nil rather than failing as a run
  // out of pairs.
  NodePtr list = kNil;
  try {
    // Built from the last argument back, so that (1 2) becomes (1 . (2 . nil)). The test comes
    // before the decrement, so with no arguments the loop is skipped and nil is raised.
    for (std::size_t i = args.size(); i-- > 0;) list = a.new_pair(args[i], list);
  } catch (const EvalError&) {
    list = kNil;
  }
  throw EvalError("raise", list);
}

// Compares bytes, so 0x01 and 0x0001 differ though both read as 1. Both lengths are charged even
// when they differ.
Reduction op_eq(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 2, "=");
  const ByteSpan x = atom_arg(a, args[0], "=");
  const ByteSpan y = atom_arg(a, args[1], "=");
  const Cost c = cost::kEqBase + cost::kEqPerByte * (x.size() + y.size());
  return {c, boolean(std::equal(x.begin(), x.end(), y.begin(), y.end()))};
}

Reduction op_sha256(Allocator& a, std::span<const NodePtr> args, Cost max_cost, std::uint32_t) {
  Cost c = cost::kSha256Base;
  Sha256 h;
  for (const NodePtr arg : args) {
    const ByteSpan bytes = atom_arg(a, arg, "sha256");
    c += cost::kSha256PerArg + cost::kSha256PerByte * bytes.size();
    // Checked before each update, so that an argument the run cannot pay for is never hashed.
    check_budget(c, max_cost);
    h.update(bytes);
  }
  const Digest32 d = h.finish();
  return {c + cost::kMallocPerByte * d.size(), a.new_atom(d)};
}

Reduction op_strlen(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 1, "strlen");
  const ByteSpan bytes = atom_arg(a, args[0], "strlen");
  const NodePtr r = a.new_number(static_cast<std::uint64_t>(bytes.size()));
  return {cost::kStrlen + malloc_cost(a, r), r};
}

// An index argument of substr: an int of at most 4 bytes, not negative.
std::uint32_t index_arg(const Allocator& a, NodePtr arg) {
  constexpr std::size_t kMaxIndexBytes = 4;
  const ByteSpan bytes = atom_arg(a, arg, "substr");
  if (bytes.size() > kMaxIndexBytes) throw EvalError("substr index too long", arg);
  // At most 4 bytes always fit an int64, so the optional holds a value. The largest is 0x7fffffff,
  // which also fits the result type; 0xff reads as -1 and is refused below.
  const std::int64_t v = *small_int_from_bytes(bytes);
  if (v < 0) throw EvalError("invalid indices for substr", arg);
  return static_cast<std::uint32_t>(v);
}

Reduction op_substr(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  if (args.size() != 2 && args.size() != 3) throw EvalError("substr takes 2 or 3 arguments");
  const ByteSpan s = atom_arg(a, args[0], "substr");
  const std::uint32_t start = index_arg(a, args[1]);
  const std::uint32_t end = args.size() == 3 ? index_arg(a, args[2]) : static_cast<std::uint32_t>(s.size());
  // For a 5-byte atom, 5 to 5 is allowed and gives an empty atom, while 3 to 2 and 0 to 6 fail.
  if (start > end || end > s.size()) throw EvalError("invalid indices for substr", args[0]);
  // The charge is flat, whatever the length. run_program_with_reader takes cost::kSubstr as the
  // least an operator charges for a new atom when it bounds their number.
  return {cost::kSubstr, a.new_substr(args[0], start, end)};
}

Reduction op_concat(Allocator& a, std::span<const NodePtr> args, Cost max_cost, std::uint32_t) {
  Cost c = cost::kConcatBase;
  std::size_t total = 0;
  for (const NodePtr arg : args) {
    const ByteSpan bytes = atom_arg(a, arg, "concat");
    total += bytes.size();
    c += cost::kConcatPerArg + cost::kConcatPerByte * bytes.size();
  }
  c += cost::kMallocPerByte * total;
  // The full cost, allocation included, is known from the lengths alone, so an unaffordable result
  // fails before its memory is taken.
  check_budget(c, max_cost);
  auto [node, out] = a.new_atom_uninit(total);
  std::size_t pos = 0;
  for (const NodePtr arg : args) {
    // Read again because the allocation above may have moved the atom bytes that the first loop's
    // spans viewed.
    const ByteSpan bytes = a.atom(arg);
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(out.data() + pos, bytes.data(), bytes.size());
    pos += bytes.size();
  }
  return {c, node};
}

Reduction op_gr_bytes(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 2, ">s");
  const ByteSpan x = atom_arg(a, args[0], ">s");
  const ByteSpan y = atom_arg(a, args[1], ">s");
  const Cost c = cost::kGrBytesBase + cost::kGrBytesPerByte * (x.size() + y.size());
  // The operands are swapped: x > y is computed as y < x, on unsigned bytes from the front. So
  // 0x02 is greater than 0x0100, a longer atom is greater than its own prefix, and equal atoms
  // give nil.
  return {c, boolean(std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end()))};
}

Reduction op_not(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 1, "not");
  return {cost::kNot, boolean(!truthy(a, args[0]))};
}

// With no arguments the result is nil. Stopping at the first true value saves no cost, since the
// arguments are already evaluated and the charge goes by their count.
Reduction op_any(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  const bool r = std::any_of(args.begin(), args.end(), [&](NodePtr n) { return truthy(a, n); });
  return {cost::kBoolBase + cost::kBoolPerArg * args.size(), boolean(r)};
}

// With no arguments the result is true.
Reduction op_all(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  const bool r = std::all_of(args.begin(), args.end(), [&](NodePtr n) { return truthy(a, n); });
  return {cost::kBoolBase + cost::kBoolPerArg * args.size(), boolean(r)};
}

Reduction op_softfork(Allocator& a, std::span<const NodePtr> args, Cost max_cost, std::uint32_t flags) {
  if (args.size() < 2) throw EvalError("softfork takes at least 2 arguments");
  // The declared cost is an int of at most 8 bytes, so that it fits a Cost.
  constexpr std::size_t kMaxCostBytes = 8;
  const ByteSpan cost_bytes = atom_arg(a, args[0], "softfork");
  if (cost_bytes.size() > kMaxCostBytes) throw EvalError("softfork cost too large", args[0]);
  const std::int64_t declared = *small_int_from_bytes(cost_bytes);
  if (declared <= 0) throw EvalError("softfork cost must be positive", args[0]);
  // The declared cost is charged on top of the operator's own. Arguments after the second are
  // counted here but never looked at.
  const Cost c = cost::kSoftforkBase + cost::kSoftforkPerArg * args.size() + static_cast<Cost>(declared);
  check_budget(c, max_cost);
  // Called only for its check: a pair as the second argument fails in either mode.
  atom_arg(a, args[1], "softfork");
  // No extension is defined yet.
  if (flags & MEMPOOL_MODE) throw EvalError("unknown softfork extension", args[1]);
  return {c, kNil};
}

std::string op_atom(std::uint8_t opcode) { return std::string(1, static_cast<char>(opcode)); }

}  // namespace

// Quote and apply are left out because the interpreter handles them itself before any table
// lookup. Setting an opcode twice replaces the earlier entry, so the two calls at the end must not
// reuse an opcode set here.
void add_standard_operators(OperatorTable& t) {
  t.set(op_atom(op::kIf), op_if);
  t.set(op_atom(op::kCons), op_cons);
  t.set(op_atom(op::kFirst), op_first);
  t.set(op_atom(op::kRest), op_rest);
  t.set(op_atom(op::kListp), op_listp);
  t.set(op_atom(op::kRaise), op_raise);
  t.set(op_atom(op::kEq), op_eq);
  t.set(op_atom(op::kSha256), op_sha256);
  t.set(op_atom(op::kStrlen), op_strlen);
  t.set(op_atom(op::kSubstr), op_substr);
  t.set(op_atom(op::kConcat), op_concat);
  t.set(op_atom(op::kGrBytes), op_gr_bytes);
  t.set(op_atom(op::kNot), op_not);
  t.set(op_atom(op::kAny), op_any);
  t.set(op_atom(op::kAll), op_all);
  t.set(op_atom(op::kSoftfork), op_softfork);
  detail::add_arithmetic_operators(t);
  detail::add_curve_operators(t);
}

}  // namespace morv::vm
