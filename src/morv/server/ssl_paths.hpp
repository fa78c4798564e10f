#pragma once
// Where a service finds its TLS files: paths in the configuration, relative
// to the root. The key names are listed in docs/ssl.md.

#include <filesystem>

namespace YAML {
class Node;
}

namespace morv {

struct SslPaths {
  std::filesystem::path crt;
  std::filesystem::path key;
};

// From the service section's `ssl` keys `public_crt`/`public_key` and
// `private_crt`/`private_key`. Throws ValueError naming a missing key.
SslPaths public_ssl_paths(const std::filesystem::path& root, const YAML::Node& section);
SslPaths private_ssl_paths(const std::filesystem::path& root, const YAML::Node& section);
// From the top-level `private_ssl_ca` and `morv_ssl_ca` keys `crt`/`key`.
SslPaths private_ssl_ca_paths(const std::filesystem::path& root, const YAML::Node& config);
SslPaths morv_ssl_ca_paths(const std::filesystem::path& root, const YAML::Node& config);

}  // namespace morv
