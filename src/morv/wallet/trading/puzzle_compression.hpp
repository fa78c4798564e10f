#pragma once
// Compression of objects full of wallet puzzles (offers): zlib with a preset
// dictionary made of the puzzles offers always carry (docs/wallet.md, "Offer
// text"). A compressed object is a 2-byte big-endian version followed by a
// zlib stream (header and checksum included, default level) made with that
// version's dictionary.
//
// The dictionary of version v is entries 1..v concatenated:
//   1  the standard puzzle, then the first token layer (tuxa_v1)
//   2  the old settlement puzzle
//   3  singleton v1.1, NFT state layer, NFT ownership layer, default metadata
//      updater, royalty transfer program
//   4  the token layer (tuxa_v2)
//   5  the settlement puzzle
//   6  nothing
// The entries are the committed puzzle bytes: a changed puzzle changes every
// compressed object, so they are frozen (golden hashes in the tests).
//
// Decompressing takes outside data: the output stops at
// kMaxDecompressedSize bytes while inflating (what lies beyond is dropped,
// so an object that large fails when parsed). Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>

#include "morv/types/program.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::trading {

inline constexpr std::uint16_t kLatestCompressionVersion = 6;
inline constexpr std::size_t kMaxDecompressedSize = 6291456;  // 6 MiB

// A version newer than this software knows.
class CompressionVersionError : public ValueError {
 public:
  explicit CompressionVersionError(std::uint16_t version);
  std::uint16_t version() const { return version_; }

 private:
  std::uint16_t version_;
};

// Data that is no zlib stream of the dictionary (bad header, bad data, bad
// checksum, cut short, or made with another dictionary).
class DecompressionError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Entry k alone (1..6) and the dictionary of version v (entries 1..v; 0 is
// empty). std::out_of_range beyond kLatestCompressionVersion.
const Bytes& zdict_entry(std::uint16_t k);
const Bytes& zdict_for_version(std::uint16_t version);

Bytes compress_with_zdict(ByteSpan blob, ByteSpan zdict);
// At most `max_output` bytes of output; DecompressionError for bad data.
Bytes decompress_with_zdict(ByteSpan blob, ByteSpan zdict, std::size_t max_output = kMaxDecompressedSize);

// The version, big-endian, then the stream. std::out_of_range for a version
// above kLatestCompressionVersion.
Bytes compress_object_with_puzzles(ByteSpan object, std::uint16_t version);
// CompressionVersionError for a version above kLatestCompressionVersion;
// DecompressionError for fewer than 2 bytes or bad data.
Bytes decompress_object_with_puzzles(ByteSpan compressed);

// The highest k (1..6) whose entry holds one of the puzzles' serialized bytes;
// 1 when none does.
std::uint16_t lowest_best_version(std::span<const Program> puzzles);

}  // namespace morv::trading
