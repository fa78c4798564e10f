/*
 * Pins down how host text becomes addresses, networks and trust decisions. Most tests walk a table
 * of literal inputs and expected results, printing the input when a row fails. The cases build on
 * each other: exact localhost text and normalising come first, then IPAddress, then IPNetwork and
 * peer trust, which decide on such hosts. The last test drives the resolver coroutine on its own
 * io_context.
 */
#include "morv/server/network.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/server/ws_transport.hpp"
#include "morv/util/errors.hpp"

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

TEST(Network, IPAddressForms) {
  struct Case {
    const char* text;
    const char* normal;
    bool v4;
    bool is_private;
  };
  const Case cases[] = {
      {"8.8.4.4", "8.8.4.4", true, false},
      {"::ffff:10.1.2.3", "10.1.2.3", true, true},  // mapped: the IPv4 address
      {"10.255.0.1", "10.255.0.1", true, true},
      {"172.31.255.255", "172.31.255.255", true, true},
      {"172.32.0.0", "172.32.0.0", true, false},
      {"192.168.1.1", "192.168.1.1", true, true},
      {"127.0.0.2", "127.0.0.2", true, true},
      {"169.254.3.4", "169.254.3.4", true, true},
      {"2001:DB8::1", "2001:db8::1", false, true},
      {"fe80::1", "fe80::1", false, true},
      {"fd00::5", "fd00::5", false, true},
      {"::1", "::1", false, true},
      {"2a00:1450::1", "2a00:1450::1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress a = IPAddress::create(c.text);
    EXPECT_EQ(a.to_string(), c.normal);
    EXPECT_EQ(a.is_v4(), c.v4);
    // A mapped address packs to 4 bytes, not 16, because it has already become IPv4.
    EXPECT_EQ(a.packed().size(), c.v4 ? 4u : 16u);
    EXPECT_EQ(a.is_private(), c.is_private);
  }
  EXPECT_EQ(IPAddress::create("1.2.3.4").value(), 0x01020304u);
  EXPECT_EQ(IPAddress::create("::ffff:1.2.3.4"), IPAddress::create("1.2.3.4"));
  for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.256", "::g", " 1.2.3.4"}) {
    EXPECT_FALSE(IPAddress::parse(bad).has_value()) << bad;
  }
  // inet_pton would stop at an embedded NUL and accept the text before it.
  EXPECT_FALSE(IPAddress::parse(std::string_view("1.2.3.4\0x", 9)).has_value());

  // For text that is no address, create throws where parse returns an empty optional.
  EXPECT_THROW(IPAddress::create("example.org"), ValueError);
}

TEST(Network, NetworksAndTrust) {
  const std::vector<IPNetwork> nets = {IPNetwork::create("10.9.8.7/8"), IPNetwork::create("2001:db8::/32"),
                                       IPNetwork::create("192.0.2.1")};
  struct Case {
    const char* host;
    bool inside;
  };
  const Case cases[] = {
      {"10.1.2.3", true},     {"11.0.0.1", false},    {"::ffff:10.0.0.1", true}, {"2001:db8:1::1", true},
      {"2001:db9::1", false}, {"192.0.2.1", true},    {"192.0.2.2", false},      {"localhost", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_in_network(c.host, nets), c.inside) << c.host;
  EXPECT_TRUE(is_in_network("8.8.8.8", {IPNetwork::create("0.0.0.0/0")}));
  // The families do not mix: even a /0 IPv4 network does not hold an IPv6 address.
  EXPECT_FALSE(is_in_network("::1", {IPNetwork::create("0.0.0.0/0")}));
  // The prefix may not exceed the address width (32 or 128 bits), and a mapped address with a
  // prefix is refused.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/a", "x/8", "::ffff:10.0.0.0/104"}) {
    EXPECT_THROW(IPNetwork::create(bad), ValueError) << bad;
  }

  bytes32 id;
  const std::set<std::string> trusted = {bytes32(Bytes(32, 0xab)).to_string()};
  EXPECT_TRUE(is_trusted_peer("127.0.0.1", id, {}, false));
  EXPECT_FALSE(is_trusted_peer("127.0.0.1", id, {}, true));  // testing: localhost is not enough
  EXPECT_FALSE(is_trusted_peer("10.0.0.1", id, {}, false));
  // A listed node id is enough for any host here, even with the testing flag on.
  EXPECT_TRUE(is_trusted_peer("10.0.0.1", bytes32(Bytes(32, 0xab)), trusted, true));
}

TEST(Network, ResolveTakesAddressesAsTheyAre) {
  boost::asio::io_context io{1};
  std::vector<std::string> got;
  // The pointer is a parameter because parameters are copied into the coroutine frame, while
  // captures would stay in the closure object.
  auto body = [](std::vector<std::string>* got) -> async::Task<void> {
    for (const char* host : {"::1", "127.0.0.1", "::ffff:127.0.0.1"}) {
      auto r = resolve(host, false);
      const IPAddress a = co_await std::move(r);
      got->push_back(a.to_string());
    }
    // An IPv4 literal stays IPv4 even when the second argument is true.
    auto v6 = resolve("127.0.0.1", true);
    const IPAddress a = co_await std::move(v6);
    got->push_back(a.to_string());
  };
  boost::asio::co_spawn(io, body(&got), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"::1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}));
}

}  // namespace
}  // namespace morv
