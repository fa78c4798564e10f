/*
 * Finds the `wallet` subcommand by name before adding it, so repeated calls extend one group that
 * requires exactly one subcommand.
 */
#include "morv/cmds/wallet_group.hpp"

#include <CLI/CLI.hpp>

namespace morv::cmds {

CLI::App& wallet_group(CLI::App& app) {
  const auto found = app.get_subcommands([](const CLI::App* sub) { return sub->get_name() == "wallet"; });
  if (!found.empty()) return *found.front();
  auto* wallet = app.add_subcommand("wallet", "Manage your wallet");
  wallet->require_subcommand(1);
  return *wallet;
}

}  // namespace morv::cmds
