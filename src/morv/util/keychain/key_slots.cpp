/*
 * Converts between slot values and the hex text kept in the keyring, builds the names of slots,
 * and checks labels and passphrases. Both text checks count code points after decoding UTF-8, but
 * a label that does not decode is refused while such a passphrase falls back to its byte count.
 */
#include "morv/util/keychain/key_slots.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/unicode_text.hpp"

namespace morv::keychain {

std::string default_keychain_user() { return std::string(kDefaultUser); }
std::string default_keychain_service() { return std::string(kDefaultService); }

std::string get_private_key_user(std::string_view user, std::size_t index) {
  return fmt::format("wallet-{}-{}", user, index);
}

// No separator is needed because the public key has a fixed width: 48 bytes give 96 digits, and 16
// bytes of entropy add 32 more.
std::string encode_slot_value(const SlotValue& slot) { return to_hex(slot.public_key) + to_hex(slot.entropy); }

SlotValue decode_slot_value(std::string_view text) {
  auto bytes = try_from_hex(text);
  if (!bytes || bytes->size() < kPublicKeyBytes) throw KeychainException("key slot value is not a public key and entropy");
  SlotValue slot;
  std::copy_n(bytes->begin(), kPublicKeyBytes, slot.public_key.begin());
  // The size check above keeps this subtraction from wrapping. 64 bytes leave 16 for the entropy,
  // 90 leave 42 and are cut to 32, and exactly 48 give empty entropy.
  const std::size_t entropy = std::min(bytes->size() - kPublicKeyBytes, kMaxEntropyBytes);
  slot.entropy.assign(bytes->begin() + kPublicKeyBytes, bytes->begin() + kPublicKeyBytes + entropy);
  return slot;
}

void check_label(std::string_view label) {
  std::u32string points;
  try {
    points = decode_utf8(label);
  } catch (const std::invalid_argument&) {
    throw KeychainLabelInvalid(std::string(label), "label is not valid UTF-8");
  }
  const std::string text(label);
  // all_of is true for an empty range, so an empty label stops here and front() and back() below
  // have a character to read.
  if (std::all_of(points.begin(), points.end(), is_unicode_space))
    throw KeychainLabelInvalid(text, "label can't be empty or whitespace only");
  if (is_unicode_space(points.front()) || is_unicode_space(points.back()))
    throw KeychainLabelInvalid(text, "label can't contain leading or trailing whitespaces");
  if (std::any_of(points.begin(), points.end(), [](char32_t c) { return c == '\n' || c == '\t'; }))
    throw KeychainLabelInvalid(text, "label can't contain newline or tab");
  if (points.size() > kMaxLabelLength)
    throw KeychainLabelInvalid(text, fmt::format("label exceeds max length: {}/{}", points.size(), kMaxLabelLength));
}

bool passphrase_meets_requirements(std::string_view passphrase) {
  if (passphrase.empty()) return true;
  // Characters, not bytes: a passphrase that is not UTF-8 is counted bytewise.
  std::size_t length = passphrase.size();
  // Four two-byte characters fill 8 bytes but count as 4, so they are refused.
  try {
    length = decode_utf8(passphrase).size();
  } catch (const std::invalid_argument&) {
  }
  return length >= kMinPassphraseLength;
}

bool passphrase_is_optional() { return true; }
std::size_t minimum_passphrase_length() { return kMinPassphraseLength; }

}  // namespace morv::keychain
