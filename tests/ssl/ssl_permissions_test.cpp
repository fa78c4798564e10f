/*
 * Exercises the permission checks for TLS certificates and private keys on real files with chosen
 * modes. The fixture gives each test a scratch directory, and its file helper creates a file there
 * and sets its mode. The tests start with mode formatting and the per-file check and repair, then
 * drive the whole check and fix pass through a lookup callback that maps configuration keys to
 * paths below the root. Expected messages are compared as exact text, so a change of wording or
 * order in the output breaks them.
 */
#include "morv/ssl/ssl_permissions.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/ssl/certificates.hpp"

namespace morv::ssl {
namespace {
namespace fs = std::filesystem;

// The process id and test name in the directory name keep parallel test processes apart, since
// each works on its own tree.
class SslPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("morv-sslperm-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind if it ended before
    // TearDown.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates a small file below the root with exactly the given mode. Parent directories must
  // already exist, because the stream does not create them and its failure to open is not checked
  // here.
  fs::path make(const std::string& name, mode_t mode) {
    fs::path p = root_ / name;
    std::ofstream(p) << "x";
    // The temporary stream has closed by now, so a mode without write permission cannot block the
    // write. Replacing the mode also cancels the effect of the umask.
    fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace);
    return p;
  }

  fs::path root_;
};

// File type bits are dropped: 0100600 (a regular file) and 040755 (a directory) keep only their
// permission digits, padded to four places.
TEST(OctalModeString, KeepsThePermissionDigits) {
  EXPECT_EQ(octal_mode_string(0100600), "0600");
  EXPECT_EQ(octal_mode_string(0644), "0644");
  EXPECT_EQ(octal_mode_string(0), "0000");
  EXPECT_EQ(octal_mode_string(040755), "0755");
}

// A mode is judged by the bits it must not have, not by equality with the expected one. So a
// certificate at 0444 passes although 0644 is expected, while 0654 fails on group execute and a
// key at 0640 fails on group read.
TEST_F(SslPermissions, ReportsOnlyFilesWithForbiddenBits) {
  struct Case {
    mode_t mode;
    bool is_key, too_open;
  } cases[] = {
      {0644, false, false}, {0600, false, false}, {0444, false, false}, {0664, false, true},
      {0654, false, true},  {0646, false, true},  {0600, true, false},  {0400, true, false},
      {0640, true, true},   {0604, true, true},   {0644, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} key={}", c.mode, c.is_key));
    fs::path p = make("f", c.mode);
    std::vector<std::string> logged;
    std::ostringstream out;
    // The file goes into either the certificate list or the key list, which decides the mask
    // applied to it.
    std::vector<fs::path> none, one{p};
    auto bad = verify_ssl_certs_and_keys(c.is_key ? none : one, c.is_key ? one : none,
                                         [&](const std::string& m) { logged.push_back(m); }, out);
    ASSERT_EQ(bad.size(), c.too_open ? 1u : 0u);
    if (c.too_open) {
      const mode_t expected = c.is_key ? 0600 : 0644;
      EXPECT_EQ(bad[0].actual, c.mode);
      EXPECT_EQ(bad[0].expected, expected);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], fmt::format("Permissions {} for '{}' are too open. Expected {}", octal_mode_string(c.mode),
                                       p.string(), octal_mode_string(expected)));
    }
    // Messages went to the callback, so the stream must stay empty.
    EXPECT_EQ(out.str(), "");
    // The next case reuses the name, and a leftover read-only file could not be reopened for
    // writing.
    fs::remove(p);
  }
}

