#pragma once
// Test helper: a private CA with one signed pair written below a temporary
// directory, as RPC TLS files; a second, foreign CA for refusal tests.
#include <string>

#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/ssl/certificates.hpp"

namespace morv::rpc::testing {

inline RpcTlsFiles write_tls_files(const std::filesystem::path& dir, const ssl::CertKeyPem& ca,
                                   const std::string& name) {
  auto pair = ssl::new_ca_signed_pair(ca.cert, ca.key);
  std::filesystem::create_directories(dir);
  RpcTlsFiles f{dir / (name + "_ca.crt"), dir / (name + "_ca.key"), dir / (name + ".crt"), dir / (name + ".key")};
  ssl::write_ssl_cert_and_key(f.ca_crt, ca.cert, f.ca_key, ca.key);
  ssl::write_ssl_cert_and_key(f.crt, pair.cert, f.key, pair.key);
  return f;
}

struct TestCerts {
  morv::testing::TempDir dir;
  ssl::CertKeyPem ca = ssl::new_ca_pair();
  RpcTlsFiles server = write_tls_files(dir.path(), ca, "server");
  RpcTlsFiles client = write_tls_files(dir.path(), ca, "client");
  // A pair signed by another CA, trusting ours: its holder is no member of
  // this installation.
  RpcTlsFiles foreign = [this] {
    auto other = ssl::new_ca_pair();
    auto f = write_tls_files(dir.path() / "foreign", other, "foreign");
    f.ca_crt = server.ca_crt;
    return f;
  }();
};

// Tests of this area run their tasks with the shared helper.
using morv::testing::run_task;

}  // namespace morv::rpc::testing
