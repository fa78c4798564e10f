/*
 * Turns dash-plus-several-letters options into their long names before the arguments are parsed.
 * The expansion skips the program's own options, joins the following words into the command, and
 * then looks up each later argument in a fixed table. An entry applies only below its command,
 * because the same short name can stand for different options elsewhere.
 */
#include "morv/cmds/option_aliases.hpp"

#include <array>
#include <string>
#include <string_view>

namespace morv::cmds {
namespace {

struct Alias {
  // The words that begin the command ("wallet", "wallet did"): the alias
  // holds for every command below them.
  std::string_view command;
  // Compared with the whole argument, so "-wp=1" is not matched.
  std::string_view short_name;
  std::string_view long_name;
};

// No short name is repeated for two commands of which one lies below the other, so at most one
// entry fits an argument. A new entry must keep this.
constexpr Alias kAliases[] = {
    {"show", "-wp", "--wallet-rpc-port"},
    {"show", "-bh", "--block-header-hash-by-height"},
    {"farm", "-wp", "--wallet-rpc-port"},
    {"farm", "-hp", "--harvester-rpc-port"},
    {"farm", "-fp", "--farmer-rpc-port"},
    {"wallet", "-wp", "--wallet-rpc-port"},
    {"wallet", "-tx", "--tx_id"},
    {"wallet", "-ma", "--min-coin-amount"},
    {"plotnft", "-wp", "--wallet-rpc-port"},
    {"wallet clawback", "-ids", "--tx_ids"},
    {"wallet add_token", "-id", "--asset-id"},
    {"wallet did", "-id", "--coin_id"},
    {"wallet did", "-pa", "--puzzle_announcements"},
    {"wallet did", "-ca", "--coin_announcements"},
    {"wallet did", "-ta", "--target-address"},
    {"wallet did", "-rr", "--reset_recovery"},
    {"wallet get_offers", "-id", "--id"},
    {"wallet get_offers", "-em", "--exclude-my-offers"},
    {"wallet get_offers", "-et", "--exclude-taken-offers"},
    {"wallet get_offers", "-ic", "--include-completed"},
    {"wallet cancel_offer", "-id", "--id"},
    {"wallet nft", "-di", "--did-id"},
    {"wallet nft", "-ni", "--nft-coin-id"},
    {"wallet nft", "-ta", "--target-address"},
    {"wallet nft mint", "-ra", "--royalty-address"},
    {"wallet nft mint", "-nh", "--hash"},
    {"wallet nft mint", "-mh", "--metadata-hash"},
    {"wallet nft mint", "-mu", "--metadata-uris"},
    {"wallet nft mint", "-lh", "--license-hash"},
    {"wallet nft mint", "-lu", "--license-uris"},
    {"wallet nft mint", "-et", "--edition-total"},
    {"wallet nft mint", "-en", "--edition-number"},
    {"wallet nft mint", "-rp", "--royalty-percentage-fraction"},
    {"wallet nft add_uri", "-mu", "--metadata-uri"},
    {"wallet nft add_uri", "-lu", "--license-uri"},
    {"data", "-store", "--id"},
    {"data", "-dp", "--data-rpc-port"},
    {"data get_kv_diff", "-hash_1", "--hash_1"},
    {"data get_kv_diff", "-hash_2", "--hash_2"},
};

// Options of the program itself that take a value.
constexpr std::array<std::string_view, 3> kRootValueOptions = {"--root-path", "--keys-root-path",
                                                                "--passphrase-file"};

bool takes_value(std::string_view arg) {
  for (std::string_view o : kRootValueOptions)
    if (arg == o) return true;
  return false;
}

}  // namespace

std::vector<std::string> expand_two_letter_options(std::vector<std::string> args) {
  // A listed option moves two places so that its value is not taken for the command;
  // "--root-path=/x" is one argument and moves one.
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) i += takes_value(args[i]) ? 2 : 1;
  if (i >= args.size()) return args;
  // The command's words: those before its first option.
  std::string command = args[i];
  for (++i; i < args.size() && !args[i].starts_with("-"); ++i) command += " " + args[i];
  // The match must end at a word boundary: "wallet nft" covers "wallet nft mint" but not "wallet
  // nfts".
  const auto below = [&command](std::string_view words) {
    return command.starts_with(words) && (command.size() == words.size() || command[words.size()] == ' ');
  };
  // For "wallet did x -ta y" the command is "wallet did x", so "-ta" becomes "--target-address".
  for (; i < args.size() && args[i] != "--"; ++i) {
    for (const Alias& a : kAliases)
      if (args[i] == a.short_name && below(a.command)) args[i] = std::string(a.long_name);
  }
  return args;
}

}  // namespace morv::cmds