TEST_F(SslPermissions, SkipsMissingFiles) {
  std::ostringstream out;
  EXPECT_TRUE(verify_ssl_certs_and_keys({root_ / "none.crt"}, {root_ / "none.key"}, {}, out).empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(SslPermissions, CheckAndFixOneFile) {
  fs::path key = make("k", 0644);
  // The first flag tells whether the mode was already acceptable, the second whether it was
  // changed. A key at 0644 gives (false, true), and the repeated call below gives (true, false).
  EXPECT_EQ(check_and_fix_permissions_for_ssl_file(key, kKeyRestrictMask, kKeyFileMode), std::make_pair(false, true));
  EXPECT_EQ(verify_file_permissions(key, kKeyRestrictMask), std::make_pair(true, mode_t{0600}));
  EXPECT_EQ(check_and_fix_permissions_for_ssl_file(key, kKeyRestrictMask, kKeyFileMode), std::make_pair(true, false));
}

// Runs check, fix, fix, check on the same files, each step relying on the modes the previous one
// left. The public key is already at 0600, so no message names it.
TEST_F(SslPermissions, CheckWarnsInABoxAndFixRepairs) {
  fs::create_directories(root_ / "config/ssl/wallet");
  fs::path crt = make("config/ssl/wallet/private_wallet.crt", 0666);
  fs::path key = make("config/ssl/wallet/private_wallet.key", 0640);
  make("config/ssl/wallet/public_wallet.key", 0600);
  // A configuration naming some of the files; every other key path is absent.
  const std::map<std::string_view, std::string> config = {
      {"wallet:ssl:private_crt", "config/ssl/wallet/private_wallet.crt"},
      {"wallet:ssl:private_key", "config/ssl/wallet/private_wallet.key"},
      {"wallet:ssl:public_key", "config/ssl/wallet/public_wallet.key"},
  };
  // Paths come back relative and are resolved against the root. Unlisted keys lead to a file that
  // does not exist, which is skipped silently.
  auto lookup = [&](std::string_view key_path) -> std::string {
    auto it = config.find(key_path);
    if (it == config.end()) return "config/ssl/missing";
    return it->second;
  };

  std::ostringstream out;
  check_ssl(root_, lookup, out);
  // The rule is as wide as the banner's middle line, 59 characters.
  const std::string rule(59, '@');
  EXPECT_EQ(out.str(), rule + "\n@             WARNING: UNPROTECTED SSL FILE!              @\n" + rule + "\n" +
                           "Permissions 0666 for '" + crt.string() + "' are too open. Expected 0644\n" +
                           "Permissions 0640 for '" + key.string() + "' are too open. Expected 0600\n" +
                           "One or more SSL files were found with permission issues.\n"
                           "Run the following to fix issues: morv init --fix-ssl-permissions\n");

  out.str("");
  fix_ssl(root_, lookup, out);
  EXPECT_EQ(out.str(), "Attempting to set permissions 0644 on " + crt.string() + "\n" +
                           "Attempting to set permissions 0600 on " + key.string() + "\n" +
                           "Finished updating SSL file permissions\n");
  out.str("");
  // A second fix finds nothing to change, which shows that the first one really altered the modes.
  fix_ssl(root_, lookup, out);
  EXPECT_EQ(out.str(), "SSL file permissions are correct\n");
  out.str("");
  check_ssl(root_, lookup, out);
  EXPECT_EQ(out.str(), "");
}

// A lookup that throws is reported with the exception's text and does not stop the pass: both a CA
// key and a wallet key appear in the output.
TEST_F(SslPermissions, ReportsKeysItCannotLookUpAndToleratesNoConfiguration) {
  auto failing = [](std::string_view) -> std::string { throw std::out_of_range("no such section"); };
  std::ostringstream out;
  check_ssl(root_, failing, out);
  const std::string text = out.str();
  EXPECT_NE(text.find("Failed to lookup config value for morv_ssl_ca:crt: no such section\n"), std::string::npos);
  EXPECT_NE(text.find("Failed to lookup config value for wallet:ssl:public_key: no such section\n"), std::string::npos);
  out.str("");
  // An empty lookup function stands for having no configuration, and the check then prints
  // nothing.
  check_ssl(root_, {}, out);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace morv::ssl
