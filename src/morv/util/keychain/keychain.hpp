#pragma once
// Keychain: the master keys of one keychain (a user and a service) in the
// keyring: adding a mnemonic, reading keys back by slot or fingerprint,
// deleting them, their labels, and the master passphrase operations of the
// keyring the keychain lives in. Keys are stored as public key and entropy;
// the private key is derived again on every read. Every call is synchronous
// and does its file and key-derivation work on the calling thread; as
// thread-safe as the keyring (which serialises every access, also between
// processes).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/util/json.hpp"
#include "morv/util/keychain/key_data.hpp"
#include "morv/util/keychain/key_slot_store.hpp"

namespace morv::keychain {

class KeyringWrapper;

using PrivateKeyWithEntropy = std::pair<bls::PrivateKey, Bytes>;

class Keychain {
 public:
  // Bound to the process-wide keyring (created on first use).
  explicit Keychain(std::optional<std::string> user = std::nullopt, std::optional<std::string> service = std::nullopt);
  Keychain(KeyringWrapper& keyring, std::optional<std::string> user, std::optional<std::string> service);

  const std::string& user() const { return slots_.user(); }
  const std::string& service() const { return slots_.service(); }
  KeyringWrapper& keyring() { return keyring_; }

  // Mnemonic errors (std::invalid_argument), KeychainFingerprintExists,
  // label errors and KeychainIsFull pass on; a label set for the key is
  // removed again when its slot cannot be written.
  bls::PrivateKey add_private_key(std::string_view mnemonic, std::optional<std::string> label = std::nullopt);

  // KeychainFingerprintNotFound when no key has the fingerprint.
  void set_label(std::uint32_t fingerprint, std::string_view label);
  void delete_label(std::uint32_t fingerprint);

  std::optional<PrivateKeyWithEntropy> get_first_private_key();
  std::optional<PrivateKeyWithEntropy> get_private_key_by_fingerprint(std::uint32_t fingerprint);
  std::vector<PrivateKeyWithEntropy> get_all_private_keys();
  std::vector<bls::G1Element> get_all_public_keys();
  std::optional<bls::G1Element> get_first_public_key();

  // KeychainFingerprintNotFound when no key has the fingerprint.
  KeyData get_key(std::uint32_t fingerprint, bool include_secrets = false);
  std::vector<KeyData> get_keys(bool include_secrets = false);

  // The number of slots deleted.
  std::size_t delete_key_by_fingerprint(std::uint32_t fingerprint);
  // KeychainException "{n} keys could not be found for deletion" when some
  // fingerprint deleted nothing.
  void delete_keys(const std::vector<PrivateKeyWithEntropy>& keys);
  void delete_all_keys();

  // Master passphrase, forwarded to the keyring.
  bool is_keyring_locked();
  bool has_master_passphrase();
  bool master_passphrase_is_valid(std::string_view passphrase, bool force_reload = false);
  bool has_cached_passphrase();
  std::optional<std::string> get_cached_master_passphrase();
  void set_cached_master_passphrase(std::optional<std::string> passphrase);
  // `save_passphrase` would keep it in the system's credential store, which
  // this platform does not have: it is accepted and has no effect.
  void set_master_passphrase(std::optional<std::string_view> current, std::string_view new_passphrase,
                             std::optional<std::string> passphrase_hint = std::nullopt, bool save_passphrase = false);
  void remove_master_passphrase(std::optional<std::string_view> current);
  std::optional<std::string> get_master_passphrase_hint();
  // Keeps the passphrase and replaces its hint (absent clears it).
  void set_master_passphrase_hint(std::string_view current, std::optional<std::string> hint);

  // {"is_optional": true, "min_length": 8}
  static Json passphrase_requirements();
  // False: no credential store on this platform.
  static bool supports_os_passphrase_storage();
  static void set_keys_root_path(const std::filesystem::path& keys_root);

 private:
  // The key of a used slot; a slot whose public key and entropy disagree
  // fails with a mismatch.
  KeyData key_data(const SlotValue& slot, bool include_secrets);
  std::vector<std::pair<std::size_t, KeyData>> used_keys(bool include_secrets);

  KeyringWrapper& keyring_;
  KeySlotStore slots_;
};

}  // namespace morv::keychain
