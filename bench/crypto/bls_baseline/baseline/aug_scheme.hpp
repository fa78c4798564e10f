#pragma once
// BLS signatures on BLS12-381 in the augmented ("message augmentation")
// scheme: public keys in G1, signatures in G2, and every message signed
// together with a public key, so that signatures over equal messages
// aggregate safely. Ciphersuite BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG_
// of the IETF BLS signature draft; key generation and hardened derivation as
// in EIP-2333. All functions are thread-safe.
//
// Our choices (docs/bls.md):
// - Unhardened derivation: offset = SHA-256(parent public key || index as 4
//   bytes big-endian) mod r; child sk = sk + offset mod r; child pk =
//   pk + [offset]G1, so that public keys derive without secrets.
// - A key's fingerprint is the first 4 bytes of SHA-256 of its 48-byte form,
//   big-endian (G1Element::get_fingerprint).
//
// Verification never throws: malformed points, points outside the subgroup
// and lists of unequal length make it return false.

#include <cstdint>
#include <span>
#include <vector>

#include "baseline/elements.hpp"
#include "morv/util/hex.hpp"

namespace morv::bls_baseline {

class AugSchemeMPL {
 public:
  // The smallest seed key_gen accepts (the IETF KeyGen's minimum).
  static constexpr std::size_t kMinSeedSize = 32;

  // IETF KeyGen (HKDF-SHA256 with salt "BLS-SIG-KEYGEN-SALT-", reduced mod r).
  // Throws std::invalid_argument on a seed shorter than kMinSeedSize.
  static PrivateKey key_gen(std::span<const std::uint8_t> seed);

  // Signs pk(sk) || msg.
  static G2Element sign(const PrivateKey& sk, std::span<const std::uint8_t> msg);
  // Signs prepend_pk || msg with sk: a share of a signature under a key that
  // sums several keys, prepend_pk being the sum.
  static G2Element sign(const PrivateKey& sk, std::span<const std::uint8_t> msg, const G1Element& prepend_pk);

  static bool verify(const G1Element& pk, std::span<const std::uint8_t> msg, const G2Element& sig);

  // The sum of the signatures; the identity for none. Throws
  // std::invalid_argument if one is not a valid point.
  static G2Element aggregate(std::span<const G2Element> sigs);

  // True exactly when the product of e(pk_i, g2_from_message(pk_i || m_i))
  // equals e(G1 generator, sig), every point valid and the lists of equal
  // length. Empty lists verify against the identity signature only.
  static bool aggregate_verify(std::span<const G1Element> pks, std::span<const Bytes> msgs,
                               const G2Element& sig);

  // The scheme's hash onto G2.
  static G2Element g2_from_message(std::span<const std::uint8_t> msg);

  // EIP-2333 hardened derivation.
  static PrivateKey derive_child_sk(const PrivateKey& sk, std::uint32_t index);
  static PrivateKey derive_child_sk_unhardened(const PrivateKey& sk, std::uint32_t index);
  static G1Element derive_child_pk_unhardened(const G1Element& pk, std::uint32_t index);
};

}  // namespace morv::bls_baseline
