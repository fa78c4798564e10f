// The DNS seeder's answers, table by table on hand-built queries, and over
// UDP on loopback with c-ares as the client.
#include "morv/seeder/dns_server.hpp"

#include <gtest/gtest.h>

#include <ldns/ldns.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "../rpc/test_certs.hpp"
#include "morv/discovery/dns_resolver.hpp"
#include "morv/util/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace morv::seeder {
namespace {

using rpc::testing::run_until_done;

DnsServerConfig test_config(const std::filesystem::path& db) {
  DnsServerConfig c;
  c.crawler_db_path = db;
  c.domain_name = "seeder.example.com.";
  c.nameserver = "example.com.";
  c.ttl = 300;
  c.soa_rname = "hostmaster.example.com.";
  c.soa_serial = 1619105223;
  c.dns_host = "127.0.0.1";
  c.dns_port = 0;
  return c;
}

std::vector<std::uint8_t> query(const std::string& name, ldns_rr_type type, std::optional<std::uint16_t> edns = {}) {
  ldns_pkt* q = ldns_pkt_query_new(ldns_dname_new_frm_str(name.c_str()), type, LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_id(q, 4242);
  if (edns) ldns_pkt_set_edns_udp_size(q, *edns);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_pkt2wire(&wire, q, &size);
  std::vector<std::uint8_t> out(wire, wire + size);
  free(wire);
  ldns_pkt_free(q);
  return out;
}

struct Reply {
  std::size_t size = 0;
  std::uint16_t id = 0;
  bool qr = false, aa = false, ra = false;
  std::vector<std::string> a, aaaa;  // addresses in answer order
  std::map<std::string, int> answers, authority, additional;  // by type name
  std::set<std::string> owners;
  std::string first_rdata;
};

Reply parse(const std::vector<std::uint8_t>& bytes) {
  Reply r;
  r.size = bytes.size();
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&p, bytes.data(), bytes.size()), LDNS_STATUS_OK);
  if (!p) return r;
  r.id = ldns_pkt_id(p);
  r.qr = ldns_pkt_qr(p);
  r.aa = ldns_pkt_aa(p);
  r.ra = ldns_pkt_ra(p);
  auto count = [](ldns_rr_list* list, std::map<std::string, int>& into, Reply* rr_out) {
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(list, i);
      char* type = ldns_rr_type2str(ldns_rr_get_type(rr));
      into[type]++;
      free(type);
      if (!rr_out) continue;
      char* owner = ldns_rdf2str(ldns_rr_owner(rr));
      rr_out->owners.insert(owner);
      free(owner);
      char* data = ldns_rdf2str(ldns_rr_rdf(rr, 0));
      if (rr_out->first_rdata.empty()) rr_out->first_rdata = data;
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_A) rr_out->a.push_back(data);
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_AAAA) rr_out->aaaa.push_back(data);
      free(data);
    }
  };
  count(ldns_pkt_answer(p), r.answers, &r);
  count(ldns_pkt_authority(p), r.authority, nullptr);
  count(ldns_pkt_additional(p), r.additional, nullptr);
  ldns_pkt_free(p);
  return r;
}

std::vector<std::string> v4_peers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("1.2.3.{}", i + 1));
  return out;
}
std::vector<std::string> v6_peers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("2001:db8::{:x}", i + 1));
  return out;
}

class DnsAnswerTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  morv::testing::TempDir dir;
  async::ManualClock clock{1'700'000'000};
  DnsServer server{io.get_executor(), test_config(dir.path() / "crawler.db"), clock, 9};

  Reply ask(const std::string& name, ldns_rr_type type, std::optional<std::uint16_t> edns = {},
            const std::string& from = "10.0.0.1") {
    auto bytes = server.answer(query(name, type, edns), from);
    EXPECT_TRUE(bytes) << name;
    return bytes ? parse(*bytes) : Reply{};
  }
};

