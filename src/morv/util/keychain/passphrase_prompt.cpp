/*
 * Runs the passphrase dialogue over an abstract terminal, and reads a passphrase from a file
 * without any dialogue. Answers are tested through KeyringWrapper::master_passphrase_is_valid,
 * while new passphrases are checked here for matching confirmation and length.
 * install_terminal_unlock_prompt ties the two together: the wrapper calls the installed prompt
 * when its cache does not open the keyring, and the prompt hands back a passphrase that does, or
 * throws.
 */
#include "morv/util/keychain/passphrase_prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "morv/util/files.hpp"
#include "morv/util/keychain/key_slots.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/keychain/unicode_text.hpp"

namespace morv::keychain {
namespace {

// A passphrase file is read whole; anything larger than this is no
// passphrase file, and reading stops there.
constexpr std::size_t kMaxPassphraseFileBytes = 65536;

constexpr std::string_view kDefaultStripTrailingChars = "\r\n";

// getline removes the line feed, so a carriage return from a CRLF ending is taken off here. An
// empty line is a valid, empty answer, and a last line without a line end is still returned; the
// error is for input with nothing left.
std::string read_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) throw PassphrasePromptError("no passphrase given: the input ended");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Standard input with echo off for the life of the object. A newline is
// still echoed, so that the next output starts on a line of its own.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) throw PassphrasePromptError("cannot turn off the terminal's echo");
    // Changes go to a copy, so saved_ keeps the settings the destructor restores.
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH discards input not yet read, so keys typed before echo went off are not taken as
    // the passphrase.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
      throw PassphrasePromptError("cannot turn off the terminal's echo");
  }
  ~EchoOff() { ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
};

class StdinTerminal final : public PassphraseTerminal {
 public:
  std::string read_hidden(std::string_view prompt) override {
    std::cout << prompt << std::flush;
    // Created after the prompt is shown; its destructor restores echo even when read_line throws.
    EchoOff quiet;
    return read_line(std::cin);
  }
  void print(std::string_view text) override { std::cout << text << std::flush; }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::size_t character_count(std::string_view text) {
  try {
    return decode_utf8(text).size();
  } catch (const std::invalid_argument&) {
    return text.size();  // not UTF-8: counted bytewise
  }
}

}  // namespace

std::string StreamPassphraseTerminal::read_hidden(std::string_view prompt) {
  out_ << prompt << std::flush;
  return read_line(in_);
}

void StreamPassphraseTerminal::print(std::string_view text) { out_ << text << std::flush; }

void StreamPassphraseTerminal::pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::unique_ptr<PassphraseTerminal> open_stdin_terminal() {
  if (::isatty(STDIN_FILENO) != 1)
    throw PassphrasePromptError("cannot ask for the passphrase: standard input is not a terminal");
  return std::make_unique<StdinTerminal>();
}

// A validated cached passphrase is returned without asking the keyring again, unlike in
// KeyringWrapper::obtain_current_passphrase, which rechecks it each time.
std::string obtain_current_passphrase(KeyringWrapper& wrapper, PassphraseTerminal& terminal, std::string_view prompt,
                                      bool use_passphrase_cache) {
  if (use_passphrase_cache) {
    auto [cached, validated] = wrapper.get_cached_master_passphrase();
    if (cached && !cached->empty()) {
      if (validated) return *cached;
      if (wrapper.master_passphrase_is_valid(*cached)) {
        wrapper.set_cached_master_passphrase(cached, true);
        return *cached;
      }
      wrapper.set_cached_master_passphrase(std::nullopt);
    }
  }
  // Three wrong answers cost three pauses of 500 ms, 1.5 seconds in all, before the throw below.
  // The pause follows the last failure too. If the input ends, read_hidden throws and the
  // remaining attempts are skipped.
  for (int attempt = 0; attempt < kMaxPassphraseRetries; ++attempt) {
    std::string passphrase = terminal.read_hidden(prompt);
    if (wrapper.master_passphrase_is_valid(passphrase)) {
      if (use_passphrase_cache) wrapper.set_cached_master_passphrase(passphrase, true);
      return passphrase;
    }
    terminal.pause(kFailedAttemptDelay);
    terminal.print("Incorrect passphrase\n\n");
  }
  throw KeychainMaxUnlockAttempts();
}

void verify_passphrase_meets_requirements(std::string_view new_passphrase, std::string_view confirmation,
                                          std::size_t minimum_length) {
  if (new_passphrase != confirmation) throw ValueError("Passphrases do not match");
  if (character_count(new_passphrase) < minimum_length)
    throw ValueError(fmt::format("Minimum passphrase length is {}", minimum_length));
}

std::string prompt_for_new_passphrase(PassphraseTerminal& terminal, std::size_t minimum_length) {
  // With a minimum of zero no notice is printed, and an empty passphrase entered twice is
  // accepted.
  if (minimum_length > 0)
    terminal.print(fmt::format("\nPassphrases must be {} or more characters in length\n", minimum_length));
  for (;;) {
    // Both reads stay outside the try block, so the error for ended input leaves the loop instead
    // of being printed and retried forever.
    std::string passphrase = terminal.read_hidden("New Passphrase: ");
    std::string confirmation = terminal.read_hidden("Confirm Passphrase: ");
    try {
      verify_passphrase_meets_requirements(passphrase, confirmation, minimum_length);
      return passphrase;
    } catch (const ValueError& e) {
      terminal.print(fmt::format("{}\n\n", e.what()));
    }
  }
}

std::string read_passphrase_from_file(const std::filesystem::path& path) {
  std::optional<std::string> text = read_file_at_most(path, kMaxPassphraseFileBytes);
  if (!text) throw ValueError(fmt::format("{} is too large to hold a passphrase", path.string()));
  const char* env = std::getenv("MORV_PASSPHRASE_STRIP_TRAILING_CHARS");
  const std::string_view strip = env != nullptr ? std::string_view(env) : kDefaultStripTrailingChars;
  // With the default set, "pass\r\n" gives index 3 and is cut to 4 characters, while trailing
  // spaces stay. Text made up entirely of stripped characters gives npos and becomes empty.
  // Setting the variable to an empty string turns stripping off.
  const std::size_t end = text->find_last_not_of(strip);
  text->resize(end == std::string::npos ? 0 : end + 1);
  // The explicit move is needed because *text is not a plain local variable, so returning it would
  // copy.
  return std::move(*text);
}

void install_terminal_unlock_prompt() {
  // The terminal is opened at each unlock, not at installation, so a process without one fails
  // only when a passphrase is needed. The call leaves use_passphrase_cache false: the wrapper has
  // already ruled out its cached passphrase and caches the answer itself.
  KeyringWrapper::set_unlock_prompt([](KeyringWrapper& wrapper) {
    auto terminal = open_stdin_terminal();
    return obtain_current_passphrase(wrapper, *terminal);
  });
}

}  // namespace morv::keychain
