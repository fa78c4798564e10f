// Mutated encodings and texts must either decode or fail with ValueError:
// never crash, hang or throw anything else. Run under the sanitizers this also
// catches out-of-bounds reads.

#include <gtest/gtest.h>

#include <random>

#include "morv/util/bech32m.hpp"
#include "morv/util/json.hpp"
#include "morv/util/peer_info.hpp"
#include "morv/util/streamable.hpp"
#include "morv/util/versioned_blob.hpp"

namespace morv {
namespace {

// Combines optionals, a tuple, wide integers and a list of lists, so that the mutations can reach
// the decoding of each shape.
struct Nested {
  std::vector<std::optional<VersionedBlob>> blobs;
  std::tuple<bool, uint128, std::string> mixed;
  std::vector<std::vector<int512>> numbers;
  MORV_STREAMABLE(Nested, blobs, mixed, numbers)
};

// Takes its own copy and applies one to four random edits: overwrite a byte, flip a bit, cut the
// tail or insert a byte.
Bytes mutate(Bytes b, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 3), byte(0, 255);
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    // A cut at position 0 can empty the buffer for the next round, and rng() % 0 would be
    // undefined. With at set to 0, cutting and inserting still work on an empty buffer, while the
    // two in-place edits are skipped.
    const std::size_t at = b.empty() ? 0 : rng() % b.size();
    switch (op(rng)) {
      case 0:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(byte(rng));
        break;
      case 1:
        if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        b.resize(at);
        break;
      case 3:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(byte(rng)));
        break;
    }
  }
  return b;
}

// Each of the 3000 mutants starts from the intact encoding, so damage does not build up. An
// exception other than ValueError escapes the loop and fails the test.
template <class T>
void fuzz_bytes(const T& sample, std::mt19937& rng) {
  const Bytes good = sample.to_bytes();
  for (int i = 0; i < 3000; ++i) {
    const Bytes bad = mutate(good, rng);
    try {
      const T parsed = T::from_bytes(bad);
      EXPECT_EQ(parsed.to_bytes(), bad);  // whatever parses re-encodes to the same bytes
    } catch (const ValueError&) {
    }
  }
}

TEST(HostileInput, MutatedRecordEncodings) {
  // A fixed seed repeats the same mutants on each run, so a failure can be reproduced.
  std::mt19937 rng(20261216);
  const Nested nested{{VersionedBlob{uint16(1), Bytes{1, 2, 3}}, std::nullopt},
                      {true, uint128::from_text("1267650600228229401496703205376"), "text \xc3\xa9"},
                      {{int512(-1), int512(5)}, {}}};
  fuzz_bytes(nested, rng);
  fuzz_bytes(TimestampedPeerInfo{"1.2.3.4", uint16(8444), uint64(7)}, rng);
}

TEST(HostileInput, MutatedJsonTexts) {
  std::mt19937 rng(7);
  const std::string good =
      R"({"blobs":[{"version":1,"blob":"0x010203"},null],"mixed":[true,1267650600228229401496703205376,"t\u00e9"],)"
      R"("numbers":[[-1,5],[]]})";
  for (int i = 0; i < 3000; ++i) {
    const Bytes bad_bytes = mutate(Bytes(good.begin(), good.end()), rng);
    const std::string bad(bad_bytes.begin(), bad_bytes.end());
    try {
      // Malformed text raises JsonParseError, which has to be a ValueError for the handler below
      // to accept it.
      const Json j = Json::parse(bad);
      // Text that still parses must survive being written and read again, before the typed
      // conversion gets its turn to refuse it.
      EXPECT_EQ(Json::parse(j.dump()), j);
      Nested::from_json_dict(j);
    } catch (const ValueError&) {
    }
  }
}

TEST(HostileInput, MutatedAddresses) {
  std::mt19937 rng(11);
  const std::string good = encode_puzzle_hash(bytes32(), "zunt");
  for (int i = 0; i < 3000; ++i) {
    const Bytes bad_bytes = mutate(Bytes(good.begin(), good.end()), rng);
    const std::string bad(bad_bytes.begin(), bad_bytes.end());
    try {
      decode_puzzle_hash(bad);
    } catch (const ValueError& e) {
      // The message is the same whatever part of the address was damaged.
      EXPECT_STREQ(e.what(), "Invalid Address");
    }
  }
}

}  // namespace
}  // namespace morv
