// The DNS seeder's answers, table by table on built queries, and over UDP
// on loopback; the message codec's refusals.
#include "morv/seeder/dns_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "../rpc/test_certs.hpp"
#include "dns_client.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/util/errors.hpp"
#include "support/temp_dir.hpp"

namespace morv::seeder {
namespace {

using morv::testing::run_task;

// Port 0 lets the system choose a free port, so the UDP test has to take it from server.port().
// Expected answers rest on these values: www must point at domain_name, and ns1 must give
// dns_host.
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

using testing::dns_query;

struct Reply {
  std::size_t size = 0;
  std::uint16_t id = 0;
  bool qr = false, aa = false, ra = false;
  std::vector<std::string> a, aaaa;  // addresses in answer order
  std::map<std::string, int> answers, authority, additional;  // by type name
  std::set<std::string> owners;
  std::string first_rdata;
};

std::string type_name(std::uint16_t t) {
  switch (t) {
    case dns::A: return "A";
    case dns::AAAA: return "AAAA";
    case dns::NS: return "NS";
    case dns::SOA: return "SOA";
    case dns::MX: return "MX";
    case dns::CNAME: return "CNAME";
    default: return std::to_string(t);
  }
}

Reply parse(const std::vector<std::uint8_t>& bytes) {
  Reply r;
  r.size = bytes.size();
  const DnsMessage m = parse_dns_message(bytes);
  r.id = m.id;
  r.qr = m.flags & dns::FLAG_QR;
  r.aa = m.flags & dns::FLAG_AA;
  r.ra = m.flags & dns::FLAG_RA;
  for (const auto& rr : m.answers) {
    r.answers[type_name(rr.type)]++;
    r.owners.insert(rr.name);
    if (rr.type == dns::A) r.a.push_back(address_from_rdata(rr));
    if (rr.type == dns::AAAA) r.aaaa.push_back(address_from_rdata(rr));
    // Keeps the first answer only. Types other than addresses and names become "?", which is not
    // empty and so also stops later records from filling the field.
    if (r.first_rdata.empty()) {
      r.first_rdata = rr.type == dns::A || rr.type == dns::AAAA ? address_from_rdata(rr)
                      : rr.type == dns::CNAME || rr.type == dns::NS ? name_from_rdata(rr.rdata)
                                                                    : "?";
    }
  }
  for (const auto& rr : m.authority) r.authority[type_name(rr.type)]++;
  for (const auto& rr : m.additional) r.additional[type_name(rr.type)]++;
  return r;
}

std::vector<std::string> v4_peers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("1.2.3.{}", i + 1));
  return out;
}
// The suffix is hexadecimal: the sixteenth peer is 2001:db8::10 and the hundredth 2001:db8::64.
std::vector<std::string> v6_peers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("2001:db8::{:x}", i + 1));
  return out;
}

// Calls server.answer() directly, so io is never run. The server is built from io, dir and clock
// and must stay declared after them. The clock moves only when a test advances it, so queries from
// one source otherwise share a single second's allowance.
class DnsAnswerTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  morv::testing::TempDir dir;
  async::ManualClock clock{1'700'000'000};
  DnsServer server{io.get_executor(), test_config(dir.path() / "crawler.db"), clock, 9};

  Reply ask(const std::string& name, std::uint16_t type, std::optional<std::uint16_t> edns = {},
            const std::string& from = "10.0.0.1") {
    auto bytes = server.answer(dns_query(name, type, edns), from);
    EXPECT_TRUE(bytes) << name;
    return bytes ? parse(*bytes) : Reply{};
  }
};

TEST_F(DnsAnswerTest, RotationAcrossQueries) {
  server.set_peers(v4_peers(40));
  const Reply first = ask("seeder.example.com.", dns::A, 1232);
  const Reply second = ask("seeder.example.com.", dns::A, 1232);
  // ASSERT, since the loops below index up to a[31]; a shorter reply must stop the test here.
  ASSERT_EQ(first.a.size(), 32u);
  ASSERT_EQ(second.a.size(), 32u);
  // 0..31, then 32..39 and 0..23 of the shuffled list.
  std::set<std::string> seen(first.a.begin(), first.a.end());
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(seen.count(second.a[i])) << i;
  for (int i = 0; i < 24; ++i) EXPECT_EQ(second.a[8 + i], first.a[i]) << i;
  // Ten peers: all ten every time, in the same order.
  server.set_peers(v4_peers(10));
  const Reply ten = ask("seeder.example.com.", dns::A, 1232);
  EXPECT_EQ(ten.a.size(), 10u);
  // Moving on by ten in a list of ten lands on the same start, so the order repeats.
  EXPECT_EQ(ask("seeder.example.com.", dns::A, 1232).a, ten.a);
}

