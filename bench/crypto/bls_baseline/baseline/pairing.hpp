#pragma once
// The optimal ate pairing on BLS12-381: Miller loops sharing one accumulator
// and one final exponentiation for a product of pairings. The value computed
// is e(P, Q)^3 (the final exponentiation's hard part uses the multiple
// 3(p^4 - p^2 + 1)/r, which has a short addition chain); it is bilinear and
// non-degenerate like e itself, and all results of this library agree on it.
// Thread-safe (pure functions). Internal to the signature library.

#include <span>
#include <utility>

#include "baseline/fp12.hpp"
#include "baseline/points.hpp"

namespace morv::bls_baseline::detail {

// The product over the pairs of the Miller loop values, before the final
// exponentiation. Pairs with an identity point contribute 1.
Fp12 miller_loop(std::span<const std::pair<G1Affine, G2Affine>> pairs);

Fp12 final_exponentiation(const Fp12& f);

inline Fp12 pairing(const G1Affine& p, const G2Affine& q) {
  std::pair<G1Affine, G2Affine> one_pair{p, q};
  return final_exponentiation(miller_loop({&one_pair, 1}));
}

}  // namespace morv::bls_baseline::detail
