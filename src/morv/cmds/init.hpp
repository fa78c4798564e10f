#pragma once
// Setting up a root: `init` (configuration, TLS material, the chain
// database's version marker, certificates from a copied CA), `morv_init`
// (what the daemon and the simulator's set-up run too) and `check_keys`
// (reward addresses and pool keys after the keys changed). Blocking; the
// configuration is changed under its lock.

#include <filesystem>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "morv/cmds/console.hpp"
#include "morv/ssl/ssl_permissions.hpp"

namespace morv::keychain {
class Keychain;
}

namespace morv::cmds {

struct MorvInitOptions {
  bool should_check_keys = true;
  bool fix_ssl_permissions = false;
  bool testnet = false;
  bool v1_db = false;
};

// 0 after creating the root, -1 when it already had a configuration (the
// testnet switch, the permission fix and the key check still run).
int morv_init(const std::filesystem::path& root, Console& console, const MorvInitOptions& options = {});

// `init`: morv_init, or with `create_certs` new certificates under the CA
// pair copied from that directory. A directory without both
// "private_ca.crt" and "private_ca.key" is refused before anything is
// deleted (CommandFailed after the message).
void init(const std::optional<std::filesystem::path>& create_certs, const std::filesystem::path& root,
          Console& console, const MorvInitOptions& options);

// The TLS file names of a configuration, for the permission check.
ssl::ConfigLookup ssl_config_lookup(const YAML::Node& config);

// Indexes searched for an address of ours.
inline constexpr std::uint32_t kCheckKeysAddressCount = 50;

// Fills in missing farmer and pool reward addresses with the first key's
// first address, warns about ones none of the keys' first 50 addresses
// match, and adds every key's pool public key to `farmer.pool_public_keys`.
// `keychain` null: the process-wide keychain.
void check_keys(const std::filesystem::path& root, std::ostream& out, keychain::Keychain* keychain = nullptr);

}  // namespace morv::cmds
