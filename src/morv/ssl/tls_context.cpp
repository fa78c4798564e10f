/*
 * Builds the TLS contexts that links share and prepares single dialing links from them. A builder
 * may first have its files' modes checked and logged, then configures an Asio context inside a
 * fresh Impl and wraps it in a TlsContext last, so a failure part way throws and no
 * half-configured context gets out. Only ssl_context_for_root sets check_host_name;
 * prepare_client_link reads that flag later to decide whether a link needs a host check.
 */
#include "morv/ssl/tls_context.hpp"

#include <sstream>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include "morv/ssl/ssl_permissions.hpp"
#include "morv/ssl/tls_context_impl.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace asio_ssl = boost::asio::ssl;

namespace {

// The suites offered for TLS 1.2; TLS 1.3 suites are the library's own.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256";

const Logger& log() {
  static const Logger logger("morv.ssl.tls");
  return logger;
}

void check_modes(const std::filesystem::path& ca_crt, const std::filesystem::path& ca_key,
                 const std::filesystem::path& crt, const std::filesystem::path& key) {
  std::ostringstream out;
  auto log_error = [](const std::string& text) { log().error("{}", text); };
  ssl::verify_ssl_certs_and_keys({ca_crt, crt}, {ca_key, key}, log_error, out);
  if (!out.str().empty()) log().warning("{}", out.str());
}

void load(asio_ssl::context& ctx, const std::filesystem::path& ca_crt, const std::filesystem::path& crt,
          const std::filesystem::path& key) {
  try {
    // Without verify_fail_if_no_peer_cert a server would accept a client that sends no certificate
    // at all; on the client side OpenSSL ignores that flag.
    ctx.set_verify_mode(asio_ssl::verify_peer | asio_ssl::verify_fail_if_no_peer_cert);
    ctx.load_verify_file(ca_crt.string());
    ctx.use_certificate_chain_file(crt.string());
    // Comes after the certificate: OpenSSL compares the key with the certificate already in place,
    // so a pair that does not match fails here and not at the first handshake.
    ctx.use_private_key_file(key.string(), asio_ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot load TLS files (" + crt.string() + "): " + e.what());
  }
}

}  // namespace

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares Impl, and unique_ptr needs the whole type to
// delete it.
TlsContext::~TlsContext() = default;

std::shared_ptr<TlsContext> ssl_context_for_server(const std::filesystem::path& ca_crt,
                                                   const std::filesystem::path& ca_key,
                                                   const std::filesystem::path& crt,
                                                   const std::filesystem::path& key, bool check_permissions) {
  if (check_permissions) check_modes(ca_crt, ca_key, crt, key);
  auto impl = std::make_unique<TlsContext::Impl>(TlsContext::Impl{asio_ssl::context(asio_ssl::context::tls_server)});
  SSL_CTX* native = impl->ctx.native_handle();
  // No upper version is set, so TLS 1.3 stays possible. The suite list is refused only when none
  // of its names is usable; names the library does not know are skipped.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    throw std::runtime_error("cannot set TLS versions or suites");
  }
  load(impl->ctx, ca_crt, crt, key);
  return std::make_shared<TlsContext>(std::move(impl));
}

std::shared_ptr<TlsContext> ssl_context_for_client(const std::filesystem::path& ca_crt,
                                                   const std::filesystem::path& ca_key,
                                                   const std::filesystem::path& crt,
                                                   const std::filesystem::path& key, bool check_permissions) {
  if (check_permissions) check_modes(ca_crt, ca_key, crt, key);
  auto impl = std::make_unique<TlsContext::Impl>(TlsContext::Impl{asio_ssl::context(asio_ssl::context::tls_client)});
  load(impl->ctx, ca_crt, crt, key);
  return std::make_shared<TlsContext>(std::move(impl));
}

std::shared_ptr<TlsContext> ssl_context_for_root(const std::filesystem::path& ca_bundle, bool check_permissions) {
  if (check_permissions) {
    // Checked as any certificate: a bundle that others may change could make
    // us trust anyone.
    std::ostringstream out;
    auto log_error = [](const std::string& text) { log().error("{}", text); };
    ssl::verify_ssl_certs_and_keys({ca_bundle}, {}, log_error, out);
    if (!out.str().empty()) log().warning("{}", out.str());
  }
  // A public bundle vouches for a great many hosts, so a valid chain alone does not show which one
  // answered; the flag makes prepare_client_link bind the certificate to the host dialled.
  auto impl = std::make_unique<TlsContext::Impl>(
      TlsContext::Impl{asio_ssl::context(asio_ssl::context::tls_client), /*check_host_name=*/true});
  try {
    impl->ctx.set_verify_mode(asio_ssl::verify_peer);
    impl->ctx.load_verify_file(ca_bundle.string());
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot load the CA bundle " + ca_bundle.string() + ": " + e.what());
  }
  return std::make_shared<TlsContext>(std::move(impl));
}

bool set_minimum_tls13(TlsContext& context) {
  // OpenSSL copies this setting into a link when the link is made, so links that exist already
  // keep the old least version.
  return SSL_CTX_set_min_proto_version(context.impl().ctx.native_handle(), TLS1_3_VERSION) == 1;
}

std::string tls_library_version() { return OpenSSL_version(OPENSSL_VERSION); }

void prepare_client_link(const TlsContext& context, SSL* link, const std::string& host) {
  if (!context.impl().check_host_name) return;
  boost::system::error_code not_ip;
  // Parsing only sorts the host into one of two kinds: localhost fails to parse and is treated as
  // a name, a literal IPv4 or IPv6 address is not.
  boost::asio::ip::make_address(host, not_ip);
  X509_VERIFY_PARAM* param = SSL_get0_param(link);
  bool ok = true;
  if (not_ip) {
    // Names only: an IP address is never sent as a server name.
    ok = SSL_set_tlsext_host_name(link, host.c_str()) == 1;
    // Refuses patterns such as w*.example.com; a whole-label wildcard such as *.example.com still
    // matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = ok && X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  } else {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  }
  if (!ok) throw std::runtime_error("cannot set up the TLS host check for " + host);
}

}  // namespace morv
