/*
 * Signs and verifies BLS messages with the signer's public key hashed in front of each message, so
 * equal messages under different keys give different hash inputs. Signing multiplies that hash by
 * the secret key, and aggregation adds signatures into one point. Verification, for one pair or
 * many, ends in a single pairing product split into parts that a caller-supplied runner may
 * execute at once. The parts share only the inputs and their own result slots, which are combined
 * after the runner returns.
 */
#include "morv/crypto/bls/aug_scheme.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/crypto/bls/element_access.hpp"
#include "morv/crypto/bls/hash_to_curve.hpp"
#include "morv/crypto/bls/pairing.hpp"

namespace morv::bls {
namespace {

using namespace detail;

// Signing and verifying must use the same tag: changing a byte changes every hash, and existing
// signatures stop verifying.
constexpr std::string_view kSignatureDst = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG_";

std::span<const std::uint8_t> dst_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kSignatureDst.data()), kSignatureDst.size()};
}

G2Jacobian hash_with_key(const G1Element& pk, std::span<const std::uint8_t> msg) {
  Bytes input(pk.to_bytes().begin(), pk.to_bytes().end());
  input.insert(input.end(), msg.begin(), msg.end());
  return hash_to_g2(input, dst_bytes());
}

}  // namespace

G2Element AugSchemeMPL::sign(const PrivateKey& sk, std::span<const std::uint8_t> msg) {
  return sign(sk, msg, sk.get_g1());
}

// verify hashes the key it is given, so a signature made with a prepend_pk other than that key
// does not match there.
G2Element AugSchemeMPL::sign(const PrivateKey& sk, std::span<const std::uint8_t> msg,
                             const G1Element& prepend_pk) {
  G2Affine h = to_affine(hash_with_key(prepend_pk, msg));
  return ElementAccess::g2(to_affine(mul_secret(h, sk.to_bytes())));
}

bool AugSchemeMPL::verify(const G1Element& pk, std::span<const std::uint8_t> msg, const G2Element& sig) {
  Bytes m(msg.begin(), msg.end());
  return aggregate_verify({&pk, 1}, {&m, 1}, sig);
}

G2Element AugSchemeMPL::aggregate(std::span<const G2Element> sigs) {
  G2Jacobian acc{};
  for (const auto& s : sigs) {
    G2Affine p;
    if (!ElementAccess::valid_point(s, p)) throw std::invalid_argument("aggregate: invalid signature");
    acc = add(acc, p);
  }
  return ElementAccess::g2(to_affine(acc));
}

namespace {

// The Miller loop product of the pairs [begin, end) and, when given, of
// (-G1, sig); false when a key is not a valid point.
bool partial_miller_loop(std::span<const G1Element> pks, std::span<const Bytes> msgs, std::size_t begin,
                         std::size_t end, const G2Affine* sig, Fp12& out) {
  std::size_t n = end - begin;
  std::vector<G1Affine> keys(n);
  std::vector<G2Jacobian> hashes(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!ElementAccess::valid_point(pks[begin + i], keys[i])) return false;
    hashes[i] = hash_with_key(pks[begin + i], msgs[begin + i]);
  }
  std::vector<G2Affine> hashes_affine = batch_to_affine<Fp2>(hashes);
  std::vector<std::pair<G1Affine, G2Affine>> pairs;
  pairs.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(keys[i], hashes_affine[i]);
  // With sig = sk * H, e(-G1, sig) is the inverse of e(pk, H), so a matching pair multiplies to
  // one.
  if (sig != nullptr) pairs.emplace_back(neg(g1_generator()), *sig);
  out = miller_loop(pairs);
  return true;
}

}  // namespace

bool AugSchemeMPL::aggregate_verify(std::span<const G1Element> pks, std::span<const Bytes> msgs,
                                    const G2Element& sig) {
  return aggregate_verify(pks, msgs, sig, 1, [](std::size_t count, const std::function<void(std::size_t)>& task) {
    for (std::size_t i = 0; i < count; ++i) task(i);
  });
}

bool AugSchemeMPL::aggregate_verify(std::span<const G1Element> pks, std::span<const Bytes> msgs,
                                    const G2Element& sig, std::size_t parts, const TaskRunner& run) {
  if (pks.size() != msgs.size()) return false;
  G2Affine s;
  if (!ElementAccess::valid_point(sig, s)) return false;
  // prod e(pk_i, H_i) * e(-G1, sig) == 1. Part k takes the pairs
  // [k n / parts, (k + 1) n / parts); the first also takes (-G1, sig).
  std::size_t n = pks.size();
  // With no pairs one part still remains, to carry the signature. For n = 10 and parts = 4 the
  // ranges are [0, 2), [2, 5), [5, 7) and [7, 10).
  parts = std::max<std::size_t>(1, std::min(parts, n));
  std::vector<Fp12> products(parts, kFp12One);
  std::vector<std::uint8_t> valid(parts, 0);  // not vector<bool>: tasks write their own entry at once
  // The runner must finish every task before it returns, since the results are read right after;
  // an index it skips keeps valid at 0 and fails the check.
  run(parts, [&](std::size_t k) {
    valid[k] = partial_miller_loop(pks, msgs, k * n / parts, (k + 1) * n / parts, k == 0 ? &s : nullptr,
                                   products[k]);
  });
  Fp12 f = products[0];
  for (std::size_t k = 0; k < parts; ++k) {
    if (!valid[k]) return false;
    if (k > 0) f = f * products[k];
  }
  // The Miller values are multiplied first, so the final exponentiation runs once however many
  // parts there are.
  return final_exponentiation(f) == kFp12One;
}

// No key is prepended here: to get the point that sign multiplies, msg must already start with the
// key bytes.
G2Element AugSchemeMPL::g2_from_message(std::span<const std::uint8_t> msg) {
  return ElementAccess::g2(to_affine(hash_to_g2(msg, dst_bytes())));
}

}  // namespace morv::bls
