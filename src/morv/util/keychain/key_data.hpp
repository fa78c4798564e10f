#pragma once
// KeyData: one master key as the keychain reports it (fingerprint, public
// key, label) and, when asked for, its secrets (the mnemonic, its entropy and
// the private key derived from it). Building either record checks that its
// parts belong together and throws KeychainKeyDataMismatch naming the first
// part that does not. Immutable values; thread-safe to share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/json.hpp"

namespace morv::keychain {

class KeyDataSecrets {
 public:
  // Checks: the words parse as a mnemonic ("mnemonic"), they give this
  // entropy ("entropy"), and key_gen of their seed gives this key
  // ("private_key").
  KeyDataSecrets(std::vector<std::string> mnemonic, Bytes entropy, bls::PrivateKey private_key);

  // Any white space between and around the words; mnemonic errors
  // (std::invalid_argument) pass on.
  static KeyDataSecrets from_mnemonic(std::string_view text);
  static KeyDataSecrets from_entropy(ByteSpan entropy);
  static KeyDataSecrets generate();

  const std::vector<std::string>& mnemonic() const { return mnemonic_; }
  std::string mnemonic_str() const;
  const Bytes& entropy() const { return entropy_; }
  const bls::PrivateKey& private_key() const { return private_key_; }

  // {"mnemonic": [words], "entropy": "0x..", "private_key": "0x.."}
  Json to_json() const;
  // Throws std::invalid_argument on a wrong shape, the mismatch errors on
  // parts that do not belong together.
  static KeyDataSecrets from_json(const Json& json);

  // Binary form (docs/keyring.md): the words as a list of text, the entropy
  // as bytes, the private key's 32 bytes. Parsing throws ValueError on bad
  // bytes, the mismatch errors on parts that do not belong together.
  void stream(ByteWriter& out) const;
  static KeyDataSecrets parse(ByteReader& in);
  Bytes to_bytes() const;
  static KeyDataSecrets from_bytes(ByteSpan bytes);

  bool operator==(const KeyDataSecrets& other) const;

 private:
  std::vector<std::string> mnemonic_;
  Bytes entropy_;
  bls::PrivateKey private_key_;
};

class KeyData {
 public:
  // Checks: with secrets, the public key is the private key's
  // ("public_key"); the fingerprint is the public key's ("fingerprint").
  KeyData(std::uint32_t fingerprint, bls::G1Element public_key, std::optional<std::string> label,
          std::optional<KeyDataSecrets> secrets);

  static KeyData from_mnemonic(std::string_view text, std::optional<std::string> label = std::nullopt);
  static KeyData from_entropy(ByteSpan entropy, std::optional<std::string> label = std::nullopt);
  static KeyData generate(std::optional<std::string> label = std::nullopt);

  std::uint32_t fingerprint() const { return fingerprint_; }
  const bls::G1Element& public_key() const { return public_key_; }
  const std::optional<std::string>& label() const { return label_; }
  const std::optional<KeyDataSecrets>& secrets() const { return secrets_; }

  // These throw KeychainSecretsMissing when the record has no secrets.
  const std::vector<std::string>& mnemonic() const;
  std::string mnemonic_str() const;
  const Bytes& entropy() const;
  const bls::PrivateKey& private_key() const;

  // {"fingerprint": n, "public_key": "0x..", "label": text|null,
  //  "secrets": null|{...}}
  Json to_json() const;
  // Throws std::invalid_argument on a wrong shape or an invalid point, the
  // mismatch errors on parts that do not belong together.
  static KeyData from_json(const Json& json);

  // Binary form (docs/keyring.md): fingerprint (uint32), public key (48
  // bytes), optional label, optional secrets. Errors as for the secrets.
  void stream(ByteWriter& out) const;
  static KeyData parse(ByteReader& in);
  Bytes to_bytes() const;
  static KeyData from_bytes(ByteSpan bytes);

  bool operator==(const KeyData& other) const;

 private:
  std::uint32_t fingerprint_;
  bls::G1Element public_key_;
  std::optional<std::string> label_;
  std::optional<KeyDataSecrets> secrets_;
};

// The private key a mnemonic's seed gives.
bls::PrivateKey private_key_from_mnemonic(std::string_view text);
// The private key of the mnemonic of this entropy.
bls::PrivateKey private_key_from_entropy(ByteSpan entropy);

}  // namespace morv::keychain

// Record codecs, so that the key records can sit in lists and optionals of
// other records (not as plain fields: they have no empty value).
template <>
struct morv::Codec<morv::keychain::KeyDataSecrets> {
  using T = morv::keychain::KeyDataSecrets;
  static constexpr std::size_t min_size = 4 + 4 + bls::PrivateKey::PRIVATE_KEY_SIZE;
  static std::string name() { return "KeyDataSecrets"; }
  static void stream(const T& v, ByteWriter& out) { v.stream(out); }
  static T parse(ByteReader& in) { return T::parse(in); }
  static Json to_json(const T& v) { return v.to_json(); }
  static T from_json(const Json& j) { return T::from_json(j); }
};

template <>
struct morv::Codec<morv::keychain::KeyData> {
  using T = morv::keychain::KeyData;
  static constexpr std::size_t min_size = 4 + bls::G1Element::SIZE + 1 + 1;
  static std::string name() { return "KeyData"; }
  static void stream(const T& v, ByteWriter& out) { v.stream(out); }
  static T parse(ByteReader& in) { return T::parse(in); }
  static Json to_json(const T& v) { return v.to_json(); }
  static T from_json(const Json& j) { return T::from_json(j); }
};
