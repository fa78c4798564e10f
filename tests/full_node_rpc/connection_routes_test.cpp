/*
 * Drives the connection routes of a full node's RPC server against real peers on loopback. One
 * test opens, lists and closes a link through the routes and reads the error texts; the next
 * builds a service by hand beside a stub daemon and counts the connections in each pushed list;
 * the last calls with a certificate signed by another CA. Changes that arrive through the event
 * loop are awaited with run_until, which runs that loop, so an expectation placed before such a
 * wait could still see the old state.
 */
#include <gtest/gtest.h>

#include "full_node_rpc/rpc_node_fixture.hpp"
#include "morv/async/timeout.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/ssl/certificates.hpp"
#include "rpc/stub_daemon.hpp"
#include "support/test_block_tools.hpp"

namespace morv::testing {
namespace {

std::vector<rpc::RpcClient::Connection> connections(RpcNode& rpc) { return rpc.run(rpc.client->get_connections()); }

// The common routes act on the node's own peer server.
TEST(FullNodeRpcConnections, CommonRoutesReachThePeerServer) {
  RpcNode rpc(5);
  rpc.nodes.start(1);
  // Node 1 gets the same five blocks as node 0, heights 0 to 4, so the peak it announces is at
  // height 4.
  rpc.nodes.add_blocks(1, node_test_chain(), 0, 5);
  // Port and id are read while node 1 runs; both are needed again after its link is closed, the
  // port even after it has stopped.
  const std::uint16_t port = rpc.nodes.service(1).service->port();
  const bytes32 peer_id = rpc.nodes.server(1).node_id();

  EXPECT_TRUE(connections(rpc).empty());
  rpc.run(rpc.client->open_connection("127.0.0.1", port));
  auto list = connections(rpc);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].node_id, peer_id.to_bytes());
  const Json& fields = list[0].fields;
  EXPECT_EQ(fields.at("type").as_int<uint8>().value(), static_cast<std::uint8_t>(NodeType::FULL_NODE));
  EXPECT_EQ(fields.at("peer_server_port").as_int<uint16>().value(), port);
  EXPECT_EQ(fields.at("peer_host").as_string(), "127.0.0.1");
  // Only the presence of these keys is checked: times and byte counts vary from run to run, and
  // the peak fields may still be null at this point.
  for (const char* key : {"local_port", "peer_port", "creation_time", "bytes_read", "bytes_written",
                          "last_message_time", "peak_height", "peak_hash", "peak_weight"}) {
    EXPECT_NE(fields.find(key), nullptr) << key;
  }
  // The peer's announced peak shows once it arrived.
  ASSERT_TRUE(rpc.nodes.run_until([&] { return !connections(rpc)[0].fields.at("peak_height").is_null(); }));
  EXPECT_EQ(connections(rpc)[0].fields.at("peak_height").as_int<uint32>().value(), 4u);
  EXPECT_EQ(connections(rpc)[0].fields.at("peak_hash").as_string(), "0x" + node_test_chain()[4].header_hash().to_string());
  // The only link is to a full node, so asking for wallet peers must give an empty list.
  EXPECT_TRUE(rpc.run(rpc.client->get_connections(static_cast<std::int64_t>(NodeType::WALLET))).empty());

  rpc.run(rpc.client->close_connection(peer_id));
  // The closed link may stay listed for a moment; the repeated close below needs it gone to get
  // the "does not exist" answer.
  ASSERT_TRUE(rpc.nodes.run_until([&] { return connections(rpc).empty(); }));
  // call() hands back the answer with its "error" field, where the test can compare the whole
  // text.
  const Json unknown = rpc.call("close_connection", Json(JsonObject{{"node_id", Json(peer_id.to_string())}}));
  EXPECT_EQ(unknown.at("error").as_string(), "Connection with node_id " + peer_id.to_string() + " does not exist");

  // With node 1 stopped nothing listens on the port any more, so the dial has to fail.
  rpc.nodes.stop(1);
  const Json refused = rpc.call("open_connection", Json(JsonObject{{"host", Json("127.0.0.1")}, {"port", Json(port)}}));
  EXPECT_EQ(refused.at("error").as_string(), "could not connect to 127.0.0.1:" + std::to_string(port));
}

