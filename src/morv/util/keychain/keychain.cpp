/*
 * Stores master keys as slot values and rebuilds key records from them on each read. Adding a key
 * derives it first, then checks and writes inside one modify callback. Lookups walk the used slots
 * and compare fingerprints computed from the stored public keys. Labels are kept by fingerprint,
 * apart from the slots, so deleting a key takes one call for the label and another for the slot.
 * The passphrase methods forward to the keyring wrapper, which is held by reference and must
 * outlive the keychain.
 */
#include "morv/util/keychain/keychain.hpp"

#include <fmt/format.h>

#include <set>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::keychain {

Keychain::Keychain(std::optional<std::string> user, std::optional<std::string> service)
    : Keychain(KeyringWrapper::get_shared_instance(), std::move(user), std::move(service)) {}

Keychain::Keychain(KeyringWrapper& keyring, std::optional<std::string> user, std::optional<std::string> service)
    : keyring_(keyring),
      slots_(keyring, user.value_or(default_keychain_user()), service.value_or(default_keychain_service())) {}

KeyData Keychain::key_data(const SlotValue& slot, bool include_secrets) {
  const bls::G1Element pk = bls::G1Element::from_bytes(slot.public_key);
  std::optional<KeyDataSecrets> secrets;
  // Only this path derives the private key, which the KeyData constructor then holds against the
  // stored public key. Without secrets the entropy is not looked at, so a slot whose two parts
  // disagree still reads back.
  if (include_secrets) secrets = KeyDataSecrets::from_entropy(slot.entropy);
  return KeyData(pk.get_fingerprint(), pk, keyring_.get_label(pk.get_fingerprint()), std::move(secrets));
}

std::vector<std::pair<std::size_t, KeyData>> Keychain::used_keys(bool include_secrets) {
  std::vector<std::pair<std::size_t, KeyData>> out;
  for (const auto& [index, slot] : slots_.used_slots()) out.emplace_back(index, key_data(slot, include_secrets));
  return out;
}

bls::PrivateKey Keychain::add_private_key(std::string_view mnemonic, std::optional<std::string> label) {
  const std::string words = normalize_mnemonic(mnemonic);
  // Entropy and seed both come from the same normalized words, so the entropy stored in the slot
  // leads back to this key on later reads. All derivation is done before the keyring lock is
  // taken.
  const Bytes entropy = bytes_from_mnemonic(words);
  const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(mnemonic_to_seed(words));
  const bls::G1Element pk = sk.get_g1();
  const std::uint32_t fingerprint = pk.get_fingerprint();

  SlotValue value{pk.to_bytes(), entropy};
  const std::string encoded = encode_slot_value(value);
  bool stored = false;
  // The duplicate check, the label and the slot are read and written under
  // one hold of the keyring lock and in one write of the file: a failed
  // write leaves neither the label nor the slot behind, and two processes
  // adding keys cannot both take the same free slot.
  keyring_.keyring().modify([&](KeyringData& data) {
    auto& users = data.keys[service()];
    std::optional<std::size_t> free_slot;
    // The scan goes on past the first free slot because a duplicate may sit behind a gap. With
    // slots 0 and 2 used, free_slot becomes 1 and slot 2 is still compared.
    for (std::size_t i = 0; i <= kMaxKeys; ++i) {
      auto it = users.find(get_private_key_user(user(), i));
      if (it == users.end() || it->second.empty()) {
        if (!free_slot) free_slot = i;
        continue;
      }
      const SlotValue used = decode_slot_value(it->second);
      // Fingerprints are compared, not whole keys, since labels and lookups identify a key by its
      // fingerprint alone.
      if (bls::G1Element::from_bytes(used.public_key).get_fingerprint() == fingerprint)
        throw KeychainFingerprintExists(fingerprint);
    }
    if (!free_slot)
      throw KeychainIsFull(fmt::format("all {} key slots are in use; delete a key before adding another", kMaxKeys + 1));
    if (label) {
      check_label(*label);
      // The labels are not divided by user or service, so a new label must differ from those of
      // other keychains in the same keyring too.
      for (const auto& [fp, existing] : data.labels)
        if (existing == *label) throw KeychainLabelExists(*label, fp);
      data.labels[fingerprint] = *label;
    }
    users[get_private_key_user(user(), *free_slot)] = encoded;
    stored = true;
    return true;
  });
  if (!stored) throw KeychainException("the key was not stored");
  return sk;
}

void Keychain::set_label(std::uint32_t fingerprint, std::string_view label) {
  // Called only for its exception: a fingerprint without a key in this keychain stops here, before
  // the label is touched.
  get_key(fingerprint);
  keyring_.set_label(fingerprint, label);
}

void Keychain::delete_label(std::uint32_t fingerprint) { keyring_.delete_label(fingerprint); }

std::optional<PrivateKeyWithEntropy> Keychain::get_first_private_key() {
  // The loop returns on its first pass, but used_keys(true) has by then derived the secrets of
  // every used slot, so a mismatch in a later slot fails this call as well.
  for (const auto& [index, key] : used_keys(true)) return PrivateKeyWithEntropy{key.private_key(), key.entropy()};
  return std::nullopt;
}

std::optional<PrivateKeyWithEntropy> Keychain::get_private_key_by_fingerprint(std::uint32_t fingerprint) {
  for (const auto& [index, slot] : slots_.used_slots()) {
    if (bls::G1Element::from_bytes(slot.public_key).get_fingerprint() != fingerprint) continue;
    // Secrets are derived only after the fingerprint matches, so the other slots cost no key
    // derivation and a mismatch in them does not matter here.
    KeyData key = key_data(slot, true);
    return PrivateKeyWithEntropy{key.private_key(), key.entropy()};
  }
  return std::nullopt;
}

