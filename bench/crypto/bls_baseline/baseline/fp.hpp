#pragma once
// The base field Fp of BLS12-381, p a 381-bit prime, as six 64-bit limbs in
// Montgomery form (R = 2^384). Every operation runs in time independent of the
// values (no branch or memory access depends on them), so they are safe on
// secrets. Values are kept fully reduced (below p) between operations.
// Internal to the signature library.

#include <array>
#include <cstdint>
#include <span>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace morv::bls_baseline::detail {

struct Fp {
  std::array<std::uint64_t, 6> l{};
};

using u128 = unsigned __int128;

// The small field operations run millions of times per pairing; the compiler's
// size heuristics would otherwise leave them as calls.
#define MORV_BLS_BASELINE_INLINE inline __attribute__((always_inline))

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
MORV_BLS_BASELINE_INLINE unsigned char add_carry(unsigned char c, std::uint64_t a, std::uint64_t b, std::uint64_t* r) {
  unsigned long long out;
  c = _addcarry_u64(c, a, b, &out);
  *r = out;
  return c;
}
MORV_BLS_BASELINE_INLINE unsigned char sub_borrow(unsigned char c, std::uint64_t a, std::uint64_t b,
                                         std::uint64_t* r) {
  unsigned long long out;
  c = _subborrow_u64(c, a, b, &out);
  *r = out;
  return c;
}
#else
MORV_BLS_BASELINE_INLINE unsigned char add_carry(unsigned char c, std::uint64_t a, std::uint64_t b, std::uint64_t* r) {
  u128 s = static_cast<u128>(a) + b + c;
  *r = static_cast<std::uint64_t>(s);
  return static_cast<unsigned char>(s >> 64);
}
MORV_BLS_BASELINE_INLINE unsigned char sub_borrow(unsigned char c, std::uint64_t a, std::uint64_t b,
                                         std::uint64_t* r) {
  u128 d = static_cast<u128>(a) - b - c;
  *r = static_cast<std::uint64_t>(d);
  return static_cast<unsigned char>((d >> 64) & 1);
}
#endif

// r = a - b; returns the borrow out (0 or 1).
MORV_BLS_BASELINE_INLINE std::uint64_t sub_limbs(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) {
  unsigned char borrow = 0;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) borrow = sub_borrow(borrow, a[i], b[i], &r[i]);
  return borrow;
}

// Subtracts p once if a >= p; a must be below 2p.
MORV_BLS_BASELINE_INLINE void reduce_once(Fp& a) {
  std::uint64_t t[6];
  std::uint64_t borrow = sub_limbs(t, a.l.data(), kModulus.data());
  std::uint64_t keep = 0 - borrow;  // all ones when a < p
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) a.l[i] = (a.l[i] & keep) | (t[i] & ~keep);
}

MORV_BLS_BASELINE_INLINE Fp operator+(const Fp& a, const Fp& b) {
  Fp r;
  unsigned char carry = 0;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) carry = add_carry(carry, a.l[i], b.l[i], &r.l[i]);
  // p < 2^381, so a + b < 2^382 never carries out of the top limb.
  reduce_once(r);
  return r;
}

MORV_BLS_BASELINE_INLINE Fp operator-(const Fp& a, const Fp& b) {
  Fp r;
  std::uint64_t mask = 0 - sub_limbs(r.l.data(), a.l.data(), b.l.data());
  unsigned char carry = 0;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) carry =
      add_carry(carry, r.l[i], kModulus[i] & mask, &r.l[i]);
  return r;
}

MORV_BLS_BASELINE_INLINE Fp operator-(const Fp& a) { return Fp{} - a; }

// Montgomery product a*b/R mod p. Interleaved (CIOS) reduction; the top limb of
// p leaves enough headroom that the intermediate never needs a seventh limb.
// Kept out of line: it is the fallback, and inlining both products at every
// call site would crowd the instruction cache.
__attribute__((noinline)) inline Fp mul_portable(const Fp& a, const Fp& b) {
  std::uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) {
    u128 x = static_cast<u128>(a.l[0]) * b.l[i] + t[0];
    std::uint64_t A = static_cast<std::uint64_t>(x >> 64);
    t[0] = static_cast<std::uint64_t>(x);
    std::uint64_t m = t[0] * kModulusInv;
    u128 y = static_cast<u128>(m) * kModulus[0] + t[0];
    std::uint64_t C = static_cast<std::uint64_t>(y >> 64);
    _Pragma("GCC unroll 6") for (int j = 1; j < 6; ++j) {
      x = static_cast<u128>(a.l[j]) * b.l[i] + t[j] + A;
      A = static_cast<std::uint64_t>(x >> 64);
      y = static_cast<u128>(m) * kModulus[j] + static_cast<std::uint64_t>(x) + C;
      C = static_cast<std::uint64_t>(y >> 64);
      t[j - 1] = static_cast<std::uint64_t>(y);
    }
    t[5] = C + A;
  }
  Fp r;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) r.l[i] = t[i];
  reduce_once(r);
  return r;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define MORV_BLS_BASELINE_HAVE_MULX_ASM 1
