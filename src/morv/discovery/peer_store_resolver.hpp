#pragma once
// Where a service keeps its peers file: the section's peers-file key when
// set, else the default file name with the network's name added (for any
// network but mainnet), in the directory of the legacy database key or of
// the default path.

#include <filesystem>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

namespace morv::discovery {

class PeerStoreResolver {
 public:
  // `section` is the service's configuration section (a YAML handle: the
  // derived path is written into it, in memory only).
  PeerStoreResolver(std::filesystem::path root, YAML::Node section, std::string selected_network,
                    std::string peers_file_path_key, std::string legacy_peer_db_path_key,
                    std::filesystem::path default_peers_file_path);

  std::filesystem::path peers_file_path();
  std::optional<std::filesystem::path> legacy_peer_db_path() const;

 private:
  std::filesystem::path root_;
  YAML::Node section_;
  std::string selected_network_;
  std::string peers_file_path_key_;
  std::string legacy_peer_db_path_key_;
  std::filesystem::path default_peers_file_path_;
};

}  // namespace morv::discovery
