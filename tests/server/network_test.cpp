#include "morv/server/network.hpp"

#include <gtest/gtest.h>

#include "morv/server/ws_transport.hpp"

namespace morv {
namespace {

TEST(Network, IsLocalhostIsExactText) {
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},          {"localhost", true},   {"::1", true},          {"0:0:0:0:0:0:0:1", true},
      {"127.0.0.2", false},         {"::ffff:127.0.0.1", false}, {"LOCALHOST", false}, {"", false},
      {"10.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_localhost(c.host), c.local) << c.host;
}

TEST(Network, NormalizeHost) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"example.org", "example.org"},  // not an address: left alone
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << c.in;
  // Mapped addresses become localhost text after normalising.
  EXPECT_TRUE(is_localhost(normalize_host("::ffff:127.0.0.1")));
}

}  // namespace
}  // namespace morv
