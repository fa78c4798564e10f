/*
 * Brings a simulator from an empty directory to a built service. prepare_simulator_root comes
 * first, as it writes the configuration the other steps read; plan_simulator_start turns that
 * configuration into a SimulatorPlan; create_simulator_block_tools consumes the plan, adding a key
 * and a reward address where none are set; create_full_node_simulator_service then builds the node
 * around those block tools. Changes to an existing configuration are not written by the planning
 * step but collected in the plan's overrides, which the block tools receive as settings.
 */
#include "morv/simulator/simulator_service.hpp"

#include <string_view>
#include <ostream>

#include "morv/consensus/constants.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/simulator/simulator_rpc_api.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/log.hpp"
#include "morv/util/paths.hpp"

namespace morv::simulator {
namespace {

// A value of the section that is present and not null.
std::optional<YAML::Node> present(const YAML::Node& section, const char* key) {
  // A missing section, a section that is no mapping, a missing key and an explicit null all give
  // nullopt, so callers can pass config["simulator"] without testing it first.
  if (!section || !section.IsMap()) return std::nullopt;
  YAML::Node value = section[key];
  if (!value || value.IsNull()) return std::nullopt;
  return value;
}

// Copies the "testnet0" entries of every network_overrides mapping below
// `node` to `network`, with the genesis challenge in the constants.
void add_network(YAML::Node node, const std::string& network) {
  // The recursion goes through mappings only; sequences and scalars end it. The node is passed by
  // value, but a YAML::Node is a handle to shared data, so the additions reach the caller's
  // document.
  if (!node.IsMap()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string key = it->first.as<std::string>();
    YAML::Node value = it->second;
    if (key == "network_overrides" && value.IsMap()) {
      for (const char* kind : {"config", "constants"}) {
        YAML::Node entries = value[kind];
        if (!entries || !entries.IsMap() || !entries["testnet0"]) continue;
        // Cloned because assigning a node would share it: writing the genesis challenge into a
        // shared copy would change testnet0 as well.
        YAML::Node copy = YAML::Clone(entries["testnet0"]);
        // A testnet0 key with a null value passes the test above; it becomes an empty mapping
        // here, so the new network still gets a mapping.
        if (copy.IsNull()) copy = YAML::Node(YAML::NodeType::Map);
        if (std::string(kind) == "constants") copy["GENESIS_CHALLENGE"] = simulator_genesis_challenge().to_string();
        entries[network] = copy;
      }
    } else {
      add_network(value, network);
    }
  }
}

}  // namespace

const bytes32& simulator_genesis_challenge() {
  // The text's own 32 ASCII bytes are the challenge, not a hash of them, so its first byte is 0x6d
  // for 'm'. The assertion stops an edit that changes the length.
  static constexpr std::string_view kText = "morv simulator genesis challenge";
  static_assert(kText.size() == 32);
  static const bytes32 challenge(ByteSpan(reinterpret_cast<const std::uint8_t*>(kText.data()), kText.size()));
  return challenge;
}

bool prepare_simulator_root(const std::filesystem::path& root, std::ostream& out) {
  // The configuration file alone decides whether a root counts as set up. When it exists, nothing
  // in the root is touched, not even missing TLS files.
  if (std::filesystem::exists(config_path_for_filename(root, std::string(kConfigFileName)))) return false;
  create_default_morv_config(root);
  ssl::create_all_ssl(root, ssl::CreateAllSslOptions{}, out);
  LockedConfig locked = lock_and_load_config(root, std::string(kConfigFileName));
  YAML::Node& config = locked.config;
  add_network(config, kSimulatorNetwork);
  for (auto it = config.begin(); it != config.end(); ++it) {
    YAML::Node section = it->second;
    // Only sections that already carry the key are switched. The top-level selected_network is a
    // scalar and no section, so it is set separately after the loop.
    if (section.IsMap() && section["selected_network"]) section["selected_network"] = kSimulatorNetwork;
  }
  config["selected_network"] = kSimulatorNetwork;
  for (const char* name : {"full_node", "wallet"}) {
    config[name]["introducer_peer"] = YAML::Node(YAML::NodeType::Null);
    config[name]["dns_servers"] = YAML::Node(YAML::NodeType::Sequence);
  }
  save_config(root, std::string(kConfigFileName), config);
  return true;
}

void print_simulator_access(std::ostream& out, const std::filesystem::path& root, const YAML::Node& config) {
  const YAML::Node section = config["full_node"];
  const auto file = [&](const YAML::Node& node, const char* key) {
    return path_from_root(root, config_require<std::string>(node, key)).string();
  };
  out << "Simulator RPC: https://" << config_require<std::string>(config, "self_hostname") << ":"
      << config_require<std::uint16_t>(section, "rpc_port") << " (server name morv-node)\n"
      << "  trust:       " << file(config["private_ssl_ca"], "crt") << "\n"
      << "  certificate: " << file(config["daemon_ssl"], "private_crt") << "\n"
      << "  key:         " << file(config["daemon_ssl"], "private_key") << "\n";
  if (auto address = present(config["simulator"], "farming_address")) {
    out << "Farming address: " << address->as<std::string>() << "\n";
  }
  out << std::flush;
}

std::unique_ptr<FullNodeSimulatorService> create_full_node_simulator_service(
    async::Executor ex, const std::filesystem::path& root, const YAML::Node& config, BlockTools& bt,
    bool connect_to_daemon, SimulatorServiceOptions options) {
  // The peer API is made before the RPC API, which needs it.
  auto made = std::make_shared<std::shared_ptr<FullNodeSimulator>>();
  FullNodeServiceOptions o;
  // Both lambdas hold the same outer pointer, a slot that this one fills and the RPC lambda reads
  // later; capturing the inner pointer by value would freeze it at null. The configuration is
  // cloned so that the peer API gets a tree of its own. The block tools are captured by reference
  // and must be alive when this runs.
  o.make_peer_api = [made, &bt, config, root](std::shared_ptr<FullNode> node) -> std::shared_ptr<FullNodeAPI> {
    *made = std::make_shared<FullNodeSimulator>(std::move(node), bt, YAML::Clone(config), root);
    return *made;
  };
  o.api_table = &FullNodeSimulator::table();
  auto make_rpc = std::move(options.make_rpc_api);
  o.make_rpc_api = [made, make_rpc](std::shared_ptr<FullNode> node) -> std::shared_ptr<rpc::RpcApi> {
    if (make_rpc) return make_rpc(std::move(node), *made);
    return std::make_shared<SimulatorFullNodeRpcApi>(std::move(node), *made);
  };
  o.override_capabilities = std::move(options.override_capabilities);
  o.dependencies = options.dependencies;
  o.adjust_service = std::move(options.adjust_service);

  auto base = create_full_node_service(ex, root, config, bt.constants(), connect_to_daemon, std::move(o));
  auto out = std::make_unique<FullNodeSimulatorService>();
  out->node = std::move(base->node);
  // Read only after create_full_node_service has returned, because the slot stays null until
  // make_peer_api has run.
  out->api = *made;
  out->service = std::move(base->service);
  return out;
}

SimulatorPlan plan_simulator_start(const YAML::Node& config) {
  SimulatorPlan plan;
  plan.plot_dir_name = "simulator/plots";
  const YAML::Node section = config["simulator"];
  // A configuration with a simulator section keeps its own network and database paths, and only
  // the plot directory, key and address are taken from the section. Without one, the node's
  // settings are redirected through overrides, and fingerprint and reward address stay empty.
  if (section && section.IsMap()) {
    if (auto dir = present(section, "plot_directory")) plan.plot_dir_name = dir->as<std::string>();
    if (auto fp = present(section, "key_fingerprint")) plan.fingerprint = fp->as<std::uint32_t>();
    if (auto address = present(section, "farming_address")) {
      plan.reward_ph = decode_puzzle_hash(address->as<std::string>());
    }
  } else {
    const YAML::Node full_node = config["full_node"];
    plan.overrides["full_node.selected_network"] = YAML::Node("testnet0");
    plan.overrides["full_node.database_path"] =
        YAML::Node(config_require<std::string>(full_node, "simulator_database_path"));
    plan.overrides["full_node.peers_file_path"] =
        YAML::Node(config_require<std::string>(full_node, "simulator_peers_file_path"));
    plan.overrides["full_node.introducer_peer.host"] = YAML::Node("127.0.0.1");
    plan.overrides["full_node.introducer_peer.port"] = YAML::Node(kSimulatorIntroducerPort);
  }
  plan.overrides["simulator.use_current_time"] = YAML::Node(true);
  // Worked out on a clone, so that the network override does not leak into the caller's
  // configuration. The prefix must follow the overridden network: a node section set to another
  // network, with no simulator section, still gets testnet0's prefix.
  YAML::Node full_node = YAML::Clone(config["full_node"]);
  if (auto network = plan.overrides.find("full_node.selected_network"); network != plan.overrides.end()) {
    full_node["selected_network"] = network->second;
  }
  plan.address_prefix = selected_network_address_prefix(full_node);
  return plan;
}

std::unique_ptr<BlockTools> create_simulator_block_tools(const std::filesystem::path& root, SimulatorPlan plan,
                                                         keychain::Keychain& keychain, bool automated_testing) {
  static const Logger log("morv.simulator.simulator_service");
  if (!plan.fingerprint) {
    const bls::PrivateKey sk = keychain.add_private_key(keychain::generate_mnemonic());
    plan.fingerprint = sk.get_g1().get_fingerprint();
    plan.overrides["simulator.key_fingerprint"] = YAML::Node(*plan.fingerprint);
    log.info("The simulator farms with a key of its own: fingerprint {}", *plan.fingerprint);
    // A configured farming address is kept even when the key is new. The reverse case, a
    // fingerprint without an address, skips this whole block and hands setup_keys an empty reward
    // hash.
    if (!plan.reward_ph) {
      plan.reward_ph = puzzles::puzzle_hash_for_pk(wallet::master_sk_to_wallet_sk(sk, 1).get_g1());
      plan.overrides["simulator.farming_address"] = YAML::Node(encode_puzzle_hash(*plan.reward_ph, plan.address_prefix));
    }
  }
  BlockToolsSettings settings;
  // Moved only now, after the new fingerprint and address have been added above; an override added
  // below this line would be lost.
  settings.config_overrides = std::move(plan.overrides);
  settings.automated_testing = automated_testing;
  settings.plot_dir_name = plan.plot_dir_name;
  auto bt = std::make_unique<BlockTools>(test_constants(), root, std::move(settings));
  bt->setup_keys(farming_keys_from_keychain(keychain, *plan.fingerprint, *plan.fingerprint, false), plan.reward_ph);
  bt->setup_plots(kSimulatorPlotCount, 0, 0, kSimulatorPlotSize, plan.bitfield);
  return bt;
}

}  // namespace morv::simulator
