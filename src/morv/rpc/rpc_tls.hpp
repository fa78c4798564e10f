#pragma once
// The certificate files of RPC links: both sides present the installation's
// `daemon_ssl` pair and trust only its private CA, so only programs holding a
// certificate signed by that CA can call a service or the daemon.

#include <filesystem>
#include <memory>

#include <yaml-cpp/yaml.h>

#include "morv/ssl/tls_context.hpp"

namespace morv::rpc {

struct RpcTlsFiles {
  std::filesystem::path ca_crt;  // the private CA certificate
  std::filesystem::path ca_key;  // its key: only its file mode is checked
  std::filesystem::path crt;     // this side's certificate
  std::filesystem::path key;     // its key
};

// From the whole configuration: `private_ssl_ca.crt`/`.key`,
// `daemon_ssl.private_crt` and `daemon_ssl.private_key`, relative to `root`.
RpcTlsFiles rpc_tls_files(const std::filesystem::path& root, const YAML::Node& config);

// The accepting and dialing contexts of these files (ssl_context_for_server
// and ssl_context_for_client). Throw std::runtime_error when a file cannot be
// used.
std::shared_ptr<TlsContext> rpc_server_context(const RpcTlsFiles& files);
std::shared_ptr<TlsContext> rpc_client_context(const RpcTlsFiles& files);

}  // namespace morv::rpc
