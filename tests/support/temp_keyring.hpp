#pragma once
// A keyring in a temporary directory for one scope: its keychain is the one
// tests and block tools add and delete keys in, never the user's. While it
// lives the process-wide keyring (KeyringWrapper::get_shared_instance) uses
// its directory too; at clean-up the keyring it displaced comes back.
//
// Not thread-safe; one at a time per thread of control, nested scopes
// restore in reverse order.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::testing {

struct TempKeyringOptions {
  std::string user = "testing-1.8.0";
  std::string service = "testing-morv-1.8.0";
  // Writes an empty keyring encrypted under the built-in default
  // passphrase, as a keyring file nobody set a passphrase for.
  bool populate = false;
  // Use the directory of this keyring file instead of a new one.
  std::optional<std::filesystem::path> existing_keyring_path;
  bool delete_on_cleanup = true;
};

class TempKeyring {
 public:
  explicit TempKeyring(TempKeyringOptions options = {});
  ~TempKeyring();
  TempKeyring(const TempKeyring&) = delete;
  TempKeyring& operator=(const TempKeyring&) = delete;

  keychain::Keychain& get_keychain() { return *keychain_; }
  const std::filesystem::path& keys_root() const { return dir_; }
  // Deletes the directory (when asked to) and restores the displaced
  // process-wide keyring. Throws std::logic_error the second time.
  void cleanup();

 private:
  std::filesystem::path dir_;
  bool delete_on_cleanup_;
  std::optional<std::filesystem::path> displaced_keys_root_;
  std::optional<std::filesystem::path> previous_keys_root_;
  bool cleaned_ = false;
  std::unique_ptr<keychain::KeyringWrapper> wrapper_;
  std::unique_ptr<keychain::Keychain> keychain_;
};

}  // namespace morv::testing
