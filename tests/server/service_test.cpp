/*
 * Exercises Service with its collaborators replaced by fakes: the node and the peer server append
 * a line for each lifecycle call to one shared log, so a test compares the order of start and
 * shutdown as plain strings. A fixture owns the io_context, a temporary root directory and that
 * log, and injects the fake server when a service asks for one. Coroutines advance only while
 * run_task drives the io_context, so background activity such as redialling makes progress during
 * short sleeps. The last test uses no fake server: it links two services over loopback.
 */
#include "morv/server/service.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "../rpc/test_certs.hpp"
#include "morv/async/timeout.hpp"
#include "morv/rpc/rpc_client.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "morv/server/upnp.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/errors.hpp"

namespace morv::server {
namespace {

using async::Task;
using morv::testing::run_task;
using Events = std::vector<std::string>;

// Holds the log by reference, so the Events must outlive the node. FakeServer appends to the same
// vector, which is what makes the order between node and server visible.
class RecordingNode : public ServiceNode {
 public:
  explicit RecordingNode(Events& e) : events(e) {}
  Task<void> start() override {
    events.push_back("node start");
    co_return;
  }
  void close() override { events.push_back("node close"); }
  Task<void> await_closed() override {
    events.push_back("node await_closed");
    co_return;
  }
  bool set_server(PeerServer&) override {
    events.push_back("node set_server");
    return true;
  }
  Events& events;
};

// Tests set `connected` to choose which peers appear linked and read `dials` to see the attempts.
// A dial never makes a peer connected by itself.
class FakeServer : public PeerServer {
 public:
  explicit FakeServer(Events& e) : events(e) {}
  Task<void> start(bool, bool) override {
    events.push_back("server start");
    real_port = 8444;
    co_return;
  }
  std::uint16_t port() const override { return real_port; }
  std::vector<PeerInfo> connected_peers() const override { return connected; }
  Task<bool> start_client(PeerInfo target) override {
    dials.push_back(target.host() + ":" + std::to_string(target.port().value()));
    co_return dial_succeeds;
  }
  void close_all() override { events.push_back("server close_all"); }
  Task<void> await_closed() override {
    events.push_back("server await_closed");
    co_return;
  }
  Events& events;
  std::uint16_t real_port = 0;
  std::vector<PeerInfo> connected;
  std::vector<std::string> dials;
  bool dial_succeeds = false;
};

// The log is shared because the service takes ownership of the gateway, while the test reads the
// entries afterwards. The mutex covers the appends alone; the test reads without it, so it must
// wait for wait_closed() first.
class FakeGateway : public UpnpGateway {
 public:
  explicit FakeGateway(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  void discover() override { add("discover"); }
  std::string lan_address() const override { return "192.168.0.2"; }
  std::string external_address() override { return "203.0.113.1"; }
  void add_port_mapping(std::uint16_t p) override { add("add " + std::to_string(p)); }
  void delete_port_mapping(std::uint16_t p) override { add("delete " + std::to_string(p)); }

 private:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    log_->push_back(std::move(s));
  }
  std::shared_ptr<std::vector<std::string>> log_;
  std::mutex mutex_;
};

// Parses a fresh document on each call. Copies of a YAML::Node share their data, so handing out
// one common node would let a test that removes or sets a key change the settings of the next.
YAML::Node base_config() {
  return YAML::Load(R"(
ping_interval: 120
self_hostname: 127.0.0.1
daemon_port: 1
inbound_rate_limit_percent: 100
outbound_rate_limit_percent: 30
full_node: {port: 8444}
wallet: {}
)");
}

class ServiceTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  morv::testing::TempDir root;
  Events events;
  // Not owned: null until the service calls the factory, and pointing at the newest fake when a
  // test makes several services.
  FakeServer* server = nullptr;

