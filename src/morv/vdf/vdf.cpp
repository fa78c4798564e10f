/*
 * Evaluates, proves and verifies repeated squaring in a class group. Proving and evaluating derive
 * the discriminant from a challenge, decode the input, square it once per iteration and encode the
 * result; proving also keeps checkpoints for computing the witness. Verification takes the
 * discriminant as decimal text and checks a chain of segments, each starting from the element
 * where the one before it ended. Derived discriminants and verdicts sit in two process-wide
 * caches, while group arithmetic uses a ClassGroup local to the call because its scratch integers
 * must not be shared between threads.
 */
#include "morv/vdf/vdf.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "morv/util/sha256.hpp"
#include "morv/vdf/discriminant.hpp"
#include "morv/vdf/encoding.hpp"
#include "morv/vdf/form.hpp"
#include "morv/vdf/lru_cache.hpp"
#include "morv/vdf/wesolowski.hpp"

namespace morv::vdf {

namespace {

// Discriminants asked for most recently, kept because every VDF of a block
// asks again for the same challenges.
constexpr std::size_t kDiscriminantCacheSize = 200;
// The in-process prover keeps at most this many checkpoints (bounding its
// memory) and picks the cheapest interval within that bound.
constexpr std::uint64_t kMaxProveCheckpoints = 1u << 16;
// Longest decimal text of a discriminant we parse: far above any size we
// support, so that hostile text cannot make parsing expensive.
constexpr std::size_t kMaxDiscriminantText = 1024;
// Bytes of one segment of an n-Wesolowski witness: iterations, y_i, pi_i.
constexpr std::size_t kSegmentSize = 8 + 2 * kElementSize;

// Verdicts asked for most recently: a block and its compact forms are
// checked more than once as they travel.
constexpr std::size_t kVerifyCacheSize = 1000;

LruCache<std::string, std::string>& discriminant_cache() {
  static LruCache<std::string, std::string> cache(kDiscriminantCacheSize);
  return cache;
}

struct DigestHash {
  std::size_t operator()(const Digest32& d) const {
    std::size_t h = 0;
    // Digest bytes are already evenly spread, so the leading ones serve as the table hash without
    // further mixing.
    for (int i = 0; i < 8; ++i) h = (h << 8) | d[i];
    return h;
  }
};

LruCache<Digest32, bool, DigestHash>& verify_cache() {
  static LruCache<Digest32, bool, DigestHash> cache(kVerifyCacheSize);
  return cache;
}

// SHA-256 of the whole argument list, each variable-length part behind its
// length so that no two lists share a key.
Digest32 verify_key(std::string_view discriminant, ByteSpan x, ByteSpan proof,
                    std::uint64_t iterations, int size_bits, int witness_type) {
  Sha256 h;
  auto put = [&h](std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    h.update(b);
  };
  put(discriminant.size());
  h.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(discriminant.data()), discriminant.size()));
  put(x.size());
  h.update(x);
  put(proof.size());
  h.update(proof);
  put(iterations);
  // A negative int wraps to a huge value (-1 becomes 2^64 - 1), so it never shares a key with a
  // non-negative one.
  put(static_cast<std::uint64_t>(static_cast<std::int64_t>(size_bits)));
  put(static_cast<std::uint64_t>(static_cast<std::int64_t>(witness_type)));
  return h.finish();
}

