// point_add and pubkey_for_exp over G1 of BLS12-381, through the project's
// signature library. Every point argument is checked (canonical, on the
// curve, in the subgroup) before it is added.

#include <array>
#include <stdexcept>
#include <string>

#include "morv/crypto/bls/elements.hpp"
#include "morv/vm/costs.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/int_encoding.hpp"
#include "morv/vm/keywords.hpp"
#include "morv/vm/operators.hpp"

namespace morv::vm {

namespace {

// The order r of the BLS12-381 groups.
const mpz_class& group_order() {
  // Parsed from hex once, on the first call; later calls share the same constant.
  static const mpz_class r("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001", 16);
  return r;
}

Reduction point_result(Allocator& a, Cost c, const bls::G1Element& p) {
  const auto& out = p.to_bytes();
  return {c + cost::kMallocPerByte * out.size(), a.new_atom(out)};
}

// The price depends only on the number of arguments, so the budget is checked before any point is
// decoded, the costly part.
Reduction op_point_add(Allocator& a, std::span<const NodePtr> args, Cost max_cost, std::uint32_t) {
  const Cost c = cost::kPointAddBase + cost::kPointAddPerArg * args.size();
  detail::check_budget(c, max_cost);
  // The sum starts from a default-constructed element, which is also what is encoded when there
  // are no arguments.
  bls::G1Element sum;
  for (const NodePtr arg : args) {
    const ByteSpan bytes = detail::atom_arg(a, arg, "point_add");
    // The library's std::invalid_argument becomes an EvalError that carries the offending
    // argument.
    try {
      sum = sum + bls::G1Element::from_bytes(bytes);
    } catch (const std::invalid_argument&) {
      throw EvalError("point_add: not a G1 point", arg);
    }
  }
  return point_result(a, c, sum);
}

Reduction op_pubkey_for_exp(Allocator& a, std::span<const NodePtr> args, Cost max_cost, std::uint32_t) {
  detail::check_arity(args, 1, "pubkey_for_exp");
  const ByteSpan bytes = detail::atom_arg(a, args[0], "pubkey_for_exp");
  const Cost c = cost::kPubkeyBase + cost::kPubkeyPerByte * bytes.size();
  detail::check_budget(c, max_cost);
  mpz_class k = int_from_bytes(bytes);
  // The floored remainder is never negative, so -1 becomes r - 1. mpz_export ignores the sign, and
  // a truncated remainder would export -1 as 1.
  mpz_fdiv_r(k.get_mpz_t(), k.get_mpz_t(), group_order().get_mpz_t());  // into 0 .. r-1
  std::array<std::uint8_t, bls::PrivateKey::PRIVATE_KEY_SIZE> scalar{};
  std::size_t written = 0;
  if (sgn(k) != 0) {
    // mpz_export writes no leading zeros, so the number is placed against the end of the
    // zero-filled big-endian buffer. For k = 256, 9 bits give n = 2, and the last two bytes become
    // 01 00. As k is below the 255-bit r, n is at most 32.
    const std::size_t n = (mpz_sizeinbase(k.get_mpz_t(), 2) + 7) / 8;
    mpz_export(scalar.data() + (scalar.size() - n), &written, 1, 1, 1, 0, k.get_mpz_t());
  }
  return point_result(a, c, bls::PrivateKey::from_bytes(scalar).get_g1());
}

std::string op_atom(std::uint8_t opcode) { return std::string(1, static_cast<char>(opcode)); }

}  // namespace

namespace detail {

void add_curve_operators(OperatorTable& t) {
  t.set(op_atom(op::kPointAdd), op_point_add);
  t.set(op_atom(op::kPubkeyForExp), op_pubkey_for_exp);
}

}  // namespace detail

}  // namespace morv::vm
