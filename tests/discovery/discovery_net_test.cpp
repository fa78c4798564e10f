// Node discovery over real TLS links on loopback: three full nodes with
// empty address books find one another through an introducer and a DNS
// stand-in; the bootstrap order of seeders and introducer; the introducer's
// vetting and answers; the rules for received addresses.
#include "morv/discovery/node_discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "morv/async/timeout.hpp"
#include "morv/discovery/peers_file.hpp"
#include "morv/introducer/introducer.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/ssl/certificates.hpp"
#include "support/signed_cert_pairs.hpp"
#include "support/temp_dir.hpp"

namespace morv::discovery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::Task;
using K = ProtocolMessageTypes;

const morv::testing::SignedCertPairs& certs() { return morv::testing::signed_cert_pairs(); }

std::shared_ptr<MorvServer> make_server(async::Executor ex, NodeType type, int cert, std::shared_ptr<PeerApi> api,
                                        const ApiTable* table, std::optional<std::string> local_address,
                                        MorvServer::ConnectionCallback on_connect = {}) {
  MorvServer::Options o;
  o.local_type = type;
  o.network_id = "testnet0";
  o.api = std::move(api);
  o.api_table = table;
  o.private_ca = o.network_ca = certs().ca;
  o.public_cert = certs().pairs.at(cert);
  o.check_permissions = false;
  o.local_address = std::move(local_address);
  o.on_connect = std::move(on_connect);
  return MorvServer::create(std::move(ex), std::move(o));
}

// The part of a full node's peer API that discovery needs.
struct DiscoveryNodeApi : PeerApi {
  async::Executor ex;
  FullNodePeers* peers = nullptr;

  Task<std::optional<Message>> request_peers(RequestPeers, std::shared_ptr<WSMorvConnection> peer) {
    if (!peer->peer_server_port()) co_return std::nullopt;
    co_return peers->request_peers(PeerInfo(peer->peer_host(), std::int64_t{*peer->peer_server_port()}));
  }
  Task<std::optional<Message>> respond_peers(RespondPeers r, std::shared_ptr<WSMorvConnection> peer) {
    if (peer->peer_server_port()) {
      peers->add_peers(r.peer_list, PeerInfo(peer->peer_host(), std::int64_t{*peer->peer_server_port()}), true);
    }
    co_return std::nullopt;
  }
  Task<std::optional<Message>> respond_peers_introducer(RespondPeersIntroducer r,
                                                        std::shared_ptr<WSMorvConnection> peer) {
    peers->add_peers(r.peer_list, std::nullopt, false);
    async::spawn_logged(ex, "close introducer link", peer->close());
    co_return std::nullopt;
  }
};

const ApiTable& node_table() {
  static const ApiTable t = [] {
    ApiTable t;
    t.add<K::request_peers, &DiscoveryNodeApi::request_peers>({.peer_required = true});
    t.add<K::respond_peers, &DiscoveryNodeApi::respond_peers>({.peer_required = true});
    t.add<K::respond_peers_introducer, &DiscoveryNodeApi::respond_peers_introducer>({.peer_required = true});
    return t;
  }();
  return t;
}

