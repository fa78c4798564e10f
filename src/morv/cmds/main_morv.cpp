// The `morv` command-line program.

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <iostream>

#include "morv/daemon/server/daemon_server.hpp"
#include "morv/plotters/plotters.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/process_title.hpp"
#include "morv/util/version.hpp"

int main(int argc, char** argv) {
  morv::init_process_title(argc, argv);
  CLI::App app{"morv: manage a morv full node, wallet, farmer and the services around them"};
  app.set_version_flag("--version", morv::morv_full_version_str());
  app.require_subcommand(0, 1);
  auto* version = app.add_subcommand("version", "Show morv version");
  version->callback([] { fmt::print("{}\n", morv::morv_full_version_str()); });

  // Hidden: how `start` launches the daemon.
  auto* run_daemon = app.add_subcommand("run_daemon", "Runs morv daemon")->group("");
  bool wait_for_unlock = false;
  run_daemon->add_flag("--wait-for-unlock", wait_for_unlock,
                       "If the keyring is passphrase-protected, the daemon will wait for an unlock command before "
                       "accessing keys");
  int status = 0;
  run_daemon->callback([&wait_for_unlock, &status] {
    try {
      const bool wait = wait_for_unlock && morv::keychain::Keychain().is_keyring_locked();
      // The daemon's own result is not this command's: it ends with 0.
      morv::daemon::run_daemon(morv::default_root_path(), wait);
    } catch (const std::exception& e) {
      fmt::print(stderr, "run_daemon: {}\n", e.what());
      status = 1;
    }
  });

  // The plotting front end takes everything after "plotters" as it is.
  auto* plotters = app.add_subcommand("plotters", "Advanced plotting options");
  plotters->prefix_command();
  plotters->set_help_flag();
  plotters->callback([plotters, &status] {
    status = morv::plotters::call_plotters(morv::default_root_path(), plotters->remaining(), std::cout);
  });

  CLI11_PARSE(app, argc, argv);
  if (app.get_subcommands().empty()) fmt::print("{}", app.help());
  return status;
}
