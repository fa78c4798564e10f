// The `daemon` program: the daemon of the root named by MORV_ROOT.
#include <cstdio>
#include <cstring>
#include <exception>

#include "morv/daemon/server/daemon_server.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/process_title.hpp"
#include "morv/util/signals.hpp"

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  morv::init_process_title(argc, argv);
  bool wait_for_unlock = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--wait-for-unlock") == 0) wait_for_unlock = true;
  try {
    // Waiting matters only while the keyring is locked.
    if (wait_for_unlock) wait_for_unlock = morv::keychain::Keychain().is_keyring_locked();
    return morv::daemon::run_daemon(morv::default_root_path(), wait_for_unlock);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon: %s\n", e.what());
    return 1;
  }
}
