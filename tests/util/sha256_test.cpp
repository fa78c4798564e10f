/*
 * Checks the one-shot and the incremental SHA-256 against the same known digests.
 */
#include "morv/util/sha256.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "morv/util/hex.hpp"

namespace morv {
namespace {

// Only a view: the characters must outlive the span.
ByteSpan as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Sha256, MatchesStandardVectorsOneShotAndIncremental) {
  struct Case {
    std::string_view input, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(sha256(as_bytes(c.input))), c.digest);
    Sha256 h;
    // Feeds one byte per update. For the empty input update is never called, so finish must also
    // work on a fresh hasher.
    for (char ch : c.input) h.update(as_bytes(std::string_view(&ch, 1)));
    EXPECT_EQ(to_hex(h.finish()), c.digest);
  }
}

}  // namespace
}  // namespace morv
