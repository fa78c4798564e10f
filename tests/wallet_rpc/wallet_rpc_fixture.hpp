#pragma once
// A wallet node serving its RPC table on loopback TLS: a WALLET peer server,
// a temporary keyring as its local keychain, a manual clock, a stub full
// node it can dial, and a WalletRpcClient holding the installation's
// certificates.

#include <filesystem>
#include <memory>

#include "morv/rpc/rpc_server.hpp"
#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_client.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "support/temp_keyring.hpp"
#include "wallet/node/sync_fixture.hpp"

namespace morv::wallet::testing {

inline std::string mnemonic_of(std::uint8_t n) { return keychain::bytes_to_mnemonic(Bytes(32, n)); }

class RpcWallet {
 public:
  RpcWallet() : stub(io, root_.root(), root_.config(), paying_chain()) {
    run(stub.start());
    YAML::Node config = root_.config();
    YAML::Node section = config["wallet"];
    section["testing"] = true;
    section["initial_num_public_keys"] = 5;
    section["connect_to_unknown_peers"] = false;
    save_config(root(), kConfigFileName, config);

    auto started = start_test_wallet_node(io, root(), config, clock, keyring.get_keychain());
    node = std::move(started.node);
    server = std::move(started.server);
    std::weak_ptr<WalletNode> weak = node;

    api = std::make_shared<WalletRpcApi>(node);
    rpc = rpc::start_rpc_server(
        io.get_executor(), api, nullptr,
        [weak](rpc::StateChangedCallback cb) {
          if (auto n = weak.lock()) n->set_state_changed_callback(std::move(cb));
        },
        "127.0.0.1", 0, 0, [] {}, root(), config, false);
    client = std::make_unique<WalletRpcClient>(rpc::RpcClient::create(root(), config, rpc->listen_port()));
  }
  ~RpcWallet() {
    rpc->close();
    run(rpc->await_closed());
    node->close();
    run(node->await_closed());
    server->close_all();
    run(server->await_closed());
    run(stub.stop());
  }

  template <class T>
  T run(async::Task<T> task) {
    return morv::testing::run_task(io, std::move(task));
  }
  void run(async::Task<void> task) { morv::testing::run_task(io, std::move(task)); }

  // The route's whole answer, failures included (no exception).
  Json call(const std::string& route, Json request) { return run(rpc->handle_route("/" + route, std::move(request))); }
  // The error text of a failing call ("" when it succeeded).
  std::string error(const std::string& route, Json request) {
    const Json answer = call(route, std::move(request));
    const Json* e = answer.find("error");
    return answer.at("success").as_bool() || e == nullptr ? std::string() : e->as_string();
  }

  std::uint32_t add_key(std::uint8_t n) {
    return keyring.get_keychain().add_private_key(mnemonic_of(n)).get_g1().get_fingerprint();
  }
  // Dials the stub the way the service does.
  bool connect() {
    std::weak_ptr<WalletNode> weak = node;
    return run(server->start_client(PeerInfo("127.0.0.1", stub.port()),
                                    [weak](const MorvServer::Connection& c) {
                                      if (auto n = weak.lock()) n->on_connect(c);
                                    },
                                    false));
  }

  std::filesystem::path root() const { return root_.root(); }

  boost::asio::io_context io{1};
  async::ManualClock clock{1'800'000'000.0};
  morv::testing::TempKeyring keyring;

 private:
  morv::testing::NodeRoot root_;

 public:
  morv::testing::StubFullNode stub;
  std::shared_ptr<WalletNode> node;
  std::shared_ptr<MorvServer> server;
  std::shared_ptr<WalletRpcApi> api;
  std::unique_ptr<rpc::RpcServer> rpc;
  std::unique_ptr<WalletRpcClient> client;
};

// An object of the given members.
inline Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
  JsonObject o;
  for (const auto& [k, v] : members) o.set(k, v);
  return Json(std::move(o));
}

}  // namespace morv::wallet::testing
