#pragma once
// Big-endian bit packing of fixed-width fields: bit 0 is the most significant
// bit of byte 0. Used by the proof layout and the plot tables.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace morv::pos {

// Reads `width` (<= 64) bits starting at bit `pos`. The caller guarantees that
// pos + width <= 8 * bytes.size().
inline std::uint64_t read_bits(std::span<const std::uint8_t> bytes, std::uint64_t pos, int width) {
  std::uint64_t v = 0;
  int left = width;
  while (left > 0) {
    const std::uint8_t byte = bytes[pos / 8];
    const int offset = static_cast<int>(pos % 8);
    const int take = std::min(8 - offset, left);
    const auto chunk = static_cast<std::uint64_t>((byte >> (8 - offset - take)) & ((1u << take) - 1));
    v = (v << take) | chunk;
    pos += take;
    left -= take;
  }
  return v;
}

// Appends fields to a byte vector. Call flush() after the last field.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void write(std::uint64_t value, int width) {
    while (width > 32) {
      width -= 32;
      put(static_cast<std::uint32_t>(value >> width), 32);
    }
    put(static_cast<std::uint32_t>(value & ((std::uint64_t{1} << width) - 1)), width);
  }

  // Bits written since the last whole byte (0..7).
  int pending_bits() const { return pending_; }

  // Writes the pending bits, padded with zero bits to a whole byte.
  void flush() {
    if (pending_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - pending_)));
    acc_ = 0;
    pending_ = 0;
  }

 private:
  std::vector<std::uint8_t>& out_;
  void put(std::uint32_t value, int width) {
    acc_ = (acc_ << width) | value;
    pending_ += width;
    while (pending_ >= 8) {
      pending_ -= 8;
      out_.push_back(static_cast<std::uint8_t>(acc_ >> pending_));
    }
    acc_ &= (std::uint64_t{1} << pending_) - 1;
  }

  std::uint64_t acc_ = 0;  // holds fewer than 8 pending bits between calls
  int pending_ = 0;
};

}  // namespace morv::pos
