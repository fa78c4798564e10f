/*
 * Creates a root's configuration, TLS files and database version marker, and keeps the reward
 * addresses and pool keys of the configuration in step with the keychain. init either runs
 * morv_init alone or, given a certificate directory, first makes sure the root exists and then
 * swaps in the copied CA and issues certificates under it. morv_init branches on whether the
 * configuration file exists: an existing root gets just the optional repairs, a new one is built
 * with the configuration first, because the later steps load it from disk. write_db_version and
 * check_keys each take the configuration lock for themselves, edit the loaded YAML tree and save
 * it, so morv_init runs them one after the other and not nested.
 */
#include "morv/cmds/init.hpp"

#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "morv/cmds/configure.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/ssl/ssl_permissions.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
namespace {

// Without a configuration file the result is an empty lookup, so the permission fix can still be
// called on a root that has none.
ssl::ConfigLookup config_lookup(const fs::path& root) {
  if (!fs::exists(config_path_for_filename(root, kConfigFileName))) return {};
  return ssl_config_lookup(load_config(root, kConfigFileName, std::nullopt, false));
}

// The chain database's version marker: a new database file (named by
// `full_node.database_path`) holding the version table.
void write_db_version(const fs::path& root, bool v1_db) {
  // The lock object lives until the function returns, so reading the path, creating the database
  // and saving the changed path all happen under one hold of the lock.
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  YAML::Node& config = locked.config;
  std::string pattern = config["full_node"]["database_path"].as<std::string>();
  std::string network;
  if (v1_db) {
    // Replaces the first "_v2_" only, four characters for four: "chain_v2_CHALLENGE.sqlite"
    // becomes "chain_v1_CHALLENGE.sqlite". A pattern without "_v2_" stays as it is.
    if (const std::size_t at = pattern.find("_v2_"); at != std::string::npos) pattern.replace(at, 4, "_v1_");
    config["full_node"]["database_path"] = pattern;
    network = config["selected_network"].as<std::string>();
  } else {
    network = config["full_node"]["selected_network"].as<std::string>();
  }
  // The network name goes into a copy, so the configuration keeps its CHALLENGE placeholder while
  // the file on disk gets the real name. With the network "mainnet", "chain_v2_CHALLENGE.sqlite"
  // opens "chain_v2_mainnet.sqlite"; the 9 is the length of the placeholder.
  std::string name = pattern;
  if (const std::size_t at = name.find("CHALLENGE"); at != std::string::npos) name.replace(at, 9, network);
  const fs::path db_path = path_from_root(root, name);
  // SQLite creates a missing database file but not a missing directory, so the parent has to exist
  // before the connection is opened.
  fs::create_directories(db_path.parent_path());
  try {
    SqliteConnection conn(db_path.string());
    set_db_version(conn, v1_db ? 1 : 2);
  } catch (const SqliteError&) {
    // An existing marker is left as it is.
    if (v1_db) throw;
  }
  // A failure for v1 has already left through the rethrow, so the renamed path is saved only after
  // the v1 marker was written. The other case changed nothing in the configuration and needs no
  // save.
  if (v1_db) save_config(root, kConfigFileName, config);
}

// Copies certificates in a first pass and keys in a second, so each pass can apply its own
// permission mask and mode. Subdirectories and files with other extensions are skipped.
void copy_ca_files(const fs::path& from, const fs::path& ca_dir, std::ostream& out) {
  for (const char* extension : {".crt", ".key"}) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(from))
      if (entry.is_regular_file() && entry.path().extension() == extension) files.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes the printed list the same on each
    // run.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const fs::path target = ca_dir / file.filename();
      fs::copy_file(file, target, fs::copy_options::overwrite_existing);
      out << target.string() << "\n";
      if (std::string_view(extension) == ".crt")
        ssl::check_and_fix_permissions_for_ssl_file(target, ssl::kCertRestrictMask, ssl::kCertFileMode);
      else
        ssl::check_and_fix_permissions_for_ssl_file(target, ssl::kKeyRestrictMask, ssl::kKeyFileMode);
    }
  }
}

void create_certs_from(const fs::path& from, const fs::path& root, Console& console) {
  std::ostream& out = console.out;
  if (!fs::is_directory(from)) {
    out << "** Directory " << from.string() << " does not exist **\n";
    throw CommandFailed(1);
  }
  // The private CA is the one thing a root cannot make again without every
  // remote harvester's certificate losing its trust: only a directory that
  // really holds a CA pair may replace it.
  if (!fs::is_regular_file(from / "private_ca.crt") || !fs::is_regular_file(from / "private_ca.key")) {
    out << "** Directory " << from.string()
        << " holds no CA pair (private_ca.crt and private_ca.key); the current CA is kept **\n";
    throw CommandFailed(1);
  }
  const fs::path ca_dir = root / "config" / "ssl" / "ca";
  if (fs::exists(ca_dir)) {
    out << "Deleting your OLD CA in " << ca_dir.string() << "\n";
    fs::remove_all(ca_dir);
  }
  out << "Copying your CA from " << from.string() << " to " << ca_dir.string() << "\n";
  fs::create_directories(ca_dir);
  copy_ca_files(from, ca_dir, out);
  // Has to follow the copy: the certificates are to be issued under the CA pair that was just put
  // in place.
  ssl::create_all_ssl(root, ssl::CreateAllSslOptions{}, out);
}

}  // namespace

