// Integer operators: + - * divmod / > ash lsh logand logior logxor lognot.
// Arguments of at most 8 bytes take a 128-bit fast path; anything longer, or
// a result that leaves 64 bits, goes through GMP.

#include <string>

#include "morv/vm/costs.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/int_encoding.hpp"
#include "morv/vm/keywords.hpp"
#include "morv/vm/operators.hpp"

namespace morv::vm {

namespace {

using detail::atom_arg;
using detail::check_arity;
using detail::check_budget;
using detail::malloc_cost;
using i128 = __int128;

// Held as i128 so that range checks on 128-bit sums and products compare without narrowing first.
constexpr i128 kInt64Min = INT64_MIN;
constexpr i128 kInt64Max = INT64_MAX;

// Values within int64 go through new_number. The rest are written as 16 big-endian bytes, then
// stripped to the shortest signed form.
NodePtr new_i128(Allocator& a, i128 v) {
  if (v >= kInt64Min && v <= kInt64Max) return a.new_number(static_cast<std::int64_t>(v));
  std::uint8_t buf[16];
  for (int i = 0; i < 16; ++i) buf[i] = static_cast<std::uint8_t>(static_cast<unsigned __int128>(v) >> (120 - 8 * i));
  int skip = 0;
  // A leading 00 or ff may go only if the next byte carries the same sign bit; otherwise the value
  // would change sign. For 2^63, bytes 0 to 7 are 00 and byte 8 is 80, so skip stops at 7 and nine
  // bytes remain: 00 80 and seven zeros.
  while (skip < 15 && ((buf[skip] == 0 && !(buf[skip + 1] & 0x80)) || (buf[skip] == 0xff && (buf[skip + 1] & 0x80)))) {
    ++skip;
  }
  return a.new_atom({buf + skip, static_cast<std::size_t>(16 - skip)});
}

// The charge depends on the finished atom, so r has to be allocated before this is called.
Reduction with_malloc(const Allocator& a, Cost c, NodePtr r) { return {c + malloc_cost(a, r), r}; }

// + and -: the first argument plus (or minus) the others.
template <bool kSubtract>
Reduction op_add(Allocator& a, std::span<const NodePtr> args, Cost max_cost, std::uint32_t) {
  const char* name = kSubtract ? "-" : "+";
  Cost c = cost::kAddBase;
  bool small = true;
  // This pass checks that every argument is an atom and prices it, so the budget is tested before
  // any arithmetic and the later passes can read the atoms directly.
  for (const NodePtr arg : args) {
    const ByteSpan bytes = atom_arg(a, arg, name);
    c += cost::kAddPerArg + cost::kAddPerByte * bytes.size();
    small = small && bytes.size() <= 8;
  }
  check_budget(c, max_cost);
  if (small) {
    i128 sum = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // The dereference relies on `small`: at most 8 bytes always decode to an int64. Each term is
      // at most 2^63 in magnitude, so the sum and the negation of INT64_MIN fit in 128 bits.
      const i128 v = *small_int_from_bytes(a.atom(args[i]));
      // Only arguments after the first are negated, so `-` with one argument returns its value
      // unchanged, and with none the sum stays 0.
      sum += (kSubtract && i > 0) ? -v : v;
    }
    return with_malloc(a, c, new_i128(a, sum));
  }
  mpz_class sum;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const mpz_class v = int_from_bytes(a.atom(args[i]));
    if (kSubtract && i > 0) {
      sum -= v;
    } else {
      sum += v;
    }
  }
  return with_malloc(a, c, new_int(a, sum));
}

// Length of the shortest signed form of a value.
std::uint64_t int_len(std::int64_t v) {
  if (v == 0) return 0;
  // For negative v, ~v equals -v - 1, which needs as many bits besides the sign as v does. Thus
  // 127 has 7 bits and gives 7 / 8 + 1 = 1 byte, 128 has 8 bits and gives 2, while -128 becomes
  // 127 and gives 1.
  const std::uint64_t m = v > 0 ? static_cast<std::uint64_t>(v) : ~static_cast<std::uint64_t>(v);
  // Only v = -1 gets here; __builtin_clzll is undefined for zero.
  if (m == 0) return 1;
  return (64 - static_cast<std::uint64_t>(__builtin_clzll(m))) / 8 + 1;
}

