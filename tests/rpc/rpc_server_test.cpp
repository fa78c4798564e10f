/*
 * Drives the RPC server through both of its entrances: HTTPS requests over mutual TLS on loopback,
 * and daemon messages handed over as text. One fake service gives fixed answers and exceptions,
 * and a fake connection table holds two made-up peers. The fixture starts the server on a free
 * port before a test and closes it afterwards. Server and client share one io_context that moves
 * only while run_task drives it, so a request and its answer both happen inside a single call.
 * Answers are mostly compared as JSON text, which pins field names and added fields along with the
 * values.
 */
#include "morv/rpc/rpc_server.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "morv/rpc/rpc_client.hpp"
#include "morv/rpc/rpc_transport.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "test_certs.hpp"

namespace morv::rpc {
namespace {

using async::Task;
using morv::testing::run_task;

// Its routes cover the ways a handler can end: an object, a null, an object with its own success
// flag, and two kinds of exception. The lambdas capture nothing, so their coroutines do not depend
// on the lambda objects staying alive.
class EchoApi : public RpcApi {
 public:
  std::string service_name() const override { return "morv_full_node"; }
  RouteTable get_routes() override {
    RouteTable t;
    t["/echo"] = [](Json r) -> Task<Json> { co_return r; };
    t["/nothing"] = [](Json) -> Task<Json> { co_return Json(); };
    // Sets success itself; the expected answer keeps this false, so the server adds the field only
    // where it is absent.
    t["/refuse"] = [](Json) -> Task<Json> {
      JsonObject o;
      o.append("success", false);
      o.append("why", "no");
      co_return Json(std::move(o));
    };
    // Only the first text reaches the caller; the tests expect no trace of the second in the
    // answer.
    t["/fail_rpc"] = [](Json) -> Task<Json> { throw RpcError("short text", "long detail for the log"); };
    t["/fail_plain"] = [](Json) -> Task<Json> { throw std::invalid_argument("bad amount"); };
    // Replaced by the common route of the same name.
    t["/healthz"] = [](Json) -> Task<Json> { throw std::logic_error("service route must be replaced"); };
    return t;
  }
};

class FakeConnections : public ConnectionControl {
 public:
  JsonArray get_connections(std::optional<std::int64_t> node_type) override {
    JsonArray out;
    for (int type : {1, 3}) {
      // Without a filter both peers are listed. With node_type 3 the pass for type 1 is skipped
      // and one entry remains.
      if (node_type && *node_type != type) continue;
      JsonObject c;
      c.append("type", type);
      // The id is the type's byte repeated 32 times, so a test can rebuild it as to_hex(Bytes(32,
      // 3)).
      c.append("node_id", to_hex(Bytes(32, static_cast<std::uint8_t>(type))));
      out.emplace_back(std::move(c));
    }
    return out;
  }
  Task<bool> open_connection(std::string host, std::uint16_t) override { co_return host == "127.0.0.1"; }
  Task<std::size_t> close_connection(Bytes node_id) override {
    // Gives the number of connections closed; the server turns 0 into the "does not exist" error.
    co_return node_id == Bytes(32, 1) ? 1 : 0;
  }
};

class RpcServerTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  // Key generation is slow; one set serves every test.
  static testing::TestCerts& shared_certs() {
    static testing::TestCerts c;
    return c;
  }
  testing::TestCerts& certs = shared_certs();
  FakeConnections connections;
  int stops = 0;
  // Declared last because it uses the members above: the connections by pointer, the certificates,
  // and the stop counter through the callback.
  RpcServer server{io.get_executor(), std::make_shared<EchoApi>(), &connections, [this] { ++stops; },
                   certs.server};

  void SetUp() override { server.start("127.0.0.1", 0); }
  RpcClient client() { return RpcClient("127.0.0.1", server.listen_port(), certs.client); }

