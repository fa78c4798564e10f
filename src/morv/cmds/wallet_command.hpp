#pragma once
// Registration of a wallet-side command: its options record, the wallet
// port and key blocks, and an action that runs the body through
// execute_with_wallet. Shared by the files that add commands to the
// `wallet` group and its subgroups.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "morv/cmds/console.hpp"
#include "morv/cmds/wallet_access.hpp"
#include "morv/cmds/wallet_options.hpp"
#include "morv/util/json.hpp"

namespace morv::cmds {

// Registers `name` in `group` with the wallet port and key blocks (and the
// wallet id block when `with_id` and the record has `wallet_id`); the
// action runs `check` (which ends the command by throwing) and then `body`
// with the wallet. `o` must carry `port` and `fingerprint`.
template <class Options>
CLI::App* wallet_command(CLI::App& group, const std::string& name, const std::string& help,
                         const std::shared_ptr<Options>& o, bool with_id, const std::filesystem::path& root,
                         Console& console, std::function<int()>& action,
                         std::function<void(WalletSession&, const Options&)> body,
                         std::function<void(const Options&)> check = {}) {
  CLI::App* cmd = group.add_subcommand(name, help);
  add_wallet_port_option(*cmd, o->port);
  add_fingerprint_option(*cmd, o->fingerprint);
  if constexpr (requires(Options& x) { { x.wallet_id } -> std::same_as<std::uint32_t&>; }) {
    if (with_id) add_wallet_id_option(*cmd, o->wallet_id);
  }
  cmd->callback([&root, &console, &action, o, body, check] {
    action = [&root, &console, o, body, check] {
      if (check) check(*o);
      return execute_with_wallet(root, o->port, o->fingerprint, console,
                                 [&](WalletSession& w) { body(w, *o); });
    };
  });
  return cmd;
}

// The wallet port and key blocks of a command's options record.
struct WalletKeyOptions {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
};

// wallet_command for a body that also prints: `body(session, options,
// console)`.
template <class Options>
CLI::App* console_command(CLI::App& group, const std::string& name, const std::string& help,
                          const std::shared_ptr<Options>& o, const std::filesystem::path& root, Console& console,
                          std::function<int()>& action, void (*body)(WalletSession&, const Options&, Console&),
                          std::function<void(const Options&)> check = {}) {
  return wallet_command<Options>(
      group, name, help, o, false, root, console, action,
      [&console, body](WalletSession& w, const Options& opts) { body(w, opts, console); }, std::move(check));
}

// The pieces of `text` between commas, empty ones included ("" is one
// empty piece).
std::vector<std::string> split_commas(std::string_view text);
// A JSON list of texts.
Json string_list(const std::vector<std::string>& texts);

// A reply member as text: texts as they are, other values in their
// one-line form, "" when absent or null.
std::string text_member(const Json& object, std::string_view key);

// The signing lines: an empty line, "Message: ", "Public Key: ",
// "Signature: " and "Signing Mode: " from a signing reply.
void print_signing_reply(const Json& reply, std::string_view message, std::ostream& out);

// Runs `step`; a failure in it ends the command (exit 1) with one line:
// `failure` followed by the error's text (for a refused route, the reply in
// its one-line form).
void run_or_fail(Console& console, std::string_view failure, const std::function<void()>& step);

}  // namespace morv::cmds
