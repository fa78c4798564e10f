#pragma once
// The `wallet vcs` group: verifiable credentials and the proofs behind
// them.

#include <filesystem>
#include <functional>

#include "morv/cmds/console.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Registers `vcs` in `wallet_group`.
void add_vcs_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                      std::function<int()>& action);

}  // namespace morv::cmds