  // Root, network id and make_server are overwritten whatever the caller set; the service name and
  // config are only filled in when missing.
  std::unique_ptr<Service> make(ServiceOptions o = {}) {
    o.root = root.path();
    if (o.service_name.empty()) o.service_name = "full_node";
    o.network_id = "testnet";
    if (o.config.IsNull()) o.config = base_config();
    o.make_server = [this](const ServiceSettings&, const YAML::Node&) {
      auto s = std::make_shared<FakeServer>(events);
      server = s.get();
      return s;
    };
    return std::make_unique<Service>(io.get_executor(), std::make_shared<RecordingNode>(events), std::move(o));
  }
};

// Start and stop are each called twice, but each step is logged once. The order matters too: the
// node gets its server before it starts, and at the end both are told to close before either is
// awaited.
TEST_F(ServiceTest, StartsAndStopsInOrderOnce) {
  auto service = make();
  run_task(io, service->start());
  run_task(io, service->start());
  EXPECT_EQ(service->port(), 8444);
  service->stop();
  service->stop();
  run_task(io, service->wait_closed());
  EXPECT_EQ(events, (Events{"node set_server", "node start", "server start", "server close_all", "node close",
                            "server await_closed", "node await_closed"}));
}

TEST_F(ServiceTest, RunLockKeepsOutASecondCopy) {
  auto first = make();
  auto second = make();
  bool first_done = false;
  // run() is spawned, not awaited, because it lasts until stop(); awaiting it here would keep the
  // test from reaching the second service.
  boost::asio::co_spawn(io, first->run(), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    first_done = true;
  });
  run_task(io, async::sleep(std::chrono::milliseconds(20)));
  ASSERT_EQ(events.back(), "server start");
  std::string error;
  run_task(io, [&]() -> Task<void> {
    try {
      co_await second->run();
    } catch (const ValueError& e) {
      error = e.what();
    }
  }());
  EXPECT_EQ(error, "full_node: already running");
  EXPECT_TRUE(std::filesystem::exists(root.path() / "run" / "full_node.lock"));
  first->stop();
  // stop() only asks for shutdown; the loop keeps the io_context turning until the completion
  // handler of run() has set the flag.
  run_task(io, [&]() -> Task<void> {
    while (!first_done) co_await async::sleep(std::chrono::milliseconds(1));
  }());
  // Once the first has fully stopped, the lock is free again.
  auto third = make();
  bool third_done = false;
  boost::asio::co_spawn(io, third->run(), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    third_done = true;
  });
  run_task(io, async::sleep(std::chrono::milliseconds(20)));
  // The first service ended the log with its closing entries, so a last entry of "server start"
  // can only come from the third.
  EXPECT_EQ(events.back(), "server start");
  third->stop();
  run_task(io, [&]() -> Task<void> {
    while (!third_done) co_await async::sleep(std::chrono::milliseconds(1));
  }());
}

// Each case is checked in both directions: a missing throw leaves a non-empty expected error to
// fail against "", and an unexpected throw fails against the empty one.
TEST_F(ServiceTest, SettingsAreCheckedBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::string yaml_patch;  // key removed ("-key") or set ("key: value")
    bool is_wallet;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"full node", "", false, ""},
      {"no ping_interval", "-ping_interval", false, "missing configuration key ping_interval"},
      {"no self_hostname", "-self_hostname", false, "missing configuration key self_hostname"},
      {"no daemon_port", "-daemon_port", false, "missing configuration key daemon_port"},
      {"zero inbound", "inbound_rate_limit_percent: 0", false,
       "configuration key inbound_rate_limit_percent must not be zero"},
      {"no outbound", "-outbound_rate_limit_percent", false, "missing configuration key outbound_rate_limit_percent"},
      {"wallet ignores outbound", "-outbound_rate_limit_percent", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YAML::Node config = base_config();
    if (c.yaml_patch.starts_with("-")) {
      config.remove(c.yaml_patch.substr(1));
    } else if (!c.yaml_patch.empty()) {
      auto kv = YAML::Load(c.yaml_patch);
      for (auto it = kv.begin(); it != kv.end(); ++it) config[it->first.as<std::string>()] = it->second;
    }
    try {
      auto s = read_service_settings(config, c.is_wallet ? "wallet" : "full_node", c.is_wallet);
      EXPECT_EQ(c.error, "");
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.error, e.what());
    }
  }
  // A value in the service's own section beats the top-level one: the wallet reads 40, while
  // full_node, whose section has no such key, still reads 100. The wallet's outbound limit is the
  // constant, not the 30 from the file.
  YAML::Node wallet = base_config();
  wallet["wallet"]["inbound_rate_limit_percent"] = 40;
  auto s = read_service_settings(wallet, "wallet", true);
  EXPECT_EQ(s.inbound_rate_limit_percent, 40);
  EXPECT_EQ(s.outbound_rate_limit_percent, kWalletOutboundRateLimitPercent);
  EXPECT_EQ(read_service_settings(wallet, "full_node", false).inbound_rate_limit_percent, 100);
}

