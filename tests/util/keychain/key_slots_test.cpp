/*
 * Pins down the text forms and input rules of the keychain: slot user names, the hex encoding of a
 * slot value, label checks and passphrase requirements. The tests call free functions and touch no
 * keyring. Encoded slot values and error texts are compared literally, so a change in either shows
 * up here.
 */
#include "morv/util/keychain/key_slots.hpp"

#include <gtest/gtest.h>

#include "morv/util/keychain/keychain_errors.hpp"

namespace morv::keychain {
namespace {

// Turns the outcome into text so that cases fit in a table: the error message if the label is
// refused, an empty string if it is accepted. The exception must also carry the offending label
// unchanged.
std::string label_error(const std::string& label) {
  try {
    check_label(label);
  } catch (const KeychainLabelInvalid& e) {
    EXPECT_EQ(e.label, label);
    return e.what();
  }
  return "";
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(KeySlots, NamesSlotsPerUser) {
  EXPECT_EQ(get_private_key_user(default_keychain_user(), 0), "wallet-user-morv-1.8-0");
  EXPECT_EQ(get_private_key_user("testing-1.8", 100), "wallet-testing-1.8-100");
  EXPECT_EQ(default_keychain_service(), "morv-user-morv-1.8");
}

TEST(KeySlots, SlotValueIsPublicKeyHexThenEntropyHex) {
  SlotValue slot;
  for (std::size_t i = 0; i < slot.public_key.size(); ++i) slot.public_key[i] = static_cast<std::uint8_t>(0xa0 + i);
  slot.entropy = Bytes(32, 0x5c);
  const std::string text = encode_slot_value(slot);
  EXPECT_EQ(text, to_hex(slot.public_key) + repeat("5c", 32));
  const SlotValue back = decode_slot_value(text);
  EXPECT_EQ(back.public_key, slot.public_key);
  EXPECT_EQ(back.entropy, slot.entropy);

  // Bytes past 32 of entropy are not part of the key.
  EXPECT_EQ(decode_slot_value(text + "ffff").entropy, slot.entropy);
  // The public key takes 96 hex digits, so 32 more digits make 16 bytes of entropy, and this
  // shorter length is accepted.
  EXPECT_EQ(decode_slot_value(text.substr(0, 96 + 32)).entropy, Bytes(16, 0x5c));
  // In turn: no text, a public key one byte short, an odd number of digits, and characters that
  // are not hex.
  for (const std::string& bad : {std::string(), text.substr(0, 94), text + "f", "zz" + text.substr(2)})
    EXPECT_THROW(decode_slot_value(bad), KeychainException) << bad;
}

// The order matters where a label breaks several rules: " \t \n" is reported as whitespace only,
// not for its tab or newline. A carriage return inside a label is allowed.
TEST(KeySlots, LabelRulesApplyInOrderWithTheirTexts) {
  struct Case {
    std::string label, error;
  } cases[] = {
      {"", "label can't be empty or whitespace only"},
      {" \t \n", "label can't be empty or whitespace only"},
      {"\u3000", "label can't be empty or whitespace only"},
      {" my key", "label can't contain leading or trailing whitespaces"},
      {"my key ", "label can't contain leading or trailing whitespaces"},
      {"my key\u00a0", "label can't contain leading or trailing whitespaces"},
      {"my\nkey", "label can't contain newline or tab"},
      {"my\tkey", "label can't contain newline or tab"},
      {repeat("a", 66), "label exceeds max length: 66/65"},
      {repeat("\u00e9", 70), "label exceeds max length: 70/65"},
      {"bad \xff utf-8", "label is not valid UTF-8"},
      {repeat("a", 65), ""},
      {repeat("\u00e9", 65), ""},  // code points, not bytes
      {"my key #1: \"farm\"", ""},
      {"a\rb", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(label_error(c.label), c.error) << c.label;
}

TEST(KeySlots, PassphraseRequirements) {
  EXPECT_TRUE(passphrase_is_optional());
  EXPECT_EQ(minimum_passphrase_length(), 8u);
  // Empty passes because a passphrase is optional. The last case is 14 bytes but 7 characters, so
  // it fails the minimum of 8.
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {"1234567", false}, {"12345678", true}, {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},
  };
  for (const auto& [p, ok] : cases) EXPECT_EQ(passphrase_meets_requirements(p), ok) << p;
}

}  // namespace
}  // namespace morv::keychain
