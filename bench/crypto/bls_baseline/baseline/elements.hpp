#pragma once
// The values of the BLS12-381 signature library: private keys, public keys
// (G1), signatures (G2) and pairing results (GT). All are immutable value
// types: compared by value, hashable, usable as map keys, safe to share
// between threads. None converts to bool.
//
// Byte forms (docs/bls.md): a private key is a 32-byte big-endian integer
// below the group order r; G1 and G2 elements use the standard compressed
// point encoding (48 and 96 bytes); a GT element is 576 bytes.
//
// Points read with from_bytes are fully validated (canonical encoding, on the
// curve, in the order-r subgroup). Points read with from_bytes_unchecked skip
// that work: they keep their bytes as given, and every operation that relies
// on a valid point decodes and checks it then: verification returns false,
// arithmetic and pairing throw std::invalid_argument.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "baseline/fp12.hpp"
#include "baseline/points.hpp"
#include "morv/util/streamable.hpp"

namespace morv::bls_baseline {

class G1Element;
class G2Element;
class GTElement;
struct ElementAccess;

class PrivateKey {
 public:
  static constexpr std::size_t PRIVATE_KEY_SIZE = 32;

  // Throws std::invalid_argument unless given 32 bytes holding a value below r.
  static PrivateKey from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, PRIVATE_KEY_SIZE>& to_bytes() const { return bytes_; }
  // The public key [sk]G1, computed in constant time.
  G1Element get_g1() const;

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  // Constant-time comparison.
  friend bool operator==(const PrivateKey& a, const PrivateKey& b);

 private:
  friend struct ElementAccess;
  explicit PrivateKey(const std::array<std::uint8_t, PRIVATE_KEY_SIZE>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, PRIVATE_KEY_SIZE> bytes_;
};

namespace detail {
// Whether a G1Element or G2Element holds a decoded and validated point.
enum class PointState : std::uint8_t {
  kValid,      // point_ holds the point; it is on the curve and in the subgroup
  kUnchecked,  // only the bytes are known
};
}  // namespace detail

class G1Element {
 public:
  static constexpr std::size_t SIZE = 48;

  // The identity.
  G1Element();
  static G1Element generator();
  // Throws std::invalid_argument on a wrong size or an invalid point.
  static G1Element from_bytes(std::span<const std::uint8_t> bytes);
  // Throws std::invalid_argument on a wrong size only.
  static G1Element from_bytes_unchecked(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, SIZE>& to_bytes() const { return bytes_; }
  // The first 4 bytes of SHA-256 of the 48-byte form, big-endian.
  std::uint32_t get_fingerprint() const;
  // Point addition. Throws std::invalid_argument if either is not valid.
  G1Element operator+(const G1Element& other) const;

  friend bool operator==(const G1Element& a, const G1Element& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const G1Element& a, const G1Element& b) { return a.bytes_ <=> b.bytes_; }

 private:
  friend struct ElementAccess;
  // The point if it is valid (decoding and checking it now if it was read
  // unchecked).
  bool valid_point(detail::G1Affine& out) const;
  std::array<std::uint8_t, SIZE> bytes_;
  detail::G1Affine point_;
  detail::PointState state_;
};

class G2Element {
 public:
  static constexpr std::size_t SIZE = 96;

  // The identity: the signature of nothing.
  G2Element();
  static G2Element from_bytes(std::span<const std::uint8_t> bytes);
  static G2Element from_bytes_unchecked(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, SIZE>& to_bytes() const { return bytes_; }

  friend bool operator==(const G2Element& a, const G2Element& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const G2Element& a, const G2Element& b) { return a.bytes_ <=> b.bytes_; }

 private:
  friend struct ElementAccess;
  // The point if it is valid (decoding and checking it now if it was read
  // unchecked).
  bool valid_point(detail::G2Affine& out) const;
  std::array<std::uint8_t, SIZE> bytes_;
  detail::G2Affine point_;
  detail::PointState state_;
};

class GTElement {
 public:
  static constexpr std::size_t SIZE = 576;

  // The unit.
  GTElement();
  // Twelve canonical 48-byte big-endian coefficients (docs/bls.md); no check
  // that the value lies in the order-r subgroup. Throws std::invalid_argument
  // on a wrong size or a coefficient >= p.
  static GTElement from_bytes_unchecked(std::span<const std::uint8_t> bytes);

  std::array<std::uint8_t, SIZE> to_bytes() const;

  GTElement operator*(const GTElement& other) const;

  friend bool operator==(const GTElement& a, const GTElement& b);
  friend std::strong_ordering operator<=>(const GTElement& a, const GTElement& b);

 private:
  friend struct ElementAccess;
  detail::Fp12 value_;
};

// The pairing. Throws std::invalid_argument if a point is not valid.
GTElement pair(const G1Element& p, const G2Element& q);
GTElement pair(const G2Element& q, const G1Element& p);

}  // namespace morv::bls_baseline

// As record fields: the compressed point bytes, read unchecked (a point is
// checked where it is used, so that any bytes a peer sends still parse).
template <>
struct morv::Codec<morv::bls_baseline::G1Element>
    : morv::FixedBytesCodec<morv::bls_baseline::G1Element, morv::bls_baseline::G1Element::SIZE,
                            &morv::bls_baseline::G1Element::from_bytes_unchecked> {
  static std::string name() { return "G1Element"; }
};
template <>
struct morv::Codec<morv::bls_baseline::G2Element>
    : morv::FixedBytesCodec<morv::bls_baseline::G2Element, morv::bls_baseline::G2Element::SIZE,
                            &morv::bls_baseline::G2Element::from_bytes_unchecked> {
  static std::string name() { return "G2Element"; }
};

template <>
struct std::hash<morv::bls_baseline::PrivateKey> {
  std::size_t operator()(const morv::bls_baseline::PrivateKey& k) const noexcept;
};
template <>
struct std::hash<morv::bls_baseline::G1Element> {
  std::size_t operator()(const morv::bls_baseline::G1Element& e) const noexcept;
};
template <>
struct std::hash<morv::bls_baseline::G2Element> {
  std::size_t operator()(const morv::bls_baseline::G2Element& e) const noexcept;
};
template <>
struct std::hash<morv::bls_baseline::GTElement> {
  std::size_t operator()(const morv::bls_baseline::GTElement& e) const noexcept;
};
