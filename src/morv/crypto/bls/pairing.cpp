#include "morv/crypto/bls/pairing.hpp"

#include <array>
#include <bit>
#include <vector>

namespace morv::bls::detail {
namespace {

// The running point T of a Miller loop on the twist, homogeneous projective
// (x = X/Z, y = Y/Z).
struct LoopPoint {
  Fp2 x, y, z;
};

// A line through T evaluated at P and multiplied by w^3 and an Fp2 factor
// (both vanish in the final exponentiation): l0 + l1*v + l4*v*w.
struct Line {
  Fp2 l0, l1, l4;
};

Fp2 mul_by_3b(const Fp2& a) {
  // 3b' = 12(1 + i).
  Fp2 t = mul_by_xi(a);
  Fp2 t4 = dbl(dbl(t));
  return t4 + dbl(t4);
}

// T = 2T; the tangent at T (Costello, Lange and Naehrig 2010).
Line doubling_step(LoopPoint& t, const G1Affine& p) {
  Fp2 a = halve(t.x * t.y);
  Fp2 b = square(t.y);
  Fp2 c = square(t.z);
  Fp2 e = mul_by_3b(c);
  Fp2 f = e + dbl(e);
  Fp2 g = halve(b + f);
  Fp2 h = square(t.y + t.z) - (b + c);  // 2YZ
  Fp2 x2 = square(t.x);
  Fp2 e2 = square(e);
  Line line{e - b, (x2 + dbl(x2)) * p.x, -(h * p.y)};
  t.x = a * (b - f);
  t.y = square(g) - (e2 + dbl(e2));
  t.z = b * h;
  return line;
}

// T = T + Q; the line through T and Q.
Line addition_step(LoopPoint& t, const G2Affine& q, const G1Affine& p) {
  Fp2 theta = t.y - q.y * t.z;
  Fp2 lambda = t.x - q.x * t.z;
  Fp2 c = square(theta);
  Fp2 d = square(lambda);
  Fp2 e = lambda * d;
  Fp2 f = t.z * c;
  Fp2 g = t.x * d;
  Fp2 h = e + f - dbl(g);
  Line line{theta * q.x - lambda * q.y, -(theta * p.x), lambda * p.y};
  t.x = lambda * h;
  t.y = theta * (g - h) - e * t.y;
  t.z = t.z * e;
  return line;
}

// The Miller loop of many pairs with T kept affine: each step finds the
// slopes of all pairs with one inversion (Montgomery's trick), which costs
// less than the projective formulas' extra squarings once there are enough
// pairs. Each line is divided by y_P, a factor in Fp that the final
// exponentiation removes, so that its vw coefficient is 1:
// (lambda x_T - y_T)/y_P + (-lambda x_P/y_P) v + v w.
constexpr std::size_t kAffineLoopFrom = 16;

struct AffineLoopPoint {
  Fp2 x, y;            // T
  Fp y_inv;            // 1/y_P
  Fp minus_x_over_y;   // -x_P/y_P
};

// f * (l0 + l1 v + v w).
Fp12 mul_by_unit_line(const Fp12& f, const Fp2& l0, const Fp2& l1) {
  Fp6 t0 = mul_by_01(f.c0, l0, l1);
  Fp6 t1 = mul_by_v(f.c1);
  Fp6 c1 = mul_by_01(f.c0 + f.c1, l0, l1 + kFp2One) - t0 - t1;
  return {t0 + mul_by_v(t1), c1};
}

// Replaces every d[i] by its inverse with one inversion; false when one is
// zero (d is then left as it was). prefix is scratch of the same size.
template <class F>
bool invert_all(std::vector<F>& d, std::vector<F>& prefix) {
  std::size_t n = d.size();
  prefix[0] = d[0];
  for (std::size_t i = 1; i < n; ++i) prefix[i] = prefix[i - 1] * d[i];
  if (is_zero(prefix[n - 1])) return false;
  F inv = inverse_vartime(prefix[n - 1]);
  for (std::size_t i = n - 1; i > 0; --i) {
    F di = inv * prefix[i - 1];
    inv = inv * d[i];
    d[i] = di;
  }
  d[0] = inv;
  return true;
}

// The line through T with slope lambda, times f, and T moved to the line's
// third point with the other (x_other = x_T for a doubling).
void affine_step(Fp12& f, AffineLoopPoint& t, const Fp2& lambda, const Fp2& x_other) {
  Fp2 l0 = (lambda * t.x - t.y) * t.y_inv;
  Fp2 l1 = lambda * t.minus_x_over_y;
  Fp2 x3 = square(lambda) - t.x - x_other;
  t.y = lambda * (t.x - x3) - t.y;
  t.x = x3;
  f = mul_by_unit_line(f, l0, l1);
}

// False when a slope has a zero denominator, which points of the order-r
// subgroups never give; the caller then runs the projective loop.
bool miller_loop_affine(std::span<const std::pair<G1Affine, G2Affine>> pairs, Fp12& out) {
  std::size_t n = pairs.size();
  std::vector<Fp> y_inv(n), scratch(n);
  for (std::size_t j = 0; j < n; ++j) y_inv[j] = pairs[j].first.y;
  if (!invert_all(y_inv, scratch)) return false;
  std::vector<AffineLoopPoint> ts(n);
  for (std::size_t j = 0; j < n; ++j) {
    ts[j] = {pairs[j].second.x, pairs[j].second.y, y_inv[j], -(pairs[j].first.x * y_inv[j])};
  }
  std::vector<Fp2> d(n), prefix(n);
  Fp12 f = kFp12One;
  bool first = true;
  for (int bit = 62; bit >= 0; --bit) {
    if (!first) f = square(f);
    first = false;
    for (std::size_t j = 0; j < n; ++j) d[j] = dbl(ts[j].y);
    if (!invert_all(d, prefix)) return false;
    for (std::size_t j = 0; j < n; ++j) {
      Fp2 x2 = square(ts[j].x);
      affine_step(f, ts[j], (x2 + dbl(x2)) * d[j], ts[j].x);
    }
    if ((kCurveZAbs >> bit) & 1) {
      for (std::size_t j = 0; j < n; ++j) d[j] = pairs[j].second.x - ts[j].x;
      if (!invert_all(d, prefix)) return false;
      for (std::size_t j = 0; j < n; ++j) {
        affine_step(f, ts[j], (pairs[j].second.y - ts[j].y) * d[j], pairs[j].second.x);
      }
    }
  }
  out = conjugate(f);
  return true;
}

// f^|z| for f in the cyclotomic subgroup, by square-and-multiply.
Fp12 cyclotomic_pow_z_abs_plain(const Fp12& f) {
  Fp12 acc = f;
  for (int bit = 62; bit >= 0; --bit) {
    acc = cyclotomic_square(acc);
    if ((kCurveZAbs >> bit) & 1) acc = acc * f;
  }
  return acc;
}

// The same with compressed squarings: f^(2^i) for the six bits i of |z|,
// recovered together, then multiplied.
Fp12 cyclotomic_pow_z_abs(const Fp12& f) {
  constexpr int kBits = std::popcount(kCurveZAbs);
  static_assert((kCurveZAbs & 1) == 0);
  std::array<Fp12Compressed, kBits> powers;
  Fp12Compressed c = compress(f);
  int k = 0;
  for (int bit = 1; bit < 64; ++bit) {
    c = compressed_square(c);
    if ((kCurveZAbs >> bit) & 1) powers[k++] = c;
  }
  std::array<Fp12, kBits> full;
  // h0 = 0 has no recovery; it comes with degenerate values such as 1.
  if (!decompress(powers, full)) return cyclotomic_pow_z_abs_plain(f);
  Fp12 acc = full[0];
  for (int i = 1; i < kBits; ++i) acc = acc * full[i];
  return acc;
}

// f^z; z is negative and the inverse in the cyclotomic subgroup is the
// conjugate.
Fp12 pow_z(const Fp12& f) { return conjugate(cyclotomic_pow_z_abs(f)); }

}  // namespace

Fp12 miller_loop(std::span<const std::pair<G1Affine, G2Affine>> pairs) {
  std::vector<std::pair<G1Affine, G2Affine>> active;
  std::vector<LoopPoint> ts;
  for (const auto& pq : pairs) {
    if (pq.first.infinity || pq.second.infinity) continue;
    active.push_back(pq);
    ts.push_back({pq.second.x, pq.second.y, kFp2One});
  }
  Fp12 f = kFp12One;
  if (active.empty()) return f;
  if (active.size() >= kAffineLoopFrom && miller_loop_affine(active, f)) return f;
  bool first = true;
  for (int bit = 62; bit >= 0; --bit) {
    if (!first) f = square(f);
    first = false;
    for (std::size_t j = 0; j < active.size(); ++j) {
      Line l = doubling_step(ts[j], active[j].first);
      f = mul_by_line(f, l.l0, l.l1, l.l4);
    }
    if ((kCurveZAbs >> bit) & 1) {
      for (std::size_t j = 0; j < active.size(); ++j) {
        Line l = addition_step(ts[j], active[j].second, active[j].first);
        f = mul_by_line(f, l.l0, l.l1, l.l4);
      }
    }
  }
  // z < 0: f_{z,Q} = 1 / f_{|z|,Q} up to factors the final exponentiation
  // removes, and the inverse there is the conjugate.
  return conjugate(f);
}

Fp12 final_exponentiation(const Fp12& f) {
  // Easy part: f^((p^6 - 1)(p^2 + 1)) lands in the cyclotomic subgroup.
  Fp12 t = conjugate(f) * inverse_vartime(f);
  t = frobenius2(t) * t;
  // Hard part: 3(p^4 - p^2 + 1)/r = (z - 1)^2 (z + p)(z^2 + p^2 - 1) + 3.
  Fp12 a = pow_z(t) * conjugate(t);                         // t^(z-1)
  a = pow_z(a) * conjugate(a);                              // t^((z-1)^2)
  Fp12 b = pow_z(a) * frobenius(a);                         // ^(z + p)
  Fp12 c = pow_z(pow_z(b)) * frobenius2(b) * conjugate(b);  // ^(z^2 + p^2 - 1)
  return c * cyclotomic_square(t) * t;
}

}  // namespace morv::bls::detail
