#include "morv/vdf/xgcd.hpp"

#include <algorithm>
#include <utility>

namespace morv::vdf {

namespace {

constexpr unsigned kLimbBits = GMP_NUMB_BITS;
static_assert(kLimbBits == 64, "the Lehmer steps work on 64-bit limbs");

// The 64 bits of p[0..n) from bit `shift` up (zeros beyond n limbs).
std::uint64_t bits_at(const mp_limb_t* p, std::size_t n, std::size_t shift) {
  const std::size_t i = shift / kLimbBits;
  const unsigned o = shift % kLimbBits;
  const std::uint64_t lo = i < n ? p[i] : 0;
  if (o == 0) return lo;
  const std::uint64_t hi = i + 1 < n ? p[i + 1] : 0;
  return (lo >> o) | (hi << (kLimbBits - o));
}

std::size_t normalized(const mp_limb_t* p, std::size_t n) {
  while (n > 0 && p[n - 1] == 0) --n;
  return n;
}

// out = alpha p - beta q over n limbs, for a result known to be in [0, 2^(64 n)).
void mul_sub(mp_limb_t* out, const mp_limb_t* p, std::uint64_t alpha, const mp_limb_t* q,
             std::uint64_t beta, std::size_t n) {
  mpn_mul_1(out, p, static_cast<mp_size_t>(n), alpha);
  mpn_submul_1(out, q, static_cast<mp_size_t>(n), beta);
}

// out[0..n] = alpha p + beta q over n limbs plus a carry limb.
void mul_add(mp_limb_t* out, const mp_limb_t* p, std::uint64_t alpha, const mp_limb_t* q,
             std::uint64_t beta, std::size_t n) {
  mp_limb_t hi = mpn_mul_1(out, p, static_cast<mp_size_t>(n), alpha);
  hi += mpn_addmul_1(out, q, static_cast<mp_size_t>(n), beta);
  out[n] = hi;
}

void copy_limbs(std::vector<mp_limb_t>& out, std::size_t capacity, const mpz_class& z) {
  if (out.size() < capacity) out.resize(capacity);
  const std::size_t n = mpz_size(z.get_mpz_t());
  std::copy_n(mpz_limbs_read(z.get_mpz_t()), n, out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.begin() + static_cast<std::ptrdiff_t>(capacity), 0);
}

}  // namespace

LehmerSteps lehmer_steps(std::uint64_t x, std::uint64_t y, bool exact, std::uint64_t floor) {
  // Remainders x_i = (-1)^i (a_i X - b_i Y) / 2^h up to an error below the
  // cofactor b_i of Y (the larger one), so the remainder divided by is above
  // floor * 2^h when y - d > floor, and the quotient is that of X and Y when
  // the new remainder r >= d' and y - r >= d' + d (d' its new cofactor).
  LehmerSteps m;
  const std::uint64_t slack_unit = exact ? 0 : 1;
  for (;;) {
    if (y <= floor || y - floor <= slack_unit * m.d) break;
    const std::uint64_t q = x / y;
    const std::uint64_t r = x - q * y;
    const std::uint64_t nc = m.a + q * m.c;
    const std::uint64_t nd = m.b + q * m.d;
    if (!exact && (r < nd || y - r < nd || y - r - nd < m.d)) break;
    m.a = m.c;
    m.b = m.d;
    m.c = nc;
    m.d = nd;
    x = y;
    y = r;
    ++m.steps;
  }
  return m;
}

void Euclid::load(const mpz_class& x, const mpz_class& y, const mpz_class& bound) {
  n_ = mpz_size(x.get_mpz_t());
  const std::size_t cap = n_ + 2;
  copy_limbs(r0_, cap, x);
  copy_limbs(r1_, cap, y);
  bn_ = mpz_size(bound.get_mpz_t());
  copy_limbs(bound_, std::max(bn_, std::size_t{1}), bound);
  for (auto* v : {&s0_, &s1_, &t_, &u_, &q_}) {
    if (v->size() < cap) v->resize(cap);
  }
  s0_[0] = 0;
  s1_[0] = 1;
  sn_ = 1;
  s0_negative_ = true;
  steps_ = 0;
}

bool Euclid::r1_above_bound() const {
  // r1 is padded to n_ limbs, and the bound has bn_ significant ones.
  const std::size_t rn = normalized(r1_.data(), n_);
  if (rn != bn_) return rn > bn_;
  return rn > 0 && mpn_cmp(r1_.data(), bound_.data(), static_cast<mp_size_t>(rn)) > 0;
}

void Euclid::divide_once() {
  // r0 = q r1 + r; (r0, r1) <- (r1, r); (s0, s1) <- (s1, s0 + q s1).
  const std::size_t rn = normalized(r1_.data(), n_);
  const std::size_t qn = n_ - rn + 1;
  mpn_tdiv_qr(q_.data(), t_.data(), 0, r0_.data(), static_cast<mp_size_t>(n_), r1_.data(),
              static_cast<mp_size_t>(rn));
  std::swap(r0_, r1_);
  std::copy_n(t_.data(), rn, r1_.data());
  n_ = rn;
  const std::size_t qs = normalized(q_.data(), qn);
  const std::size_t s1n = normalized(s1_.data(), sn_);
  // u = q s1 + s0; |s| stays below the first number loaded, so within the
  // scratch limbs.
  if (qs >= s1n) {
    mpn_mul(u_.data(), q_.data(), static_cast<mp_size_t>(qs), s1_.data(),
            static_cast<mp_size_t>(s1n));
  } else {
    mpn_mul(u_.data(), s1_.data(), static_cast<mp_size_t>(s1n), q_.data(),
            static_cast<mp_size_t>(qs));
  }
  std::size_t un = qs + s1n;
  const std::size_t s0n = normalized(s0_.data(), sn_);
  if (s0n > 0) {
    const mp_limb_t carry = mpn_add(u_.data(), u_.data(), static_cast<mp_size_t>(un), s0_.data(),
                                    static_cast<mp_size_t>(s0n));
    u_[un] = carry;
    ++un;
  }
  un = normalized(u_.data(), un);
  std::swap(s0_, s1_);
  std::swap(s1_, u_);
  std::fill(s0_.begin() + static_cast<std::ptrdiff_t>(s1n), s0_.begin() + static_cast<std::ptrdiff_t>(un), 0);
  sn_ = un;
  s0_negative_ = !s0_negative_;
  ++steps_;
}

void Euclid::step() {
  std::uint64_t x, y, floor;
  const bool exact = n_ == 1;
  if (exact) {
    x = r0_[0];
    y = r1_[0];
    floor = bn_ > 0 ? bound_[0] : 0;
  } else {
    const std::size_t shift = n_ * kLimbBits - static_cast<std::size_t>(__builtin_clzll(r0_[n_ - 1])) - kLimbBits;
    x = bits_at(r0_.data(), n_, shift);
    y = bits_at(r1_.data(), n_, shift);
    floor = bits_at(bound_.data(), bn_, shift);
  }
  const LehmerSteps m = lehmer_steps(x, y, exact, floor);
  if (m.steps == 0) {
    divide_once();
    return;
  }
  const bool odd = (m.steps & 1) != 0;
  // Remainders: even (a r0 - b r1, d r1 - c r0), odd (b r1 - a r0, c r0 - d r1).
  if (odd) {
    mul_sub(t_.data(), r1_.data(), m.b, r0_.data(), m.a, n_);
    mul_sub(u_.data(), r0_.data(), m.c, r1_.data(), m.d, n_);
  } else {
    mul_sub(t_.data(), r0_.data(), m.a, r1_.data(), m.b, n_);
    mul_sub(u_.data(), r1_.data(), m.d, r0_.data(), m.c, n_);
  }
  std::swap(r0_, t_);
  std::swap(r1_, u_);
  n_ = normalized(r0_.data(), n_);
  // Cofactors of alternating sign: their magnitudes add.
  mul_add(t_.data(), s0_.data(), m.a, s1_.data(), m.b, sn_);
  mul_add(u_.data(), s0_.data(), m.c, s1_.data(), m.d, sn_);
  std::swap(s0_, t_);
  std::swap(s1_, u_);
  if (s0_[sn_] != 0 || s1_[sn_] != 0) ++sn_;
  if (odd) s0_negative_ = !s0_negative_;
  steps_ += m.steps;
}

void Euclid::run() {
  while (r1_above_bound()) step();
}

void Euclid::store(mpz_class& out, const mp_limb_t* limbs, std::size_t n, bool negative) {
  n = normalized(limbs, n);
  mp_limb_t* w = mpz_limbs_write(out.get_mpz_t(), static_cast<mp_size_t>(std::max<std::size_t>(n, 1)));
  std::copy_n(limbs, n, w);
  const auto size = static_cast<mp_size_t>(n);
  mpz_limbs_finish(out.get_mpz_t(), negative ? -size : size);
}

void Euclid::gcdext(mpz_class& g, mpz_class& s, const mpz_class& x, const mpz_class& y) {
  const int x_sign = sgn(x);
  if (sgn(y) == 0) {
    mpz_abs(g.get_mpz_t(), x.get_mpz_t());
    s = x_sign;
    return;
  }
  // On (|y|, |x| mod |y|): s relative to |x| is the cofactor of the last
  // non-zero remainder, which Euclid's bounds keep below |y| / 2g but for
  // |y| = 2g (then |x| mod |y| = g and s = 1, as wanted).
  mpz_tdiv_r(rem_.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
  mpz_abs(rem_.get_mpz_t(), rem_.get_mpz_t());
  mpz_abs(g.get_mpz_t(), y.get_mpz_t());  // only a view of |y| until the end
  static const mpz_class zero;
  load(g, rem_, zero);
  run();
  store(g, r0_.data(), n_, false);
  store(s, s0_.data(), sn_, s0_negative_ != (x_sign < 0));
}

void Euclid::partial(const mpz_class& x, const mpz_class& y, const mpz_class& bound,
                     mpz_class& r0, mpz_class& r1, mpz_class& s0, mpz_class& s1, long& steps) {
  load(x, y, bound);
  run();
  store(r0, r0_.data(), n_, false);
  store(r1, r1_.data(), n_, false);
  store(s0, s0_.data(), sn_, s0_negative_);
  store(s1, s1_.data(), sn_, !s0_negative_);
  steps = steps_;
}

}  // namespace morv::vdf
