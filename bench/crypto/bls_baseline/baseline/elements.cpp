/*
 * Implements the public value types around curve points, scalars and pairing values. A G1 or G2
 * element carries its compressed bytes, a point and a state: comparison and hashing use the bytes,
 * while arithmetic and pairing obtain the point through valid_point. Computed points enter through
 * ElementAccess::g1 and g2, which encode them at once so that bytes and point agree. Bytes from
 * outside are either decoded and checked on entry or kept as kUnchecked and checked at each use.
 */
#include "baseline/elements.hpp"

#include <algorithm>
#include <stdexcept>

#include "baseline/element_access.hpp"
#include "baseline/pairing.hpp"
#include "morv/util/sha256.hpp"

namespace morv::bls_baseline {
namespace {

using namespace detail;

std::size_t hash_bytes(std::span<const std::uint8_t> b) {
  // Bytes are uniformly distributed already for points; mixing the first 8
  // with std::hash keeps it cheap.
  std::uint64_t v = 0;
  // Reads backwards from the end, so the last byte becomes the most significant: for a 48-byte
  // point, bytes 47 down to 40. Shorter input uses all its bytes, and empty input gives v = 0.
  for (std::size_t i = 0; i < 8 && i < b.size(); ++i) v = (v << 8) | b[b.size() - 1 - i];
  return std::hash<std::uint64_t>{}(v);
}

void require_size(std::span<const std::uint8_t> bytes, std::size_t size, const char* what) {
  // Callers run this before copying into a fixed-size array, which a longer input would overrun.
  if (bytes.size() != size) {
    throw std::invalid_argument(std::string(what) + ": expected " + std::to_string(size) + " bytes, got " +
                                std::to_string(bytes.size()));
  }
}

const char* describe(Decode d) {
  switch (d) {
    case Decode::kOk:
      return "ok";
    case Decode::kBadFlags:
      return "bad flag bits";
    case Decode::kNotCanonical:
      return "coordinate not below the field modulus";
    case Decode::kNotOnCurve:
      return "not on the curve";
  }
  return "invalid";
}

}  // namespace

// ---- PrivateKey ----

PrivateKey PrivateKey::from_bytes(std::span<const std::uint8_t> bytes) {
  require_size(bytes, PRIVATE_KEY_SIZE, "PrivateKey");
  Scalar s;
  std::copy(bytes.begin(), bytes.end(), s.begin());
  if (!is_below_order(s)) throw std::invalid_argument("PrivateKey: value not below the group order");
  return PrivateKey(s);
}

PrivateKey::~PrivateKey() {
  // Wipe the secret; volatile keeps the stores from being optimised away.
  volatile std::uint8_t* p = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
}

bool operator==(const PrivateKey& a, const PrivateKey& b) {
  std::uint8_t acc = 0;
  // Collects the differing bits of all bytes with no early exit, so the running time does not
  // reveal where two keys first differ. Bytes 0x12 and 0x13 leave 0x01 in acc, and no later byte
  // can clear it.
  for (std::size_t i = 0; i < a.bytes_.size(); ++i) acc |= a.bytes_[i] ^ b.bytes_[i];
  return acc == 0;
}

G1Element PrivateKey::get_g1() const {
  return ElementAccess::g1(to_affine(mul_consttime(g1_generator(), bytes_)));
}

// ---- G1Element ----

G1Element ElementAccess::g1(const G1Affine& p) {
  // Marks the point valid without checking it, so callers must pass one already known to be on the
  // curve and in the subgroup, such as a multiple of the generator or a sum of valid points.
  G1Element e;
  e.point_ = p;
  e.state_ = PointState::kValid;
  encode(p, e.bytes_.data());
  return e;
}

// The bytes are filled in as well, because equality and hashing read only them: a default element
// must equal an identity reached by computation.
G1Element::G1Element() : point_{}, state_(PointState::kValid) { encode(point_, bytes_.data()); }

G1Element G1Element::generator() { return ElementAccess::g1(g1_generator()); }

G1Element G1Element::from_bytes_unchecked(std::span<const std::uint8_t> bytes) {
  require_size(bytes, SIZE, "G1Element");
  G1Element e;
  std::copy(bytes.begin(), bytes.end(), e.bytes_.begin());
  // The default constructor has set kValid with the identity as point_. Without this line
  // valid_point would return that identity instead of decoding the bytes.
  e.state_ = PointState::kUnchecked;
  return e;
}

G1Element G1Element::from_bytes(std::span<const std::uint8_t> bytes) {
  require_size(bytes, SIZE, "G1Element");
  G1Element e;
  std::copy(bytes.begin(), bytes.end(), e.bytes_.begin());
  // Decoding comes first because the subgroup test needs the point it writes into e.point_.
  Decode d = decode(e.bytes_.data(), e.point_);
  if (d != Decode::kOk) throw std::invalid_argument(std::string("G1Element: ") + describe(d));
  if (!in_subgroup(e.point_)) throw std::invalid_argument("G1Element: not in the prime-order subgroup");
  e.state_ = PointState::kValid;
  return e;
}

bool G1Element::valid_point(G1Affine& out) const {
  if (state_ == PointState::kValid) {
    out = point_;
    return true;
  }
  // The result is not stored back, so every call on an unchecked element decodes and tests it
  // again; in exchange, const calls write nothing to a shared object. On failure out is left
  // untouched.
  G1Affine p;
  if (decode(bytes_.data(), p) != Decode::kOk || !in_subgroup(p)) return false;
  out = p;
  return true;
}
std::uint32_t G1Element::get_fingerprint() const {
  Digest32 h = sha256(bytes_);
  // Widening to 32 bits before the shift keeps a high first byte out of the sign bit of int. A
  // digest starting 01 02 03 04 gives 0x01020304.
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
}

G1Element G1Element::operator+(const G1Element& other) const {
  G1Affine a, b;
  if (!ElementAccess::valid_point(*this, a) || !ElementAccess::valid_point(other, b)) {
    throw std::invalid_argument("G1Element: addition of an invalid point");
  }
  // The mixed addition handles the identity, equal points and opposite points itself, so no case
  // needs sorting out here.
  return ElementAccess::g1(to_affine(add(to_jacobian(a), b)));
}

// ---- G2Element ----

G2Element ElementAccess::g2(const G2Affine& p) {
  G2Element e;
  e.point_ = p;
  // As for G1, this is the caller's promise that p is valid, not the outcome of a check.
  e.state_ = PointState::kValid;
  encode(p, e.bytes_.data());
  return e;
}

G2Element::G2Element() : point_{}, state_(PointState::kValid) { encode(point_, bytes_.data()); }

G2Element G2Element::from_bytes_unchecked(std::span<const std::uint8_t> bytes) {
  require_size(bytes, SIZE, "G2Element");
  G2Element e;
  std::copy(bytes.begin(), bytes.end(), e.bytes_.begin());
  // Replaces the kValid set by the default constructor, so that valid_point decodes the bytes.
  e.state_ = PointState::kUnchecked;
  return e;
}

G2Element G2Element::from_bytes(std::span<const std::uint8_t> bytes) {
  require_size(bytes, SIZE, "G2Element");
  G2Element e;
  std::copy(bytes.begin(), bytes.end(), e.bytes_.begin());
  Decode d = decode(e.bytes_.data(), e.point_);
  if (d != Decode::kOk) throw std::invalid_argument(std::string("G2Element: ") + describe(d));
  if (!in_subgroup(e.point_)) throw std::invalid_argument("G2Element: not in the prime-order subgroup");
  e.state_ = PointState::kValid;
  return e;
}

bool G2Element::valid_point(G2Affine& out) const {
  if (state_ == PointState::kValid) {
    out = point_;
    return true;
  }
  G2Affine p;
  if (decode(bytes_.data(), p) != Decode::kOk || !in_subgroup(p)) return false;
  out = p;
  return true;
}
// ---- GTElement ----

namespace {

// Coefficient order of the byte form: c0.c0.c0, c0.c0.c1, c0.c1.c0, ...,
// c1.c2.c1 (Fp12 = c0 + c1 w, Fp6 = c0 + c1 v + c2 v^2, Fp2 = c0 + c1 i).
template <class Fn>
void for_each_coefficient(Fp12& v, Fn fn) {
  // Reading and writing both take their offsets from this counter, which keeps the two layouts
  // identical. It runs from 0 to 11: c1.c0.c0 has index 6 and starts at byte 288, and c1.c2.c1 has
  // index 11 and fills bytes 528 to 575.
  int i = 0;
  for (Fp6* f6 : {&v.c0, &v.c1}) {
    for (Fp2* f2 : {&f6->c0, &f6->c1, &f6->c2}) {
      fn(f2->c0, i++);
      fn(f2->c1, i++);
    }
  }
}

}  // namespace

GTElement::GTElement() : value_(kFp12One) {}

GTElement GTElement::from_bytes_unchecked(std::span<const std::uint8_t> bytes) {
  require_size(bytes, SIZE, "GTElement");
  GTElement e;
  bool ok = true;
  // Once one coefficient fails, the short-circuit skips decoding the rest, and the partly filled
  // element is dropped by the throw below.
  for_each_coefficient(e.value_,
                       [&](Fp& c, int i) { ok = ok && detail::from_bytes(bytes.data() + 48 * i, c); });
  if (!ok) throw std::invalid_argument("GTElement: coefficient not below the field modulus");
  return e;
}

std::array<std::uint8_t, GTElement::SIZE> GTElement::to_bytes() const {
  std::array<std::uint8_t, SIZE> out;
  // A copy, since the visitor takes a mutable reference and this method is const.
  Fp12 v = value_;
  for_each_coefficient(v, [&](Fp& c, int i) { detail::to_bytes(c, out.data() + 48 * i); });
  return out;
}

GTElement GTElement::operator*(const GTElement& other) const {
  return ElementAccess::gt(value_ * other.value_);
}

bool operator==(const GTElement& a, const GTElement& b) { return a.value_ == b.value_; }

std::strong_ordering operator<=>(const GTElement& a, const GTElement& b) {
  // Orders by the byte form, lexicographically, which means serialising both values for each
  // comparison.
  return a.to_bytes() <=> b.to_bytes();
}

GTElement pair(const G1Element& p, const G2Element& q) {
  G1Affine a;
  G2Affine b;
  if (!ElementAccess::valid_point(p, a) || !ElementAccess::valid_point(q, b)) {
    throw std::invalid_argument("pair: invalid point");
  }
  return ElementAccess::gt(pairing(a, b));
}

GTElement pair(const G2Element& q, const G1Element& p) { return pair(p, q); }

}  // namespace morv::bls_baseline

std::size_t std::hash<morv::bls_baseline::PrivateKey>::operator()(const morv::bls_baseline::PrivateKey& k) const noexcept {
  return morv::bls_baseline::hash_bytes(k.to_bytes());
}
std::size_t std::hash<morv::bls_baseline::G1Element>::operator()(const morv::bls_baseline::G1Element& e) const noexcept {
  return morv::bls_baseline::hash_bytes(e.to_bytes());
}
std::size_t std::hash<morv::bls_baseline::G2Element>::operator()(const morv::bls_baseline::G2Element& e) const noexcept {
  return morv::bls_baseline::hash_bytes(e.to_bytes());
}
std::size_t std::hash<morv::bls_baseline::GTElement>::operator()(const morv::bls_baseline::GTElement& e) const noexcept {
  // Equal values serialise to equal bytes, so the hash agrees with operator==. Only the last 8
  // bytes count, all from coefficient c1.c2.c1.
  auto b = e.to_bytes();
  return morv::bls_baseline::hash_bytes(b);
}
