// The daemon link over real TLS on loopback: registration, relayed commands,
// state-change pushes, and the redial once the daemon comes up.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "morv/async/timeout.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "stub_daemon.hpp"
#include "test_certs.hpp"

namespace morv::rpc {
namespace {

using async::Task;
using morv::testing::run_task;

// Turns a change into one payload that bears the change's name and goes to wallet_ui, so a push
// from this service adds exactly one message to what the daemon receives.
class PushingApi : public RpcApi {
 public:
  std::string service_name() const override { return "morv_wallet"; }
  RouteTable get_routes() override {
    RouteTable t;
    // The answer carries no success field; the test finds one in the reply, so the server adds it
    // on the way out.
    t["/get_height"] = [](Json) -> Task<Json> {
      JsonObject o;
      o.append("height", 7);
      co_return Json(std::move(o));
    };
    return t;
  }
  Task<std::vector<Json>> state_changed(std::string change, Json) override {
    co_return std::vector<Json>{create_payload_dict(change, Json(), service_name(), "wallet_ui")};
  }
};

// Has no peers, which is why the pushed connection list is expected to be an empty array.
class NoConnections : public ConnectionControl {
 public:
  JsonArray get_connections(std::optional<std::int64_t>) override { return {}; }
  Task<bool> open_connection(std::string, std::uint16_t) override { co_return false; }
  Task<std::size_t> close_connection(Bytes) override { co_return 0; }
};

class DaemonLinkTest : public ::testing::Test {
 protected:
  static testing::TestCerts& certs() {
    // Made on the first call and kept until the process ends, so both tests share one set of keys
    // and the files stay on disk meanwhile.
    static testing::TestCerts c;
    return c;
  }
  boost::asio::io_context io;
  NoConnections connections;
  // Built after the loop and the connections it refers to, and so destroyed before them. It holds
  // the client pair and the stub the server pair; one CA signed both, so the two ends accept each
  // other.
  RpcServer server{io.get_executor(), std::make_shared<PushingApi>(), &connections, {}, certs().client};

  // Runs the loop until `done` holds, giving up after a while.
  bool wait_for(const std::function<bool()>& done) {
    // Polls up to 1000 times with 5 ms between, so it gives up after about five seconds. The
    // condition is read once more after the loop, so one that comes true during the last sleep
    // still counts.
    return run_task(io, [&]() -> Task<bool> {
      for (int i = 0; i < 1000 && !done(); ++i) co_await async::sleep(std::chrono::milliseconds(5));
      co_return done();
    }());
  }
  // Ends the stub's links and lets its tasks finish before it goes away.
  void retire(testing::StubDaemon& daemon) {
    daemon.stop();
    run_task(io, async::sleep(std::chrono::milliseconds(20)));
  }
  void TearDown() override {
    // Closing needs the loop to run on, so the wait is driven here while the server and its
    // connections still exist.
    server.close();
    run_task(io, server.await_closed());
  }
};

TEST_F(DaemonLinkTest, RegistersAnswersAndPushes) {
  testing::StubDaemon daemon(io, certs().server);
  server.start("127.0.0.1", 0);
  server.connect_to_daemon("127.0.0.1", daemon.port());
  // The loop has not run since the first call, so the link counts as taken from that call on, not
  // from the moment it is up.
  EXPECT_THROW(server.connect_to_daemon("127.0.0.1", daemon.port()), RpcError);
  ASSERT_TRUE(wait_for([&] { return daemon.received().size() == 1; }));
  Json reg = Json::parse(daemon.received()[0]);
  EXPECT_EQ(reg.at("command").as_string(), "register_service");
  EXPECT_EQ(dict_to_json_str(reg.at("data")), R"({"service":"morv_wallet"})");
  EXPECT_EQ(reg.at("destination").as_string(), "daemon");

  Json request = create_payload_dict("get_height", Json(), "wallet_ui", "morv_wallet");
  run_task(io, daemon.send(dict_to_json_str(request)));
  ASSERT_TRUE(wait_for([&] { return daemon.received().size() == 2; }));
  Json reply = Json::parse(daemon.received()[1]);
  EXPECT_EQ(dict_to_json_str(reply.at("data")), R"({"height":7,"success":true})");
  EXPECT_EQ(reply.at("request_id"), request.at("request_id"));

  // A connection change also pushes the connection list to user interfaces.
  server.state_changed("add_connection", Json());
  // Four messages by now: registration, reply, the service's push and the connection list, in that
  // order.
  ASSERT_TRUE(wait_for([&] { return daemon.received().size() == 4; }));
  Json push = Json::parse(daemon.received()[2]);
  EXPECT_EQ(push.at("command").as_string(), "add_connection");
  EXPECT_EQ(dict_to_json_str(push.at("data")), R"({"success":true})");
  Json list = Json::parse(daemon.received()[3]);
  EXPECT_EQ(list.at("command").as_string(), "get_connections");
  EXPECT_EQ(list.at("destination").as_string(), "wallet_ui");
  EXPECT_EQ(dict_to_json_str(list.at("data")), R"({"connections":[],"success":true})");
  retire(daemon);
}

TEST_F(DaemonLinkTest, RegistersOnceTheDaemonComesUp) {
  // Find a free port, then leave it closed while the link starts dialling.
  std::uint16_t port;
  {
    // Port 0 lets the system choose; the acceptor closes at the end of this block and only the
    // number is kept.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  server.state_changed("add_connection", Json());  // no link: dropped
  server.connect_to_daemon("127.0.0.1", port);
  // Lets the link try the port while nothing listens there, so that reaching the stub takes a
  // later attempt.
  run_task(io, async::sleep(std::chrono::milliseconds(100)));
  testing::StubDaemon daemon(io, certs().server, port);
  ASSERT_TRUE(wait_for([&] { return !daemon.received().empty(); }));
  // Had the push from before the link been queued, it could show up here in place of the
  // registration.
  EXPECT_EQ(Json::parse(daemon.received()[0]).at("command").as_string(), "register_service");
  retire(daemon);
}

}  // namespace
}  // namespace morv::rpc
