#pragma once
// How commands reach a service: the table of client kinds and their
// configuration sections, and `with_service_client`, which loads the root's
// configuration, probes the service with `healthz`, runs the command's body
// with the client and reports what went wrong.
//
// A command runs one event loop for its whole duration; the body reaches it
// through ServiceSession::run. RPC clients open one connection per request,
// so nothing stays open once the body has returned. Not thread-safe: one
// command, one thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "morv/async/task.hpp"
#include "morv/cmds/console.hpp"
#include "morv/rpc/rpc_client.hpp"

namespace boost::asio {
class io_context;
}

namespace morv::cmds {

// A client kind of the command line and the configuration section whose
// `rpc_port` it reads.
struct NodeType {
  std::string_view name;
  std::string_view section;
};
std::span<const NodeType> node_types();
// The section of a kind; std::invalid_argument "Invalid client type
// requested: {kind}" for an unknown one.
std::string_view node_config_section_name(std::string_view kind);

// Display units: grints per unit.
inline constexpr std::uint64_t kGrintsPerZunt = 1'000'000'000'000;
inline constexpr std::uint64_t kGrintsPerTuxa = 1'000;

// The service did not answer the probe (refused or unreachable).
class ServiceConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `e` is a failure to reach the service at all (refused,
// unreachable), as opposed to a failure after it answered.
bool is_connection_error(const std::exception_ptr& e);

class ServiceSession {
 public:
  ServiceSession(boost::asio::io_context& io, rpc::RpcClient client, YAML::Node config);

  rpc::RpcClient& client() { return client_; }
  const YAML::Node& config() const { return config_; }
  async::Executor executor() const;

  // Runs `task` on the command's loop to its end and returns its result
  // (rethrows its failure).
  template <class T>
  T run(async::Task<T> task) {
    std::optional<T> result;
    run_void(store_result(std::move(task), &result));
    return std::move(*result);
  }
  void run(async::Task<void> task) { run_void(std::move(task)); }

  // The body's own connection attempts, for polls that wait for a service.
  Json fetch(const std::string& route, const Json& request);

 private:
  template <class T>
  static async::Task<void> store_result(async::Task<T> task, std::optional<T>* out) {
    T value = co_await std::move(task);
    out->emplace(std::move(value));
  }
  void run_void(async::Task<void> task);

  boost::asio::io_context& io_;
  rpc::RpcClient client_;
  YAML::Node config_;
};

using ServiceBody = std::function<void(ServiceSession&)>;

// Loads the root's configuration (missing file: its message and exit), takes
// the port (`port`, else `rpc_port` of the kind's section) and makes the
// client on `self_hostname` with the root's daemon_ssl pair. A client that
// cannot be made (unreadable certificate) fails the command with its error.
// Then probes `healthz`:
//  - refused or unreachable: prints "Connection error. Check if {section}
//    rpc is running at {port}" and "This is normal if {section} is still
//    starting up" (underscores as blanks) and returns 1; with
//    `consume_errors` false throws ServiceConnectionError instead;
//  - another failure: prints "Exception from '{section}' {error}:" and
//    returns 1 without running the body;
// else runs `body`. A failure of the body is printed the same way and
// returns 1 (CommandFailed passes through untouched); with `consume_errors`
// false failures are thrown instead. 0 when the body returned.
int with_service_client(std::string_view kind, const std::filesystem::path& root, std::optional<std::uint16_t> port,
                        Console& console, const ServiceBody& body, bool consume_errors = true);

}  // namespace morv::cmds
