/*
 * Keeps a decrypted copy of the keyring beside the envelope it came from, and takes reads and
 * changes of that copy through the same steps. An Access object locks the mutex, and the outermost
 * one also takes the lock file and, unless told not to, refreshes from disk. Changes are made on a
 * copy, which commit encrypts, writes and only then installs as data_, envelope_ and loaded_. A
 * passphrase hint is only staged in memory and reaches the file with the next commit. Keys come
 * from key_for, which remembers the last one it derived.
 */
#include "morv/util/keychain/file_keyring.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <system_error>

#include "morv/util/errors.hpp"
#include "morv/util/keychain/key_slots.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_lock.hpp"
#include "morv/util/utf8.hpp"

namespace morv::keychain {
namespace fs = std::filesystem;

namespace {
// A hint that is not UTF-8 would be written as U+FFFD and read back changed;
// the file keeps only text it can give back as it was.
void check_hint(const std::optional<std::string>& hint) {
  if (hint && !is_valid_utf8(*hint)) throw ValueError("passphrase hint is not valid UTF-8");
}
}  // namespace

constexpr mode_t kKeysRootMode = 0700;

// The last derived key with the passphrase and salt that gave it, meaningful only while valid is
// set. The salt is not wiped because the file holds it in plain text anyway.
struct FileKeyring::KeyCache {
  bool valid = false;
  std::string passphrase;
  Salt salt{};
  KeyringKey key{};
  ~KeyCache() {
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    OPENSSL_cleanse(key.data(), key.size());
  }
};

// One access to the keyring: the in-process mutex, then (outermost only) the
// lock file and a refresh from the file.
class FileKeyring::Access {
 public:
  // guard_ is built before the body runs, so lock_depth_ is only touched under the mutex. The
  // mutex is recursive, so a nested Access on the same thread just raises the depth, say from 1 to
  // 2, and neither takes the lock file again nor refreshes.
  explicit Access(FileKeyring& k, bool refresh = true) : k_(k), guard_(k.mutex_) {
    if (k_.lock_depth_ == 0) k_.lock_ = std::make_unique<KeyringLock>(k_.lock_path_, kLockTimeout, kLockPollInterval);
    ++k_.lock_depth_;
    if (k_.lock_depth_ == 1 && refresh) {
      try {
        k_.refresh();
      } catch (...) {
        // The destructor does not run when the constructor throws, so the lock file has to be
        // given back here. guard_ is already complete and unlocks the mutex by itself.
        release();
        throw;
      }
    }
  }
  ~Access() { release(); }

