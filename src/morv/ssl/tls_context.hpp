#pragma once
// TLS contexts for every link of the system: peer links, RPC calls, the
// daemon's WebSocket, and HTTPS calls to outside servers.
//
// Links between our own programs are mutually authenticated: each side
// presents a certificate signed by a CA that the other side trusts, and host
// names are never checked (a peer is known by its certificate, not its name).
// Links to outside servers (pools) trust a public CA bundle and check the
// server's host name instead.
//
// A context is immutable once made and may be shared by many links of any
// number of threads. The TLS library stays out of this header; transports
// reach it through tls_context_impl.hpp.

#include <filesystem>
#include <memory>
#include <string>

namespace morv {

class TlsContext {
 public:
  struct Impl;
  explicit TlsContext(std::unique_ptr<Impl> impl);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Accepting side: trusts only `ca_crt`, requires and verifies the client's
// certificate, TLS 1.2 or newer with a fixed list of ECDHE suites for 1.2,
// presents `crt`/`key`. Throws std::runtime_error when a file cannot be used.
// With `check_permissions`, files readable by others are logged (not refused);
// `ca_key` is only looked at for that check.
std::shared_ptr<TlsContext> ssl_context_for_server(const std::filesystem::path& ca_crt,
                                                   const std::filesystem::path& ca_key,
                                                   const std::filesystem::path& crt,
                                                   const std::filesystem::path& key, bool check_permissions = true);

// Dialing side: trusts only `ca_crt`, verifies the server's certificate,
// presents `crt`/`key`; versions and suites are the TLS library's defaults.
std::shared_ptr<TlsContext> ssl_context_for_client(const std::filesystem::path& ca_crt,
                                                   const std::filesystem::path& ca_key,
                                                   const std::filesystem::path& crt,
                                                   const std::filesystem::path& key, bool check_permissions = true);

// Raises the least protocol version of a context to TLS 1.3. False when the
// TLS library refuses (the context then keeps its old least version). Call
// before the context's first link.
bool set_minimum_tls13(TlsContext& context);
// The TLS library's own version text.
std::string tls_library_version();

// Dialing an outside server: trusts the certificates of `ca_bundle` (the
// public bundle, ssl::get_mozilla_ca_crt(), for pools), presents none, and
// checks that the server's certificate names the host dialled. Throws
// std::runtime_error when the bundle cannot be used. With
// `check_permissions`, a bundle that others may write is logged.
std::shared_ptr<TlsContext> ssl_context_for_root(const std::filesystem::path& ca_bundle,
                                                 bool check_permissions = true);

}  // namespace morv
