// Peer links over TLS on loopback: handshake, requests both ways, timeouts,
// bad replies, failing handlers, oversized frames and the close sequence.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "morv/async/timeout.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/server/ws_transport.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/sha256.hpp"
#include "support/temp_dir.hpp"

namespace morv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::Task;
using K = ProtocolMessageTypes;

// Certificates made once per test program: making RSA keys is slow.
struct Certs {
  morv::testing::TempDir temp;  // removed at exit
  // Initialised from temp, so temp must stay declared before it: members are built in declaration
  // order.
  std::filesystem::path dir = temp.path();
  std::filesystem::path ca_crt, ca_key, server_crt, server_key, client_crt, client_key;
  // DER form of the client certificate. Its SHA-256 is the node id that the accepting side should
  // compute for the dialer.
  Bytes client_der;
};

void write_file(const std::filesystem::path& p, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the permissions change to owner read and write.
  std::ofstream(p) << text;
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

const Certs& certs() {
  // A function-local static is built on the first call and destroyed at program exit, which is
  // when the temporary directory goes too.
  static const std::unique_ptr<Certs> c = [] {
    auto c = std::make_unique<Certs>();
    const auto ca = ssl::new_ca_pair();
    // Both ends are signed by the same CA, so either can verify the other against ca.crt.
    const auto server = ssl::new_ca_signed_pair(ca.cert, ca.key);
    const auto client = ssl::new_ca_signed_pair(ca.cert, ca.key);
    c->ca_crt = c->dir / "ca.crt";
    c->ca_key = c->dir / "ca.key";
    c->server_crt = c->dir / "server.crt";
    c->server_key = c->dir / "server.key";
    c->client_crt = c->dir / "client.crt";
    c->client_key = c->dir / "client.key";
    write_file(c->ca_crt, ca.cert);
    write_file(c->ca_key, ca.key);
    write_file(c->server_crt, server.cert);
    write_file(c->server_key, server.key);
    write_file(c->client_crt, client.cert);
    write_file(c->client_key, client.key);
    c->client_der = ssl::certificate_der(client.cert);
    return c;
  }();
  return *c;
}

// The service run by each end of a link. The counters and flags let a test see how far a handler
// got on the side that received the request; the harness gives each end its own object, so the two
// never mix.
struct TestApi : PeerApi {
  int slow_started = 0;
  bool execute_done = false;
  bool plain_done = false;

  Task<std::optional<Message>> request_peers(RequestPeers, std::shared_ptr<WSMorvConnection> peer) {
    // The reply carries the host of the asking peer, so the caller can tell that the handler was
    // given the right connection.
    const RespondPeers r{{TimestampedPeerInfo{peer->peer_host(), uint16(1234), uint64(5)}}};
    co_return make_msg(K::respond_peers, r);
  }
  // Answers with a kind that request_block does not allow.
  Task<std::optional<Message>> request_block(RequestBlock b) {
    co_return make_msg(K::reject_blocks, RejectBlocks{b.height, b.height});
  }
  Task<std::optional<Message>> request_transaction(RequestTransaction) {
    // Outlasts the 200 ms timeout of the test that waits for it, and then sends no reply at all.
    co_await async::sleep(5s);
    co_return std::nullopt;
  }
  Task<std::optional<Message>> new_peak(NewPeak) {
    throw std::runtime_error("handler failed");
    // Never reached, but a co_return makes this function a coroutine: the exception then surfaces
    // when the task is awaited, not when the handler is called.
    co_return std::nullopt;
  }
  // Has the same body as request_ses_hashes apart from the flag it sets. Only the execute_task
  // option in the table tells them apart, so a difference in outcome comes from that option.
  Task<std::optional<Message>> request_children(RequestChildren) {
    ++slow_started;
    co_await async::sleep(300ms);
    execute_done = true;
    co_return std::nullopt;
  }
  Task<std::optional<Message>> request_ses_hashes(RequestSESInfo) {
    ++slow_started;
    co_await async::sleep(300ms);
    plain_done = true;
    co_return std::nullopt;
  }
};

const ApiTable& test_table() {
  // Built once and kept until exit, because both ends of a link hold a plain pointer to it in
  // their options.
  static const ApiTable t = [] {
    ApiTable t;
    // peer_required goes with the handler's second parameter, the connection that the request came
    // in on.
    t.add<K::request_peers, &TestApi::request_peers>(
        ApiHandlerOptions{.peer_required = true, .reply_types = {K::respond_peers}});
    t.add<K::request_block, &TestApi::request_block>();
    t.add<K::request_transaction, &TestApi::request_transaction>();
    t.add<K::new_peak, &TestApi::new_peak>();
    t.add<K::request_children, &TestApi::request_children>(ApiHandlerOptions{.execute_task = true, .reply_types = {}});
    t.add<K::request_ses_hashes, &TestApi::request_ses_hashes>();
    return t;
  }();
  return t;
}

// One entry for each run of a connection's close callback. already_closed is false for the call
// that really closed the link, so its ban is the one the tests compare.
struct CloseRecord {
  int ban;
  bool already_closed;
};

// Both ends of one link, each a full node with its own API object.
struct Harness {
  // The network the accepting side insists on. dial takes its own name, so a test can make the two
  // disagree.
  std::string server_network = "testnet0";
  // Limits for the listening side only; the dialer uses default options and can therefore send
  // more than the server takes.
  WsOptions server_ws;
  std::shared_ptr<TestApi> server_api = std::make_shared<TestApi>();
  std::shared_ptr<TestApi> client_api = std::make_shared<TestApi>();
  std::shared_ptr<WsServer> server;
  // Set only after the handshake has succeeded; it stays null while a link is being set up or when
  // it was refused.
  std::shared_ptr<WSMorvConnection> accepted;
  // Error code of a failed handshake on the accepting side, stored before that link is closed.
  std::optional<Err> accept_failure;
  std::vector<CloseRecord> server_closes, client_closes;

  WSMorvConnection::Options options(bool outbound, std::shared_ptr<TestApi> api, std::vector<CloseRecord>* closes) {
    WSMorvConnection::Options o;
    o.local_type = NodeType::FULL_NODE;
    // Each end announces its own port in the handshake, so the dialer should see 8444 as its
    // peer's port and the accepting side 9000.
    o.local_port = outbound ? 9000 : 8444;
    o.is_outbound = outbound;
    o.api = std::move(api);
    o.api_table = &test_table();
    // The callback keeps a raw pointer to one of the harness's vectors, so the harness must
    // outlive any connection that can still report a close.
    o.close_callback = [closes](const std::shared_ptr<WSMorvConnection>&, int ban, bool already) {
      closes->push_back({ban, already});
    };
    return o;
  }

  // Serves one incoming link from handshake to close. It is static and takes the harness as a
  // shared pointer, so the coroutine frame keeps the harness alive for as long as the link is
  // served.
  static Task<void> accept(std::shared_ptr<Harness> h, std::shared_ptr<WsTransport> t) {
    // The weak reference in the handler yields null once the harness is gone; the transport is
    // then dropped.
    if (!h) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto o = h->options(false, h->server_api, &h->server_closes);
    o.peer_node_id = bytes32(sha256(t->peer_cert_der()));
    auto conn = WSMorvConnection::create(ex, t, std::move(o));
    // The code is carried out of the catch block because co_await is not allowed inside a handler,
    // and closing has to be awaited.
    std::optional<Err> failed;
    try {
      auto hs = conn->perform_handshake(h->server_network);
      co_await std::move(hs);
    } catch (const ProtocolError& e) {
      failed = e.code();
    }
    if (failed) {
      h->accept_failure = failed;
      auto close = conn->close(INVALID_PROTOCOL_BAN_SECONDS, kCloseProtocolError, failed);
      co_await std::move(close);
      co_return;
    }
    h->accepted = conn;
    // Keeps this handler running for the life of the link instead of returning right after the
    // handshake.
    co_await conn->wait_until_closed();
  }

  Task<void> listen(std::shared_ptr<Harness> self) {
    auto tls = ssl_context_for_server(certs().ca_crt, certs().ca_key, certs().server_crt, certs().server_key);
    // A weak reference: the server is the harness's, and a strong one here
    // would keep both alive for ever.
    std::weak_ptr<Harness> weak = self;
    WsServer::Handler handler = [weak](std::shared_ptr<WsTransport> t) { return accept(weak.lock(), std::move(t)); };
    // Port 0 lets the system pick a free port, so test programs can run side by side;
    // dial_transport reads the chosen one back from the server.
    auto start = start_ws_server("127.0.0.1", 0, "/ws", tls, server_ws, nullptr, std::move(handler));
    server = co_await std::move(start);
  }

  // Opens the TLS and WebSocket layers only. A test that wants to send a handshake of its own
  // making starts from here, the others from dial.
  Task<std::shared_ptr<WsTransport>> dial_transport() {
    auto tls = ssl_context_for_client(certs().ca_crt, certs().ca_key, certs().client_crt, certs().client_key);
    auto dial = dial_ws(tls, "127.0.0.1", server->listen_port(), "/ws", WsOptions{});
    auto t = co_await std::move(dial);
    co_return t;
  }

  // Returns once the dialer's side of the handshake is done, which can be before the accepting
  // side has set accepted. Tests that need both ends must wait for that. A refused handshake
  // leaves as a ProtocolError.
  Task<std::shared_ptr<WSMorvConnection>> dial(std::string network = "testnet0") {
    auto ex = co_await asio::this_coro::executor;
    auto dial = dial_transport();
    auto t = co_await std::move(dial);
    auto o = options(true, client_api, &client_closes);
    o.peer_node_id = bytes32(sha256(t->peer_cert_der()));
    auto conn = WSMorvConnection::create(ex, t, std::move(o));
    auto hs = conn->perform_handshake(network);
    co_await std::move(hs);
    co_return conn;
  }

  Task<void> shutdown() {
    // The link is closed first, then the listener, and only then is the end of the server awaited.
    // accepted is null if no handshake succeeded, and it may already be closed by the test.
    if (accepted) co_await accepted->close();
    server->close();
    co_await server->await_closed();
    accepted.reset();
  }
};

// Waits (bounded) until `done` holds.
Task<bool> eventually(std::function<bool()> done) {
  // At most 500 rounds of 10 ms, about 5 seconds. Each sleep gives the single thread back to the
  // other coroutines, without which the condition could not change. The final call decides the
  // result, so false means that time ran out.
  for (int i = 0; i < 500 && !done(); ++i) co_await async::sleep(10ms);
  co_return done();
}

// Sets `ok` once `cond` holds, waiting a bounded time. The predicate is a
// named object: g++ 12 mishandles closure temporaries in awaited calls.
#define AWAIT_EVENTUALLY(ok, cond)                       \
  std::function<bool()> ok##_pred = [&] { return cond; }; \
  auto ok##_task = eventually(std::move(ok##_pred));     \
  const bool ok = co_await std::move(ok##_task)

using Body = Task<void> (*)(std::shared_ptr<Harness>);

// Runs one test body between listen and shutdown on a single-threaded io_context. Body is a plain
// function pointer, so the test lambdas cannot capture anything; what they share with the two ends
// lives in the harness.
void run(Body body, std::function<void(Harness&)> setup = {}) {
  certs();  // made before the clock starts
  asio::io_context io{1};
  auto h = std::make_shared<Harness>();
  // Must come before listen, which hands server_ws to the server.
  if (setup) setup(*h);
  std::exception_ptr error;
  bool finished = false;
  auto main = [](std::shared_ptr<Harness> h, Body body) -> Task<void> {
    auto listen = h->listen(h);
    co_await std::move(listen);
    auto test = body(h);
    co_await std::move(test);
    auto shutdown = h->shutdown();
    co_await std::move(shutdown);
  };
  // The outcome is only noted here. The context is not stopped, so handlers that are still running
  // get to finish, and an exception is rethrown below, where the test framework can report it.
  asio::co_spawn(io, main(h, body), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  // Runs until every task of the test has ended (or the time is up).
  io.run_for(30s);
  ASSERT_TRUE(finished) << "the test did not finish in time";
  if (error) std::rethrow_exception(error);
}

TEST(PeerLink, HandshakeAndRequestsBothWays) {
  run([](std::shared_ptr<Harness> h) -> Task<void> {
    auto dial = h->dial();
    auto conn = co_await std::move(dial);
    // The dialer can be done first, so the other end may not have stored its connection yet.
    AWAIT_EVENTUALLY(accepted, h->accepted != nullptr);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(conn->connection_type(), NodeType::FULL_NODE);
    EXPECT_EQ(conn->peer_server_port(), 8444);
    EXPECT_EQ(h->accepted->peer_server_port(), 9000);
    EXPECT_EQ(conn->protocol_version(), "0.0.34");
    EXPECT_TRUE(conn->has_capability(Capability::RATE_LIMITS_V2));
    EXPECT_FALSE(conn->has_capability(Capability::NONE_RESPONSE));
    EXPECT_NE(conn->get_tls_version(), "unknown");
    // The accepting side knows the dialer by the SHA-256 of its certificate.
    EXPECT_EQ(h->accepted->peer_node_id(), bytes32(sha256(certs().client_der)));

    auto ask = conn->call_api<K::request_peers>(RequestPeers{});
    auto reply = co_await std::move(ask);
    EXPECT_TRUE(reply.has_value());
    // ASSERT macros contain a plain return, which a coroutine may not have; hence an EXPECT
    // followed by an if.
    if (reply) {
      EXPECT_EQ(reply->type, uint8(static_cast<std::uint8_t>(K::respond_peers)));
      const auto peers = RespondPeers::from_bytes(reply->data);
      EXPECT_EQ(peers.peer_list.size(), 1u);
      if (!peers.peer_list.empty()) {
        EXPECT_EQ(peers.peer_list[0].host, "127.0.0.1");
      }
      EXPECT_LT(reply->id->value(), 32768);  // the dialer's half
    }
    // Now the accepting side asks. Its ids start at 32768 and the dialer's stay below, so requests
    // crossing on one link cannot share an id.
    auto ask_back = h->accepted->call_api<K::request_peers>(RequestPeers{});
    auto back = co_await std::move(ask_back);
    EXPECT_TRUE(back.has_value());
    if (back) {
      EXPECT_GE(back->id->value(), 32768);  // the accepting side's half
    }

    // A kind the peer's service does not answer is refused before sending.
    bool refused = false;
    try {
      auto ask = conn->call_api_bytes(K::respond_puzzle_solution, Bytes{}, 1s);
      co_await std::move(ask);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    co_await conn->close();
    // The close reaches the server asynchronously, so its callback has to be waited for.
    AWAIT_EVENTUALLY(server_saw_close, !h->server_closes.empty());
    EXPECT_TRUE(server_saw_close);
    // One call closes; any other (the reader noticing the end) says the link
    // was already closed.
    int first_closes = 0;
    for (const CloseRecord& c : h->client_closes) {
      EXPECT_EQ(c.ban, 0);
      if (!c.already_closed) ++first_closes;
    }
    EXPECT_EQ(first_closes, 1);
  });
}

// A request whose reply never comes; counts its return.
Task<void> wait_for_nothing(std::shared_ptr<WSMorvConnection> c, std::shared_ptr<int> returned) {
  // The 20 s limit is longer than the 5 s that eventually waits, so a return seen in that time
  // comes from the link closing and not from the timeout.
  auto ask = c->call_api<K::request_transaction>(RequestTransaction{bytes32()}, 20s);
  auto r = co_await std::move(ask);
  EXPECT_FALSE(r.has_value());
  ++*returned;
}

TEST(PeerLink, RequestTimeoutAndCloseWithWaitingRequests) {
  run([](std::shared_ptr<Harness> h) -> Task<void> {
    auto dial = h->dial();
    auto conn = co_await std::move(dial);
    // The handler never answers in time: nothing comes back, and no waiter is left.
    auto ask = conn->call_api<K::request_transaction>(RequestTransaction{bytes32()}, 200ms);
    auto none = co_await std::move(ask);
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(conn->pending_request_count(), 0u);

    // Two requests waiting when the link closes both return nothing at once.
    auto ex = co_await asio::this_coro::executor;
    auto returned = std::make_shared<int>(0);
    // Holds the two waiters, which run beside this body; wait_all below collects them before the
    // frame is left.
    async::TaskGroup group;
    group.spawn(ex, "waiter", wait_for_nothing(conn, returned));
    group.spawn(ex, "waiter", wait_for_nothing(conn, returned));
    // Both requests must be registered before the close, or it would have nothing to wake.
    AWAIT_EVENTUALLY(both_waiting, conn->pending_request_count() == 2);
    EXPECT_TRUE(both_waiting);
    co_await conn->close();
    AWAIT_EVENTUALLY(woke, *returned == 2);
    EXPECT_TRUE(woke);
    co_await group.wait_all();
    EXPECT_EQ(conn->pending_request_count(), 0u);
    // On a closed link send_message reports false instead of throwing.
    EXPECT_FALSE(conn->send_message(make_msg(K::request_peers, RequestPeers{})));
  });
}

TEST(PeerLink, ReplyOfAWrongKindBansThePeer) {
  run([](std::shared_ptr<Harness> h) -> Task<void> {
    auto dial = h->dial();
    auto conn = co_await std::move(dial);
    std::optional<Err> code;
    try {
      // TestApi answers height 7 with reject_blocks for 7 to 7: a well-formed message, but of a
      // kind that does not belong to this request.
      auto ask = conn->call_api<K::request_block>(RequestBlock{uint32(7), false});
      co_await std::move(ask);
    } catch (const ProtocolError& e) {
      code = e.code();
    }
    EXPECT_EQ(code, Err::INVALID_PROTOCOL_MESSAGE);
    // The dialer found the bad reply, so the ban is recorded on the client's side.
    AWAIT_EVENTUALLY(closed, !h->client_closes.empty());
    EXPECT_TRUE(closed);
    for (const CloseRecord& c : h->client_closes) {
      if (!c.already_closed) {
        EXPECT_EQ(c.ban, INTERNAL_PROTOCOL_ERROR_BAN_SECONDS);
      }
    }
  });
}

TEST(PeerLink, FailingHandlerClosesWithBan) {
  run([](std::shared_ptr<Harness> h) -> Task<void> {
    auto dial = h->dial();
    auto conn = co_await std::move(dial);
    // Sending succeeds because the failure happens later, in the handler on the accepting side.
    EXPECT_TRUE(conn->send_message(make_msg(K::new_peak, NewPeak{})));
    AWAIT_EVENTUALLY(closed, !h->server_closes.empty());
    EXPECT_TRUE(closed);
    for (const CloseRecord& c : h->server_closes) {
      if (!c.already_closed) {
        EXPECT_EQ(c.ban, API_EXCEPTION_BAN_SECONDS);
      }
    }
    // The other end gets no error for its message; it just finds its link closed.
    AWAIT_EVENTUALLY(dialer_closed, conn->closed());
    EXPECT_TRUE(dialer_closed);
  });
}

// Two handlers sleep while their link is closed. The one registered with execute_task runs on to
// its end, and the plain one is ended with the link.
TEST(PeerLink, ExecuteTasksOutliveTheLink) {
  run([](std::shared_ptr<Harness> h) -> Task<void> {
    auto dial = h->dial();
    auto conn = co_await std::move(dial);
    conn->send_messages({make_msg(K::request_children, RequestChildren{bytes32()}),
                         make_msg(K::request_ses_hashes, RequestSESInfo{uint32(0), uint32(1)})});
    // Both must have started: a handler that had not begun by the close would tell nothing about
    // what the close does to a running one.
    AWAIT_EVENTUALLY(started, h->server_api->slow_started == 2);
    EXPECT_TRUE(started);
    AWAIT_EVENTUALLY(accepted, h->accepted != nullptr);
    EXPECT_TRUE(accepted);
    co_await h->accepted->close();
    // Longer than the 300 ms sleep in the handlers, so a handler that survived the close has set
    // its flag by now.
    co_await async::sleep(500ms);
    EXPECT_TRUE(h->server_api->execute_done);
    EXPECT_FALSE(h->server_api->plain_done);
  });
}

TEST(PeerLink, OtherNetworkIsRefused) {
  run([](std::shared_ptr<Harness> h) -> Task<void> {
    std::optional<Err> dial_error;
    try {
      // Differs from the server's testnet0, which is the only thing wrong with this handshake.
      auto dial = h->dial("othernet");
      co_await std::move(dial);
    } catch (const ProtocolError& e) {
      dial_error = e.code();
    }
    // The accepting side refuses without sending its handshake, so the
    // dialer sees the link end before any handshake arrived.
    EXPECT_EQ(dial_error, Err::INVALID_HANDSHAKE);
    // The exact reason is known only on the accepting side, and it may be stored after the dialer
    // has already failed.
    AWAIT_EVENTUALLY(refused, h->accept_failure.has_value());
    EXPECT_TRUE(refused);
    EXPECT_EQ(h->accept_failure, Err::INCOMPATIBLE_NETWORK_ID);
  });
}

// A payload is decoded only within its kind's size limit: a well-formed
// handshake over 10 KiB is refused, and on a link whose rate-limit breaches
// are forgiven (localhost) a frame over its kind's limit is dropped unread
// instead of reaching its handler (whose failure would close the link).
TEST(PeerLink, PayloadsOverTheirKindsSizeLimitAreNotDecoded) {
  run([](std::shared_ptr<Harness> h) -> Task<void> {
    // Only the transport is opened, so the first message on the link is the handshake built below.
    auto dial = h->dial_transport();
    auto t = co_await std::move(dial);
    // Network and version are right, so size is the only fault: the 20,000 characters alone exceed
    // 10 KiB, which is 10,240 bytes.
    const Handshake big{"testnet0", std::string(protocol_version), std::string(20'000, 'v'), uint16(9000),
                        uint8(static_cast<std::uint8_t>(NodeType::FULL_NODE)), {}};
    auto write = t->write(make_msg(K::handshake, big).to_bytes(), true);
    co_await std::move(write);
    AWAIT_EVENTUALLY(refused, h->accept_failure.has_value());
    EXPECT_TRUE(refused);
    EXPECT_EQ(h->accept_failure, Err::INVALID_HANDSHAKE);
    t->abort();

    h->accept_failure.reset();
    // accept_failure is set before the close runs, so the first link's record can still be on its
    // way. Clearing the list too early would leave that record to be blamed on the second link.
    AWAIT_EVENTUALLY(first_closed, !h->server_closes.empty());
    EXPECT_TRUE(first_closed);
    h->server_closes.clear();
    auto dial2 = h->dial();
    auto conn = co_await std::move(dial2);
    // new_peak allows 512 bytes; its handler here fails whatever it gets.
    EXPECT_TRUE(conn->send_message(Message{uint8(static_cast<std::uint8_t>(K::new_peak)), std::nullopt, Bytes(600, 0)}));
    // Sent after the oversized frame on the same link, so an answer shows that the server is still
    // reading past it.
    auto call = conn->call_api<K::request_peers>(RequestPeers{});
    auto reply = co_await std::move(call);
    EXPECT_TRUE(reply.has_value());
    // Leaves time for a late close to show up. The check comes before the test's own close, which
    // would add a record as well.
    co_await async::sleep(200ms);
    EXPECT_TRUE(h->server_closes.empty());
    co_await conn->close();
  });
}

TEST(PeerLink, OversizedMessageClosesWithLongBan) {
  run(
      [](std::shared_ptr<Harness> h) -> Task<void> {
        auto dial = h->dial();
    auto conn = co_await std::move(dial);
        // The 5000-byte filter exceeds the 4096 bytes that the setup function below allows the
        // server, while the dialer's own default limit lets it go out.
        EXPECT_TRUE(conn->send_message(make_msg(K::request_mempool_transactions,
                                                RequestMempoolTransactions{Bytes(5000, 1)})));
        // The limit is broken on the receiving side, so the ban stands in the server's records.
        AWAIT_EVENTUALLY(closed, !h->server_closes.empty());
        EXPECT_TRUE(closed);
        for (const CloseRecord& c : h->server_closes) {
          if (!c.already_closed) {
            EXPECT_EQ(c.ban, RATE_LIMIT_BAN_SECONDS);
          }
        }
      },
      [](Harness& h) { h.server_ws.max_message = 4096; });
}

// Owns the transport through its parameter, which keeps it alive in the coroutine frame until the
// close has finished.
Task<void> close_with_code(std::shared_ptr<WsTransport> t) { co_await t->close(kCloseProtocolError, "-6", 5s); }

// The transport alone: the close frame carries its code and reason.
TEST(WsTransport, CloseCodeAndReason) {
  asio::io_context io{1};
  std::optional<WsReadResult> seen;
  bool finished = false;
  auto body = [](std::optional<WsReadResult>* seen) -> Task<void> {
    auto tls = ssl_context_for_server(certs().ca_crt, certs().ca_key, certs().server_crt, certs().server_key);
    WsServer::Handler handler = [](std::shared_ptr<WsTransport> t) { return close_with_code(std::move(t)); };
    auto start = start_ws_server("127.0.0.1", 0, "/ws", tls, WsOptions{}, nullptr, std::move(handler));
    auto server = co_await std::move(start);
    auto ctls = ssl_context_for_client(certs().ca_crt, certs().ca_key, certs().client_crt, certs().client_key);
    auto dial = dial_ws(ctls, "127.0.0.1", server->listen_port(), "/ws", WsOptions{});
    auto t = co_await std::move(dial);
    // The peer's close comes back as an ordinary result with code and reason, not as an exception.
    auto r = co_await t->read();
    *seen = r;
    t->abort();
    server->close();
    co_await server->await_closed();
  };
  asio::co_spawn(io, body(&seen), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
    // Ends run_for at once instead of letting it wait for whatever work is left.
    io.stop();
  });
  io.run_for(30s);
  ASSERT_TRUE(finished);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, WsReadResult::Kind::closed);
  EXPECT_EQ(seen->close_code, kCloseProtocolError);
  EXPECT_EQ(seen->close_reason, "-6");
}

}  // namespace
}  // namespace morv

namespace morv {
namespace {

// Server side of the oversize test: reads one message and stores the result before closing, so the
// test sees what the read reported whatever the close does.
Task<void> read_once(std::shared_ptr<WsTransport> t, std::shared_ptr<std::optional<WsReadResult>> seen) {
  auto r = co_await t->read();
  *seen = r;
  if (r.kind == WsReadResult::Kind::too_big) {
    // 1009 is the WebSocket close code for a message that is too big to process.
    auto close = t->close(1009, "", 5s);
    co_await std::move(close);
  }
}

// A message over the receiver's limit ends the link with "too big".
TEST(WsTransport, OversizedMessage) {
  certs();
  asio::io_context io{1};
  // Shared between the handler coroutine and the test, as both write or read it at different times
  // and neither should depend on the other's frame.
  auto seen = std::make_shared<std::optional<WsReadResult>>();
  bool finished = false;
  auto body = [](std::shared_ptr<std::optional<WsReadResult>> seen) -> Task<void> {
    auto tls = ssl_context_for_server(certs().ca_crt, certs().ca_key, certs().server_crt, certs().server_key);
    WsServer::Handler handler = [seen](std::shared_ptr<WsTransport> t) { return read_once(std::move(t), seen); };
    WsOptions small;
    // Only the server is limited. The client sends 5000 bytes under default options, so the
    // overrun is noticed on the receiving side.
    small.max_message = 4096;
    auto start = start_ws_server("127.0.0.1", 0, "/ws", tls, small, nullptr, std::move(handler));
    auto server = co_await std::move(start);
    auto ctls = ssl_context_for_client(certs().ca_crt, certs().ca_key, certs().client_crt, certs().client_key);
    auto dial = dial_ws(ctls, "127.0.0.1", server->listen_port(), "/ws", WsOptions{});
    auto t = co_await std::move(dial);
    auto write = t->write(Bytes(5000, 1), true);
    co_await std::move(write);
    auto read = t->read();
    auto r = co_await std::move(read);
    // The sender sees its link end (how depends on when the close meets the
    // rest of its message).
    EXPECT_NE(r.kind, WsReadResult::Kind::binary);
    t->abort();
    server->close();
    co_await server->await_closed();
  };
  asio::co_spawn(io, body(seen), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(30s);
  ASSERT_TRUE(finished);
  // Checks that the optional holds a result at all before the next line reads it.
  ASSERT_TRUE(*seen);
  EXPECT_EQ((*seen)->kind, WsReadResult::Kind::too_big) << (*seen)->error_text << " " << static_cast<int>((*seen)->kind);
}

}  // namespace
}  // namespace morv

namespace morv {
namespace {

// Server side of the ping test. It records three texts in order: the result of a ping on a live
// link, the client's answer, and the result of a ping after abort. ping returns an empty text for
// success and an error text otherwise.
Task<void> ping_then_write(std::shared_ptr<WsTransport> t, std::shared_ptr<std::vector<std::string>> outcomes) {
  outcomes->push_back(co_await t->ping());
  // With false the bytes go out as a text message, which is the kind the client checks for.
  auto write = t->write(Bytes{'h', 'i'}, false);
  co_await std::move(write);
  // The client answers with a text once it has seen the text (and the ping
  // before it, answered by its transport).
  auto r = co_await t->read();
  outcomes->push_back(std::string(r.data.begin(), r.data.end()));
  t->abort();
  outcomes->push_back(co_await t->ping());
}

// A ping goes out between messages and the peer's reads are not disturbed by
// it; a ping on a dead link reports the failure.
TEST(WsTransport, Ping) {
  certs();
  asio::io_context io{1};
  auto outcomes = std::make_shared<std::vector<std::string>>();
  bool finished = false;
  auto body = [](std::shared_ptr<std::vector<std::string>> outcomes) -> Task<void> {
    auto tls = ssl_context_for_server(certs().ca_crt, certs().ca_key, certs().server_crt, certs().server_key);
    WsServer::Handler handler = [outcomes](std::shared_ptr<WsTransport> t) {
      return ping_then_write(std::move(t), outcomes);
    };
    auto start = start_ws_server("127.0.0.1", 0, "/ws", tls, WsOptions{}, nullptr, std::move(handler));
    auto server = co_await std::move(start);
    auto ctls = ssl_context_for_client(certs().ca_crt, certs().ca_key, certs().client_crt, certs().client_key);
    auto dial = dial_ws(ctls, "127.0.0.1", server->listen_port(), "/ws", WsOptions{});
    auto t = co_await std::move(dial);
    // The ping was sent first, yet this read returns the text message: the ping never shows up as
    // a read result.
    auto r = co_await t->read();
    EXPECT_EQ(r.kind, WsReadResult::Kind::text);
    auto write = t->write(Bytes{'o', 'k'}, false);
    co_await std::move(write);
    // The server sends no further message and aborts after the answer, so this read returns only
    // when the link ends.
    auto end = co_await t->read();
    EXPECT_NE(end.kind, WsReadResult::Kind::text);
    t->abort();
    server->close();
    co_await server->await_closed();
  };
  asio::co_spawn(io, body(outcomes), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(30s);
  ASSERT_TRUE(finished);
  // Stops here if an outcome is absent, because the lines below index all three.
  ASSERT_EQ(outcomes->size(), 3u);
  EXPECT_EQ((*outcomes)[0], "");
  EXPECT_EQ((*outcomes)[1], "ok");
  EXPECT_NE((*outcomes)[2], "");
}

}  // namespace
}  // namespace morv
