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

inline constexpr std::uint8_t kPlotFormatVersion = 1;            // uncompressed plots
inline constexpr std::uint8_t kCompressedPlotFormatVersion = 2;  // plots of compression level 1 and up
inline constexpr std::size_t kMaxMemoBytes = 0xFFFF;  // the memo length field has 2 bytes
inline constexpr int kMaxCompressionLevel = 7;

// Low bits of every x value a compressed plot leaves out: the lookup
// searches 2^level values for each.
inline constexpr int dropped_x_bits(int compression_level) { return compression_level; }

// Bits of one entry of table t (1..7) at a compression level. A compressed
// plot has no table 1; its table 2 holds the two x values of each entry
// without their dropped bits.
int entry_bits(int k, int table, int compression_level = 0);

struct PlotHeader {
  int k = 0;
  int compression_level = 0;  // 0..kMaxCompressionLevel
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
  // valid header (truncated, bad magic, version, k, compression level,
  // counts or hash).
  static PlotHeader parse(std::span<const std::uint8_t> bytes, std::size_t& used);

  bool operator==(const PlotHeader&) const = default;
};

}  // namespace morv::pos
