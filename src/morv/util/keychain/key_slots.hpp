#pragma once
// How keys sit in the keyring: a keychain (user, service) has numbered slots
// "wallet-{user}-{i}", each holding the hex of a 48-byte public key followed
// by the hex of the mnemonic's entropy. Also the rules for user-chosen text
// (labels, passphrases). Thread-safe, no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "morv/util/hex.hpp"

namespace morv::keychain {

inline constexpr std::string_view kCurrentKeyVersion = "1.8";
inline constexpr std::string_view kDefaultUser = "user-morv-1.8";
inline constexpr std::string_view kDefaultService = "morv-user-morv-1.8";
// Reads look at slots 0..kMaxKeys (101 slots); adding a key past them is
// refused, since it could never be read back.
inline constexpr std::size_t kMaxKeys = 100;
inline constexpr std::size_t kMinPassphraseLength = 8;
inline constexpr std::size_t kMaxLabelLength = 65;
inline constexpr std::size_t kPublicKeyBytes = 48;
inline constexpr std::size_t kMaxEntropyBytes = 32;

std::string default_keychain_user();
std::string default_keychain_service();
std::string get_private_key_user(std::string_view user, std::size_t index);

struct SlotValue {
  std::array<std::uint8_t, kPublicKeyBytes> public_key;  // not yet checked as a curve point
  Bytes entropy;
};

std::string encode_slot_value(const SlotValue& slot);
// Throws KeychainException when the text is not hex of at least a public
// key; bytes past the public key and 32 bytes of entropy are ignored.
SlotValue decode_slot_value(std::string_view text);

// Throws KeychainLabelInvalid, with the text the user sees, for a label that
// is blank, has white space at either end, holds a newline or tab, or is
// longer than kMaxLabelLength code points.
void check_label(std::string_view label);

// An absent or empty passphrase is accepted (a passphrase is optional);
// otherwise it needs kMinPassphraseLength characters.
bool passphrase_meets_requirements(std::string_view passphrase);
// {"is_optional": true, "min_length": 8}, as the daemon reports them.
bool passphrase_is_optional();
std::size_t minimum_passphrase_length();

}  // namespace morv::keychain
