#pragma once
// The plot NFTs the farmer farms for, as the `pool_list` of the `pool`
// section of config.yaml holds them. The pooling wallet writes the entries;
// the farmer reads them again whenever the file changes and adds its
// authentication key to them. Every write takes the configuration lock and
// rewrites the whole file.

#include <filesystem>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/crypto/bls/elements.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/util/streamable.hpp"

namespace morv::pools {

struct PoolWalletConfig {
  bytes32 launcher_id;
  std::string pool_url;  // empty when the singleton farms for itself
  std::string payout_instructions;
  bytes32 target_puzzle_hash;
  bytes32 p2_singleton_puzzle_hash;
  bls::G1Element owner_public_key;
  MORV_STREAMABLE(PoolWalletConfig, launcher_id, pool_url, payout_instructions, target_puzzle_hash,
                  p2_singleton_puzzle_hash, owner_public_key)
};

// One entry of the list (hex with or without "0x"); ValueError when a key is
// missing or malformed.
PoolWalletConfig pool_wallet_config_from_yaml(const YAML::Node& entry);
// The entry as the list stores it: hashes and key as "0x" and hex.
YAML::Node pool_wallet_config_to_yaml(const PoolWalletConfig& config);

// The entries of the list in a loaded configuration; one that does not
// parse is logged ("Exception loading config: ...") and skipped.
std::vector<PoolWalletConfig> pool_list_from_config(const YAML::Node& config);
// Replaces the list in a loaded configuration with `entries`.
void set_pool_list(YAML::Node& config, const std::vector<PoolWalletConfig>& entries);

// The entries of the list; one that does not parse is logged ("Exception
// loading config: ...") and skipped; no list gives none.
std::vector<PoolWalletConfig> load_pool_config(const std::filesystem::path& root);
// Sets `authentication_public_key` (hex, no "0x") on every entry with the
// owner key of `config`; saves only when a value changed.
void add_auth_key(const std::filesystem::path& root, const PoolWalletConfig& config,
                  const bls::G1Element& auth_key);
// Replaces the list with `entries`.
void update_pool_config(const std::filesystem::path& root, const std::vector<PoolWalletConfig>& entries);

}  // namespace morv::pools

namespace morv {
MORV_STREAMABLE_EXTERN(pools::PoolWalletConfig)
}  // namespace morv