 private:
  void release() {
    if (released_) return;
    released_ = true;
    // Members are destroyed after the destructor's body, so the lock file is released while the
    // mutex is still held.
    if (--k_.lock_depth_ == 0) k_.lock_.reset();
  }
  FileKeyring& k_;
  std::lock_guard<std::recursive_mutex> guard_;
  bool released_ = false;
};

FileKeyring::FileKeyring(const fs::path& keys_root, PassphraseSource& source)
    : path_(keys_root / kFileName),
      lock_path_(keys_root / (std::string(kFileName) + ".lock")),
      source_(source),
      key_cache_(std::make_unique<KeyCache>()) {
  // The mode is set only on a directory made here; an existing one keeps the permissions it has.
  if (!fs::exists(keys_root)) {
    fs::create_directories(keys_root);
    fs::permissions(keys_root, static_cast<fs::perms>(kKeysRootMode), fs::perm_options::replace);
  }
  // A refresh here could ask the source for a passphrase during construction. The lock is still
  // needed, so that two processes starting together do not both find no file and each write its
  // own salt.
  Access access(*this, /*refresh=*/false);
  if (auto existing = read_envelope()) {
    envelope_ = std::move(*existing);
  } else {
    envelope_ = FileKeyringContent::fresh();
    envelope_.write_to_path(path_);
  }
}

// Defined here because unique_ptr needs the complete KeyCache and KeyringLock types to destroy
// them, and the header only declares them.
FileKeyring::~FileKeyring() = default;

std::optional<FileKeyringContent> FileKeyring::read_envelope() const {
  try {
    return FileKeyringContent::create_from_path(path_);
  } catch (const std::system_error& e) {
    // Only a missing file counts as no envelope. Other read errors go on to the caller, so an
    // unreadable keyring is not taken for an absent one and replaced.
    if (e.code().value() == ENOENT) return std::nullopt;
    throw;
  }
}

void FileKeyring::refresh() {
  std::optional<FileKeyringContent> current = read_envelope();
  if (!current) return;  // removed under us: keep what we have; the next write recreates it
  // An equal envelope means data_ is still current, so no passphrase or decryption is needed.
  // loaded_ is unset until the first load, which sends the first refresh on to load_keyring.
  if (loaded_ && *current == *loaded_) {
    envelope_ = std::move(*current);
    return;
  }
  load_keyring();
}

KeyringKey FileKeyring::key_for(std::string_view passphrase, const Salt& salt) {
  KeyCache& c = *key_cache_;
  // The salt is compared too, since one passphrase gives a different key under each salt.
  if (!c.valid || c.salt != salt || c.passphrase != passphrase) {
    c.key = derive_keyring_key(passphrase, salt);
    // Wiped before the assignment, because a shorter passphrase could leave the tail of a longer
    // old one in the buffer.
    OPENSSL_cleanse(c.passphrase.data(), c.passphrase.size());
    c.passphrase.assign(passphrase);
    c.salt = salt;
    c.valid = true;
  }
  return c.key;
}

void FileKeyring::load_keyring(std::optional<std::string_view> passphrase) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (auto current = read_envelope()) envelope_ = std::move(*current);
  // Nothing is encrypted yet, so no passphrase is asked for. Recording the envelope lets later
  // refreshes return early.
  if (envelope_.empty()) {
    loaded_ = envelope_;
    return;
  }
  std::string obtained;
  if (!passphrase) {
    obtained = source_.obtain_passphrase();
    // The view now points into obtained, which therefore must not be wiped before key_for has used
    // it.
    passphrase = obtained;
  }
  // Decrypts into a local first: if the key does not open the envelope, data_ and loaded_ still
  // belong together.
  KeyringData fresh = envelope_.decrypt(key_for(*passphrase, envelope_.salt));
  OPENSSL_cleanse(obtained.data(), obtained.size());
  data_ = std::move(fresh);
  loaded_ = envelope_;
}

