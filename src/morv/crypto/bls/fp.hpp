#pragma once
// The base field Fp of BLS12-381, p a 381-bit prime, as six 64-bit limbs in
// Montgomery form (R = 2^384). Every operation runs in time independent of the
// values (no branch or memory access depends on them), so they are safe on
// secrets. Values are kept fully reduced (below p) between operations, except
// where a function says otherwise. Internal to the signature library.

#include <array>
#include <cstdint>
#include <span>

#if defined(__x86_64__)
// The general-purpose intrinsics only (add with carry): the full x86 header
// adds some 55,000 lines of vector intrinsics to every file including this.
#include <x86gprintrin.h>
#endif

namespace morv::bls::detail {

struct Fp {
  std::array<std::uint64_t, 6> l{};
};

using u128 = unsigned __int128;

// The small field operations run millions of times per pairing; the compiler's
// size heuristics would otherwise leave them as calls.
#define MORV_BLS_INLINE inline __attribute__((always_inline))

// p, little-endian limbs.
inline constexpr std::array<std::uint64_t, 6> kModulus{0xb9feffffffffaaabULL, 0x1eabfffeb153ffffULL,
                                                       0x6730d2a0f6b0f624ULL, 0x64774b84f38512bfULL,
                                                       0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
// -p^-1 mod 2^64, for Montgomery reduction.
inline constexpr std::uint64_t kModulusInv = 0x89f3fffcfffcfffdULL;
// R^2 mod p: multiplying by it moves a plain value into Montgomery form.
inline constexpr Fp kR2{{0xf4df1f341c341746ULL, 0x0a76e6a609d104f1ULL, 0x8de5476c4c95b6d5ULL,
                         0x67eb88a9939d83c0ULL, 0x9a793e85b519952dULL, 0x11988fe592cae3aaULL}};
// 1 in Montgomery form (R mod p).
inline constexpr Fp kFpOne{{0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL,
                            0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL}};

// Add-with-carry and subtract-with-borrow steps; on x86-64 they compile to
// single adc/sbb instructions.
#if defined(__x86_64__)
MORV_BLS_INLINE unsigned char add_carry(unsigned char c, std::uint64_t a, std::uint64_t b, std::uint64_t* r) {
  unsigned long long out;
  c = _addcarry_u64(c, a, b, &out);
  *r = out;
  return c;
}
MORV_BLS_INLINE unsigned char sub_borrow(unsigned char c, std::uint64_t a, std::uint64_t b,
                                         std::uint64_t* r) {
  unsigned long long out;
  c = _subborrow_u64(c, a, b, &out);
  *r = out;
  return c;
}
#else
MORV_BLS_INLINE unsigned char add_carry(unsigned char c, std::uint64_t a, std::uint64_t b, std::uint64_t* r) {
  u128 s = static_cast<u128>(a) + b + c;
  *r = static_cast<std::uint64_t>(s);
  return static_cast<unsigned char>(s >> 64);
}
MORV_BLS_INLINE unsigned char sub_borrow(unsigned char c, std::uint64_t a, std::uint64_t b,
                                         std::uint64_t* r) {
  u128 d = static_cast<u128>(a) - b - c;
  *r = static_cast<std::uint64_t>(d);
  return static_cast<unsigned char>((d >> 64) & 1);
}
#endif

// r = a - b; returns the borrow out (0 or 1).
MORV_BLS_INLINE std::uint64_t sub_limbs(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) {
  unsigned char borrow = 0;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) borrow = sub_borrow(borrow, a[i], b[i], &r[i]);
  return borrow;
}

// Subtracts p once if a >= p; a must be below 2p.
MORV_BLS_INLINE void reduce_once(Fp& a) {
  std::uint64_t t[6];
  std::uint64_t borrow = sub_limbs(t, a.l.data(), kModulus.data());
  std::uint64_t keep = 0 - borrow;  // all ones when a < p
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) a.l[i] = (a.l[i] & keep) | (t[i] & ~keep);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Modular addition and subtraction as straight carry chains (the C forms
// below compile to chains that save and restore the carry flag at each step).
MORV_BLS_INLINE Fp operator+(const Fp& a, const Fp& b) {
  std::uint64_t r0, r1, r2, r3, r4, r5, t0, t1, t2, t3, t4, t5;
  asm(""  // clang-format off
      "movq 0(%[a]), %[r0]\n\t"
      "movq 8(%[a]), %[r1]\n\t"
      "movq 16(%[a]), %[r2]\n\t"
      "movq 24(%[a]), %[r3]\n\t"
      "movq 32(%[a]), %[r4]\n\t"
      "movq 40(%[a]), %[r5]\n\t"
      "addq 0(%[b]), %[r0]\n\t"
      "adcq 8(%[b]), %[r1]\n\t"
      "adcq 16(%[b]), %[r2]\n\t"
      "adcq 24(%[b]), %[r3]\n\t"
      "adcq 32(%[b]), %[r4]\n\t"
      "adcq 40(%[b]), %[r5]\n\t"
      "movq %[r0], %[t0]\n\t"
      "movq %[r1], %[t1]\n\t"
      "movq %[r2], %[t2]\n\t"
      "movq %[r3], %[t3]\n\t"
      "movq %[r4], %[t4]\n\t"
      "movq %[r5], %[t5]\n\t"
      "subq %[p0], %[t0]\n\t"
      "sbbq %[p1], %[t1]\n\t"
      "sbbq %[p2], %[t2]\n\t"
      "sbbq %[p3], %[t3]\n\t"
      "sbbq %[p4], %[t4]\n\t"
      "sbbq %[p5], %[t5]\n\t"
      "cmovcq %[r0], %[t0]\n\t"
      "cmovcq %[r1], %[t1]\n\t"
      "cmovcq %[r2], %[t2]\n\t"
      "cmovcq %[r3], %[t3]\n\t"
      "cmovcq %[r4], %[t4]\n\t"
      "cmovcq %[r5], %[t5]\n\t"
      // clang-format on
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5),
        [t0] "=r"(t0), [t1] "=r"(t1), [t2] "=r"(t2), [t3] "=r"(t3), [t4] "=r"(t4), [t5] "=r"(t5)
      : [a] "r"(a.l.data()), [b] "r"(b.l.data()), "m"(a.l), "m"(b.l),
        [p0] "m"(kModulus[0]), [p1] "m"(kModulus[1]), [p2] "m"(kModulus[2]), [p3] "m"(kModulus[3]),
        [p4] "m"(kModulus[4]), [p5] "m"(kModulus[5])
      : "cc");
  return Fp{{t0, t1, t2, t3, t4, t5}};
}

MORV_BLS_INLINE Fp operator-(const Fp& a, const Fp& b) {
  std::uint64_t r0, r1, r2, r3, r4, r5, t0, t1, t2, t3, t4, t5;
  asm(""  // clang-format off
      "movq 0(%[a]), %[r0]\n\t"
      "movq 8(%[a]), %[r1]\n\t"
      "movq 16(%[a]), %[r2]\n\t"
      "movq 24(%[a]), %[r3]\n\t"
      "movq 32(%[a]), %[r4]\n\t"
      "movq 40(%[a]), %[r5]\n\t"
      "subq 0(%[b]), %[r0]\n\t"
      "sbbq 8(%[b]), %[r1]\n\t"
      "sbbq 16(%[b]), %[r2]\n\t"
      "sbbq 24(%[b]), %[r3]\n\t"
      "sbbq 32(%[b]), %[r4]\n\t"
      "sbbq 40(%[b]), %[r5]\n\t"
      "movq $0, %[t0]\n\t"
      "movq $0, %[t1]\n\t"
      "movq $0, %[t2]\n\t"
      "movq $0, %[t3]\n\t"
      "movq $0, %[t4]\n\t"
      "movq $0, %[t5]\n\t"
      "cmovcq %[p0], %[t0]\n\t"
      "cmovcq %[p1], %[t1]\n\t"
      "cmovcq %[p2], %[t2]\n\t"
      "cmovcq %[p3], %[t3]\n\t"
      "cmovcq %[p4], %[t4]\n\t"
      "cmovcq %[p5], %[t5]\n\t"
      "addq %[t0], %[r0]\n\t"
      "adcq %[t1], %[r1]\n\t"
      "adcq %[t2], %[r2]\n\t"
      "adcq %[t3], %[r3]\n\t"
      "adcq %[t4], %[r4]\n\t"
      "adcq %[t5], %[r5]\n\t"
      // clang-format on
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5),
        [t0] "=r"(t0), [t1] "=r"(t1), [t2] "=r"(t2), [t3] "=r"(t3), [t4] "=r"(t4), [t5] "=r"(t5)
      : [a] "r"(a.l.data()), [b] "r"(b.l.data()), "m"(a.l), "m"(b.l),
        [p0] "m"(kModulus[0]), [p1] "m"(kModulus[1]), [p2] "m"(kModulus[2]), [p3] "m"(kModulus[3]),
        [p4] "m"(kModulus[4]), [p5] "m"(kModulus[5])
      : "cc");
  return Fp{{r0, r1, r2, r3, r4, r5}};
}
#else
MORV_BLS_INLINE Fp operator+(const Fp& a, const Fp& b) {
  Fp r;
  unsigned char carry = 0;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) carry = add_carry(carry, a.l[i], b.l[i], &r.l[i]);
  // p < 2^381, so a + b < 2^382 never carries out of the top limb.
  reduce_once(r);
  return r;
}

