#include "morv/vdf/primality.hpp"

#include <vector>

#include "morv/vdf/small_primes.hpp"

namespace morv::vdf {

bool is_strong_probable_prime_base2(const mpz_class& n) {
  const mpz_class n_minus_1 = n - 1;
  const mp_bitcnt_t s = mpz_scan1(n_minus_1.get_mpz_t(), 0);
  mpz_class d;
  mpz_fdiv_q_2exp(d.get_mpz_t(), n_minus_1.get_mpz_t(), s);
  mpz_class x;
  const mpz_class two = 2;
  mpz_powm(x.get_mpz_t(), two.get_mpz_t(), d.get_mpz_t(), n.get_mpz_t());
  if (x == 1 || x == n_minus_1) return true;
  for (mp_bitcnt_t r = 1; r < s; ++r) {
    mpz_powm_ui(x.get_mpz_t(), x.get_mpz_t(), 2, n.get_mpz_t());
    if (x == n_minus_1) return true;
    if (x == 1) return false;
  }
  return false;
}

namespace {

// x / 2 mod n for odd n, with 0 <= x < n.
void half_mod(mpz_class& x, const mpz_class& n) {
  if (mpz_odd_p(x.get_mpz_t())) x += n;
  mpz_fdiv_q_2exp(x.get_mpz_t(), x.get_mpz_t(), 1);
}

}  // namespace

bool is_strong_lucas_probable_prime(const mpz_class& n) {
  // A square has no D with (D/n) = -1; the search below would not end.
  if (mpz_perfect_square_p(n.get_mpz_t())) return false;
  // Selfridge: the first D in 5, -7, 9, -11, ... with Jacobi (D/n) = -1.
  long dval = 5;
  for (;;) {
    const mpz_class dz = dval;
    const int j = mpz_jacobi(dz.get_mpz_t(), n.get_mpz_t());
    if (j == -1) break;
    if (j == 0 && mpz_cmpabs(dz.get_mpz_t(), n.get_mpz_t()) != 0) return false;  // a factor of n
    dval = dval > 0 ? -(dval + 2) : -dval + 2;
  }
  // P = 1, Q = (1 - D) / 4.
  const mpz_class dz = dval;
  mpz_class q = (1 - dz) / 4;
  mpz_fdiv_r(q.get_mpz_t(), q.get_mpz_t(), n.get_mpz_t());
  mpz_class dmod = dz;
  mpz_fdiv_r(dmod.get_mpz_t(), dmod.get_mpz_t(), n.get_mpz_t());

  const mpz_class n_plus_1 = n + 1;
  const mp_bitcnt_t s = mpz_scan1(n_plus_1.get_mpz_t(), 0);
  mpz_class d;
  mpz_fdiv_q_2exp(d.get_mpz_t(), n_plus_1.get_mpz_t(), s);

  // U_k, V_k and Q^k for k running through the leading bits of d.
  mpz_class u = 1, v = 1, qk = q, t;
  for (long i = static_cast<long>(mpz_sizeinbase(d.get_mpz_t(), 2)) - 2; i >= 0; --i) {
    // k -> 2k: U = U V, V = V^2 - 2 Q^k, Q^k = (Q^k)^2.
    u = u * v;
    mpz_fdiv_r(u.get_mpz_t(), u.get_mpz_t(), n.get_mpz_t());
    v = v * v - 2 * qk;
    mpz_fdiv_r(v.get_mpz_t(), v.get_mpz_t(), n.get_mpz_t());
    qk = qk * qk;
    mpz_fdiv_r(qk.get_mpz_t(), qk.get_mpz_t(), n.get_mpz_t());
    if (mpz_tstbit(d.get_mpz_t(), static_cast<mp_bitcnt_t>(i))) {
      // k -> k + 1: U = (U + V) / 2, V = (D U + V) / 2, Q^k = Q^k Q.
      t = u + v;
      mpz_fdiv_r(t.get_mpz_t(), t.get_mpz_t(), n.get_mpz_t());
      half_mod(t, n);
      v = dmod * u + v;
      mpz_fdiv_r(v.get_mpz_t(), v.get_mpz_t(), n.get_mpz_t());
      half_mod(v, n);
      u = t;
      qk = qk * q;
      mpz_fdiv_r(qk.get_mpz_t(), qk.get_mpz_t(), n.get_mpz_t());
    }
  }
  if (u == 0 || v == 0) return true;
  for (mp_bitcnt_t r = 1; r < s; ++r) {
    v = v * v - 2 * qk;
    mpz_fdiv_r(v.get_mpz_t(), v.get_mpz_t(), n.get_mpz_t());
    if (v == 0) return true;
    qk = qk * qk;
    mpz_fdiv_r(qk.get_mpz_t(), qk.get_mpz_t(), n.get_mpz_t());
  }
  return false;
}

bool is_probable_prime(const mpz_class& n) {
  if (n < 2) return false;
  for (unsigned p : small_primes()) {
    if (n == p) return true;
    if (mpz_divisible_ui_p(n.get_mpz_t(), p)) return false;
  }
  if (n == 2) return true;
  if (mpz_even_p(n.get_mpz_t())) return false;
  return is_strong_probable_prime_base2(n) && is_strong_lucas_probable_prime(n);
}

}  // namespace morv::vdf