ssl::ConfigLookup ssl_config_lookup(const YAML::Node& config) {
  // The node is captured by value, and a yaml-cpp node shares ownership of its tree. The lookup
  // therefore stays usable after the caller's configuration is gone, which config_lookup relies on
  // when it passes a temporary. Only a missing key turns into an empty name; an entry that cannot
  // be read as text still throws.
  return [config](std::string_view key_path) -> std::string {
    try {
      return traverse_dict(config, key_path).as<std::string>();
    } catch (const ConfigKeyError&) {
      return {};  // a file this configuration does not name
    }
  };
}

int morv_init(const fs::path& root, Console& console, const MorvInitOptions& options) {
  std::ostream& out = console.out;
  if (const char* env = std::getenv("MORV_ROOT"); env != nullptr) out << "MORV_ROOT is set to " << env << "\n";
  out << "Morv directory " << root.string() << "\n";
  ConfigureOptions testnet;
  testnet.testnet = "true";
  // A root counts as existing only with a configuration file in it. A bare directory goes on to
  // the creation steps below.
  if (fs::is_directory(root) && fs::exists(config_path_for_filename(root, kConfigFileName))) {
    if (options.testnet) configure(root, testnet, console);
    if (options.fix_ssl_permissions) ssl::fix_ssl(root, config_lookup(root), out);
    if (options.should_check_keys) check_keys(root, out);
    out << root.string() << " already exists, no migration action taken\n";
    // Tells callers apart from the 0 of a fresh root. On this path no database marker is written,
    // so v1_db has no effect.
    return -1;
  }
  // Comes before everything else because configure, the permission lookup, check_keys and
  // write_db_version all work on the configuration file.
  create_default_morv_config(root);
  if (options.testnet) configure(root, testnet, console);
  ssl::create_all_ssl(root, ssl::CreateAllSslOptions{}, out);
  if (options.fix_ssl_permissions) ssl::fix_ssl(root, config_lookup(root), out);
  if (options.should_check_keys) check_keys(root, out);
  // Loads the configuration again, so it has to run after the testnet switch for the database name
  // to carry the network chosen there.
  write_db_version(root, options.v1_db);
  out << "\nTo see your keys, run 'morv keys show --show-mnemonic-seed'\n";
  return 0;
}

void init(const std::optional<fs::path>& create_certs, const fs::path& root, Console& console,
          const MorvInitOptions& options) {
  if (!create_certs) {
    morv_init(root, console, options);
    return;
  }
  // The options matter here only when the root is missing and morv_init has to run. For an
  // existing root they are ignored and just the CA and the certificates are replaced.
  if (!fs::exists(root)) {
    console.out << "** " << root.string() << " does not exist. Executing core init **\n";
    if (morv_init(root, console, options) != 0 || !fs::exists(root)) {
      console.out << "** " << root.string() << " was not created. Exiting **\n";
      throw CommandFailed(1);
    }
  }
  create_certs_from(*create_certs, root, console);
}

