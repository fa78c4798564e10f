#pragma once
// Byte streams for the binary form of values and records.
//
// ByteWriter appends to a growing buffer. ByteReader reads a borrowed span
// front to back and never reads past its end: every read that would run past
// the end throws ValueError. Both are single-threaded objects.
//
// A ByteReader also carries the memory budget of what is decoded from it:
// kDecodeMemoryPerByte bytes per input byte plus kDecodeMemoryBase. Decoders
// charge what they allocate beyond the input's own bytes (lists their items'
// in-memory size) before allocating it, and charging past the budget throws
// ValueError, so that no input of N bytes makes a decode hold more than a
// small multiple of N, whatever its shape.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"

namespace morv {

class ByteWriter {
 public:
  void write(ByteSpan bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void write_byte(std::uint8_t b) { out_.push_back(b); }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Memory a decode may charge per input byte, and on top of that: legitimate
// payloads take at most a few bytes of memory per byte, a list of records
// whose optional fields are all absent up to hundreds.
inline constexpr std::size_t kDecodeMemoryPerByte = 8;
inline constexpr std::size_t kDecodeMemoryBase = std::size_t{64} << 10;

class ByteReader {
 public:
  explicit ByteReader(ByteSpan data)
      : data_(data), budget_(kDecodeMemoryBase + kDecodeMemoryPerByte * data.size()) {}
  // The reader borrows its bytes; a temporary buffer would die under it.
  explicit ByteReader(Bytes&&) = delete;

  // The next `n` bytes; throws ValueError when fewer remain.
  ByteSpan read(std::size_t n) {
    if (n > remaining()) {
      throw ValueError("unexpected end of data: " + std::to_string(n) + " bytes needed, " +
                       std::to_string(remaining()) + " left");
    }
    ByteSpan out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Up to `n` bytes, fewer at the end of the data (for fixed-size fields whose
  // own parser reports the short read in its own words).
  ByteSpan read_up_to(std::size_t n) {
    std::size_t k = n < remaining() ? n : remaining();
    ByteSpan out = data_.subspan(pos_, k);
    pos_ += k;
    return out;
  }
  std::uint8_t read_byte() { return read(1)[0]; }
  // The unread rest, for parsers that report how many bytes they consumed.
  ByteSpan rest() const { return data_.subspan(pos_); }
  void skip(std::size_t n) { read(n); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  // Takes `bytes` from the memory budget; throws ValueError when less is left.
  void charge(std::size_t bytes) {
    if (bytes > budget_) {
      throw ValueError("decoding " + std::to_string(data_.size()) + " bytes would take more than " +
                       std::to_string(kDecodeMemoryBase + kDecodeMemoryPerByte * data_.size()) + " bytes of memory");
    }
    budget_ -= bytes;
  }

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
  std::size_t budget_;
};

// The 4-byte big-endian length or count prefix of variable-length fields.
inline void write_uint32(ByteWriter& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.write(b);
}

inline std::uint32_t parse_uint32(ByteReader& in) {
  ByteSpan b = in.read(4);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

}  // namespace morv
