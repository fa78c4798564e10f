#pragma once
// The groups G1 (on E over Fp) and G2 (on the twist over Fp2): generators,
// subgroup membership, the compressed encoding, and the endomorphisms they
// need. Internal to the signature library.

#include <cstdint>

#include "baseline/curve.hpp"

namespace morv::bls_baseline::detail {

using G1Affine = Affine<Fp>;
using G1Jacobian = Jacobian<Fp>;
using G2Affine = Affine<Fp2>;
using G2Jacobian = Jacobian<Fp2>;

inline constexpr std::size_t kG1Size = 48;
inline constexpr std::size_t kG2Size = 96;

// |z| for the curve parameter z = -0xd201000000010000.
inline constexpr std::uint64_t kCurveZAbs = 0xd201000000010000ULL;

G1Affine g1_generator();
G2Affine g2_generator();

// [|z|]p; callers negate for [z]p.
G1Jacobian mul_by_z_abs(const G1Jacobian& p);
G2Jacobian mul_by_z_abs(const G2Jacobian& p);

// Membership of a point already known to be on the curve in the order-r
// subgroup, by the endomorphism tests of Scott (2021).
bool in_subgroup(const G1Affine& p);
bool in_subgroup(const G2Affine& p);

// psi = twist^-1 . Frobenius . twist on the twist curve.
G2Jacobian psi(const G2Jacobian& p);
// Maps any point of the twist into G2 (multiplication by the effective
// cofactor, computed with psi).
G2Jacobian clear_cofactor(const G2Jacobian& p);

enum class Decode {
  kOk,
  kBadFlags,      // compression flag clear, or infinity with other bits set
  kNotCanonical,  // a coordinate >= p
  kNotOnCurve,    // no y for this x
};

// The standard compressed form: x big-endian (c1 then c0 for Fp2); the top
// three bits of the first byte are compressed (always set), infinity, and the
// sign of y (set when y is the lexicographically larger root).
void encode(const G1Affine& p, std::uint8_t* out48);
void encode(const G2Affine& p, std::uint8_t* out96);
// Decompresses without the subgroup check.
Decode decode(const std::uint8_t* in48, G1Affine& out);
Decode decode(const std::uint8_t* in96, G2Affine& out);

}  // namespace morv::bls_baseline::detail
