/*
 * Turns typed calls into JSON POSTs and turns the service's failures into exceptions. The
 * connection and control calls build a request object and go through `fetch`, which sends it,
 * checks the HTTP status, parses the body and checks `success`, so callers receive an answer only
 * after those checks. The client's own state is the address and the TLS context, set at
 * construction and not changed by calls.
 */
#include "morv/rpc/rpc_client.hpp"

#include <stdexcept>

#include "morv/rpc/rpc_transport.hpp"
#include "morv/rpc/ws_rpc_message.hpp"

namespace morv::rpc {

// The base class is initialised before response_, so the text is made from `response` before it is
// moved.
RpcCallError::RpcCallError(Json response) : ValueError(dict_to_json_str(response)), response_(std::move(response)) {}

// url_ is built from host_, since the parameter has been moved from by then; this relies on host_
// and port_ being declared before url_.
RpcClient::RpcClient(std::string self_hostname, std::uint16_t port, std::shared_ptr<TlsContext> tls)
    : host_(std::move(self_hostname)),
      port_(port),
      tls_(std::move(tls)),
      url_("https://" + host_ + ":" + std::to_string(port_) + "/") {}

RpcClient::RpcClient(std::string self_hostname, std::uint16_t port, const RpcTlsFiles& tls)
    : RpcClient(std::move(self_hostname), port, rpc_client_context(tls)) {}

RpcClient RpcClient::create(const std::filesystem::path& root, const YAML::Node& config, std::uint16_t port) {
  return RpcClient(config["self_hostname"].as<std::string>(), port, rpc_tls_files(root, config));
}

async::Task<Json> RpcClient::fetch(std::string route, Json request) const {
  auto answer = co_await detail::https_post(tls_, host_, port_, "/" + route, dict_to_json_str(request));
  // Checked before parsing, so an error answer is reported by its status whatever its body holds.
  if (answer.status >= 400) {
    throw HttpStatusError(answer.status, "HTTP status " + std::to_string(answer.status) + " from " + url_ + route);
  }
  Json response = Json::parse(answer.body);
  // Only a boolean false counts as failure. An answer without `success`, or one that is not an
  // object, is returned as it is.
  if (const Json* ok = response.is_object() ? response.find("success") : nullptr;
      ok != nullptr && ok->is_bool() && !ok->as_bool()) {
    throw RpcCallError(std::move(response));
  }
  co_return response;
}

async::Task<std::vector<RpcClient::Connection>> RpcClient::get_connections(
    std::optional<std::int64_t> node_type) const {
  JsonObject request;
  if (node_type) request.append("node_type", *node_type);
  Json response = co_await fetch("get_connections", std::move(request));
  std::vector<Connection> out;
  for (const Json& c : response.at("connections").as_array()) {
    Connection conn{c, {}};
    // A connection without a text `node_id` is still listed, with empty bytes; `fields` keeps the
    // object as received.
    if (const Json* id = c.find("node_id"); id != nullptr && id->is_string()) {
      std::string_view text = id->as_string();
      if (text.starts_with("0x")) text.remove_prefix(2);
      conn.node_id = hexstr_to_bytes(text);
    }
    out.push_back(std::move(conn));
  }
  co_return out;
}

// When the service reports a failed dial with `success: false`, it surfaces as RpcCallError from
// `fetch`, not as a returned value.
async::Task<Json> RpcClient::open_connection(std::string host, std::uint16_t port) const {
  JsonObject request;
  request.append("host", std::move(host));
  request.append("port", port);
  co_return co_await fetch("open_connection", std::move(request));
}

// The span is a view, so its bytes must stay alive until the coroutine has turned them into hex.
async::Task<Json> RpcClient::close_connection(ByteSpan node_id) const {
  JsonObject request;
  request.append("node_id", to_hex(node_id));
  co_return co_await fetch("close_connection", std::move(request));
}

async::Task<Json> RpcClient::stop_node() const { co_return co_await fetch("stop_node", JsonObject{}); }

async::Task<Json> RpcClient::healthz() const { co_return co_await fetch("healthz", JsonObject{}); }

}  // namespace morv::rpc
