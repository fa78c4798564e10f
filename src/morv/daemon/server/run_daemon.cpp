// The daemon program's start-up and end.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/async/file_lock.hpp"
#include "morv/daemon/server/daemon_server.hpp"
#include "morv/plotters/plotters.hpp"
#include "morv/daemon/server/metrics_logger.hpp"
#include "morv/daemon/server/process_control.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/process_title.hpp"
#include "morv/util/version.hpp"

namespace morv::daemon {
namespace fs = std::filesystem;
namespace {

const Logger& log() {
  static const Logger logger("morv.daemon");
  return logger;
}

// How long a second daemon waits for the launch lock before giving up.
constexpr std::chrono::seconds kLaunchLockTimeout{1};

// A root without a configuration gets the packaged one and a full set of
// certificates.
void first_run_setup(const fs::path& root, std::ostream& out) {
  // The configuration file alone decides whether this is a first run; where it exists, nothing is
  // created, certificates included.
  if (fs::exists(config_path_for_filename(root, kConfigFileName))) return;
  create_default_morv_config(root);
  ssl::create_all_ssl(root, ssl::CreateAllSslOptions{}, out);
}

// One line of JSON for whoever started the daemon: it holds the paths of the TLS files, not their
// contents, so that the starter can connect.
std::string cert_path_line(const fs::path& root, const YAML::Node& config) {
  const rpc::RpcTlsFiles files = rpc::rpc_tls_files(root, config);
  JsonObject line;
  line.append("ca_crt", files.ca_crt.string());
  line.append("cert", files.crt.string());
  line.append("key", files.key.string());
  line.append("message", "cert_path");
  line.append("success", true);
  return rpc::dict_to_json_str(line);
}

void start_logging(const fs::path& root, const YAML::Node& config) {
  initialize_logging("daemon", config["logging"], root, beta_root(root, config));
}

}  // namespace

// Start-up runs in a fixed order: root set-up, certificate line, launch lock, metrics, server. The
// certificate line goes out before the lock is tried, so a second daemon prints it too before it
// gives up with 2.
async::Task<int> async_run_daemon(fs::path root, bool wait_for_unlock, RunDaemonOptions options) {
  auto ex = co_await async::asio::this_coro::executor;
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  first_run_setup(root, out);
  const YAML::Node config = load_config(root, kConfigFileName, std::nullopt, false);
  // Title and log set-up change the whole process, so a caller that runs the daemon inside another
  // program can leave them out.
  if (options.process_global_state) {
    set_process_title("morv_daemon");
    start_logging(root, config);
  }
  out.flush();
  out << "\n" << cert_path_line(root, config) << "\n";
  out.flush();
  if (options.after_cert_path) options.after_cert_path();

  // Declared outside the try block and before the server, so it is destroyed after the server and
  // holds the lock for the daemon's whole run, not just its launch.
  std::optional<Lockfile> launch_lock;
  try {
    async::FileLockOptions lock_options;
    lock_options.timeout = kLaunchLockTimeout;
    Lockfile held = co_await async::acquire_lockfile(service_launch_lock_path(root, "daemon"), lock_options);
    launch_lock.emplace(std::move(held));
  } catch (const LockfileError&) {
  }
  // 2 tells "another daemon holds the lock" apart from the 0 of a normal end.
  if (!launch_lock) {
    out << "daemon: already launching\n";
    out.flush();
    co_return 2;
  }
  log().info("morv-blockchain version: {}", morv_full_version_str());

  std::optional<BetaMetricsLogger> metrics;
  if (beta_root(root, config)) {
    metrics.emplace(ex, root);
    metrics->start_logging();
  }
  DaemonServerOptions server_options = options.server;
  if (!server_options.get_plotters) server_options.get_plotters = plotters::get_available_plotters;
  // Replaces whatever the caller put into the server options; wait_for_unlock decides alone.
  server_options.run_check_keys_on_unlock = wait_for_unlock;
  WebSocketServer server(ex, root, config, server_options);
  if (options.process_global_state) server.setup_process_global_state();
  // A co_await is not allowed inside a catch handler, so the exception is kept here and the
  // clean-up below runs outside the handler, before it is thrown on.
  std::exception_ptr listen_failure;
  try {
    co_await server.start();
  } catch (...) {
    listen_failure = std::current_exception();
  }
  if (listen_failure) {
    log().error("Daemon could not listen: {}", async::describe_exception(listen_failure));
    co_await server.close();
    if (metrics) co_await metrics->stop_logging();
    std::rethrow_exception(listen_failure);
  }
  // Comes back once the server's stop() has set its shutdown event, through an "exit" command or a
  // signal. close() then sends the remaining answers and takes down the links.
  co_await server.wait_for_shutdown();
  co_await server.close();
  if (metrics) co_await metrics->stop_logging();
  log().info("Daemon WebSocketServer closed");
  // Both buffers are emptied before the descriptor is closed, or text still in them would be lost.
  // With a caller's own stream, standard output is not the daemon's to close.
  if (options.process_global_state && options.out == nullptr) {
    std::cout.flush();
    std::fflush(stdout);
    ::close(STDOUT_FILENO);
  }
  co_return 0;
}

// Runs the coroutine on a loop of its own and blocks until no work is left there. The completion
// handler refers to locals of this function, which is sound because io.run() returns before they
// go out of scope. An exception is carried out of the loop and thrown again here.
int run_daemon(const fs::path& root, bool wait_for_unlock, RunDaemonOptions options) {
  boost::asio::io_context io{1};
  std::exception_ptr error;
  int result = 1;
  boost::asio::co_spawn(io, async_run_daemon(root, wait_for_unlock, std::move(options)),
                        [&](std::exception_ptr e, int r) {
                          error = e;
                          result = r;
                        });
  io.run();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace morv::daemon