MORV_BLS_INLINE Fp operator-(const Fp& a, const Fp& b) {
  Fp r, t;
  std::uint64_t mask = 0 - sub_limbs(r.l.data(), a.l.data(), b.l.data());
  unsigned char carry = 0;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) carry = add_carry(carry, r.l[i], kModulus[i], &t.l[i]);
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) r.l[i] = (r.l[i] & ~mask) | (t.l[i] & mask);
  return r;
}
#endif

MORV_BLS_INLINE Fp operator-(const Fp& a) { return Fp{} - a; }

// a + b left below 2p: only for operands of a product.
MORV_BLS_INLINE Fp add_unreduced(const Fp& a, const Fp& b) {
  Fp r;
  unsigned char carry = 0;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) carry = add_carry(carry, a.l[i], b.l[i], &r.l[i]);
  return r;
}

// The Montgomery product a*b/R mod p. Operands may be unreduced sums
// (add_unreduced, below 2p). Out of line: the kernels (fp_kernels.hpp) are
// large, and the products of Fp2 inline them once each.
Fp operator*(const Fp& a, const Fp& b);

inline Fp square(const Fp& a) { return a * a; }

MORV_BLS_INLINE Fp dbl(const Fp& a) { return a + a; }

MORV_BLS_INLINE bool is_zero(const Fp& a) {
  std::uint64_t acc = 0;
  for (auto v : a.l) acc |= v;
  return acc == 0;
}

