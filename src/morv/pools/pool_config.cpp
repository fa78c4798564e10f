/*
 * Reads and writes the pool_list section of the configuration file as PoolWalletConfig records.
 * Reading checks each entry by itself, so a malformed one is logged and skipped while the others
 * still load. Both functions that change the file load it through lock_and_load_config, edit the
 * tree in memory and keep the locked result alive until save_config has returned.
 */
#include "morv/pools/pool_config.hpp"

#include <fmt/format.h>

#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/log.hpp"

namespace morv::pools {

namespace {

const Logger& logger() {
  static const Logger log("morv.pools.pool_config");
  return log;
}

std::string text_of(const YAML::Node& entry, const char* key) {
  const YAML::Node value = entry[key];
  // Null, lists and mappings are refused too; the key in the message tells the log reader which
  // field was at fault.
  if (!value || !value.IsScalar()) throw ValueError(fmt::format("missing or malformed {}", key));
  return value.as<std::string>();
}


std::string entry_text(const YAML::Node& entry) {
  YAML::Emitter out;
  // Flow style writes the entry in the compact {key: value} form, which suits a log message better
  // than an indented block.
  out << YAML::Flow << entry;
  return out.c_str();
}

}  // namespace

PoolWalletConfig pool_wallet_config_from_yaml(const YAML::Node& entry) {
  if (!entry.IsMap()) throw ValueError("a pool_list entry must be a mapping");
  PoolWalletConfig out;
  out.launcher_id = bytes32::from_hexstr(text_of(entry, "launcher_id"));
  // An explicit null means an empty URL, but an absent key still goes to text_of and throws.
  out.pool_url = entry["pool_url"] && entry["pool_url"].IsNull() ? "" : text_of(entry, "pool_url");
  out.payout_instructions = text_of(entry, "payout_instructions");
  out.target_puzzle_hash = bytes32::from_hexstr(text_of(entry, "target_puzzle_hash"));
  out.p2_singleton_puzzle_hash = bytes32::from_hexstr(text_of(entry, "p2_singleton_puzzle_hash"));
  out.owner_public_key = bls::G1Element::from_bytes(hexstr_to_bytes(text_of(entry, "owner_public_key")));
  return out;
}

YAML::Node pool_wallet_config_to_yaml(const PoolWalletConfig& c) {
  YAML::Node out(YAML::NodeType::Map);
  out["launcher_id"] = "0x" + c.launcher_id.to_string();
  out["pool_url"] = c.pool_url;
  out["payout_instructions"] = c.payout_instructions;
  out["target_puzzle_hash"] = "0x" + c.target_puzzle_hash.to_string();
  out["p2_singleton_puzzle_hash"] = "0x" + c.p2_singleton_puzzle_hash.to_string();
  out["owner_public_key"] = "0x" + to_hex(c.owner_public_key.to_bytes());
  return out;
}

std::vector<PoolWalletConfig> load_pool_config(const std::filesystem::path& root) {
  return pool_list_from_config(load_config(root, kConfigFileName));
}

std::vector<PoolWalletConfig> pool_list_from_config(const YAML::Node& config) {
  std::vector<PoolWalletConfig> out;
  // Without a pool section this is a null node, which is not a sequence, so the result is an empty
  // list rather than an error.
  const YAML::Node list = config["pool"] ? config["pool"]["pool_list"] : YAML::Node();
  if (!list || !list.IsSequence()) return out;
  for (const YAML::Node& entry : list) {
    try {
      out.push_back(pool_wallet_config_from_yaml(entry));
    } catch (const std::exception& e) {
      logger().error("Exception loading config: {} {}", entry_text(entry), e.what());
    }
  }
  return out;
}

void add_auth_key(const std::filesystem::path& root, const PoolWalletConfig& config, const bls::G1Element& auth_key) {
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  const std::string key_hex = to_hex(auth_key.to_bytes());
  bool changed = false;
  YAML::Node list = locked.config["pool"] ? locked.config["pool"]["pool_list"] : YAML::Node();
  if (list && list.IsSequence()) {
    // A YAML::Node copy refers to the same data, so assigning to `entry` changes locked.config
    // itself.
    for (YAML::Node entry : list) {
      try {
        const PoolWalletConfig parsed = pool_wallet_config_from_yaml(entry);
        // Entries are matched by owner key alone, so several entries with the same owner all get
        // the authentication key.
        if (parsed.owner_public_key != config.owner_public_key) continue;
        const YAML::Node current = entry["authentication_public_key"];
        // The comparison is on exact text: key_hex has no 0x prefix, so the same key stored with
        // one is rewritten.
        if (current && current.IsScalar() && current.as<std::string>() == key_hex) continue;
        entry["authentication_public_key"] = key_hex;
        changed = true;
      } catch (const std::exception& e) {
        logger().error("Exception updating config: {} {}", entry_text(entry), e.what());
      }
    }
  }
  // The file is left untouched when no entry needed the key.
  if (!changed) return;
  logger().info("Updating pool config for auth key: {}", key_hex);
  save_config(root, kConfigFileName, locked.config);
}

void update_pool_config(const std::filesystem::path& root, const std::vector<PoolWalletConfig>& entries) {
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  set_pool_list(locked.config, entries);
  save_config(root, kConfigFileName, locked.config);
}

void set_pool_list(YAML::Node& config, const std::vector<PoolWalletConfig>& entries) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const PoolWalletConfig& entry : entries) list.push_back(pool_wallet_config_to_yaml(entry));
  // Replaces the list as a whole instead of merging by launcher; an empty `entries` leaves an
  // empty list.
  config["pool"]["pool_list"] = list;
}

}  // namespace morv::pools
