// The `morv` command-line program.

#include <iostream>

#include "morv/cmds/cli.hpp"
#include "morv/util/keychain/passphrase_prompt.hpp"
#include "morv/util/process_title.hpp"
#include "morv/util/signals.hpp"

// The three setup calls come before run_morv, whose result becomes the exit status; the console
// refers to the standard streams.
int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  morv::init_process_title(argc, argv);
  morv::keychain::install_terminal_unlock_prompt();
  morv::cmds::Console console{std::cin, std::cout, std::cerr};
  return morv::cmds::run_morv(argc, argv, console);
}
