#pragma once
// FileKeyring owns keyring.yaml in the keys root: it reads, decrypts,
// changes and writes it for every keychain of the installation. Several
// processes share the file: every access takes the lock file
// "keyring.yaml.lock", re-reads the small envelope under it, and reloads the
// content whenever the envelope differs from the one last loaded (every
// write draws a new nonce, so any write by another process is seen). Every
// change is written before it becomes visible in memory, and a failed write
// reaches the caller. Thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morv/util/keychain/file_keyring_content.hpp"

namespace morv::keychain {

class KeyringLock;

// Where the keyring gets a passphrase when the caller gives none.
class PassphraseSource {
 public:
  virtual ~PassphraseSource() = default;
  // A non-empty cached passphrase, if any.
  virtual std::optional<std::string> cached_passphrase() const = 0;
  // The current master passphrase (the cache, or the caller's prompt);
  // throws KeychainIsLocked when there is none that opens the keyring.
  virtual std::string obtain_passphrase() = 0;
};

class FileKeyring {
 public:
  static constexpr std::string_view kFileName = "keyring.yaml";
  static constexpr std::chrono::milliseconds kLockTimeout{30000};
  static constexpr std::chrono::milliseconds kLockPollInterval{200};

  // Reads `keys_root`/keyring.yaml, writing a fresh envelope first when there
  // is none. `source` must outlive the keyring.
  FileKeyring(const std::filesystem::path& keys_root, PassphraseSource& source);
  ~FileKeyring();
  FileKeyring(const FileKeyring&) = delete;
  FileKeyring& operator=(const FileKeyring&) = delete;

  const std::filesystem::path& keyring_path() const { return path_; }

  std::optional<std::string> get_password(std::string_view service, std::string_view user);
  void set_password(std::string_view service, std::string_view user, std::string_view value);
  // Writes the file only when an entry was removed; an emptied service goes too.
  void delete_password(std::string_view service, std::string_view user);

  std::optional<std::string> get_label(std::uint32_t fingerprint);
  // Label rules (check_label), then KeychainLabelExists when any key already
  // has exactly this label.
  void set_label(std::uint32_t fingerprint, std::string_view label);
  // KeychainFingerprintNotFound when the key has no label.
  void delete_label(std::uint32_t fingerprint);

  // Reads and changes the content under one hold of the lock, so that a
  // read-then-write sequence (finding a free slot, say) cannot interleave
  // with another process's. `change` edits a copy; when it returns true the
  // copy is written and kept.
  void modify(const std::function<bool(KeyringData&)>& change);
  // The content as last loaded (after a refresh from the file).
  KeyringData snapshot();

  // True when the passphrase opens the envelope (always for an empty one).
  bool check_passphrase(std::string_view passphrase, bool force_reload = false);
  // Re-reads the envelope and, when it has content, decrypts it with the
  // passphrase given or obtained from the source.
  void load_keyring(std::optional<std::string_view> passphrase = std::nullopt);
  // Encrypts the content as it is in memory (with any staged hint) and
  // writes it; for an empty envelope under a cached passphrase, else under
  // the source's passphrase.
  void write_keyring(bool fresh_salt = false);
  // Re-encrypts the content under `new_passphrase` with a fresh salt, all
  // under one hold of the lock. Throws KeychainCurrentPassphraseIsInvalid
  // when the file has content that `current` does not open.
  void change_passphrase(std::string_view current, std::string_view new_passphrase,
                         std::optional<std::string> hint);

  std::optional<std::string> get_passphrase_hint();
  void set_passphrase_hint(std::optional<std::string> hint);  // staged for the next write
  bool has_content();

 private:
  class Access;
  void refresh();
  void commit(const KeyringData& next, bool fresh_salt, std::optional<std::string_view> passphrase);
  KeyringKey key_for(std::string_view passphrase, const Salt& salt);
  std::optional<FileKeyringContent> read_envelope() const;

  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  PassphraseSource& source_;

  std::recursive_mutex mutex_;
  int lock_depth_ = 0;  // nesting of Access on the owning thread
  std::unique_ptr<KeyringLock> lock_;
  FileKeyringContent envelope_;                // as last read or written
  std::optional<FileKeyringContent> loaded_;   // the envelope data_ was decrypted from
  KeyringData data_;
  std::optional<std::optional<std::string>> staged_hint_;

  // PBKDF2 costs tens of milliseconds; the key of the last (passphrase, salt)
  // is kept so that repeated writes under one salt do not pay it again.
  struct KeyCache;
  std::unique_ptr<KeyCache> key_cache_;
};

}  // namespace morv::keychain
