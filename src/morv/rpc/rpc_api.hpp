#pragma once
// What a service hands the RPC server: its route table, the state-change
// hook, and the peer-connection controls that the common routes use.
//
// Loop-only: every call comes from the service's event loop.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/json.hpp"

namespace morv::rpc {

// A route: the request object in, the answer object out. A null answer means
// an empty object.
using RpcHandler = std::function<async::Task<Json>(Json)>;
// Route path ("/" and the route's name) to handler.
using RouteTable = std::map<std::string, RpcHandler>;

// The callback by which a node reports a state change (change name, data or
// null).
using StateChangedCallback = std::function<void(const std::string& change, const Json& data)>;

// A failure whose message() is what an RPC answer shows as `error`, kept
// apart from what(), which may carry more for the log.
class RpcError : public std::runtime_error {
 public:
  explicit RpcError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
  RpcError(std::string message, const std::string& detail)
      : std::runtime_error(message + ": " + detail), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The route table of one service.
class RpcApi {
 public:
  virtual ~RpcApi() = default;
  // The service's name on the daemon link, "morv_full_node" and so on.
  virtual std::string service_name() const = 0;
  virtual RouteTable get_routes() = 0;
  // The paths of get_routes in the order the server lists them; those left
  // out follow in the table's order. Empty: the table's order.
  virtual std::vector<std::string> route_order() const { return {}; }
  // The messages to push for a state change (each a create_payload_dict).
  virtual async::Task<std::vector<Json>> state_changed([[maybe_unused]] std::string change,
                                                        [[maybe_unused]] Json data) {
    co_return std::vector<Json>{};
  }
};

// The peer-connection controls of a node, for the common routes.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  // One JSON object per open connection (`type`, `local_port`, `peer_host`,
  // `peer_port`, `peer_server_port`, `node_id`, ...), only those of
  // `node_type` when given.
  virtual JsonArray get_connections(std::optional<std::int64_t> node_type) = 0;
  // Resolves `host` and dials it; false when the dial failed.
  virtual async::Task<bool> open_connection(std::string host, std::uint16_t port) = 0;
  // Closes every connection to `node_id`; the number closed.
  virtual async::Task<std::size_t> close_connection(Bytes node_id) = 0;
};

}  // namespace morv::rpc
