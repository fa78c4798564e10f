// The wallet's peer API and service as peers meet them: a wallet service on
// the block tools' root, linked on loopback TLS to stub full nodes (one
// trusted by its node id, one in a root of its own that is not) and an
// introducer. And the svc_wallet program on its own root, logging in
// through an in-process daemon's keychain and stopped by a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "morv/async/child_process.hpp"
#include "morv/async/timeout.hpp"
#include "morv/rpc/rpc_client.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/wallet/service/wallet_service.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "support/service_scopes.hpp"
#include "support/stub_full_node.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_collateral.hpp"

namespace morv::wallet {
namespace {

using namespace std::chrono_literals;
using morv::testing::run_task;
using morv::testing::shared_block_tools;
using morv::testing::StubChainData;
using morv::testing::StubFullNode;
using morv::testing::TempDir;
using morv::testing::WalletNodeScope;
using morv::testing::WalletNodeScopeOptions;
using K = ProtocolMessageTypes;
using Connection = std::shared_ptr<WSMorvConnection>;

bool wait_for(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    run_task(io, async::sleep(20ms));
  }
  return true;
}

const StubChainData& stub_chain() {
  static const StubChainData data = StubChainData::from_blocks(shared_block_tools()->get_consecutive_blocks(5));
  return data;
}

// The wallet's link to the peer with this node id, or null.
Connection link_to(WalletNodeScope& wallet, const bytes32& node_id) {
  for (const Connection& c : wallet.server().get_connections()) {
    if (c->peer_node_id() == node_id && !c->closed()) return c;
  }
  return nullptr;
}

// A wallet and a stub full node on the shared block tools' root; the wallet
// trusts the stub by its node id when asked.
struct StubWorld {
  explicit StubWorld(bool trusted, WalletNodeScopeOptions options = {})
      : stub(io, bt.root(), bt->config(), stub_chain()) {
    run_task(io, stub.start());
    if (trusted) {
      options.adjust_section = [id = stub.server().node_id().to_string()](YAML::Node& section) {
        section["trusted_peers"][id] = "Does_not_matter";
      };
    }
    wallet = std::make_unique<WalletNodeScope>(io, *bt, bt->constants(), std::move(options));
  }
  ~StubWorld() {
    wallet.reset();
    run_task(io, stub.stop());
  }

  // The wallet's link to the stub, dialled when there is none.
  Connection connect() {
    if (Connection link = link_to(*wallet, stub.server().node_id())) return link;
    if (!wallet->connect_to_full_node(stub.port())) return nullptr;
    return link_to(*wallet, stub.server().node_id());
  }
  void send_to_wallet(K kind, const auto& payload) {
    stub.server().send_to_all({make_msg(kind, payload)}, NodeType::WALLET);
  }

  boost::asio::io_context io{1};
  morv::testing::TestBlockTools& bt = shared_block_tools();
  StubFullNode stub;
  std::unique_ptr<WalletNodeScope> wallet;
};

// A transaction record of the wallet's that peers answer for (no bundle:
// nothing resends it).
bytes32 add_record(StubWorld& w, std::uint8_t n) {
  TransactionRecord record;
  record.name = std_hash(Bytes{n, 0xac});
  record.wallet_id = uint32(1);
  record.created_at_time = uint64(1);
  run_task(w.io, w.wallet->node().wallet_state_manager().tx_store->add_transaction_record(record));
  return record.name;
}

std::vector<SentTo> answers(StubWorld& w, const bytes32& id) {
  auto record = run_task(w.io, w.wallet->node().wallet_state_manager().get_transaction(id));
  return record ? record->sent_to : std::vector<SentTo>{};
}

TEST(WalletNodeApi, TransactionAcksAreRecordedOrCostTheLink) {
  struct Case {
    const char* name;
    std::uint8_t status;
    std::optional<std::string> error;
    bool recorded_untrusted;  // from an untrusted peer: recorded (else the link is closed)
  };
  const std::vector<Case> cases = {
      {"accepted", 1, std::nullopt, true},
      {"pending", 2, std::nullopt, true},
      {"refused", 3, "DOUBLE_SPEND", true},
      // A newer node's error name is kept as sent, not held against the peer.
      {"unknown error name", 3, "SOME_LATER_ERROR", true},
      {"node syncing", 3, "NO_TRANSACTIONS_WHILE_SYNCING", false},
      {"no such status", 7, std::nullopt, false},
  };
  for (const bool trusted : {false, true}) {
    StubWorld w(trusted);
    std::uint8_t n = trusted ? 100 : 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (trusted ? " (trusted)" : " (untrusted)"));
      const Connection link = w.connect();
      ASSERT_TRUE(link);
      const bytes32 id = add_record(w, ++n);
      w.send_to_wallet(K::transaction_ack, TransactionAck{id, uint8(c.status), c.error});
      // A malformed status fails the handler, whoever sent it.
      const bool recorded = c.status <= 3 && (trusted || c.recorded_untrusted);
      if (recorded) {
        ASSERT_TRUE(wait_for(w.io, [&] { return !answers(w, id).empty(); }));
        EXPECT_EQ(answers(w, id).at(0), (SentTo{w.stub.server().node_id().to_string(), uint8(c.status), c.error}));
        EXPECT_FALSE(link->closed());
      } else {
        ASSERT_TRUE(wait_for(w.io, [&] { return link->closed(); }));
        EXPECT_TRUE(answers(w, id).empty());
      }
    }
  }
}

