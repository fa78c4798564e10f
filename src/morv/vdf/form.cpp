#include "morv/vdf/form.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace morv::vdf {

namespace {
int cmpabs(const mpz_class& x, const mpz_class& y) {
  return mpz_cmpabs(x.get_mpz_t(), y.get_mpz_t());
}
}  // namespace

ClassGroup::ClassGroup(const mpz_class& discriminant) : d_(discriminant) {
  if (sgn(d_) >= 0 || mpz_fdiv_ui(d_.get_mpz_t(), 4) != 1) {
    throw std::invalid_argument("class group discriminant must be negative and 1 mod 4");
  }
  mpz_class quarter = -d_;
  mpz_fdiv_q_2exp(quarter.get_mpz_t(), quarter.get_mpz_t(), 2);
  mpz_root(l_.get_mpz_t(), quarter.get_mpz_t(), 4);
}

Form ClassGroup::identity() const {
  Form f{1, 1, 0};
  f.c = (1 - d_) / 4;
  return f;
}

Form ClassGroup::generator() const {
  if (mpz_fdiv_ui(d_.get_mpz_t(), 8) != 1) {
    throw std::invalid_argument("the generator needs a discriminant 1 mod 8");
  }
  Form f{2, 1, 0};
  f.c = (1 - d_) / 8;
  if (f.c < 2) {  // only for discriminants above -16
    ClassGroup scratch(d_);
    scratch.reduce(f);
  }
  return f;
}

