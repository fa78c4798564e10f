#pragma once
// `show`: the full node's chain state, fee figures and single blocks, and
// the chain-state printout that other commands reuse.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "morv/async/task.hpp"
#include "morv/cmds/console.hpp"
#include "morv/rpc/full_node/full_node_rpc_client.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Prints the node's chain state (network, ports, node id, genesis
// challenge, sync status, peak time, space, difficulty, sub-slot
// iterations and the newest ten blocks) to `out`. `config` is the whole
// configuration of the root. True when the node gave no chain state.
async::Task<bool> print_blockchain_state(FullNodeRpcClient client, YAML::Node config, std::ostream& out);

// "Tue Mar 02 2027 14:05:09 UTC": a Unix time in local time.
std::string format_local_timestamp(std::uint64_t seconds);

struct ShowOptions {
  std::optional<std::uint16_t> rpc_port;
  std::optional<std::uint16_t> wallet_rpc_port;
  bool fee = false;
  bool state = false;
  bool connections = false;
  std::string add_connection;
  std::string remove_connection;
  std::optional<std::uint32_t> block_header_hash_by_height;
  std::string block_by_header_hash;
};

// `show`: the notices for options that moved to `peer`, then on the full
// node of `root`: the state, the fee figures, the hash by height and the
// block by hash, in that order. The exit status.
int show(const std::filesystem::path& root, const ShowOptions& options, Console& console);

// Registers `show` on `app`; its action reads the root from `root` when it
// runs.
void add_show_command(CLI::App& app, const std::filesystem::path& root, Console& console,
                      std::function<int()>& action);

}  // namespace morv::cmds
