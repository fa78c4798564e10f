/*
 * Gives a command a working connection to one service and turns failures into messages and a
 * status. with_service_client builds a client, probes the service and then calls the body; the
 * probe and the body's requests run on one event loop that belongs to the call. ServiceSession
 * drives that loop only while a task is being waited for, so a command's code reads as plain
 * blocking calls.
 */
#include "morv/cmds/service_access.hpp"

#include <array>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "morv/util/config.hpp"

namespace morv::cmds {
namespace {

// The simulator reads the full node's section and so shares its `rpc_port`.
constexpr std::array<NodeType, 6> kNodeTypes = {{
    {"farmer", "farmer"},
    {"wallet", "wallet"},
    {"full_node", "full_node"},
    {"harvester", "harvester"},
    {"data_layer", "data_layer"},
    {"simulator", "full_node"},
}};

std::string blanks_for_underscores(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

}  // namespace

std::span<const NodeType> node_types() { return kNodeTypes; }

std::string_view node_config_section_name(std::string_view kind) {
  for (const NodeType& t : kNodeTypes)
    if (t.name == kind) return t.section;
  throw std::invalid_argument(fmt::format("Invalid client type requested: {}", kind));
}

// Rethrows the exception to learn its type, so `e` must not be null. Among system errors only the
// listed codes count; an end-of-file error, for example, gives false.
bool is_connection_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const ServiceConnectionError&) {
    return true;
  } catch (const boost::system::system_error& x) {
    namespace err = boost::asio::error;
    const auto code = x.code();
    return code == err::connection_refused || code == err::host_unreachable || code == err::network_unreachable ||
           code == err::host_not_found || code == err::host_not_found_try_again || code == err::connection_reset ||
           code == err::connection_aborted || code == err::timed_out;
  } catch (...) {
    return false;
  }
}

ServiceSession::ServiceSession(boost::asio::io_context& io, rpc::RpcClient client, YAML::Node config)
    : io_(io), client_(std::move(client)), config_(std::move(config)) {}

async::Executor ServiceSession::executor() const { return io_.get_executor(); }

void ServiceSession::run_void(async::Task<void> task) {
  std::exception_ptr failure;
  // A null `failure` cannot tell a finished task from one that never ended, hence the separate
  // flag.
  bool done = false;
  boost::asio::co_spawn(io_, std::move(task), [&failure, &done](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // Once the loop has run out of work it counts as stopped and run_one returns 0 at once; without
  // the restart, the body's first request after the probe could fail that way.
  io_.restart();
  while (!done && io_.run_one() > 0) {
  }
  if (!done) throw std::logic_error("the command's event loop ran out of work before its task ended");
  if (failure) std::rethrow_exception(failure);
}

Json ServiceSession::fetch(const std::string& route, const Json& request) {
  return run(client_.fetch(route, request));
}

int with_service_client(std::string_view kind, const std::filesystem::path& root, std::optional<std::uint16_t> port,
                        Console& console, const ServiceBody& body, bool consume_errors) {
  // An unknown kind throws here, before the configuration is loaded.
  const std::string section(node_config_section_name(kind));
  YAML::Node config = load_config(root, kConfigFileName, std::nullopt, true, kind == "data_layer");
  const std::uint16_t rpc_port = port ? *port : config_require<std::uint16_t>(config[section], "rpc_port");
  boost::asio::io_context io{1};
  // Declared after `io`, so the session, which holds a reference to it, is destroyed first.
  ServiceSession session(io, rpc::RpcClient::create(root, config, rpc_port), config);

  std::exception_ptr probe_failure;
  try {
    session.run(session.client().healthz());
  } catch (...) {
    probe_failure = std::current_exception();
  }
  if (probe_failure) {
    if (is_connection_error(probe_failure)) {
      if (!consume_errors)
        throw ServiceConnectionError(fmt::format("Connection error. Check if {} rpc is running at {}",
                                                 blanks_for_underscores(section), rpc_port));
      console.out << fmt::format("Connection error. Check if {} rpc is running at {}\n",
                                 blanks_for_underscores(section), rpc_port)
                  << fmt::format("This is normal if {} is still starting up\n", blanks_for_underscores(section));
      console.out.flush();
      return 1;
    }
    if (!consume_errors) std::rethrow_exception(probe_failure);
    console.out << fmt::format("Exception from '{}' {}:\n", section, async::describe_exception(probe_failure));
    console.out.flush();
    return 1;
  }

  std::exception_ptr body_failure;
  // CommandFailed and CommandRefused pass to the caller even with `consume_errors` true; the
  // catch-all would otherwise turn them into a printed message and status 1.
  try {
    body(session);
  } catch (const CommandFailed&) {
    throw;
  } catch (const CommandRefused&) {
    throw;
  } catch (...) {
    body_failure = std::current_exception();
  }
  if (body_failure) {
    if (!consume_errors) std::rethrow_exception(body_failure);
    console.out << fmt::format("Exception from '{}' {}:\n", section, async::describe_exception(body_failure));
    console.out.flush();
    return 1;
  }
  return 0;
}

}  // namespace morv::cmds
