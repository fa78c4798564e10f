#pragma once
// The `data` group: data-layer stores, their keys and values, subscriptions,
// mirrors and the configured plugins, each command one route of the data
// layer's service. In this group `-h` names a key; help is `--help` only.

#include <filesystem>
#include <functional>

#include "morv/cmds/console.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Registers `data` in `app`. Actions read the root from `root` when they
// run.
void add_data_commands(CLI::App& app, const std::filesystem::path& root, Console& console,
                       std::function<int()>& action);

}  // namespace morv::cmds
