#pragma once
// The base RPC client of a service: POSTs JSON objects to
// https://{self_hostname}:{port}/{route}, presenting the installation's
// `daemon_ssl` pair and trusting only its private CA. Services' typed clients
// build on `fetch`.
//
// Loop-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "morv/async/task.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/json.hpp"

namespace morv::rpc {

// A call that the service answered with `success: false`; `response()` is the
// whole answer.
class RpcCallError : public ValueError {
 public:
  explicit RpcCallError(Json response);
  const Json& response() const { return response_; }

 private:
  Json response_;
};

// A call that the service answered with an HTTP error status (404: no such
// route).
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(unsigned status, const std::string& message) : std::runtime_error(message), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

class RpcClient {
 public:
  // `tls` is a dialing context (rpc_client_context); clients may share one.
  RpcClient(std::string self_hostname, std::uint16_t port, std::shared_ptr<TlsContext> tls);
  // Makes the dialing context of the files; throws std::runtime_error when
  // one cannot be used.
  RpcClient(std::string self_hostname, std::uint16_t port, const RpcTlsFiles& tls);
  // From the whole configuration (TLS files and `self_hostname`).
  static RpcClient create(const std::filesystem::path& root, const YAML::Node& config, std::uint16_t port);

  const std::string& url() const { return url_; }

  // POSTs `request` to the route. Throws HttpStatusError on an HTTP error
  // status, std::runtime_error on a transport failure, RpcCallError when `success` is false.
  async::Task<Json> fetch(std::string route, Json request) const;

  // The node's connections; each `node_id` becomes its bytes (hex text in,
  // as the service sent it, parsed back here).
  struct Connection {
    Json fields;
    Bytes node_id;
  };
  async::Task<std::vector<Connection>> get_connections(std::optional<std::int64_t> node_type = {}) const;
  async::Task<Json> open_connection(std::string host, std::uint16_t port) const;
  async::Task<Json> close_connection(ByteSpan node_id) const;
  async::Task<Json> stop_node() const;
  async::Task<Json> healthz() const;

 private:
  std::string host_;
  std::uint16_t port_;
  std::shared_ptr<TlsContext> tls_;
  std::string url_;
};

}  // namespace morv::rpc