TEST(WalletNodeApi, LoggedOutWalletDropsPushes) {
  StubWorld w(false);
  WalletNodeScope& wallet = *w.wallet;
  wallet.keychain().delete_all_keys();
  wallet.restart();
  ASSERT_FALSE(wallet.node().logged_in());
  EXPECT_FALSE(wallet.api().api_ready());
  const Connection link = w.connect();
  ASSERT_TRUE(link);
  w.stub.send_peak();
  w.send_to_wallet(K::coin_state_update, CoinStateUpdate{});
  w.send_to_wallet(K::transaction_ack, TransactionAck{bytes32(), uint8(1), std::nullopt});
  run_task(w.io, async::sleep(300ms));
  EXPECT_FALSE(link->closed());
  EXPECT_FALSE(wallet.node().logged_in());
}

TEST(WalletNodeApi, SyncedTrustedPeakDropsUntrustedPeers) {
  StubWorld w(true);
  // An untrusted stub: a root of its own, so a node id of its own.
  TempDir dir;
  const YAML::Node other_config = morv::testing::prepare_service_root(dir.path(), *w.bt, "full_node");
  StubFullNode untrusted(w.io, dir.path(), other_config, stub_chain());
  run_task(w.io, untrusted.start());
  WalletNodeScope& wallet = *w.wallet;

  ASSERT_TRUE(wallet.connect_to_full_node(untrusted.port()));
  const Connection untrusted_link = link_to(wallet, untrusted.server().node_id());
  ASSERT_TRUE(untrusted_link);
  EXPECT_FALSE(wallet.node().is_trusted(untrusted_link));
  // An untrusted peer's peak is only queued.
  untrusted.send_peak();
  ASSERT_TRUE(wait_for(w.io, [&] { return wallet.node().node_peaks()->contains(untrusted.server().node_id()); }));
  EXPECT_FALSE(untrusted_link->closed());

  const Connection trusted_link = w.connect();
  ASSERT_TRUE(trusted_link);
  EXPECT_TRUE(wallet.node().is_trusted(trusted_link));
  w.stub.send_peak();
  EXPECT_TRUE(wait_for(w.io, [&] { return untrusted_link->closed(); }));
  EXPECT_FALSE(trusted_link->closed());
  run_task(w.io, untrusted.stop());
}

TEST(WalletNodeApi, IntroducerLinkClosedAfterItsPeers) {
  StubWorld w(false);
  morv::testing::IntroducerScope introducer(w.io, *w.bt);
  WalletNodeScope& wallet = *w.wallet;
  ASSERT_TRUE(run_task(w.io, wallet.server().start_client(PeerInfo("127.0.0.1", introducer.port()))));
  Connection link;
  for (const Connection& c : wallet.server().get_connections(NodeType::INTRODUCER)) link = c;
  ASSERT_TRUE(link);
  // No discovery runs in a test assembly; the link closes all the same.
  ASSERT_EQ(wallet.node().wallet_peers(), nullptr);
  link->send_message(make_msg(K::request_peers_introducer, RequestPeersIntroducer{}));
  EXPECT_TRUE(wait_for(w.io, [&] { return link->closed(); }));
}

TEST(WalletService, BuiltFromTheWalletSection) {
  // With a fixed full-node peer and an RPC port: the service dials the peer
  // by itself and serves RPC; it listens for no peers.
  {
    boost::asio::io_context io{1};
    morv::testing::TestBlockTools& bt = shared_block_tools();
    StubFullNode stub(io, bt.root(), bt->config(), stub_chain());
    run_task(io, stub.start());
    {
      WalletNodeScope wallet(io, *bt, bt->constants(), {.full_node_port = stub.port()});
      EXPECT_TRUE(wait_for(io, [&] { return !stub.server().get_connections(NodeType::WALLET).empty(); }));
      EXPECT_NE(wallet.rpc_port(), 0);
      EXPECT_EQ(wallet.server().local_type(), NodeType::WALLET);
      EXPECT_EQ(wallet.server().listener(), nullptr);
    }
    run_task(io, stub.stop());
  }
  // Without either: no dial, no RPC server; network overrides of the
  // selected network reach the node's constants.
  boost::asio::io_context io{1};
  morv::testing::TestBlockTools& bt = shared_block_tools();
  const std::string challenge(64, 'c');
  WalletNodeScope wallet(io, *bt, bt->constants(), {.adjust_section = [&](YAML::Node& section) {
                                                      section.remove("rpc_port");
                                                      section["network_overrides"]["constants"]["testnet0"]
                                                             ["GENESIS_CHALLENGE"] = challenge;
                                                    }});
  EXPECT_EQ(wallet.service().rpc_server(), nullptr);
  EXPECT_THROW(wallet.rpc_port(), std::logic_error);
  EXPECT_EQ(wallet.node().constants().GENESIS_CHALLENGE.to_string(), challenge);
  EXPECT_TRUE(wallet.server().get_connections().empty());
}

