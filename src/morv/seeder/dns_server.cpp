/*
 * Answers DNS queries over UDP from two in-memory address lists, one IPv4 and one IPv6, which a
 * background loop refills from a SQLite table. A datagram passes from the receive loop through
 * answer(), which builds the reply bytes, into the outgoing queue that the send loop drains to the
 * same socket. The reload and receive loops share the lists and their rotation positions without a
 * lock, so both must run on one single-threaded executor; the database read alone moves to a pool
 * thread. start() binds before it spawns the loops, and stop() comes before waiting in
 * wait_closed().
 */
#include "morv/seeder/dns_server.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morv/async/run_blocking.hpp"
#include "morv/async/timeout.hpp"
#include "morv/seeder/dns_message.hpp"
#include "morv/server/network.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::seeder {

namespace asio = boost::asio;
using asio::ip::udp;
using async::Task;

namespace {

const Logger& log() {
  static const Logger l("morv.seeder.dns_server");
  return l;
}

// With the default unit of 60,000 ms the pauses between reloads are 1, 2, 3 minutes and so on,
// then stay at 15.
constexpr int kMaxReloadUnits = 15;
// Ten minutes for SQLite to wait on a locked database. The wait holds the pool thread, so queries
// are still answered meanwhile.
constexpr int kBusyTimeoutMs = 600'000;
// Answers: 32 addresses for A, AAAA and other questions, 16 + 16 for ANY.
constexpr std::size_t kAnswerCount = 32;
constexpr std::size_t kAnyCount = 16;
constexpr std::uint16_t kMxPreference = 10;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "Seeder.Example.com" and "seeder.example.com." both become "seeder.example.com.", and an empty
// name becomes ".". answer() compares lower-cased question names with these strings directly, so
// configured names must have this form.
std::string fqdn(std::string name) {
  if (name.empty() || name.back() != '.') name.push_back('.');
  return lower(name);
}

}  // namespace

DnsServerConfig read_dns_server_config(const std::filesystem::path& root, const YAML::Node& section) {
  DnsServerConfig c;
  // An absolute crawler_db_path replaces root entirely, as std::filesystem's operator/ does.
  c.crawler_db_path = root / config_get<std::string>(section, "crawler_db_path", "crawler.db");
  c.domain_name = fqdn(config_require<std::string>(section, "domain_name"));
  c.nameserver = fqdn(config_require<std::string>(section, "nameserver"));
  c.ttl = config_require<std::uint32_t>(section, "ttl");
  const YAML::Node soa = section["soa"];
  c.soa_rname = fqdn(config_require<std::string>(soa, "rname"));
  c.soa_serial = config_require<std::uint32_t>(soa, "serial_number");
  c.soa_refresh = config_require<std::uint32_t>(soa, "refresh");
  c.soa_retry = config_require<std::uint32_t>(soa, "retry");
  c.soa_expire = config_require<std::uint32_t>(soa, "expire");
  c.soa_minimum = config_require<std::uint32_t>(soa, "minimum");
  c.dns_host = config_get<std::string>(section, "dns_host", "::");
  c.dns_port = config_get<std::uint16_t>(section, "dns_port", 53);
  c.dns_rate_limit = config_get<std::uint32_t>(section, "dns_rate_limit", 20);
  return c;
}

struct DnsServer::Impl {
  Impl(async::Executor ex) : socket(ex) {}
  udp::socket socket;
  // One thread, so database reads run one after another and never on the loop.
  asio::thread_pool pool{1};
  async::Queue<std::pair<udp::endpoint, std::vector<std::uint8_t>>> outgoing;
  DnsRecord soa, ns, mx, www, localhost_a;  // owned by the domain (the answer sets the owner)
  // Waits for a read still running in the pool, so destroying the server can take as long as that
  // read.
  ~Impl() { pool.join(); }
};

