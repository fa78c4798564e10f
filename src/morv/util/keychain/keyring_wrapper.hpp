#pragma once
// KeyringWrapper: the process's front of the keyring file. It holds the
// passphrase cache (the passphrase and whether it was seen to open the
// keyring), changes the master passphrase, and forwards slot and label
// access to its FileKeyring. Thread-safe.
//
// A keyring for which the user never set a passphrase is encrypted under the
// built-in default passphrase below, which every installation knows: such a
// keyring is only obfuscated, and the file modes (0700 directory, 0600 file)
// are its only protection. The constant is part of the file format.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morv/util/keychain/file_keyring.hpp"

namespace morv::keychain {

inline constexpr std::string_view kDefaultPassphraseIfNoMasterPassphrase =
    "~ quox mumblewrap fix ; any odd blue frog may yelps up?";

class KeyringWrapper final : private PassphraseSource {
 public:
  // Asked for the master passphrase when no cached one opens the keyring;
  // returns one that does, or throws (KeychainIsLocked, or the prompt's own
  // error). The command line installs a terminal prompt; without one, a
  // locked keyring stays locked and nothing blocks on a prompt nobody sees.
  using UnlockPrompt = std::function<std::string(KeyringWrapper&)>;

  // The keyring of `keys_root`, with the built-in default passphrase cached
  // (not yet validated).
  explicit KeyringWrapper(const std::filesystem::path& keys_root);
  ~KeyringWrapper() override;

  // The process-wide instance, created on first use under the keys root set
  // by set_keys_root_path (default: keys_root_path()).
  static KeyringWrapper& get_shared_instance();
  static KeyringWrapper* get_shared_instance(bool create_if_necessary);
  static void cleanup_shared_instance();
  static void set_keys_root_path(const std::filesystem::path& keys_root);
  // Sets the shared instance's keys root (none: keys_root_path()) and
  // returns the one set before, so a scope can put it back.
  static std::optional<std::filesystem::path> exchange_keys_root_path(std::optional<std::filesystem::path> keys_root);
  // $MORV_KEYS_ROOT, else ~/.morv_keys; "~" expanded, made absolute.
  static std::filesystem::path keys_root_path();
  static void set_unlock_prompt(UnlockPrompt prompt);

  FileKeyring& keyring() { return *keyring_; }

  // Passphrase cache.
  std::pair<std::optional<std::string>, bool> get_cached_master_passphrase() const;
  void set_cached_master_passphrase(std::optional<std::string> passphrase, bool validated = false);
  bool has_cached_master_passphrase() const;

  // The current master passphrase: the cached one if it opens the keyring
  // (it is then marked validated; else the cache is cleared), otherwise the
  // unlock prompt's, which is then cached as validated. Throws
  // KeychainIsLocked.
  std::string obtain_current_passphrase();

  bool has_master_passphrase();  // the file holds encrypted content
  bool master_passphrase_is_valid(std::string_view passphrase, bool force_reload = false);
  // The file has content and no cached passphrase opens it.
  bool is_keyring_locked();

  // Checks the current passphrase (the one given, else the obtained one)
  // against a keyring with content (KeychainCurrentPassphraseIsInvalid),
  // re-encrypts it under the new one with a fresh salt and the hint (absent
  // clears it), and only then caches the new passphrase as validated.
  void set_master_passphrase(std::optional<std::string_view> current, std::string_view new_passphrase,
                             std::optional<std::string> passphrase_hint = std::nullopt);
  // Back to the built-in default passphrase.
  void remove_master_passphrase(std::optional<std::string_view> current);
  std::optional<std::string> get_master_passphrase_hint();

  std::optional<std::string> get_passphrase(std::string_view service, std::string_view user);
  void set_passphrase(std::string_view service, std::string_view user, std::string_view value);
  void delete_passphrase(std::string_view service, std::string_view user);
  std::optional<std::string> get_label(std::uint32_t fingerprint);
  void set_label(std::uint32_t fingerprint, std::string_view label);
  void delete_label(std::uint32_t fingerprint);

 private:
  std::optional<std::string> cached_passphrase() const override;
  std::string obtain_passphrase() override { return obtain_current_passphrase(); }

  // Never held while calling into the keyring, which calls back into us.
  mutable std::mutex cache_mutex_;
  std::optional<std::string> cached_;
  bool cached_validated_ = false;
  std::unique_ptr<FileKeyring> keyring_;
};

}  // namespace morv::keychain
