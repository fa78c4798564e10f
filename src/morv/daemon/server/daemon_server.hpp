#pragma once
// The daemon: one process per root through which user interfaces, the
// command line and the services meet. `WebSocketServer` listens on one TLS
// WebSocket (the private CA, client certificates required), answers its own
// command table (services, plotting, keyring, keychain, status), keeps the
// table of named registrations and relays every message addressed to another
// name to the sockets registered under it. Commands, pushes and files:
// docs/daemon.md.
//
// `async_run_daemon` is the whole program (first-run set-up, the "cert_path"
// line, the launch lock, the metrics logger, serving until stopped); tests
// and in-process assemblies make a WebSocketServer themselves: construct,
// `start` (port 0 picks a free port; `port` reads it back), `stop` and
// `close`.
//
// Loop-only: made, used and destroyed on one event loop. Keychain and
// keyring work runs, in order, on one worker thread of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "morv/async/task.hpp"
#include "morv/daemon/keychain_server.hpp"
#include "morv/util/json.hpp"

namespace morv::daemon {

struct DaemonServerOptions {
  // Seconds between heart-beat rounds that ping every registered socket.
  static constexpr std::chrono::seconds kPingInterval{30};
  // How long answers still queued at exit may take to go out.
  static constexpr std::chrono::seconds kFlushTimeout{3};
  // The pause before a plotter log that reached its end is read again.
  static constexpr std::chrono::milliseconds kLogPollInterval{500};

  // The port to listen on; nothing: `daemon_port` of the configuration
  // (0 picks a free one).
  std::optional<std::uint16_t> port;
  // Where the programs of the service table are; empty: beside the running
  // program.
  std::filesystem::path program_dir;
  // The keyring's directory; empty: the process-wide keyring
  // (MORV_KEYS_ROOT, else ~/.morv_keys).
  std::filesystem::path keys_root;
  // Run the key check after the first successful unlock (set while the
  // daemon waits for one).
  bool run_check_keys_on_unlock = false;
  // The key check of the command line; used by the keychain's "check_keys"
  // command and after an unlock. Empty: no check.
  KeychainServer::CheckKeys check_keys;
  // The installed plotters with their versions ("get_plotters"); empty:
  // none are known.
  std::function<Json(const std::filesystem::path& root)> get_plotters;

  std::chrono::steady_clock::duration ping_interval = kPingInterval;
  std::chrono::steady_clock::duration kill_grace = std::chrono::seconds(15);
  std::chrono::steady_clock::duration flush_timeout = kFlushTimeout;
  std::chrono::steady_clock::duration log_poll_interval = kLogPollInterval;
};

class WebSocketServer {
 public:
  // `config` is the whole configuration of `root` (self_hostname,
  // daemon_port, daemon_max_message_size, daemon_heartbeat, the TLS files).
  WebSocketServer(async::Executor ex, std::filesystem::path root, YAML::Node config,
                  DaemonServerOptions options = {});
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Listens at self_hostname and the port. Throws when it cannot (address in
  // use, unusable TLS files).
  async::Task<void> start();
  // The bound port, once started.
  std::uint16_t port() const;
  // Sets the process title "morv_daemon", ignores SIGPIPE (so do children)
  // and schedules `stop` on SIGINT and SIGTERM.
  void setup_process_global_state();

  // Stops every recorded service and plotting job (all at once, each with
  // the kill grace), ends the heart-beat and marks the daemon shut down.
  // Returns the `exit` answer: success and the names stopped.
  async::Task<Json> stop();
  // Returns once `stop` has run.
  async::Task<void> wait_for_shutdown();
  // Runs `stop` unless it has run, lets queued answers go out (at most the
  // flush timeout), closes the listener and every link and waits for them.
  async::Task<void> close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

struct RunDaemonOptions {
  DaemonServerOptions server;
  // Where the "cert_path" line and the launch-lock message are written.
  std::ostream* out = nullptr;  // null: standard output
  // Called once the "cert_path" line is out (the command line's launcher
  // reads only that line and then lets go of the output).
  std::function<void()> after_cert_path;
  // Install signal handling (programs do; in-process callers do not).
  bool process_global_state = true;
};

// The daemon program on `root`: first-run set-up when the root has no
// configuration, logging, the "cert_path" line, the launch lock, the
// metrics logger in beta mode, then serving until stopped. 0 after an
// orderly stop, 2 when another daemon holds the launch lock. Throws when the
// daemon cannot listen.
async::Task<int> async_run_daemon(std::filesystem::path root, bool wait_for_unlock, RunDaemonOptions options);
// async_run_daemon on a fresh event loop.
int run_daemon(const std::filesystem::path& root, bool wait_for_unlock, RunDaemonOptions options = {});

}  // namespace morv::daemon
