/*
 * Edits the configuration file from command line texts. configure() locks and loads it, applies
 * the options one after another to the YAML tree in memory, and saves once at the end if something
 * changed. section() and peer() return yaml-cpp nodes that share storage with the tree, so
 * assigning through them edits the loaded configuration. A bad integer throws and so skips the
 * save, while a bad HOST:PORT is remembered and fails the command after it. Later steps overwrite
 * earlier ones, so the order of the blocks decides which option wins.
 */
#include "morv/cmds/configure.hpp"

#include <charconv>
#include <iostream>

#include <fmt/format.h>

#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
namespace {

constexpr NetworkDefaults kMainnet{"mainnet", 8444, "introducer.morv.net", "dns-introducer.morv.net",
                                   "node.morv.net"};
constexpr NetworkDefaults kTestnet{"testnet10", 58444, "introducer-testnet10.morv.net",
                                   "dns-introducer-testnet10.morv.net", "testnet10-node.morv.net"};

// Accepts the text only if from_chars consumes it to the end: "-5" gives -5, while "80x", " 80",
// "+80", an empty text and a number beyond 64 bits give nothing.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// `text` must hold a value, as it is dereferenced unchecked; the callers test the option first.
// `option` serves only to name the culprit in the message.
std::int64_t require_integer(const std::optional<std::string>& text, std::string_view option) {
  const std::optional<std::int64_t> v = parse_integer(*text);
  if (!v) throw CommandRefused(fmt::format("Invalid value for '{}': '{}' is not a valid integer.", option, *text));
  return *v;
}

// The range is checked on the 64-bit value before the cast, so 65536 is refused and does not wrap
// to 0. Port 0 passes.
std::uint16_t require_port(const std::optional<std::string>& text, std::string_view option) {
  const std::int64_t v = require_integer(text, option);
  if (v < 0 || v > 65535) throw CommandRefused(fmt::format("Invalid value for '{}': {} is not a port.", option, v));
  return static_cast<std::uint16_t>(v);
}

// Returns the named mapping, first replacing a missing, null or scalar entry with an empty one.
// The result is a handle into the same tree, not a copy.
YAML::Node section(YAML::Node& config, const char* name) {
  if (!config[name] || !config[name].IsMap()) config[name] = YAML::Node(YAML::NodeType::Map);
  return config[name];
}

// A peer entry made a mapping (a null entry becomes an empty one).
YAML::Node peer(YAML::Node parent, const char* name) {
  if (!parent[name] || !parent[name].IsMap()) parent[name] = YAML::Node(YAML::NodeType::Map);
  return parent[name];
}

// An exact, case-sensitive match; other texts count as false.
bool true_text(const std::string& text) { return text == "true" || text == "t"; }

}  // namespace

const NetworkDefaults& mainnet_defaults() { return kMainnet; }
const NetworkDefaults& testnet_defaults() { return kTestnet; }

// Tests whether options were given, not what they say: testnet set to "false" or an empty
// seeder_domain_name still counts. A new option has to be added here as well.
bool ConfigureOptions::any() const {
  return set_node_introducer || set_farmer_peer || set_fullnode_port || set_harvester_port || set_log_level ||
         enable_upnp || set_outbound_peer_count || set_peer_count || testnet || peer_connect_timeout ||
         crawler_db_path || crawler_minimum_version_count || seeder_domain_name || seeder_nameserver;
}

std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text) {
  // Searching from the right leaves earlier colons in the host: "[::1]:8444" gives "[::1]" and
  // 8444. The host is not checked, so ":8444" gives an empty one.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::int64_t> port = parse_integer(text.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port));
}

// Writes ports, introducer hosts, DNS servers and network names together, so that the sections do
// not point at a mix of networks. Values set by hand in these keys are lost.
void switch_network(YAML::Node& config, const NetworkDefaults& network) {
  YAML::Node full_node = section(config, "full_node");
  YAML::Node wallet = section(config, "wallet");
  full_node["port"] = network.port;
  peer(full_node, "introducer_peer")["port"] = network.port;
  peer(section(config, "farmer"), "full_node_peer")["port"] = network.port;
  peer(section(config, "timelord"), "full_node_peer")["port"] = network.port;
  peer(wallet, "full_node_peer")["port"] = network.port;
  peer(wallet, "introducer_peer")["port"] = network.port;
  section(config, "introducer")["port"] = network.port;
  peer(full_node, "introducer_peer")["host"] = std::string(network.introducer_host);
  peer(wallet, "introducer_peer")["host"] = std::string(network.introducer_host);
  YAML::Node dns(YAML::NodeType::Sequence);
  dns.push_back(std::string(network.dns_introducer_host));
  full_node["dns_servers"] = dns;
  // The clone gives the wallet its own list. yaml-cpp nodes are shared handles, so storing dns in
  // both places would tie the two lists together and save the second as an alias.
  wallet["dns_servers"] = YAML::Clone(dns);
  config["selected_network"] = std::string(network.name);
  for (const char* name :
       {"harvester", "pool", "farmer", "timelord", "full_node", "ui", "introducer", "wallet", "data_layer"})
    section(config, name)["selected_network"] = std::string(network.name);
  // Unlike the sections above, the seeder is updated only when it already exists; it is not
  // created here.
  if (config["seeder"] && config["seeder"].IsMap()) {
    YAML::Node seeder = config["seeder"];
    seeder["port"] = network.port;
    seeder["other_peers_port"] = network.port;
    seeder["selected_network"] = std::string(network.name);
    YAML::Node bootstrap(YAML::NodeType::Sequence);
    bootstrap.push_back(std::string(network.bootstrap_host));
    seeder["bootstrap_peers"] = bootstrap;
  }
}

