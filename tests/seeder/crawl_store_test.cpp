// The crawl store: decay and the reliability, ban and ignore rules as
// tables; batch selection; crawler.db round trips, the tls_version
// migration and the good_peers rebuild.
#include "morv/seeder/crawl_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cmath>

#include "../rpc/test_certs.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace morv::seeder {
namespace {

using morv::testing::run_task;
// Whole seconds, so the casts to integer timestamps below are exact and `kNow` - 700 means just
// 700 seconds ago.
constexpr double kNow = 1'700'000'000;

// Each row starts from an empty stat, where one update leaves only the new attempt's share. With f
// = exp(-age / tau), the weight becomes 1 - f, the reliability the same if the peer was reachable
// and 0 if not, and the count 1. At age 0, f is 1, so the attempt counts but carries no weight; at
// age 1e9, f is practically 0 and the attempt carries all of it.
TEST(PeerStatTest, DecayStep) {
  struct Case {
    bool reachable;
    double age, tau, reliability, count, weight;
  };
  const double f = std::exp(-1.0);
  const Case cases[] = {
      {true, 7200, 7200, 1 - f, 1, 1 - f},
      {false, 7200, 7200, 0, 1, 1 - f},
      {true, 0, 7200, 0, 1, 0},
      {true, 1e9, 86400, 1, 1, 1},
  };
  for (const auto& c : cases) {
    PeerStat s;
    s.update(c.reachable, c.age, c.tau);
    EXPECT_NEAR(s.reliability, c.reliability, 1e-12);
    EXPECT_NEAR(s.count, c.count, 1e-12);
    EXPECT_NEAR(s.weight, c.weight, 1e-12);
  }
  // The fields are weight, count and reliability, in that order. Starting from values other than
  // zero shows the decay of the old part: g = exp(-3600 / 7200) is about 0.607, so the count goes
  // from 2 to about 2.213 and the weight from 0.5 to about 0.697.
  PeerStat s{0.5, 2, 0.25};
  s.update(true, 3600, 7200);
  const double g = std::exp(-0.5);
  EXPECT_NEAR(s.reliability, 0.25 * g + 1 - g, 1e-12);
  EXPECT_NEAR(s.count, 2 * g + 1, 1e-12);
  EXPECT_NEAR(s.weight, 0.5 * g + 1 - g, 1e-12);
}

TEST(PeerReliabilityTest, ReliableBanAndIgnoreRules) {
  struct Case {
    const char* name;
    std::vector<bool> attempts;  // each 1000 s after the previous
    bool reliable;
  };
  const Case cases[] = {
      {"one success", {true}, true},
      {"one failure", {false}, false},
      {"one of two", {false, true}, true},
      {"one of three", {false, false, true}, false},
      {"many failures", std::vector<bool>(40, false), false},
      {"many successes", std::vector<bool>(40, true), true},
  };
  for (const auto& c : cases) {
    PeerReliability p;
    std::int64_t t = 1'000'000;
    // The time moves on before the call, so the first attempt is at 1'001'000 and the age passed
    // always matches the step.
    for (bool ok : c.attempts) p.update(ok, 1000, t += 1000);
    EXPECT_EQ(p.is_reliable(), c.reliable) << c.name;
    // Rows that expect an unreliable peer say nothing about its ban or ignore time.
    if (c.reliable) {
      EXPECT_EQ(p.get_ban_time(), 0) << c.name;
      EXPECT_EQ(p.get_ignore_time(), 0) << c.name;
    }
  }
  // Scores below the thresholds, window by window (count large enough).
  struct Window {
    // A pointer to member lets one loop set a different window in each row while the other windows
    // keep their defaults.
    PeerStat PeerReliability::*stat;
    double count;
    std::int64_t ban, ignore;
  };
  const Window windows[] = {
      {&PeerReliability::stat_1m, 33, 30 * 86400, 10 * 86400},
      {&PeerReliability::stat_1w, 17, 7 * 86400, 3 * 86400},
      {&PeerReliability::stat_1d, 9, 86400, 8 * 3600},
      {&PeerReliability::stat_8h, 5, 0, 2 * 3600},
  };
  for (const auto& w : windows) {
    PeerReliability p;
    p.tries = 10;
    // Set directly, without `update`, so no decay shifts the count.
    p.*(w.stat) = PeerStat{1.0, w.count, 0.0};  // score 0
    EXPECT_EQ(p.get_ban_time(), w.ban);
    EXPECT_EQ(p.get_ignore_time(), w.ignore);
  }
  // A later, shorter ban or ignore time never shortens one further ahead.
  PeerReliability p;
  p.tries = 10;
  p.stat_1m = PeerStat{1.0, 40, 0.0};
  p.update(false, 10, 1000);
  const auto ban = p.ban_till;
  const auto ignore = p.ignore_till;
  // The month window bans for 30 days from 1000, to about 2593000. The day window set next would
  // ban only to 2000 + 86400 = 88400, and ignore to 30800 against about 865000, so both stored
  // times have to stay.
  EXPECT_GE(ban, 1000 + 30 * 86400 - 1);
  p.stat_1m = PeerStat{};
  p.stat_1d = PeerStat{1.0, 20, 0.0};
  p.update(false, 10, 2000);
  EXPECT_EQ(p.ban_till, ban);
  EXPECT_EQ(p.ignore_till, ignore);
}

// An "undefined" version never replaces a known one, but the handshake time moves on with every
// call, even when the version is kept.
TEST(PeerRecordTest, UpdateVersionKeepsAKnownVersion) {
  PeerRecord r = new_peer_record("1.2.3.4", 8444, 1);
  r.update_version("undefined", 10);
  EXPECT_EQ(r.version, "undefined");
  EXPECT_EQ(r.handshake_time, uint64(10));
  r.update_version("2.1.0", 20);
  r.update_version("undefined", 30);
  EXPECT_EQ(r.version, "2.1.0");
  EXPECT_EQ(r.handshake_time, uint64(30));
}

// The directory outlives `close`, so a test can call `open` again and read back what it saved, as
// after a restart. All hosts and times are relative to a manual clock that moves only when a test
// advances it.
class CrawlStoreTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  morv::testing::TempDir dir;
  async::ManualClock clock{kNow};
  std::unique_ptr<DBWrapper2> db;
  std::unique_ptr<CrawlStore> store;