MORV_BLS_INLINE bool operator==(const Fp& a, const Fp& b) {
  std::uint64_t acc = 0;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) acc |= a.l[i] ^ b.l[i];
  return acc == 0;
}

// Returns b when flag is true, a otherwise, without a branch.
MORV_BLS_INLINE Fp select(const Fp& a, const Fp& b, bool flag) {
  std::uint64_t mask = 0 - static_cast<std::uint64_t>(flag);
  Fp r;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) r.l[i] = (a.l[i] & ~mask) | (b.l[i] & mask);
  return r;
}

// a / 2: adds p first when a is odd, then shifts.
MORV_BLS_INLINE Fp halve(const Fp& a) {
  std::uint64_t mask = 0 - (a.l[0] & 1);
  std::uint64_t s[6];
  std::uint64_t carry = 0;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) {
    u128 t = static_cast<u128>(a.l[i]) + (kModulus[i] & mask) + carry;
    s[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  Fp r;
  _Pragma("GCC unroll 6") for (int i = 0; i < 5; ++i) r.l[i] = (s[i] >> 1) | (s[i + 1] << 63);
  r.l[5] = s[5] >> 1;
  return r;
}

// Plain (non-Montgomery) integer limbs of a.
inline Fp from_mont(const Fp& a) { return a * Fp{{1, 0, 0, 0, 0, 0}}; }
inline Fp to_mont(const Fp& plain) { return plain * kR2; }

Fp fp_from_u64(std::uint64_t v);

// a^e for a public exponent e (little-endian limbs); time depends only on e.
Fp pow_vartime_exp(const Fp& a, std::span<const std::uint64_t> e);
// The same for two values at once, the two chains of products interleaved
// (faster than two calls).
void pow_vartime_exp2(const std::array<Fp, 2>& a, std::span<const std::uint64_t> e, std::array<Fp, 2>& out);

Fp inverse(const Fp& a);          // 0 for 0
// The same in time that depends on a: for public values only (much faster).
Fp inverse_vartime(const Fp& a);
bool is_square(const Fp& a);      // true for 0
bool sqrt(const Fp& a, Fp& out);  // false when a is not a square
// a^((p+1)/4): a square root of a when a is a square, of -a otherwise.
Fp sqrt_candidate(const Fp& a);
// sqrt_candidate of two values at once (see pow_vartime_exp2).
std::array<Fp, 2> sqrt_candidates(const std::array<Fp, 2>& a);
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
