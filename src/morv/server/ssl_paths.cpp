/*
 * Looks up certificate and key names in a YAML map and joins them to the root directory, without
 * opening the files or checking that they exist.
 */
#include "morv/server/ssl_paths.hpp"

#include <string>

#include <yaml-cpp/yaml.h>

#include "morv/util/errors.hpp"

namespace morv {

namespace {

// Gives a null node when the parent is absent or not a map, so a missing section ends in path_at's
// error just as a missing key does.
YAML::Node child(const YAML::Node& map, const std::string& key) {
  return map && map.IsMap() ? map[key] : YAML::Node();
}

std::filesystem::path path_at(const std::filesystem::path& root, const YAML::Node& map, const std::string& where,
                              const std::string& key) {
  const YAML::Node n = child(map, key);
  // The `!n` test goes first because asking an undefined node for its type throws yaml-cpp's own
  // exception.
  if (!n || !n.IsScalar()) throw ValueError("missing configuration key " + where + ":" + key);
  // An absolute value replaces the root: "ssl/a.crt" gives root/ssl/a.crt, but "/etc/a.crt" stays
  // /etc/a.crt.
  return root / n.as<std::string>();
}

SslPaths pair(const std::filesystem::path& root, const YAML::Node& map, const std::string& where,
              const std::string& crt, const std::string& key) {
  return SslPaths{path_at(root, map, where, crt), path_at(root, map, where, key)};
}

}  // namespace

SslPaths public_ssl_paths(const std::filesystem::path& root, const YAML::Node& section) {
  return pair(root, child(section, "ssl"), "ssl", "public_crt", "public_key");
}

SslPaths private_ssl_paths(const std::filesystem::path& root, const YAML::Node& section) {
  return pair(root, child(section, "ssl"), "ssl", "private_crt", "private_key");
}

SslPaths private_ssl_ca_paths(const std::filesystem::path& root, const YAML::Node& config) {
  return pair(root, child(config, "private_ssl_ca"), "private_ssl_ca", "crt", "key");
}

SslPaths morv_ssl_ca_paths(const std::filesystem::path& root, const YAML::Node& config) {
  return pair(root, child(config, "morv_ssl_ca"), "morv_ssl_ca", "crt", "key");
}

}  // namespace morv