void check_keys(const fs::path& root, std::ostream& out, keychain::Keychain* keychain) {
  std::optional<keychain::Keychain> own;
  // emplace returns a reference to the keychain held in `own`, which outlives each use of the
  // pointer below. A keychain passed in stays the caller's.
  if (keychain == nullptr) keychain = &own.emplace();
  const std::vector<keychain::PrivateKeyWithEntropy> keys = keychain->get_all_private_keys();
  // Returns before the lock is taken, so with no keys left the configuration keeps its reward
  // addresses and pool keys untouched.
  if (keys.empty()) {
    out << "No keys are present in the keychain. Generate them with 'morv keys generate'\n";
    return;
  }
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  YAML::Node& config = locked.config;
  const std::string network = config["selected_network"].as<std::string>();
  const std::string prefix =
      config["network_overrides"]["config"][network]["address_prefix"].as<std::string>();

  // A missing section, a section that is no map, a missing entry and a null entry all count as "no
  // target", which is later filled in instead of being searched for.
  const auto target_of = [&](const char* section) -> std::optional<std::string> {
    const YAML::Node s = config[section];
    if (!s || !s.IsMap() || !s["zunt_target_address"] || s["zunt_target_address"].IsNull()) return std::nullopt;
    return s["zunt_target_address"].as<std::string>();
  };
  const std::optional<std::string> farmer_target = target_of("farmer");
  const std::optional<std::string> pool_target = target_of("pool");
  // A target that is not set needs no search, so it starts out settled.
  bool farmer_settled = !farmer_target;
  bool pool_settled = !pool_target;

  // The shared part of both derivation paths is computed once per master key, so the search loop
  // derives just the last step for each index.
  struct Intermediates {
    bls::PrivateKey observer, hardened;
  };
  std::vector<Intermediates> intermediates;
  for (const auto& [sk, entropy] : keys)
    intermediates.push_back({wallet::master_sk_to_wallet_sk_unhardened_intermediate(sk),
                             wallet::master_sk_to_wallet_sk_intermediate(sk)});
  std::vector<std::string> addresses;
  for (std::uint32_t i = 0; i < kCheckKeysAddressCount; ++i) {
    // Index 0 is processed in any case, because its first address becomes the default. With both
    // targets missing and two keys the loop ends after 4 addresses; with a target that never
    // matches it makes 50 rounds and collects 200.
    if (i > 0 && farmer_settled && pool_settled) break;
    for (const Intermediates& key : intermediates) {
      // The observer child comes first, so the front of the list is the first key's unhardened
      // address at index 0.
      for (const bls::PrivateKey& child : {wallet::_derive_path_unhardened(key.observer, {i}),
                                           wallet::_derive_path(key.hardened, {i})}) {
        const std::string address = encode_puzzle_hash(puzzles::puzzle_hash_for_pk(child.get_g1()), prefix);
        if (farmer_target && address == *farmer_target) farmer_settled = true;
        if (pool_target && address == *pool_target) pool_settled = true;
        addresses.push_back(address);
      }
    }
  }
  // A reference into the vector, valid because nothing is appended after this point.
  const std::string& default_address = addresses.front();
  // The loop stops early only when both targets are settled, so a miss here means that all 50
  // indexes of each key were searched.
  const auto found = [&](const std::string& a) {
    return std::find(addresses.begin(), addresses.end(), a) != addresses.end();
  };
  bool updated = false;
  if (config["farmer"] && config["farmer"].IsMap()) {
    if (!farmer_target) {
      out << "Setting the zunt destination for the farmer reward (1/8 plus fees, solo and pooling) to "
          << default_address << "\n";
      config["farmer"]["zunt_target_address"] = default_address;
      updated = true;
    } else if (!found(*farmer_target)) {
      out << fmt::format(
          "WARNING: using a farmer address which we might not have the private keys for. We searched the first {} "
          "addresses. Consider overriding {} with {}\n",
          kCheckKeysAddressCount, *farmer_target, default_address);
    }
  }
  if (!config["pool"] || !config["pool"].IsMap()) config["pool"] = YAML::Node(YAML::NodeType::Map);
  if (!pool_target) {
    out << "Setting the zunt destination address for pool reward (7/8 for solo only) to " << default_address << "\n";
    config["pool"]["zunt_target_address"] = default_address;
    updated = true;
  } else if (!found(*pool_target)) {
    out << fmt::format(
        "WARNING: using a pool address which we might not have the private keys for. We searched the first {} "
        "addresses. Consider overriding {} with {}\n",
        kCheckKeysAddressCount, *pool_target, default_address);
  }
  if (updated)
    out << "To change the ZUNT destination addresses, edit the `zunt_target_address` entries in "
        << fs::absolute(config_path_for_filename(root, kConfigFileName)).string() << ".\n";

  // Written as a list of distinct keys: the farmer and the plot check read
  // the entry as a sequence.
  std::set<std::string> pool_keys;
  // The set drops duplicates and sorts. Keys already listed are merged in, from a list or from the
  // keys of a map, so an entry whose private key has left the keychain is kept.
  for (const auto& [sk, entropy] : keys) pool_keys.insert(to_hex(wallet::master_sk_to_pool_sk(sk).get_g1().to_bytes()));
  if (const YAML::Node listed = config["farmer"]["pool_public_keys"]; listed && listed.IsSequence())
    for (const auto& k : listed) pool_keys.insert(k.as<std::string>());
  else if (listed && listed.IsMap())
    for (const auto& k : listed) pool_keys.insert(k.first.as<std::string>());
  YAML::Node list(YAML::NodeType::Sequence);
  for (const std::string& k : pool_keys) list.push_back(k);
  config["farmer"]["pool_public_keys"] = list;
  // Saves even when no address changed, since the pool key list was rebuilt.
  save_config(root, kConfigFileName, config);
}

}  // namespace morv::cmds
