/*
 * Tests the passphrase dialogues without a person or a real terminal. Scripted input goes through
 * a terminal object that keeps its output and requested pauses, while a wrapper on a temporary
 * keyring decides whether a passphrase is right. Covered are the limited attempts at the current
 * passphrase, the use of the cache, the prompt installed in the keyring, the choice of a new
 * passphrase and reading one from a file.
 */
#include "morv/util/keychain/passphrase_prompt.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "morv/util/keychain/keyring_wrapper.hpp"
#include "support/temp_dir.hpp"

namespace morv::keychain {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The dialogue over scripted input; pauses are recorded, not slept.
class ScriptedTerminal : public StreamPassphraseTerminal {
 public:
  explicit ScriptedTerminal(const std::string& input) : StreamPassphraseTerminal(in, out), in(input) {}
  // Recording the delays keeps the tests fast and lets them count failed attempts.
  void pause(std::chrono::milliseconds d) override { pauses.push_back(d); }
  std::istringstream in;
  std::ostringstream out;
  std::vector<std::chrono::milliseconds> pauses;
};

constexpr std::string_view kRight = "right passphrase";

class PassphrasePromptTest : public ::testing::Test {
 protected:
  // Setting a passphrase also caches it, so the cache is cleared to leave the keyring locked at
  // the start of each test.
  void SetUp() override {
    wrapper_.set_master_passphrase(std::nullopt, kRight);
    wrapper_.set_cached_master_passphrase(std::nullopt);
  }
  // The prompt is static and shared by all wrappers. Left in place, it could call into a terminal
  // local to a finished test.
  void TearDown() override { KeyringWrapper::set_unlock_prompt(nullptr); }

