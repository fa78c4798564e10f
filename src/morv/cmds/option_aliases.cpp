#include "morv/cmds/option_aliases.hpp"

#include <array>
#include <string_view>

namespace morv::cmds {
namespace {

struct Alias {
  std::string_view command;  // the first word of the command
  std::string_view short_name;
  std::string_view long_name;
};

constexpr std::array<Alias, 8> kAliases = {{
    {"show", "-wp", "--wallet-rpc-port"},
    {"show", "-bh", "--block-header-hash-by-height"},
    {"farm", "-wp", "--wallet-rpc-port"},
    {"farm", "-hp", "--harvester-rpc-port"},
    {"farm", "-fp", "--farmer-rpc-port"},
    {"wallet", "-wp", "--wallet-rpc-port"},
    {"wallet", "-tx", "--tx_id"},
    {"wallet", "-ma", "--min-coin-amount"},
}};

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
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) i += takes_value(args[i]) ? 2 : 1;
  if (i >= args.size()) return args;
  const std::string_view command = args[i];
  for (++i; i < args.size() && args[i] != "--"; ++i) {
    for (const Alias& a : kAliases)
      if (a.command == command && args[i] == a.short_name) args[i] = std::string(a.long_name);
  }
  return args;
}

}  // namespace morv::cmds