// The same product with the BMI2/ADX instructions (two independent carry
// chains). The accumulator rotates through seven registers: after each round
// the lowest limb is zero and becomes the next round's top limb.
MORV_BLS_BASELINE_INLINE Fp mul_mulx(const Fp& a, const Fp& b) {
  std::uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0, lo, hi;
  asm(""  // clang-format off
      "movq 0(%[b]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 32(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq 40(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "adoxq %%rax, %[t6]\n\t"
      "movq %[t0], %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq %[p1], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq %[p2], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq %[p3], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq %[p4], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq %[p5], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "adoxq %%rax, %[t6]\n\t"
      "movq 8(%[b]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq 32(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "mulxq 40(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "adoxq %%rax, %[t0]\n\t"
      "movq %[t1], %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq %[p1], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq %[p2], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq %[p3], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq %[p4], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "mulxq %[p5], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "adoxq %%rax, %[t0]\n\t"
      "movq 16(%[b]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "mulxq 32(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "mulxq 40(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "adoxq %%rax, %[t1]\n\t"
      "movq %[t2], %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq %[p1], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq %[p2], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq %[p3], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "mulxq %[p4], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "mulxq %[p5], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "adoxq %%rax, %[t1]\n\t"
      "movq 24(%[b]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "mulxq 32(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq 40(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "adoxq %%rax, %[t2]\n\t"
      "movq %[t3], %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq %[p1], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq %[p2], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "mulxq %[p3], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "mulxq %[p4], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq %[p5], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "adoxq %%rax, %[t2]\n\t"
      "movq 32(%[b]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq 32(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq 40(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "adoxq %%rax, %[t3]\n\t"
      "movq %[t4], %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq %[p1], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "mulxq %[p2], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "mulxq %[p3], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq %[p4], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq %[p5], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "adoxq %%rax, %[t3]\n\t"
      "movq 40(%[b]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq 32(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 40(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "adoxq %%rax, %[t4]\n\t"
      "movq %[t5], %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t6]\n\t"
      "mulxq %[p1], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "mulxq %[p2], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq %[p3], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq %[p4], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq %[p5], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "adoxq %%rax, %[t4]\n\t"

      // clang-format on
      : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4), [t5] "+r"(t5),
        [t6] "+r"(t6), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [a] "r"(a.l.data()), [b] "r"(b.l.data()), [p0] "m"(kModulus[0]), [p1] "m"(kModulus[1]),
        [p2] "m"(kModulus[2]), [p3] "m"(kModulus[3]), [p4] "m"(kModulus[4]), [p5] "m"(kModulus[5]),
        [inv] "m"(kModulusInv)
      : "rax", "rdx", "cc", "memory");
  Fp r{{t6, t0, t1, t2, t3, t4}};
  reduce_once(r);
  return r;
}

// Whether this processor has MULX, ADCX and ADOX (set before main runs; the
// portable product serves until then).
inline const bool kHaveMulx = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
}();
#endif

MORV_BLS_BASELINE_INLINE Fp operator*(const Fp& a, const Fp& b) {
#ifdef MORV_BLS_BASELINE_HAVE_MULX_ASM
  if (kHaveMulx) return mul_mulx(a, b);
#endif
  return mul_portable(a, b);
}

inline Fp square(const Fp& a) { return a * a; }

MORV_BLS_BASELINE_INLINE Fp dbl(const Fp& a) { return a + a; }

MORV_BLS_BASELINE_INLINE bool is_zero(const Fp& a) {
  std::uint64_t acc = 0;
  for (auto v : a.l) acc |= v;
  return acc == 0;
}

MORV_BLS_BASELINE_INLINE bool operator==(const Fp& a, const Fp& b) {
  std::uint64_t acc = 0;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) acc |= a.l[i] ^ b.l[i];
  return acc == 0;
}

// Returns b when flag is true, a otherwise, without a branch.
MORV_BLS_BASELINE_INLINE Fp select(const Fp& a, const Fp& b, bool flag) {
  std::uint64_t mask = 0 - static_cast<std::uint64_t>(flag);
  Fp r;
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) r.l[i] = (a.l[i] & ~mask) | (b.l[i] & mask);
  return r;
}

// a / 2: adds p first when a is odd, then shifts.
MORV_BLS_BASELINE_INLINE Fp halve(const Fp& a) {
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

Fp inverse(const Fp& a);          // 0 for 0
bool is_square(const Fp& a);      // true for 0
bool sqrt(const Fp& a, Fp& out);  // false when a is not a square
// a^((p+1)/4): a square root of a when a is a square, of -a otherwise.
Fp sqrt_candidate(const Fp& a);
// Parity of the canonical value (the "sign" of hash-to-curve).
bool sgn0(const Fp& a);
// a > (p-1)/2 as canonical integers: the sign flag of the point encoding.
bool is_lexicographically_largest(const Fp& a);

// 48-byte big-endian canonical form. from_bytes fails on a value >= p.
void to_bytes(const Fp& a, std::uint8_t* out48);
bool from_bytes(const std::uint8_t* in48, Fp& out);
// Reduces a 64-byte big-endian integer mod p (hash to field).
Fp from_bytes_wide(const std::uint8_t* in64);

}  // namespace morv::bls_baseline::detail
