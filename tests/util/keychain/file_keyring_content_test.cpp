/*
 * Checks the on-disk form of the file keyring at two levels: the outer YAML envelope with its
 * salt, nonce and sealed data, and the inner YAML map of keys and labels that is encrypted into
 * it. The first tests work on strings in memory, feeding well-formed and malformed text to the
 * parsers. The encryption tests then follow one map through sealing, envelope text and back. The
 * fixture tests at the end put the envelope on disk and look at permissions, replacement of the
 * old file, and failures.
 */
#include "morv/util/keychain/file_keyring_content.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "morv/util/keychain/keychain_errors.hpp"

namespace morv::keychain {
namespace {
namespace fs = std::filesystem;

// 32 hex digits make a 16-byte salt and the 24 digits below a 12-byte nonce; the malformed cases
// rely on these exact lengths.
const std::string kSalt = "000102030405060708090a0b0c0d0e0f";
const std::string kNonce = "a0a1a2a3a4a5a6a7a8a9aaab";

// Spells out the whole envelope by hand, keys in alphabetical order, because it is compared byte
// for byte with to_yaml(). A change in key order or null style there breaks that comparison.
std::string envelope(const std::string& version, const std::string& salt, const std::string& nonce,
                     const std::string& data = "null") {
  return "data: " + data + "\nnonce: " + nonce + "\npassphrase_hint: null\nsalt: " + salt + "\nversion: " + version +
         "\n";
}

TEST(FileKeyringContent, FreshEnvelopeIsWrittenInKeyOrderWithNulls) {
  FileKeyringContent c = FileKeyringContent::fresh();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.version, 1u);
  // An all-zero salt would mean that fresh() left the field at its default instead of drawing one.
  EXPECT_NE(c.salt, Salt{});
  EXPECT_EQ(c.to_yaml(), envelope("1", to_hex(c.salt), to_hex(c.nonce)));
  EXPECT_EQ(FileKeyringContent::parse(c.to_yaml()), c);
  // Two fresh envelopes must not share a salt, otherwise equal passphrases would give equal keys.
  EXPECT_NE(FileKeyringContent::fresh().salt, c.salt);
}

TEST(FileKeyringContent, ParsesEnvelopesAndRefusesMalformedOnes) {
  // The salt may carry a 0x prefix, which to_hex() does not give back. "Zm9v" is base64 for the
  // three bytes of "foo".
  FileKeyringContent c = FileKeyringContent::parse(envelope("1", "0x" + kSalt, kNonce, "Zm9v"));
  EXPECT_EQ(to_hex(c.salt), kSalt);
  EXPECT_EQ(to_hex(c.nonce), kNonce);
  EXPECT_EQ(c.data, (Bytes{'f', 'o', 'o'}));
  EXPECT_FALSE(c.passphrase_hint);
  // The data key is left out here, so its absence must be accepted, unlike that of version or salt
  // below. The hint is quoted because it contains a colon followed by a space, which YAML would
  // otherwise read as a nested map.
  EXPECT_EQ(FileKeyringContent::parse("version: 1\nsalt: " + kSalt + "\nnonce: " + kNonce + "\npassphrase_hint: "
                                      "\"my hint: the usual\"\n")
                .passphrase_hint,
            "my hint: the usual");

  // Covers text that is no map, broken YAML, a bad version, and fields of the wrong size or kind.
  // Dropping two hex digits leaves a salt of 15 bytes and adding "00" makes 17, so both neighbours
  // of the right length are refused.
  const std::string bad[] = {
      "",
      "just text",
      "[1, 2]",
      "{version: 1, salt: [",
      envelope("one", kSalt, kNonce),
      envelope("-1", kSalt, kNonce),
      envelope("1", kSalt.substr(2), kNonce),
      envelope("1", kSalt + "00", kNonce),
      envelope("1", kSalt, "xyz"),
      envelope("1", kSalt, kNonce, "not*base64"),
      envelope("1", kSalt, kNonce, "[1]"),
      "salt: " + kSalt + "\nnonce: " + kNonce + "\n",
      "version: 1\nnonce: " + kNonce + "\n",
      // Text that is not UTF-8 would come back as U+FFFD after a rewrite.
      "version: 1\nsalt: " + kSalt + "\nnonce: " + kNonce + "\npassphrase_hint: \"caf\xe9\"\n",
  };
  for (const auto& text : bad) EXPECT_THROW(FileKeyringContent::parse(text), FileKeyringFormatError) << text;

  // A newer version has its own error type, and its message is checked in full because it tells
  // the user what to do.
  try {
    FileKeyringContent::parse(envelope("2", kSalt, kNonce));
    ADD_FAILURE() << "version 2 accepted";
  } catch (const FileKeyringVersionError& e) {
    EXPECT_STREQ(e.what(),
                 "Keyring format is unrecognized. Found version 2, expected a value <= 1. Please update to a newer "
                 "version");
  }
}

TEST(FileKeyringContent, InnerMapRoundTripsAwkwardText) {
  KeyringData d;
  d.keys["morv-user-morv-1.8"]["wallet-user-morv-1.8-0"] = std::string(160, 'a');
  d.keys["svc: with colon"]["#user"] = "value with 'quotes' and \"more\"";
  // operator[] creates a service without users; the comparison below requires that the empty entry
  // survives the trip.
  d.keys["empty"];
  // Labels that unquoted YAML would take for null, a number, a boolean, a list, a map, an anchor
  // or an alias. They must come back as the same strings. 4294967295 is the largest fingerprint
  // that fits in 32 bits.
  d.labels = {{0, "null"}, {1, "~"}, {2, "123"}, {3, "yes"}, {4, "a: b"}, {5, "- dash"}, {6, "\u00fcn\u00efcode \u6f22"},
              {4294967295u, "[not a list]"}, {7, "a\rb"}, {8, "{x}"}, {9, "&anchor"}, {10, "*alias"}};
  EXPECT_EQ(KeyringData::from_yaml(d.to_yaml()), d);
  EXPECT_EQ(KeyringData::from_yaml("{}"), KeyringData{});
  // 4294967296 is one past the 32-bit range and -1 lies below it. The escaped bytes are not valid
  // UTF-8: a lone 0xff, a lone 0xc0, and an encoded surrogate.
  for (const char* bad : {"[]", "keys: []", "keys: {s: [1]}", "labels: {x: y}", "labels: {4294967296: y}",
                          "labels: {-1: y}", "labels: {1: [y]}", "keys: {s: {u: {v: w}}}", "labels: {1: \"\xff\"}",
                          "keys: {\"s\xc0\": {u: v}}", "keys: {s: {\"u\xed\xa0\x80\": v}}"})
    EXPECT_THROW(KeyringData::from_yaml(bad), FileKeyringFormatError) << bad;
}

TEST(FileKeyringContent, EncryptsUnderThePassphraseWithANewNonceEachTime) {
  KeyringData d;
  d.keys["s"]["u"] = "v";
  d.labels[42] = "farm";
  FileKeyringContent c = FileKeyringContent::fresh();
  // Copies are needed because the update below changes the salt and nonce of c in place.
  const Salt salt = c.salt;
  const Nonce first_nonce = c.nonce;
  // With false the salt stays and only the nonce moves. The key depends on passphrase and salt, so
  // a repeated nonce would be used twice under one key.
  c.update_encrypted_data_dict("correct horse", d, false);
  EXPECT_FALSE(c.empty());
  EXPECT_EQ(c.salt, salt);
  EXPECT_NE(c.nonce, first_nonce);
  const Nonce second_nonce = c.nonce;
  EXPECT_EQ(FileKeyringContent::parse(c.to_yaml()).get_decrypted_data_dict("correct horse"), d);

  c.update_encrypted_data_dict("correct horse", d, false);
  EXPECT_NE(c.nonce, second_nonce);
  EXPECT_EQ(c.salt, salt);
  // With true a new salt is drawn as well, as fits a change of passphrase.
  c.update_encrypted_data_dict("another one", d, true);
  EXPECT_NE(c.salt, salt);
  EXPECT_EQ(c.get_decrypted_data_dict("another one"), d);

  try {
    c.get_decrypted_data_dict("correct horse");
    ADD_FAILURE() << "wrong passphrase accepted";
  } catch (const FileKeyringFormatError& e) {
    EXPECT_STREQ(e.what(), "decryption failure");
  }
  // An envelope without data has nothing to decrypt, so whatever passphrase is given yields an
  // empty map.
  EXPECT_EQ(FileKeyringContent::fresh().get_decrypted_data_dict("anything"), KeyringData{});
}

TEST(FileKeyringContent, RefusesContentWithoutTheCheckValue) {
  FileKeyringContent c = FileKeyringContent::fresh();
  // Seals the text by hand with the matching key and nonce, so that decryption itself succeeds and
  // only the check on the leading plaintext can refuse it.
  const KeyringKey key = derive_keyring_key("pw", c.salt);
  const std::string plain = "not-the-checkval{}";
  c.data = seal(key, c.nonce, ByteSpan(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  try {
    c.decrypt(key);
    ADD_FAILURE() << "content without the check value accepted";
  } catch (const FileKeyringFormatError& e) {
    EXPECT_STREQ(e.what(), "decryption failure (checkbytes)");
  }
  // An empty plaintext is shorter than the check value; the comparison must cope with that and
  // still refuse.
  c.data = seal(key, c.nonce, {});
  EXPECT_THROW(c.decrypt(key), FileKeyringFormatError);
}

// Gives each test a directory named after process id and test, so that runs side by side do not
// collide. SetUp only clears it and leaves creation to the code under test.
class KeyringFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("morv-kfile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(KeyringFiles, WritesAtomicallyWithPrivateModes) {
  const fs::path file = dir_ / "keys" / "keyring.yaml";
  FileKeyringContent c = FileKeyringContent::fresh();
  // Neither dir_ nor "keys" exists yet, so the write has to create both levels.
  c.write_to_path(file);
  EXPECT_EQ(mode_of(dir_ / "keys"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(FileKeyringContent::create_from_path(file), c);

  // A leftover temporary file of an earlier process with our id is replaced.
  const fs::path temp = dir_ / "keys" / ("keyring." + std::to_string(::getpid()));
  // The unnamed stream closes at the end of the statement, so the stale file is complete before
  // the next write.
  std::ofstream(temp) << "stale";
  c.passphrase_hint = "hint";
  c.write_to_path(file);
  EXPECT_EQ(FileKeyringContent::create_from_path(file), c);
  EXPECT_FALSE(fs::exists(temp));
  // Exactly one entry means that only keyring.yaml remains, with no temporary file under another
  // name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "keys"), fs::directory_iterator()), 1);
}

TEST_F(KeyringFiles, ReportsWriteFailuresAndLeavesTheFileAsItWas) {
  const fs::path file = dir_ / "keyring.yaml";
  FileKeyringContent c = FileKeyringContent::fresh();
  c.write_to_path(file);
  // The text is taken before the hint changes, since c itself keeps the new hint even when the
  // write fails.
  const std::string before = c.to_yaml();
  // The temporary file's name is taken by a directory: the write cannot happen.
  fs::create_directories(dir_ / ("keyring." + std::to_string(::getpid())));
  c.passphrase_hint = "changed";
  EXPECT_THROW(c.write_to_path(file), std::system_error);
  std::stringstream ss;
  ss << std::ifstream(file).rdbuf();
  EXPECT_EQ(ss.str(), before);
}

TEST_F(KeyringFiles, RefusesMissingAndOversizedFiles) {
  fs::create_directories(dir_);
  try {
    // A missing file is reported as a system error with its errno, which lets callers tell it from
    // a malformed one.
    FileKeyringContent::create_from_path(dir_ / "none.yaml");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  const fs::path big = dir_ / "big.yaml";
  {
    std::ofstream out(big);
    std::string line(1 << 16, '#');
    // Each pass writes 65537 bytes but counts 65536, and the loop runs until the count exceeds the
    // limit, so the file is surely larger than allowed.
    for (std::uintmax_t n = 0; n <= kMaxKeyringFileBytes; n += line.size()) out << line << "\n";
  }
  EXPECT_THROW(FileKeyringContent::create_from_path(big), FileKeyringFormatError);
}

}  // namespace
}  // namespace morv::keychain
