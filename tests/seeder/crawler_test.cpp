// The crawler against fake full nodes: real FULL_NODE peer servers on
// 127.0.0.2, .3, ... at one port. Reachability by announced peak, failures,
// gossip rules, the database and good_peers it leaves, its RPC answers, and
// the seeder serving exactly the reachable nodes.
#include "morv/seeder/crawler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <functional>

#include "morv/async/timeout.hpp"
#include "dns_client.hpp"
#include "morv/seeder/crawler_service.hpp"
#include "morv/seeder/dns_server.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sqlite.hpp"
#include "support/signed_cert_pairs.hpp"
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

std::shared_ptr<MorvServer> make_server(async::Executor ex, int cert, std::shared_ptr<PeerApi> api,
                                        const ApiTable* table, std::optional<std::string> address, std::uint16_t port,
                                        bool crawler, MorvServer::ConnectionCallback on_connect = {}) {
  MorvServer::Options o;
  o.port = port;
  o.local_type = NodeType::FULL_NODE;
  o.network_id = "testnet0";
  o.api = std::move(api);
  o.api_table = table;
  o.private_ca = o.network_ca = certs().ca;
  o.public_cert = certs().pairs.at(cert);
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

FakeNode fake_node(async::Executor ex, int cert, const std::string& address, std::uint16_t port,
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
  n.server = make_server(ex, cert, n.api, &fake_table(), address, port, false, std::move(announce));
  return n;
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
  Json peer_counts;
  Json ips;
  std::string ips_error;
  std::size_t batches = 0;
};

Task<void> crawl_fake_nodes(async::Executor ex, const std::filesystem::path* root, Outcome* out) {
  const std::uint64_t now = static_cast<std::uint64_t>(async::system_clock().unix_now());
  // One port for every node: the first picks it.
  std::vector<FakeNode> nodes;
  nodes.push_back(fake_node(ex, 1, "127.0.0.2", 0, 200));  // reachable
  co_await nodes.back().server->start(true, false);
  const std::uint16_t port = nodes.back().server->port();
  nodes.push_back(fake_node(ex, 2, "127.0.0.3", port, 50));            // peak below the minimum
  nodes.push_back(fake_node(ex, 3, "127.0.0.4", port, std::nullopt));  // no peak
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
  auto server = make_server(ex, 0, api, &CrawlerAPI::table(), std::nullopt, 0, true);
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
  // RPC: one gossiped host within five days; the repeated one kept its newer time.
  const JsonObject& counts = out.peer_counts["peer_counts"].as_object();
  EXPECT_EQ(counts.find("total_last_5_days")->as_int<int64>(), int64(1));
  EXPECT_EQ(counts.find("reliable_nodes")->as_int<int64>(), int64(1));
  EXPECT_EQ(out.ips["total"].as_int<int64>(), int64(1));
  EXPECT_EQ(out.ips["ips"].as_array().size(), 1u);
  EXPECT_EQ(out.ips_error, "offset must be a non-negative integer");
}

}  // namespace
}  // namespace morv::seeder