// Same rule as the int64 overload, so product_len follows one formula on both sides of the switch
// to GMP.
std::uint64_t int_len(const mpz_class& v) {
  if (sgn(v) == 0) return 0;
  if (sgn(v) > 0) return mpz_sizeinbase(v.get_mpz_t(), 2) / 8 + 1;
  const mpz_class m = -v - 1;
  if (sgn(m) == 0) return 1;
  return mpz_sizeinbase(m.get_mpz_t(), 2) / 8 + 1;
}

Reduction op_mul(Allocator& a, std::span<const NodePtr> args, Cost max_cost, std::uint32_t) {
  Cost c = cost::kMulBase;
  if (args.empty()) return {c, kOne};
  const ByteSpan first = atom_arg(a, args[0], "*");
  // The running product is an int64 until it outgrows it, then a GMP value.
  const std::optional<std::int64_t> first_small = small_int_from_bytes(first);
  bool is_small = first_small.has_value();
  std::int64_t small = first_small.value_or(0);
  mpz_class big;
  if (!is_small) big = int_from_bytes(first);
  std::uint64_t product_len = is_small ? int_len(small) : int_len(big);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const ByteSpan bytes = atom_arg(a, args[i], "*");
    // Each step is priced from the length of the product so far and of the next factor, and
    // checked before multiplying, so an unaffordable product is never computed. With lengths 2 and
    // 3 the step costs 3520 + 6 * 5 + 6 / 32 = 3550, as the last division truncates.
    c += cost::kMulPerOp + cost::kMulPerByte * (product_len + bytes.size()) +
         (product_len * bytes.size()) / cost::kMulSquareDivider;
    check_budget(c, max_cost);
    if (is_small) {
      if (const auto v = small_int_from_bytes(bytes)) {
        // Two int64 factors give at most 2^126 in magnitude, so the product cannot overflow i128
        // before the range check.
        const i128 p = static_cast<i128>(small) * *v;
        if (p >= kInt64Min && p <= kInt64Max) {
          small = static_cast<std::int64_t>(p);
          product_len = int_len(small);
          continue;
        }
      }
      // Reached when the factor or the product does not fit in int64. `small` still holds the
      // product before this factor, which is then applied below. There is no way back to int64,
      // even if a later factor is 0; new_int still gives such a result its short form.
      big = mpz_class(static_cast<long>(small));
      is_small = false;
    }
    big *= int_from_bytes(bytes);
    product_len = int_len(big);
  }
  const NodePtr r = is_small ? a.new_number(small) : new_int(a, big);
  return with_malloc(a, c, r);
}

// Floored quotient and remainder of two int64 values (divisor non-zero).
void floor_divmod(i128 x, i128 y, i128& q, i128& r) {
  q = x / y;
  r = x % y;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high. For -7 and 2 it gives q = -3, r = -1, corrected to q = -4, r = 1. A non-zero
  // remainder thus takes the divisor's sign.
  if (r != 0 && ((r < 0) != (y < 0))) {
    q -= 1;
    r += y;
  }
}

