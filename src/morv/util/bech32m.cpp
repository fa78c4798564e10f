/*
 * Encodes and decodes checksummed bech32m text and, on top of it, puzzle-hash addresses. Encoding
 * regroups 32 bytes into 5-bit values, appends a checksum over prefix and values, and maps each
 * value to a character; decoding reverses this and verifies the checksum before the caller sees
 * any data. bech32_decode reports bad text as an empty optional, decode_puzzle_hash as ValueError.
 */
#include "morv/util/bech32m.hpp"

#include <algorithm>
#include <array>

#include "morv/util/errors.hpp"

namespace morv {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;
constexpr std::size_t kChecksumLength = 6;

std::uint32_t polymod(std::span<const std::uint8_t> values) {
  constexpr std::uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    // chk holds 30 bits: the top five are taken out before the shift and choose which generators
    // to fold back in.
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGenerator[i];
    }
  }
  return chk;
}

// Splits each prefix character into its high 3 and low 5 bits, with a zero between the two halves,
// so the checksum can cover the prefix as 5-bit values. The prefix "a" (0x61) gives 3, 0, 1.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

std::vector<std::uint8_t> create_checksum(std::string_view hrp, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> values = hrp_expand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  // Six zeros hold the checksum's place, so that the finished text runs through polymod to exactly
  // kBech32mConst, which bech32_decode tests.
  values.insert(values.end(), kChecksumLength, 0);
  std::uint32_t mod = polymod(values) ^ kBech32mConst;
  std::vector<std::uint8_t> out(kChecksumLength);
  // Most significant group first: i = 0 takes bits 25 to 29, i = 5 takes bits 0 to 4.
  for (std::size_t i = 0; i < kChecksumLength; ++i) out[i] = (mod >> (5 * (5 - i))) & 31;
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  std::string out(hrp);
  out.push_back('1');
  for (std::uint8_t v : data) {
    if (v >= kCharset.size()) throw ValueError("Invalid Value");
    out.push_back(kCharset[v]);
  }
  for (std::uint8_t v : create_checksum(hrp, data)) out.push_back(kCharset[v]);
  return out;
}

std::optional<Bech32Decoded> bech32_decode(std::string_view text, std::size_t max_length) {
  text = trim(text);
  bool lower = false, upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return std::nullopt;
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  // Mixed case is refused; a single case is folded to lower, since the checksum and kCharset work
  // on lowercase.
  if (lower && upper) return std::nullopt;
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  // The last 1 is the separator: 1 is not in kCharset, so the prefix may contain it but the data
  // cannot.
  const auto pos = s.rfind('1');
  if (pos == std::string::npos || pos < 1 || pos + kChecksumLength + 1 > s.size() || s.size() > max_length) {
    return std::nullopt;
  }
  Bech32Decoded out;
  out.hrp = s.substr(0, pos);
  std::vector<std::uint8_t> data;
  data.reserve(s.size() - pos - 1);
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    auto k = kCharset.find(s[i]);
    if (k == std::string_view::npos) return std::nullopt;
    data.push_back(static_cast<std::uint8_t>(k));
  }
  std::vector<std::uint8_t> values = hrp_expand(out.hrp);
  values.insert(values.end(), data.begin(), data.end());
  if (polymod(values) != kBech32mConst) return std::nullopt;
  data.resize(data.size() - kChecksumLength);
  out.data = std::move(data);
  return out;
}

// Regroups a bit stream, most significant bits first. One byte 0xff from 8 to 5 bits gives 31,
// then the 3 bits left over are padded with zeros to 28.
std::vector<std::uint8_t> convertbits(std::span<const std::uint8_t> data, unsigned from_bits, unsigned to_bits,
                                      bool pad) {
  if (from_bits == 0 || to_bits == 0 || from_bits > 8 || to_bits > 8) throw ValueError("Invalid bits");
  std::uint32_t acc = 0;
  unsigned bits = 0;
  const std::uint32_t maxv = (1u << to_bits) - 1;
  // Only the last from_bits + to_bits - 1 bits of the accumulator matter.
  const std::uint32_t max_acc = (1u << (from_bits + to_bits - 1)) - 1;
  std::vector<std::uint8_t> out;
  for (std::uint8_t value : data) {
    if (value >> from_bits) throw ValueError("Invalid Value");
    acc = ((acc << from_bits) | value) & max_acc;
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  // Without padding, fewer than from_bits bits may be left over and they must be zero. 52 groups
  // of 5 bits are 260 bits: 32 bytes and 4 spare zeros.
  if (pad) {
    if (bits) out.push_back(static_cast<std::uint8_t>((acc << (to_bits - bits)) & maxv));
  } else if (bits >= from_bits || ((acc << (to_bits - bits)) & maxv)) {
    throw ValueError("Invalid bits");
  }
  return out;
}

std::string encode_puzzle_hash(const bytes32& puzzle_hash, std::string_view prefix) {
  return bech32_encode(prefix, convertbits(puzzle_hash.span(), 8, 5));
}

bytes32 decode_puzzle_hash(std::string_view address) {
  auto decoded = bech32_decode(address);
  if (!decoded) throw ValueError("Invalid Address");
  std::vector<std::uint8_t> bytes;
  try {
    bytes = convertbits(decoded->data, 5, 8, false);
  } catch (const ValueError&) {
    throw ValueError("Invalid Address");
  }
  // A matching checksum says nothing about length, and a puzzle hash needs exactly 32 bytes.
  if (bytes.size() != bytes32::SIZE) throw ValueError("Invalid Address");
  return bytes32(bytes);
}

}  // namespace morv
