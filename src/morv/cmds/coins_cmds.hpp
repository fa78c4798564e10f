#pragma once
// The `coins` (list, combine, split) and `notifications` (send, get,
// delete) subgroups of the `wallet` group.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "morv/cmds/console.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Most coins one combine or split may take or make.
inline constexpr std::uint32_t kMaxCoinsPerTransaction = 500;

void add_coins_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                        std::function<int()>& action);
void add_notifications_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                                std::function<int()>& action);

}  // namespace morv::cmds
