#pragma once
// Verifiable delay functions in the class group of binary quadratic forms of
// a negative prime discriminant: discriminant creation, proving and
// (n-)Wesolowski verification. Formats and derivations: docs/vdf.md.
//
// Elements cross this interface as their 100-byte encodings; the
// discriminant as text. All functions are thread-safe; failures to decode or
// verify are answered false, never thrown.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "morv/util/hex.hpp"

namespace morv::vdf {

// Bytes of an encoded class-group element.
inline constexpr std::size_t kElementSize = 100;
// Smallest discriminant size we derive: every candidate then exceeds the
// sieving primes, and the generator (2, 1, (1 - D) / 8) is reduced.
inline constexpr int kMinDiscriminantBits = 16;

// Bits of the general element encoding for a discriminant of `bits` bits:
// flag byte, the width of g, then a', t', g and |k| (docs/vdf.md).
constexpr int encoded_element_bits(int bits) {
  const int na = bits / 2;
  const int nt = (na + 1) / 2;
  int wg = 0;
  while ((1 << wg) <= nt) ++wg;
  return 8 + wg + na + nt + 2;
}

// Largest discriminant size whose elements fit in kElementSize bytes.
constexpr int max_discriminant_bits() {
  int bits = kMinDiscriminantBits;
  while (encoded_element_bits(bits + 1) <= static_cast<int>(kElementSize * 8)) ++bits;
  return bits;
}

// Thrown by a proof whose work was cancelled (CheckpointedChain::cancel).
class ProofCancelled : public std::runtime_error {
 public:
  ProofCancelled() : std::runtime_error("VDF proof cancelled") {}
};

// "-" followed by the lower-case hexadecimal digits of |D|; the last 200
// answers are kept. Throws
// std::invalid_argument for a size outside kMinDiscriminantBits ..
// max_discriminant_bits().
std::string create_discriminant(ByteSpan challenge, int size_bits);

// The encoding of the generator (2, 1, (1 - D) / 8): 0x08 then zero bytes.
Bytes default_element();

// True when `element` is the canonical encoding of a form of discriminant
// `discriminant` (decimal text).
bool is_valid_element(std::string_view discriminant, ByteSpan element);

// Runs `iterations` squarings from `x` (kElementSize bytes) in the group of
// create_discriminant(challenge, size_bits) and returns the output followed
// by a Wesolowski witness (witness type 0), 2 * kElementSize bytes. Throws
// std::invalid_argument when x does not decode or the size is refused.
Bytes prove(ByteSpan challenge, ByteSpan x, int size_bits, std::uint64_t iterations);

// The output alone of `iterations` squarings from `x` (the first
// kElementSize bytes prove returns), without the witness: for callers that
// need a VDF's output long before its proof, if ever. Throws as prove does.
Bytes evaluate(ByteSpan challenge, ByteSpan x, int size_bits, std::uint64_t iterations);

// Checks that `proof` = y || witness shows y = x^(2^iterations) in the group
// of `discriminant` (decimal text of the negative integer), with a witness of
// `witness_type` segments of our layout (docs/vdf.md). `size_bits` is the
// size the discriminant must have. The last 1000 verdicts are kept, keyed by
// the whole argument list.
bool verify_n_wesolowski(std::string_view discriminant, ByteSpan x, ByteSpan proof,
                         std::uint64_t iterations, int size_bits, int witness_type);

}  // namespace morv::vdf
