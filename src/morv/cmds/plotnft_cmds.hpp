#pragma once
// The `plotnft` group: plot NFTs (pooling singletons) of the wallet, the
// pools they farm for, and the farmer's view of those pools.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "morv/cmds/console.hpp"
#include "morv/util/json.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Registers `plotnft` in `app`. Actions read the root from `root` when they
// run.
void add_plotnft_commands(CLI::App& app, const std::filesystem::path& root, Console& console,
                          std::function<int()>& action);

// Prints the state text of a plot NFT: `status` is the wallet's /pw_status
// `state` (a PoolWalletInfo), `pool_state` the farmer's entry for its
// launcher or null, `balance` the wallet's confirmed balance (read only
// while self-pooling).
void print_pool_wallet_state(const Json& status, const std::string& address_prefix,
                             const Json& pool_state, const std::function<std::uint64_t()>& balance,
                             std::ostream& out);

}  // namespace morv::cmds