  void open() {
    db = run_task(io, DBWrapper2::create((dir.path() / "crawler.db").string()));
    store = run_task(io, CrawlStore::create(*db, clock, 1));
  }
  void close() {
    // The store was created on `*db`, so it goes before the database is closed.
    store.reset();
    run_task(io, db->close());
    db.reset();
  }
  void TearDown() override {
    // A test that has already closed leaves `db` null, which keeps this from closing twice.
    if (db) close();
  }
  // The defaults describe a host that was never tried, never connected and is under no ban. Times
  // are absolute, not ages.
  void add(const std::string& host, std::uint64_t last_try = 0, std::uint64_t connected = 0,
           std::int64_t ban_till = 0, std::int64_t ignore_till = 0) {
    PeerRecord r = new_peer_record(host, 8444, static_cast<std::uint64_t>(kNow));
    r.last_try_timestamp = uint64(last_try);
    r.connected_timestamp = uint64(connected);
    PeerReliability p;
    p.peer_id = host;
    p.ban_till = ban_till;
    p.ignore_till = ignore_till;
    store->add_peer(r, p);
  }
};

TEST_F(CrawlStoreTest, BatchSelection) {
  open();
  const auto now = static_cast<std::uint64_t>(kNow);
  add("1.0.0.1");                                                        // never tried
  add("1.0.0.2", 0, 0, static_cast<std::int64_t>(kNow) + 1000);          // never tried, banned: still offered
  // 2000 s is past the retry interval, so only the ban can keep this host out; the same holds for
  // the ignored one below.
  add("1.0.0.3", now - 2000, 0, static_cast<std::int64_t>(kNow) + 1000);  // tried and banned
  add("1.0.0.4", now - 2000, 0, 0, static_cast<std::int64_t>(kNow) + 1000);  // tried and ignored
  add("1.0.0.5", now - 700);                                             // IPv4 within its 1000 s
  add("2001:db8::5", now - 700);                                         // IPv6 past its 600 s
  add("1.0.0.6", 0, now - 1500);
  std::vector<std::string> got;
  for (const auto& r : store->get_peers_to_crawl(25000, 250000)) got.push_back(r.peer_id);
  EXPECT_EQ(got, (std::vector<std::string>{"1.0.0.1", "1.0.0.2", "1.0.0.6", "2001:db8::5"}));
  EXPECT_EQ(store->get_banned_peers(), 2u);
  EXPECT_EQ(store->get_ignored_peers(), 1u);
  // Handed out less than 120 s ago: not again.
  clock.advance(100);
  EXPECT_TRUE(store->get_peers_to_crawl(25000, 250000).empty());
  clock.advance(30);
  EXPECT_EQ(store->get_peers_to_crawl(25000, 250000).size(), 4u);
}

TEST_F(CrawlStoreTest, BatchSizes) {
  open();
  for (int i = 0; i < 3000; ++i) add(fmt::format("1.{}.{}.1", i / 250, i % 250));
  // Fewer candidates than the smaller limit: all of them come back.
  EXPECT_EQ(store->get_peers_to_crawl(25000, 250000).size(), 3000u);
  close();
  open();
  // 400000 IPv4 and 50000 IPv6 candidates: batches of 40000 of each.
  for (int i = 0; i < 400000; ++i) add(fmt::format("{}.{}.{}.1", 1 + i / 62500, i / 250 % 250, i % 250));
  for (int i = 0; i < 50000; ++i) add(fmt::format("2001:db8::{:x}", i));
  const auto batch = store->get_peers_to_crawl(25000, 250000);
  // The limit applies to each family apart, and the IPv4 block comes first. This must hold before
  // the fixed indexes below are read.
  ASSERT_EQ(batch.size(), 80000u);
  EXPECT_FALSE(batch[39999].peer_id.find(':') != std::string::npos);
  EXPECT_TRUE(batch[40000].peer_id.find(':') != std::string::npos);
}

