#pragma once
// The plot file header and table geometry (docs/proof-of-space.md, section 5).
// Plain values; thread-compatible.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "morv/pos/construction.hpp"

namespace morv::pos {

// A plot file or a prover's byte form that cannot be used.
class PlotFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint8_t kPlotFormatVersion = 1;
inline constexpr std::size_t kMaxMemoBytes = 0xFFFF;  // the memo length field has 2 bytes

// Bits of one entry of table t (1..7).
int entry_bits(int k, int table);

struct PlotHeader {
  int k = 0;
  PlotId plot_id{};
  std::vector<std::uint8_t> memo;
  std::array<std::uint64_t, kTableCount> counts{};  // entries of tables 1..7

  // Size of the encoded header in bytes.
  std::uint64_t header_bytes() const;
  // Byte offset of table t (1..7) in the file, and its length.
  std::uint64_t table_offset(int table) const;
  std::uint64_t table_length(int table) const;
  std::uint64_t file_bytes() const;

  std::vector<std::uint8_t> encode() const;

  // Parses an encoded header at the start of `bytes`; returns it and sets
  // `used` to its length. Throws PlotFormatError when the bytes are not a
  // valid header (truncated, bad magic, version, k, counts or hash).
  static PlotHeader parse(std::span<const std::uint8_t> bytes, std::size_t& used);

  bool operator==(const PlotHeader&) const = default;
};

}  // namespace morv::pos
