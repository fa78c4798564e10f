/*
 * Works out where a service's peers file lives, from a YAML section that may name the file itself
 * or an older database path. peers_file_path() writes a derived path back into the section, so a
 * later call finds it there and takes the first branch.
 */
#include "morv/discovery/peer_store_resolver.hpp"

namespace morv::discovery {

PeerStoreResolver::PeerStoreResolver(std::filesystem::path root, YAML::Node section, std::string selected_network,
                                     std::string peers_file_path_key, std::string legacy_peer_db_path_key,
                                     std::filesystem::path default_peers_file_path)
    : root_(std::move(root)),
      section_(section),
      selected_network_(std::move(selected_network)),
      peers_file_path_key_(std::move(peers_file_path_key)),
      legacy_peer_db_path_key_(std::move(legacy_peer_db_path_key)),
      default_peers_file_path_(std::move(default_peers_file_path)) {}

std::filesystem::path PeerStoreResolver::peers_file_path() {
  if (const YAML::Node set = section_[peers_file_path_key_]; set && set.IsScalar()) {
    // An absolute configured path replaces root_, since operator/ drops the left side in that
    // case.
    return root_ / set.as<std::string>();
  }
  std::filesystem::path name = default_peers_file_path_.filename();
  // With a default of db/peers.dat and the network testnet7, the name becomes peers_testnet7.dat.
  if (selected_network_ != "mainnet") {
    name = default_peers_file_path_.stem().string() + "_" + selected_network_ +
           default_peers_file_path_.extension().string();
  }
  std::filesystem::path dir = default_peers_file_path_.parent_path();
  if (const YAML::Node legacy = section_[legacy_peer_db_path_key_]; legacy && legacy.IsScalar()) {
    dir = std::filesystem::path(legacy.as<std::string>()).parent_path();
  }
  const std::filesystem::path relative = dir / name;
  // Stored without root_, because the first branch adds root_ when it reads the value back.
  section_[peers_file_path_key_] = relative.string();
  return root_ / relative;
}

std::optional<std::filesystem::path> PeerStoreResolver::legacy_peer_db_path() const {
  const YAML::Node legacy = section_[legacy_peer_db_path_key_];
  if (!legacy || !legacy.IsScalar()) return std::nullopt;
  return root_ / legacy.as<std::string>();
}

}  // namespace morv::discovery