// Accepts a minus sign followed by digits only. "-0" passes as zero and is left to the callers'
// residue check or the ClassGroup constructor to refuse.
std::optional<mpz_class> parse_decimal(std::string_view text) {
  if (text.size() < 2 || text.size() > kMaxDiscriminantText || text[0] != '-') return std::nullopt;
  for (char ch : text.substr(1)) {
    // set_str skips white space, so text such as "-1 2" has to be refused before it gets there.
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  mpz_class d;
  if (d.set_str(std::string(text), 10) != 0) return std::nullopt;
  return d;
}

// The caller must have checked that the length is kElementSize, as the copy has no bound of its
// own.
Element to_element(ByteSpan bytes) {
  Element e;
  std::copy(bytes.begin(), bytes.end(), e.begin());
  return e;
}

std::uint64_t read_be64(ByteSpan bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

// The proof is y, then witness_type segments of (count, y_i, pi_i), then the last pi. With
// 100-byte elements a segment takes 208 bytes, so witness_type 2 needs 100 + 2 * 208 + 100 = 616
// bytes, and 0 needs just y and pi.
bool verify_n_wesolowski_or_throw(std::string_view discriminant, ByteSpan x_bytes, ByteSpan proof,
                                  std::uint64_t iterations, int size_bits, int witness_type) {
  const std::optional<mpz_class> d = parse_decimal(discriminant);
  if (!d || witness_type < 0) return false;
  // The bit length ignores the sign of d. A negative size_bits converts to a huge size_t and fails
  // here.
  if (mpz_sizeinbase(d->get_mpz_t(), 2) != static_cast<std::size_t>(size_bits)) return false;
  if (size_bits < kMinDiscriminantBits || size_bits > max_discriminant_bits()) return false;
  // The floor remainder is non-negative even for negative d: -7 gives 1.
  if (mpz_fdiv_ui(d->get_mpz_t(), 8) != 1) return false;
  const std::size_t segments = static_cast<std::size_t>(witness_type);
  if (x_bytes.size() != kElementSize ||
      proof.size() != kElementSize + segments * kSegmentSize + kElementSize) {
    return false;
  }
  ClassGroup group(*d);
  const ByteSpan y_bytes = proof.first(kElementSize);
  const std::optional<Form> y = decode(group, y_bytes);
  std::optional<Form> x = decode(group, x_bytes);
  if (!x || !y) return false;
  Element x_el = to_element(x_bytes);
  std::uint64_t done = 0;
  ByteSpan rest = proof.subspan(kElementSize);
  for (std::size_t i = 0; i < segments; ++i) {
    const std::uint64_t count = read_be64(rest);
    const ByteSpan yi_bytes = rest.subspan(8, kElementSize);
    const ByteSpan pi_bytes = rest.subspan(8 + kElementSize, kElementSize);
    rest = rest.subspan(kSegmentSize);
    // Keeps done below iterations, so the subtraction cannot wrap and the closing segment has at
    // least one squaring left. With 10 iterations and 4 done, a count of 5 passes but 6 is
    // refused.
    if (count == 0 || count >= iterations - done) return false;
    const std::optional<Form> yi = decode(group, yi_bytes);
    const std::optional<Form> pi = decode(group, pi_bytes);
    if (!yi || !pi) return false;
    const Element yi_el = to_element(yi_bytes);
    if (!verify_segment(group, *x, x_el, *yi, yi_el, *pi, count)) return false;
    done += count;
    // The form and its bytes must advance together, since verify_segment takes both for the start
    // of the next segment.
    x = yi;
    x_el = yi_el;
  }
  // The exact length check on the proof leaves one element here, the witness of the segment that
  // ends in y.
  const std::optional<Form> pi = decode(group, rest);
  if (!pi) return false;
  return verify_segment(group, *x, x_el, *y, to_element(y_bytes), *pi, iterations - done);
}

}  // namespace

std::string create_discriminant(ByteSpan challenge, int size_bits) {
  // The size belongs in the key because one challenge may be asked for at several sizes. No lock
  // spans the lookup and the put, so two threads that miss together both do the derivation.
  const std::string key = to_hex(challenge) + ":" + std::to_string(size_bits);
  if (std::optional<std::string> hit = discriminant_cache().get(key)) return *hit;
  // The text is signed hexadecimal, so prove and evaluate parse it in base 16; the verifying
  // functions expect decimal instead.
  std::string value = derive_discriminant(challenge, size_bits).get_str(16);
  discriminant_cache().put(key, value);
  return value;
}

// The generator is encoded by its flag byte with the rest zero, so these bytes are the same for
// every discriminant.
Bytes default_element() {
  Bytes e(kElementSize, 0);
  e[0] = kFlagGenerator;
  return e;
}

bool is_valid_element(std::string_view discriminant, ByteSpan element) {
  try {
    const std::optional<mpz_class> d = parse_decimal(discriminant);
    if (!d) return false;
    ClassGroup group(*d);
    return decode(group, element).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

Bytes prove(ByteSpan challenge, ByteSpan x_bytes, int size_bits, std::uint64_t iterations) {
  const mpz_class d(create_discriminant(challenge, size_bits), 16);
  ClassGroup group(d);
  const std::optional<Form> x = decode(group, x_bytes);
  if (!x) throw std::invalid_argument("VDF input is not an element of the group");
  const std::uint64_t interval = choose_checkpoint_interval(iterations, kMaxProveCheckpoints);
  // Entry k holds x squared k * interval times, with x itself at index 0. For 10 iterations and an
  // interval of 4 the entries are x and the values after 4 and 8 squarings.
  std::vector<Form> checkpoints{*x};
  Form y = *x;
  for (std::uint64_t i = 1; i <= iterations; ++i) {
    group.square(y);
    if (i % interval == 0) checkpoints.push_back(y);
  }
  const Element x_el = to_element(x_bytes);
  const Element y_el = encode(group, y);
  // The prime depends on y, so the witness cannot be started until the squarings are done; the
  // checkpoints save repeating them all.
  const mpz_class l = hash_prime(d, x_el, y_el, iterations);
  const Form pi = wesolowski_witness(d, checkpoints, interval, iterations, l, 1);
  const Element pi_el = encode(group, pi);
  // y followed by pi is the layout that verification expects for witness_type 0.
  Bytes out(2 * kElementSize);
  std::copy(y_el.begin(), y_el.end(), out.begin());
  std::copy(pi_el.begin(), pi_el.end(), out.begin() + kElementSize);
  return out;
}

// Gives the same y as prove without the cost of a witness. Zero iterations return the input's own
// encoding.
Bytes evaluate(ByteSpan challenge, ByteSpan x_bytes, int size_bits, std::uint64_t iterations) {
  const mpz_class d(create_discriminant(challenge, size_bits), 16);
  ClassGroup group(d);
  std::optional<Form> y = decode(group, x_bytes);
  if (!y) throw std::invalid_argument("VDF input is not an element of the group");
  for (std::uint64_t i = 0; i < iterations; ++i) group.square(*y);
  const Element y_el = encode(group, *y);
  return Bytes(y_el.begin(), y_el.end());
}

bool verify_n_wesolowski(std::string_view discriminant, ByteSpan x, ByteSpan proof,
                         std::uint64_t iterations, int size_bits, int witness_type) {
  const Digest32 key = verify_key(discriminant, x, proof, iterations, size_bits, witness_type);
  // The test asks whether a verdict is stored, not what it is, so a remembered false is returned
  // without checking the proof again.
  if (const std::optional<bool> hit = verify_cache().get(key)) return *hit;
  bool valid = false;
  try {
    valid = verify_n_wesolowski_or_throw(discriminant, x, proof, iterations, size_bits,
                                         witness_type);
  } catch (const std::exception&) {
    // Malformed input is answered above without throwing; what is left is
    // our own failure (memory), not a verdict worth keeping.
    return false;
  }
  verify_cache().put(key, valid);
  return valid;
}

}  // namespace morv::vdf
