#include "morv/crypto/bls/fp.hpp"

#include <algorithm>

#include "morv/crypto/bls/fp_kernels.hpp"

namespace morv::bls::detail {
namespace {

constexpr std::array<std::uint64_t, 6> kPMinus2{0xb9feffffffffaaa9ULL, 0x1eabfffeb153ffffULL,
                                                0x6730d2a0f6b0f624ULL, 0x64774b84f38512bfULL,
                                                0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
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

Fp operator*(const Fp& a, const Fp& b) {
#ifdef MORV_BLS_HAVE_MULX_ASM
  if (use_mulx) return mul_mulx(a, b);
#endif
  return mul_portable(a, b);
}

Fp fp_from_u64(std::uint64_t v) { return to_mont(Fp{{v, 0, 0, 0, 0, 0}}); }

namespace {

// a[k]^e for each of N values at once. The N chains are independent, so
// running them in lockstep lets the processor overlap their products, which
// a single chain of dependent squarings cannot. Mul may leave its results
// below 2p (the lazy kernels): they are reduced once at the end.
template <Fp (*Mul)(const Fp&, const Fp&), int N>
void pow_with(const Fp* a, Fp* out, std::span<const std::uint64_t> e) {
  // Sliding windows of up to 5 bits over the odd powers a, a^3, ..., a^31:
  // the sequence of operations depends on e alone.
  constexpr int kWindow = 5;
  Fp odd[16][N];
  Fp a2[N];
  for (int k = 0; k < N; ++k) {
    odd[0][k] = a[k];
    a2[k] = Mul(a[k], a[k]);
  }
  for (int i = 1; i < 16; ++i) {
    for (int k = 0; k < N; ++k) odd[i][k] = Mul(odd[i - 1][k], a2[k]);
  }
  auto bit = [&](int i) { return static_cast<unsigned>(e[i / 64] >> (i % 64)) & 1; };
  int i = static_cast<int>(e.size()) * 64 - 1;
  while (i >= 0 && bit(i) == 0) --i;
  Fp acc[N];
  for (int k = 0; k < N; ++k) acc[k] = kFpOne;
  bool started = false;
  while (i >= 0) {
    if (bit(i) == 0) {
      for (int k = 0; k < N; ++k) acc[k] = Mul(acc[k], acc[k]);
      --i;
      continue;
    }
    // The longest window [i - len + 1, i] of at most kWindow bits ending in a 1.
    int len = std::min(kWindow, i + 1);
    while (bit(i - len + 1) == 0) --len;
    unsigned value = 0;
    for (int j = i; j > i - len; --j) value = (value << 1) | bit(j);
    if (started) {
      for (int j = 0; j < len; ++j) {
        for (int k = 0; k < N; ++k) acc[k] = Mul(acc[k], acc[k]);
      }
      for (int k = 0; k < N; ++k) acc[k] = Mul(acc[k], odd[value >> 1][k]);
    } else {
      for (int k = 0; k < N; ++k) acc[k] = odd[value >> 1][k];
      started = true;
    }
    i -= len;
  }
  for (int k = 0; k < N; ++k) {
    reduce_once(acc[k]);
    out[k] = acc[k];
  }
}

}  // namespace

Fp pow_vartime_exp(const Fp& a, std::span<const std::uint64_t> e) {
  // The exponentiations are long runs of products: the kernel is inlined.
  Fp r;
#ifdef MORV_BLS_HAVE_MULX_ASM
  if (use_mulx) {
    pow_with<mul_mulx_lazy, 1>(&a, &r, e);
    return r;
  }
#endif
  pow_with<mul_portable_lazy, 1>(&a, &r, e);
  return r;
}

void pow_vartime_exp2(const std::array<Fp, 2>& a, std::span<const std::uint64_t> e, std::array<Fp, 2>& out) {
#ifdef MORV_BLS_HAVE_MULX_ASM
  if (use_mulx) return pow_with<mul_mulx_lazy, 2>(a.data(), out.data(), e);
#endif
  pow_with<mul_portable_lazy, 2>(a.data(), out.data(), e);
}

Fp inverse(const Fp& a) { return pow_vartime_exp(a, kPMinus2); }

// ---- Inversion of public values ----
//
// The binary GCD of Bernstein and Yang ("Fast constant-time gcd computation
// and modular inversion", 2019), run until done rather than for its worst
// case. Numbers are held as seven signed limbs of 62 bits; each round applies
// 62 division steps, found from the low limbs alone, to the whole numbers as
// one 2x2 matrix.
namespace {

constexpr int kLimbs62 = 7;
constexpr std::int64_t kMask62 = (std::int64_t{1} << 62) - 1;
using Limbs62 = std::array<std::int64_t, kLimbs62>;
using i128 = __int128;

constexpr Limbs62 kModulus62{0x39feffffffffaaabLL, 0x3aaffffac54ffffeLL, 0x330d2a0f6b0f6241LL,
                             0x1dd2e13ce144afd9LL, 0x1ba7b6434bacd764LL, 0x0447a8e5ff9a692cLL,
                             0x00000000000001a0LL};
// p^-1 mod 2^62.
constexpr std::uint64_t kModulusInv62 = 0x360c000300030003ULL;
// R^3 mod p as raw limbs: the Montgomery product of a plain inverse of aR with
// it is the Montgomery form of a^-1.
constexpr Fp kR3{{0xed48ac6bd94ca1e0ULL, 0x315f831e03a7adf8ULL, 0x9a53352a615e29ddULL, 0x34c04e5e921e1761ULL,
                  0x2512d43565724728ULL, 0x0aa6346091755d4dULL}};

// [u v; q r]: after 62 steps, 2^62 (f', g') = (u f + v g, q f + r g).
struct Transition {
  std::int64_t u, v, q, r;
};

// 62 division steps on the low 64 bits of f (odd) and g. delta is kept
// doubled: it starts at 1/2, which needs fewer steps than 1. Returns the new
// (doubled) delta.
std::int64_t divsteps_62(std::int64_t delta, std::uint64_t f0, std::uint64_t g0, Transition& t) {
  std::int64_t f = static_cast<std::int64_t>(f0), g = static_cast<std::int64_t>(g0);
  std::int64_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < 62; ++i) {
    // When delta > 0 and g is odd: (delta, f, g) = (-delta, g, -f), rows likewise.
    std::int64_t swap = (-delta >> 63) & -(g & 1);
    delta = (delta ^ swap) - swap;
    std::int64_t x = (f ^ g) & swap;
    f ^= x;
    g ^= x;
    g = (g ^ swap) - swap;
    x = (u ^ q) & swap;
    u ^= x;
    q ^= x;
    q = (q ^ swap) - swap;
    x = (v ^ r) & swap;
    v ^= x;
    r ^= x;
    r = (r ^ swap) - swap;
    // Then g = (g + f)/2 when g is odd, g/2 otherwise.
    std::int64_t odd = -(g & 1);
    g += f & odd;
    q += u & odd;
    r += v & odd;
    delta += 2;
    g >>= 1;
    u = static_cast<std::int64_t>(static_cast<std::uint64_t>(u) << 1);
    v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << 1);
  }
  t = {u, v, q, r};
  return delta;
}

// (f, g) = (u f + v g, q f + r g) / 2^62, exactly.
void update_fg(Limbs62& f, Limbs62& g, const Transition& t) {
  i128 cf = static_cast<i128>(t.u) * f[0] + static_cast<i128>(t.v) * g[0];
  i128 cg = static_cast<i128>(t.q) * f[0] + static_cast<i128>(t.r) * g[0];
  cf >>= 62;
  cg >>= 62;
  for (int i = 1; i < kLimbs62; ++i) {
    cf += static_cast<i128>(t.u) * f[i] + static_cast<i128>(t.v) * g[i];
    cg += static_cast<i128>(t.q) * f[i] + static_cast<i128>(t.r) * g[i];
    f[i - 1] = static_cast<std::int64_t>(cf) & kMask62;
    g[i - 1] = static_cast<std::int64_t>(cg) & kMask62;
    cf >>= 62;
    cg >>= 62;
  }
  f[kLimbs62 - 1] = static_cast<std::int64_t>(cf);
  g[kLimbs62 - 1] = static_cast<std::int64_t>(cg);
}

// (d, e) = (u d + v e, q d + r e) / 2^62 mod p, adding the multiples of p that
// make the divisions exact. d and e stay in (-2p, p).
void update_de(Limbs62& d, Limbs62& e, const Transition& t) {
  std::int64_t sd = d[kLimbs62 - 1] >> 63, se = e[kLimbs62 - 1] >> 63;
  std::int64_t md = (t.u & sd) + (t.v & se);
  std::int64_t me = (t.q & sd) + (t.r & se);
  i128 cd = static_cast<i128>(t.u) * d[0] + static_cast<i128>(t.v) * e[0];
  i128 ce = static_cast<i128>(t.q) * d[0] + static_cast<i128>(t.r) * e[0];
  md -= static_cast<std::int64_t>((kModulusInv62 * static_cast<std::uint64_t>(cd) + static_cast<std::uint64_t>(md)) &
                                  static_cast<std::uint64_t>(kMask62));
  me -= static_cast<std::int64_t>((kModulusInv62 * static_cast<std::uint64_t>(ce) + static_cast<std::uint64_t>(me)) &
                                  static_cast<std::uint64_t>(kMask62));
  cd += static_cast<i128>(kModulus62[0]) * md;
  ce += static_cast<i128>(kModulus62[0]) * me;
  cd >>= 62;
  ce >>= 62;
  for (int i = 1; i < kLimbs62; ++i) {
    cd += static_cast<i128>(t.u) * d[i] + static_cast<i128>(t.v) * e[i] + static_cast<i128>(kModulus62[i]) * md;
    ce += static_cast<i128>(t.q) * d[i] + static_cast<i128>(t.r) * e[i] + static_cast<i128>(kModulus62[i]) * me;
    d[i - 1] = static_cast<std::int64_t>(cd) & kMask62;
    e[i - 1] = static_cast<std::int64_t>(ce) & kMask62;
    cd >>= 62;
    ce >>= 62;
  }
  d[kLimbs62 - 1] = static_cast<std::int64_t>(cd);
  e[kLimbs62 - 1] = static_cast<std::int64_t>(ce);
}

bool is_zero(const Limbs62& a) {
  std::int64_t acc = 0;
  for (auto v : a) acc |= v;
  return acc == 0;
}

Limbs62 to_limbs62(const Fp& a) {
  Limbs62 r{};
  for (int i = 0; i < kLimbs62; ++i) {
    int bit = 62 * i, word = bit / 64, shift = bit % 64;
    std::uint64_t v = a.l[word] >> shift;
    if (shift > 2 && word + 1 < 6) v |= a.l[word + 1] << (64 - shift);
    r[i] = static_cast<std::int64_t>(v) & kMask62;
  }
  return r;
}

// A value in (-2p, 2p) given as signed limbs, to [0, p).
Fp from_limbs62(Limbs62 a) {
  // Carry the limbs into canonical form first (every limb but the top in
  // [0, 2^62)), then add or subtract p while out of range.
  for (int i = 0; i < kLimbs62 - 1; ++i) {
    a[i + 1] += a[i] >> 62;
    a[i] &= kMask62;
  }
  auto add = [&](std::int64_t sign) {
    std::int64_t carry = 0;
    for (int i = 0; i < kLimbs62; ++i) {
      a[i] += sign * kModulus62[i] + carry;
      carry = a[i] >> 62;
      if (i < kLimbs62 - 1) a[i] &= kMask62;
    }
  };
  while (a[kLimbs62 - 1] < 0) add(1);
  auto at_least_p = [&] {
    for (int i = kLimbs62 - 1; i >= 0; --i) {
      if (a[i] != kModulus62[i]) return a[i] > kModulus62[i];
    }
    return true;
  };
  while (at_least_p()) add(-1);
  Fp r;
  for (int i = 0; i < 6; ++i) {
    int bit = 64 * i, limb = bit / 62, shift = bit % 62;
    std::uint64_t v = static_cast<std::uint64_t>(a[limb]) >> shift;
    v |= static_cast<std::uint64_t>(a[limb + 1]) << (62 - shift);  // shift <= 10: two limbs suffice
    r.l[i] = v;
  }
  return r;
}

}  // namespace

Fp inverse_vartime(const Fp& a) {
  if (is_zero(a)) return Fp{};
  // a is held as the integer aR mod p; invert that integer.
  Limbs62 f = kModulus62, g = to_limbs62(a), d{}, e{};
  e[0] = 1;
  std::int64_t delta = 1;  // twice 1/2
  while (!is_zero(g)) {
    Transition t;
    delta = divsteps_62(delta, static_cast<std::uint64_t>(f[0]), static_cast<std::uint64_t>(g[0]), t);
    update_de(d, e, t);
    update_fg(f, g, t);
  }
  // f = +-1 now, and d a = f.
  if (f[kLimbs62 - 1] < 0) {
    for (auto& limb : d) limb = -limb;
  }
  return from_limbs62(d) * kR3;
}

bool is_square(const Fp& a) {
  Fp l = pow_vartime_exp(a, kPMinus1Over2);
  return is_zero(l) || l == kFpOne;
}

Fp sqrt_candidate(const Fp& a) { return pow_vartime_exp(a, kPPlus1Over4); }

std::array<Fp, 2> sqrt_candidates(const std::array<Fp, 2>& a) {
  std::array<Fp, 2> r;
  pow_vartime_exp2(a, kPPlus1Over4, r);
  return r;
}

bool sqrt(const Fp& a, Fp& out) {
  Fp s = sqrt_candidate(a);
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
  return (a * kR2) * kR2 + (b * kR2) * kTwo192 + c * kR2;
}

}  // namespace morv::bls::detail
