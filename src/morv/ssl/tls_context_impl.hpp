#pragma once
// For transport implementations only (the few translation units that hold
// the TLS and socket libraries): what a TlsContext holds, and the per-link
// set-up that a context asks for.

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "morv/ssl/tls_context.hpp"

namespace morv {

struct TlsContext::Impl {
  boost::asio::ssl::context ctx;
  // Dialing links must check that the server's certificate names the host.
  bool check_host_name = false;
};

// Prepares one dialing link of `context` to `host` before its handshake: when
// the context checks host names, sends the name (SNI, for names only) and
// requires the certificate to match it (a DNS name or an IP address). Does
// nothing for contexts that do not check names. Throws std::runtime_error
// when the TLS library refuses.
void prepare_client_link(const TlsContext& context, SSL* link, const std::string& host);

}  // namespace morv
