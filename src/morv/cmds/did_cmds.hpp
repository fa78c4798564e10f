#pragma once
// The `wallet did` group: identity wallets and their decentralized
// identifiers.

#include <filesystem>
#include <functional>

#include "morv/cmds/console.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Registers `did` in `wallet_group`. Actions read the root from `root` when
// they run.
void add_did_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                      std::function<int()>& action);

}  // namespace morv::cmds
