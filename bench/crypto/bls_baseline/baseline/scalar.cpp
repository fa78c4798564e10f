#include "baseline/scalar.hpp"

namespace morv::bls_baseline::detail {
namespace {

using u128 = unsigned __int128;
using Limbs = std::array<std::uint64_t, 4>;  // little-endian

constexpr Limbs kOrder{0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL,
                       0x73eda753299d7d48ULL};

Limbs load(const Scalar& s) {
  Limbs l{};
  for (int i = 0; i < 32; ++i) l[i / 8] |= static_cast<std::uint64_t>(s[31 - i]) << (8 * (i % 8));
  return l;
}

Scalar store(const Limbs& l) {
  Scalar s;
  for (int i = 0; i < 32; ++i) s[31 - i] = static_cast<std::uint8_t>(l[i / 8] >> (8 * (i % 8)));
  return s;
}

// t = a - r; returns the borrow.
std::uint64_t sub_order(Limbs& t, const Limbs& a) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(a[i]) - kOrder[i] - borrow;
    t[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// a = a - r when a >= r; a must be below 2r (< 2^256 as r < 2^255).
void reduce_once(Limbs& a) {
  Limbs t;
  std::uint64_t keep = 0 - sub_order(t, a);
  for (int i = 0; i < 4; ++i) a[i] = (a[i] & keep) | (t[i] & ~keep);
}

}  // namespace

bool is_below_order(const Scalar& s) {
  Limbs t;
  return sub_order(t, load(s)) == 1;
}

Scalar reduce_mod_order(std::span<const std::uint8_t> be) {
  // Bitwise long division: the remainder stays below r, so doubling it and
  // adding a bit stays below 2r < 2^256.
  Limbs rem{};
  for (std::uint8_t byte : be) {
    for (int bit = 7; bit >= 0; --bit) {
      std::uint64_t in = (byte >> bit) & 1;
      for (int i = 3; i > 0; --i) rem[i] = (rem[i] << 1) | (rem[i - 1] >> 63);
      rem[0] = (rem[0] << 1) | in;
      reduce_once(rem);
    }
  }
  return store(rem);
}

Scalar add_mod_order(const Scalar& a, const Scalar& b) {
  Limbs x = load(a), y = load(b), s;
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 t = static_cast<u128>(x[i]) + y[i] + carry;
    s[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  reduce_once(s);
  return store(s);
}

bool is_zero(const Scalar& s) {
  std::uint8_t acc = 0;
  for (auto b : s) acc |= b;
  return acc == 0;
}

}  // namespace morv::bls_baseline::detail
