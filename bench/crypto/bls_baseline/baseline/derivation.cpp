// Key generation and derivation of AugSchemeMPL: IETF KeyGen (HKDF_mod_r),
// EIP-2333 hardened children, and our unhardened children.

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "baseline/aug_scheme.hpp"
#include "baseline/element_access.hpp"
#include "morv/util/sha256.hpp"

namespace morv::bls_baseline {
namespace {

using namespace detail;

constexpr std::string_view kKeyGenSalt = "BLS-SIG-KEYGEN-SALT-";
// L = ceil(3 * ceil(log2(r)) / 16): 48 bytes of HKDF output per key, enough
// that the reduction mod r is unbiased to 2^-128.
constexpr std::size_t kKeyGenOkmSize = 48;
// EIP-2333: a Lamport key of 255 chunks of 32 bytes.
constexpr std::size_t kLamportChunks = 255;
constexpr std::size_t kChunkSize = 32;

// Overwrites a buffer that held secret material.
void wipe(std::span<std::uint8_t> b) {
  volatile std::uint8_t* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// HKDF-SHA256 (RFC 5869): extract with salt, expand with info, out.size() bytes.
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) throw std::runtime_error("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) throw std::runtime_error("HKDF context allocation failed");
  char digest[] = "SHA256";
  // OpenSSL's parameter API takes non-const pointers; it does not write.
  auto octets = [](std::span<const std::uint8_t> s) {
    return const_cast<void*>(
        static_cast<const void*>(s.empty() ? reinterpret_cast<const std::uint8_t*>("") : s.data()));
  };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw std::runtime_error("HKDF failed");
}

// HKDF_mod_r of the IETF draft (as EIP-2333 uses it), with empty key_info.
Scalar hkdf_mod_r(std::span<const std::uint8_t> ikm) {
  Digest32 salt = sha256({reinterpret_cast<const std::uint8_t*>(kKeyGenSalt.data()), kKeyGenSalt.size()});
  Bytes ikm0(ikm.begin(), ikm.end());
  ikm0.push_back(0);                                                            // IKM || I2OSP(0, 1)
  const std::uint8_t info[2] = {0, static_cast<std::uint8_t>(kKeyGenOkmSize)};  // I2OSP(L, 2)
  std::array<std::uint8_t, kKeyGenOkmSize> okm;
  Scalar sk{};
  for (;;) {
    hkdf_sha256(salt, ikm0, info, okm);
    sk = reduce_mod_order(okm);
    if (!is_zero(sk)) break;
    salt = sha256(salt);  // a zero key (probability about 2^-255): next salt
  }
  wipe(ikm0);
  wipe(okm);
  return sk;
}

// EIP-2333 parent_SK_to_lamport_PK.
Digest32 lamport_pk(const PrivateKey& parent, std::uint32_t index) {
  const std::uint8_t salt[4] = {static_cast<std::uint8_t>(index >> 24),
                                static_cast<std::uint8_t>(index >> 16), static_cast<std::uint8_t>(index >> 8),
                                static_cast<std::uint8_t>(index)};
  std::array<std::uint8_t, 32> ikm = parent.to_bytes();
  std::vector<std::uint8_t> okm(kLamportChunks * kChunkSize);
  Sha256 compressed;
  for (int half = 0; half < 2; ++half) {
    if (half == 1) {
      for (auto& b : ikm) b = static_cast<std::uint8_t>(~b);
    }
    hkdf_sha256(salt, ikm, {}, okm);
    for (std::size_t i = 0; i < kLamportChunks; ++i) {
      compressed.update(sha256({okm.data() + i * kChunkSize, kChunkSize}));
    }
  }
  wipe(ikm);
  wipe(okm);
  return compressed.finish();
}

Scalar unhardened_offset(const G1Element& parent_pk, std::uint32_t index) {
  Sha256 h;
  const std::uint8_t idx[4] = {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
                               static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
  h.update(parent_pk.to_bytes()).update(idx);
  return reduce_mod_order(h.finish());
}

}  // namespace

PrivateKey AugSchemeMPL::key_gen(std::span<const std::uint8_t> seed) {
  if (seed.size() < kMinSeedSize) {
    throw std::invalid_argument("key_gen: seed must be at least 32 bytes, got " +
                                std::to_string(seed.size()));
  }
  return ElementAccess::private_key(hkdf_mod_r(seed));
}

PrivateKey AugSchemeMPL::derive_child_sk(const PrivateKey& sk, std::uint32_t index) {
  Digest32 compressed = lamport_pk(sk, index);
  return ElementAccess::private_key(hkdf_mod_r(compressed));
}

PrivateKey AugSchemeMPL::derive_child_sk_unhardened(const PrivateKey& sk, std::uint32_t index) {
  Scalar offset = unhardened_offset(sk.get_g1(), index);
  return ElementAccess::private_key(add_mod_order(sk.to_bytes(), offset));
}

G1Element AugSchemeMPL::derive_child_pk_unhardened(const G1Element& pk, std::uint32_t index) {
  Scalar offset = unhardened_offset(pk, index);
  // Throws std::invalid_argument for an invalid parent key.
  return pk + ElementAccess::g1(to_affine(mul_consttime(g1_generator(), offset)));
}

}  // namespace morv::bls_baseline