TEST_F(DnsAnswerTest, RecordsByQuestion) {
  // Forty of each family exceed the 32 records a reply carries, so the A and AAAA rows meet that
  // cap.
  server.set_peers([] {
    auto p = v4_peers(40);
    auto q = v6_peers(40);
    p.insert(p.end(), q.begin(), q.end());
    return p;
  }());
  struct Case {
    const char* name;
    std::uint16_t type;
    std::optional<std::uint16_t> edns;
    std::map<std::string, int> answers;
    bool in_domain;
  };
  // TXT and the unknown name other.seeder get no answer record but still the SOA, as they lie in
  // the domain. notseeder.example.com. ends in the same letters as the domain yet is outside it,
  // so names have to match by whole labels. These 13 queries and the three after the loop come
  // from one source in one second; the limit is 20, which leaves room for four more.
  const Case cases[] = {
      {"seeder.example.com.", dns::A, 1232, {{"A", 32}}, true},
      {"seeder.example.com.", dns::AAAA, 1232, {{"AAAA", 32}}, true},
      {"seeder.example.com.", dns::MX, {}, {{"MX", 1}}, true},
      {"seeder.example.com.", dns::SOA, {}, {{"SOA", 1}}, true},
      {"seeder.example.com.", dns::NS, {}, {{"NS", 1}}, true},
      {"seeder.example.com.", dns::TXT, {}, {}, true},
      {"ns1.seeder.example.com.", dns::A, {}, {{"A", 1}}, true},
      {"mail.seeder.example.com.", dns::A, {}, {{"A", 1}}, true},
      {"www.seeder.example.com.", dns::CNAME, {}, {{"CNAME", 1}}, true},
      {"other.seeder.example.com.", dns::A, {}, {}, true},
      {"SeEdEr.Example.COM.", dns::MX, {}, {{"MX", 1}}, true},
      {"example.com.", dns::A, {}, {}, false},
      {"notseeder.example.com.", dns::A, {}, {}, false},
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
    if (c.in_domain) {
      // count() on the map tells whether the key is there, so this holds for one NS record or
      // several.
      EXPECT_EQ(r.additional.count("NS"), 1u);
    }
    // Answers carry the name as asked.
    for (const auto& owner : r.owners) EXPECT_EQ(owner, c.name);
  }
  EXPECT_EQ(ask("ns1.seeder.example.com.", dns::A).first_rdata, "127.0.0.1");
  EXPECT_EQ(ask("www.seeder.example.com.", dns::CNAME).first_rdata, "seeder.example.com.");
  // ANY: addresses only, at most 16 of each, and small whatever is offered.
  const Reply any = ask("seeder.example.com.", dns::ANY, 4096);
  EXPECT_EQ(any.answers.count("MX") + any.answers.count("SOA") + any.answers.count("NS"), 0u);
  EXPECT_LE(any.a.size(), 16u);
  EXPECT_LE(any.aaaa.size(), 16u);
  EXPECT_GT(any.a.size(), 0u);
  // With a compressed name an A record takes 16 bytes and an AAAA record 28, so sixteen of each
  // would need 256 + 448 = 704 bytes, over the classic 512. The size limit therefore acts before
  // both counts are full.
  EXPECT_LE(any.size, kClassicUdpSize);
}

TEST_F(DnsAnswerTest, AnswersFitTheAskersSize) {
  server.set_peers(v4_peers(100));
  const Reply plain = ask("seeder.example.com.", dns::A);
  EXPECT_LE(plain.size, kClassicUdpSize);
  EXPECT_GT(plain.a.size(), 10u);
  // The header takes 12 bytes and the question 24, leaving 476 of 512; at 16 bytes a record no
  // more than 29 could fit.
  EXPECT_LT(plain.a.size(), 32u);
  // What did not fit is offered next: the rotation moved by what was sent.
  const Reply next = ask("seeder.example.com.", dns::A, 1232);
  // At most 31 peers went out first and 32 follow, 63 of 100, so the rotation cannot wrap back to
  // one already sent.
  std::set<std::string> sent(plain.a.begin(), plain.a.end());
  for (const auto& a : next.a) EXPECT_FALSE(sent.count(a)) << a;
  EXPECT_EQ(next.a.size(), 32u);
  EXPECT_LE(next.size, kMaxUdpSize);
  // A bigger offer than the largest we send is cut to it.
  server.set_peers(v6_peers(100));
  EXPECT_LE(ask("seeder.example.com.", dns::AAAA, 65000).size, kMaxUdpSize);
}

TEST_F(DnsAnswerTest, NoAnswerWithoutPeersForGarbageOrBeyondTheRate) {
  // Has to come before set_peers: a valid question gets no answer while there are no peers.
  EXPECT_FALSE(server.answer(dns_query("seeder.example.com.", dns::A), "10.0.0.1"));
  server.set_peers(v4_peers(3));
  // answer() returns nothing for bytes that do not parse, where parse_dns_message itself throws
  // ValueError.
  EXPECT_FALSE(server.answer(std::vector<std::uint8_t>{1, 2, 3}, "10.0.0.1"));
  EXPECT_FALSE(server.answer({}, "10.0.0.1"));
  // 20 answers a second per source.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(server.answer(dns_query("seeder.example.com.", dns::A), "10.0.0.9"));
  // The clock has not moved, so this is the 21st query within one second. The next line shows that
  // another source is counted apart.
  EXPECT_FALSE(server.answer(dns_query("seeder.example.com.", dns::A), "10.0.0.9"));
  EXPECT_TRUE(server.answer(dns_query("seeder.example.com.", dns::A), "10.0.0.8"));
  clock.advance(1);
  EXPECT_TRUE(server.answer(dns_query("seeder.example.com.", dns::A), "10.0.0.9"));
}

