/*
 * Computes SipHash through OpenSSL's EVP_MAC interface. One algorithm handle is fetched on first
 * use and shared by the whole process, while each thread owns a context that remembers its last
 * key. A call first keys or restarts the context, then feeds the data, takes the 8-byte tag and
 * folds it into an integer.
 */
#include "morv/filter/siphash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace morv {
namespace {

constexpr std::size_t kOutputBytes = 8;

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct CtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MAC* siphash_mac() {
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) throw std::runtime_error("SipHash is not available from OpenSSL");
  return mac.get();
}

// One keyed context per thread, re-keyed only when the key changes: keying
// costs far more than hashing a short item.
struct ThreadHasher {
  std::unique_ptr<EVP_MAC_CTX, CtxDeleter> ctx;
  SipKey key{};
  bool keyed = false;

  void use_key(const SipKey& k) {
    if (!ctx) {
      ctx.reset(EVP_MAC_CTX_new(siphash_mac()));
      if (!ctx) throw std::runtime_error("cannot create a SipHash context");
    }
    if (keyed && key == k) {
      if (!EVP_MAC_init(ctx.get(), nullptr, 0, nullptr)) throw std::runtime_error("SipHash restart failed");
      return;
    }
    std::size_t size = kOutputBytes;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    // Cleared before the init, so that if keying throws, the next call keys again and does not
    // restart a half-set context under the old key.
    keyed = false;
    if (!EVP_MAC_init(ctx.get(), k.data(), k.size(), params)) throw std::runtime_error("SipHash keying failed");
    key = k;
    keyed = true;
  }
};

}  // namespace

std::uint64_t siphash24(const SipKey& key, ByteSpan data) {
  thread_local ThreadHasher hasher;
  hasher.use_key(key);
  if (!EVP_MAC_update(hasher.ctx.get(), data.data(), data.size())) throw std::runtime_error("SipHash update failed");
  std::array<std::uint8_t, kOutputBytes> out{};
  std::size_t written = 0;
  if (!EVP_MAC_final(hasher.ctx.get(), out.data(), &written, out.size()) || written != out.size())
    throw std::runtime_error("SipHash final failed");
  std::uint64_t v = 0;
  // Goes from the last byte to the first, so out[0] ends up lowest: 01 00 00 00 00 00 00 80 gives
  // 0x8000000000000001 on a machine of either byte order.
  for (std::size_t i = out.size(); i-- > 0;) v = (v << 8) | out[i];
  return v;
}

}  // namespace morv
