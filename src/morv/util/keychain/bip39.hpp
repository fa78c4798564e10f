#pragma once
// BIP-39 mnemonics over the English word list: entropy to words and back with
// the checksum, and the 64-byte seed a master key is made from. All functions
// are thread-safe; failures throw std::invalid_argument with the texts that
// users see.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "morv/util/hex.hpp"

namespace morv::keychain {

inline constexpr std::size_t kBip39WordCount = 2048;

// A word that is not in the list; callers that answer users name it.
class UnknownMnemonicWord : public std::invalid_argument {
 public:
  explicit UnknownMnemonicWord(std::string word);
  const std::string& word() const { return word_; }

 private:
  std::string word_;
};

using Seed = std::array<std::uint8_t, 64>;

// The standard English list, in index order (which is also alphabetical).
std::span<const std::string_view, kBip39WordCount> bip39_word_list();

// 24 words from 32 bytes of a cryptographic random source.
std::string generate_mnemonic();

// Entropy of 16, 20, 24, 28 or 32 bytes to 12..24 words joined by single blanks.
std::string bytes_to_mnemonic(ByteSpan entropy);

// Words separated by single blanks back to their entropy, checking the length,
// every word and the checksum.
Bytes bytes_from_mnemonic(std::string_view mnemonic);

// The seed with an empty passphrase: PBKDF2-HMAC-SHA512 over the text, salt
// "mnemonic", 2048 rounds. The text must be ASCII (every English mnemonic is).
Seed mnemonic_to_seed(std::string_view mnemonic);

// A mnemonic as typed or pasted (any white space between and around the
// words) in the form the seed and the checks are computed from: the words
// joined by single blanks.
std::string normalize_mnemonic(std::string_view text);

namespace detail {
// The BIP-39 seed for any passphrase; the system itself always uses "".
Seed bip39_seed(std::string_view mnemonic, std::string_view passphrase);
}  // namespace detail

}  // namespace morv::keychain
