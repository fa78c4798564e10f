// The peer server over real TLS links on loopback: connecting, duplicates and
// self-links, bans with their expiry, inbound limits, broadcasts, the idle
// collector, close codes and the accept pause at the socket limit.
#include "morv/server/morv_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "morv/async/timeout.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/server/ws_transport.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/files.hpp"
#include "morv/util/sha256.hpp"
#include "morv/util/version.hpp"
#include "support/temp_dir.hpp"

namespace morv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::Task;
using K = ProtocolMessageTypes;

// One CA stands for both the private and the network CA; every server has a
// certificate of its own (its node id) unless a test gives two the same.
struct Certs {
  // Declared first so that it is destroyed last. The servers take file paths and not PEM text, so
  // the directory has to outlive the tests that load from it.
  morv::testing::TempDir dir;
  SslPaths ca;
  std::vector<SslPaths> pairs;
};

// The temporary stream is closed at the end of the first statement, so the mode is set on a
// complete file. Afterwards only the owner can read or write it, which suits the private keys.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Valid indexes are 0 to 3. Index 3 is also the client certificate of `dial_from_second_address`,
// so a server in the same test needs another one to have a different node id.
constexpr int kCertCount = 4;

const Certs& certs() {
  // Made once for all tests; the directory goes at exit.
  static const std::unique_ptr<Certs> c = [] {
    auto c = std::make_unique<Certs>();
    const auto ca = ssl::new_ca_pair();
    c->ca = {c->dir.path() / "ca.crt", c->dir.path() / "ca.key"};
    write_file(c->ca.crt, ca.cert);
    write_file(c->ca.key, ca.key);
    for (int i = 0; i < kCertCount; ++i) {
      const auto pair = ssl::new_ca_signed_pair(ca.cert, ca.key);
      SslPaths p{c->dir.path() / fmt::format("s{}.crt", i), c->dir.path() / fmt::format("s{}.key", i)};
      write_file(p.crt, pair.cert);
      write_file(p.key, pair.key);
      c->pairs.push_back(p);
    }
    return c;
  }();
  return *c;
}

// Counts what one node received. The handlers return no message, so a broadcast causes no
// answering traffic that could disturb the counts.
struct ServerTestApi : PeerApi {
  int new_peaks = 0;
  int new_wallet_peaks = 0;
  Task<std::optional<Message>> new_peak(NewPeak) {
    ++new_peaks;
    co_return std::nullopt;
  }
  Task<std::optional<Message>> new_peak_wallet(NewPeakWallet) {
    ++new_wallet_peaks;
    co_return std::nullopt;
  }
};

const ApiTable& server_test_table() {
  // The options hold a plain pointer to this table, so it is static and outlives the servers. It
  // names member functions only; the object they run on is the `api` of each node.
  static const ApiTable t = [] {
    ApiTable t;
    t.add<K::new_peak, &ServerTestApi::new_peak>();
    t.add<K::new_peak_wallet, &ServerTestApi::new_peak_wallet>();
    return t;
  }();
  return t;
}

// Copies share the server, the API object and the counter. That is why `shut` can take its nodes
// by value and still close the originals.
struct Node {
  std::shared_ptr<MorvServer> server;
  std::shared_ptr<ServerTestApi> api;
  std::shared_ptr<int> disconnects;
};

struct NodeSpec {
  NodeType type = NodeType::FULL_NODE;
  int cert = 0;
  MorvServerConfig config = {};
  // Not owned: a test that passes its own clock must keep it alive longer than the server.
  const async::Clock* clock = &async::system_clock();
  std::optional<std::chrono::milliseconds> gc_interval;
};

Node make_node(async::Executor ex, NodeSpec wanted) {
  Node n;
  n.api = std::make_shared<ServerTestApi>();
  n.disconnects = std::make_shared<int>(0);
  MorvServer::Options o;
  o.local_type = wanted.type;
  o.network_id = "testnet0";
  o.api = n.api;
  o.api_table = &server_test_table();
  // With one CA in both roles, a certificate made by `certs()` verifies for whichever node type
  // presents it.
  o.private_ca = o.network_ca = certs().ca;
  // `at` throws for an index outside the prepared pairs instead of reading past them.
  o.private_cert = certs().pairs.at(wanted.cert);
  o.public_cert = certs().pairs.at(wanted.cert);
  o.config = wanted.config;
  o.clock = wanted.clock;
  o.gc_interval = wanted.gc_interval;
  // Captures the counter and not the node, so the callback stays valid after `n` is gone and the
  // server does not end up owning itself.
  o.on_disconnect = [count = n.disconnects](const MorvServer::Connection&) { ++*count; };
  n.server = MorvServer::create(std::move(ex), std::move(o));
  return n;
}