template <bool kBoth>
Reduction op_divide(Allocator& a, std::span<const NodePtr> args, Cost max_cost, std::uint32_t) {
  const char* name = kBoth ? "divmod" : "/";
  check_arity(args, 2, name);
  const ByteSpan x = atom_arg(a, args[0], name);
  const ByteSpan y = atom_arg(a, args[1], name);
  // Long division takes time in the product of the lengths, as `*` does.
  Cost c = (kBoth ? cost::kDivmodBase + cost::kDivmodPerByte * (x.size() + y.size())
                  : cost::kDivBase + cost::kDivPerByte * (x.size() + y.size())) +
           static_cast<Cost>(x.size()) * y.size() / cost::kDivSquareDivider;
  check_budget(c, max_cost);
  NodePtr q_node;
  NodePtr r_node;
  const auto sx = small_int_from_bytes(x);
  const auto sy = small_int_from_bytes(y);
  if (sx && sy) {
    // An empty atom decodes to 0, so nil as a divisor ends here too.
    if (*sy == 0) throw EvalError("division by zero", args[0]);
    i128 q;
    i128 r;
    floor_divmod(*sx, *sy, q, r);
    // The quotient can leave int64 in one case, INT64_MIN / -1 = 2^63, hence the i128 operands and
    // new_i128.
    q_node = new_i128(a, q);
    if (kBoth) r_node = new_i128(a, r);
  } else {
    const mpz_class bx = int_from_bytes(x);
    const mpz_class by = int_from_bytes(y);
    if (sgn(by) == 0) throw EvalError("division by zero", args[0]);
    mpz_class q;
    mpz_class r;
    // The fdiv form rounds toward minus infinity, matching floor_divmod, so the result does not
    // depend on which path the operand sizes choose.
    mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), bx.get_mpz_t(), by.get_mpz_t());
    q_node = new_int(a, q);
    if (kBoth) r_node = new_int(a, r);
  }
  // Both result atoms are charged for their bytes; the pair that joins them adds no charge here.
  c += malloc_cost(a, q_node);
  if (!kBoth) return {c, q_node};
  c += malloc_cost(a, r_node);
  return {c, a.new_pair(q_node, r_node)};
}

Reduction op_gr(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 2, ">");
  const ByteSpan x = atom_arg(a, args[0], ">");
  const ByteSpan y = atom_arg(a, args[1], ">");
  const Cost c = cost::kGrBase + cost::kGrPerByte * (x.size() + y.size());
  const auto sx = small_int_from_bytes(x);
  const auto sy = small_int_from_bytes(y);
  // If either side does not fit in int64, both are decoded through GMP. The comparison is by
  // signed value, so redundant sign bytes do not affect it.
  const bool greater = (sx && sy) ? *sx > *sy : int_from_bytes(x) > int_from_bytes(y);
  return {c, greater ? kOne : kNil};
}

// A shift amount: an int of at most 4 bytes with |shift| <= 65535.
long shift_arg(const Allocator& a, NodePtr arg, const char* name) {
  constexpr std::size_t kMaxShiftBytes = 4;
  constexpr std::int64_t kMaxShift = 65535;
  const ByteSpan bytes = atom_arg(a, arg, name);
  // The limit is on the encoding, not only the value: 1 written in five bytes is refused. It also
  // guarantees that the decode below yields a value.
  if (bytes.size() > kMaxShiftBytes) throw EvalError(std::string(name) + " shift too large", arg);
  const std::int64_t s = *small_int_from_bytes(bytes);
  if (s > kMaxShift || s < -kMaxShift) throw EvalError(std::string(name) + " shift too large", arg);
  return static_cast<long>(s);
}

template <bool kLogical>
Reduction op_shift(Allocator& a, std::span<const NodePtr> args, Cost max_cost, std::uint32_t) {
  const char* name = kLogical ? "lsh" : "ash";
  check_arity(args, 2, name);
  const ByteSpan x = atom_arg(a, args[0], name);
  const long s = shift_arg(a, args[1], name);
  Cost c = cost::kShiftBase + cost::kShiftPerByte * x.size();
  // The result's size is known before the work is done.
  const std::uint64_t result_bytes = s > 0 ? x.size() + static_cast<std::uint64_t>(s) / 8 + 1 : x.size();
  // For a left shift this size is an upper bound: one byte shifted by 65535 may take 1 + 8191 + 1
  // = 8193 bytes. It serves only this check; the charge returned is based on the atom actually
  // made.
  check_budget(c + cost::kMallocPerByte * result_bytes, max_cost);
  // The two operators differ only in how they read x. The byte ff shifted left by 1 gives 510 for
  // lsh, which reads it as 255, and -2 for ash, which reads it as -1.
  mpz_class v = kLogical ? uint_from_bytes(x) : int_from_bytes(x);
  mpz_class r;
  if (s >= 0) {
    mpz_mul_2exp(r.get_mpz_t(), v.get_mpz_t(), static_cast<unsigned long>(s));
  } else {
    // Flooring makes this an arithmetic right shift: -5 by one place gives -3. Under lsh the value
    // is never negative, so zeros come in from the top.
    mpz_fdiv_q_2exp(r.get_mpz_t(), v.get_mpz_t(), static_cast<unsigned long>(-s));
  }
  return with_malloc(a, c, new_int(a, r));
}

