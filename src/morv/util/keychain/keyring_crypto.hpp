#pragma once
// The keyring file's cryptography: the key derived from the passphrase, the
// authenticated cipher, and base64 for the stored bytes (docs/keyring.md).
// Thread-safe, no state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv/util/hex.hpp"

namespace morv::keychain {

inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr int kHashIters = 100000;

using KeyringKey = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, kSaltBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// PBKDF2-HMAC-SHA256 of the passphrase's UTF-8 bytes, kHashIters rounds.
KeyringKey derive_keyring_key(std::string_view passphrase, const Salt& salt);

// ChaCha20-Poly1305 (RFC 8439) without associated data: ciphertext || tag.
Bytes seal(const KeyringKey& key, const Nonce& nonce, ByteSpan plaintext);

// The plaintext, or nothing when the tag does not match (wrong key or
// damaged bytes).
std::optional<Bytes> open_sealed(const KeyringKey& key, const Nonce& nonce, ByteSpan sealed);

// Fills the buffer from the cryptographic random source; throws on failure.
void random_fill(std::span<std::uint8_t> out);

// Standard base64 with padding, no line breaks.
std::string base64_encode(ByteSpan bytes);
// Strict standard base64 (white space is ignored); nothing on bad input.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace morv::keychain