// Builds the fixed records once, since their data depends on the configuration alone; answer()
// copies them into replies.
DnsServer::DnsServer(async::Executor ex, DnsServerConfig config, const async::Clock& clock, std::uint64_t seed)
    : ex_(ex), config_(std::move(config)), clock_(clock), rng_(seed), impl_(std::make_unique<Impl>(ex)) {
  const std::string& d = config_.domain_name;
  const auto ttl = config_.ttl;
  impl_->soa = DnsRecord{d, dns::SOA, dns::CLASS_IN, ttl,
                         soa_rdata(config_.nameserver, config_.soa_rname, config_.soa_serial, config_.soa_refresh,
                                   config_.soa_retry, config_.soa_expire, config_.soa_minimum)};
  impl_->ns = DnsRecord{d, dns::NS, dns::CLASS_IN, ttl, name_rdata(config_.nameserver)};
  impl_->mx = DnsRecord{d, dns::MX, dns::CLASS_IN, ttl, mx_rdata(kMxPreference, "mail." + d)};
  impl_->www = DnsRecord{d, dns::CNAME, dns::CLASS_IN, ttl, name_rdata(d)};
  impl_->localhost_a = DnsRecord{d, dns::A, dns::CLASS_IN, ttl, {127, 0, 0, 1}};
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
DnsServer::~DnsServer() = default;

// Gives the port actually bound, which matters when dns_port is 0 and the system picks one; 0
// means there is no local endpoint, as before start().
std::uint16_t DnsServer::port() const {
  boost::system::error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void DnsServer::start() {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(config_.dns_host, ec);
  if (ec) throw std::runtime_error(fmt::format("dns_host '{}' is no address", config_.dns_host));
  auto bind = [&](const asio::ip::address& a) {
    boost::system::error_code e;
    // Closing first lets the lambda run a second time for the IPv4 attempt, since opening an
    // already open socket is an error.
    impl_->socket.close(e);
    impl_->socket.open(a.is_v6() ? udp::v6() : udp::v4(), e);
    if (e) return e;
    // Must come before bind. IPv4 senders then appear as mapped IPv6 addresses, which
    // receive_loop() unwraps.
    if (a.is_v6()) impl_->socket.set_option(asio::ip::v6_only(false), e);
    impl_->socket.bind(udp::endpoint(a, config_.dns_port), e);
    return e;
  };
  ec = bind(address);
  // Only the wildcard "::" falls back to IPv4; a specific IPv6 address that cannot be bound is an
  // error.
  if (ec && address.is_v6() && address.is_unspecified()) {
    // A host without IPv6 still serves IPv4.
    log().warning("Cannot bind [::]:{} ({}); serving IPv4 only", config_.dns_port, ec.message());
    ec = bind(asio::ip::address_v4::any());
  }
  if (ec) {
    throw std::runtime_error(fmt::format("cannot bind UDP {}:{}: {}", config_.dns_host, config_.dns_port, ec.message()));
  }
  tasks_.spawn(ex_, "dns reload", reload_loop());
  tasks_.spawn(ex_, "dns receive", receive_loop());
  tasks_.spawn(ex_, "dns send", send_loop());
}

void DnsServer::stop() {
  impl_->outgoing.close();
  tasks_.cancel_all();
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

Task<void> DnsServer::wait_closed() { co_await tasks_.wait_all(); }

void DnsServer::set_peers(std::vector<std::string> addresses) {
  // A fresh order on each reload varies which addresses are handed out first. Strings that do not
  // parse are dropped, and the rotation restarts because old positions mean nothing in the new
  // order.
  std::shuffle(addresses.begin(), addresses.end(), rng_);
  v4_.clear();
  v6_.clear();
  for (auto& a : addresses) {
    auto parsed = IPAddress::parse(a);
    if (!parsed) continue;
    (parsed->is_v4() ? v4_ : v6_).push_back(parsed->to_string());
  }
  pointer_v4_ = 0;
  pointer_v6_ = 0;
}

Task<void> DnsServer::reload_peers() {
  std::exception_ptr failure;
  try {
    // The path is captured by value and the connection is opened inside, so the pool thread
    // touches no member of the server.
    auto read = [path = config_.crawler_db_path.string()] {
      SqliteConnection db(path);
      db.execute(fmt::format("PRAGMA busy_timeout={}", kBusyTimeoutMs));
      std::vector<std::string> out;
      for (const auto& row : db.fetch_all("SELECT * from good_peers")) {
        // Only the first column counts, and only when it holds text; other rows are skipped.
        if (row.size() > 0 && std::holds_alternative<std::string>(row[0])) out.push_back(row.get_text(0));
      }
      return out;
    };
    std::vector<std::string> peers = co_await async::run_blocking(impl_->pool, std::move(read));
    // Reached only after the whole read succeeded, so a failure halfway leaves the old lists in
    // use.
    set_peers(std::move(peers));
    log().error("Number of reliable peers discovered in dns server: IPv4 count - {} IPv6 count - {}", v4_.size(),
                v6_.size());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation has to travel on to end reload_loop(); any other failure is logged and the loop
    // tries again after its next pause.
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    const std::string text = async::describe_exception(failure);
    log().error("Exception: {}. Traceback: {}", text, text);
  }
}

Task<void> DnsServer::reload_loop() {
  // The first read happens at once. The pause grows with each round, whether or not the read
  // worked.
  for (int n = 1;; n = std::min(n + 1, kMaxReloadUnits)) {
    co_await reload_peers();
    co_await async::sleep(config_.reload_unit * n);
  }
}

std::pair<std::vector<std::string>, std::vector<std::string>> DnsServer::get_peers_to_respond(std::size_t v4,
                                                                                             std::size_t v6) {
  auto take = [](const std::vector<std::string>& list, std::size_t& pointer, std::size_t count) {
    std::vector<std::string> out;
    if (count == 0 || list.empty()) return out;
    // A list that fits is returned whole and its position stays put.
    if (list.size() <= count) return list;
    // With 40 addresses, position 20 and count 32, this takes indexes 20 to 39, then 0 to 11, and
    // the position becomes 52 % 40 = 12.
    for (std::size_t i = 0; i < count; ++i) out.push_back(list[(pointer + i) % list.size()]);
    pointer = (pointer + count) % list.size();
    return out;
  };
  auto a = take(v4_, pointer_v4_, v4);
  auto b = take(v6_, pointer_v6_, v6);
  return {std::move(a), std::move(b)};
}

bool DnsServer::allowed_by_rate_limit(const std::string& source) {
  // Whole seconds form fixed windows: with a limit of 20, the 21st answer to a source within one
  // second is refused, and the count restarts in the next.
  const double second = std::floor(clock_.unix_now());
  // Keeps the map from growing with every source ever seen. Entries of the current second stay, as
  // their counts are still in force.
  if (answered_.size() > 10000) {
    std::erase_if(answered_, [second](const auto& e) { return e.second.first < second; });
  }
  auto& [at, count] = answered_[source];
  if (at != second) {
    at = second;
    count = 0;
  }
  if (count >= config_.dns_rate_limit) return false;
  ++count;
  return true;
}

std::optional<std::vector<std::uint8_t>> DnsServer::answer(std::span<const std::uint8_t> data,
                                                           const std::string& source) {
  try {
    const DnsMessage query = parse_dns_message(data);
    // Responses are ignored, so two servers cannot keep answering each other.
    if ((query.flags & dns::FLAG_QR) || query.questions.size() != 1) return std::nullopt;
    const DnsQuestion& question = query.questions[0];
    const std::uint16_t qtype = question.type;
    const bool any = qtype == dns::ANY;
    // Every type other than AAAA and ANY, MX and SOA included, looks for IPv4 candidates.
    std::size_t want_v4 = kAnswerCount;
    std::size_t want_v6 = 0;
    if (qtype == dns::AAAA) {
      want_v4 = 0;
      want_v6 = kAnswerCount;
    } else if (any) {
      want_v4 = kAnyCount;
      want_v6 = kAnyCount;
    }
    // Look at the candidates without moving the rotation: it moves by what
    // is sent.
    const std::size_t p4 = pointer_v4_;
    const std::size_t p6 = pointer_v6_;
    auto [v4, v6] = get_peers_to_respond(want_v4, want_v6);
    pointer_v4_ = p4;
    pointer_v6_ = p6;
    // Without a candidate of the wanted family there is no reply at all. Checking this first means
    // such a query does not use up the source's allowance.
    if (v4.empty() && v6.empty()) return std::nullopt;
    if (!allowed_by_rate_limit(source)) return std::nullopt;

    std::size_t limit = kClassicUdpSize;
    // An offer of 4096 gives 1232 and an offer of 100 gives 512. ANY stays at 512 whatever is
    // offered.
    if (query.edns_udp_size && !any) {
      limit = std::clamp<std::size_t>(*query.edns_udp_size, kClassicUdpSize, kMaxUdpSize);
    }
    DnsMessage reply;
    reply.id = query.id;
    reply.flags = static_cast<std::uint16_t>(dns::FLAG_QR | dns::FLAG_AA | dns::FLAG_RA | (query.flags & dns::FLAG_RD));
    if (query.edns_udp_size) reply.edns_udp_size = static_cast<std::uint16_t>(kMaxUdpSize);
    reply.questions.push_back(question);

    const std::string q = lower_name(question.name);
    const std::string& d = config_.domain_name;
    std::size_t sent_v4 = 0;
    std::size_t sent_v6 = 0;
    // The leading dot keeps "xseeder.example.com." from matching "seeder.example.com.". A name
    // outside the domain still gets a reply, with the question but no records.
    if (q == d || (q.size() > d.size() && q.ends_with("." + d))) {
      auto answer_rr = [&](DnsRecord rr) {
        // The owner is the name as asked, letter case included, not the lower-cased copy used for
        // matching.
        rr.name = question.name;
        reply.answers.push_back(std::move(rr));
      };
      auto wanted = [&](std::uint16_t t) {
        // ANY is answered with addresses only, leaving out the MX, SOA and NS records.
        if (any) return t == dns::A || t == dns::AAAA;
        return t == qtype;
      };
      reply.authority.push_back(impl_->soa);
      reply.additional.push_back(impl_->ns);
      if (q == d) {
        if (wanted(dns::MX)) answer_rr(impl_->mx);
        if (wanted(dns::SOA)) answer_rr(impl_->soa);
        if (wanted(dns::NS)) answer_rr(impl_->ns);
        // Address records, then as many dropped from the end as the
        // asker's size needs.
        auto add_addresses = [&](const std::vector<std::string>& list, std::uint16_t t, std::size_t& sent) {
          if (!wanted(t)) return;
          for (const auto& ip : list) {
            auto address = IPAddress::parse(ip);
            if (!address) continue;
            const auto packed = address->packed();
            answer_rr(DnsRecord{d, t, dns::CLASS_IN, config_.ttl, {packed.begin(), packed.end()}});
            ++sent;
          }
        };
        add_addresses(v4, dns::A, sent_v4);
        add_addresses(v6, dns::AAAA, sent_v6);
        // Addresses were appended last, so popping from the back removes nothing else, and for ANY
        // the IPv6 ones go first. The size is measured again each time because name compression
        // affects it. With the owner compressed to a two-byte pointer an A record takes 16 bytes,
        // so 32 of them alone would fill 512.
        while (sent_v4 + sent_v6 > 0 && encode_dns_message(reply).size() > limit) {
          --(reply.answers.back().type == dns::AAAA ? sent_v6 : sent_v4);
          reply.answers.pop_back();
        }
      } else if (q == "ns1." + d || q == "ns2." + d || q == "mail." + d) {
        if (wanted(dns::A)) answer_rr(impl_->localhost_a);
      } else if (q == "www." + d) {
        if (wanted(dns::CNAME)) answer_rr(impl_->www);
      }
    }
    // The rotation moves by the addresses the question asked for (what was
    // left out for size is offered next time).
    const bool addresses_asked = q == d && (qtype == dns::A || qtype == dns::AAAA || any);
    // If 32 candidates were found and 25 fitted, the position moves by 25 and the next reply
    // starts with the 7 left out. Other questions move it by the full candidate count.
    const std::size_t advance_v4 = addresses_asked ? sent_v4 : std::min(want_v4, v4.size());
    const std::size_t advance_v6 = addresses_asked ? sent_v6 : std::min(want_v6, v6.size());
    // A list no longer than the wanted count was offered whole and needs no rotation; the test
    // also prevents a modulo by zero for an empty list.
    if (v4_.size() > want_v4) pointer_v4_ = (pointer_v4_ + advance_v4) % v4_.size();
    if (v6_.size() > want_v6) pointer_v6_ = (pointer_v6_ + advance_v6) % v6_.size();
    return encode_dns_message(reply);
  } catch (const ValueError& e) {
    // Malformed input ends here, so one bad datagram cannot stop receive_loop().
    log().info("Refused a DNS message from {}: {}", source, e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    log().error("Exception: {}. Traceback: {}", e.what(), e.what());
    return std::nullopt;
  }
}

Task<void> DnsServer::receive_loop() {
  // Large enough for any ordinary UDP datagram, so none is cut short before parsing.
  std::vector<std::uint8_t> buf(65535);
  while (true) {
    udp::endpoint from;
    auto [ec, n] = co_await impl_->socket.async_receive_from(asio::buffer(buf), from, async::use_nothrow);
    if (ec == asio::error::operation_aborted || !impl_->socket.is_open()) co_return;
    if (ec) continue;
    auto address = from.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    auto reply = answer(std::span<const std::uint8_t>(buf.data(), n), address.to_string());
    if (reply) impl_->outgoing.push({from, std::move(*reply)});
  }
}

Task<void> DnsServer::send_loop() {
  while (true) {
    auto next = co_await impl_->outgoing.pop();
    if (!next) co_return;
    // One send at a time; `next` owns the bytes until the send has finished.
    auto [ec, n] = co_await impl_->socket.async_send_to(asio::buffer(next->second), next->first, async::use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) log().error("Exception sending a DNS answer: {}", ec.message());
  }
}

}  // namespace morv::seeder