  // Calls the route over HTTPS and gives back the answer, success or not.
  Json call(const std::string& route, Json request) {
    // The lambda object holds the captures and lives until this statement ends. That is long
    // enough, since run_task returns only once the coroutine has finished.
    return run_task(io, [&]() -> Task<Json> {
      try {
        co_return co_await client().fetch(route, std::move(request));
      } catch (const RpcCallError& e) {
        // An answer with success false arrives as this exception, and its response is handed back
        // like any other. Other exceptions pass through, which the HTTP error test relies on.
        co_return e.response();
      }
    }());
  }
  void TearDown() override {
    server.close();
    run_task(io, server.await_closed());
  }
};

TEST_F(RpcServerTest, AnswersOverMutualTls) {
  struct Case {
    std::string route;
    std::string request;
    std::string answer;
  };
  // The amount is the largest unsigned 64-bit number and must come back digit for digit, which a
  // detour through a double would spoil. Keys are printed in sorted order: the fake appends type
  // before node_id, yet node_id is expected first.
  const Case cases[] = {
      {"echo", R"({"a":1,"amount":18446744073709551615})", R"({"a":1,"amount":18446744073709551615,"success":true})"},
      {"nothing", "{}", R"({"success":true})"},
      {"refuse", "{}", R"({"success":false,"why":"no"})"},
      {"fail_rpc", "{}", R"({"error":"short text","success":false})"},
      {"fail_plain", "{}", R"({"error":"bad amount","success":false})"},
      {"healthz", "{}", R"({"success":true})"},
      {"get_connections", R"({"node_type":3})",
       R"({"connections":[{"node_id":")" + to_hex(Bytes(32, 3)) + R"(","type":3}],"success":true})"},
      {"open_connection", R"({"host":"127.0.0.2","port":8444})",
       R"({"error":"could not connect to 127.0.0.2:8444","success":false})"},
      {"open_connection", R"({"host":"127.0.0.1","port":8444})", R"({"success":true})"},
      {"close_connection", R"({"node_id":")" + to_hex(Bytes(32, 1)) + R"("})", R"({"success":true})"},
      {"close_connection", R"({"node_id":")" + to_hex(Bytes(32, 9)) + R"("})",
       R"({"error":"Connection with node_id )" + to_hex(Bytes(32, 9)) + R"( does not exist","success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.request);
    EXPECT_EQ(dict_to_json_str(call(c.route, Json::parse(c.request))), c.answer);
  }
}

TEST_F(RpcServerTest, RoutesListServiceRoutesThenCommonOnes) {
  Json answer = call("get_routes", JsonObject{});
  std::vector<std::string> routes;
  for (const auto& r : answer.at("routes").as_array()) routes.push_back(r.as_string());
  // Service routes come first, sorted by name, then the common ones in a fixed order. The replaced
  // /healthz is listed once, at its place among the service routes.
  EXPECT_EQ(routes, (std::vector<std::string>{"/echo", "/fail_plain", "/fail_rpc", "/healthz", "/nothing",
                                              "/refuse", "/get_connections", "/open_connection",
                                              "/close_connection", "/stop_node", "/get_routes"}));
}

TEST_F(RpcServerTest, StopNodeCallsTheServiceStop) {
  EXPECT_EQ(dict_to_json_str(call("stop_node", JsonObject{})), R"({"success":true})");
  EXPECT_EQ(stops, 1);
}

TEST_F(RpcServerTest, HttpErrorsFailTheClient) {
  // An unknown route and a body that is not JSON are transport-level errors.
  EXPECT_THROW(call("no_such_route", JsonObject{}), std::runtime_error);
  // Posts the raw text directly, because the client's fetch takes a Json value and so cannot send
  // a broken one. The bad status is returned here, not thrown.
  auto not_json = run_task(
      io, detail::https_post(rpc_client_context(certs.client), "127.0.0.1", server.listen_port(), "/echo", "{\"a\":"));
  EXPECT_EQ(not_json.status, 500u);
}

TEST_F(RpcServerTest, ClientOutsideThePrivateCaIsRefused) {
  // This pair is signed by another CA but trusts ours, so the client accepts the server and the
  // refusal has to come from the server.
  RpcClient outsider("127.0.0.1", server.listen_port(), certs.foreign);
  EXPECT_THROW(run_task(io, outsider.healthz()), std::exception);
  // A client that trusts another CA refuses our server in turn.
  RpcTlsFiles wary = certs.client;
  // The path is spelled out because certs.foreign.ca_crt has been pointed at our own CA.
  wary.ca_crt = certs.dir.path() / "foreign" / "foreign_ca.crt";
  EXPECT_THROW(run_task(io, RpcClient("127.0.0.1", server.listen_port(), wary).healthz()), std::exception);
  // The listener is still serving members.
  EXPECT_EQ(dict_to_json_str(run_task(io, client().healthz())), R"({"success":true})");
}

TEST_F(RpcServerTest, StartAndPortMisuseAreRefused) {
  EXPECT_THROW(server.start("127.0.0.1", 0), RpcError);
  // Never started and given no connection control. Routes can still be called directly, and the
  // null pointer must come out as an error answer.
  RpcServer idle(io.get_executor(), std::make_shared<EchoApi>(), nullptr, {}, certs.server);
  EXPECT_THROW(idle.listen_port(), RpcError);
  Json answer = run_task(io, idle.handle_route("/get_connections", JsonObject{}));
  EXPECT_EQ(dict_to_json_str(answer), R"({"error":"Global connections is not set","success":false})");
}

TEST_F(RpcServerTest, DaemonMessagesAreAnsweredInTheEnvelope) {
  auto message = [](std::string command, Json data, bool ack = false) {
    Json m = create_payload_dict(command, std::move(data), "wallet_ui", "morv_full_node");
    m["ack"] = ack;
    return m;
  };
  struct Case {
    Json request;
    std::optional<std::string> data;  // the reply's data; nothing for no reply
  };
  // Commands without a route, close and register_service among them, are answered with an error.
  // The last case has ack set, which marks it as a reply itself, so it gets no reply.
  const Case cases[] = {
      {message("ping", Json()), R"({"success":true})"},
      {message("echo", Json::parse(R"({"x":"y"})")), R"({"success":true,"x":"y"})"},
      {message("echo", Json()), R"({"success":true})"},
      {message("close", Json()), R"({"error":"unknown_command close","success":false})"},
      {message("register_service", Json()), R"({"error":"unknown_command register_service","success":false})"},
      {message("fail_rpc", Json()), R"({"error":"short text","success":false})"},
      {message("echo", Json(), true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dict_to_json_str(c.request));
    auto reply = run_task(io, server.handle_daemon_message(dict_to_json_str(c.request)));
    ASSERT_EQ(reply.has_value(), c.data.has_value());
    // The check above has shown that both sides agree, so from here on c.data holds a value too.
    if (!reply) continue;
    Json r = Json::parse(*reply);
    EXPECT_EQ(dict_to_json_str(r.at("data")), *c.data);
    EXPECT_EQ(r.at("ack"), Json(true));
    EXPECT_EQ(r.at("command"), c.request.at("command"));
    EXPECT_EQ(r.at("request_id"), c.request.at("request_id"));
    // Origin and destination change places, while the command and request id are carried over from
    // the request.
    EXPECT_EQ(r.at("origin").as_string(), "morv_full_node");
    EXPECT_EQ(r.at("destination").as_string(), "wallet_ui");
  }
  EXPECT_FALSE(run_task(io, server.handle_daemon_message("not json")).has_value());
}

TEST(WsRpcMessage, PayloadAndResponseShapes) {
  Json p = create_payload_dict("register_service", Json(), "morv_wallet", "daemon");
  // 64 lower-case hex digits, that is 32 bytes, and a new value for each payload.
  EXPECT_EQ(p.at("request_id").as_string().size(), 64u);
  EXPECT_EQ(p.at("request_id").as_string().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(p.at("request_id"), create_payload_dict("x", Json(), "a", "b").at("request_id"));
  std::string text = create_payload("register_service", Json(), "morv_wallet", "daemon");
  // The id differs from call to call, so the text is compared only up to it. Sorted keys put
  // request_id last, so the cut leaves out no other field. Null data is written as an empty
  // object.
  EXPECT_EQ(text.substr(0, text.find("\"request_id\"")),
            R"({"ack":false,"command":"register_service","data":{},"destination":"daemon","origin":"morv_wallet",)");
  // A reply to a message without the fields still has them, empty.
  EXPECT_EQ(format_response(JsonObject{}, JsonObject{}),
            R"({"ack":true,"command":"","data":{},"destination":"","origin":"","request_id":""})");
}

}  // namespace
}  // namespace morv::rpc
