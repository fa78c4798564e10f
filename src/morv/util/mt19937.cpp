/*
 * Builds a std::mt19937 from a key array or from seed bytes. Seed bytes first become a key of
 * 32-bit words, then InitByArray expands the key into the full 624-word state and the engine
 * copies that state through the standard seed sequence interface. The result depends on the input
 * alone, so a change to a constant, the word order or the wrapping unsigned arithmetic changes the
 * numbers drawn.
 */
#include "morv/util/mt19937.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <openssl/sha.h>

namespace morv {
namespace {

constexpr std::size_t kStateWords = 624;

// A seed sequence for std::mt19937 whose words are the state that
// init_by_array leaves: the engine then takes them as they are.
class InitByArray {
 public:
  using result_type = std::uint32_t;
  explicit InitByArray(std::span<const std::uint32_t> key) : key_(key.begin(), key.end()) {
    if (key_.empty()) key_.push_back(0);
  }

  template <class It>
  void generate(It begin, It end) const {
    std::array<std::uint32_t, kStateWords> mt;
    mt[0] = 19650218u;
    for (std::uint32_t i = 1; i < kStateWords; ++i) mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;
    std::uint32_t i = 1;
    std::uint32_t j = 0;
    const auto key_length = static_cast<std::uint32_t>(key_.size());
    // Runs for the longer of state and key, so a 17-word key is reused in a cycle over 624 steps,
    // while a 700-word key is still read to its end.
    for (std::size_t k = std::max<std::size_t>(kStateWords, key_.size()); k > 0; --k) {
      mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key_[j] + j;
      if (++i >= kStateWords) {
        // Each step reads mt[i - 1], so i skips 0 and the last word is carried into mt[0] to keep
        // the chain going.
        mt[0] = mt[kStateWords - 1];
        i = 1;
      }
      if (++j >= key_length) j = 0;
    }
    // i carries on from where the first pass stopped; resetting it would give a different state.
    for (std::size_t k = kStateWords - 1; k > 0; --k) {
      mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - i;
      if (++i >= kStateWords) {
        mt[0] = mt[kStateWords - 1];
        i = 1;
      }
    }
    mt[0] = 0x80000000u;  // the most significant bit set: the state is never all zero
    std::fill(begin, end, 0u);
    std::copy_n(mt.begin(), std::min<std::size_t>(kStateWords, static_cast<std::size_t>(end - begin)), begin);
  }

 private:
  std::vector<std::uint32_t> key_;
};

}  // namespace

std::mt19937 mt19937_from_key(std::span<const std::uint32_t> key) {
  InitByArray seq(key);
  return std::mt19937(seq);
}

std::vector<std::uint32_t> mt19937_key_from_seed(std::span<const std::uint8_t> seed) {
  std::vector<std::uint8_t> number(seed.begin(), seed.end());
  number.resize(seed.size() + SHA512_DIGEST_LENGTH);
  SHA512(seed.data(), seed.size(), number.data() + seed.size());
  std::vector<std::uint32_t> key((number.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < number.size(); ++i) {
    // Distance from the least significant byte. With a one-byte seed there are 65 bytes, so
    // number[64] is the low byte of key[0] and the seed byte lands alone in key[16], which is
    // dropped below if it is zero.
    const std::size_t from_lowest = number.size() - 1 - i;
    key[from_lowest / 4] |= std::uint32_t{number[i]} << (8 * (from_lowest % 4));
  }
  while (!key.empty() && key.back() == 0) key.pop_back();
  return key;
}

std::mt19937 mt19937_from_seed(std::span<const std::uint8_t> seed) { return mt19937_from_key(mt19937_key_from_seed(seed)); }

}  // namespace morv
