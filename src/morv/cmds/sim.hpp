#pragma once
// `morv dev sim`: a simulated chain in a root of its own below the
// simulator root, set up by a wizard, started and stopped through the
// daemon, and driven over the simulator's RPC (farming, auto-farming,
// reverting, status).

#include <chrono>
#include <functional>

#include "morv/cmds/console.hpp"
#include "morv/cmds/context.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Adds the `sim` group below `dev`.
void add_sim(CLI::App& dev, CommandContext& ctx, Console& console, std::function<int()>& action);

// Port offsets of a new simulator root are drawn from 1 to this (fewer when
// a port would leave the unprivileged range).
inline constexpr int kMaxSimulatorPortOffset = 20000;
inline constexpr int kLowestSimulatorPort = 1024;
// How long `create` waits for the simulator it started to answer.
inline constexpr std::chrono::seconds kSimulatorStartTimeout{300};

}  // namespace morv::cmds
