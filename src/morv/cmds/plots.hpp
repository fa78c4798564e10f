#pragma once
// The `plots` group: creating plots with the built-in plotter, checking
// them, and the harvester's list of plot directories.

#include <filesystem>
#include <functional>

#include "morv/cmds/console.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

void add_plots_commands(CLI::App& app, const std::filesystem::path& root, Console& console,
                        std::function<int()>& action);

}  // namespace morv::cmds