TEST(DnsMessageTest, RefusesMalformedMessages) {
  const auto good = dns_query("seeder.example.com.", dns::A, 1232);
  const DnsMessage m = parse_dns_message(good);
  EXPECT_EQ(m.questions.at(0).name, "seeder.example.com.");
  EXPECT_EQ(m.edns_udp_size, std::optional<std::uint16_t>(1232));
  EXPECT_EQ(encode_dns_message(m), good);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> header(good.begin(), good.begin() + 12);
  // Puts a hand-made question section, starting at offset 12, after a valid header. The additional
  // count goes to zero because the EDNS record it counted is not copied; otherwise a case could be
  // refused for that absent record instead of its own defect.
  auto with = [&header](std::vector<std::uint8_t> tail) {
    auto out = header;
    out[5] = 1;    // one question
    out[11] = 0;   // no additional record
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Name pointers are offsets from the message start: 0x20 is 32, beyond this 18-byte message, and
  // 12 is the pointer's own position, an endless loop if followed. 0x80 marks neither a length nor
  // a pointer. The label of 60 has only six bytes after it. The last two rows hold a complete
  // question for the root name, then one stray byte, or a claim of 200 answers that are not there.
  const Case cases[] = {
      {"short header", {1, 2, 3}},
      {"cut question", with({6, 's', 'e', 'e'})},
      {"pointer forward", with({0xC0, 0x20, 0, 1, 0, 1})},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1})},
      {"bad label type", with({0x80, 0, 0, 1, 0, 1})},
      {"label past the end", with({60, 'a', 0, 0, 1, 0, 1})},
      {"bytes left over", with({0, 0, 1, 0, 1, 9})},
      {"counts beyond the message", [&] { auto b = with({0, 0, 1, 0, 1}); b[7] = 200; return b; }()},
  };
  for (const auto& c : cases) EXPECT_THROW(parse_dns_message(c.bytes), ValueError) << c.name;
  // Compression: the answer's name points at the question's.
  DnsMessage reply = m;
  reply.answers.push_back(DnsRecord{"SEEDER.example.com.", dns::A, dns::CLASS_IN, 300, {1, 2, 3, 4}});
  const auto bytes = encode_dns_message(reply);
  // Two bytes of pointer for the name, ten of type, class, TTL and data length, and four of
  // address. The upper-case owner still matches the question's name, so it reads back in the
  // question's spelling.
  EXPECT_EQ(bytes.size(), good.size() + 2 + 10 + 4);
  EXPECT_EQ(parse_dns_message(bytes).answers.at(0).name, "seeder.example.com.");
}

void write_good_peers(const std::filesystem::path& db, const std::vector<std::string>& peers) {
  SqliteConnection c(db.string());
  // WAL mode lets the server read the last committed rows while a writer has a transaction open,
  // which the reload test relies on.
  c.execute_script("PRAGMA journal_mode=wal; CREATE TABLE IF NOT EXISTS good_peers(ip text); DELETE FROM good_peers;");
  for (const auto& p : peers) c.execute("INSERT INTO good_peers VALUES(?)", {p});
}

async::Task<std::vector<std::string>> lookup(std::uint16_t port, std::uint16_t type) {
  auto asking = testing::ask_udp(port, dns_query("seeder.example.com.", type));
  const std::optional<DnsMessage> reply = co_await std::move(asking);
  co_return reply ? testing::addresses(*reply) : std::vector<std::string>{};
}

TEST(DnsServerTest, ServesGoodPeersOverUdpAndReloadsBesideAWriter) {
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  const auto db = dir.path() / "crawler.db";
  write_good_peers(db, {"1.2.3.4", "5.6.7.8", "2001:db8::1", "not an address"});
  DnsServer server(io.get_executor(), test_config(db));
  server.start();
  run_task(io, server.reload_peers());
  // The row that is not an address is left out of both counts.
  EXPECT_EQ(server.ipv4_count(), 2u);
  EXPECT_EQ(server.ipv6_count(), 1u);
  auto a = run_task(io, lookup(server.port(), dns::A));
  // Sorted because the server shuffles its list.
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  EXPECT_EQ(run_task(io, lookup(server.port(), dns::AAAA)), (std::vector<std::string>{"2001:db8::1"}));
  // A reload while another connection holds a write transaction.
  {
    SqliteConnection writer(db.string());
    writer.execute("BEGIN IMMEDIATE");
    writer.execute("INSERT INTO good_peers VALUES('9.9.9.9')");
    run_task(io, server.reload_peers());
    EXPECT_EQ(server.ipv4_count(), 2u);
    writer.execute("COMMIT");
  }
  run_task(io, server.reload_peers());
  EXPECT_EQ(server.ipv4_count(), 3u);
  server.stop();
  run_task(io, server.wait_closed());
}

}  // namespace
}  // namespace morv::seeder
