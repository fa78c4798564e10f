#pragma once
// The `wallet` command group, shared by the files that add commands to it.

namespace CLI {
class App;
}

namespace morv::cmds {

// The "wallet" subcommand of `app`, made on first use.
CLI::App& wallet_group(CLI::App& app);

}  // namespace morv::cmds