// The program as the daemon starts it: its keys come from the daemon's
// keychain (here an in-process daemon on a temporary keyring).
TEST(WalletProgram, LogsInServesAndStopsOnSigterm) {
  boost::asio::io_context io{1};
  morv::testing::TestBlockTools bt;
  morv::testing::TempKeyring keyring(morv::testing::TempKeyringOptions{.populate = true});
  // Under the keychain's default user, as the daemon's keychain reads it.
  keychain::KeyringWrapper wrapper(keyring.keys_root());
  const std::uint32_t fingerprint = keychain::Keychain(wrapper, std::nullopt, std::nullopt)
                                        .add_private_key(keychain::bytes_to_mnemonic(Bytes(32, 0x5e)))
                                        .get_g1()
                                        .get_fingerprint();
  daemon::DaemonServerOptions daemon_options;
  daemon_options.keys_root = keyring.keys_root();
  morv::testing::DaemonScope daemon(io, *bt, daemon_options);
  const std::uint16_t rpc_port = morv::testing::find_available_listen_port("wallet program rpc");
  {
    LockedConfig locked = lock_and_load_config(bt.root(), std::string(kConfigFileName));
    YAML::Node section = locked.config["wallet"];
    section["testing"] = true;
    section["port"] = 0;
    section["rpc_port"] = rpc_port;
    section.remove("full_node_peer");
    section["introducer_peer"] = YAML::Node(YAML::NodeType::Null);
    section["dns_servers"] = YAML::Node(YAML::NodeType::Sequence);
    section["logging"]["log_level"] = "INFO";
    save_config(bt.root(), std::string(kConfigFileName), locked.config);
  }
  const std::filesystem::path out = bt.root() / "program.log";
  const std::filesystem::path debug_log = bt.root() / "log" / "debug.log";
  auto child = async::ChildProcess::spawn(
      io.get_executor(), {MORV_SVC_WALLET},
      {.environment = async::environment_with("MORV_ROOT", bt.root().string()), .output_file = out});
  const auto text_of = [](const std::filesystem::path& file) {
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
  };
  const std::string logged_in = "Wallet is logged in using key with fingerprint: " + std::to_string(fingerprint);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const auto up = [&] {
    const std::string text = text_of(debug_log);
    return text.find(logged_in) != std::string::npos && text.find("Started wallet service") != std::string::npos;
  };
  while (!up() && !child->exited()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text_of(out) << text_of(debug_log);
    io.run_one_for(20ms);
  }
  ASSERT_FALSE(child->exited()) << "exit code " << child->exit_code().value_or(-999) << "\n" << text_of(out) << text_of(debug_log);

  // It serves: the common routes answer, and the key's database is the
  // simulation one of "testnet0".
  const rpc::RpcClient client = rpc::RpcClient::create(bt.root(), load_config(bt.root(), kConfigFileName), rpc_port);
  // The service logs that it started just before its RPC server listens: a
  // refused connection right after the line is retried.
  Json connections;
  for (;;) {
    try {
      connections = run_task(io, client.fetch("get_connections", Json(JsonObject{})));
      break;
    } catch (const std::exception& e) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << e.what();
      io.run_one_for(100ms);
    }
  }
  EXPECT_TRUE(connections.at("connections").is_array());
  EXPECT_TRUE(std::filesystem::exists(bt.root() / "wallet" / "db" /
                                      ("blockchain_wallet_v2_r1_testnet0_" + std::to_string(fingerprint) +
                                       ".sqlite_simulation")));

  child->terminate();
  const auto stop_deadline = std::chrono::steady_clock::now() + 30s;
  while (!child->exited() && std::chrono::steady_clock::now() < stop_deadline) io.run_one_for(20ms);
  if (!child->exited()) {
    child->kill();
    run_task(io, child->wait());
    FAIL() << "the program did not stop on SIGTERM\n" << text_of(out) << text_of(debug_log);
  }
  EXPECT_EQ(child->exit_code(), 0) << text_of(out);
}

}  // namespace
}  // namespace morv::wallet