// Every link the node gains or loses, whoever made it, pushes the list.
TEST(FullNodeRpcConnections, ConnectionListPushedOnEveryChange) {
  // The peer: node 1 has certificates of its own (node 0 shares the
  // template's with the root below).
  LoopbackNodes nodes;
  nodes.start(0);
  nodes.start(1);
  NodeRoot root;
  YAML::Node config = root.config();
  // The stub is built before the config is complete because daemon_port is taken from it.
  rpc::testing::StubDaemon daemon(nodes.io, rpc::rpc_tls_files(root.root(), config));
  config["self_hostname"] = "127.0.0.1";
  config["daemon_port"] = daemon.port();
  config["full_node"]["start_rpc_server"] = true;
  config["full_node"]["rpc_port"] = 0;
  FullNodeServiceOptions options;
  options.dependencies.clock = &nodes.clock;
  options.adjust_service = [](server::ServiceOptions& o) { o.check_ssl_permissions = false; };
  options.make_rpc_api = [](std::shared_ptr<FullNode> node) -> std::shared_ptr<rpc::RpcApi> {
    return std::make_shared<FullNodeRpcApi>(std::move(node));
  };
  auto service = create_full_node_service(nodes.io.get_executor(), root.root(), config,
                                          shared_block_tools()->constants(), true, std::move(options));
  nodes.run(service->service->start());
  // A first message at the daemon shows that the service's link to it is up, so that the pushes
  // provoked below have somewhere to go.
  ASSERT_TRUE(nodes.run_until([&] { return !daemon.received().empty(); }));

  // The lists pushed so far, each as its number of connections.
  const auto lists = [&] {
    // Parses the daemon's whole history at each call: size() counts every list pushed so far and
    // back() is the newest.
    std::vector<std::size_t> out;
    for (const std::string& text : daemon.received()) {
      const Json m = Json::parse(text);
      if (m.at("command").as_string() == "get_connections") {
        EXPECT_EQ(m.at("destination").as_string(), "wallet_ui");
        out.push_back(m.at("data").at("connections").as_array().size());
      }
    }
    return out;
  };
  // A dial without the node's callback (as the service's redial task
  // makes them) still pushes.
  auto& server = service->service->server();
  ASSERT_TRUE(nodes.run(server.start_client(PeerInfo("127.0.0.1", nodes.service(1).service->port()))));
  ASSERT_TRUE(nodes.run_until([&] { return !lists().empty() && lists().back() == 1; }));
  // The peer going away.
  const std::size_t before = lists().size();
  nodes.stop(1);
  ASSERT_TRUE(nodes.run_until([&] { return lists().size() > before && lists().back() == 0; }));

  // The service closes first, while the daemon it is linked to still runs.
  service->service->stop();
  nodes.run(service->service->wait_closed());
  // The stub's link tasks end before it goes away.
  daemon.stop();
  // The sleep keeps the loop running for 50 ms; the stub's tasks can only finish while something
  // runs it.
  nodes.run(async::sleep(std::chrono::milliseconds(50)));
}

// Only holders of a certificate of the installation's private CA are served.
TEST(FullNodeRpcConnections, ClientOfAnotherCaIsRefused) {
  RpcNode rpc(1);
  const YAML::Node config = load_config(rpc.nodes.root(0), kConfigFileName);
  rpc::RpcTlsFiles ours = rpc::rpc_tls_files(rpc.nodes.root(0), config);
  TempDir dir;
  const ssl::CertKeyPem other_ca = ssl::new_ca_pair();
  const ssl::CertKeyPem pair = ssl::new_ca_signed_pair(other_ca.cert, other_ca.key);
  // The stranger keeps the installation's CA certificate, so it accepts the server; only its own
  // certificate comes from the other CA, which leaves the server's check of the client as the
  // cause of the failure.
  rpc::RpcTlsFiles foreign{ours.ca_crt, dir.path() / "other_ca.key", dir.path() / "foreign.crt",
                           dir.path() / "foreign.key"};
  ssl::write_ssl_cert_and_key(dir.path() / "other_ca.crt", other_ca.cert, foreign.ca_key, other_ca.key);
  ssl::write_ssl_cert_and_key(foreign.crt, pair.cert, foreign.key, pair.key);
  FullNodeRpcClient stranger(config["self_hostname"].as<std::string>(), rpc.rpc_port(), foreign);
  EXPECT_THROW(rpc.run(stranger.get_blockchain_state()), std::runtime_error);
  // The installation's own client is served.
  EXPECT_TRUE(rpc.run(rpc.client->get_blockchain_state()).peak);
}

}  // namespace
}  // namespace morv::testing