// The DNS as discovery sees it: every A question is answered with the given
// addresses, AAAA questions with none. Records what it was asked.
class DnsStandIn : public DnsResolver {
 public:
  explicit DnsStandIn(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
  Task<std::vector<std::string>> lookup(std::string name, bool ipv6, std::chrono::milliseconds) override {
    asked.push_back(name + (ipv6 ? " AAAA" : " A"));
    co_return ipv6 ? std::vector<std::string>{} : addresses_;
  }
  std::vector<std::string> asked;

 private:
  std::vector<std::string> addresses_;
};

struct TestNode {
  std::string ip;
  std::shared_ptr<DiscoveryNodeApi> api;
  std::shared_ptr<MorvServer> server;
  std::unique_ptr<FullNodePeers> peers;
};

struct TestIntroducer {
  std::shared_ptr<introducer::Introducer> node;
  std::shared_ptr<MorvServer> server;
};

TestIntroducer make_introducer(async::Executor ex, int cert, std::vector<std::string>* events = nullptr) {
  TestIntroducer i;
  i.node = std::make_shared<introducer::Introducer>(ex, 20, 6000,
                                                    introducer::IntroducerOptions{.vetting_interval = 200ms});
  auto api = std::make_shared<introducer::IntroducerAPI>(i.node);
  MorvServer::ConnectionCallback record;
  if (events) record = [events](const MorvServer::Connection&) { events->push_back("introducer"); };
  i.server = make_server(ex, NodeType::INTRODUCER, cert, api, &introducer::IntroducerAPI::table(), std::nullopt,
                         std::move(record));
  i.node->set_server(*i.server);
  return i;
}

DiscoveryOptions fast_options(std::shared_ptr<DnsResolver> dns) {
  DiscoveryOptions o;
  o.backoff_start = 200ms;
  o.introducer_wait = 300ms;
  o.dns_timeout = 2s;
  o.allow_private_subnets = true;
  o.dns_resolver = std::move(dns);
  return o;
}

TestNode make_node(async::Executor ex, const std::filesystem::path& root, const std::string& ip, int cert,
                   DiscoveryConfig config, DiscoveryOptions options) {
  TestNode n;
  n.ip = ip;
  n.api = std::make_shared<DiscoveryNodeApi>();
  n.api->ex = ex;
  auto* api = n.api.get();
  n.server = make_server(ex, NodeType::FULL_NODE, cert, n.api, &node_table(), ip,
                         [api](const MorvServer::Connection& c) { api->peers->on_connect(c); });
  PeerStoreResolver resolver(root / ip, YAML::Node(YAML::NodeType::Map), "testnet0", "peers_file_path",
                             "peer_db_path", "db/peers.dat");
  n.peers = std::make_unique<FullNodePeers>(ex, n.server, std::move(resolver), std::move(config), std::move(options));
  n.api->peers = n.peers.get();
  return n;
}

// Whether `a` has a link to `b` (either direction; inbound links show the
// dialer's own loopback address).
bool linked(const TestNode& a, const TestNode& b) {
  for (const auto& c : a.server->get_connections(NodeType::FULL_NODE)) {
    if (c->peer_host() == b.ip) return true;
  }
  return false;
}

Task<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) co_await async::sleep(50ms);
  co_return done();
}

void run(std::function<Task<void>(async::Executor)> body, std::chrono::seconds limit = 90s) {
  certs();
  asio::io_context io{1};
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  io.run_for(limit);
  ASSERT_TRUE(finished) << "the test did not finish in time";
  if (error) std::rethrow_exception(error);
}

Task<void> three_nodes(async::Executor ex, const std::filesystem::path* root) {
  TestIntroducer intro = make_introducer(ex, 0);
  co_await intro.server->start(true, false);
  co_await intro.node->start();
  const UnresolvedPeerInfo introducer_at{"127.0.0.1", uint16(intro.server->port())};

  // A and B know only the introducer; C asks the DNS stand-in, which names A.
  std::vector<TestNode> nodes;
  for (int i = 0; i < 2; ++i) {
    DiscoveryConfig config{.target_outbound_count = 2, .introducer_info = introducer_at, .peer_connect_interval = 0.5};
    nodes.push_back(make_node(ex, *root, fmt::format("127.{}.0.1", 2 + i), 1 + i, config, fast_options(nullptr)));
    co_await nodes.back().server->start(true, false);
  }
  auto dns = std::make_shared<DnsStandIn>(std::vector<std::string>{nodes[0].ip});
  std::shared_ptr<DnsResolver> resolver = dns;
  DiscoveryConfig c_config{.target_outbound_count = 2,
                           .introducer_info = introducer_at,
                           .dns_servers = {"seeder.test"},
                           .peer_connect_interval = 0.5,
                           .default_port = nodes[0].server->port()};
  nodes.push_back(make_node(ex, *root, "127.4.0.1", 3, c_config, fast_options(resolver)));
  co_await nodes.back().server->start(true, false);
  for (auto& n : nodes) co_await n.peers->start();

  std::function<bool()> all_linked = [&] {
    for (const auto& a : nodes)
      for (const auto& b : nodes)
        if (&a != &b && !linked(a, b)) return false;
    return true;
  };
  auto waiting = eventually(all_linked, 60s);
  const bool ok = co_await std::move(waiting);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(dns->asked.empty());
  // Every node's book now holds the other two; A and B, which knew only the
  // introducer, were recorded and vetted by it.
  for (const auto& n : nodes) EXPECT_GE(n.peers->address_manager()->size(), 2u) << n.ip;
  int vetted = 0;
  for (const auto* p : intro.node->peers()->get_peers()) vetted += p->vetted > 0;
  EXPECT_GE(vetted, 1);
  EXPECT_GE(intro.node->peers()->size(), 2u);

  for (auto& n : nodes) co_await n.peers->close();
  intro.node->close();
  co_await intro.node->await_closed();
  for (auto& n : nodes) n.server->close_all();
  intro.server->close_all();
  for (auto& n : nodes) co_await n.server->await_closed();
  co_await intro.server->await_closed();
  // Closing saved nothing yet, but a saved book loads back whole.
  auto guard = co_await nodes[2].peers->address_manager()->lock().lock();
  co_await serialize(*nodes[2].peers->address_manager(), nodes[2].peers->peers_file_path());
  EXPECT_EQ(create_address_manager(nodes[2].peers->peers_file_path())->size(),
            nodes[2].peers->address_manager()->size());
}

