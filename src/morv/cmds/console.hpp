#pragma once
// What every command of the `morv` program shares: the streams it talks to
// the user through (so that prompts can be answered by a test), the failure
// that sets the exit status, and reading an answer line.

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morv::cmds {

struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// A command whose work failed after it printed why: the program ends with
// `status` and prints nothing more.
class CommandFailed : public std::runtime_error {
 public:
  explicit CommandFailed(int status = 1) : std::runtime_error("command failed"), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A refusal the program reports as "Error: {text}" with exit status 1.
class CommandRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shows `prompt` (no line end) and reads one line without its line end;
// nothing when the input has ended.
std::optional<std::string> read_answer(Console& console, std::string_view prompt);

}  // namespace morv::cmds
