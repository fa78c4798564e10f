// The crawler against fake full nodes: real FULL_NODE peer servers on
// 127.0.0.2, .3, ... at one port. Reachability by announced peak, failures,
// gossip rules, the database and good_peers it leaves, its RPC answers, and
// the seeder serving exactly the reachable nodes, and a node bootstrapping
// from it.
#include "morv/seeder/crawler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <functional>

#include "morv/async/timeout.hpp"
#include "dns_client.hpp"
#include "morv/discovery/node_discovery.hpp"
#include "morv/seeder/crawler_service.hpp"
#include "morv/seeder/dns_server.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/rpc/rpc_client.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/util/config.hpp"
#include "rpc/stub_daemon.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/signed_cert_pairs.hpp"
#include "support/ssl_template.hpp"
#include "support/temp_dir.hpp"

namespace morv::seeder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::Task;
using K = ProtocolMessageTypes;

const morv::testing::SignedCertPairs& certs() { return morv::testing::signed_cert_pairs(); }

// A full node as the crawler meets it: it announces its peak to every new
// link and answers request_peers with a fixed list.
struct FakeFullNodeApi : PeerApi {
  std::vector<TimestampedPeerInfo> gossip;
  Task<std::optional<Message>> request_peers(RequestPeers) {
    co_return make_msg(K::respond_peers, RespondPeers{gossip});
  }
};

const ApiTable& fake_table() {
  static const ApiTable t = [] {
    ApiTable t;
    t.add<K::request_peers, &FakeFullNodeApi::request_peers>();
    return t;
  }();
  return t;
}

// A peer server's CA and its own pair of that CA.
struct PeerTls {
  SslPaths ca;
  SslPaths cert;
};

PeerTls test_tls(int cert) { return {certs().ca, certs().pairs.at(cert)}; }

std::shared_ptr<MorvServer> make_server(async::Executor ex, const PeerTls& tls, std::shared_ptr<PeerApi> api,
                                        const ApiTable* table, std::optional<std::string> address, std::uint16_t port,
                                        bool crawler, MorvServer::ConnectionCallback on_connect = {}) {
  MorvServer::Options o;
  o.port = port;
  o.local_type = NodeType::FULL_NODE;
  o.network_id = "testnet0";
  o.api = std::move(api);
  o.api_table = table;
  o.private_ca = o.network_ca = tls.ca;
  o.public_cert = tls.cert;
  o.check_permissions = false;
  o.local_address = std::move(address);
  o.is_crawler = crawler;
  o.on_connect = std::move(on_connect);
  return MorvServer::create(std::move(ex), std::move(o));
}

struct FakeNode {
  std::shared_ptr<FakeFullNodeApi> api = std::make_shared<FakeFullNodeApi>();
  std::shared_ptr<MorvServer> server;
};

FakeNode fake_node(async::Executor ex, const PeerTls& tls, const std::string& address, std::uint16_t port,
                   std::optional<std::uint32_t> peak) {
  FakeNode n;
  MorvServer::ConnectionCallback announce;
  if (peak) {
    announce = [height = *peak](const MorvServer::Connection& c) {
      NewPeak p{};
      p.height = uint32(height);
      c->send_message(make_msg(K::new_peak, p));
    };
  }
  n.server = make_server(ex, tls, n.api, &fake_table(), address, port, false, std::move(announce));
  return n;
}

// A node that bootstraps from the seeder: its discovery asks the seeder over
// UDP instead of the system's resolver, and it takes peers from the nodes it
// reaches.
class SeederResolver : public discovery::DnsResolver {
 public:
  explicit SeederResolver(std::uint16_t port) : port_(port) {}
  Task<std::vector<std::string>> lookup(std::string name, bool ipv6, std::chrono::milliseconds timeout) override {
    auto asking = testing::ask_udp(port_, testing::dns_query(name, ipv6 ? dns::AAAA : dns::A), timeout);
    const std::optional<DnsMessage> reply = co_await std::move(asking);
    if (!reply) throw std::runtime_error("no answer for " + name);
    co_return testing::addresses(*reply);
  }

 private:
  std::uint16_t port_;
};

