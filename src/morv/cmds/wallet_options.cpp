/*
 * Adds shared wallet options to a command and binds them by reference, so nothing is written to
 * port, fingerprint or paginate until parsing. Those stay empty when not given, which lets callers
 * tell an omitted option from a typed one, while the wallet id and fee receive their defaults at
 * registration.
 */
#include "morv/cmds/wallet_options.hpp"

#include <CLI/CLI.hpp>

#include "morv/cmds/wallet_units.hpp"

namespace morv::cmds {

void add_wallet_port_option(CLI::App& cmd, std::optional<std::uint16_t>& port, bool short_p) {
  const std::string help =
      "Set the port where the Wallet is hosting the RPC interface. See the rpc_port under wallet in config.yaml";
  if (short_p)
    cmd.add_option("-p,--wallet-rpc-port", port, help);
  else
    cmd.add_option("--wallet-rpc-port", port, help + " (short form -wp)");
}

void add_fingerprint_option(CLI::App& cmd, std::optional<std::uint32_t>& fingerprint) {
  cmd.add_option("-f,--fingerprint", fingerprint, "Fingerprint of the wallet to use");
}

void add_wallet_id_option(CLI::App& cmd, std::uint32_t& wallet_id) {
  // Set before the option is made because capture_default_str records the field's current value
  // for the help text.
  wallet_id = 1;
  cmd.add_option("-i,--id", wallet_id, "Id of the wallet to use")->capture_default_str();
}

void add_fee_option(CLI::App& cmd, std::string& fee, bool capped) {
  fee = "0";
  CLI::Option* option =
      cmd.add_option("-m,--fee", fee, "Set the fees for the transaction, in ZUNT")->capture_default_str();
  // An empty return from the validator accepts the text; anything else becomes the parse error.
  if (capped) option->check(CLI::Validator([](std::string& text) { return validate_fee(text); }, "FEE"));
}

void add_reuse_option(CLI::App& cmd, bool& reuse) {
  cmd.add_flag("--reuse", reuse, "Reuse existing address for the change.");
}

void add_paginate_option(CLI::App& cmd, std::optional<bool>& paginate) {
  cmd.add_flag_callback("--paginate", [&paginate] { paginate = true; },
                        "Prompt for each page of data. Defaults to true for interactive consoles, otherwise false.");
  cmd.add_flag_callback("--no-paginate", [&paginate] { paginate = false; }, "Show everything at once.");
}

}  // namespace morv::cmds