// The port is read at the time of the call, so the target must already be listening.
PeerInfo loopback(const Node& n) { return PeerInfo("127.0.0.1", std::int64_t{n.server->port()}); }

// Polls up to 500 times with 10 ms between, about 5 seconds at most, well inside the 30 seconds of
// `run`. The condition is evaluated once more at the end, so the result is its current value and
// not the fact that the loop stopped.
Task<bool> eventually(std::function<bool()> done) {
  for (int i = 0; i < 500 && !done(); ++i) co_await async::sleep(10ms);
  co_return done();
}

// Sets `ok` once `cond` holds, waiting a bounded time. The predicate is a
// named object: g++ 12 mishandles closure temporaries in awaited calls.
#define AWAIT_EVENTUALLY(ok, cond)                       \
  std::function<bool()> ok##_pred = [&] { return cond; }; \
  auto ok##_task = eventually(std::move(ok##_pred));     \
  const bool ok = co_await std::move(ok##_task)

Task<void> shut(std::vector<Node> nodes) {
  // Closing is started on all servers before the first wait, so none of them waits while its peer
  // still holds the link open.
  for (auto& n : nodes) n.server->close_all();
  for (auto& n : nodes) co_await n.server->await_closed();
}

// Test bodies stay small: g++ 12 warns falsely (-Wmismatched-new-delete)
// about the frame of a coroutine past some size.
Task<void> call(std::function<Task<void>()> body) {
  auto task = body();
  co_await std::move(task);
}

void run(std::function<Task<void>()> body) {
  certs();  // made before the clock starts
  asio::io_context io{1};
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(io, call(std::move(body)), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  // Returns early when no work is left and otherwise after 30 seconds. `finished` tells the two
  // apart, because `error` is null both for a success and for a test that was cut off.
  io.run_for(30s);
  ASSERT_TRUE(finished) << "the test did not finish in time";
  if (error) std::rethrow_exception(error);
}

Task<void> start(Node& n, bool listen) {
  auto s = n.server->start(listen, false);
  co_await std::move(s);
}

// The result is the dialing side's view. The other server records the link in its own coroutine,
// so tests poll its list instead of reading it straight after a dial.
Task<bool> dial(Node& from, const Node& to) {
  auto d = from.server->start_client(loopback(to));
  const bool ok = co_await std::move(d);
  co_return ok;
}

Task<void> connects_and_refuses_duplicates_and_self_links() {
  auto ex = co_await asio::this_coro::executor;
  Node a = make_node(ex, {.cert = 0});
  Node b = make_node(ex, {.cert = 1});
  Node a_twin = make_node(ex, {.cert = 0});  // same certificate as a
  co_await start(a, true);
  co_await start(b, false);
  co_await start(a_twin, false);
  EXPECT_NE(a.server->port(), 0);
  // The node id is derived from the certificate, so the twins count as one node although they are
  // separate servers.
  EXPECT_EQ(a.server->node_id(), a_twin.server->node_id());

  {
    const bool ok_ = co_await dial(b, a);
    EXPECT_TRUE(ok_);
  }
  AWAIT_EVENTUALLY(linked, a.server->get_connections().size() == 1);
  EXPECT_TRUE(linked);
  // The second argument selects the direction: false gives the links others opened, true the links
  // this server dialed. One link therefore shows up under false at `a` and under true at `b`.
  const auto inbound = a.server->get_connections(NodeType::FULL_NODE, false);
  EXPECT_EQ(inbound.size(), 1u);
  if (!inbound.empty()) {
    EXPECT_EQ(inbound[0]->peer_node_id(), b.server->node_id());
  }
  EXPECT_EQ(b.server->get_connections(NodeType::FULL_NODE, true).size(), 1u);
  const std::vector<PeerInfo> expected_peers{loopback(a)};
  EXPECT_EQ(b.server->connected_peers(), expected_peers);

  // The same address again, and this server's own port.
  EXPECT_TRUE(b.server->is_duplicate_or_self_connection(loopback(a)));
  {
    const bool ok_ = co_await dial(b, a);
    EXPECT_FALSE(ok_);
  }
  {
    const bool ok_ = co_await dial(a, a);
    EXPECT_FALSE(ok_);
  }
  // A server with a's certificate is a itself: neither side keeps the link.
  {
    // The addresses differ, so this can be detected only once the certificates have been exchanged
    // and the node ids compared.
    const bool ok_ = co_await dial(a_twin, a);
    EXPECT_FALSE(ok_);
  }
  EXPECT_TRUE(a_twin.server->get_connections().empty());

  {
    auto closing = shut({a, b, a_twin});
    co_await std::move(closing);
  }
}

// The newest link of a peer wins; a feeler link is closed once made.
Task<void> newest_link_wins_and_feelers_close() {
  auto ex = co_await asio::this_coro::executor;
  Node a = make_node(ex, {.cert = 0});
  Node b = make_node(ex, {.cert = 1});
  // The twin is needed because `b` itself would refuse to dial an address it is already linked to.
  // The twin has no link yet, so its dial goes through and `a` sees the same node id a second
  // time.
  Node b_twin = make_node(ex, {.cert = 1});  // same certificate as b
  co_await start(a, true);
  co_await start(b, false);
  co_await start(b_twin, false);
  const bool dialed = co_await dial(b, a);
  EXPECT_TRUE(dialed);
  AWAIT_EVENTUALLY(linked, a.server->get_connections().size() == 1);
  EXPECT_TRUE(linked);

  // A second link from b's certificate replaces the first one.
  const auto first = a.server->get_connections();
  {
    const bool ok_ = co_await dial(b_twin, a);
    EXPECT_TRUE(ok_);
  }
  // Shows that `a` really closed the old link and did not merely forget it: the other end notices
  // too.
  AWAIT_EVENTUALLY(replaced, b.server->get_connections().empty());
  EXPECT_TRUE(replaced);
  const auto now = a.server->get_connections();
  EXPECT_EQ(now.size(), 1u);
  if (!now.empty() && !first.empty()) {
    EXPECT_NE(now[0], first[0]);
    EXPECT_TRUE(first[0]->closed());
  }
  // The replaced link is reported once, and the new one is still open.
  EXPECT_EQ(*a.disconnects, 1);

  // A feeler link is closed as soon as it was made; the same address in its
  // IPv4-mapped form is a duplicate of an open link.
  Node feeler = make_node(ex, {.cert = 2});
  co_await start(feeler, false);
  auto feel = feeler.server->start_client(loopback(a), {}, true);
  const bool felt = co_await std::move(feel);
  EXPECT_TRUE(felt);
  // The dial succeeds although the link does not last. Both ends are checked, and the one
  // connection remaining at `a` is the twin's.
  AWAIT_EVENTUALLY(feeler_gone, feeler.server->get_connections().empty() && a.server->get_connections().size() == 1);
  EXPECT_TRUE(feeler_gone);
  EXPECT_TRUE(b_twin.server->is_duplicate_or_self_connection(PeerInfo("::ffff:127.0.0.1", std::int64_t{a.server->port()})));
  {
    auto closing = shut({a, b, b_twin, feeler});
    co_await std::move(closing);
  }
  EXPECT_TRUE(a.server->get_connections().empty());
}


TEST(MorvServer, NewestLinkWinsAndFeelersClose) { run(newest_link_wins_and_feelers_close); }

TEST(MorvServer, ConnectsAndRefusesDuplicatesAndSelfLinks) { run(connects_and_refuses_duplicates_and_self_links); }

TEST(MorvServer, BanTable) {
  // Time moves only through `advance`, so expiry can be checked to the second. The clock is
  // declared before the node because the server keeps a pointer to it.
  async::ManualClock clock(1000);
  asio::io_context io{1};
  Node a = make_node(io.get_executor(), {.cert = 0, .clock = &clock});
  struct Step {
    const char* host;
    double seconds;
    double advance;  // then
    bool banned;
  };
  // The rows share one server and one clock, so their order matters. The first ban of 100 at time
  // 1000 ends at 1100; the one of 5 would end at 1005 and leaves 1100 in force, so the host is
  // still banned at 1050 and free at 1101. The last host is banned at 1101 for 10 and is already
  // free at 1111.
  const Step steps[] = {
      {"127.0.0.1", 100, 0, false},  // localhost is never banned
      {"localhost", 100, 0, false},
      {"::1", 100, 0, false},
      {"10.1.2.3", 100, 0, true},
      {"10.1.2.3", 5, 50, true},  // a shorter ban does not shorten the running one
      {"10.1.2.3", 0, 51, false},
      {"10.1.2.4", 10, 10, false},  // ends exactly at its time
  };
  for (const Step& s : steps) {
    // Zero means that the row adds no ban and only looks at the state after the clock has moved.
    if (s.seconds > 0) a.server->ban(s.host, s.seconds);
    clock.advance(s.advance);
    EXPECT_EQ(a.server->is_banned(s.host), s.banned) << s.host << " " << s.seconds;
  }
}

// Dials `port` on 127.0.0.1 from 127.0.0.2, a host that can be banned.
Task<std::shared_ptr<WsTransport>> dial_from_second_address(std::uint16_t port) {
  auto tls = ssl_context_for_client(certs().ca.crt, certs().ca.key, certs().pairs[3].crt, certs().pairs[3].key);
  WsOptions o;
  // On Linux the whole 127 block is loopback, so this source address needs no setup and still
  // reaches the listener.
  o.local_address = "127.0.0.2";
  auto dial = dial_ws(tls, "127.0.0.1", port, "/ws", o);
  auto t = co_await std::move(dial);
  co_return t;
}

Task<bool> can_link_from_second_address(std::uint16_t port) {
  std::shared_ptr<WsTransport> t;
  // A refusal arrives as an exception from the dial, and here every failure counts as "no link".
  // Success means that the WebSocket upgrade went through; no protocol handshake is sent.
  try {
    auto dial = dial_from_second_address(port);
    t = co_await std::move(dial);
  } catch (const std::exception&) {
  }
  // The link was only a probe, so it is dropped at once.
  if (t) t->abort();
  co_return t != nullptr;
}

Task<void> failed_handshake_closes_with_code_and_bans_until_expiry() {
  auto ex = co_await asio::this_coro::executor;
  auto clock = std::make_shared<async::ManualClock>(1000);
  Node a = make_node(ex, {.cert = 0, .clock = clock.get()});
  co_await start(a, true);

  // A handshake for another network: closed with 1002 and the error's
  // number, and the host is banned.
  auto dial = dial_from_second_address(a.server->port());
  auto t = co_await std::move(dial);
  // All fields but the network id are ones this program would send itself, so the mismatch is what
  // the server objects to.
  const Handshake wrong{"othernet", std::string(protocol_version), morv_full_version_str(), uint16(1),
                        uint8(static_cast<std::uint8_t>(NodeType::FULL_NODE)), default_capabilities()};
  auto write = t->write(make_msg(K::handshake, wrong).to_bytes(), true);
  auto written = co_await std::move(write);
  // `write` reports failure through its text, and an empty string means success.
  EXPECT_EQ(written, "");
  auto read = t->read();
  const WsReadResult r = co_await std::move(read);
  // The very first read returns the close, so the server sends no handshake of its own before
  // refusing.
  EXPECT_EQ(r.kind, WsReadResult::Kind::closed);
  EXPECT_EQ(r.close_code, kCloseProtocolError);
  EXPECT_EQ(r.close_reason, std::to_string(err_value(Err::INCOMPATIBLE_NETWORK_ID)));
  t->abort();
  // The close can reach this side before the ban has been entered, hence the polling.
  AWAIT_EVENTUALLY(banned, a.server->is_banned("127.0.0.2"));
  EXPECT_TRUE(banned);

  // Refused before the upgrade while banned, and dialing it is refused
  // without trying.
  {
    const bool ok_ = co_await can_link_from_second_address(a.server->port());
    EXPECT_FALSE(ok_);
  }
  auto to_banned = a.server->start_client(PeerInfo("127.0.0.2", std::int64_t{9}));
  {
    const bool ok_ = co_await std::move(to_banned);
    EXPECT_FALSE(ok_);
  }
  // One second past the end of the ban. Only the manual clock moves, so the test does not wait for
  // real.
  clock->advance(INVALID_PROTOCOL_BAN_SECONDS + 1);
  {
    const bool ok_ = co_await can_link_from_second_address(a.server->port());
    EXPECT_TRUE(ok_);
  }
  {
    auto closing = shut({a});
    co_await std::move(closing);
  }
}

TEST(MorvServer, FailedHandshakeClosesWithCodeAndBansUntilExpiry) { run(failed_handshake_closes_with_code_and_bans_until_expiry); }

Task<void> inbound_limit_case(std::vector<std::string> exempt, std::size_t accepted) {
  auto ex = co_await asio::this_coro::executor;
  MorvServerConfig config;
  // The inbound share is the total minus the outbound target, here 2 - 1 = 1, so `b` fills it and
  // `d` is one too many.
  config.target_peer_count = 2;
  config.target_outbound_peer_count = 1;  // one inbound full node
  for (const auto& n : exempt) config.exempt_peer_networks.push_back(IPNetwork::create(n));
  Node a = make_node(ex, {.cert = 0, .config = config});
  Node b = make_node(ex, {.cert = 1});
  Node d = make_node(ex, {.cert = 2});
  co_await start(a, true);
  co_await start(b, false);
  co_await start(d, false);
  const bool first_dialed = co_await dial(b, a);
  EXPECT_TRUE(first_dialed);
  AWAIT_EVENTUALLY(first, a.server->get_connections().size() == 1);
  EXPECT_TRUE(first);
  // The limit is kept per node type: with the full-node place taken, a wallet is still let in.
  EXPECT_FALSE(a.server->accept_inbound_connections(NodeType::FULL_NODE));
  EXPECT_TRUE(a.server->accept_inbound_connections(NodeType::WALLET));
  // The result is ignored because the refusal comes after the handshake, when the dial may already
  // have reported success.
  co_await dial(d, a);
  // A refused link is closed after its handshake, without a ban.
  AWAIT_EVENTUALLY(settled, d.server->get_connections().size() == accepted - 1);
  EXPECT_TRUE(settled);
  // The list at `d` can have the expected size before `a` has finished its side, so the final
  // count is taken a little later.
  co_await async::sleep(50ms);
  EXPECT_EQ(a.server->get_connections().size(), accepted);
  EXPECT_FALSE(a.server->is_banned("127.0.0.1"));
  auto closing = shut({a, b, d});
  co_await std::move(closing);
}

TEST(MorvServer, InboundLimitPerPeerTypeWithExemptNetworks) {
  struct Case {
    const char* name;
    std::vector<std::string> exempt;
    std::size_t accepted;
  };
  const Case cases[] = {{"limited", {}, 1}, {"exempt", {"127.0.0.0/8"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda may refer to `c` because `run` returns only after the test body has ended or been
    // given up.
    run([&c] { return inbound_limit_case(c.exempt, c.accepted); });
  }
}

Task<void> broadcasts_reach_every_peer_of_a_type() {
  auto ex = co_await asio::this_coro::executor;
  Node a = make_node(ex, {.cert = 0});
  Node b = make_node(ex, {.cert = 1});
  Node c = make_node(ex, {.cert = 2});
  Node w = make_node(ex, {.type = NodeType::WALLET, .cert = 3});
  Node* const all[] = {&a, &b, &c, &w};
  // Only `a` listens; the other three dial it and have no links among themselves, so everything
  // they receive comes from `a`.
  for (Node* n : all) co_await start(*n, n == &a);
  for (Node* n : all) {
    if (n == &a) continue;
    const bool ok_ = co_await dial(*n, a);
    EXPECT_TRUE(ok_);
  }
  AWAIT_EVENTUALLY(linked, a.server->get_connections().size() == 3);
  EXPECT_TRUE(linked);
  EXPECT_EQ(a.server->get_connections(NodeType::FULL_NODE).size(), 2u);

  const Message peak = make_msg(K::new_peak, NewPeak{});
  a.server->send_to_all({peak}, NodeType::FULL_NODE);
  // The last argument leaves one node out. `b` gets 1 message from the first call and none here;
  // `c` gets 1 + 2 = 3.
  a.server->send_to_all({peak, peak}, NodeType::FULL_NODE, b.server->node_id());
  a.server->send_to_specific({make_msg(K::new_peak_wallet, NewPeakWallet{})}, w.server->node_id());
  AWAIT_EVENTUALLY(delivered, b.api->new_peaks == 1 && c.api->new_peaks == 3 && w.api->new_wallet_peaks == 1);
  EXPECT_TRUE(delivered);
  // The wallet is linked too, but a broadcast to full nodes must pass it by.
  EXPECT_EQ(w.api->new_peaks, 0);

  // A request kind cannot be broadcast: every full-node link is closed.
  std::optional<Err> code;
  try {
    a.server->send_to_all({make_msg(K::request_block, RequestBlock{uint32(1), false})}, NodeType::FULL_NODE);
  } catch (const ProtocolError& e) {
    code = e.code();
  }
  EXPECT_EQ(code, Err::INTERNAL_PROTOCOL_ERROR);
  AWAIT_EVENTUALLY(closed, a.server->get_connections(NodeType::FULL_NODE).empty() &&
                               b.server->get_connections().empty() && c.server->get_connections().empty());
  EXPECT_TRUE(closed);
  // The closing is confined to the type the broadcast was addressed to, so the wallet keeps its
  // link.
  EXPECT_EQ(a.server->get_connections(NodeType::WALLET).size(), 1u);
  {
    auto closing = shut({a, b, c, w});
    co_await std::move(closing);
  }
}

TEST(MorvServer, BroadcastsReachEveryPeerOfAType) { run(broadcasts_reach_every_peer_of_a_type); }

Task<void> idle_collector_closes_silent_full_nodes() {
  auto ex = co_await asio::this_coro::executor;
  auto clock = std::make_shared<async::ManualClock>(1000);
  // Two clocks are at work: the collector wakes every 20 ms of real time but measures idleness on
  // the manual clock. `b` runs on the system clock, so in this test it is `a` that finds the link
  // idle.
  Node a = make_node(ex, {.cert = 0, .clock = clock.get(), .gc_interval = 20ms});
  Node b = make_node(ex, {.cert = 1});
  co_await start(a, true);
  co_await start(b, false);
  {
    const bool ok_ = co_await dial(b, a);
    EXPECT_TRUE(ok_);
  }
  AWAIT_EVENTUALLY(linked, a.server->get_connections().size() == 1);
  EXPECT_TRUE(linked);
  // One second short of the limit. The 100 ms of sleep leave room for several passes of the
  // collector, which must all spare the link; the next 2 seconds bring the idle time to one second
  // over.
  clock->advance(MorvServer::kIdleSeconds - 1);
  co_await async::sleep(100ms);
  EXPECT_EQ(a.server->get_connections().size(), 1u);
  clock->advance(2);
  AWAIT_EVENTUALLY(collected, a.server->get_connections().empty() && b.server->get_connections().empty());
  EXPECT_TRUE(collected);
  {
    auto closing = shut({a, b});
    co_await std::move(closing);
  }
}

TEST(MorvServer, IdleCollectorClosesSilentFullNodes) { run(idle_collector_closes_silent_full_nodes); }

TEST(MorvServer, AcceptPauseLimit) {
  struct Case {
    NodeType type;
    std::int64_t target, outbound;
    bool policy;
    std::optional<std::size_t> limit;
  };
  // The limits in the table equal target minus outbound plus 100: 80 - 8 + 100 = 172 and 8 - 8 +
  // 100 = 100. There is no limit when the target is below the outbound count, when the loop policy
  // is off, or for a wallet.
  const Case cases[] = {
      {NodeType::FULL_NODE, 80, 8, true, 172},         {NodeType::FULL_NODE, 8, 8, true, 100},
      {NodeType::FULL_NODE, 7, 8, true, std::nullopt}, {NodeType::FULL_NODE, 80, 8, false, std::nullopt},
      {NodeType::WALLET, 80, 8, true, std::nullopt},
  };
  for (const Case& c : cases) {
    MorvServerConfig config;
    config.target_peer_count = c.target;
    config.target_outbound_peer_count = c.outbound;
    config.use_morv_loop_policy = c.policy;
    EXPECT_EQ(accept_pause_limit(c.type, config), c.limit) << c.target << " " << c.outbound << " " << c.policy;
  }
}

// Returns each binary message until the link closes or a write fails. The shared pointer in the
// frame keeps the transport alive for as long as the loop runs.
Task<void> echo(std::shared_ptr<WsTransport> t) {
  while (true) {
    auto read = t->read();
    auto r = co_await std::move(read);
    if (r.kind != WsReadResult::Kind::binary) co_return;
    auto write = t->write(std::move(r.data), true);
    auto error = co_await std::move(write);
    if (!error.empty()) co_return;
  }
}

Task<std::shared_ptr<WsTransport>> dial_echo(std::uint16_t port) {
  auto tls = ssl_context_for_client(certs().ca.crt, certs().ca.key, certs().pairs[1].crt, certs().pairs[1].key);
  WsOptions o;
  // Longer than the 300 ms the test allows the third dial, so there the outer timeout fires first
  // and yields an empty optional instead of an exception.
  o.handshake_timeout = 5s;
  auto dial = dial_ws(tls, "127.0.0.1", port, "/ws", o);
  auto t = co_await std::move(dial);
  co_return t;
}

// The write result is not looked at, because a failed write shows in the read, which then does not
// bring the same three bytes back.
Task<bool> echoes(std::shared_ptr<WsTransport> t) {
  auto write = t->write(Bytes{1, 2, 3}, true);
  co_await std::move(write);
  auto read = t->read();
  auto r = co_await std::move(read);
  co_return r.kind == WsReadResult::Kind::binary && r.data == Bytes{1, 2, 3};
}

Task<void> accept_pauses_at_the_limit_and_resumes() {
  auto tls = ssl_context_for_server(certs().ca.crt, certs().ca.key, certs().pairs[0].crt, certs().pairs[0].key);
  WsOptions options;
  options.accept_pause_at = 2;
  WsServer::Handler handler = [](std::shared_ptr<WsTransport> t) { return echo(std::move(t)); };
  // Port 0 asks for a free port, which `listen_port` then reports.
  auto starting = start_ws_server("127.0.0.1", 0, "/ws", tls, options, nullptr, std::move(handler));
  auto server = co_await std::move(starting);
  const std::uint16_t port = server->listen_port();
  auto first = co_await dial_echo(port);
  auto second = co_await dial_echo(port);
  // No polling is needed: a dial returns only after the server has answered the upgrade, so both
  // sockets have been accepted by now.
  EXPECT_EQ(server->open_sockets(), 2u);
  EXPECT_TRUE(server->accept_paused());
  // A third socket waits in the backlog: its TLS handshake gets no answer.
  auto third_dial = async::with_timeout(dial_echo(port), 300ms);
  auto third = co_await std::move(third_dial);
  EXPECT_FALSE(third.has_value());
  // Open links are still served while paused.
  {
    const bool ok_ = co_await echoes(first);
    EXPECT_TRUE(ok_);
  }
  // One link ends: accepting resumes.
  second->abort();
  // The server learns of the abort through its own read, which takes a moment.
  AWAIT_EVENTUALLY(resumed, !server->accept_paused());
  EXPECT_TRUE(resumed);
  // This dial is expected to succeed, so 5 seconds are only an upper bound, whereas the 300 ms
  // above were meant to run out.
  auto fourth_dial = async::with_timeout(dial_echo(port), 5s);
  auto fourth = co_await std::move(fourth_dial);
  EXPECT_TRUE(fourth.has_value());
  if (fourth) {
    {
    const bool ok_ = co_await echoes(*fourth);
    EXPECT_TRUE(ok_);
  }
    (*fourth)->abort();
  }
  // With the last client gone its echo handler can end, and `await_closed` has no open link left
  // to wait for.
  first->abort();
  server->close();
  co_await server->await_closed();
}

TEST(WsServer, AcceptPausesAtTheLimitAndResumes) { run(accept_pauses_at_the_limit_and_resumes); }

TEST(MorvServer, CertificatePairsEachTypeNeeds) {
  struct Case {
    NodeType type;
    bool with_private, with_public, ok;
  };
  // A harvester needs the private pair, the full node gets by with the public one, and wallet and
  // data layer are given both. The wallet rows show that either pair missing is enough to fail.
  const Case cases[] = {
      {NodeType::HARVESTER, true, false, true},   {NodeType::HARVESTER, false, true, false},
      {NodeType::WALLET, true, true, true},       {NodeType::WALLET, false, true, false},
      {NodeType::WALLET, true, false, false},     {NodeType::FULL_NODE, false, true, true},
      {NodeType::INTRODUCER, true, false, false}, {NodeType::DATA_LAYER, true, true, true},
  };
  // The context is never run: `create` checks the certificates before it returns and reports a
  // missing pair by throwing.
  asio::io_context io{1};
  for (const Case& c : cases) {
    MorvServer::Options o;
    o.local_type = c.type;
    o.private_ca = o.network_ca = certs().ca;
    if (c.with_private) o.private_cert = certs().pairs[0];
    if (c.with_public) o.public_cert = certs().pairs[1];
    std::shared_ptr<MorvServer> server;
    // Only `ValueError` counts as the expected refusal and leaves `server` null; another exception
    // type would fail the test.
    try {
      server = MorvServer::create(io.get_executor(), o);
    } catch (const ValueError&) {
    }
    EXPECT_EQ(server != nullptr, c.ok) << node_type_name(c.type) << c.with_private << c.with_public;
    if (server) {
      // The node id is the public certificate's, the harvester's its private one.
      const auto& own = c.type == NodeType::HARVESTER ? certs().pairs[0] : certs().pairs[1];
      // The size cap is 1 << 20 bytes, or 1 MiB, far more than a certificate needs.
      auto pem = read_file_at_most(own.crt, 1 << 20);
      ASSERT_TRUE(pem.has_value());
      // The hash covers the DER bytes and not the PEM text, so line breaks or encoding headers in
      // the file do not change the node id.
      EXPECT_EQ(server->node_id(), bytes32(sha256(ssl::certificate_der(*pem))));
    }
  }
}

TEST(MorvServerConfig, ReadFromTheSection) {
  const YAML::Node section = YAML::Load(R"(
target_peer_count: 10
target_outbound_peer_count: 3
max_inbound_wallet: 4
peer_connect_timeout: 7
use_morv_loop_policy: false
testing: true
exempt_peer_networks: ["10.1.2.3/8", "2001:db8::/32"]
trusted_peers: {ABCDEF: ignored}
)");
  const MorvServerConfig c = read_morv_server_config(section);
  EXPECT_EQ(c.target_peer_count, 10);
  EXPECT_EQ(c.target_outbound_peer_count, 3);
  EXPECT_EQ(c.max_inbound_wallet, 4);
  EXPECT_EQ(c.max_inbound_farmer, 10);  // default
  EXPECT_EQ(c.peer_connect_timeout, 7s);
  EXPECT_FALSE(c.use_morv_loop_policy);
  EXPECT_TRUE(c.testing);
  // The entry is written with host bits set and is still accepted: a prefix of /8 compares only
  // the first number, so 10 matches and 11 does not.
  EXPECT_TRUE(is_in_network("10.200.0.1", c.exempt_peer_networks));
  EXPECT_TRUE(is_in_network("2001:db8::5", c.exempt_peer_networks));
  EXPECT_FALSE(is_in_network("11.0.0.1", c.exempt_peer_networks));
  // Only the keys of the map count, and they are stored in lower case; the values are dropped.
  EXPECT_EQ(c.trusted_peers, std::set<std::string>{"abcdef"});
  EXPECT_THROW(read_morv_server_config(YAML::Load("target_peer_count: many")), ValueError);
  // A timeout of zero is refused instead of being taken as "no limit".
  EXPECT_THROW(read_morv_server_config(YAML::Load("peer_connect_timeout: 0")), ValueError);
  // In order: a prefix longer than the 32 bits of IPv4, a single value where a list is required, a
  // list nested in the list, and a list where a map is required.
  for (const char* bad : {"exempt_peer_networks: [10.0.0.0/33]", "exempt_peer_networks: 10.0.0.0/8",
                          "exempt_peer_networks: [[1]]", "trusted_peers: [a]"}) {
    EXPECT_THROW(read_morv_server_config(YAML::Load(bad)), ValueError) << bad;
  }
}

}  // namespace
}  // namespace morv
