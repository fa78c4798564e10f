#include "morv/util/sha256.hpp"

// The incremental SHA256_* calls are deprecated in OpenSSL 3 in favour of EVP,
// but EVP allocates a context per digest and costs several times more on the
// short inputs that tree hashing feeds it. They remain supported in 3.x.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

namespace morv {

static_assert(sizeof(SHA256_CTX) <= 112, "SHA256_CTX grew: enlarge Sha256::state_");

// Not the one-shot SHA256(): in OpenSSL 3 it fetches the algorithm on every
// call, which costs several times the hash itself on short inputs.
Digest32 sha256(std::span<const std::uint8_t> data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  Digest32 out;
  SHA256_Final(out.data(), &ctx);
  return out;
}

Sha256::Sha256() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_.data())); }

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_.data()), data.data(), data.size());
  return *this;
}

Digest32 Sha256::finish() {
  Digest32 out;
  SHA256_Final(out.data(), reinterpret_cast<SHA256_CTX*>(state_.data()));
  return out;
}

}  // namespace morv
