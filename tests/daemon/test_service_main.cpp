// A service program for the daemon's tests: the real Service frame and RPC
// server with its daemon link, and no peer side. Usage: morv_test_service
// SECTION [ARG...]. It registers with the daemon as "morv_SECTION", answers
// the route "echo" with its request, stops on SIGINT and SIGTERM, and
// appends "started ARG..." and "stopped" to ROOT/SECTION.events.

#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/rpc/rpc_api.hpp"
#include "morv/server/service.hpp"
#include "morv/util/config.hpp"
#include "morv/util/paths.hpp"

namespace {

using morv::async::Task;

class EchoApi final : public morv::rpc::RpcApi {
 public:
  explicit EchoApi(std::string name) : name_(std::move(name)) {}
  std::string service_name() const override { return name_; }
  morv::rpc::RouteTable get_routes() override {
    return {{"/echo", [](morv::Json request) -> Task<morv::Json> { co_return request; }}};
  }

 private:
  std::string name_;
};

class NoNode final : public morv::server::ServiceNode {
 public:
  Task<void> start() override { co_return; }
  void close() override {}
  Task<void> await_closed() override { co_return; }
};

class NoPeers final : public morv::server::PeerServer {
 public:
  Task<void> start(bool, bool) override { co_return; }
  std::uint16_t port() const override { return 0; }
  std::vector<morv::PeerInfo> connected_peers() const override { return {}; }
  Task<bool> start_client(morv::PeerInfo) override { co_return false; }
  void close_all() override {}
  Task<void> await_closed() override { co_return; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string section = argv[1];
  const std::filesystem::path root = morv::default_root_path();
  std::string args;
  for (int i = 2; i < argc; ++i) args += std::string(" ") + argv[i];
  std::ofstream(root / (section + ".events"), std::ios::app) << "started" << args << "\n";

  boost::asio::io_context io{1};
  morv::server::ServiceOptions o;
  o.root = root;
  o.service_name = section;
  o.network_id = "testnet";
  o.config = morv::load_config(root, morv::kConfigFileName);
  o.rpc_api = std::make_shared<EchoApi>("morv_" + section);
  o.rpc_port = 0;
  o.listen = false;
  o.check_ssl_permissions = false;
  o.make_server = [](const morv::server::ServiceSettings&, const YAML::Node&) { return std::make_shared<NoPeers>(); };
  morv::server::Service service(io.get_executor(), std::make_shared<NoNode>(), std::move(o));
  service.setup_process_global_state();
  int status = 0;
  // The signal handlers keep the loop busy: it ends with the service.
  boost::asio::co_spawn(io, service.run(), [&](std::exception_ptr e) {
    status = e ? 1 : 0;
    io.stop();
  });
  io.run();
  std::ofstream(root / (section + ".events"), std::ios::app) << "stopped\n";
  return status;
}
