// The crawl store's batch selection and save, and the seeder's answers.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "morv/db/db_wrapper.hpp"
#include "morv/seeder/crawl_store.hpp"
#include "morv/seeder/dns_message.hpp"
#include "morv/seeder/dns_server.hpp"
#include "morv/util/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morv;
using namespace morv::seeder;

// Times the crawl store and the DNS server on their own, with peers generated from a counter in
// place of a real crawl. The two run overloads turn a coroutine into a blocking call: they spawn
// it on the benchmark's io_context and step that loop until the completion handler has fired.
// Filling stores and tables and encoding the query come before the timed loops. The reload is
// measured twice, through the database and with the peers handed straight to the server, so that
// the two figures can be compared.
template <class T>
T run(boost::asio::io_context& io, async::Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // Thrown inside the handler, the exception leaves through io.run_one() and so reaches run's
    // caller; v holds no result in that case.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // A context that ran out of work in an earlier run stays stopped, and run_one() would then
  // return at once without running a handler, leaving the loop below spinning for ever.
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

void run(boost::asio::io_context& io, async::Task<void> task) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
}

// The counter is spread over three octets, with 250 values in each of the lower two, so the hosts
// stay distinct: i = 399999 gives 1 + 6, 1599 % 250 = 99 and 249, that is 7.99.249.1.
void fill(CrawlStore& store, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string host = fmt::format("{}.{}.{}.1", 1 + i / 62500, i / 250 % 250, i % 250);
    PeerReliability p;
    p.peer_id = host;
    store.add_peer(new_peer_record(host, 8444, 1), p);
  }
}

void BM_GetPeersToCrawl(benchmark::State& state) {
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  async::ManualClock clock(1'700'000'000);
  auto db = run(io, DBWrapper2::create((dir.path() / "c.db").string()));
  auto store = run(io, CrawlStore::create(*db, clock, 1));
  fill(*store, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    clock.advance(200);  // past the hand-out time
    benchmark::DoNotOptimize(store->get_peers_to_crawl(25000, 250000));
  }
  store.reset();
  run(io, db->close());
}
BENCHMARK(BM_GetPeersToCrawl)->Arg(400000)->Unit(benchmark::kMillisecond);

void BM_LoadToDb(benchmark::State& state) {
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  async::ManualClock clock(1'700'000'000);
  auto db = run(io, DBWrapper2::create((dir.path() / "c.db").string()));
  auto store = run(io, CrawlStore::create(*db, clock, 1));
  fill(*store, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    run(io, store->load_to_db());
    run(io, store->load_reliable_peers_to_db());
  }
  store.reset();
  run(io, db->close());
}
// One iteration, so the figure is for the first save of a freshly filled store, not for saving
// again over rows already written.
BENCHMARK(BM_LoadToDb)->Arg(250000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SeederAnswer(benchmark::State& state) {
  boost::asio::io_context io{1};
  DnsServerConfig c;
  c.domain_name = "seeder.example.com.";
  c.nameserver = "example.com.";
  c.soa_rname = "hostmaster.example.com.";
  // The loop sends every query from one address, so the limit is set as high as 32 bits allow to
  // keep it out of the measurement.
  c.dns_rate_limit = UINT32_MAX;
  DnsServer server(io.get_executor(), c);
  std::vector<std::string> peers;
  for (int i = 0; i < 100000; ++i) peers.push_back(fmt::format("{}.{}.{}.1", 1 + i / 62500, i / 250 % 250, i % 250));
  server.set_peers(peers);
  DnsMessage q;
  q.id = 1;
  q.questions.push_back(DnsQuestion{"seeder.example.com.", dns::A, dns::CLASS_IN});
  q.edns_udp_size = 1232;
  const std::vector<std::uint8_t> query = encode_dns_message(q);
  for (auto _ : state) benchmark::DoNotOptimize(server.answer(query, "10.0.0.1"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeederAnswer);

// A reload of `range(0)` good peers, one in ten IPv6: the whole reload (the
// table read off the loop, then shuffle and split on it), and the part on
// the loop alone, during which no query is answered.
std::vector<std::string> good_peer_texts(int n) {
  std::vector<std::string> peers;
  for (int i = 0; i < n; ++i) {
    // The IPv6 peers are those where i ends in 9, with i split into two 16-bit groups: i = 65539
    // gives 2001:db8::1:3, while i = 8 gives 1.0.8.1.
    peers.push_back(i % 10 == 9 ? fmt::format("2001:db8::{:x}:{:x}", i / 65536, i % 65536)
                                : fmt::format("{}.{}.{}.1", 1 + i / 62500, i / 250 % 250, i % 250));
  }
  return peers;
}

DnsServerConfig reload_config(const std::filesystem::path& db) {
  DnsServerConfig c;
  c.crawler_db_path = db;
  c.domain_name = "seeder.example.com.";
  c.nameserver = "example.com.";
  c.soa_rname = "hostmaster.example.com.";
  return c;
}

void BM_SeederReload(benchmark::State& state) {
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  const auto path = dir.path() / "crawler.db";
  {
    SqliteConnection db(path.string());
    // The open BEGIN puts the inserts into one transaction, ended by the COMMIT below; otherwise
    // SQLite would commit each row by itself.
    db.execute_script("CREATE TABLE good_peers(ip text); BEGIN;");
    for (const auto& p : good_peer_texts(static_cast<int>(state.range(0)))) {
      db.execute("INSERT INTO good_peers VALUES(?)", {p});
    }
    db.execute("COMMIT");
  }
  DnsServer server(io.get_executor(), reload_config(path));
  for (auto _ : state) run(io, server.reload_peers());
  if (server.ipv4_count() + server.ipv6_count() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("peers lost in the reload");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SeederReload)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SeederReloadOnLoop(benchmark::State& state) {
  boost::asio::io_context io{1};
  DnsServer server(io.get_executor(), reload_config({}));
  const std::vector<std::string> peers = good_peer_texts(static_cast<int>(state.range(0)));
  for (auto _ : state) server.set_peers(peers);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SeederReloadOnLoop)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
