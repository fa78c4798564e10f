#include "baseline/pairing.hpp"

#include <vector>

namespace morv::bls_baseline::detail {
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

// f^|z| for f in the cyclotomic subgroup.
Fp12 cyclotomic_pow_z_abs(const Fp12& f) {
  Fp12 acc = f;
  for (int bit = 62; bit >= 0; --bit) {
    acc = cyclotomic_square(acc);
    if ((kCurveZAbs >> bit) & 1) acc = acc * f;
  }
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
  Fp12 t = conjugate(f) * inverse(f);
  t = frobenius2(t) * t;
  // Hard part: 3(p^4 - p^2 + 1)/r = (z - 1)^2 (z + p)(z^2 + p^2 - 1) + 3.
  Fp12 a = pow_z(t) * conjugate(t);                         // t^(z-1)
  a = pow_z(a) * conjugate(a);                              // t^((z-1)^2)
  Fp12 b = pow_z(a) * frobenius(a);                         // ^(z + p)
  Fp12 c = pow_z(pow_z(b)) * frobenius2(b) * conjugate(b);  // ^(z^2 + p^2 - 1)
  return c * cyclotomic_square(t) * t;
}

}  // namespace morv::bls_baseline::detail
