#pragma once
// The numbered key slots of one keychain (a user and a service) in the
// keyring: which are used, the first free one, adding and removing a slot.
// Slot values are stored as they are given; checking that a public key and
// its entropy belong together is the keychain's work. Thread-safe as far as
// the keyring is.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/util/keychain/key_slots.hpp"

namespace morv::keychain {

class KeyringWrapper;

class KeySlotStore {
 public:
  KeySlotStore(KeyringWrapper& keyring, std::string user = default_keychain_user(),
               std::string service = default_keychain_service());

  const std::string& user() const { return user_; }
  const std::string& service() const { return service_; }

  // Nothing when the slot is free (absent or empty).
  std::optional<SlotValue> read_slot(std::size_t index);
  // Slots 0..kMaxKeys in order; free slots are skipped, not an end.
  std::vector<std::pair<std::size_t, SlotValue>> used_slots();
  // Stores the value in the lowest free slot, found and written under one
  // hold of the keyring lock. Throws KeychainIsFull when slots 0..kMaxKeys
  // are all used, since a key past them could never be read back.
  std::size_t add_slot(const SlotValue& value);
  void delete_slot(std::size_t index);

 private:
  KeyringWrapper& keyring_;
  std::string user_;
  std::string service_;
};

}  // namespace morv::keychain
