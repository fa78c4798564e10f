/*
 * Maps numbered slots to text entries in the keyring, where the service and a name built from the
 * user and index locate an entry. An entry holding empty text counts as free, just like an absent
 * one. Listing works on a snapshot, while adding searches and writes inside one modify callback,
 * so an index taken from a listing may be out of date by the time it is used.
 */
#include "morv/util/keychain/key_slot_store.hpp"

#include <fmt/format.h>

#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::keychain {

KeySlotStore::KeySlotStore(KeyringWrapper& keyring, std::string user, std::string service)
    : keyring_(keyring), user_(std::move(user)), service_(std::move(service)) {}

std::optional<SlotValue> KeySlotStore::read_slot(std::size_t index) {
  std::optional<std::string> value = keyring_.get_passphrase(service_, get_private_key_user(user_, index));
  if (!value || value->empty()) return std::nullopt;
  return decode_slot_value(*value);
}

std::vector<std::pair<std::size_t, SlotValue>> KeySlotStore::used_slots() {
  // One snapshot rather than 101 locked reads.
  const KeyringData data = keyring_.keyring().snapshot();
  std::vector<std::pair<std::size_t, SlotValue>> out;
  auto service = data.keys.find(service_);
  if (service == data.keys.end()) return out;
  for (std::size_t i = 0; i <= kMaxKeys; ++i) {
    auto slot = service->second.find(get_private_key_user(user_, i));
    if (slot == service->second.end() || slot->second.empty()) continue;
    // Decoding throws on a malformed entry, so one bad slot fails the whole listing instead of
    // being left out.
    out.emplace_back(i, decode_slot_value(slot->second));
  }
  return out;
}

std::size_t KeySlotStore::add_slot(const SlotValue& value) {
  std::optional<std::size_t> chosen;
  keyring_.keyring().modify([&](KeyringData& data) {
    auto& users = data.keys[service_];
    for (std::size_t i = 0; i <= kMaxKeys; ++i) {
      const std::string name = get_private_key_user(user_, i);
      auto it = users.find(name);
      if (it == users.end() || it->second.empty()) {
        users[name] = encode_slot_value(value);
        chosen = i;
        return true;
      }
    }
    return false;
  });
  // Still unset only when the loop found slots 0 to 100 all holding text.
  if (!chosen)
    throw KeychainIsFull(fmt::format("all {} key slots are in use; delete a key before adding another", kMaxKeys + 1));
  return *chosen;
}

void KeySlotStore::delete_slot(std::size_t index) {
  keyring_.delete_passphrase(service_, get_private_key_user(user_, index));
}

}  // namespace morv::keychain
