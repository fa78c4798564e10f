#pragma once
// Short Weierstrass curves y^2 = x^3 + b over Fp (G1) and Fp2 (G2), generic in
// the coordinate field. Jacobian coordinates (x = X/Z^2, y = Y/Z^3, identity
// Z = 0) for public data, where speed matters and branches are harmless;
// homogeneous projective coordinates with complete formulas (Renes, Costello
// and Batina 2016, a = 0) for secret scalars, where nothing may branch.
// Internal to the signature library.

#include <cstdint>
#include <span>
#include <vector>

#include "baseline/fp2.hpp"

namespace morv::bls_baseline::detail {

template <class F>
struct CurveB;
template <>
struct CurveB<Fp> {
  // 4 in Montgomery form.
  static constexpr Fp b{{0xaa270000000cfff3ULL, 0x53cc0032fc34000aULL, 0x478fe97a6b0a807fULL,
                         0xb1d37ebee6ba24d7ULL, 0x8ec9733bbf78ab2fULL, 0x09d645513d83de7eULL}};
};
template <>
struct CurveB<Fp2> {
  // 4(1 + i) in Montgomery form: the twist.
  static constexpr Fp2 b{CurveB<Fp>::b, CurveB<Fp>::b};
};

template <class F>
struct Affine {
  F x{}, y{};
  bool infinity = true;
};

template <class F>
struct Jacobian {
  F x{}, y{}, z{};  // z == 0 is the identity
};

template <class F>
struct Projective {
  F x{}, y{}, z{};  // (0 : 1 : 0) is the identity
};

template <class F>
F one();
template <>
inline Fp one<Fp>() {
  return kFpOne;
}
template <>
inline Fp2 one<Fp2>() {
  return kFp2One;
}

template <class F>
bool is_on_curve(const Affine<F>& p) {
  if (p.infinity) return true;
  return square(p.y) == square(p.x) * p.x + CurveB<F>::b;
}

template <class F>
Jacobian<F> to_jacobian(const Affine<F>& p) {
  if (p.infinity) return Jacobian<F>{};
  return {p.x, p.y, one<F>()};
}

template <class F>
bool is_identity(const Jacobian<F>& p) {
  return is_zero(p.z);
}

template <class F>
Jacobian<F> neg(const Jacobian<F>& p) {
  return {p.x, -p.y, p.z};
}

template <class F>
Affine<F> neg(const Affine<F>& p) {
  return {p.x, -p.y, p.infinity};
}

template <class F>
Jacobian<F> dbl(const Jacobian<F>& p) {
  // dbl-2009-l
  F a = square(p.x);
  F b = square(p.y);
  F c = square(b);
  F d = dbl(square(p.x + b) - a - c);
  F e = dbl(a) + a;
  F f = square(e);
  F x3 = f - dbl(d);
  F c8 = dbl(dbl(dbl(c)));
  F y3 = e * (d - x3) - c8;
  F z3 = dbl(p.y * p.z);
  return {x3, y3, z3};
}

template <class F>
Jacobian<F> add(const Jacobian<F>& p, const Jacobian<F>& q) {
  // add-2007-bl, with the exceptional cases handled by branches.
  if (is_identity(p)) return q;
  if (is_identity(q)) return p;
  F z1z1 = square(p.z);
  F z2z2 = square(q.z);
  F u1 = p.x * z2z2;
  F u2 = q.x * z1z1;
  F s1 = p.y * q.z * z2z2;
  F s2 = q.y * p.z * z1z1;
  F h = u2 - u1;
  F rr = dbl(s2 - s1);
  if (is_zero(h)) {
    if (is_zero(rr)) return dbl(p);
    return Jacobian<F>{};
  }
  F i = square(dbl(h));
  F j = h * i;
  F v = u1 * i;
  F x3 = square(rr) - j - dbl(v);
  F y3 = rr * (v - x3) - dbl(s1 * j);
  F z3 = (square(p.z + q.z) - z1z1 - z2z2) * h;
  return {x3, y3, z3};
}

template <class F>
Jacobian<F> add(const Jacobian<F>& p, const Affine<F>& q) {
  // madd-2007-bl
  if (q.infinity) return p;
  if (is_identity(p)) return to_jacobian(q);
  F z1z1 = square(p.z);
  F u2 = q.x * z1z1;
  F s2 = q.y * p.z * z1z1;
  F h = u2 - p.x;
  F rr = dbl(s2 - p.y);
  if (is_zero(h)) {
    if (is_zero(rr)) return dbl(p);
    return Jacobian<F>{};
  }
  F hh = square(h);
  F i = dbl(dbl(hh));
  F j = h * i;
  F v = p.x * i;
  F x3 = square(rr) - j - dbl(v);
  F y3 = rr * (v - x3) - dbl(p.y * j);
  F z3 = square(p.z + h) - z1z1 - hh;
  return {x3, y3, z3};
}

template <class F>
bool equal(const Jacobian<F>& p, const Jacobian<F>& q) {
  bool pi = is_identity(p), qi = is_identity(q);
  if (pi || qi) return pi == qi;
  F z1z1 = square(p.z);
  F z2z2 = square(q.z);
  if (!(p.x * z2z2 == q.x * z1z1)) return false;
  return p.y * q.z * z2z2 == q.y * p.z * z1z1;
}

template <class F>
Affine<F> to_affine(const Jacobian<F>& p) {
  if (is_identity(p)) return Affine<F>{};
  F zi = inverse(p.z);
  F zi2 = square(zi);
  return {p.x * zi2, p.y * zi2 * zi, false};
}

// Converts many points with one field inversion (Montgomery's trick).
template <class F>
std::vector<Affine<F>> batch_to_affine(std::span<const Jacobian<F>> points) {
  std::vector<Affine<F>> out(points.size());
  // prefix[i] = product of the non-zero z of points[0..i).
  std::vector<F> prefix(points.size() + 1);
  prefix[0] = one<F>();
  for (std::size_t i = 0; i < points.size(); ++i) {
    prefix[i + 1] = is_identity(points[i]) ? prefix[i] : prefix[i] * points[i].z;
  }
  F inv = inverse(prefix[points.size()]);  // inverse of the running product
  for (std::size_t i = points.size(); i-- > 0;) {
    if (is_identity(points[i])) continue;  // out[i] stays the identity
    F zi = inv * prefix[i];
    inv = inv * points[i].z;
    F zi2 = square(zi);
    out[i] = {points[i].x * zi2, points[i].y * zi2 * zi, false};
  }
  return out;
}

// [k]p for a public scalar k given as little-endian 64-bit limbs.
template <class F>
Jacobian<F> mul_vartime(const Jacobian<F>& p, std::span<const std::uint64_t> k) {
  Jacobian<F> acc{};
  for (std::size_t limb = k.size(); limb-- > 0;) {
    for (int bit = 63; bit >= 0; --bit) {
      if (!is_identity(acc)) acc = dbl(acc);
      if ((k[limb] >> bit) & 1) acc = add(acc, p);
    }
  }
  return acc;
}

// ---- complete formulas, constant time ----

template <class F>
Projective<F> to_projective(const Affine<F>& p) {
  Projective<F> r{p.x, p.y, one<F>()};
  Projective<F> id{F{}, one<F>(), F{}};
  return {select(r.x, id.x, p.infinity), select(r.y, id.y, p.infinity), select(r.z, id.z, p.infinity)};
}

template <class F>
F times12(const F& a) {
  F t = dbl(a) + a;  // 3a
  return dbl(dbl(t));
}

// a * 3b, with additions: 3b = 12 on E and 12(1 + i) on the twist.
inline Fp mul_b3(const Fp& a) { return times12(a); }
inline Fp2 mul_b3(const Fp2& a) { return times12(mul_by_xi(a)); }

template <class F>
Projective<F> add(const Projective<F>& p, const Projective<F>& q) {
  F t0 = p.x * q.x;
  F t1 = p.y * q.y;
  F t2 = p.z * q.z;
  F t3 = (p.x + p.y) * (q.x + q.y);
  F t4 = t0 + t1;
  t3 = t3 - t4;
  t4 = (p.y + p.z) * (q.y + q.z);
  F x3 = t1 + t2;
  t4 = t4 - x3;
  x3 = (p.x + p.z) * (q.x + q.z);
  F y3 = t0 + t2;
  y3 = x3 - y3;
  x3 = t0 + t0;
  t0 = x3 + t0;
  t2 = mul_b3(t2);
  F z3 = t1 + t2;
  t1 = t1 - t2;
  y3 = mul_b3(y3);
  x3 = t4 * y3;
  t2 = t3 * t1;
  x3 = t2 - x3;
  y3 = y3 * t0;
  t1 = t1 * z3;
  y3 = t1 + y3;
  t0 = t0 * t3;
  z3 = z3 * t4;
  z3 = z3 + t0;
  return {x3, y3, z3};
}

template <class F>
Projective<F> dbl(const Projective<F>& p) {
  F t0 = square(p.y);
  F z3 = dbl(dbl(dbl(t0)));
  F t1 = p.y * p.z;
  F t2 = mul_b3(square(p.z));
  F x3 = t2 * z3;
  F y3 = t0 + t2;
  z3 = t1 * z3;
  t1 = t2 + t2;
  t2 = t1 + t2;
  t0 = t0 - t2;
  y3 = t0 * y3;
  y3 = x3 + y3;
  t1 = p.x * p.y;
  x3 = t0 * t1;
  x3 = dbl(x3);
  return {x3, y3, z3};
}

template <class F>
Projective<F> select(const Projective<F>& a, const Projective<F>& b, bool flag) {
  return {select(a.x, b.x, flag), select(a.y, b.y, flag), select(a.z, b.z, flag)};
}

// [k]p for a secret scalar k (big-endian bytes): fixed 4-bit windows, a table
// read in full at every step, complete formulas; no branch or address depends
// on k.
template <class F>
Projective<F> mul_consttime(const Affine<F>& p, std::span<const std::uint8_t> k_be) {
  Projective<F> table[16];
  table[0] = Projective<F>{F{}, one<F>(), F{}};
  table[1] = to_projective(p);
  for (int i = 2; i < 16; ++i) table[i] = add(table[i - 1], table[1]);
  Projective<F> acc = table[0];
  for (std::uint8_t byte : k_be) {
    for (int half = 1; half >= 0; --half) {
      acc = dbl(dbl(dbl(dbl(acc))));
      unsigned nibble = (byte >> (4 * half)) & 0xf;
      Projective<F> pick = table[0];
      for (unsigned j = 1; j < 16; ++j) pick = select(pick, table[j], j == nibble);
      acc = add(acc, pick);
    }
  }
  return acc;
}

template <class F>
Affine<F> to_affine(const Projective<F>& p) {
  if (is_zero(p.z)) return Affine<F>{};
  F zi = inverse(p.z);
  return {p.x * zi, p.y * zi, false};
}

}  // namespace morv::bls_baseline::detail
