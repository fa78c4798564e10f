/*
 * Keeps a master passphrase cache in front of a FileKeyring and manages one process-wide instance
 * of that pair. Slot and label calls go straight to the keyring, which calls back through
 * PassphraseSource for the cached passphrase or, through obtain_current_passphrase, for one that
 * may need the unlock prompt. Two kinds of mutex are in play: one guards the shared instance, its
 * root and the prompt, the other guards each wrapper's cache. Both are released before the keyring
 * is asked to check a passphrase or the prompt is run.
 */
#include "morv/util/keychain/keyring_wrapper.hpp"

#include <cstdlib>

#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/paths.hpp"

namespace morv::keychain {
namespace fs = std::filesystem;
namespace {

struct Shared {
  std::mutex mutex;
  std::unique_ptr<KeyringWrapper> instance;
  std::optional<fs::path> keys_root;
  KeyringWrapper::UnlockPrompt prompt;
};

// A function-local static is built on first use, under the language's own thread-safe
// initialisation, so callers do not depend on the order in which other static objects are built.
Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

// The keyring receives a reference to this object as its passphrase source. keyring_ is declared
// last, so the cache and its mutex exist before it is built and outlive it on destruction.
KeyringWrapper::KeyringWrapper(const fs::path& keys_root)
    : cached_(std::string(kDefaultPassphraseIfNoMasterPassphrase)),
      keyring_(std::make_unique<FileKeyring>(keys_root, static_cast<PassphraseSource&>(*this))) {}

KeyringWrapper::~KeyringWrapper() = default;

KeyringWrapper& KeyringWrapper::get_shared_instance() { return *get_shared_instance(true); }

// The mutex makes concurrent first callers agree on one instance. The pointer stays owned by the
// shared state, so it must not be used after cleanup_shared_instance. With create_if_necessary
// false the result may be null.
KeyringWrapper* KeyringWrapper::get_shared_instance(bool create_if_necessary) {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (!s.instance && create_if_necessary) {
    const fs::path root = s.keys_root ? *s.keys_root : keys_root_path();
    s.instance = std::make_unique<KeyringWrapper>(root);
  }
  return s.instance.get();
}

void KeyringWrapper::cleanup_shared_instance() {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.instance.reset();
}

// Takes effect when the shared instance is next created; one that already exists keeps the root it
// was built with.
void KeyringWrapper::set_keys_root_path(const fs::path& keys_root) {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.keys_root = keys_root;
}

std::optional<fs::path> KeyringWrapper::exchange_keys_root_path(std::optional<fs::path> keys_root) {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.mutex);
  return std::exchange(s.keys_root, std::move(keys_root));
}

fs::path KeyringWrapper::keys_root_path() {
  // Read afresh each time, home expanded and made absolute like every root.
  const char* env = std::getenv("MORV_KEYS_ROOT");
  return resolve_root(env != nullptr ? std::optional<std::string_view>(env) : std::nullopt, "~/.morv_keys");
}

void KeyringWrapper::set_unlock_prompt(UnlockPrompt prompt) {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.prompt = std::move(prompt);
}

// Passphrase and flag are copied under one lock, so they belong together.
std::pair<std::optional<std::string>, bool> KeyringWrapper::get_cached_master_passphrase() const {
  std::lock_guard<std::mutex> guard(cache_mutex_);
  return {cached_, cached_validated_};
}

void KeyringWrapper::set_cached_master_passphrase(std::optional<std::string> passphrase, bool validated) {
  std::lock_guard<std::mutex> guard(cache_mutex_);
  cached_ = std::move(passphrase);
  cached_validated_ = validated;
}

bool KeyringWrapper::has_cached_master_passphrase() const {
  std::lock_guard<std::mutex> guard(cache_mutex_);
  return cached_ && !cached_->empty();
}

std::optional<std::string> KeyringWrapper::cached_passphrase() const {
  std::lock_guard<std::mutex> guard(cache_mutex_);
  if (cached_ && !cached_->empty()) return cached_;
  return std::nullopt;
}

std::string KeyringWrapper::obtain_current_passphrase() {
  // A validated passphrase is checked again too: another process may have
  // changed the passphrase since, and the check costs no key derivation
  // while the salt is unchanged.
  auto [cached, validated] = get_cached_master_passphrase();
  if (cached && !cached->empty()) {
    if (keyring_->check_passphrase(*cached)) {
      if (!validated) set_cached_master_passphrase(cached, true);
      return *cached;
    }
    // The second argument defaults to false, so the validated flag falls together with the stale
    // passphrase.
    set_cached_master_passphrase(std::nullopt);
  }
  // The prompt is copied under the lock and called after its release. It may wait long for a user,
  // and one that called get_shared_instance would otherwise deadlock on this mutex.
  UnlockPrompt prompt;
  {
    Shared& s = shared();
    std::lock_guard<std::mutex> guard(s.mutex);
    prompt = s.prompt;
  }
  if (!prompt) throw KeychainIsLocked();
  std::string entered = prompt(*this);
  // The prompt's answer is checked here as well, so a wrong one raises KeychainIsLocked and is not
  // cached.
  if (!keyring_->check_passphrase(entered)) throw KeychainIsLocked();
  set_cached_master_passphrase(entered, true);
  return entered;
}

bool KeyringWrapper::has_master_passphrase() { return keyring_->has_content(); }

bool KeyringWrapper::master_passphrase_is_valid(std::string_view passphrase, bool force_reload) {
  return keyring_->check_passphrase(passphrase, force_reload);
}

// Neither prompts nor changes the cache. A new wrapper starts with the built-in passphrase cached,
// so a keyring encrypted under that one counts as unlocked.
bool KeyringWrapper::is_keyring_locked() {
  if (!keyring_->has_content()) return false;
  std::optional<std::string> cached = cached_passphrase();
  return !(cached && keyring_->check_passphrase(*cached));
}

void KeyringWrapper::set_master_passphrase(std::optional<std::string_view> current, std::string_view new_passphrase,
                                           std::optional<std::string> passphrase_hint) {
  // Declared outside the block because current becomes a view into it and is still read by
  // change_passphrase.
  std::string obtained;
  if (!current && keyring_->has_content()) {
    obtained = obtain_current_passphrase();
    current = obtained;
  }
  // A throw here leaves the cache as it was, so the new passphrase is not cached for a file that
  // was not changed.
  keyring_->change_passphrase(current.value_or(""), new_passphrase, std::move(passphrase_hint));
  set_cached_master_passphrase(std::string(new_passphrase), true);
}

// No hint is passed on, so an existing one is cleared too, and the built-in passphrase ends up
// cached as validated.
void KeyringWrapper::remove_master_passphrase(std::optional<std::string_view> current) {
  set_master_passphrase(current, kDefaultPassphraseIfNoMasterPassphrase);
}

std::optional<std::string> KeyringWrapper::get_master_passphrase_hint() { return keyring_->get_passphrase_hint(); }

std::optional<std::string> KeyringWrapper::get_passphrase(std::string_view service, std::string_view user) {
  return keyring_->get_password(service, user);
}
void KeyringWrapper::set_passphrase(std::string_view service, std::string_view user, std::string_view value) {
  keyring_->set_password(service, user, value);
}
void KeyringWrapper::delete_passphrase(std::string_view service, std::string_view user) {
  keyring_->delete_password(service, user);
}
std::optional<std::string> KeyringWrapper::get_label(std::uint32_t fingerprint) {
  return keyring_->get_label(fingerprint);
}
void KeyringWrapper::set_label(std::uint32_t fingerprint, std::string_view label) {
  keyring_->set_label(fingerprint, label);
}
void KeyringWrapper::delete_label(std::uint32_t fingerprint) { keyring_->delete_label(fingerprint); }

}  // namespace morv::keychain
