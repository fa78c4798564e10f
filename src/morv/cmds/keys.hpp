#pragma once
// `keys`: the master keys of the local keychain (generate, add, show,
// labels, delete), message signing and verification, and the derivation
// commands (search, wallet addresses, child keys). Every command works on
// the keyring file of the keys root directly and unlocks it at the terminal
// when it is protected by a passphrase. Blocking; one command, one thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/cmds/console.hpp"
#include "morv/cmds/context.hpp"
#include "morv/crypto/bls/elements.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

void add_keys_commands(CLI::App& app, const CommandContext& ctx, Console& console, std::function<int()>& action);

// The key at an HD path such as "m/12381n/8444n/2/0" below `master` ("n":
// that level hardened, else unhardened; one final "/" allowed) and the path
// normalised ("m/", the components joined by "/", a final "/"). ValueError
// "Invalid HD path. Must start with 'm'", "Invalid HD path. Empty index" or
// "Invalid HD path. Invalid index '{component}'".
std::pair<bls::PrivateKey, std::string> derive_sk_from_hd_path(const bls::PrivateKey& master, std::string_view path);

// The text forms of keys that the commands print and the search matches:
// hex of their bytes (docs/bls.md).
std::string private_key_string_repr(const bls::PrivateKey& sk);
std::string public_key_text(const bls::G1Element& pk);

// `address_prefix` of the selected network in the whole configuration.
std::string configured_address_prefix(const YAML::Node& config);

// Makes sure the keyring can be read: when it has a master passphrase,
// obtains it (the cached one, else up to three prompts at the terminal).
// Prints "Unable to unlock the keyring: {error}" and ends the command with
// status 1 when that fails.
void unlock_keyring(Console& console);

// The derivation search of `keys derive search`.
struct DeriveSearchOptions {
  std::vector<std::string> terms;
  std::uint32_t limit = 100;
  bool non_observer_derivation = false;
  bool show_progress = false;
  bool search_private_keys = false;
  bool search_public_keys = true;
  bool search_addresses = true;
  std::optional<std::string> derive_from_hd_path;
  std::string prefix;
};

// Searches below each of `keys` (master key, fingerprint) and prints what it
// finds and what it could not. True when every term was found.
bool search_derive(const std::vector<std::pair<bls::PrivateKey, std::uint32_t>>& keys,
                   const DeriveSearchOptions& options, std::ostream& out);

}  // namespace morv::cmds
