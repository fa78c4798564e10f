/*
 * Looks up a host name through the operating system's resolver, one address family per call, and
 * returns the addresses as text. A lookup runs one coroutine under a time limit. No records gives
 * an empty list, while a timeout or other resolver error throws std::runtime_error.
 */
#include "morv/discovery/dns_resolver.hpp"

#include <set>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morv/async/timeout.hpp"
#include "morv/server/network.hpp"

namespace morv::discovery {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// `name` is taken by value so the coroutine frame owns it across the suspension; the error text
// still reads it afterwards.
async::Task<std::vector<std::string>> resolve_family(std::string name, bool ipv6) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // `address_configured` limits answers to families this machine has a non-loopback address for.
  // The empty service leaves the port 0, and only the address is used.
  auto [ec, results] = co_await resolver.async_resolve(ipv6 ? tcp::v6() : tcp::v4(), name, "",
                                                       tcp::resolver::address_configured, async::use_nothrow);
  std::vector<std::string> out;
  // A name without records of the family is an empty answer.
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) co_return out;
  if (ec) throw std::runtime_error(fmt::format("DNS lookup of {} failed: {}", name, ec.message()));
  // The set drops repeats while `out` keeps the resolver's order.
  std::set<std::string> seen;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (address.is_v6() != ipv6) continue;
    const auto parsed = IPAddress::parse(address.to_string());
    if (parsed && seen.insert(parsed->to_string()).second) out.push_back(parsed->to_string());
  }
  co_return out;
}

class SystemResolver final : public DnsResolver {
 public:
  async::Task<std::vector<std::string>> lookup(std::string name, bool ipv6,
                                               std::chrono::milliseconds timeout) override {
    auto task = async::with_timeout(resolve_family(name, ipv6), timeout);
    auto result = co_await std::move(task);
    // No value means time ran out; an empty list is still a value and is returned.
    if (!result) throw std::runtime_error(fmt::format("DNS lookup of {} timed out", name));
    co_return std::move(*result);
  }
};

}  // namespace

std::unique_ptr<DnsResolver> make_system_resolver() { return std::make_unique<SystemResolver>(); }

}  // namespace morv::discovery
