#pragma once
// The `wallet` group and its standard-wallet commands (transactions, send,
// balances, addresses, derivation index, signing), plus the wallet-kind
// lookups that other wallet-side commands share.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "morv/cmds/console.hpp"
#include "morv/cmds/wallet_access.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Registers the standard-wallet commands, `coins` and `notifications` in
// `wallet_group` (wallet_group.hpp). Actions read the root from `root` when
// they run.
void add_wallet_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                         std::function<int()>& action);

// The kind of wallet `wallet_id` (from /get_wallets); ValueError "Wallet ID
// not found: {wallet_id}".
wallet::WalletType get_wallet_type(WalletSession& session, std::uint32_t wallet_id);
// The unit name a user types amounts in: the network's address prefix in
// upper case for the native kinds, a token wallet's name; ValueError
// "Operation is not supported for Wallet type {NAME}" otherwise.
std::string get_unit_name_for_wallet_id(WalletSession& session, wallet::WalletType type, std::uint32_t wallet_id);
// The address prefix of the configuration's selected network.
std::string address_prefix(const YAML::Node& config);
// The native currency's name: that prefix in upper case.
std::string native_currency_name(const YAML::Node& config);

// Kind lookup and input unit for a command acting on `wallet_id`: prints
// "Wallet id: {wallet_id} not found." and fails the command (exit 1) when
// the wallet is unknown or its kind has no unit.
struct WalletUnit {
  wallet::WalletType type;
  std::uint64_t grints_per_unit;
};
WalletUnit wallet_unit_or_fail(WalletSession& session, std::uint32_t wallet_id, Console& console);
// Prints "Wallet not synced. Please wait." and fails the command when the
// wallet is not synced.
void require_synced(WalletSession& session, Console& console);

// Waits up to 10 s, asking every 0.1 s, for the first node answers about
// transaction `tx_id`; once there prints them and the status hint and
// gives true.
bool await_node_answers(WalletSession& session, std::uint32_t wallet_id, const bytes32& tx_id, Console& console);

// Prints `message` as the command's last line and ends it with exit status 1.
[[noreturn]] void fail_with(Console& console, const std::string& message);
// "To get status, use command: morv wallet get_transaction -f {fingerprint}
// -tx 0x{id}".
std::string get_status_hint(std::uint32_t fingerprint, const bytes32& tx_id);

}  // namespace morv::cmds
