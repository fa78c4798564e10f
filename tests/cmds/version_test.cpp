/*
 * Checks how version strings are shown: 1.0b28.dev3 becomes 0.1.28.dev3, 1.0rc7 becomes 0.2.7,
 * anything from a plus sign on is dropped, and plain releases stay unchanged.
 */
#include <gtest/gtest.h>

#include "morv/util/version.hpp"

namespace morv {
namespace {

TEST(VersionText, ReleasesBetasAndCandidates) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.8.2", "1.8.2"},        {"1.0b28.dev3", "0.1.28.dev3"}, {"1.0rc7", "0.2.7"},
      {"1.0b5", "0.1.5"},        {"2.1.0+g1234", "2.1.0"},       {"unknown", "unknown"},
      {"1.0b28.dev3+local", "0.1.28.dev3"},
  };
  for (const auto& [version, text] : cases) EXPECT_EQ(full_version_text(version), text) << version;
}

}  // namespace
}  // namespace morv
