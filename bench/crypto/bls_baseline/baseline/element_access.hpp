#pragma once
// Library-internal access to the points inside the public value types.

#include "baseline/elements.hpp"
#include "baseline/scalar.hpp"

namespace morv::bls_baseline {

struct ElementAccess {
  static G1Element g1(const detail::G1Affine& p);
  static G2Element g2(const detail::G2Affine& p);
  static GTElement gt(const detail::Fp12& v) {
    GTElement e;
    e.value_ = v;
    return e;
  }
  static PrivateKey private_key(const detail::Scalar& s) { return PrivateKey(s); }

  // The point, or nothing when the element is not valid (malformed, or
  // outside the subgroup).
  static bool valid_point(const G1Element& e, detail::G1Affine& out) { return e.valid_point(out); }
  static bool valid_point(const G2Element& e, detail::G2Affine& out) { return e.valid_point(out); }
  static const detail::Fp12& value(const GTElement& e) { return e.value_; }
};

}  // namespace morv::bls_baseline