struct BootstrappingNodeApi : PeerApi {
  discovery::FullNodePeers* peers = nullptr;
  Task<std::optional<Message>> respond_peers(RespondPeers r, std::shared_ptr<WSMorvConnection> peer) {
    if (peer->peer_server_port()) {
      peers->add_peers(r.peer_list, PeerInfo(peer->peer_host(), std::int64_t{*peer->peer_server_port()}), true);
    }
    co_return std::nullopt;
  }
  Task<std::optional<Message>> new_peak(NewPeak) { co_return std::nullopt; }
};

const ApiTable& bootstrapping_table() {
  static const ApiTable t = [] {
    ApiTable t;
    t.add<K::respond_peers, &BootstrappingNodeApi::respond_peers>({.peer_required = true});
    t.add<K::new_peak, &BootstrappingNodeApi::new_peak>();
    return t;
  }();
  return t;
}

Task<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) co_await async::sleep(50ms);
  co_return done();
}

struct Outcome {
  std::map<std::string, PeerRecord> records;
  std::map<std::string, std::int64_t> tries;
  std::vector<std::string> good_peers;
  std::vector<std::string> seeder_answer;
  bool bootstrap_linked = false;
  std::vector<std::string> bootstrap_links;
  Json peer_counts;
  Json ips;
  std::string ips_error;
  std::size_t batches = 0;
};

Task<void> crawl_fake_nodes(async::Executor ex, const std::filesystem::path* root, Outcome* out) {
  const std::uint64_t now = static_cast<std::uint64_t>(async::system_clock().unix_now());
  // One port for every node: the first picks it.
  std::vector<FakeNode> nodes;
  nodes.push_back(fake_node(ex, test_tls(1), "127.0.0.2", 0, 200));  // reachable
  co_await nodes.back().server->start(true, false);
  const std::uint16_t port = nodes.back().server->port();
  nodes.push_back(fake_node(ex, test_tls(2), "127.0.0.3", port, 50));           // peak below the minimum
  nodes.push_back(fake_node(ex, test_tls(3), "127.0.0.4", port, std::nullopt));  // no peak
  for (std::size_t i = 1; i < nodes.size(); ++i) co_await nodes[i].server->start(true, false);
  nodes[0].api->gossip = {
      {"8.8.8.8", uint16(1), uint64(now - 60)},                // public, another port: a record, never dialled
      {"8.8.4.4", uint16(port), uint64(now - 6 * 86400)},      // too old: no record
      {"10.1.1.1", uint16(port), uint64(now)},                 // private: dropped
      {"127.0.0.9", uint16(port), uint64(now)},                // loopback: dropped
      {"node.example.com", uint16(port), uint64(now)},         // no address: dropped
      {"8.8.8.8", uint16(1), uint64(now - 30)},                // repeated: the newer time is kept
  };
  YAML::Node section = YAML::Load(fmt::format(R"(
crawler_db_path: crawl/crawler.db
bootstrap_peers: [127.0.0.2, 127.0.0.3, 127.0.0.4, 127.0.0.5]
minimum_height: 100
other_peers_port: {}
peer_connect_timeout: 2
)",
                                              port));
  CrawlerOptions options;
  options.min_batch_size = 10;
  options.straggler_wait = 10s;
  options.empty_batch_pause = 100ms;
  auto crawler = std::make_shared<Crawler>(ex, *root, section, false, options);
  auto api = std::make_shared<CrawlerAPI>(crawler);
  auto server = make_server(ex, test_tls(0), api, &CrawlerAPI::table(), std::nullopt, 0, true);
  crawler->set_server(*server);
  co_await server->start(false, false);
  co_await crawler->start();
  std::function<bool()> one_batch = [&] { return crawler->batches() >= 1; };
  auto waiting = eventually(one_batch, 30s);
  co_await std::move(waiting);
  out->batches = crawler->batches();
  if (const CrawlStore* s = crawler->crawl_store()) {
    for (const auto& host : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "8.8.8.8", "8.8.4.4", "10.1.1.1",
                             "127.0.0.9"}) {
      if (const PeerRecord* r = s->get_peer_record(host)) out->records[host] = *r;
      if (const PeerReliability* p = s->get_peer_reliability(host)) out->tries[host] = p->tries;
    }
  }
  CrawlerRpcApi rpc(crawler);
  out->peer_counts = rpc.get_peer_counts();
  out->ips = rpc.get_ips_after_timestamp(Json::parse(fmt::format(R"({{"after": {}, "offset": 0, "limit": 5}})", now - 45)));
  try {
    rpc.get_ips_after_timestamp(Json::parse(R"({"after": 1, "offset": -1})"));
  } catch (const rpc::RpcError& e) {
    out->ips_error = e.message();
  }

  // The seeder serves exactly the reachable node from the crawler's database.
  DnsServerConfig dns;
  dns.crawler_db_path = *root / "crawl" / "crawler.db";
  dns.domain_name = "seeder.test.";
  dns.nameserver = "ns.test.";
  dns.soa_rname = "admin.test.";
  dns.dns_host = "127.0.0.1";
  dns.dns_port = 0;
  DnsServer seeder(ex, dns);
  seeder.start();
  co_await seeder.reload_peers();
  auto asking = testing::ask_udp(seeder.port(), testing::dns_query("seeder.test.", dns::A));
  const std::optional<DnsMessage> reply = co_await std::move(asking);
  if (reply) out->seeder_answer = testing::addresses(*reply);

  // A node with an empty address book finds the reachable node through the
  // seeder. The gossip goes first: nothing outside loopback is to be dialled.
  nodes[0].api->gossip.clear();
  auto node_api = std::make_shared<BootstrappingNodeApi>();
  auto node_server = make_server(ex, test_tls(4), node_api, &bootstrapping_table(), "127.0.0.6", 0, false,
                                 [api = node_api.get()](const MorvServer::Connection& c) { api->peers->on_connect(c); });
  co_await node_server->start(true, false);
  discovery::PeerStoreResolver resolver(*root / "bootstrap", YAML::Node(YAML::NodeType::Map), "testnet0",
                                        "peers_file_path", "peer_db_path", "db/peers.dat");
  discovery::DiscoveryConfig config{.target_outbound_count = 1,
                                    .dns_servers = {"seeder.test."},
                                    .peer_connect_interval = 0.5,
                                    .default_port = port};
  discovery::DiscoveryOptions discovery_options;
  discovery_options.backoff_start = 200ms;
  discovery_options.introducer_wait = 300ms;
  discovery_options.dns_timeout = 2s;
  discovery_options.allow_private_subnets = true;
  discovery_options.dns_resolver = std::make_shared<SeederResolver>(seeder.port());
  auto peers = std::make_unique<discovery::FullNodePeers>(ex, node_server, std::move(resolver), std::move(config),
                                                          std::move(discovery_options));
  node_api->peers = peers.get();
  co_await peers->start();
  std::function<bool()> linked = [&] { return !node_server->get_connections(NodeType::FULL_NODE).empty(); };
  auto linking = eventually(linked, 30s);
  out->bootstrap_linked = co_await std::move(linking);
  for (const auto& c : node_server->get_connections(NodeType::FULL_NODE)) out->bootstrap_links.push_back(c->peer_host());
  co_await peers->close();
  node_server->close_all();
  co_await node_server->await_closed();
  seeder.stop();
  co_await seeder.wait_closed();

  crawler->close();
  co_await crawler->await_closed();
  server->close_all();
  for (auto& n : nodes) n.server->close_all();
  co_await server->await_closed();
  for (auto& n : nodes) co_await n.server->await_closed();
  SqliteConnection db((*root / "crawl" / "crawler.db").string());
  for (const auto& row : db.fetch_all("SELECT ip FROM good_peers")) out->good_peers.push_back(row.get_text(0));
}

