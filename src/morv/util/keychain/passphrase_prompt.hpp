#pragma once
// The terminal dialogue for the master passphrase: asking for the current one
// (a bounded number of attempts), asking for a new one (typed twice), and
// reading one from a file. Only the command line installs it as the
// keyring's unlock prompt: the daemon and the services never block on a
// prompt nobody sees.
//
// The dialogue runs over a PassphraseTerminal, so that its logic is tested on
// streams; open_stdin_terminal() gives the real one. It blocks the calling
// thread. The functions are as thread-safe as the terminal and keyring they
// are given.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "morv/util/errors.hpp"
#include "morv/util/keychain/keychain_errors.hpp"

namespace morv::keychain {

class KeyringWrapper;

// The dialogue cannot go on: no terminal, or the input ended.
class PassphrasePromptError : public KeychainException {
 public:
  using KeychainException::KeychainException;
};

class PassphraseTerminal {
 public:
  virtual ~PassphraseTerminal() = default;
  // Shows `prompt` and reads one line without echo, without its line end.
  // Throws PassphrasePromptError when the input has ended.
  virtual std::string read_hidden(std::string_view prompt) = 0;
  virtual void print(std::string_view text) = 0;
  // The pause after a wrong passphrase.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// The dialogue over plain streams: lines from `in`, prompts and messages to
// `out`; nothing is hidden (streams have no echo). Pauses sleep.
class StreamPassphraseTerminal : public PassphraseTerminal {
 public:
  StreamPassphraseTerminal(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  std::string read_hidden(std::string_view prompt) override;
  void print(std::string_view text) override;
  void pause(std::chrono::milliseconds duration) override;

 private:
  std::istream& in_;
  std::ostream& out_;
};

// Standard input and output when standard input is a terminal: echo is off
// while a passphrase is typed and restored afterwards, whatever happens.
// Throws PassphrasePromptError "cannot ask for the passphrase: standard input
// is not a terminal" otherwise.
std::unique_ptr<PassphraseTerminal> open_stdin_terminal();

// Prompts for the current passphrase before a wrong one gives up.
inline constexpr int kMaxPassphraseRetries = 3;
// The pause after a wrong passphrase: slows guessing at the prompt.
inline constexpr std::chrono::milliseconds kFailedAttemptDelay{500};
// "(Unlock Keyring)" in bright yellow, then " Passphrase: ".
inline constexpr std::string_view kDefaultPassphrasePrompt = "\x1b[93m(Unlock Keyring)\x1b[0m Passphrase: ";

// A passphrase that opens the keyring. With `use_passphrase_cache`, a
// validated cached passphrase is returned at once and an unvalidated one is
// checked first (cleared when it fails). Then up to kMaxPassphraseRetries
// prompts; a wrong answer pauses and prints "Incorrect passphrase" and an
// empty line. With the cache, the passphrase found is cached as validated.
// Throws KeychainMaxUnlockAttempts, or PassphrasePromptError.
std::string obtain_current_passphrase(KeyringWrapper& wrapper, PassphraseTerminal& terminal,
                                      std::string_view prompt = kDefaultPassphrasePrompt,
                                      bool use_passphrase_cache = false);

// ValueError "Passphrases do not match" (checked first) or "Minimum
// passphrase length is {minimum}" (length in characters).
void verify_passphrase_meets_requirements(std::string_view new_passphrase, std::string_view confirmation,
                                          std::size_t minimum_length);

// Asks for a new passphrase and its confirmation until they meet the
// requirements, printing each refusal and an empty line. This system has no
// credential store, so keeping the passphrase there is never offered.
// Throws PassphrasePromptError when the input ends.
std::string prompt_for_new_passphrase(PassphraseTerminal& terminal, std::size_t minimum_length);

// The passphrase in `path` (a file or a descriptor such as /dev/fd/3), with
// every trailing character found in $MORV_PASSPHRASE_STRIP_TRAILING_CHARS
// (default carriage return and line feed) removed. Throws std::system_error,
// or ValueError for a file too large to hold a passphrase.
std::string read_passphrase_from_file(const std::filesystem::path& path);

// Makes the terminal dialogue the keyring's unlock prompt (for the command
// line's main).
void install_terminal_unlock_prompt();

}  // namespace morv::keychain
