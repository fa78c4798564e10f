/*
 * Encodes entropy as mnemonic words, decodes it again and derives seeds. Both directions share one
 * layout: the entropy bits, most significant first, then the leading bits of their SHA-256 digest,
 * cut into 11-bit indexes into the word list. The seed takes a separate path that hashes the
 * mnemonic text itself and checks neither words nor checksum, so a caller that wants those checks
 * must run bytes_from_mnemonic too. Spacing changes the seed, so typed text has to pass through
 * normalize_mnemonic first.
 */
#include "morv/util/keychain/bip39.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "morv/util/keychain/unicode_text.hpp"
#include "morv/util/sha256.hpp"

namespace morv::keychain {

// The base class is initialised before the member, so the message is formatted while `word` still
// holds its text.
UnknownMnemonicWord::UnknownMnemonicWord(std::string word)
    : std::invalid_argument(fmt::format("'{}' is not in the mnemonic dictionary; may be misspelled", word)),
      word_(std::move(word)) {}
namespace {

constexpr unsigned kBitsPerWord = 11;  // 2048 words
constexpr int kSeedRounds = 2048;      // fixed by BIP-39
constexpr std::size_t kGeneratedEntropyBytes = 32;
// Far above 24 words of at most 8 letters; keeps lengths within OpenSSL's int.
constexpr std::size_t kMaxSeedInput = 1 << 16;

// Counts from the top bit of the first byte: bit 10 is in byte 1, shifted down by 5. `bit` must be
// below eight times the size.
bool bit_at(ByteSpan bytes, std::size_t bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; }

// Strict on purpose of the caller's checks: "a  b" gives an empty word in the middle, and empty
// text gives one empty word. The views point into `text`.
std::vector<std::string_view> split_on_blank(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    auto pos = text.find(' ');
    words.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return words;
    text.remove_prefix(pos + 1);
  }
}

}  // namespace

std::string generate_mnemonic() {
  std::array<std::uint8_t, kGeneratedEntropyBytes> entropy{};
  if (RAND_bytes(entropy.data(), static_cast<int>(entropy.size())) != 1)
    throw std::runtime_error("no random bytes available for a new mnemonic");
  std::string words = bytes_to_mnemonic(entropy);
  // Wipes the stack copy in a way the compiler may not drop; the returned words still carry the
  // same secret.
  OPENSSL_cleanse(entropy.data(), entropy.size());
  return words;
}

std::string bytes_to_mnemonic(ByteSpan entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0)
    throw std::invalid_argument(fmt::format(
        "Data length should be one of the following: [16, 20, 24, 28, 32], but it is {}.", n));
  const Digest32 digest = sha256(entropy);
  // One checksum bit for every 32 bits of entropy. 16 bytes give 128 + 4 = 132 bits, or 12 words;
  // 32 bytes give 256 + 8 = 264, or 24. With a length divisible by 4 the total is a multiple of
  // 11, so no bits are left over.
  const std::size_t checksum_bits = n / 4;
  const std::size_t total_bits = n * 8 + checksum_bits;
  const auto words = bip39_word_list();
  std::string out;
  for (std::size_t w = 0; w < total_bits / kBitsPerWord; ++w) {
    unsigned index = 0;
    for (unsigned k = 0; k < kBitsPerWord; ++k) {
      std::size_t bit = w * kBitsPerWord + k;
      bool b = bit < n * 8 ? bit_at(entropy, bit) : bit_at(digest, bit - n * 8);
      index = (index << 1) | (b ? 1u : 0u);
    }
    if (!out.empty()) out.push_back(' ');
    out.append(words[index]);
  }
  return out;
}

Bytes bytes_from_mnemonic(std::string_view mnemonic) {
  const std::vector<std::string_view> words = split_on_blank(mnemonic);
  const std::size_t count = words.size();
  if (count < 12 || count > 24 || count % 3 != 0) throw std::invalid_argument("Invalid mnemonic length");
  const auto list = bip39_word_list();
  std::vector<bool> bits;
  for (std::string_view word : words) {
    // The binary search needs the list sorted, and the position found is the word's index. It
    // returns the first entry not below `word`, so the equality test must follow. Matching is
    // exact, including case.
    auto it = std::lower_bound(list.begin(), list.end(), word);
    if (it == list.end() || *it != word)
      throw UnknownMnemonicWord(std::string(word));
    const auto index = static_cast<unsigned>(it - list.begin());
    for (int k = kBitsPerWord - 1; k >= 0; --k) bits.push_back((index >> k) & 1);
  }
  // Splits the bits as the encoder joined them: 12 words make 132 bits, of which 4 are checksum
  // and 128 are 16 bytes of entropy.
  const std::size_t checksum_bits = count / 3;
  const std::size_t entropy_bytes = (bits.size() - checksum_bits) / 8;
  Bytes entropy(entropy_bytes, 0);
  for (std::size_t i = 0; i < entropy_bytes * 8; ++i)
    if (bits[i]) entropy[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  const Digest32 digest = sha256(entropy);
  // Catches most listed words in a wrong order, but not all: with 4 checksum bits about one in 16
  // passes by chance.
  for (std::size_t i = 0; i < checksum_bits; ++i)
    if (bits[entropy_bytes * 8 + i] != bit_at(digest, i)) throw std::invalid_argument("Invalid order of mnemonic words");
  return entropy;
}

Seed detail::bip39_seed(std::string_view mnemonic, std::string_view passphrase) {
  // Normalisation (NFKD) leaves ASCII unchanged; every word of the English
  // list is ASCII, so other text cannot be a mnemonic of ours.
  auto is_ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (!is_ascii(mnemonic) || !is_ascii(passphrase)) throw std::invalid_argument("mnemonic text must be ASCII");
  if (mnemonic.size() > kMaxSeedInput || passphrase.size() > kMaxSeedInput)
    throw std::invalid_argument("mnemonic text is too long");
  // The passphrase goes into the salt and the mnemonic is the PBKDF2 password, so a different
  // passphrase gives another seed, not an error.
  const std::string salt = std::string("mnemonic").append(passphrase);
  Seed seed{};
  if (PKCS5_PBKDF2_HMAC(mnemonic.data(), static_cast<int>(mnemonic.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kSeedRounds, EVP_sha512(), static_cast<int>(seed.size()), seed.data()) != 1)
    throw std::runtime_error("PBKDF2-HMAC-SHA512 failed");
  return seed;
}

Seed mnemonic_to_seed(std::string_view mnemonic) { return detail::bip39_seed(mnemonic, ""); }

// Changes "  abandon   ability " to "abandon ability". Words are not looked up here, and text
// without words gives an empty string.
std::string normalize_mnemonic(std::string_view text) {
  std::string out;
  for (const std::string& word : split_on_whitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace morv::keychain