TEST_F(DnsAnswerTest, RotationAcrossQueries) {
  server.set_peers(v4_peers(40));
  const Reply first = ask("seeder.example.com.", LDNS_RR_TYPE_A, 1232);
  const Reply second = ask("seeder.example.com.", LDNS_RR_TYPE_A, 1232);
  ASSERT_EQ(first.a.size(), 32u);
  ASSERT_EQ(second.a.size(), 32u);
  // 0..31, then 32..39 and 0..23 of the shuffled list.
  std::set<std::string> seen(first.a.begin(), first.a.end());
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(seen.count(second.a[i])) << i;
  for (int i = 0; i < 24; ++i) EXPECT_EQ(second.a[8 + i], first.a[i]) << i;
  // Ten peers: all ten every time, in the same order.
  server.set_peers(v4_peers(10));
  const Reply ten = ask("seeder.example.com.", LDNS_RR_TYPE_A, 1232);
  EXPECT_EQ(ten.a.size(), 10u);
  EXPECT_EQ(ask("seeder.example.com.", LDNS_RR_TYPE_A, 1232).a, ten.a);
}

TEST_F(DnsAnswerTest, RecordsByQuestion) {
  server.set_peers([] {
    auto p = v4_peers(40);
    auto q = v6_peers(40);
    p.insert(p.end(), q.begin(), q.end());
    return p;
  }());
  struct Case {
    const char* name;
    ldns_rr_type type;
    std::optional<std::uint16_t> edns;
    std::map<std::string, int> answers;
    bool in_domain;
  };
  const Case cases[] = {
      {"seeder.example.com.", LDNS_RR_TYPE_A, 1232, {{"A", 32}}, true},
      {"seeder.example.com.", LDNS_RR_TYPE_AAAA, 1232, {{"AAAA", 32}}, true},
      {"seeder.example.com.", LDNS_RR_TYPE_MX, {}, {{"MX", 1}}, true},
      {"seeder.example.com.", LDNS_RR_TYPE_SOA, {}, {{"SOA", 1}}, true},
      {"seeder.example.com.", LDNS_RR_TYPE_NS, {}, {{"NS", 1}}, true},
      {"seeder.example.com.", LDNS_RR_TYPE_TXT, {}, {}, true},
      {"ns1.seeder.example.com.", LDNS_RR_TYPE_A, {}, {{"A", 1}}, true},
      {"mail.seeder.example.com.", LDNS_RR_TYPE_A, {}, {{"A", 1}}, true},
      {"www.seeder.example.com.", LDNS_RR_TYPE_CNAME, {}, {{"CNAME", 1}}, true},
      {"other.seeder.example.com.", LDNS_RR_TYPE_A, {}, {}, true},
      {"SeEdEr.Example.COM.", LDNS_RR_TYPE_MX, {}, {{"MX", 1}}, true},
      {"example.com.", LDNS_RR_TYPE_A, {}, {}, false},
      {"notseeder.example.com.", LDNS_RR_TYPE_A, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = ask(c.name, c.type, c.edns);
    EXPECT_EQ(r.id, 4242);
    EXPECT_TRUE(r.qr && r.aa && r.ra);
    EXPECT_EQ(r.answers, c.answers);
    const std::map<std::string, int> authority =
        c.in_domain ? std::map<std::string, int>{{"SOA", 1}} : std::map<std::string, int>{};
    EXPECT_EQ(r.authority, authority);
    if (c.in_domain) EXPECT_EQ(r.additional.count("NS"), 1u);
    // Answers carry the name as asked.
    for (const auto& owner : r.owners) EXPECT_EQ(owner, c.name);
  }
  EXPECT_EQ(ask("ns1.seeder.example.com.", LDNS_RR_TYPE_A).first_rdata, "127.0.0.1");
  EXPECT_EQ(ask("www.seeder.example.com.", LDNS_RR_TYPE_CNAME).first_rdata, "seeder.example.com.");
  // ANY: addresses only, at most 16 of each, and small whatever is offered.
  const Reply any = ask("seeder.example.com.", LDNS_RR_TYPE_ANY, 4096);
  EXPECT_EQ(any.answers.count("MX") + any.answers.count("SOA") + any.answers.count("NS"), 0u);
  EXPECT_LE(any.a.size(), 16u);
  EXPECT_LE(any.aaaa.size(), 16u);
  EXPECT_GT(any.a.size(), 0u);
  EXPECT_LE(any.size, kClassicUdpSize);
}

TEST_F(DnsAnswerTest, AnswersFitTheAskersSize) {
  server.set_peers(v4_peers(100));
  const Reply plain = ask("seeder.example.com.", LDNS_RR_TYPE_A);
  EXPECT_LE(plain.size, kClassicUdpSize);
  EXPECT_GT(plain.a.size(), 10u);
  EXPECT_LT(plain.a.size(), 32u);
  // What did not fit is offered next: the rotation moved by what was sent.
  const Reply next = ask("seeder.example.com.", LDNS_RR_TYPE_A, 1232);
  std::set<std::string> sent(plain.a.begin(), plain.a.end());
  for (const auto& a : next.a) EXPECT_FALSE(sent.count(a)) << a;
  EXPECT_EQ(next.a.size(), 32u);
  EXPECT_LE(next.size, kMaxUdpSize);
  // A bigger offer than the largest we send is cut to it.
  server.set_peers(v6_peers(100));
  EXPECT_LE(ask("seeder.example.com.", LDNS_RR_TYPE_AAAA, 65000).size, kMaxUdpSize);
}

TEST_F(DnsAnswerTest, NoAnswerWithoutPeersForGarbageOrBeyondTheRate) {
  EXPECT_FALSE(server.answer(query("seeder.example.com.", LDNS_RR_TYPE_A), "10.0.0.1"));
  server.set_peers(v4_peers(3));
  EXPECT_FALSE(server.answer(std::vector<std::uint8_t>{1, 2, 3}, "10.0.0.1"));
  EXPECT_FALSE(server.answer({}, "10.0.0.1"));
  // 20 answers a second per source.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(server.answer(query("seeder.example.com.", LDNS_RR_TYPE_A), "10.0.0.9"));
  EXPECT_FALSE(server.answer(query("seeder.example.com.", LDNS_RR_TYPE_A), "10.0.0.9"));
  EXPECT_TRUE(server.answer(query("seeder.example.com.", LDNS_RR_TYPE_A), "10.0.0.8"));
  clock.advance(1);
  EXPECT_TRUE(server.answer(query("seeder.example.com.", LDNS_RR_TYPE_A), "10.0.0.9"));
}

void write_good_peers(const std::filesystem::path& db, const std::vector<std::string>& peers) {
  SqliteConnection c(db.string());
  c.execute_script("PRAGMA journal_mode=wal; CREATE TABLE IF NOT EXISTS good_peers(ip text); DELETE FROM good_peers;");
  for (const auto& p : peers) c.execute("INSERT INTO good_peers VALUES(?)", {p});
}

async::Task<std::vector<std::string>> lookup(discovery::DnsResolver* r, bool v6) {
  auto task = r->lookup("seeder.example.com", v6, std::chrono::seconds(3));
  auto out = co_await std::move(task);
  co_return out;
}

TEST(DnsServerTest, ServesGoodPeersOverUdpAndReloadsBesideAWriter) {
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  const auto db = dir.path() / "crawler.db";
  write_good_peers(db, {"1.2.3.4", "5.6.7.8", "2001:db8::1", "not an address"});
  DnsServer server(io.get_executor(), test_config(db));
  server.start();
  run_until_done(io, server.reload_peers());
  EXPECT_EQ(server.ipv4_count(), 2u);
  EXPECT_EQ(server.ipv6_count(), 1u);
  auto resolver = discovery::make_cares_resolver({fmt::format("127.0.0.1:{}", server.port())});
  auto a = run_until_done(io, lookup(resolver.get(), false));
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  EXPECT_EQ(run_until_done(io, lookup(resolver.get(), true)), (std::vector<std::string>{"2001:db8::1"}));
  // A reload while another connection holds a write transaction.
  {
    SqliteConnection writer(db.string());
    writer.execute("BEGIN IMMEDIATE");
    writer.execute("INSERT INTO good_peers VALUES('9.9.9.9')");
    run_until_done(io, server.reload_peers());
    EXPECT_EQ(server.ipv4_count(), 2u);
    writer.execute("COMMIT");
  }
  run_until_done(io, server.reload_peers());
  EXPECT_EQ(server.ipv4_count(), 3u);
  server.stop();
  run_until_done(io, server.wait_closed());
}

}  // namespace
}  // namespace morv::seeder
