#pragma once
// Internal to morv_server: what a TlsContext holds.

#include <boost/asio/ssl/context.hpp>

#include "morv/server/tls_context.hpp"

namespace morv {

struct TlsContext::Impl {
  boost::asio::ssl::context ctx;
};

}  // namespace morv
