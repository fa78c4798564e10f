#pragma once
// Binary quadratic forms of one negative discriminant and the class-group
// operations on them. Internal to morv_vdf (it exposes GMP); callers outside
// the library use vdf.hpp.
//
// Every operation that returns a form returns it reduced and normalised
// (|b| <= a <= c, and b >= 0 when |b| == a or a == c), so that equal classes
// have equal forms and therefore equal encodings.
//
// Thread-safety: a ClassGroup holds scratch integers and is used by one
// thread at a time; Form values are plain data.

#include <gmpxx.h>

#include "morv/vdf/xgcd.hpp"

namespace morv::vdf {

struct Form {
  mpz_class a;
  mpz_class b;
  mpz_class c;

  friend bool operator==(const Form& x, const Form& y) {
    return x.a == y.a && x.b == y.b && x.c == y.c;
  }
};

class ClassGroup {
 public:
  // `discriminant` must be negative and 1 mod 4.
  explicit ClassGroup(const mpz_class& discriminant);

  const mpz_class& discriminant() const { return d_; }

  // (1, 1, (1 - D) / 4).
  Form identity() const;
  // (2, 1, (1 - D) / 8), reduced; requires D = 1 mod 8.
  Form generator() const;
  // The form with first coefficient a and middle b, c derived from D; none
  // (a == 0 in the result) when b^2 - D is not a multiple of 4a.
  Form from_ab(const mpz_class& a, const mpz_class& b) const;

  // True when b^2 - 4ac equals D and a > 0.
  bool is_valid(const Form& f) const;
  static bool is_reduced(const Form& f);

  // Brings b into (-a, a] without changing the class.
  void normalize(Form& f);
  // Reduces a positive-definite form of this discriminant in place.
  void reduce(Form& f);

  // Composition after Cohen, Algorithm 5.4.7: the plain reference.
  void compose_reference(Form& out, const Form& f1, const Form& f2);
  // Composition by NUCOMP (partially reduced on the way); falls back to the
  // reference composition when the first coefficients share a factor.
  void compose(Form& out, const Form& f1, const Form& f2);
  // Squaring in place by NUDUPL.
  void square(Form& f);
  Form inverse(const Form& f);

  // base^e for e >= 0.
  void pow(Form& out, const Form& base, const mpz_class& e);
  // f1^e1 * f2^e2 for e1, e2 >= 0, sharing the squarings (Shamir's trick).
  void multi_pow(Form& out, const Form& f1, const mpz_class& e1, const Form& f2,
                 const mpz_class& e2);

 private:
  // Runs the partial extended Euclidean algorithm on 0 <= r1 < r0 until the
  // remainder falls to L or below; leaves the cofactors in pe_*.
  void partial_euclid(const mpz_class& r0, const mpz_class& r1);

  mpz_class d_;
  mpz_class l_;  // floor(|D / 4|^(1/4)): where NUCOMP and NUDUPL stop reducing
  // Scratch for reduction, composition and squaring (no allocation per call
  // once the integers have grown).
  mpz_class r_, s_, t0_, t1_, t2_, t3_, t4_, t5_, t6_, t7_, t8_;
  mpz_class pe_v_, pe_d_, pe_v2_, pe_v3_, pe_q_, pe_t_;
  long pe_z_ = 0;
  Euclid euclid_;
  Form tmp_, tmp2_;
};

}  // namespace morv::vdf