TEST_F(ServiceTest, RedialsConfiguredPeersThatAreNotConnected) {
  ServiceOptions o;
  // The second peer's lookup throws in each round, so it never shows up in `dials`; the first peer
  // must be tried regardless.
  o.connect_peers = {{"peer.example", uint16(9000)}, {"unresolvable", uint16(9001)}};
  o.reconnect_retry = std::chrono::milliseconds(5);
  int resolutions = 0;
  o.resolver = [&](std::string host, std::uint16_t port, bool) -> Task<PeerInfo> {
    if (host == "unresolvable") throw std::runtime_error("no such host");
    // The host moves after its first address fails.
    co_return PeerInfo(++resolutions == 1 ? "127.0.0.2" : "127.0.0.3", std::int64_t{port});
  };
  auto service = make(std::move(o));
  run_task(io, service->start());
  // With a retry of 5 ms, 30 ms leaves room for several rounds.
  auto settle = [&] { run_task(io, async::sleep(std::chrono::milliseconds(30))); };
  settle();
  ASSERT_GE(server->dials.size(), 2u);
  EXPECT_EQ(server->dials[0], "127.0.0.2:9000");
  EXPECT_EQ(server->dials[1], "127.0.0.3:9000");
  // Connected: no more dials.
  server->connected = {PeerInfo("127.0.0.3", std::int64_t{9000})};
  // The first wait lets a round that began before the change run out; only then is the count taken
  // as the baseline.
  settle();
  auto count = server->dials.size();
  settle();
  EXPECT_EQ(server->dials.size(), count);
  // Disconnected again: dialled in the next rounds.
  server->connected.clear();
  settle();
  EXPECT_GT(server->dials.size(), count);
  service->stop();
  run_task(io, service->wait_closed());
}

// At start the port's mapping is deleted before it is added, then deleted once more at stop; the
// second stop() adds nothing.
TEST_F(ServiceTest, UpnpMapsAndReleasesPortsThroughTheWorker) {
  auto log = std::make_shared<std::vector<std::string>>();
  ServiceOptions o;
  o.upnp_ports = {8444};
  o.upnp_gateway = [log] { return std::make_unique<FakeGateway>(log); };
  auto service = make(std::move(o));
  run_task(io, service->start());
  service->stop();
  service->stop();
  run_task(io, service->wait_closed());
  EXPECT_EQ(*log, (std::vector<std::string>{"discover", "delete 8444", "add 8444", "delete 8444"}));
}

// Shutdown is final even when there is no gateway: the calls before it pass silently, but setup()
// afterwards throws.
TEST(Upnp, WithoutAGatewayEverythingIsANoOp) {
  Upnp upnp(nullptr);
  upnp.setup();
  upnp.remap(1);
  upnp.release(1);
  upnp.shutdown();
  EXPECT_THROW(upnp.setup(), std::logic_error);
}

TEST_F(ServiceTest, SignalStopsTheService) {
  auto service = make();
  // Must come before the raise: with no handler installed, SIGTERM would end the test process.
  service->setup_process_global_state();
  run_task(io, service->start());
  std::raise(SIGTERM);
  run_task(io, service->wait_closed());
  EXPECT_EQ(events.back(), "node await_closed");
}

TEST_F(ServiceTest, RpcServerStartsAfterThePeerServerAndStopsTheService) {
  rpc::testing::TestCerts certs;
  class Api : public rpc::RpcApi {
   public:
    std::string service_name() const override { return "morv_full_node"; }
    rpc::RouteTable get_routes() override { return {}; }
  };
  YAML::Node config = base_config();
  config["private_ssl_ca"]["crt"] = certs.server.ca_crt.string();
  config["private_ssl_ca"]["key"] = certs.server.ca_key.string();
  config["daemon_ssl"]["private_crt"] = certs.server.crt.string();
  config["daemon_ssl"]["private_key"] = certs.server.key.string();
  ServiceOptions o;
  o.config = config;
  o.rpc_api = std::make_shared<Api>();
  o.connect_to_daemon = false;
  auto service = make(std::move(o));
  run_task(io, service->start());
  ASSERT_NE(service->rpc_server(), nullptr);
  rpc::RpcClient client("127.0.0.1", service->rpc_server()->listen_port(), certs.client);
  run_task(io, client.stop_node());
  // Nobody calls stop() here; the wait ends only because the RPC request shut the service down.
  run_task(io, service->wait_closed());
  EXPECT_EQ(events.back(), "node await_closed");
}

