#include "morv/discovery/dns_resolver.hpp"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <sys/select.h>

#include <mutex>
#include <stdexcept>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "morv/async/run_blocking.hpp"

namespace morv::discovery {

namespace {

std::once_flag g_ares_init;

struct LookupResult {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

void on_host(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* r = static_cast<LookupResult*>(arg);
  r->done = true;
  r->status = status;
  if (status != ARES_SUCCESS || host == nullptr) return;
  char text[INET6_ADDRSTRLEN];
  for (char** a = host->h_addr_list; a && *a; ++a) {
    if (inet_ntop(host->h_addrtype, *a, text, sizeof text)) r->addresses.emplace_back(text);
  }
}

// One lookup on a channel of its own, driven by select until it ends or
// the time is up.
std::vector<std::string> blocking_lookup(const std::string& servers, const std::string& name, bool ipv6,
                                         std::chrono::milliseconds timeout) {
  std::call_once(g_ares_init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_channel channel = nullptr;
  ares_options options{};
  options.timeout = static_cast<int>(std::min<std::int64_t>(timeout.count(), 5000));
  options.tries = 2;
  int rc = ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) throw std::runtime_error(fmt::format("c-ares: {}", ares_strerror(rc)));
  struct Close {
    ares_channel c;
    ~Close() { ares_destroy(c); }
  } closer{channel};
  if (!servers.empty()) {
    rc = ares_set_servers_ports_csv(channel, servers.c_str());
    if (rc != ARES_SUCCESS) throw std::runtime_error(fmt::format("c-ares servers: {}", ares_strerror(rc)));
  }
  LookupResult result;
  ares_gethostbyname(channel, name.c_str(), ipv6 ? AF_INET6 : AF_INET, on_host, &result);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!result.done) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      ares_cancel(channel);
      throw std::runtime_error(fmt::format("DNS lookup of {} timed out", name));
    }
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    const int nfds = ares_fds(channel, &readers, &writers);
    timeval max_wait{0, 100'000};
    timeval tv;
    timeval* wait = ares_timeout(channel, &max_wait, &tv);
    select(nfds, &readers, &writers, nullptr, wait);
    ares_process(channel, &readers, &writers);
  }
  // A name without records of the type asked for is an empty answer.
  if (result.status == ARES_ENODATA) return {};
  if (result.status != ARES_SUCCESS) {
    throw std::runtime_error(fmt::format("DNS lookup of {} failed: {}", name, ares_strerror(result.status)));
  }
  return result.addresses;
}

class CaresResolver final : public DnsResolver {
 public:
  explicit CaresResolver(std::string servers) : servers_(std::move(servers)) {}
  ~CaresResolver() override { pool_.join(); }

  async::Task<std::vector<std::string>> lookup(std::string name, bool ipv6,
                                               std::chrono::milliseconds timeout) override {
    auto work = [servers = servers_, name, ipv6, timeout] { return blocking_lookup(servers, name, ipv6, timeout); };
    auto result = co_await async::run_blocking(pool_, std::move(work));
    co_return result;
  }

 private:
  std::string servers_;
  boost::asio::thread_pool pool_{1};
};

}  // namespace

std::unique_ptr<DnsResolver> make_cares_resolver(std::vector<std::string> servers) {
  std::string csv;
  for (const auto& s : servers) csv += (csv.empty() ? "" : ",") + s;
  return std::make_unique<CaresResolver>(std::move(csv));
}

}  // namespace morv::discovery
