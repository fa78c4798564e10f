#pragma once
// Test helper: a private CA with one signed pair written below a temporary
// directory, as RPC TLS files; a second, foreign CA for refusal tests.
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/async/task.hpp"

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

// Runs the loop until `task` ends (servers on the loop keep running) and
// returns its result or rethrows its failure.
template <class T>
T run_until_done(boost::asio::io_context& io, async::Task<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  if (io.stopped()) io.restart();  // a loop that ran out of work stays stopped
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_until_done(boost::asio::io_context& io, async::Task<void> task) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (io.stopped()) io.restart();  // a loop that ran out of work stays stopped
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
}

}  // namespace morv::rpc::testing