// Waits (bounded) until `done` holds.
Task<bool> settles(std::function<bool()> done) {
  // At most 500 sleeps of 10 ms, about 5 seconds. The predicate is asked again on return, so the
  // result describes the state at that moment.
  for (int i = 0; i < 500 && !done(); ++i) co_await async::sleep(std::chrono::milliseconds(10));
  co_return done();
}

// Two services of one installation in one process, on the real peer server:
// the wallet keeps its configured full node connected.
TEST(ServiceLink, TwoServicesLinkOnLoopback) {
  boost::asio::io_context io;
  morv::testing::TempDir root;
  ssl::CreateAllSslOptions certs;
  certs.private_node_names = {"full_node", "wallet"};
  certs.public_node_names = {"full_node", "wallet"};
  std::ostringstream out;
  ssl::create_all_ssl(root.path(), certs, out);

  YAML::Node config = base_config();
  config["private_ssl_ca"]["crt"] = "config/ssl/ca/private_ca.crt";
  config["private_ssl_ca"]["key"] = "config/ssl/ca/private_ca.key";
  config["morv_ssl_ca"]["crt"] = "config/ssl/ca/morv_ca.crt";
  config["morv_ssl_ca"]["key"] = "config/ssl/ca/morv_ca.key";
  for (const std::string name : {"full_node", "wallet"}) {
    for (const std::string kind : {"private", "public"}) {
      const std::string stem = "config/ssl/" + name + "/" + kind + "_" + name;
      config[name]["ssl"][kind + "_crt"] = stem + ".crt";
      config[name]["ssl"][kind + "_key"] = stem + ".key";
    }
  }
  Events events;
  // Leaves make_server unset, so these services run on the real MorvServer. Of the two, only the
  // full node listens.
  auto make = [&](const std::string& name, NodeType type, std::vector<UnresolvedPeerInfo> peers) {
    ServiceOptions o;
    o.root = root.path();
    o.service_name = name;
    o.network_id = "testnet";
    o.config = config;
    o.node_type = type;
    o.is_wallet = type == NodeType::WALLET;
    o.listen = type == NodeType::FULL_NODE;
    o.connect_peers = std::move(peers);
    o.reconnect_retry = std::chrono::milliseconds(10);
    return std::make_unique<Service>(io.get_executor(), std::make_shared<RecordingNode>(events), std::move(o));
  };
  auto full_node = make("full_node", NodeType::FULL_NODE, {});
  run_task(io, full_node->start());
  const std::uint16_t port = full_node->port();
  EXPECT_NE(port, 0);
  auto wallet = make("wallet", NodeType::WALLET, {{"127.0.0.1", uint16(port)}});
  run_task(io, wallet->start());

  auto& node_server = dynamic_cast<MorvServer&>(full_node->server());
  auto& wallet_server = dynamic_cast<MorvServer&>(wallet->server());
  const std::vector<PeerInfo> expected{PeerInfo("127.0.0.1", std::int64_t{port})};
  // Looks from both ends: the wallet must have exactly the one expected peer, and the node exactly
  // one wallet connection, so a duplicate link fails too.
  std::function<bool()> linked = [&] {
    return wallet_server.connected_peers() == expected && node_server.get_connections(NodeType::WALLET).size() == 1;
  };
  EXPECT_TRUE(run_task(io, settles(linked)));
  EXPECT_NE(node_server.node_id(), wallet_server.node_id());

  // Both are told to stop before either wait, as the shared io_context runs both shutdowns while
  // the first is awaited.
  wallet->stop();
  full_node->stop();
  run_task(io, wallet->wait_closed());
  run_task(io, full_node->wait_closed());
  EXPECT_TRUE(node_server.get_connections().empty());
}

}  // namespace
}  // namespace morv::server
