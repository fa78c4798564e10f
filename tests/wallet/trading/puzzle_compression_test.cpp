/*
 * Checks offer compression that primes zlib with a dictionary of known puzzles. Compressed data
 * starts with a two-byte version, high byte first, which tells the decompressor which dictionary
 * to rebuild. Dictionaries are cumulative, so each version's is the previous one plus its own
 * entry. The tests cover round trips, refused input, the output cap, the exact dictionary bytes
 * and the choice of version for a set of puzzles.
 */
#include "morv/wallet/trading/puzzle_compression.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morv/util/hex.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/settlement_puzzles.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "wallet/trading/test_helpers.hpp"

namespace morv::trading {
namespace {

using helpers::error_of;

// An object full of dictionary puzzles, as an offer is.
Bytes puzzle_heavy_object() {
  Bytes out;
  for (const char* name : {"p2_delegated_puzzle_or_hidden_puzzle", "tuxa_v2", "settlement_payments",
                           "singleton_top_layer_v1_1", "nft_state_layer"}) {
    const SerializedProgram puzzle = puzzles::load_serialized_puzzle(name);
    out.insert(out.end(), puzzle.bytes().begin(), puzzle.bytes().end());
    // Filler between puzzles: 40 copies of the low byte of the length so far, so a length of 300
    // gives 44.
    out.insert(out.end(), 40, static_cast<std::uint8_t>(out.size()));
  }
  return out;
}

TEST(PuzzleCompression, RoundTripsEveryVersion) {
  const Bytes object = puzzle_heavy_object();
  // Baseline with an empty dictionary, so the size check below measures what the dictionary itself
  // saves.
  const std::size_t plain_size = compress_with_zdict(object, {}).size();
  for (std::uint16_t v = 1; v <= kLatestCompressionVersion; ++v) {
    SCOPED_TRACE(v);
    const Bytes compressed = compress_object_with_puzzles(object, v);
    // Must be an ASSERT, since the next checks index the first two bytes.
    ASSERT_GE(compressed.size(), 2u);
    EXPECT_EQ(compressed[0], 0);
    EXPECT_EQ(compressed[1], v);
    EXPECT_EQ(decompress_object_with_puzzles(compressed), object);
    if (v >= 5) {
      EXPECT_LT(compressed.size(), plain_size / 4);  // every puzzle of it is in the dictionary
    }
  }
}

TEST(PuzzleCompression, RefusesWhatItCannotRead) {
  const Bytes object = puzzle_heavy_object();
  Bytes newer = compress_object_with_puzzles(object, 6);
  // Only the version's low byte changes, so the refusal comes from the prefix while the body is
  // still valid.
  newer[1] = 7;
  EXPECT_EQ(error_of([&] { decompress_object_with_puzzles(newer); }),
            "The data is compressed with version 7 and cannot be parsed. Update software and try again.");
  EXPECT_THROW(decompress_object_with_puzzles(newer), CompressionVersionError);

  struct Case {
    const char* what;
    Bytes data;
  };
  // Versions 5 and 4 are used because their dictionaries differ. Relabelling 6 as 5 would still
  // decompress, as those two share the same bytes.
  Bytes other_dictionary = compress_object_with_puzzles(object, 5);
  other_dictionary[1] = 4;
  Bytes truncated = compress_object_with_puzzles(object, 6);
  truncated.resize(truncated.size() / 2);
  Bytes bad_checksum = compress_object_with_puzzles(object, 6);
  // A zlib stream ends with its Adler-32 checksum, so this flips a bit there and leaves the
  // deflated data intact.
  bad_checksum.back() ^= 1;
  // The first case carries a valid version 6 prefix so that the body is what fails; the second has
  // one byte where the prefix needs two.
  const std::vector<Case> cases = {
      {"no zlib data", Bytes{0, 6, 'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'}},
      {"shorter than a version", Bytes{0}},
      {"another version's dictionary", other_dictionary},
      {"cut short", truncated},
      {"bad checksum", bad_checksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(decompress_object_with_puzzles(c.data), DecompressionError);
  }
}

TEST(PuzzleCompression, InflatingStopsAtTheCap) {
  // Zeros compress to almost nothing: a bomb unless the output is capped
  // while inflating.
  const Bytes huge(kMaxDecompressedSize + 1, 0);
  const Bytes compressed = compress_object_with_puzzles(huge, 6);
  EXPECT_LT(compressed.size(), 10000u);
  // Output over the cap is cut, not refused: the extra byte is dropped and nothing is thrown. Such
  // an object does not round-trip.
  const Bytes out = decompress_object_with_puzzles(compressed);
  EXPECT_EQ(out.size(), kMaxDecompressedSize);

  // The boundary itself: an object of exactly the cap comes back at full length.
  const Bytes exact(kMaxDecompressedSize, 0);
  EXPECT_EQ(decompress_object_with_puzzles(compress_object_with_puzzles(exact, 6)).size(), kMaxDecompressedSize);

  const Bytes small{1, 2, 3};
  // The third argument sets the cap directly, and both calls must be given the same dictionary.
  EXPECT_EQ(decompress_with_zdict(compress_with_zdict(huge, small), small, 10).size(), 10u);
}

TEST(PuzzleCompression, DictionariesAreFrozen) {
  // A changed dictionary changes every compressed offer: these bytes only
  // change deliberately, with a new version.
  const std::vector<std::string> golden = {
      "4054fa8a15ebcf66ccf3101f5f871d7f04ed4f44026eb85c1999b357947eba9a",
      "439efc333858b8a391652d1cc680103bd369a14e47b0691de628a35ce1bf4d58",
      "0449cf4406bfeb9af5706d394842968f3242cc9cea535141bdbd74b0735462fd",
      "8f1eac047766f73eedc401e62ab22eb31a39ce5c8665585ef94cb690ac6f65d7",
      "279e929ded64a0060774c492bd4dab4757cfbaeb5864426acaace01eaf717474",
      "279e929ded64a0060774c492bd4dab4757cfbaeb5864426acaace01eaf717474",
  };
  Bytes concatenated;
  for (std::uint16_t v = 1; v <= kLatestCompressionVersion; ++v) {
    SCOPED_TRACE(v);
    const Bytes& entry = zdict_entry(v);
    concatenated.insert(concatenated.end(), entry.begin(), entry.end());
    EXPECT_EQ(zdict_for_version(v), concatenated);
    // Versions count from 1 and digests from 0. A new version needs its digest appended, or this
    // index runs past the end.
    EXPECT_EQ(to_hex(sha256(zdict_for_version(v))), golden[v - 1]);
  }
  // An empty entry adds nothing to the dictionary, which is why the last two digests are equal.
  EXPECT_TRUE(zdict_entry(6).empty());
  EXPECT_TRUE(zdict_for_version(0).empty());
  EXPECT_THROW(zdict_for_version(7), std::out_of_range);
}

// The answer is the highest version that any of the puzzles needs, and never below 1. Old
// settlement (2) with standard (1) gives 2, while a puzzle found in no entry does not raise the
// result.
TEST(PuzzleCompression, LowestBestVersion) {
  struct Case {
    const char* what;
    std::vector<Program> puzzles;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 1},
      {"a puzzle in no entry", {Program::atom(Bytes(40, 0xab))}, 1},
      {"the standard puzzle", {puzzles::standard_puzzle()}, 1},
      {"the old settlement puzzle", {puzzles::offer_mod_old()}, 2},
      {"the token layer", {puzzles::tuxa_mod()}, 4},
      {"the settlement puzzle", {puzzles::offer_mod()}, 5},
      {"the highest of several", {puzzles::offer_mod_old(), puzzles::standard_puzzle()}, 2},
      {"the first token layer", {puzzles::legacy_tuxa_mod()}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lowest_best_version(c.puzzles), c.expected);
  }
}

}  // namespace
}  // namespace morv::trading
