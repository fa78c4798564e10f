// vdf_launcher: keeps the `vdf_launcher` section's process_count vdf_client
// processes connected to the timelord of the default root. No arguments.

#include <csignal>
#include <exception>
#include <iostream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/timelord/vdf_launcher.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/process_title.hpp"
#include "morv/util/signals.hpp"

namespace {

using namespace morv;

// The wait before the first clients start: time for the timelord to listen.
constexpr auto kStartWait = std::chrono::seconds(5);

// The parameters are taken by value because a coroutine outlives the call that starts it; the
// shared pointers keep the state and the signal set alive across each wait.
async::Task<void> run(std::shared_ptr<timelord::LauncherState> state, YAML::Node config,
                      std::shared_ptr<boost::asio::signal_set> signals) {
  static const Logger log("morv.timelord.vdf_launcher");
  co_await async::sleep(kStartWait);
  // Looked at only after the wait, so a launcher stopped in the meantime starts no client at all.
  if (!state->stopped) {
    auto keepers = timelord::spawn_all_processes(state, config, timelord::LauncherOptions());
    co_await std::move(keepers);
  }
  log.info("Launcher fully closed.");
  boost::system::error_code ignored;
  // A pending signal wait would keep io.run() from returning, so it is cancelled once the keepers
  // are done.
  signals->cancel(ignored);
}

}  // namespace

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  try {
    init_process_title(argc, argv);
    set_process_title("morv_vdf_launcher");
    const auto root = default_root_path();
    YAML::Node config = load_config(root, kConfigFileName);
    initialize_service_logging("vdf_launcher", config);

    boost::asio::io_context io{1};
    auto state = std::make_shared<timelord::LauncherState>();
    auto signals = std::make_shared<boost::asio::signal_set>(io, SIGINT, SIGTERM);
    // A named std::function, so that the handler can arm itself again for a second signal. It
    // captures by reference and must therefore outlive io.run().
    std::function<void(const boost::system::error_code&, int)> on_signal =
        [&](const boost::system::error_code& ec, int) {
          if (ec) return;
          async::spawn_logged(io.get_executor(), "vdf launcher stop", timelord::kill_processes(state));
          signals->async_wait(on_signal);
        };
    signals->async_wait(on_signal);
    std::exception_ptr failure;
    boost::asio::co_spawn(io, run(state, config, signals), [&](std::exception_ptr e) {
      // Kept for after the loop, where the rethrow leads to the catch below and exit code 1. When
      // run() throws it never reaches its own cancel, so the signal wait is ended here too.
      failure = e;
      boost::system::error_code ignored;
      signals->cancel(ignored);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vdf_launcher: " << e.what() << "\n";
    return 1;
  }
}