void configure(const fs::path& root, const ConfigureOptions& o, Console& console) {
  std::ostream& out = console.out;
  LockedConfig locked = lock_and_load_config(root, kConfigFileName, true);
  YAML::Node& config = locked.config;
  bool change_made = false;
  bool refused = false;

  if (o.set_node_introducer) {
    if (const auto hp = parse_host_port(*o.set_node_introducer)) {
      YAML::Node intro = peer(section(config, "full_node"), "introducer_peer");
      intro["host"] = hp->first;
      intro["port"] = hp->second;
      // The introducer's own section gets the same port, so that it matches the one the full node
      // will contact.
      section(config, "introducer")["port"] = hp->second;
      out << "Node introducer updated\n";
      change_made = true;
    } else {
      out << "Node introducer address must be in format [IP:Port]\n";
      refused = true;
    }
  }
  if (o.set_farmer_peer) {
    if (const auto hp = parse_host_port(*o.set_farmer_peer)) {
      for (const char* name : {"full_node", "harvester"}) {
        YAML::Node p = peer(section(config, name), "farmer_peer");
        p["host"] = hp->first;
        p["port"] = hp->second;
      }
      out << "Farmer peer updated, make sure your harvester has the proper cert installed\n";
      change_made = true;
    } else {
      out << "Farmer address must be in format [IP:Port]\n";
      refused = true;
    }
  }
  if (o.set_fullnode_port) {
    const std::uint16_t port = require_port(o.set_fullnode_port, "--set-fullnode-port");
    // One port goes to every peer entry that names a full node or an introducer. It replaces the
    // port that set_node_introducer may have written above, but leaves that host alone.
    section(config, "full_node")["port"] = port;
    peer(section(config, "full_node"), "introducer_peer")["port"] = port;
    peer(section(config, "farmer"), "full_node_peer")["port"] = port;
    peer(section(config, "timelord"), "full_node_peer")["port"] = port;
    peer(section(config, "wallet"), "full_node_peer")["port"] = port;
    peer(section(config, "wallet"), "introducer_peer")["port"] = port;
    section(config, "introducer")["port"] = port;
    out << "Default full node port updated\n";
    change_made = true;
  }
  if (o.set_harvester_port) {
    const std::uint16_t port = require_port(o.set_harvester_port, "--set-harvester-port");
    section(config, "harvester")["port"] = port;
    // The farmer's entry for the harvester has to follow the port the harvester section now has.
    peer(section(config, "farmer"), "harvester_peer")["port"] = port;
    out << "Default harvester port updated\n";
    change_made = true;
  }
  if (o.set_log_level) {
    section(config, "logging")["log_level"] = *o.set_log_level;
    out << "Logging level updated. Check " << root.string() << "/log/debug.log\n";
    change_made = true;
  }
  if (o.enable_upnp) {
    const bool on = str2bool(*o.enable_upnp);
    // The parsed boolean is stored, not the text as typed.
    section(config, "full_node")["enable_upnp"] = on;
    out << (on ? "uPnP enabled\n" : "uPnP disabled\n");
    change_made = true;
  }
  if (o.set_outbound_peer_count) {
    section(config, "full_node")["target_outbound_peer_count"] =
        require_integer(o.set_outbound_peer_count, "--set_outbound-peer-count");
    out << "Target outbound peer count updated\n";
    change_made = true;
  }
  if (o.set_peer_count) {
    section(config, "full_node")["target_peer_count"] = require_integer(o.set_peer_count, "--set-peer-count");
    out << "Target peer count updated\n";
    change_made = true;
  }
  if (o.testnet) {
    const bool testnet = true_text(*o.testnet);
    out << (testnet ? "Setting Testnet\n" : "Setting Mainnet\n");
    // This runs after the port options, so the network's values win: full node port 9000 given
    // together with testnet "true" ends as 58444.
    switch_network(config, testnet ? kTestnet : kMainnet);
    out << "Default full node port, introducer and network setting updated\n";
    change_made = true;
  }
  if (o.peer_connect_timeout) {
    section(config, "full_node")["peer_connect_timeout"] =
        require_integer(o.peer_connect_timeout, "--set-peer-connect-timeout");
    change_made = true;
  }
  // Without a seeder mapping the four options below have no effect and do not count as a change,
  // so on their own they cause no save.
  if (config["seeder"] && config["seeder"].IsMap()) {
    YAML::Node seeder = config["seeder"];
    // An empty text is treated like an option that was not given, so it cannot blank out the
    // stored path.
    if (o.crawler_db_path && !o.crawler_db_path->empty()) {
      seeder["crawler_db_path"] = *o.crawler_db_path;
      change_made = true;
    }
    if (o.crawler_minimum_version_count) {
      seeder["minimum_version_count"] = *o.crawler_minimum_version_count;
      change_made = true;
    }
    if (o.seeder_domain_name && !o.seeder_domain_name->empty()) {
      seeder["domain_name"] = *o.seeder_domain_name;
      change_made = true;
    }
    if (o.seeder_nameserver && !o.seeder_nameserver->empty()) {
      seeder["nameserver"] = *o.seeder_nameserver;
      change_made = true;
    }
  }
  if (change_made) {
    out << "Restart any running morv services for changes to take effect\n";
    // The single save point: a throw in a block above leaves before it, and the file keeps its old
    // content.
    save_config(root, kConfigFileName, config);
  }
  out.flush();
  // Thrown after the save on purpose of order: valid options given beside a malformed address are
  // kept, yet the exit status is 1.
  if (refused) throw CommandFailed(1);
}

}  // namespace morv::cmds