std::vector<PrivateKeyWithEntropy> Keychain::get_all_private_keys() {
  std::vector<PrivateKeyWithEntropy> out;
  for (const auto& [index, key] : used_keys(true)) out.emplace_back(key.private_key(), key.entropy());
  return out;
}

std::vector<bls::G1Element> Keychain::get_all_public_keys() {
  std::vector<bls::G1Element> out;
  for (const auto& [index, key] : used_keys(false)) out.push_back(key.public_key());
  return out;
}

std::optional<bls::G1Element> Keychain::get_first_public_key() {
  std::vector<bls::G1Element> all = get_all_public_keys();
  if (all.empty()) return std::nullopt;
  return all.front();
}

KeyData Keychain::get_key(std::uint32_t fingerprint, bool include_secrets) {
  for (const auto& [index, slot] : slots_.used_slots()) {
    if (bls::G1Element::from_bytes(slot.public_key).get_fingerprint() == fingerprint)
      return key_data(slot, include_secrets);
  }
  throw KeychainFingerprintNotFound(fingerprint);
}

std::vector<KeyData> Keychain::get_keys(bool include_secrets) {
  std::vector<KeyData> out;
  // The loop variable is not const so that each record can be moved out of the temporary vector.
  for (auto& [index, key] : used_keys(include_secrets)) out.push_back(std::move(key));
  return out;
}

std::size_t Keychain::delete_key_by_fingerprint(std::uint32_t fingerprint) {
  std::size_t removed = 0;
  // The walk continues after a match, so every slot with this fingerprint is removed and counted.
  for (const auto& [index, slot] : slots_.used_slots()) {
    if (bls::G1Element::from_bytes(slot.public_key).get_fingerprint() != fingerprint) continue;
    // A key need not have a label, and a second slot with the same fingerprint finds it already
    // gone, so a missing label must not stop the slot's removal. Another exception from here
    // leaves the method with this slot still in place.
    try {
      keyring_.delete_label(fingerprint);
    } catch (const KeychainFingerprintNotFound&) {
    }
    try {
      slots_.delete_slot(index);
      ++removed;
    } catch (const std::exception&) {
      // A slot that cannot be removed is not counted; the caller sees it in
      // the count (delete_keys reports it).
    }
  }
  return removed;
}

void Keychain::delete_keys(const std::vector<PrivateKeyWithEntropy>& keys) {
  // The set merges repeated keys. Without it, a key listed twice would delete nothing the second
  // time and be counted as missing.
  std::set<std::uint32_t> fingerprints;
  for (const auto& [sk, entropy] : keys) fingerprints.insert(sk.get_g1().get_fingerprint());
  std::size_t missing = 0;
  for (std::uint32_t fp : fingerprints)
    if (delete_key_by_fingerprint(fp) == 0) ++missing;
  // Thrown only after every fingerprint has been tried, so the keys that were found are already
  // deleted when the caller gets the exception.
  if (missing > 0) throw KeychainException(fmt::format("{} keys could not be found for deletion", missing));
}

void Keychain::delete_all_keys() {
  std::set<std::uint32_t> fingerprints;
  // Only slots of this user and service are collected, so keys of other keychains in the keyring
  // stay. Slots that share a fingerprint are handled by one delete call.
  for (const auto& [index, slot] : slots_.used_slots())
    fingerprints.insert(bls::G1Element::from_bytes(slot.public_key).get_fingerprint());
  for (std::uint32_t fp : fingerprints) delete_key_by_fingerprint(fp);
}

bool Keychain::is_keyring_locked() { return keyring_.is_keyring_locked(); }
bool Keychain::has_master_passphrase() { return keyring_.has_master_passphrase(); }
bool Keychain::master_passphrase_is_valid(std::string_view passphrase, bool force_reload) {
  return keyring_.master_passphrase_is_valid(passphrase, force_reload);
}
bool Keychain::has_cached_passphrase() { return keyring_.has_cached_master_passphrase(); }
std::optional<std::string> Keychain::get_cached_master_passphrase() {
  return keyring_.get_cached_master_passphrase().first;
}
void Keychain::set_cached_master_passphrase(std::optional<std::string> passphrase) {
  keyring_.set_cached_master_passphrase(std::move(passphrase));
}

void Keychain::set_master_passphrase(std::optional<std::string_view> current, std::string_view new_passphrase,
                                     std::optional<std::string> passphrase_hint, bool /*save_passphrase*/) {
  keyring_.set_master_passphrase(current, new_passphrase, std::move(passphrase_hint));
}

void Keychain::remove_master_passphrase(std::optional<std::string_view> current) {
  keyring_.remove_master_passphrase(current);
}

std::optional<std::string> Keychain::get_master_passphrase_hint() { return keyring_.get_master_passphrase_hint(); }

void Keychain::set_master_passphrase_hint(std::string_view current, std::optional<std::string> hint) {
  // Passing the current passphrase as the new one too sends a hint change down the same path as a
  // real passphrase change.
  keyring_.set_master_passphrase(current, current, std::move(hint));
}

Json Keychain::passphrase_requirements() {
  return JsonObject{{"is_optional", passphrase_is_optional()}, {"min_length", minimum_passphrase_length()}};
}

bool Keychain::supports_os_passphrase_storage() { return false; }

void Keychain::set_keys_root_path(const std::filesystem::path& keys_root) {
  KeyringWrapper::set_keys_root_path(keys_root);
}

}  // namespace morv::keychain
