#pragma once
// The `wallet nft` group: NFT wallets, and minting, listing, showing,
// changing and sending NFTs.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

#include "morv/cmds/console.hpp"
#include "morv/util/json.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Registers `nft` in `wallet_group`.
void add_nft_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                      std::function<int()>& action);

// The NFT details of an `nft_info` reply member: labels padded to 26
// characters, identities written with `did_prefix`, then the three URI
// lists.
void print_nft_info(const Json& info, std::string_view did_prefix, std::ostream& out);

}  // namespace morv::cmds
