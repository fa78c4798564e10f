/*
 * Builds the exponentiation-based operations of Fp (inverse, square test, square root) and its
 * conversions to and from integers and bytes. Field values stay in Montgomery form: code that
 * needs the integer itself, for parity, ordering or output, goes through from_mont first, and
 * parsed integers go through to_mont before use. The exponents are constants derived from p, so
 * one windowed power routine serves all three operations.
 */
#include "baseline/fp.hpp"

#include <algorithm>

namespace morv::bls_baseline::detail {
namespace {

constexpr std::array<std::uint64_t, 6> kPMinus2{0xb9feffffffffaaa9ULL, 0x1eabfffeb153ffffULL,
                                                0x6730d2a0f6b0f624ULL, 0x64774b84f38512bfULL,
                                                0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
// Works as a square-root exponent because p is 3 mod 4 (its low limb ends in 0xb): for a square a,
// (a^((p+1)/4))^2 = a * a^((p-1)/2) = a.
constexpr std::array<std::uint64_t, 6> kPPlus1Over4{0xee7fbfffffffeaabULL, 0x07aaffffac54ffffULL,
                                                    0xd9cc34a83dac3d89ULL, 0xd91dd2e13ce144afULL,
                                                    0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};
constexpr std::array<std::uint64_t, 6> kPMinus1Over2{0xdcff7fffffffd555ULL, 0x0f55ffff58a9ffffULL,
                                                     0xb39869507b587b12ULL, 0xb23ba5c279c2895fULL,
                                                     0x258dd3db21a5d66bULL, 0x0d0088f51cbff34dULL};

// Compares canonical limbs: -1, 0 or 1. Not constant-time; used on public data.
int compare(const Fp& a, const std::array<std::uint64_t, 6>& b) {
  for (int i = 5; i >= 0; --i) {
    if (a.l[i] != b[i]) return a.l[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

Fp fp_from_u64(std::uint64_t v) { return to_mont(Fp{{v, 0, 0, 0, 0, 0}}); }

Fp pow_vartime_exp(const Fp& a, std::span<const std::uint64_t> e) {
  // Fixed 4-bit windows: the sequence of operations depends on e alone.
  Fp table[16];
  table[0] = kFpOne;
  for (int i = 1; i < 16; ++i) table[i] = table[i - 1] * a;
  Fp acc = kFpOne;
  bool started = false;
  // Leading zero nibbles are skipped, so an empty or zero exponent returns one. For e = {0x25} the
  // nibbles 2 and 5 give a^2, then (a^2)^16 * a^5 = a^37.
  for (std::size_t limb = e.size(); limb-- > 0;) {
    for (int shift = 60; shift >= 0; shift -= 4) {
      unsigned nibble = static_cast<unsigned>(e[limb] >> shift) & 0xf;
      if (started) {
        acc = square(square(square(square(acc))));
      }
      if (nibble != 0) {
        acc = started ? acc * table[nibble] : table[nibble];
        started = true;
      }
    }
  }
  return acc;
}

Fp inverse(const Fp& a) { return pow_vartime_exp(a, kPMinus2); }

bool is_square(const Fp& a) {
  Fp l = pow_vartime_exp(a, kPMinus1Over2);
  // By Euler's criterion the power is 0, 1 or -1.
  return is_zero(l) || l == kFpOne;
}

Fp sqrt_candidate(const Fp& a) { return pow_vartime_exp(a, kPPlus1Over4); }

bool sqrt(const Fp& a, Fp& out) {
  Fp s = sqrt_candidate(a);
  // For a non-square the candidate squares to -a, so this check decides; out is left untouched on
  // failure.
  if (!(square(s) == a)) return false;
  out = s;
  return true;
}

bool sgn0(const Fp& a) { return (from_mont(a).l[0] & 1) != 0; }

bool is_lexicographically_largest(const Fp& a) { return compare(from_mont(a), kPMinus1Over2) > 0; }

void to_bytes(const Fp& a, std::uint8_t* out48) {
  Fp plain = from_mont(a);
  for (int i = 0; i < 48; ++i) {
    out48[47 - i] = static_cast<std::uint8_t>(plain.l[i / 8] >> (8 * (i % 8)));
  }
}

namespace {
Fp load_be48(const std::uint8_t* in) {
  Fp v;
  for (int i = 0; i < 48; ++i) v.l[i / 8] |= static_cast<std::uint64_t>(in[47 - i]) << (8 * (i % 8));
  return v;
}
}  // namespace

bool from_bytes(const std::uint8_t* in48, Fp& out) {
  Fp v = load_be48(in48);
  // Must come before to_mont, which would reduce a value >= p and so accept two encodings of one
  // element.
  if (compare(v, kModulus) >= 0) return false;
  out = to_mont(v);
  return true;
}

Fp from_bytes_wide(const std::uint8_t* in64) {
  // v = a * 2^384 + b * 2^192 + c with a, b, c below 2^192 < p, so each piece
  // is a valid Montgomery operand.
  std::uint8_t buf[48] = {};
  auto piece = [&](const std::uint8_t* src, int n) {
    std::fill(buf, buf + 48, 0);
    std::copy(src, src + n, buf + 48 - n);
    return load_be48(buf);
  };
  Fp a = piece(in64, 16);
  Fp b = piece(in64 + 16, 24);
  Fp c = piece(in64 + 40, 24);
  // kR2 is the Montgomery form of 2^384; kTwo192 that of 2^192.
  constexpr Fp kTwo192{{0x9e2a2b803b8e1ce7ULL, 0xcede519d701f5ab3ULL, 0xa0a6217e81ab4621ULL,
                        0xde9fabaf9eee6510ULL, 0xef148e598e4a8041ULL, 0x16ae30783dff1a47ULL}};
  // Each product divides by R: a * kR2 is a in Montgomery form, and the second kR2 multiplies it
  // by 2^384.
  return (a * kR2) * kR2 + (b * kR2) * kTwo192 + c * kR2;
}

}  // namespace morv::bls_baseline::detail
