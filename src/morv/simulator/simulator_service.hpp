#pragma once
// The simulator service: a full node under the service name `full_node`
// (its section, run lock, certificates and ports) whose peer API is a
// FullNodeSimulator and whose RPC API adds the simulator's routes to the
// full node's. The start of the program prepares its configuration and its
// block generator (keys and plots) first. Loop-only but for the preparation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/full_node/full_node_service.hpp"
#include "morv/simulator/block_tools.hpp"
#include "morv/simulator/full_node_simulator.hpp"

namespace morv::keychain {
class Keychain;
}

namespace morv::simulator {

// The plots the simulator farms with: this many pool-key plots of this size.
inline constexpr int kSimulatorPlotCount = 3;
inline constexpr int kSimulatorPlotSize = 19;
// The introducer a simulator without a `simulator` section is pointed at.
inline constexpr std::uint16_t kSimulatorIntroducerPort = 58555;

struct FullNodeSimulatorService {
  std::shared_ptr<FullNode> node;
  std::shared_ptr<FullNodeSimulator> api;
  std::unique_ptr<server::Service> service;
};

struct SimulatorServiceOptions {
  // The RPC route table; SimulatorFullNodeRpcApi when empty. Served on the
  // `full_node` section's rpc_port when its start_rpc_server is true.
  std::function<std::shared_ptr<rpc::RpcApi>(std::shared_ptr<FullNode>, std::shared_ptr<FullNodeSimulator>)>
      make_rpc_api;
  std::optional<std::vector<CapabilityPair>> override_capabilities;
  FullNodeDependencies dependencies;
  std::function<void(server::ServiceOptions&)> adjust_service;
};

// `config` is the whole configuration of `root` (the block tools'); the node
// runs on its `full_node` section with the block tools' constants.
std::unique_ptr<FullNodeSimulatorService> create_full_node_simulator_service(
    async::Executor ex, const std::filesystem::path& root, const YAML::Node& config, BlockTools& bt,
    bool connect_to_daemon = true, SimulatorServiceOptions options = {});

// The network of a simulator root made by prepare_simulator_root, and its
// genesis challenge.
inline constexpr const char* kSimulatorNetwork = "simulator0";
const bytes32& simulator_genesis_challenge();

// A root for a simulator with nothing set up yet: when `root` has no
// configuration file, writes the default configuration and the TLS files of
// a private CA of its own, adds the network "simulator0" (the "testnet0"
// entries with a genesis challenge of its own; a full node on a network of
// that name counts as synced whatever its peak's age, so transactions are
// taken after any pause) and selects it, and points the full node and the
// wallet at no introducer or DNS server. True when it made the root.
bool prepare_simulator_root(const std::filesystem::path& root, std::ostream& out);

// Prints where the simulator's RPC server listens and the installation's
// files an HTTPS client presents and trusts.
void print_simulator_access(std::ostream& out, const std::filesystem::path& root, const YAML::Node& config);

// What the start of the simulator program decided from the configuration.
struct SimulatorPlan {
  std::string plot_dir_name;                 // "simulator/plots" by default
  std::optional<std::uint32_t> fingerprint;  // key_fingerprint
  std::optional<bytes32> reward_ph;          // the decoded farming_address
  std::string address_prefix;                // of the network the node runs on
  bool bitfield = true;                      // plotting with the bitfield
  // Dotted keys the block tools set and save: use_current_time always; the
  // "testnet0" settings for a configuration without a `simulator` section.
  std::map<std::string, YAML::Node> overrides;
};
// Reads the `simulator` section of `config`, or plans the "testnet0"
// settings (database and peers file of the simulator, the local
// introducer) when it has none. Throws for a farming address that does not
// decode.
SimulatorPlan plan_simulator_start(const YAML::Node& config);

// The block tools of the simulator on `root`: test constants with the
// selected network's overrides, the plan's overrides saved, the keys of the
// planned fingerprint in `keychain` (the rewards to the planned puzzle hash
// when given), and 3 pool-key plots of size 19 in the plan's plot directory
// (existing ones reused). Without a fingerprint the simulator farms with a
// key of its own: a new random key is added to `keychain` and its
// fingerprint saved as `simulator.key_fingerprint`, so later starts use it
// again; without a farming address as well, the rewards go to the standard
// puzzle hash of that key's wallet key 1, saved as
// `simulator.farming_address`. Blocking (plotting).
std::unique_ptr<BlockTools> create_simulator_block_tools(const std::filesystem::path& root, SimulatorPlan plan,
                                                         keychain::Keychain& keychain, bool automated_testing = false);

}  // namespace morv::simulator
