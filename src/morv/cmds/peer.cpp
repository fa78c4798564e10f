/*
 * Lists, opens and closes the peer connections of a running service through its RPC client. The
 * command line fills a shared option struct, and the stored action later opens one service session
 * and runs the requested coroutines in it one after another. Connection fields arrive as loosely
 * typed JSON, so small helpers turn missing or null ones into printable defaults before the table
 * is formatted. The trusted mark is worked out here, from the host and the configuration.
 */
#include "morv/cmds/peer.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/service_access.hpp"
#include "morv/protocols/node_type.hpp"
#include "morv/util/hex.hpp"

namespace morv::cmds {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative char values other
// than EOF.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `node_id_hex` must be lowercase and without "0x", because only the configured keys are
// normalised: a key "0xAB12" is compared as "ab12".
bool is_trusted(const YAML::Node& trusted_peers, const std::string& node_id_hex) {
  if (!trusted_peers || !trusted_peers.IsMap()) return false;
  for (const auto& entry : trusted_peers) {
    std::string key = lower(entry.first.as<std::string>());
    if (key.starts_with("0x")) key.erase(0, 2);
    if (key == node_id_hex) return true;
  }
  return false;
}

// The node type's name ("FULL_NODE"), or the number as sent.
std::string type_name(const Json& type) {
  if (type.is_number()) {
    // The range test has to come before the narrowing cast, or 257 would wrap to 1 and be looked
    // up as type 1. Numbers that match no type fall through to their own text.
    const std::int64_t value = type.as_int<int64>().value();
    if (value >= 0 && value <= 255)
      if (const auto t = node_type_from_value(static_cast<std::uint8_t>(value))) return std::string(node_type_name(*t));
    return type.as_number().text();
  }
  return "None";
}

bool is_full_node(const Json& type) {
  return type.is_number() && type.as_int<int64>().value() == static_cast<std::int64_t>(morv::NodeType::FULL_NODE);
}

// Strings are returned bare, without the quotes that dump() would put around them; other values
// keep their JSON form.
std::string field_text(const Json* value) {
  if (value == nullptr || value->is_null()) return "None";
  if (value->is_string()) return value->as_string();
  return value->dump();
}

// A missing or non-numeric field counts as 0, so one incomplete connection can't stop the listing.
double field_number(const Json* value) {
  return value != nullptr && value->is_number() ? value->as_number().to_double() : 0.0;
}

std::string month_day_time(double seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "";
  char text[64];
  // strftime returns the length written, or 0 when the text doesn't fit, so the result is then an
  // empty string. A usual result is "Jan 05 14:03:09", in local time.
  const std::size_t n = std::strftime(text, sizeof text, "%b %d %T", &local);
  return std::string(text, n);
}

}  // namespace

bool is_localhost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1";
}

// The client and the trusted peers are taken by value so that the coroutine keeps its own handles
// while suspended; `out` is a reference and must outlive the task.
async::Task<void> print_connections(rpc::RpcClient client, YAML::Node trusted_peers, std::ostream& out) {
  const std::vector<rpc::RpcClient::Connection> connections = co_await client.get_connections();
  out << "Connections:\n"
      << "Type      IP                                      Ports       NodeID      Last Connect      MiB Up|Dwn\n";
  for (const rpc::RpcClient::Connection& c : connections) {
    const Json& f = c.fields;
    std::string host = field_text(f.find("peer_host"));
    // Brackets go before the host is used, so that "[::1]" prints as "::1" and also matches
    // is_localhost, which compares whole strings.
    std::erase(host, '[');
    std::erase(host, ']');
    const std::string node_id = to_hex(c.node_id);
    // Read bytes are the download and written bytes the upload; 1572864 bytes give 1.5 MiB.
    const double mib_down = field_number(f.find("bytes_read")) / 1048576.0;
    const double mib_up = field_number(f.find("bytes_written")) / 1048576.0;
    const Json type = f.find("type") != nullptr ? *f.find("type") : Json(nullptr);
    std::string line = fmt::format("{:<9} {:<39} {:>5}/{:<5} {}... {}  {:7.1f}|{:<7.1f}", type_name(type), host,
                                   field_text(f.find("peer_port")), field_text(f.find("peer_server_port")),
                                   node_id.substr(0, 8), month_day_time(field_number(f.find("last_message_time"))),
                                   mib_up, mib_down);
    if (is_full_node(type)) {
      const Json* height = f.find("peak_height");
      const std::string height_text = height != nullptr && height->is_number()
                                          ? fmt::format("-Height: {:8.0f}", height->as_number().to_double())
                                          : std::string("-Height: No Info");
      std::string hash = "No Info";
      if (const Json* h = f.find("peak_hash"); h != nullptr && h->is_string()) {
        hash = h->as_string();
        if (hash.starts_with("0x")) hash.erase(0, 2);
        // The hash is cut after "0x" is removed, so the eight characters shown are all digits of
        // the hash: "0x1a2b3c4d5e6f" becomes "1a2b3c4d...".
        hash = hash.substr(0, 8) + "...";
      }
      line += "\n" + std::string(50, ' ') + height_text + "    -Hash: " + hash;
      if (is_localhost(host) || is_trusted(trusted_peers, node_id)) line += "    -Trusted: True";
    }
    out << line << "\n";
  }
}

