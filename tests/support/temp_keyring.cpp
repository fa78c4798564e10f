#include "support/temp_keyring.hpp"

#include <stdlib.h>

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace morv::testing {

namespace fs = std::filesystem;

TempKeyring::TempKeyring(TempKeyringOptions options) : delete_on_cleanup_(options.delete_on_cleanup) {
  if (options.existing_keyring_path) {
    dir_ = options.existing_keyring_path->parent_path();
  } else {
    dir_ = make_temp_dir("test_keyring_wrapper");
  }
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  wrapper_ = std::make_unique<keychain::KeyringWrapper>(dir_);
  // A keyring nobody set a passphrase for: its empty content encrypted
  // under the built-in default passphrase the wrapper starts with.
  if (options.populate) wrapper_->keyring().write_keyring();
  keychain_ = std::make_unique<keychain::Keychain>(*wrapper_, options.user, options.service);

  if (keychain::KeyringWrapper* shared = keychain::KeyringWrapper::get_shared_instance(false)) {
    displaced_keys_root_ = shared->keyring().keyring_path().parent_path();
    keychain::KeyringWrapper::cleanup_shared_instance();
  }
  previous_keys_root_ = keychain::KeyringWrapper::exchange_keys_root_path(dir_);
}

TempKeyring::~TempKeyring() {
  if (!cleaned_) cleanup();
}

void TempKeyring::cleanup() {
  if (cleaned_) throw std::logic_error("the temporary keyring was cleaned up already");
  cleaned_ = true;
  keychain_.reset();
  wrapper_.reset();
  // A shared instance made while this keyring was in place lives in its
  // directory: drop it, or its next write would bring the directory back.
  keychain::KeyringWrapper* shared = keychain::KeyringWrapper::get_shared_instance(false);
  if (shared != nullptr && shared->keyring().keyring_path().parent_path() == dir_) {
    keychain::KeyringWrapper::cleanup_shared_instance();
  }
  if (delete_on_cleanup_) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  keychain::KeyringWrapper::exchange_keys_root_path(previous_keys_root_);
  if (displaced_keys_root_ && keychain::KeyringWrapper::get_shared_instance(false) == nullptr) {
    keychain::KeyringWrapper::exchange_keys_root_path(*displaced_keys_root_);
    keychain::KeyringWrapper::get_shared_instance();
    keychain::KeyringWrapper::exchange_keys_root_path(previous_keys_root_);
  }
}

}  // namespace morv::testing