TEST(DiscoveryNetTest, ThreeNodesFindOneAnotherThroughIntroducerAndDns) {
  morv::testing::TempDir root;
  const std::filesystem::path path = root.path();
  run([&path](async::Executor ex) { return three_nodes(ex, &path); });
}

// Seeders are asked in turn (A then AAAA each), then the introducer, then
// the seeders again, while the book stays empty.
class RecordingResolver : public DnsResolver {
 public:
  explicit RecordingResolver(std::vector<std::string>* events) : events_(events) {}
  Task<std::vector<std::string>> lookup(std::string name, bool ipv6, std::chrono::milliseconds) override {
    events_->push_back(name + (ipv6 ? " AAAA" : " A"));
    co_return std::vector<std::string>{};
  }

 private:
  std::vector<std::string>* events_;
};

Task<void> bootstrap_order(async::Executor ex, const std::filesystem::path* root, std::vector<std::string>* events) {
  TestIntroducer intro = make_introducer(ex, 0, events);
  co_await intro.server->start(true, false);
  DiscoveryConfig config{.target_outbound_count = 2,
                         .introducer_info = UnresolvedPeerInfo{"127.0.0.1", uint16(intro.server->port())},
                         .dns_servers = {"one.test", "two.test"},
                         .peer_connect_interval = 0.5,
                         .default_port = 8444};
  DiscoveryOptions options = fast_options(std::make_shared<RecordingResolver>(events));
  options.backoff_start = 50ms;
  options.introducer_wait = 50ms;
  TestNode n = make_node(ex, *root, "127.0.0.2", 1, config, options);
  co_await n.server->start(true, false);
  co_await n.peers->start();
  std::function<bool()> enough = [events] { return events->size() >= 9; };
  auto waiting = eventually(enough, 20s);
  co_await std::move(waiting);
  co_await n.peers->close();
  n.server->close_all();
  intro.server->close_all();
  co_await n.server->await_closed();
  co_await intro.server->await_closed();
}

TEST(DiscoveryNetTest, BootstrapAsksSeedersInTurnThenTheIntroducer) {
  morv::testing::TempDir root;
  const std::filesystem::path path = root.path();
  std::vector<std::string> events;
  run([&](async::Executor ex) { return bootstrap_order(ex, &path, &events); }, 30s);
  ASSERT_GE(events.size(), 9u);
  // The seeder list is shuffled once: whichever comes first stays first.
  const std::string first = events[0].substr(0, events[0].find(' '));
  const std::string second = first == "one.test" ? "two.test" : "one.test";
  const std::vector<std::string> cycle = {first + " A", first + " AAAA", second + " A", second + " AAAA", "introducer"};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(events[i], cycle[i % 5]) << i;
}

server::VettedPeer* find_vetted(server::IntroducerPeers& table, const std::string& host) {
  for (auto* p : table.get_peers()) {
    if (p->host == host) return p;
  }
  return nullptr;
}

