#pragma once
// The base field Fp of BLS12-381, p a 381-bit prime, as six 64-bit limbs in
// Montgomery form (R = 2^384). Every operation runs in time independent of the
// values (no branch or memory access depends on them), so they are safe on
// secrets. Values are kept fully reduced (below p) between operations.
// Internal to the signature library.

#include <array>
#include <cstdint>
#include <span>

namespace morv::bls::detail {

struct Fp {
  std::array<std::uint64_t, 6> l{};
};

using u128 = unsigned __int128;

// p, little-endian limbs.
inline constexpr std::array<std::uint64_t, 6> kModulus{
    0xb9feffffffffaaabULL, 0x1eabfffeb153ffffULL, 0x6730d2a0f6b0f624ULL,
    0x64774b84f38512bfULL, 0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
// -p^-1 mod 2^64, for Montgomery reduction.
inline constexpr std::uint64_t kModulusInv = 0x89f3fffcfffcfffdULL;
// R^2 mod p: multiplying by it moves a plain value into Montgomery form.
inline constexpr Fp kR2{{0xf4df1f341c341746ULL, 0x0a76e6a609d104f1ULL, 0x8de5476c4c95b6d5ULL,
                         0x67eb88a9939d83c0ULL, 0x9a793e85b519952dULL, 0x11988fe592cae3aaULL}};
// 1 in Montgomery form (R mod p).
inline constexpr Fp kFpOne{{0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL,
                            0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL}};

// r = a - b; returns the borrow out (0 or 1).
inline std::uint64_t sub_limbs(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// Subtracts p once if a >= p; a must be below 2p.
inline void reduce_once(Fp& a) {
  std::uint64_t t[6];
  std::uint64_t borrow = sub_limbs(t, a.l.data(), kModulus.data());
  std::uint64_t keep = 0 - borrow;  // all ones when a < p
  for (int i = 0; i < 6; ++i) a.l[i] = (a.l[i] & keep) | (t[i] & ~keep);
}

inline Fp operator+(const Fp& a, const Fp& b) {
  Fp r;
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    u128 s = static_cast<u128>(a.l[i]) + b.l[i] + carry;
    r.l[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  // p < 2^381, so a + b < 2^382 never carries out of the top limb.
  reduce_once(r);
  return r;
}

inline Fp operator-(const Fp& a, const Fp& b) {
  Fp r;
  std::uint64_t borrow = sub_limbs(r.l.data(), a.l.data(), b.l.data());
  std::uint64_t mask = 0 - borrow;
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    u128 s = static_cast<u128>(r.l[i]) + (kModulus[i] & mask) + carry;
    r.l[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  return r;
}

inline Fp operator-(const Fp& a) { return Fp{} - a; }

// Montgomery product a*b/R mod p. Interleaved (CIOS) reduction; the top limb of
// p leaves enough headroom that the intermediate never needs a seventh limb.
inline Fp operator*(const Fp& a, const Fp& b) {
  std::uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) {
    u128 x = static_cast<u128>(a.l[0]) * b.l[i] + t[0];
    std::uint64_t A = static_cast<std::uint64_t>(x >> 64);
    t[0] = static_cast<std::uint64_t>(x);
    std::uint64_t m = t[0] * kModulusInv;
    u128 y = static_cast<u128>(m) * kModulus[0] + t[0];
    std::uint64_t C = static_cast<std::uint64_t>(y >> 64);
    for (int j = 1; j < 6; ++j) {
      x = static_cast<u128>(a.l[j]) * b.l[i] + t[j] + A;
      A = static_cast<std::uint64_t>(x >> 64);
      y = static_cast<u128>(m) * kModulus[j] + static_cast<std::uint64_t>(x) + C;
      C = static_cast<std::uint64_t>(y >> 64);
      t[j - 1] = static_cast<std::uint64_t>(y);
    }
    t[5] = C + A;
  }
  Fp r;
  for (int i = 0; i < 6; ++i) r.l[i] = t[i];
  reduce_once(r);
  return r;
}

inline Fp square(const Fp& a) { return a * a; }

inline Fp dbl(const Fp& a) { return a + a; }

inline bool is_zero(const Fp& a) {
  std::uint64_t acc = 0;
  for (auto v : a.l) acc |= v;
  return acc == 0;
}

inline bool operator==(const Fp& a, const Fp& b) {
  std::uint64_t acc = 0;
  for (int i = 0; i < 6; ++i) acc |= a.l[i] ^ b.l[i];
  return acc == 0;
}

// Returns b when flag is true, a otherwise, without a branch.
inline Fp select(const Fp& a, const Fp& b, bool flag) {
  std::uint64_t mask = 0 - static_cast<std::uint64_t>(flag);
  Fp r;
  for (int i = 0; i < 6; ++i) r.l[i] = (a.l[i] & ~mask) | (b.l[i] & mask);
  return r;
}

// a / 2: adds p first when a is odd, then shifts.
inline Fp halve(const Fp& a) {
  std::uint64_t mask = 0 - (a.l[0] & 1);
  std::uint64_t s[6];
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    u128 t = static_cast<u128>(a.l[i]) + (kModulus[i] & mask) + carry;
    s[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  Fp r;
  for (int i = 0; i < 5; ++i) r.l[i] = (s[i] >> 1) | (s[i + 1] << 63);
  r.l[5] = s[5] >> 1;
  return r;
}

// Plain (non-Montgomery) integer limbs of a.
inline Fp from_mont(const Fp& a) { return a * Fp{{1, 0, 0, 0, 0, 0}}; }
inline Fp to_mont(const Fp& plain) { return plain * kR2; }

Fp fp_from_u64(std::uint64_t v);

// a^e for a public exponent e (little-endian limbs); time depends only on e.
Fp pow_vartime_exp(const Fp& a, std::span<const std::uint64_t> e);

Fp inverse(const Fp& a);              // 0 for 0
bool is_square(const Fp& a);          // true for 0
bool sqrt(const Fp& a, Fp& out);      // false when a is not a square
// Parity of the canonical value (the "sign" of hash-to-curve).
bool sgn0(const Fp& a);
// a > (p-1)/2 as canonical integers: the sign flag of the point encoding.
bool is_lexicographically_largest(const Fp& a);

// 48-byte big-endian canonical form. from_bytes fails on a value >= p.
void to_bytes(const Fp& a, std::uint8_t* out48);
bool from_bytes(const std::uint8_t* in48, Fp& out);
// Reduces a 64-byte big-endian integer mod p (hash to field).
Fp from_bytes_wide(const std::uint8_t* in64);

}  // namespace morv::bls::detail
