/*
 * Shrinks serialized objects by priming zlib with puzzle bytes that both sides hold, so a puzzle
 * repeated in the object costs little. Compressing an object writes the version ahead of the
 * stream, and decompressing reads it back to pick the same dictionary. The dictionaries are built
 * together on first use and only read afterwards. A caller can first ask which version suits its
 * puzzles.
 */
#include "morv/wallet/trading/puzzle_compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "morv/wallet/puzzles/load_puzzle.hpp"

namespace morv::trading {

// Raised only when reading data; asking to compress with an unknown version gives
// std::out_of_range from check_version instead.
CompressionVersionError::CompressionVersionError(std::uint16_t version)
    : ValueError(fmt::format("The data is compressed with version {} and cannot be parsed. Update software and try "
                             "again.",
                             version)),
      version_(version) {}

namespace {

void append_puzzle(Bytes& out, std::string_view name) {
  const SerializedProgram puzzle = puzzles::load_serialized_puzzle(name);
  out.insert(out.end(), puzzle.bytes().begin(), puzzle.bytes().end());
}

// The order of the appends matters as much as the bytes, because zlib refers back into the
// dictionary by distance.
Bytes make_entry(std::uint16_t k) {
  Bytes out;
  switch (k) {
    case 1:
      append_puzzle(out, "p2_delegated_puzzle_or_hidden_puzzle");
      append_puzzle(out, "tuxa_v1");
      break;
    case 2:
      append_puzzle(out, "settlement_payments_old");
      break;
    case 3:
      append_puzzle(out, "singleton_top_layer_v1_1");
      append_puzzle(out, "nft_state_layer");
      append_puzzle(out, "nft_ownership_layer");
      append_puzzle(out, "nft_metadata_updater_default");
      append_puzzle(out, "nft_ownership_transfer_program_one_way_claim_with_royalties");
      break;
    case 4:
      append_puzzle(out, "tuxa_v2");
      break;
    case 5:
      append_puzzle(out, "settlement_payments");
      break;
    default:  // 6: empty
      break;
  }
  return out;
}

struct Dictionaries {
  std::array<Bytes, kLatestCompressionVersion + 1> entries;  // [0] unused
  std::array<Bytes, kLatestCompressionVersion + 1> versions;  // [0] empty
  Dictionaries() {
    for (std::uint16_t k = 1; k <= kLatestCompressionVersion; ++k) {
      entries[k] = make_entry(k);
      // Each version extends the one before, so k must rise: versions[2] is versions[1] plus entry
      // 2, and versions[6] equals versions[5] because entry 6 is empty.
      versions[k] = versions[k - 1];
      versions[k].insert(versions[k].end(), entries[k].begin(), entries[k].end());
    }
  }
};

const Dictionaries& dictionaries() {
  // Built once even when several threads call first, and kept until exit, so the references handed
  // out below stay valid.
  static const Dictionaries d;
  return d;
}

void check_version(std::uint16_t version) {
  if (version > kLatestCompressionVersion)
    throw std::out_of_range(fmt::format("no compression dictionary of version {}", version));
}

// zlib takes uInt lengths.
uInt zlib_length(std::size_t n) {
  // A bare cast would wrap: with a 64-bit size_t, 4294967296 would become 0.
  if (n > UINT_MAX) throw ValueError("data too large to compress");
  return static_cast<uInt>(n);
}

}  // namespace

const Bytes& zdict_entry(std::uint16_t k) {
  if (k == 0) throw std::out_of_range("compression dictionary entries start at 1");
  check_version(k);
  return dictionaries().entries[k];
}

const Bytes& zdict_for_version(std::uint16_t version) {
  check_version(version);
  return dictionaries().versions[version];
}

Bytes compress_with_zdict(ByteSpan blob, ByteSpan zdict) {
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
  // Declared after a successful init, so that the throws below still free zlib's state.
  struct Guard {
    z_stream* zs;
    ~Guard() { deflateEnd(zs); }
  } guard{&zs};
  if (!zdict.empty() &&
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(zdict.data()), zlib_length(zdict.size())) != Z_OK)
    throw std::runtime_error("deflateSetDictionary failed");
  // Asked for once the dictionary is set, the bound leaves room for a single Z_FINISH call to end
  // the stream; total_out then trims the unused tail.
  Bytes out(deflateBound(&zs, zlib_length(blob.size())));
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(blob.data()));
  zs.avail_in = zlib_length(blob.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = zlib_length(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(zs.total_out);
  return out;
}

Bytes decompress_with_zdict(ByteSpan blob, ByteSpan zdict, std::size_t max_output) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit failed");
  struct Guard {
    z_stream* zs;
    ~Guard() { inflateEnd(zs); }
  } guard{&zs};
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(blob.data()));
  zs.avail_in = zlib_length(blob.size());

  Bytes out;
  std::array<unsigned char, 65536> chunk;
  for (;;) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    // A stream made with a dictionary stops here after its header, before any output, so inflate
    // must run again and its second result is the one judged below.
    if (rc == Z_NEED_DICT) {
      if (inflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(zdict.data()), zlib_length(zdict.size())) !=
          Z_OK)
        throw DecompressionError("Error -3 while decompressing data: invalid dictionary");
      rc = inflate(&zs, Z_NO_FLUSH);
    }
    // out never grows past max_output, so the subtraction cannot wrap. With a cap of 100000, a
    // first full chunk adds 65536 bytes and a second only the 34464 left.
    const std::size_t produced = chunk.size() - zs.avail_out;
    const std::size_t room = max_output - out.size();
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(std::min(produced, room)));
    if (rc == Z_STREAM_END) break;
    // The cap is reached: what follows is dropped, unread.
    if (out.size() >= max_output) break;
    if (rc == Z_OK) continue;
    // The chunk was empty before the call, so no progress with no input left means the stream was
    // cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0)
      throw DecompressionError("Error -5 while decompressing data: incomplete or truncated stream");
    throw DecompressionError(fmt::format("Error {} while decompressing data: {}", rc,
                                         zs.msg != nullptr ? zs.msg : "invalid data"));
  }
  return out;
}

Bytes compress_object_with_puzzles(ByteSpan object, std::uint16_t version) {
  const Bytes& zdict = zdict_for_version(version);
  Bytes out{static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version & 0xff)};
  const Bytes body = compress_with_zdict(object, zdict);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes decompress_object_with_puzzles(ByteSpan compressed) {
  if (compressed.size() < 2) throw DecompressionError("compressed data is shorter than its version");
  const auto version = static_cast<std::uint16_t>((compressed[0] << 8) | compressed[1]);
  // Tested before the lookup, so that a newer version in the data does not surface as
  // std::out_of_range.
  if (version > kLatestCompressionVersion) throw CompressionVersionError(version);
  return decompress_with_zdict(compressed.subspan(2), zdict_for_version(version));
}

std::uint16_t lowest_best_version(std::span<const Program> puzzles) {
  std::uint16_t best = 1;
  for (const Program& puzzle : puzzles) {
    const Bytes bytes = puzzle.to_bytes();
    // Entry 1 is the fallback and needs no search. The highest match wins, whatever the order of
    // the puzzles: matches in entries 2 and 5 give 5, and later puzzles are then tried only
    // against entry 6.
    for (std::uint16_t k = best + 1; k <= kLatestCompressionVersion; ++k) {
      const Bytes& entry = zdict_entry(k);
      if (std::search(entry.begin(), entry.end(), bytes.begin(), bytes.end()) != entry.end()) best = k;
    }
  }
  return best;
}

}  // namespace morv::trading
