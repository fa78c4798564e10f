// spend_prefarm [--root-path DIR] ADDRESS1 ADDRESS2 PUZZLE_HASH1 PUZZLE_HASH2:
// the unsigned spends of the pre-farm coins of the node that the root's
// configuration names (a developer program; not installed, submits
// nothing).

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "morv/rpc/full_node/full_node_rpc_client.hpp"
#include "morv/server/service_main.hpp"
#include "morv/simulator/prefarm.hpp"
#include "morv/util/config.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/signals.hpp"

namespace {

constexpr const char* kUsage = "Usage: spend_prefarm [--root-path DIR] ADDRESS1 ADDRESS2 PUZZLE_HASH1 PUZZLE_HASH2\n";

// The arguments are taken by value, so the coroutine owns its copies across suspensions. The
// client is a local of this frame and spend_prefarm holds a reference to it, which is why that
// call is awaited here and not handed back.
morv::async::Task<int> run(std::filesystem::path root, std::vector<std::string> args) {
  const YAML::Node config = morv::load_config(root, "config.yaml", std::nullopt, false);
  const auto port = morv::config_require<std::uint16_t>(config["full_node"], "rpc_port");
  const morv::FullNodeRpcClient client(morv::rpc::RpcClient::create(root, config, port));
  co_await morv::simulator::spend_prefarm(client, args[0], args[1], morv::bytes32::from_hexstr(args[2]),
                                          morv::bytes32::from_hexstr(args[3]), std::cout);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  std::filesystem::path root = morv::default_root_path();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Taking the value with ++i keeps it out of the count of four checked below. The option may
    // stand before, between or after the positional arguments, and the last one given wins.
    if (arg == "--root-path" && i + 1 < argc) {
      root = argv[++i];
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() != 4) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return morv::server::async_run([&] { return run(root, args); });
  } catch (const std::exception& e) {
    // Pushes out what spend_prefarm printed before it failed, so that the output comes ahead of
    // the error message.
    std::cout.flush();
    std::cerr << "spend_prefarm: error: " << e.what() << "\n";
    return 1;
  }
}
