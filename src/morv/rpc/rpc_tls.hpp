#pragma once
// The certificate files of RPC links: both sides present the installation's
// `daemon_ssl` pair and trust only its private CA, so only programs holding a
// certificate signed by that CA can call a service.

#include <filesystem>

#include <yaml-cpp/yaml.h>

namespace morv::rpc {

struct RpcTlsFiles {
  std::filesystem::path ca_crt;   // the private CA certificate
  std::filesystem::path crt;      // this side's certificate
  std::filesystem::path key;      // its key
};

// From the whole configuration: `private_ssl_ca.crt`, `daemon_ssl.private_crt`
// and `daemon_ssl.private_key`, relative to `root`.
RpcTlsFiles rpc_tls_files(const std::filesystem::path& root, const YAML::Node& config);

}  // namespace morv::rpc
