#pragma once
// A private CA and six certificate pairs it signed, written once per test
// program to a temporary directory removed at exit: for tests that run many
// peer servers of one network side by side. Header-only; link morv_ssl.

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "morv/server/ssl_paths.hpp"
#include "morv/ssl/certificates.hpp"
#include "support/temp_dir.hpp"

namespace morv::testing {

struct SignedCertPairs {
  TempDir dir;
  SslPaths ca;
  std::vector<SslPaths> pairs;
};

inline const SignedCertPairs& signed_cert_pairs() {
  static const std::unique_ptr<SignedCertPairs> c = [] {
    auto c = std::make_unique<SignedCertPairs>();
    const auto ca = ssl::new_ca_pair();
    c->ca = {c->dir.path() / "ca.crt", c->dir.path() / "ca.key"};
    ssl::write_ssl_cert_and_key(c->ca.crt, ca.cert, c->ca.key, ca.key);
    for (int i = 0; i < 6; ++i) {
      const auto pair = ssl::new_ca_signed_pair(ca.cert, ca.key);
      SslPaths p{c->dir.path() / fmt::format("n{}.crt", i), c->dir.path() / fmt::format("n{}.key", i)};
      ssl::write_ssl_cert_and_key(p.crt, pair.cert, p.key, pair.key);
      c->pairs.push_back(p);
    }
    return c;
  }();
  return *c;
}

}  // namespace morv::testing