enum class Logic { kAnd, kIor, kXor };

template <Logic kOp>
Reduction op_logic(Allocator& a, std::span<const NodePtr> args, Cost max_cost, std::uint32_t) {
  const char* name = kOp == Logic::kAnd ? "logand" : kOp == Logic::kIor ? "logior" : "logxor";
  Cost c = cost::kLogBase;
  bool small = true;
  for (const NodePtr arg : args) {
    const ByteSpan bytes = atom_arg(a, arg, name);
    c += cost::kLogPerArg + cost::kLogPerByte * bytes.size();
    small = small && bytes.size() <= 8;
  }
  check_budget(c, max_cost);
  if (small) {
    // The identity of each operation, and so the result without arguments: -1 (all bits set) for
    // logand, 0 for the other two.
    std::int64_t acc = kOp == Logic::kAnd ? -1 : 0;
    for (const NodePtr arg : args) {
      // Decoding sign-extends to 64 bits, so atoms of different lengths line up: ff and 00ff are
      // -1 and 255, and their logand is 255. Bitwise results cannot outgrow int64, so no wider
      // type is needed.
      const std::int64_t v = *small_int_from_bytes(a.atom(arg));
      acc = kOp == Logic::kAnd ? (acc & v) : kOp == Logic::kIor ? (acc | v) : (acc ^ v);
    }
    return with_malloc(a, c, a.new_number(acc));
  }
  // GMP's bitwise operators treat negative numbers as two's complement with endless sign bits,
  // which agrees with the sign extension of the fast path.
  mpz_class acc = kOp == Logic::kAnd ? -1 : 0;
  for (const NodePtr arg : args) {
    const mpz_class v = int_from_bytes(a.atom(arg));
    if constexpr (kOp == Logic::kAnd) {
      acc &= v;
    } else if constexpr (kOp == Logic::kIor) {
      acc |= v;
    } else {
      acc ^= v;
    }
  }
  return with_malloc(a, c, new_int(a, acc));
}

Reduction op_lognot(Allocator& a, std::span<const NodePtr> args, Cost, std::uint32_t) {
  check_arity(args, 1, "lognot");
  const ByteSpan x = atom_arg(a, args[0], "lognot");
  const Cost c = cost::kLognotBase + cost::kLognotPerByte * x.size();
  // ~v is -v - 1, which stays within int64 for every int64 v; nil gives -1.
  if (const auto v = small_int_from_bytes(x)) return with_malloc(a, c, a.new_number(static_cast<std::int64_t>(~*v)));
  mpz_class r;
  const mpz_class v = int_from_bytes(x);
  mpz_com(r.get_mpz_t(), v.get_mpz_t());
  return with_malloc(a, c, new_int(a, r));
}

// Operators are keyed by a one-byte string. The count constructor keeps the byte whatever its
// value, zero included.
std::string op_atom(std::uint8_t opcode) { return std::string(1, static_cast<char>(opcode)); }

}  // namespace

namespace detail {

// Each template instance registered here fixes its variant at compile time, so paired operators
// share one body and differ only in the flag.
void add_arithmetic_operators(OperatorTable& t) {
  t.set(op_atom(op::kAdd), op_add<false>);
  t.set(op_atom(op::kSub), op_add<true>);
  t.set(op_atom(op::kMul), op_mul);
  t.set(op_atom(op::kDivmod), op_divide<true>);
  t.set(op_atom(op::kDiv), op_divide<false>);
  t.set(op_atom(op::kGr), op_gr);
  t.set(op_atom(op::kAsh), op_shift<false>);
  t.set(op_atom(op::kLsh), op_shift<true>);
  t.set(op_atom(op::kLogand), op_logic<Logic::kAnd>);
  t.set(op_atom(op::kLogior), op_logic<Logic::kIor>);
  t.set(op_atom(op::kLogxor), op_logic<Logic::kXor>);
  t.set(op_atom(op::kLognot), op_lognot);
}

}  // namespace detail

}  // namespace morv::vm
