#pragma once
// The product kernels of the base field: a portable one and one for the
// BMI2/ADX instructions, chosen when the program starts. Only the field's own
// translation units (and its tests) include this: the kernels are inlined
// where products come in runs. Internal to the signature library.

#include "morv/crypto/bls/fp.hpp"

namespace morv::bls::detail {

// Operands may be unreduced sums (add_unreduced, below 2p): the reduction
// then still ends below 2p, so one conditional subtraction finishes it.

// Montgomery product a*b/R mod p. Interleaved (CIOS) reduction; the top limb of
// p leaves enough headroom that the intermediate never needs a seventh limb.
// Kept out of line: it is the fallback, and inlining both products at every
// call site would crowd the instruction cache.
// kReduce false leaves the result below 2p (see mul_mulx_impl).
template <bool kReduce>
__attribute__((noinline)) Fp mul_portable_impl(const Fp& a, const Fp& b) {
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
  if constexpr (kReduce) reduce_once(r);
  return r;
}

inline Fp mul_portable(const Fp& a, const Fp& b) { return mul_portable_impl<true>(a, b); }
inline Fp mul_portable_lazy(const Fp& a, const Fp& b) { return mul_portable_impl<false>(a, b); }

#if defined(__x86_64__) && defined(__GNUC__)
#define MORV_BLS_HAVE_MULX_ASM 1
// The same product with the BMI2/ADX instructions (two independent carry
// chains). The accumulator rotates through seven registers: after each round
// the lowest limb is zero and becomes the next round's top limb. The rounds
// leave the result below 2p in t6, t0, ..., t4.
// clang-format off
#define MORV_BLS_MULX_ROUNDS \
      "movq 0(%[b]), %%rdx\n\t" \
      "mulxq 0(%[a]), %[t0], %[t1]\n\t" \
      "mulxq 8(%[a]), %[lo], %[t2]\n\t" \
      "addq %[lo], %[t1]\n\t" \
      "mulxq 16(%[a]), %[lo], %[t3]\n\t" \
      "adcq %[lo], %[t2]\n\t" \
      "mulxq 24(%[a]), %[lo], %[t4]\n\t" \
      "adcq %[lo], %[t3]\n\t" \
      "mulxq 32(%[a]), %[lo], %[t5]\n\t" \
      "adcq %[lo], %[t4]\n\t" \
      "mulxq 40(%[a]), %[lo], %[t6]\n\t" \
      "adcq %[lo], %[t5]\n\t" \
      "adcq $0, %[t6]\n\t" \
      "movq %[t0], %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t0]\n\t" \
      "adcxq %[hi], %[t1]\n\t" \
      "mulxq %[p1], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t1]\n\t" \
      "adcxq %[hi], %[t2]\n\t" \
      "mulxq %[p2], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t2]\n\t" \
      "adcxq %[hi], %[t3]\n\t" \
      "mulxq %[p3], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t3]\n\t" \
      "adcxq %[hi], %[t4]\n\t" \
      "mulxq %[p4], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t4]\n\t" \
      "adcxq %[hi], %[t5]\n\t" \
      "mulxq %[p5], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "adoxq %%rax, %[t6]\n\t" \
      "movq 8(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t1]\n\t" \
      "adcxq %[hi], %[t2]\n\t" \
      "mulxq 8(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t2]\n\t" \
      "adcxq %[hi], %[t3]\n\t" \
      "mulxq 16(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t3]\n\t" \
      "adcxq %[hi], %[t4]\n\t" \
      "mulxq 24(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t4]\n\t" \
      "adcxq %[hi], %[t5]\n\t" \
      "mulxq 32(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "mulxq 40(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t6]\n\t" \
      "adcxq %[hi], %[t0]\n\t" \
      "adoxq %%rax, %[t0]\n\t" \
      "movq %[t1], %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t1]\n\t" \
      "adcxq %[hi], %[t2]\n\t" \
      "mulxq %[p1], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t2]\n\t" \
      "adcxq %[hi], %[t3]\n\t" \
      "mulxq %[p2], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t3]\n\t" \
      "adcxq %[hi], %[t4]\n\t" \
      "mulxq %[p3], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t4]\n\t" \
      "adcxq %[hi], %[t5]\n\t" \
      "mulxq %[p4], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "mulxq %[p5], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t6]\n\t" \
      "adcxq %[hi], %[t0]\n\t" \
      "adoxq %%rax, %[t0]\n\t" \
      "movq 16(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t2]\n\t" \
      "adcxq %[hi], %[t3]\n\t" \
      "mulxq 8(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t3]\n\t" \
      "adcxq %[hi], %[t4]\n\t" \
      "mulxq 16(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t4]\n\t" \
      "adcxq %[hi], %[t5]\n\t" \
      "mulxq 24(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "mulxq 32(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t6]\n\t" \
      "adcxq %[hi], %[t0]\n\t" \
      "mulxq 40(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t0]\n\t" \
      "adcxq %[hi], %[t1]\n\t" \
      "adoxq %%rax, %[t1]\n\t" \
      "movq %[t2], %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t2]\n\t" \
      "adcxq %[hi], %[t3]\n\t" \
      "mulxq %[p1], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t3]\n\t" \
      "adcxq %[hi], %[t4]\n\t" \
      "mulxq %[p2], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t4]\n\t" \
      "adcxq %[hi], %[t5]\n\t" \
      "mulxq %[p3], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "mulxq %[p4], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t6]\n\t" \
      "adcxq %[hi], %[t0]\n\t" \
      "mulxq %[p5], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t0]\n\t" \
      "adcxq %[hi], %[t1]\n\t" \
      "adoxq %%rax, %[t1]\n\t" \
      "movq 24(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t3]\n\t" \
      "adcxq %[hi], %[t4]\n\t" \
      "mulxq 8(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t4]\n\t" \
      "adcxq %[hi], %[t5]\n\t" \
      "mulxq 16(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "mulxq 24(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t6]\n\t" \
      "adcxq %[hi], %[t0]\n\t" \
      "mulxq 32(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t0]\n\t" \
      "adcxq %[hi], %[t1]\n\t" \
      "mulxq 40(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t1]\n\t" \
      "adcxq %[hi], %[t2]\n\t" \
      "adoxq %%rax, %[t2]\n\t" \
      "movq %[t3], %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t3]\n\t" \
      "adcxq %[hi], %[t4]\n\t" \
      "mulxq %[p1], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t4]\n\t" \
      "adcxq %[hi], %[t5]\n\t" \
      "mulxq %[p2], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "mulxq %[p3], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t6]\n\t" \
      "adcxq %[hi], %[t0]\n\t" \
      "mulxq %[p4], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t0]\n\t" \
      "adcxq %[hi], %[t1]\n\t" \
      "mulxq %[p5], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t1]\n\t" \
      "adcxq %[hi], %[t2]\n\t" \
      "adoxq %%rax, %[t2]\n\t" \
      "movq 32(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t4]\n\t" \
      "adcxq %[hi], %[t5]\n\t" \
      "mulxq 8(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "mulxq 16(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t6]\n\t" \
      "adcxq %[hi], %[t0]\n\t" \
      "mulxq 24(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t0]\n\t" \
      "adcxq %[hi], %[t1]\n\t" \
      "mulxq 32(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t1]\n\t" \
      "adcxq %[hi], %[t2]\n\t" \
      "mulxq 40(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t2]\n\t" \
      "adcxq %[hi], %[t3]\n\t" \
      "adoxq %%rax, %[t3]\n\t" \
      "movq %[t4], %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t4]\n\t" \
      "adcxq %[hi], %[t5]\n\t" \
      "mulxq %[p1], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "mulxq %[p2], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t6]\n\t" \
      "adcxq %[hi], %[t0]\n\t" \
      "mulxq %[p3], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t0]\n\t" \
      "adcxq %[hi], %[t1]\n\t" \
      "mulxq %[p4], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t1]\n\t" \
      "adcxq %[hi], %[t2]\n\t" \
      "mulxq %[p5], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t2]\n\t" \
      "adcxq %[hi], %[t3]\n\t" \
      "adoxq %%rax, %[t3]\n\t" \
      "movq 40(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "mulxq 8(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t6]\n\t" \
      "adcxq %[hi], %[t0]\n\t" \
      "mulxq 16(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t0]\n\t" \
      "adcxq %[hi], %[t1]\n\t" \
      "mulxq 24(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t1]\n\t" \
      "adcxq %[hi], %[t2]\n\t" \
      "mulxq 32(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t2]\n\t" \
      "adcxq %[hi], %[t3]\n\t" \
      "mulxq 40(%[a]), %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t3]\n\t" \
      "adcxq %[hi], %[t4]\n\t" \
      "adoxq %%rax, %[t4]\n\t" \
      "movq %[t5], %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t5]\n\t" \
      "adcxq %[hi], %[t6]\n\t" \
      "mulxq %[p1], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t6]\n\t" \
      "adcxq %[hi], %[t0]\n\t" \
      "mulxq %[p2], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t0]\n\t" \
      "adcxq %[hi], %[t1]\n\t" \
      "mulxq %[p3], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t1]\n\t" \
      "adcxq %[hi], %[t2]\n\t" \
      "mulxq %[p4], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t2]\n\t" \
      "adcxq %[hi], %[t3]\n\t" \
      "mulxq %[p5], %[lo], %[hi]\n\t" \
      "adoxq %[lo], %[t3]\n\t" \
      "adcxq %[hi], %[t4]\n\t" \
      "adoxq %%rax, %[t4]\n\t"
// Final subtraction: keep r - p unless it borrows.
#define MORV_BLS_MULX_FINAL \
      "movq %[t6], %[lo]\n\t" \
      "subq %[p0], %[lo]\n\t" \
      "movq %[t0], %[hi]\n\t" \
      "sbbq %[p1], %[hi]\n\t" \
      "movq %[t1], %[t5]\n\t" \
      "sbbq %[p2], %[t5]\n\t" \
      "movq %[t2], %%rax\n\t" \
      "sbbq %[p3], %%rax\n\t" \
      "movq %[t3], %%rdx\n\t" \
      "sbbq %[p4], %%rdx\n\t" \
      "movq %[t4], %[a]\n\t" \
      "sbbq %[p5], %[a]\n\t" \
      "cmovncq %[lo], %[t6]\n\t" \
      "cmovncq %[hi], %[t0]\n\t" \
      "cmovncq %[t5], %[t1]\n\t" \
      "cmovncq %%rax, %[t2]\n\t" \
      "cmovncq %%rdx, %[t3]\n\t" \
      "cmovncq %[a], %[t4]\n\t"
// clang-format on

// kReduce false leaves the result below 2p, a valid operand of further
// products: runs of products (exponentiations) reduce once at the end.
template <bool kReduce>
MORV_BLS_INLINE Fp mul_mulx_impl(const Fp& a, const Fp& b) {
  std::uint64_t t0, t1, t2, t3, t4, t5, t6, lo, hi;
  const std::uint64_t* pa = a.l.data();  // free for the final subtraction once read
  if constexpr (kReduce) {
    asm(MORV_BLS_MULX_ROUNDS MORV_BLS_MULX_FINAL
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [t6] "=&r"(t6), [lo] "=&r"(lo), [hi] "=&r"(hi), [a] "+r"(pa)
        : [b] "r"(b.l.data()), "m"(a.l), "m"(b.l), [p0] "m"(kModulus[0]), [p1] "m"(kModulus[1]),
          [p2] "m"(kModulus[2]), [p3] "m"(kModulus[3]), [p4] "m"(kModulus[4]), [p5] "m"(kModulus[5]),
          [inv] "m"(kModulusInv)
        : "rax", "rdx", "cc");
  } else {
    asm(MORV_BLS_MULX_ROUNDS
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [t6] "=&r"(t6), [lo] "=&r"(lo), [hi] "=&r"(hi), [a] "+r"(pa)
        : [b] "r"(b.l.data()), "m"(a.l), "m"(b.l), [p0] "m"(kModulus[0]), [p1] "m"(kModulus[1]),
          [p2] "m"(kModulus[2]), [p3] "m"(kModulus[3]), [p4] "m"(kModulus[4]), [p5] "m"(kModulus[5]),
          [inv] "m"(kModulusInv)
        : "rax", "rdx", "cc");
  }
  return Fp{{t6, t0, t1, t2, t3, t4}};
}
#undef MORV_BLS_MULX_ROUNDS
#undef MORV_BLS_MULX_FINAL

MORV_BLS_INLINE Fp mul_mulx(const Fp& a, const Fp& b) { return mul_mulx_impl<true>(a, b); }
MORV_BLS_INLINE Fp mul_mulx_lazy(const Fp& a, const Fp& b) { return mul_mulx_impl<false>(a, b); }

// Whether the processor has MULX, ADCX and ADOX.
inline bool cpu_has_mulx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
}

// Whether the MULX/ADX kernels serve the products: set before main runs when
// the processor has them (the portable kernels serve until then). Tests turn
// it off to run whole computations through the portable kernels.
inline bool use_mulx = cpu_has_mulx();
#endif

}  // namespace morv::bls::detail