  morv::testing::TempDir dir_;
  KeyringWrapper wrapper_{dir_.path()};
};

TEST_F(PassphrasePromptTest, CurrentPassphraseGetsThreeAttempts) {
  const std::string p(kDefaultPassphrasePrompt);
  const std::string wrong = "Incorrect passphrase\n\n";
  struct Case {
    std::string input;
    bool opens;
    std::string output;
    std::size_t pauses;
    std::string left;  // input not read
  };
  // A "\r\n" ending is accepted as a line end. In the last case the right passphrase comes fourth
  // and must stay unread, because the dialogue gives up after three wrong answers, with a pause
  // after the third as well.
  const Case cases[] = {
      {"right passphrase\n", true, p, 0, ""},
      {"nope\r\nright passphrase\nmore\n", true, p + wrong + p, 1, "more\n"},
      {"a\nb\nc\nright passphrase\n", false, p + wrong + p + wrong + p + wrong, 3, "right passphrase\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ScriptedTerminal t(c.input);
    if (c.opens) {
      EXPECT_EQ(obtain_current_passphrase(wrapper_, t), kRight);
    } else {
      EXPECT_THROW(obtain_current_passphrase(wrapper_, t), KeychainMaxUnlockAttempts);
    }
    EXPECT_EQ(t.out.str(), c.output);
    EXPECT_EQ(t.pauses, std::vector<std::chrono::milliseconds>(c.pauses, kFailedAttemptDelay));
    // tellg gives the position after the last line read, so the rest of the script is what the
    // dialogue left alone.
    EXPECT_EQ(t.in.str().substr(t.in.tellg()), c.left);
  }
  // Input that ends before the attempts are used up is a prompt error, not a case of too many
  // attempts.
  ScriptedTerminal ended("wrong\n");
  EXPECT_THROW(obtain_current_passphrase(wrapper_, ended), PassphrasePromptError);
}

TEST_F(PassphrasePromptTest, CacheIsUsedAndKeptOnlyWhenAsked) {
  // A validated passphrase is taken as it is; an unvalidated one is checked.
  wrapper_.set_cached_master_passphrase("trusted", true);
  ScriptedTerminal silent("");
  // "trusted" is not the keyring's passphrase, yet it is returned, because the flag true marks it
  // as already validated. The terminal has no input, so a prompt would have thrown.
  EXPECT_EQ(obtain_current_passphrase(wrapper_, silent, "? ", true), "trusted");

  wrapper_.set_cached_master_passphrase(std::string(kRight), false);
  EXPECT_EQ(obtain_current_passphrase(wrapper_, silent, "? ", true), kRight);
  // The check that succeeded has raised the cached flag from false to true, which spares the next
  // caller a check.
  EXPECT_EQ(wrapper_.get_cached_master_passphrase(), std::make_pair(std::optional<std::string>(kRight), true));

  // A cached passphrase that fails its check leads to the prompt without an error message, and the
  // typed one replaces it in the cache.
  wrapper_.set_cached_master_passphrase("stale", false);
  ScriptedTerminal typed("right passphrase\n");
  EXPECT_EQ(obtain_current_passphrase(wrapper_, typed, "? ", true), kRight);
  EXPECT_EQ(typed.out.str(), "? ");
  EXPECT_EQ(wrapper_.get_cached_master_passphrase(), std::make_pair(std::optional<std::string>(kRight), true));

  // Without the cache nothing is cached.
  wrapper_.set_cached_master_passphrase(std::nullopt);
  ScriptedTerminal again("right passphrase\n");
  EXPECT_EQ(obtain_current_passphrase(wrapper_, again), kRight);
  EXPECT_FALSE(wrapper_.get_cached_master_passphrase().first.has_value());
}

TEST_F(PassphrasePromptTest, KeyringAsksThroughTheInstalledPrompt) {
  ScriptedTerminal t("wrong\nright passphrase\n");
  // The lambda holds t by reference, so it must be replaced or cleared before t goes away;
  // install_terminal_unlock_prompt below does the first.
  KeyringWrapper::set_unlock_prompt([&](KeyringWrapper& w) { return obtain_current_passphrase(w, t); });
  EXPECT_TRUE(wrapper_.is_keyring_locked());
  EXPECT_EQ(wrapper_.obtain_current_passphrase(), kRight);
  EXPECT_FALSE(wrapper_.is_keyring_locked());
  // One pause for the one wrong answer: the keyring leaves the retries to the prompt.
  EXPECT_EQ(t.pauses.size(), 1u);

  // The terminal prompt refuses to run without a terminal, with a clear error.
  install_terminal_unlock_prompt();
  wrapper_.set_cached_master_passphrase(std::nullopt);
  // Standard input belongs to the whole process, so a duplicate is kept and put back afterwards.
  // With /dev/null in its place the result is the same whether or not the tests run in a terminal.
  const int saved = ::dup(STDIN_FILENO);
  const int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(null, 0);
  ::dup2(null, STDIN_FILENO);
  try {
    wrapper_.obtain_current_passphrase();
    ADD_FAILURE() << "prompted without a terminal";
  } catch (const PassphrasePromptError& e) {
    EXPECT_STREQ(e.what(), "cannot ask for the passphrase: standard input is not a terminal");
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(null);
}

TEST(PassphraseRules, RequirementsAndNewPassphraseDialogue) {
  struct Case {
    std::string first, second, error;
  };
  const Case cases[] = {
      {"abcdefgh", "abcdefgh", ""},
      {"abcdefgh", "abcdefgX", "Passphrases do not match"},
      {"short", "other", "Passphrases do not match"},  // checked before the length
      {"short", "short", "Minimum passphrase length is 8"},
      {"", "", "Minimum passphrase length is 8"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", ""},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "Minimum passphrase length is 8"},  // 14 bytes, 7 characters
  };
  // No exception counts as an empty error, so accepted and refused pairs share one table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + "/" + c.second);
    try {
      verify_passphrase_meets_requirements(c.first, c.second, 8);
      EXPECT_EQ(c.error, "");
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }

  // Three rounds of two lines: too short, then different in the case of one letter, then accepted.
  // A failed round asks for both entries again, and "unread" is never consumed.
  ScriptedTerminal t("short\nshort\nlong enough\nlong Enough\nlong enough\nlong enough\nunread\n");
  EXPECT_EQ(prompt_for_new_passphrase(t, 8), "long enough");
  EXPECT_EQ(t.out.str(),
            "\nPassphrases must be 8 or more characters in length\n"
            "New Passphrase: Confirm Passphrase: Minimum passphrase length is 8\n\n"
            "New Passphrase: Confirm Passphrase: Passphrases do not match\n\n"
            "New Passphrase: Confirm Passphrase: ");
  // The input ends where the confirmation is expected, which must raise an error and not loop.
  ScriptedTerminal ended("long enough\n");
  EXPECT_THROW(prompt_for_new_passphrase(ended, 8), PassphrasePromptError);
}

TEST(PassphraseFile, TrailingCharactersAreStripped) {
  morv::testing::TempDir dir;
  // The temporary stream is destroyed at the end of its statement, so the text is flushed and
  // closed before the path is returned.
  auto write = [&](const std::string& text) {
    std::ofstream(dir.path() / "p", std::ios::binary) << text;
    return dir.path() / "p";
  };
  ::unsetenv("MORV_PASSPHRASE_STRIP_TRAILING_CHARS");
  EXPECT_EQ(read_passphrase_from_file(write("secret pass\r\n\n")), "secret pass");
  EXPECT_EQ(read_passphrase_from_file(write("\n\r\n")), "");
  // A set of characters, not a suffix.
  ::setenv("MORV_PASSPHRASE_STRIP_TRAILING_CHARS", " x", 1);
  // The variable replaces the default set and does not add to it: the final newline is now kept
  // and shields the spaces and x before it.
  EXPECT_EQ(read_passphrase_from_file(write("pass x xx \n")), "pass x xx \n");
  // Stripping runs backwards over " ", "x", " ", "x" and stops at the newline, which is not in the
  // set.
  EXPECT_EQ(read_passphrase_from_file(write("pass\nx x ")), "pass\n");
  ::unsetenv("MORV_PASSPHRASE_STRIP_TRAILING_CHARS");
  EXPECT_THROW(read_passphrase_from_file(dir.path() / "missing"), std::system_error);
  // An oversized file is refused with ValueError and not cut short, since a truncated passphrase
  // would be a different one.
  EXPECT_THROW(read_passphrase_from_file(write(std::string(70000, 'a'))), ValueError);
}

}  // namespace
}  // namespace morv::keychain
