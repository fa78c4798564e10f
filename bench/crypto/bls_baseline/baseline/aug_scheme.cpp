/*
 * Signs messages, sums signatures and checks them with a single pairing product. Signing and
 * verification both hash through hash_with_key, so they agree on the key-then-message bytes and on
 * the domain tag. Incoming elements are unpacked with ElementAccess::valid_point, which decodes
 * those read unchecked, and results are wrapped again by ElementAccess::g2. A single verification
 * is the one-pair case of the aggregate one.
 */
#include "baseline/aug_scheme.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "baseline/element_access.hpp"
#include "baseline/hash_to_curve.hpp"
#include "baseline/pairing.hpp"

namespace morv::bls_baseline {
namespace {

using namespace detail;

constexpr std::string_view kSignatureDst = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG_";

std::span<const std::uint8_t> dst_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kSignatureDst.data()), kSignatureDst.size()};
}

G2Jacobian hash_with_key(const G1Element& pk, std::span<const std::uint8_t> msg) {
  // Both iterators must come from the same array: this works because to_bytes returns a reference
  // to the stored bytes, not a copy.
  Bytes input(pk.to_bytes().begin(), pk.to_bytes().end());
  input.insert(input.end(), msg.begin(), msg.end());
  return hash_to_g2(input, dst_bytes());
}

}  // namespace

G2Element AugSchemeMPL::sign(const PrivateKey& sk, std::span<const std::uint8_t> msg) {
  return sign(sk, msg, sk.get_g1());
}

G2Element AugSchemeMPL::sign(const PrivateKey& sk, std::span<const std::uint8_t> msg,
                             const G1Element& prepend_pk) {
  G2Affine h = to_affine(hash_with_key(prepend_pk, msg));
  return ElementAccess::g2(to_affine(mul_consttime(h, sk.to_bytes())));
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

bool AugSchemeMPL::aggregate_verify(std::span<const G1Element> pks, std::span<const Bytes> msgs,
                                    const G2Element& sig) {
  // Must come before the loops, which index msgs by positions in pks.
  if (pks.size() != msgs.size()) return false;
  G2Affine s;
  if (!ElementAccess::valid_point(sig, s)) return false;
  std::vector<G1Affine> keys(pks.size());
  std::vector<G2Jacobian> hashes(pks.size());
  for (std::size_t i = 0; i < pks.size(); ++i) {
    if (!ElementAccess::valid_point(pks[i], keys[i])) return false;
    hashes[i] = hash_with_key(pks[i], msgs[i]);
  }
  // Shares one field inversion among all the hashes instead of paying for one each.
  std::vector<G2Affine> hashes_affine = batch_to_affine<Fp2>(hashes);
  std::vector<std::pair<G1Affine, G2Affine>> pairs;
  pairs.reserve(pks.size() + 1);
  for (std::size_t i = 0; i < pks.size(); ++i) pairs.emplace_back(keys[i], hashes_affine[i]);
  // prod e(pk_i, H_i) * e(-G1, sig) == 1.
  pairs.emplace_back(neg(g1_generator()), s);
  // The final exponentiation runs once for the whole product: 3 keys give 4 pairs, the fourth
  // being the signature's.
  return final_exponentiation(miller_loop(pairs)) == kFp12One;
}

G2Element AugSchemeMPL::g2_from_message(std::span<const std::uint8_t> msg) {
  return ElementAccess::g2(to_affine(hash_to_g2(msg, dst_bytes())));
}

}  // namespace morv::bls_baseline
