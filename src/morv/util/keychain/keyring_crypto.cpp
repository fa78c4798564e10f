/*
 * Turns a passphrase into a cipher key, encrypts and decrypts byte strings under that key, and
 * converts bytes to and from base64, using OpenSSL's EVP functions. The key from
 * derive_keyring_key goes to seal, which appends the authentication tag to the ciphertext, and
 * open_sealed takes that same layout apart again. Salt and nonce come from the caller and are not
 * part of the sealed bytes. Library failures throw, while sealed bytes or base64 text that do not
 * check out give an empty optional.
 */
#include "morv/util/keychain/keyring_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace morv::keychain {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// OpenSSL takes int lengths; the keyring file is bounded far below this.
void check_length(std::size_t n) {
  // Runs before the casts to int, which could turn a larger size into a negative length. The 64
  // spare bytes keep a plaintext plus its 16-byte tag within int range too.
  if (n > static_cast<std::size_t>(INT_MAX) - 64) throw std::length_error("keyring data too large");
}

}  // namespace

KeyringKey derive_keyring_key(std::string_view passphrase, const Salt& salt) {
  check_length(passphrase.size());
  KeyringKey key{};
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), kHashIters, EVP_sha256(), static_cast<int>(key.size()),
                        key.data()) != 1)
    throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
  return key;
}

// The caller must keep the nonce for open_sealed and must not use it twice with one key, since
// both messages would then share a keystream.
Bytes seal(const KeyringKey& key, const Nonce& nonce, ByteSpan plaintext) {
  check_length(plaintext.size());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // One buffer holds both parts: 100 bytes of plaintext give 116, with the ciphertext at 0 to 99
  // and the tag at 100 to 115.
  Bytes out(plaintext.size() + kTagBytes);
  int len = 0, tail = 0;
  // The order matters: the cipher is chosen without a key so that the nonce length can be set
  // before the nonce is read, and the tag exists only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + plaintext.size()) != 1)
    throw std::runtime_error("ChaCha20-Poly1305 encryption failed");
  return out;
}

std::optional<Bytes> open_sealed(const KeyringKey& key, const Nonce& nonce, ByteSpan sealed) {
  // Without this test the subtraction below would wrap around. Exactly 16 bytes is valid and means
  // an empty plaintext.
  if (sealed.size() < kTagBytes) return std::nullopt;
  check_length(sealed.size());
  const std::size_t n = sealed.size() - kTagBytes;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(n);
  // The control call takes a mutable pointer, so the tag is copied out of the input.
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
  int len = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1)
    throw std::runtime_error("ChaCha20-Poly1305 decryption failed");
  // The tag is compared here, after out has been filled. On a mismatch those unauthenticated bytes
  // are dropped and must not reach the caller.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return std::nullopt;
  return out;
}

void random_fill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("no random bytes available");
}

std::string base64_encode(ByteSpan bytes) {
  check_length(bytes.size());
  // Each started group of three bytes takes four characters, so 4 bytes give 4 * ((4 + 2) / 3) =
  // 8. EVP_EncodeBlock also writes a final NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact.push_back(c);
  if (compact.size() % 4 != 0) return std::nullopt;
  check_length(compact.size());
  // EVP_DecodeBlock accepts padding anywhere and counts it as zero bytes, so
  // the alphabet and the padding's place are checked here.
  std::size_t pad = 0;
  // "TQ==" passes with pad 2. "T=Q=" fails because its first '=' is not in the last two places,
  // and "TQ=A" fails because a letter follows padding.
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=' && i + 2 >= compact.size()) {
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  Bytes out(compact.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                          static_cast<int>(compact.size()));
  if (n < 0) return std::nullopt;
  // The decoder reports three bytes for each group, so "TQ==" gives n = 3, and taking off pad = 2
  // leaves the one real byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace morv::keychain