TEST(CrawlerTest, CrawlsFakeNodesAndTheSeederServesTheReachableOnes) {
  certs();
  morv::testing::TempDir root;
  const std::filesystem::path path = root.path();
  Outcome out;
  asio::io_context io{1};
  bool finished = false;
  std::exception_ptr error;
  asio::co_spawn(io, crawl_fake_nodes(io.get_executor(), &path, &out), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  io.run_for(60s);
  ASSERT_TRUE(finished);
  if (error) std::rethrow_exception(error);

  ASSERT_GE(out.batches, 1u);
  // Reachable: connected and reliable.
  EXPECT_TRUE(out.records["127.0.0.2"].connected);
  EXPECT_EQ(out.tries["127.0.0.2"], 1);
  // A peak below the minimum: neither success nor failure.
  EXPECT_FALSE(out.records["127.0.0.3"].connected);
  EXPECT_EQ(out.tries["127.0.0.3"], 0);
  // No peak, and nothing listening: failures.
  EXPECT_EQ(out.records["127.0.0.4"].try_count, uint32(1));
  EXPECT_EQ(out.records["127.0.0.5"].try_count, uint32(1));
  EXPECT_FALSE(out.records["127.0.0.5"].connected);
  // Gossip: a public address on another port becomes a record that is never
  // dialled; old, private and non-address entries make none.
  ASSERT_TRUE(out.records.count("8.8.8.8"));
  EXPECT_EQ(out.records["8.8.8.8"].port, uint32(1));
  EXPECT_EQ(out.records["8.8.8.8"].try_count, uint32(0));
  EXPECT_EQ(out.tries["8.8.8.8"], 0);
  for (const char* none : {"8.8.4.4", "10.1.1.1", "127.0.0.9"}) EXPECT_FALSE(out.records.count(none)) << none;
  EXPECT_EQ(out.good_peers, (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_EQ(out.seeder_answer, (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_TRUE(out.bootstrap_linked);
  EXPECT_EQ(out.bootstrap_links, (std::vector<std::string>{"127.0.0.2"}));
  // RPC: one gossiped host within five days; the repeated one kept its newer time.
  const JsonObject& counts = out.peer_counts["peer_counts"].as_object();
  EXPECT_EQ(counts.find("total_last_5_days")->as_int<int64>(), int64(1));
  EXPECT_EQ(counts.find("reliable_nodes")->as_int<int64>(), int64(1));
  EXPECT_EQ(out.ips["total"].as_int<int64>(), int64(1));
  EXPECT_EQ(out.ips["ips"].as_array().size(), 1u);
  EXPECT_EQ(out.ips_error, "offset must be a non-negative integer");
}

// ---- A crawler driven step by step ----

// Runs the loop until `done` holds or `limit` passes.
bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  if (io.stopped()) io.restart();
  while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(20ms);
  return done();
}

std::size_t count_messages(const morv::testing::LogCapture& logs, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& m : logs.messages()) n += m.starts_with(prefix);
  return n;
}

// Fake nodes on 127.0.0.2, .3, ... at one port, and a crawler of them whose
// database is "crawl/crawler.db" in a root of its own.
class CrawlRig {
 public:
  // A peak height per node; none: the node never announces one.
  explicit CrawlRig(const std::vector<std::optional<std::uint32_t>>& peaks) {
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      nodes_.push_back(fake_node(io.get_executor(), test_tls(static_cast<int>(i % 5) + 1),
                                 fmt::format("127.0.0.{}", i + 2), port, peaks[i]));
      morv::testing::run_task(io, nodes_.back().server->start(true, false));
      port = nodes_.back().server->port();
    }
  }
  ~CrawlRig() {
    close_crawler();
    if (server_) server_->close_all();
    for (auto& n : nodes_) n.server->close_all();
    if (server_) morv::testing::run_task(io, server_->await_closed());
    for (auto& n : nodes_) morv::testing::run_task(io, n.server->await_closed());
  }

  // Crawls the nodes (and `extra_hosts`, bootstrap hosts on the same port).
  void start_crawler(CrawlerOptions options, const std::vector<std::string>& extra_hosts = {},
                     int peer_connect_timeout = 2) {
    YAML::Node section;
    section["crawler_db_path"] = "crawl/crawler.db";
    for (std::size_t i = 0; i < nodes_.size(); ++i) section["bootstrap_peers"].push_back(fmt::format("127.0.0.{}", i + 2));
    for (const auto& h : extra_hosts) section["bootstrap_peers"].push_back(h);
    section["minimum_height"] = 100;
    section["other_peers_port"] = port;
    section["peer_connect_timeout"] = peer_connect_timeout;
    options.min_batch_size = 10;
    options.empty_batch_pause = 100ms;
    crawler = std::make_shared<Crawler>(io.get_executor(), root.path(), section, false, options);
    server_ = make_server(io.get_executor(), test_tls(0), std::make_shared<CrawlerAPI>(crawler), &CrawlerAPI::table(),
                          std::nullopt, 0, true);
    crawler->set_server(*server_);
    morv::testing::run_task(io, server_->start(false, false));
    morv::testing::run_task(io, crawler->start());
  }

  // Closes the crawler and waits until it is closed; the time that took.
  std::chrono::steady_clock::duration close_crawler() {
    const auto start = std::chrono::steady_clock::now();
    if (crawler && !closed_) {
      closed_ = true;
      crawler->close();
      morv::testing::run_task(io, crawler->await_closed());
    }
    return std::chrono::steady_clock::now() - start;
  }

  std::filesystem::path db_path() const { return root.path() / "crawl" / "crawler.db"; }
  bool connected_in_store(const std::string& host) const {
    const CrawlStore* s = crawler ? crawler->crawl_store() : nullptr;
    const PeerRecord* r = s ? s->get_peer_record(host) : nullptr;
    return r && r->connected;
  }
  FakeNode& node(std::size_t i) { return nodes_.at(i); }

  // What the crawler left in its database.
  std::vector<std::string> column(const std::string& sql) const {
    SqliteConnection db(db_path().string());
    std::vector<std::string> out;
    for (const auto& row : db.fetch_all(sql)) out.push_back(sql_text_of(row[0]));
    return out;
  }

  asio::io_context io{1};
  morv::testing::TempDir root;
  std::uint16_t port = 0;
  std::shared_ptr<Crawler> crawler;

 private:
  static std::string sql_text_of(const SqlValue& v) {
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return "";
  }
  std::vector<FakeNode> nodes_;
  std::shared_ptr<MorvServer> server_;
  bool closed_ = false;
};

// Closing in the middle of a batch ends the crawl at once: the attempts
// already scored are saved, the ones cut short are not scored at all.
TEST(CrawlerTest, CloseDuringABatchSavesWhatWasScored) {
  morv::testing::LogCapture logs(LogLevel::ERROR);
  // .2 reachable, .3 linked but silent (it stays in the peak wait), and .4
  // a listener that never answers the TLS handshake.
  CrawlRig rig({200, std::nullopt});
  asio::ip::tcp::acceptor mute(rig.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.4"), rig.port));
  CrawlerOptions options;
  options.peak_wait_steps = 600;  // a minute
  rig.start_crawler(options, {"127.0.0.4"}, 60);
  ASSERT_TRUE(run_until(rig.io, [&] {
    return rig.connected_in_store("127.0.0.2") && !rig.node(1).server->get_connections().empty();
  }));
  ASSERT_EQ(rig.crawler->batches(), 0u);

  EXPECT_LT(rig.close_crawler(), 5s);
  EXPECT_EQ(rig.crawler->batches(), 1u);
  EXPECT_EQ(count_messages(logs, "Finished batch:"), 1u);
  EXPECT_EQ(rig.column("SELECT peer_id FROM peer_records WHERE connected = 1"), (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_EQ(rig.column("SELECT ip FROM good_peers"), (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_EQ(rig.column("SELECT peer_id FROM peer_reliability WHERE tries > 0"),
            (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_EQ(count_messages(logs, "Exception"), 0u);
}

// A database that refuses the save: each failure is logged and retried after
// the wait, four attempts in all; the batch's summary follows either way.
TEST(CrawlerTest, FailedSavesAreRetried) {
  struct Case {
    const char* name;
    int lift_after;       // failures before the database takes writes again; -1: never
    bool close_in_wait;   // close while waiting after the first failure
    std::size_t failures;  // until the batch ended
    bool saved;
  };
  const Case cases[] = {
      {"writable again after two failures", 2, false, 2, true},
      {"never writable", -1, false, 4, false},
      {"closed while waiting to retry: one more attempt, no further wait", -1, true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morv::testing::LogCapture logs(LogLevel::ERROR);
    CrawlRig rig({200});
    CrawlerOptions options;
    options.save_retry_wait = c.close_in_wait ? 60s : 100ms;
    rig.start_crawler(options);
    ASSERT_TRUE(run_until(rig.io, [&] { return rig.crawler->crawl_store() != nullptr; }));
    // The store made its tables; from now on no row goes into peer_records.
    SqliteConnection db(rig.db_path().string());
    db.execute(
        "CREATE TRIGGER refuse_records BEFORE INSERT ON peer_records BEGIN SELECT RAISE(ABORT, 'no writes here'); "
        "END");
    const auto failures = [&] { return count_messages(logs, "Exception while saving to DB: "); };
    if (c.lift_after > 0) {
      ASSERT_TRUE(run_until(rig.io, [&] { return failures() >= static_cast<std::size_t>(c.lift_after); }));
      db.execute("DROP TRIGGER refuse_records");
    }
    if (c.close_in_wait) {
      ASSERT_TRUE(run_until(rig.io, [&] { return failures() >= 1; }));
      EXPECT_LT(rig.close_crawler(), 5s);
    }
    ASSERT_TRUE(run_until(rig.io, [&] { return rig.crawler->batches() >= 1; }));
    EXPECT_EQ(failures(), c.failures);
    EXPECT_EQ(count_messages(logs, "Waiting 5 seconds before retry..."), c.close_in_wait ? 1u : c.failures);
    for (const auto& m : logs.messages()) {
      if (m.starts_with("Exception while saving")) {
        EXPECT_NE(m.find("no writes here"), std::string::npos) << m;
      }
    }
    // The summary comes after the last attempt.
    std::size_t last_failure = 0, summary = 0;
    for (std::size_t i = 0; i < logs.messages().size(); ++i) {
      if (logs.messages()[i].starts_with("Exception while saving")) last_failure = i;
      if (logs.messages()[i] == "Finished batch:") summary = i;
    }
    EXPECT_GT(summary, last_failure);
    const std::vector<std::string> reached = c.saved ? std::vector<std::string>{"127.0.0.2"} : std::vector<std::string>{};
    EXPECT_EQ(rig.column("SELECT peer_id FROM peer_records WHERE connected = 1"), reached);
    EXPECT_EQ(rig.column("SELECT ip FROM good_peers"), reached);
    // Closing tries once more to save what is still unsaved.
    rig.close_crawler();
    EXPECT_EQ(failures(), c.failures + (c.saved || c.close_in_wait ? 0 : 1));
  }
}

// ---- The crawler service: routes over TLS, pushes through the daemon ----

// The crawler as svc_crawler builds it, in a root with its certificates,
// linked to a daemon stand-in; two fake nodes whose pairs come from the
// root's network CA: 127.0.0.2 reachable and gossiping, 127.0.0.3 silent (its
// peak wait makes the batch last long enough for the daemon link to be up).
TEST(CrawlerServiceTest, RoutesOverTlsAndPushesThroughTheDaemon) {
  morv::testing::TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  create_default_morv_config(root);
  morv::testing::copy_ssl_template(root);
  YAML::Node config = load_config(root, kConfigFileName);
  const SslPaths network_ca = morv_ssl_ca_paths(root, config);
  const auto node_tls = [&](const std::string& name) {
    const ssl::CertKeyPem pair =
        ssl::new_ca_signed_pair(morv::testing::read_file(network_ca.crt), morv::testing::read_file(network_ca.key));
    const PeerTls tls{network_ca, {dir.path() / (name + ".crt"), dir.path() / (name + ".key")}};
    ssl::write_ssl_cert_and_key(tls.cert.crt, pair.cert, tls.cert.key, pair.key);
    return tls;
  };

  asio::io_context io{1};
  const std::uint64_t now = static_cast<std::uint64_t>(async::system_clock().unix_now());
  std::vector<FakeNode> nodes;
  nodes.push_back(fake_node(io.get_executor(), node_tls("node2"), "127.0.0.2", 0, 200));
  morv::testing::run_task(io, nodes[0].server->start(true, false));
  const std::uint16_t port = nodes[0].server->port();
  nodes.push_back(fake_node(io.get_executor(), node_tls("node3"), "127.0.0.3", port, std::nullopt));
  morv::testing::run_task(io, nodes[1].server->start(true, false));
  // On port 1: recorded, never dialled.
  nodes[0].api->gossip = {{"127.0.0.7", uint16(1), uint64(now - 10)}, {"2001:db8::1", uint16(1), uint64(now - 30)}};

  rpc::testing::StubDaemon daemon(io, rpc::rpc_tls_files(root, config));
  config["self_hostname"] = "127.0.0.1";
  config["daemon_port"] = daemon.port();
  YAML::Node section = config["seeder"];
  section["port"] = 0;
  section["rpc_port"] = 0;
  section["selected_network"] = "testnet0";
  section["bootstrap_peers"] = YAML::Load("[127.0.0.2, 127.0.0.3]");
  section["other_peers_port"] = port;
  section["minimum_height"] = 100;
  section["allow_private_peers"] = true;
  auto crawler = create_full_node_crawler_service(io.get_executor(), root, config);
  morv::testing::run_task(io, crawler->service->start());

  // Pushes: each to "metrics" from "morv_crawler", with the peer counts.
  const auto pushes = [&](const std::string& command) {
    std::vector<Json> out;
    for (const std::string& text : daemon.received()) {
      Json m = Json::parse(text);
      if (m.at("command").as_string() == command) out.push_back(std::move(m));
    }
    return out;
  };
  ASSERT_TRUE(run_until(io, [&] { return !pushes("crawl_batch_completed").empty(); }));
  std::vector<Json> sent = pushes("crawl_batch_completed");
  for (const Json& m : pushes("loaded_initial_peers")) sent.push_back(m);
  for (const Json& m : sent) {
    EXPECT_EQ(m.at("origin").as_string(), "morv_crawler");
    EXPECT_EQ(m.at("destination").as_string(), "metrics");
    EXPECT_TRUE(m.at("data").at("success").as_bool());
    EXPECT_NE(m.at("data").find("peer_counts"), nullptr);
  }
  const Json batch = pushes("crawl_batch_completed").front().at("data").at("peer_counts");
  EXPECT_EQ(batch.at("reliable_nodes").as_int<int64>(), int64(1));
  EXPECT_EQ(batch.at("total_last_5_days").as_int<int64>(), int64(2));

  // The routes, asked as the installation's own client over TLS.
  const rpc::RpcClient client = rpc::RpcClient::create(root, config, crawler->service->rpc_server()->listen_port());
  const Json counts = morv::testing::run_task(io, client.fetch("get_peer_counts", Json(JsonObject{})));
  const Json& c = counts.at("peer_counts");
  EXPECT_EQ(c.at("total_last_5_days").as_int<int64>(), int64(2));
  EXPECT_EQ(c.at("ipv4_last_5_days").as_int<int64>(), int64(1));
  EXPECT_EQ(c.at("ipv6_last_5_days").as_int<int64>(), int64(1));
  EXPECT_EQ(c.at("reliable_nodes").as_int<int64>(), int64(1));
  // Both nodes shook hands: one version, two hosts.
  ASSERT_EQ(c.at("versions").as_object().size(), 1u);
  EXPECT_EQ(c.at("versions").as_object().begin()->value.as_int<int64>(), int64(2));

  struct Listing {
    std::string request;
    std::vector<std::string> ips;
    std::int64_t total;
  };
  const Listing listings[] = {
      {fmt::format(R"({{"after": {}}})", now - 60), {"127.0.0.7", "2001:db8::1"}, 2},
      {fmt::format(R"({{"after": {}}})", now - 20), {"127.0.0.7"}, 1},
      {fmt::format(R"({{"after": {}}})", now - 10), {}, 0},  // equal is not after
      {fmt::format(R"({{"after": {}, "offset": 1, "limit": 1}})", now - 60), {"2001:db8::1"}, 2},
      {fmt::format(R"({{"after": {}, "offset": 5}})", now - 60), {}, 2},
  };
  for (const Listing& l : listings) {
    SCOPED_TRACE(l.request);
    const Json answer = morv::testing::run_task(io, client.fetch("get_ips_after_timestamp", Json::parse(l.request)));
    std::vector<std::string> ips;
    for (const Json& ip : answer.at("ips").as_array()) ips.push_back(ip.as_string());
    EXPECT_EQ(ips, l.ips);
    EXPECT_EQ(answer.at("total").as_int<int64>(), int64(l.total));
  }
  const std::pair<const char*, const char*> refusals[] = {
      {"{}", "`after` is required and must be a unix timestamp"},
      {R"({"after": "soon"})", "`after` is required and must be a unix timestamp"},
      {R"({"after": 1, "limit": -1})", "limit must be a non-negative integer"},
      {R"({"after": 1, "offset": 1.5})", "offset must be a non-negative integer"},
  };
  for (const auto& [request, error] : refusals) {
    SCOPED_TRACE(request);
    try {
      morv::testing::run_task(io, client.fetch("get_ips_after_timestamp", Json::parse(request)));
      ADD_FAILURE() << "answered";
    } catch (const rpc::RpcCallError& e) {
      EXPECT_EQ(e.response().at("error").as_string(), error);
    }
  }

  crawler->service->stop();
  morv::testing::run_task(io, crawler->service->wait_closed());
  for (auto& n : nodes) n.server->close_all();
  for (auto& n : nodes) morv::testing::run_task(io, n.server->await_closed());
  // The stub's link tasks end before it goes away.
  daemon.stop();
  morv::testing::run_task(io, async::sleep(50ms));
}

}  // namespace
}  // namespace morv::seeder