// Any standard exception, a failed read included, counts as false, and data_ is left alone. A
// wrong passphrase still replaces the cached key, so the next commit has to derive its own again.
bool FileKeyring::check_passphrase(std::string_view passphrase, bool force_reload) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  try {
    if (force_reload)
      if (auto current = read_envelope()) envelope_ = std::move(*current);
    if (envelope_.empty()) return true;
    envelope_.decrypt(key_for(passphrase, envelope_.salt));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Expects the caller to hold an Access. The work is done on the copy e, so a throw up to and
// including the write leaves envelope_, loaded_ and the staged hint as they were.
void FileKeyring::commit(const KeyringData& next, bool fresh_salt, std::optional<std::string_view> passphrase) {
  FileKeyringContent e = envelope_;
  // The outer optional says whether a hint is waiting, the inner one what it is; a staged nullopt
  // therefore removes the hint from the file.
  if (staged_hint_) e.passphrase_hint = *staged_hint_;
  std::string chosen;
  if (passphrase) {
    // An empty envelope has no data to test a passphrase against, so a cached one is taken as it
    // is.
    chosen.assign(*passphrase);
  } else if (auto cached = source_.cached_passphrase(); cached && e.empty()) {
    chosen = std::move(*cached);
  } else {
    chosen = source_.obtain_passphrase();
  }
  // The new salt must come before key_for: a key derived from the old salt could not be derived
  // again from the file.
  if (fresh_salt) e.new_salt();
  e.encrypt(key_for(chosen, e.salt), next);
  OPENSSL_cleanse(chosen.data(), chosen.size());
  e.write_to_path(path_);  // throws; memory then still matches the file
  envelope_ = e;
  loaded_ = std::move(e);
  if (&next != &data_) data_ = next;
  staged_hint_.reset();
}

void FileKeyring::write_keyring(bool fresh_salt) {
  Access access(*this);
  commit(data_, fresh_salt, std::nullopt);
}

void FileKeyring::change_passphrase(std::string_view current, std::string_view new_passphrase,
                                    std::optional<std::string> hint) {
  check_hint(hint);
  // A refresh might ask the source for a passphrase, while here the caller's current one has to
  // open the file. The envelope is re-read by hand instead.
  Access access(*this, /*refresh=*/false);
  if (auto on_disk = read_envelope()) envelope_ = std::move(*on_disk);
  if (!envelope_.empty()) {
    try {
      data_ = envelope_.decrypt(key_for(current, envelope_.salt));
    } catch (const FileKeyringFormatError&) {
      throw KeychainCurrentPassphraseIsInvalid();
    }
  }
  // With an empty envelope the current passphrase is not checked at all, and the first real one is
  // simply set.
  loaded_ = envelope_;
  staged_hint_ = std::move(hint);
  commit(data_, /*fresh_salt=*/true, new_passphrase);
}

void FileKeyring::modify(const std::function<bool(KeyringData&)>& change) {
  Access access(*this);
  KeyringData next = data_;
  if (change(next)) commit(next, false, std::nullopt);
}

KeyringData FileKeyring::snapshot() {
  Access access(*this);
  return data_;
}

std::optional<std::string> FileKeyring::get_password(std::string_view service, std::string_view user) {
  Access access(*this);
  auto s = data_.keys.find(std::string(service));
  if (s == data_.keys.end()) return std::nullopt;
  auto u = s->second.find(std::string(user));
  if (u == s->second.end()) return std::nullopt;
  return u->second;
}

void FileKeyring::set_password(std::string_view service, std::string_view user, std::string_view value) {
  Access access(*this);
  KeyringData next = data_;
  next.keys[std::string(service)][std::string(user)] = std::string(value);
  commit(next, false, std::nullopt);
}

void FileKeyring::delete_password(std::string_view service, std::string_view user) {
  Access access(*this);
  KeyringData next = data_;
  auto s = next.keys.find(std::string(service));
  if (s == next.keys.end() || s->second.erase(std::string(user)) == 0) return;
  if (s->second.empty()) next.keys.erase(s);
  commit(next, false, std::nullopt);
}

std::optional<std::string> FileKeyring::get_label(std::uint32_t fingerprint) {
  Access access(*this);
  auto it = data_.labels.find(fingerprint);
  if (it == data_.labels.end()) return std::nullopt;
  return it->second;
}

void FileKeyring::set_label(std::uint32_t fingerprint, std::string_view label) {
  // Checked before Access, so a label that breaks the rules never waits for the lock file.
  check_label(label);
  Access access(*this);
  // The key's own label counts as well: if key 7 is already "main", setting "main" on 7 again
  // throws and names 7.
  for (const auto& [other, existing] : data_.labels)
    if (existing == label) throw KeychainLabelExists(std::string(label), other);
  KeyringData next = data_;
  next.labels[fingerprint] = std::string(label);
  commit(next, false, std::nullopt);
}

void FileKeyring::delete_label(std::uint32_t fingerprint) {
  Access access(*this);
  KeyringData next = data_;
  if (next.labels.erase(fingerprint) == 0) throw KeychainFingerprintNotFound(fingerprint);
  commit(next, false, std::nullopt);
}

std::optional<std::string> FileKeyring::get_passphrase_hint() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // A staged hint is shown before it is written. Otherwise the answer is the envelope as last
  // read, with no look at the file.
  if (staged_hint_) return *staged_hint_;
  return envelope_.passphrase_hint;
}

void FileKeyring::set_passphrase_hint(std::optional<std::string> hint) {
  check_hint(hint);
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  staged_hint_ = std::move(hint);
}

bool FileKeyring::has_content() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return !envelope_.empty();
}

}  // namespace morv::keychain