Form ClassGroup::from_ab(const mpz_class& a, const mpz_class& b) const {
  Form f{a, b, 0};
  if (sgn(a) <= 0) return Form{0, 0, 0};
  mpz_class num = b * b - d_;
  mpz_class den = 4 * a;
  if (!mpz_divisible_p(num.get_mpz_t(), den.get_mpz_t())) return Form{0, 0, 0};
  mpz_divexact(f.c.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  return f;
}

bool ClassGroup::is_valid(const Form& f) const {
  if (sgn(f.a) <= 0) return false;
  return f.b * f.b - 4 * f.a * f.c == d_;
}

bool ClassGroup::is_reduced(const Form& f) {
  const int ab = cmpabs(f.b, f.a);
  const int ac = cmp(f.a, f.c);
  if (ab > 0 || ac > 0) return false;
  if ((ab == 0 || ac == 0) && sgn(f.b) < 0) return false;
  return true;
}

void ClassGroup::normalize(Form& f) {
  // Already normal when -a < b <= a.
  if (cmpabs(f.b, f.a) <= 0 && !(sgn(f.b) < 0 && cmpabs(f.b, f.a) == 0)) return;
  // r = floor((a - b) / 2a); (a, b, c) -> (a, b + 2ar, ar^2 + br + c).
  mpz_sub(t0_.get_mpz_t(), f.a.get_mpz_t(), f.b.get_mpz_t());
  mpz_mul_2exp(t1_.get_mpz_t(), f.a.get_mpz_t(), 1);
  mpz_fdiv_q(r_.get_mpz_t(), t0_.get_mpz_t(), t1_.get_mpz_t());
  mpz_mul(t0_.get_mpz_t(), f.a.get_mpz_t(), r_.get_mpz_t());    // ar
  mpz_add(t2_.get_mpz_t(), f.b.get_mpz_t(), t0_.get_mpz_t());   // b + ar
  mpz_addmul(f.c.get_mpz_t(), r_.get_mpz_t(), t2_.get_mpz_t());  // c + r(b + ar)
  mpz_addmul_ui(f.b.get_mpz_t(), t0_.get_mpz_t(), 2);            // b + 2ar
}

void ClassGroup::reduce(Form& f) {
  normalize(f);
  // Each step maps (a, b, c) to the normalised (c, -b, a); a strictly falls.
  while (cmp(f.a, f.c) > 0) {
    // s = floor((c + b) / 2c); new b = 2cs - b; new c = s(cs - b) + a.
    mpz_add(t0_.get_mpz_t(), f.c.get_mpz_t(), f.b.get_mpz_t());
    mpz_mul_2exp(t1_.get_mpz_t(), f.c.get_mpz_t(), 1);
    mpz_fdiv_q(s_.get_mpz_t(), t0_.get_mpz_t(), t1_.get_mpz_t());
    mpz_mul(t0_.get_mpz_t(), f.c.get_mpz_t(), s_.get_mpz_t());  // cs
    mpz_sub(t2_.get_mpz_t(), t0_.get_mpz_t(), f.b.get_mpz_t());  // cs - b
    mpz_add(f.b.get_mpz_t(), t2_.get_mpz_t(), t0_.get_mpz_t());  // 2cs - b
    mpz_mul(t3_.get_mpz_t(), s_.get_mpz_t(), t2_.get_mpz_t());
    mpz_add(t3_.get_mpz_t(), t3_.get_mpz_t(), f.a.get_mpz_t());
    mpz_swap(f.a.get_mpz_t(), f.c.get_mpz_t());
    mpz_swap(f.c.get_mpz_t(), t3_.get_mpz_t());
  }
  if (cmp(f.a, f.c) == 0 && sgn(f.b) < 0) mpz_neg(f.b.get_mpz_t(), f.b.get_mpz_t());
}

void ClassGroup::compose_reference(Form& out, const Form& f1_in, const Form& f2_in) {
  const Form* f1 = &f1_in;
  const Form* f2 = &f2_in;
  if (f1->a > f2->a) std::swap(f1, f2);
  const mpz_class s = (f1->b + f2->b) / 2;
  const mpz_class n = f2->b - s;
  mpz_class y1, d, u, v;
  if (mpz_divisible_p(f2->a.get_mpz_t(), f1->a.get_mpz_t())) {
    y1 = 0;
    d = f1->a;
  } else {
    mpz_gcdext(d.get_mpz_t(), u.get_mpz_t(), v.get_mpz_t(), f2->a.get_mpz_t(), f1->a.get_mpz_t());
    y1 = u;
  }
  mpz_class x2, y2, d1;
  if (mpz_divisible_p(s.get_mpz_t(), d.get_mpz_t())) {
    y2 = -1;
    x2 = 0;
    d1 = d;
  } else {
    mpz_gcdext(d1.get_mpz_t(), u.get_mpz_t(), v.get_mpz_t(), s.get_mpz_t(), d.get_mpz_t());
    x2 = u;
    y2 = -v;
  }
  const mpz_class v1 = f1->a / d1;
  const mpz_class v2 = f2->a / d1;
  mpz_class r = y1 * y2 * n - x2 * f2->c;
  mpz_fdiv_r(r.get_mpz_t(), r.get_mpz_t(), v1.get_mpz_t());
  Form result;
  result.b = f2->b + 2 * v2 * r;
  result.a = v1 * v2;
  result.c = (f2->c * d1 + r * (f2->b + v2 * r)) / v1;
  out = std::move(result);
  reduce(out);
}

void ClassGroup::partial_euclid(const mpz_class& r0, const mpz_class& r1) {
  // Cohen, Sub-algorithm PARTEUCL, on 0 <= r1 < r0: (v, d) and (v2, v3) are
  // the last two remainders with their cofactors relative to r1.
  euclid_.partial(r0, r1, l_, pe_d_, pe_v3_, pe_v_, pe_v2_, pe_z_);
  if (pe_z_ % 2 == 1) {
    mpz_neg(pe_v2_.get_mpz_t(), pe_v2_.get_mpz_t());
    mpz_neg(pe_v3_.get_mpz_t(), pe_v3_.get_mpz_t());
  }
}

void ClassGroup::square(Form& f) {
  // Cohen, Algorithm 5.4.8 (NUDUPL).
  mpz_class& u = t0_;
  mpz_class& d1 = t1_;
  mpz_class& A = t2_;
  mpz_class& B = t3_;
  mpz_class& C = t4_;
  euclid_.gcdext(d1, u, f.b, f.a);
  mpz_divexact(A.get_mpz_t(), f.a.get_mpz_t(), d1.get_mpz_t());
  mpz_divexact(B.get_mpz_t(), f.b.get_mpz_t(), d1.get_mpz_t());
  mpz_mul(C.get_mpz_t(), f.c.get_mpz_t(), u.get_mpz_t());
  mpz_neg(C.get_mpz_t(), C.get_mpz_t());
  // C = -c u mod A in [0, A): the Euclidean steps run on non-negative
  // numbers (from A - C > A / 2 the first quotient is 1 and the rest are
  // those of the symmetric residue).
  mpz_fdiv_r(C.get_mpz_t(), C.get_mpz_t(), A.get_mpz_t());
  partial_euclid(A, C);
  mpz_class& v = pe_v_;
  mpz_class& d = pe_d_;
  mpz_class& v2 = pe_v2_;
  mpz_class& v3 = pe_v3_;
  mpz_class& e = t5_;
  mpz_class& g = t6_;
  if (pe_z_ == 0) {
    // g = (B v3 + c) / d; a' = d^2; c' = v3^2 + g d1; b' = b + (d + v3)^2 - d^2 - v3^2.
    mpz_mul(g.get_mpz_t(), B.get_mpz_t(), v3.get_mpz_t());
    mpz_add(g.get_mpz_t(), g.get_mpz_t(), f.c.get_mpz_t());
    mpz_divexact(g.get_mpz_t(), g.get_mpz_t(), d.get_mpz_t());
    mpz_mul(f.a.get_mpz_t(), d.get_mpz_t(), d.get_mpz_t());
    mpz_mul(f.c.get_mpz_t(), v3.get_mpz_t(), v3.get_mpz_t());
    mpz_add(t7_.get_mpz_t(), d.get_mpz_t(), v3.get_mpz_t());
    mpz_mul(t7_.get_mpz_t(), t7_.get_mpz_t(), t7_.get_mpz_t());
    mpz_add(f.b.get_mpz_t(), f.b.get_mpz_t(), t7_.get_mpz_t());
    mpz_sub(f.b.get_mpz_t(), f.b.get_mpz_t(), f.a.get_mpz_t());
    mpz_sub(f.b.get_mpz_t(), f.b.get_mpz_t(), f.c.get_mpz_t());
    mpz_addmul(f.c.get_mpz_t(), g.get_mpz_t(), d1.get_mpz_t());
  } else {
    // e = (c v + B d) / A; g = (e v2 - B) / v; b' = e v2 + v g.
    mpz_mul(e.get_mpz_t(), f.c.get_mpz_t(), v.get_mpz_t());
    mpz_addmul(e.get_mpz_t(), B.get_mpz_t(), d.get_mpz_t());
    mpz_divexact(e.get_mpz_t(), e.get_mpz_t(), A.get_mpz_t());
    mpz_mul(g.get_mpz_t(), e.get_mpz_t(), v2.get_mpz_t());
    mpz_sub(g.get_mpz_t(), g.get_mpz_t(), B.get_mpz_t());
    mpz_divexact(g.get_mpz_t(), g.get_mpz_t(), v.get_mpz_t());
    mpz_mul(f.b.get_mpz_t(), e.get_mpz_t(), v2.get_mpz_t());
    mpz_addmul(f.b.get_mpz_t(), v.get_mpz_t(), g.get_mpz_t());
    if (cmp(d1, 1) > 0) {
      mpz_mul(f.b.get_mpz_t(), f.b.get_mpz_t(), d1.get_mpz_t());
      mpz_mul(v.get_mpz_t(), v.get_mpz_t(), d1.get_mpz_t());
      mpz_mul(v2.get_mpz_t(), v2.get_mpz_t(), d1.get_mpz_t());
    }
    mpz_mul(f.a.get_mpz_t(), d.get_mpz_t(), d.get_mpz_t());
    mpz_mul(f.c.get_mpz_t(), v3.get_mpz_t(), v3.get_mpz_t());
    mpz_add(t7_.get_mpz_t(), d.get_mpz_t(), v3.get_mpz_t());
    mpz_mul(t7_.get_mpz_t(), t7_.get_mpz_t(), t7_.get_mpz_t());
    mpz_add(f.b.get_mpz_t(), f.b.get_mpz_t(), t7_.get_mpz_t());
    mpz_sub(f.b.get_mpz_t(), f.b.get_mpz_t(), f.a.get_mpz_t());
    mpz_sub(f.b.get_mpz_t(), f.b.get_mpz_t(), f.c.get_mpz_t());
    mpz_addmul(f.a.get_mpz_t(), e.get_mpz_t(), v.get_mpz_t());
    mpz_addmul(f.c.get_mpz_t(), g.get_mpz_t(), v2.get_mpz_t());
  }
  reduce(f);
}

void ClassGroup::compose(Form& out, const Form& f1_in, const Form& f2_in) {
  // Cohen, Algorithm 5.4.9 (NUCOMP), for coprime first coefficients, the
  // case met almost always; the others go to the reference composition.
  const Form* f1 = &f1_in;
  const Form* f2 = &f2_in;
  if (cmp(f1->a, f2->a) < 0) std::swap(f1, f2);
  mpz_class& u = t0_;
  mpz_class& d = t1_;
  euclid_.gcdext(d, u, f2->a, f1->a);
  if (cmp(d, 1) != 0) {
    compose_reference(out, f1_in, f2_in);
    return;
  }
  const mpz_class& a1 = f1->a;
  const mpz_class& a2 = f2->a;
  const mpz_class& b2 = f2->b;
  const mpz_class& c2 = f2->c;
  mpz_class& s = t2_;
  mpz_class& n = t3_;
  mpz_class& A = t4_;
  mpz_add(s.get_mpz_t(), f1->b.get_mpz_t(), f2->b.get_mpz_t());
  mpz_fdiv_q_2exp(s.get_mpz_t(), s.get_mpz_t(), 1);
  mpz_sub(n.get_mpz_t(), f2->b.get_mpz_t(), s.get_mpz_t());
  // A = -u n mod a1, in [0, a1).
  mpz_mul(A.get_mpz_t(), u.get_mpz_t(), n.get_mpz_t());
  mpz_neg(A.get_mpz_t(), A.get_mpz_t());
  mpz_fdiv_r(A.get_mpz_t(), A.get_mpz_t(), a1.get_mpz_t());
  partial_euclid(a1, A);
  mpz_class& v = pe_v_;
  mpz_class& dd = pe_d_;
  mpz_class& v2 = pe_v2_;
  mpz_class& v3 = pe_v3_;
  Form& r = tmp_;
  if (pe_z_ == 0) {
    // No reduction step was taken (dd = a1): Q1 = a2 v3; f = (Q1 + n) / dd;
    // g = (v3 s + c2) / dd; a3 = dd a2; c3 = v3 f + g; b3 = 2 Q1 + b2.
    mpz_class& Q1 = t6_;
    mpz_class& fq = t7_;
    mpz_class& g = t8_;
    mpz_mul(Q1.get_mpz_t(), a2.get_mpz_t(), v3.get_mpz_t());
    mpz_add(fq.get_mpz_t(), Q1.get_mpz_t(), n.get_mpz_t());
    mpz_divexact(fq.get_mpz_t(), fq.get_mpz_t(), dd.get_mpz_t());
    mpz_mul(g.get_mpz_t(), v3.get_mpz_t(), s.get_mpz_t());
    mpz_add(g.get_mpz_t(), g.get_mpz_t(), c2.get_mpz_t());
    mpz_divexact(g.get_mpz_t(), g.get_mpz_t(), dd.get_mpz_t());
    mpz_mul(r.a.get_mpz_t(), dd.get_mpz_t(), a2.get_mpz_t());
    mpz_mul(r.c.get_mpz_t(), v3.get_mpz_t(), fq.get_mpz_t());
    mpz_add(r.c.get_mpz_t(), r.c.get_mpz_t(), g.get_mpz_t());
    mpz_mul_2exp(r.b.get_mpz_t(), Q1.get_mpz_t(), 1);
    mpz_add(r.b.get_mpz_t(), r.b.get_mpz_t(), b2.get_mpz_t());
  } else {
    // b = (a2 dd + n v) / a1; Q1 = b v3; Q2 = Q1 + n; f = Q2 / dd;
    // e = (s dd + c2 v) / a1; Q3 = e v2; Q4 = Q3 - s; g = Q4 / v;
    // a3 = dd b + e v; c3 = v3 f + g v2; b3 = Q1 + Q2 + Q3 + Q4.
    mpz_class& bb = t6_;
    mpz_class& e = t7_;
    mpz_class& Q1 = t8_;
    mpz_class& Q2 = t5_;
    mpz_class& Q3 = pe_q_;
    mpz_class& Q4 = pe_t_;
    mpz_mul(bb.get_mpz_t(), a2.get_mpz_t(), dd.get_mpz_t());
    mpz_addmul(bb.get_mpz_t(), n.get_mpz_t(), v.get_mpz_t());
    mpz_divexact(bb.get_mpz_t(), bb.get_mpz_t(), a1.get_mpz_t());
    mpz_mul(Q1.get_mpz_t(), bb.get_mpz_t(), v3.get_mpz_t());
    mpz_add(Q2.get_mpz_t(), Q1.get_mpz_t(), n.get_mpz_t());
    mpz_mul(e.get_mpz_t(), s.get_mpz_t(), dd.get_mpz_t());
    mpz_addmul(e.get_mpz_t(), c2.get_mpz_t(), v.get_mpz_t());
    mpz_divexact(e.get_mpz_t(), e.get_mpz_t(), a1.get_mpz_t());
    mpz_mul(Q3.get_mpz_t(), e.get_mpz_t(), v2.get_mpz_t());
    mpz_sub(Q4.get_mpz_t(), Q3.get_mpz_t(), s.get_mpz_t());
    // g reuses n, which is no longer needed.
    mpz_class& g = n;
    mpz_divexact(g.get_mpz_t(), Q4.get_mpz_t(), v.get_mpz_t());
    mpz_mul(r.a.get_mpz_t(), dd.get_mpz_t(), bb.get_mpz_t());
    mpz_addmul(r.a.get_mpz_t(), e.get_mpz_t(), v.get_mpz_t());
    mpz_divexact(t0_.get_mpz_t(), Q2.get_mpz_t(), dd.get_mpz_t());  // f
    mpz_mul(r.c.get_mpz_t(), v3.get_mpz_t(), t0_.get_mpz_t());
    mpz_addmul(r.c.get_mpz_t(), g.get_mpz_t(), v2.get_mpz_t());
    mpz_add(r.b.get_mpz_t(), Q1.get_mpz_t(), Q2.get_mpz_t());
    mpz_add(r.b.get_mpz_t(), r.b.get_mpz_t(), Q3.get_mpz_t());
    mpz_add(r.b.get_mpz_t(), r.b.get_mpz_t(), Q4.get_mpz_t());
  }
  reduce(r);
  std::swap(out, r);
}

Form ClassGroup::inverse(const Form& f) {
  Form r{f.a, -f.b, f.c};
  reduce(r);
  return r;
}

void ClassGroup::pow(Form& out, const Form& base, const mpz_class& e) {
  if (sgn(e) < 0) throw std::invalid_argument("negative exponent");
  Form acc = identity();
  for (long i = static_cast<long>(mpz_sizeinbase(e.get_mpz_t(), 2)) - 1; i >= 0; --i) {
    square(acc);
    if (mpz_tstbit(e.get_mpz_t(), static_cast<mp_bitcnt_t>(i))) compose(acc, acc, base);
  }
  out = std::move(acc);
}

void ClassGroup::multi_pow(Form& out, const Form& f1, const mpz_class& e1, const Form& f2,
                           const mpz_class& e2) {
  if (sgn(e1) < 0 || sgn(e2) < 0) throw std::invalid_argument("negative exponent");
  Form both;
  compose(both, f1, f2);
  Form acc = identity();
  const size_t bits =
      std::max(mpz_sizeinbase(e1.get_mpz_t(), 2), mpz_sizeinbase(e2.get_mpz_t(), 2));
  for (long i = static_cast<long>(bits) - 1; i >= 0; --i) {
    square(acc);
    const bool b1 = mpz_tstbit(e1.get_mpz_t(), static_cast<mp_bitcnt_t>(i));
    const bool b2 = mpz_tstbit(e2.get_mpz_t(), static_cast<mp_bitcnt_t>(i));
    if (b1 && b2) {
      compose(acc, acc, both);
    } else if (b1) {
      compose(acc, acc, f1);
    } else if (b2) {
      compose(acc, acc, f2);
    }
  }
  out = std::move(acc);
}

}  // namespace morv::vdf
