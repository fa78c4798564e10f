#pragma once
// The keyring file (keyring.yaml) in memory: the plain envelope, and the
// encrypted map of key slots and labels inside it. Byte-level format:
// docs/keyring.md. A value type; not thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "morv/util/hex.hpp"
#include "morv/util/keychain/keyring_crypto.hpp"

namespace morv::keychain {

inline constexpr std::uint64_t kMaxSupportedVersion = 1;
// The fixed 16 ASCII bytes that open every plaintext: a second check, after
// the tag, that the content is a keyring of ours.
inline constexpr std::string_view kCheckbytesValue = "morv-keyring-ok!";
static_assert(kCheckbytesValue.size() == 16);
// Far above any real keyring (101 slots per keychain); bounds what a damaged
// or hostile file can make us read.
inline constexpr std::uintmax_t kMaxKeyringFileBytes = 16 << 20;

// The decrypted content: slot values by service and slot user, and labels by
// key fingerprint.
struct KeyringData {
  std::map<std::string, std::map<std::string, std::string>> keys;
  std::map<std::uint32_t, std::string> labels;

  bool operator==(const KeyringData&) const = default;

  std::string to_yaml() const;
  // Throws FileKeyringFormatError on anything but the documented shape.
  static KeyringData from_yaml(std::string_view text);

 private:
  static KeyringData from_yaml_node(std::string_view text);
};

struct FileKeyringContent {
  std::uint64_t version = 1;
  Salt salt{};
  Nonce nonce{};
  Bytes data;  // ciphertext || tag; empty while nothing was ever stored
  std::optional<std::string> passphrase_hint;

  bool operator==(const FileKeyringContent&) const = default;

  // Version 1 with a new random salt and nonce, no data and no hint.
  static FileKeyringContent fresh();

  // Throws FileKeyringVersionError for a newer version, FileKeyringFormatError
  // for anything else that is not a keyring envelope.
  static FileKeyringContent parse(std::string_view yaml);
  std::string to_yaml() const;

  // Reads the file (std::system_error when it cannot, e.g. ENOENT) and parses it.
  static FileKeyringContent create_from_path(const std::filesystem::path& path);
  // Atomic replace through an exclusive 0600 temporary file beside the
  // target; the directory is created 0700 when missing. Throws
  // std::system_error; the target is then unchanged.
  void write_to_path(const std::filesystem::path& path) const;

  bool empty() const { return data.empty(); }

  // An empty envelope gives an empty map without decrypting. Throws
  // FileKeyringFormatError when the key does not open the data.
  KeyringData decrypt(const KeyringKey& key) const;
  KeyringData get_decrypted_data_dict(std::string_view passphrase) const;

  // Draws a new nonce and stores the map encrypted under `key`, which must
  // be derived from this envelope's salt.
  void encrypt(const KeyringKey& key, const KeyringData& content);
  // As encrypt, deriving the key; with `update_salt` a new salt first.
  void update_encrypted_data_dict(std::string_view passphrase, const KeyringData& content, bool update_salt);
  void new_salt();

 private:
  static FileKeyringContent parse_node(std::string_view yaml);
};

}  // namespace morv::keychain