TEST_F(CrawlStoreTest, DatabaseRoundTripAndGoodPeers) {
  open();
  add("1.0.0.1");
  add("1.0.0.2");
  add("2001:db8::1");
  store->peer_connected_hostname("1.0.0.1", true, "TLSv1.3");
  store->peer_connected_hostname("2001:db8::1", true);
  store->peer_connected_hostname("1.0.0.2", false);
  store->peer_connected_hostname("9.9.9.9", true);  // no record: ignored
  store->update_version("1.0.0.1", "2.1.0", static_cast<std::uint64_t>(kNow));
  store->update_best_timestamp("1.0.0.1", static_cast<std::uint64_t>(kNow) - 10);
  run_task(io, store->load_to_db());
  run_task(io, store->load_reliable_peers_to_db());
  EXPECT_EQ(store->get_reliable_peers(), 2u);
  // Copies, because the records belong to the store that `close` destroys.
  const PeerRecord before = *store->get_peer_record("1.0.0.1");
  const PeerReliability rel_before = *store->get_peer_reliability("1.0.0.2");
  close();
  open();
  EXPECT_EQ(store->get_total_records(), 3u);
  EXPECT_EQ(store->get_ipv6_peers(), 1u);
  PeerRecord after = *store->get_peer_record("1.0.0.1");
  EXPECT_EQ(after.added_timestamp, uint64(static_cast<std::uint64_t>(kNow)));  // the time of the save
  // Evened out so that the comparison of whole records covers the other fields.
  after.added_timestamp = before.added_timestamp;
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.tls_version, "TLSv1.3");
  const PeerReliability& rel_after = *store->get_peer_reliability("1.0.0.2");
  EXPECT_EQ(rel_after.tries, rel_before.tries);
  EXPECT_DOUBLE_EQ(rel_after.stat_1d.weight, rel_before.stat_1d.weight);
  EXPECT_EQ(store->load_host_to_version().first, (std::map<std::string, std::string>{{"1.0.0.1", "2.1.0"}}));
  EXPECT_EQ(store->load_best_peer_reliability().size(), 1u);
  close();
  // Opened after `close`, so this reads what is in the file and not the store's memory.
  SqliteConnection c((dir.path() / "crawler.db").string());
  std::vector<std::string> ips;
  for (const auto& row : c.fetch_all("SELECT ip FROM good_peers ORDER BY ip")) ips.push_back(row.get_text(0));
  EXPECT_EQ(ips, (std::vector<std::string>{"1.0.0.1", "2001:db8::1"}));
  // The schema, column by column.
  auto columns = [&c](const std::string& table) {
    std::vector<std::string> out;
    for (const auto& row : c.fetch_all("SELECT name FROM pragma_table_info(?)", {table})) out.push_back(row.get_text(0));
    return out;
  };
  EXPECT_EQ(columns("peer_records"),
            (std::vector<std::string>{"peer_id", "ip_address", "port", "connected", "last_try_timestamp", "try_count",
                                      "connected_timestamp", "added_timestamp", "best_timestamp", "version",
                                      "handshake_time", "tls_version"}));
  EXPECT_EQ(columns("peer_reliability").size(), 20u);
  EXPECT_EQ(columns("good_peers"), (std::vector<std::string>{"ip"}));
  // Indexes that SQLite makes itself for a PRIMARY KEY have a NULL `sql`, so only those created by
  // a statement are counted.
  EXPECT_EQ(c.fetch_one("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")->get_int(0), 6);
}

TEST_F(CrawlStoreTest, MigratesATableWithoutTlsVersion) {
  {
    // The inner block closes this connection before the store opens the same file.
    SqliteConnection c((dir.path() / "crawler.db").string());
    c.execute_script(
        "CREATE TABLE peer_records(peer_id text PRIMARY KEY, ip_address text, port bigint, connected int, "
        "last_try_timestamp bigint, try_count bigint, connected_timestamp bigint, added_timestamp bigint, "
        "best_timestamp bigint, version text, handshake_time text);"
        "INSERT INTO peer_records VALUES('1.2.3.4', '1.2.3.4', 8444, 1, 0, 0, 5, 6, 7, '2.0', '8');");
  }
  open();
  const PeerRecord* r = store->get_peer_record("1.2.3.4");
  ASSERT_NE(r, nullptr);
  // The old row has no value for the new column and reads as "unknown", while its other fields
  // survive; the handshake time is stored as the text '8' and comes back as a number.
  EXPECT_EQ(r->tls_version, "unknown");
  EXPECT_EQ(r->handshake_time, uint64(8));
  EXPECT_EQ(r->version, "2.0");
}

}  // namespace
}  // namespace morv::seeder