namespace {

async::Task<void> add_connection(rpc::RpcClient client, std::string text, std::ostream& out) {
  // Splitting at the last colon lets an IPv6 host keep its own colons: "::1:8000" gives host "::1"
  // and port "8000".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    out << "Enter a valid IP and port in the following format: 10.5.4.3:8000\n";
    co_return;
  }
  const std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  out << "Connecting to " << host << ", " << port_text << "\n";
  bool failed = false;
  std::optional<std::string> error;
  try {
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoul(port_text));
    // Converting back and comparing rejects what stoul and the cast let through: "70000" wraps to
    // 4464, "80x" parses as 80 and "080" loses its zero, so none equals its input.
    if (std::to_string(port) != port_text) throw std::invalid_argument("not a port");
    const Json answer = co_await client.open_connection(host, port);
    // An answer can arrive and still carry an error; that text is printed as it is, while an
    // exception, including a bad port, gives the general failure line.
    if (const Json* e = answer.find("error"); e != nullptr && !e->is_null()) error = field_text(e);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed)
    out << "Failed to connect to " << host << ":" << port_text << "\n";
  else if (error)
    out << *error << "\n";
}

// The prefix must be exactly the eight characters the table shows before "...", and it's compared
// with the output of to_hex without changing case.
async::Task<void> remove_connection(rpc::RpcClient client, std::string prefix, std::ostream& out) {
  if (prefix.size() != 8) {
    out << "Invalid NodeID. Do not include '.'\n";
    co_return;
  }
  const std::vector<rpc::RpcClient::Connection> connections = co_await client.get_connections();
  std::string result = "NodeID " + prefix + "... not found";
  for (const rpc::RpcClient::Connection& c : connections) {
    // The loop doesn't stop at a match: each connection with this prefix is closed, and `result`
    // holds the outcome of the last one.
    if (to_hex(c.node_id).substr(0, 8) != prefix) continue;
    out << "Attempting to disconnect NodeID " << prefix << "\n";
    bool closed = true;
    try {
      co_await client.close_connection(c.node_id);
    } catch (const std::exception&) {
      // The failure is only recorded, so the loop goes on to later matches.
      closed = false;
    }
    const Json* type = c.fields.find("type");
    result = closed ? fmt::format("NodeID {}... {} {} disconnected", prefix,
                                  type_name(type != nullptr ? *type : Json(nullptr)),
                                  field_text(c.fields.find("peer_host")))
                    : "Failed to disconnect NodeID " + prefix;
  }
  out << result << "\n";
}

}  // namespace

int peer(const std::filesystem::path& root, const PeerOptions& o, Console& console) {
  return with_service_client(o.service, root, o.rpc_port, console, [&](ServiceSession& session) {
    if (o.connections) {
      // The trusted peers come from the full_node section whichever service is asked. YAML nodes
      // share their data when copied, so Clone gives the coroutine a separate tree.
      YAML::Node trusted = session.config()["full_node"]["trusted_peers"];
      session.run(print_connections(session.client(), trusted ? YAML::Clone(trusted) : YAML::Node(), console.out));
    }
    // An empty string stands for an option that wasn't given.
    if (!o.add_connection.empty()) session.run(add_connection(session.client(), o.add_connection, console.out));
    if (!o.remove_connection.empty())
      session.run(remove_connection(session.client(), o.remove_connection, console.out));
  });
}

void add_peer_command(CLI::App& app, const std::filesystem::path& root, Console& console,
                      std::function<int()>& action) {
  auto* cmd = app.add_subcommand("peer", "Show, or modify peering connections");
  // The options are shared because the parser writes them now and the action reads them after this
  // function has returned; `root`, `console`, `action` and `app` must live until then too.
  auto o = std::make_shared<PeerOptions>();
  std::vector<std::string> services;
  for (const NodeType& t : node_types()) services.emplace_back(t.name);
  cmd->add_option("service", o->service, "Service")->check(CLI::IsMember(services));
  cmd->add_option("-p,--rpc-port", o->rpc_port,
                  "Set the port where the farmer, wallet, full node or harvester is hosting the RPC interface. See "
                  "the rpc_port in config.yaml");
  cmd->add_flag("-c,--connections", o->connections, "List connections to the specified service");
  cmd->add_option("-a,--add-connection", o->add_connection, "Connect specified Morv service to ip:port");
  cmd->add_option("-r,--remove-connection", o->remove_connection,
                  "Remove a Node by the first 8 characters of NodeID");
  cmd->callback([&, o, cmd] {
    action = [&, o, cmd] {
      // The service is optional to the parser, so leaving it out prints the help and counts as
      // success.
      if (o->service.empty()) {
        console.out << cmd->help();
        return 0;
      }
      return peer(root, *o, console);
    };
  });
}

}  // namespace morv::cmds
