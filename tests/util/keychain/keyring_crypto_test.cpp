/*
 * Checks the three building blocks of keyring encryption: deriving a key from a passphrase and
 * salt, sealing and opening bytes with that kind of key, and strict Base64. Results are compared
 * with fixed expected values as well as by round trip, because a round trip alone would not notice
 * a change that made existing keyrings unreadable.
 */
#include "morv/util/keychain/keyring_crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv::keychain {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(KeyringCrypto, DerivesThePbkdf2Sha256KeyOfTheUtf8Passphrase) {
  Salt salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(to_hex(derive_keyring_key("pass phrase \u00fcn\u00efcode", salt)),
            "666a18635f22be1cca9e7b242dcc03c206e9abe51f2fc19159cc552259f72032");
}

TEST(KeyringCrypto, SealsWithChaCha20Poly1305AndOpensOnlyIntactBytes) {
  // The key, nonce and plaintext of RFC 8439 section 2.8.2, without its
  // associated data: the ciphertext is the RFC's, the tag is ours.
  KeyringKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const Nonce nonce = {0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const Bytes plain = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  const Bytes sealed = seal(key, nonce, plain);
  EXPECT_EQ(to_hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
            "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
            "86cec64b61166a23a4681fd59456aea1d29f82477216");
  EXPECT_EQ(open_sealed(key, nonce, sealed), plain);

  // Flips one bit in the first and last ciphertext bytes, then in the first and last bytes of the
  // tag that follows them.
  for (std::size_t at : {std::size_t{0}, plain.size() - 1, plain.size(), sealed.size() - 1}) {
    Bytes damaged = sealed;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(open_sealed(key, nonce, damaged)) << at;
  }
  KeyringKey other = key;
  other[5] ^= 0x80;
  EXPECT_FALSE(open_sealed(other, nonce, sealed));
  // Fifteen bytes cannot even hold the 16-byte Poly1305 tag, so this must be refused before any
  // split into ciphertext and tag.
  EXPECT_FALSE(open_sealed(key, nonce, Bytes(sealed.begin(), sealed.begin() + 15)));
  // An empty plaintext opens to empty bytes, which is distinct from the empty optional that
  // signals failure.
  EXPECT_EQ(open_sealed(key, nonce, seal(key, nonce, {})), Bytes{});
}

TEST(KeyringCrypto, Base64FollowsTheStandardAlphabetStrictly) {
  // The last two entries produce '/' and '+', the characters in which the standard alphabet
  // differs from the URL-safe one.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
  // A line break inside the text is skipped, so wrapped Base64 decodes too.
  EXPECT_EQ(base64_decode("Zm9v\nYmFy"), bytes_of("foobar"));
  // Covers missing, surplus and misplaced padding, a foreign character, a lone trailing digit and
  // the URL-safe alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "=Zm9", "Zm9v!A==", "Zm9vY", "Zm-_", "Zm9v====", "Z=g="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace morv::keychain