std::vector<TimestampedPeerInfo> numbered_addresses(int count, int first, std::uint64_t ts) {
  std::vector<TimestampedPeerInfo> out;
  for (int i = 0; i < count; ++i) {
    const int k = first + i;
    out.push_back(TimestampedPeerInfo{fmt::format("{}.{}.{}.1", 20 + k / 60000, k / 250 % 240, k % 250), uint16(8444),
                                      uint64(ts)});
  }
  return out;
}

// The introducer's vetting by plain TCP connections and its answers, on a
// manual clock: a listening port and a closed one.
Task<void> vetting(async::Executor ex) {
  async::ManualClock clock(1'000'000);
  auto node = std::make_shared<introducer::Introducer>(
      ex, 2, 6000, introducer::IntroducerOptions{.probe_timeout = 2s, .clock = &clock});
  MorvServer::Options o;
  o.local_type = NodeType::INTRODUCER;
  o.network_id = "testnet0";
  o.private_ca = o.network_ca = certs().ca;
  o.public_cert = certs().pairs.at(0);
  o.check_permissions = false;
  o.clock = &clock;
  auto server = MorvServer::create(ex, std::move(o));
  node->set_server(*server);
  server::IntroducerPeers& table = *node->peers();

  asio::ip::tcp::acceptor open_port(ex, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  std::uint16_t closed_port;
  {
    asio::ip::tcp::acceptor a(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  const std::uint16_t up = open_port.local_endpoint().port();
  EXPECT_TRUE(table.add(PeerInfo("127.0.0.1", std::int64_t{up})));
  EXPECT_TRUE(table.add(PeerInfo("127.0.0.2", std::int64_t{closed_port})));
  EXPECT_TRUE(table.add(PeerInfo("127.0.0.3", std::int64_t{up})));
  EXPECT_FALSE(table.add(PeerInfo("127.0.0.9", std::int64_t{0})));
  EXPECT_FALSE(table.remove(server::VettedPeer{.host = "127.0.0.8", .port = 1}));
  auto entry = [&table](const std::string& host) { return find_vetted(table, host); };
  // Nothing vetted yet: nothing to send.
  EXPECT_TRUE(node->peers_to_send("127.0.0.5", 1)->empty());

  co_await node->vet_peers();
  EXPECT_EQ(entry("127.0.0.1")->vetted, 1);
  EXPECT_EQ(entry("127.0.0.2")->vetted, -1);
  // Vetted entries are not probed again within the hour; failing ones not
  // within 500 s.
  clock.advance(100);
  co_await node->vet_peers();
  EXPECT_EQ(entry("127.0.0.1")->vetted, 1);
  EXPECT_EQ(entry("127.0.0.2")->vetted, -1);
  // The answer: vetted only, never the asker itself, timestamps 0, at most
  // max_peers_to_send.
  auto sent = *node->peers_to_send("127.0.0.1", up);
  EXPECT_EQ(sent.size(), 1u);
  for (const auto& p : sent) {
    EXPECT_EQ(p.host, "127.0.0.3");
    EXPECT_EQ(p.timestamp, uint64(0));
  }
  EXPECT_EQ(node->peers_to_send("127.0.0.7", 1)->size(), 2u);

  // After the hour a vetted score starts again from 0; a score of 3 that
  // fails drops to -1 at once.
  entry("127.0.0.3")->vetted = 3;
  entry("127.0.0.3")->port = closed_port;
  entry("127.0.0.3")->vetted_timestamp = clock.unix_now();
  clock.advance(3601);
  co_await node->vet_peers();
  EXPECT_EQ(entry("127.0.0.1")->vetted, 1);
  EXPECT_EQ(entry("127.0.0.3")->vetted, -1);
  // Seven failures in a row remove an entry.
  for (int i = 0; i < 5; ++i) {
    clock.advance(501);
    co_await node->vet_peers();
  }
  EXPECT_EQ(entry("127.0.0.2"), nullptr);
  server::VettedPeer* third = entry("127.0.0.3");
  EXPECT_NE(third, nullptr);  // one failure behind
  if (third) { EXPECT_EQ(third->vetted, -6); }
  clock.advance(501);
  co_await node->vet_peers();
  EXPECT_EQ(entry("127.0.0.3"), nullptr);
  EXPECT_EQ(table.size(), 1u);
}

TEST(IntroducerTest, VettingScoresAndAnswers) {
  run([](async::Executor ex) { return vetting(ex); }, 60s);
}

// The rules for received addresses, on a manual clock.
Task<void> received_addresses(async::Executor ex, const std::filesystem::path* root) {
  async::ManualClock clock(1'700'000'000);
  DiscoveryOptions options = fast_options(nullptr);
  options.clock = &clock;
  TestNode n = make_node(ex, *root, "127.0.0.2", 1, DiscoveryConfig{.peer_connect_interval = 0.5}, options);
  co_await n.peers->start();
  AddressManager& am = *n.peers->address_manager();
  const std::uint64_t now = 1'700'000'000;
  // First into an empty book: the book places an address by a random key,
  // and in a full one a newcomer may find its place held and be dropped.
  // From a full node, an unknown time is stored as five days old less the
  // two-hour penalty; from an introducer or a seeder, as unknown (0).
  n.peers->add_peers({TimestampedPeerInfo{"9.9.9.9", uint16(8444), uint64(0)}}, PeerInfo("2.2.2.2", std::int64_t{1}),
                     true);
  const std::optional<ExtendedPeerInfo> unknown_time = am.find(PeerInfo("9.9.9.9", std::int64_t{8444}));
  EXPECT_TRUE(unknown_time);
  if (unknown_time) { EXPECT_EQ(unknown_time->timestamp, static_cast<std::int64_t>(now) - 5 * 86400 - 7200); }
  n.peers->add_peers({TimestampedPeerInfo{"9.9.9.8", uint16(8444), uint64(now)},
                      TimestampedPeerInfo{"not-an-address", uint16(8444), uint64(now)}},
                     std::nullopt, false);
  const std::optional<ExtendedPeerInfo> from_seeder = am.find(PeerInfo("9.9.9.8", std::int64_t{8444}));
  EXPECT_TRUE(from_seeder);
  if (from_seeder) { EXPECT_EQ(from_seeder->timestamp, 0); }
  // A full node's answer without a source is dropped.
  n.peers->add_peers({TimestampedPeerInfo{"9.9.9.7", uint16(8444), uint64(now)}}, std::nullopt, true);
  EXPECT_FALSE(am.find(PeerInfo("9.9.9.7", std::int64_t{8444})));
  EXPECT_EQ(am.size(), 2u);

  const PeerInfo source("1.1.1.1", std::int64_t{8444});
  auto list = numbered_addresses;
  // More than 1000 in one answer: none taken.
  n.peers->add_peers(list(1001, 0, now), source, true);
  EXPECT_EQ(am.size(), 2u);
  // Three answers of 1000 from one host are taken; the fourth is dropped.
  for (int k = 0; k < 3; ++k) {
    const std::size_t before = am.size();
    n.peers->add_peers(list(1000, k * 1000, now), source, true);
    EXPECT_GT(am.size(), before) << k;
  }
  const std::size_t full = am.size();
  n.peers->add_peers(list(1000, 3000, now), source, true);
  EXPECT_EQ(am.size(), full);
  // request_peers answers with a share of the book.
  auto reply = n.peers->request_peers(PeerInfo("3.3.3.3", std::int64_t{8444}));
  EXPECT_TRUE(reply);
  if (reply) {
    EXPECT_EQ(reply->type.value(), static_cast<std::uint8_t>(K::respond_peers));
    EXPECT_FALSE(RespondPeers::from_bytes(reply->data).peer_list.empty());
  }
  co_await n.peers->close();
  n.server->close_all();
  co_await n.server->await_closed();
}

Task<void> system_lookup(std::vector<std::string>* a) {
  auto resolver = make_system_resolver();
  auto asking = resolver->lookup("localhost", false, 5s);
  *a = co_await std::move(asking);
}

TEST(DiscoveryTest, SystemResolverFindsLocalhost) {
  std::vector<std::string> a;
  run([&a](async::Executor) { return system_lookup(&a); }, 10s);
  EXPECT_NE(std::find(a.begin(), a.end(), "127.0.0.1"), a.end());
}

TEST(DiscoveryTest, ReceivedAddressRules) {
  morv::testing::TempDir root;
  const std::filesystem::path path = root.path();
  run([&path](async::Executor ex) { return received_addresses(ex, &path); }, 30s);
}

}  // namespace
}  // namespace morv::discovery
