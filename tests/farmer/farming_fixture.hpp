#pragma once
// The farming tests' world: a root with certificates, the test plots and key,
// the farmer and harvester services on loopback TLS under the root's private
// CA, and a stub full node (a real FULL_NODE peer server) that sends signage
// points and signature requests and records what comes back. Shared by the
// test files of this program (one definition of each type: named namespace).
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <boost/asio/io_context.hpp>
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/farmer/farmer_rpc_api.hpp"
#include "morv/farmer/farmer_service.hpp"
#include "morv/harvester/harvester_rpc_api.hpp"
#include "morv/harvester/harvester_service.hpp"
#include "morv/harvester/proof_lookup.hpp"
#include "morv/plotting/plot_memo.hpp"
#include "morv/plotting/create_plots.hpp"
#include "morv/plotting/prover.hpp"
#include "morv/pos/compression.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "support/ssl_template.hpp"
#include "plotting/plotting_fixture.hpp"
#include "rpc/test_certs.hpp"
#include "support/log_capture.hpp"

namespace morv::farming_testing {


namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = ProtocolMessageTypes;
using morv::testing::run_task;
using morv::testing::LogCapture;
using plotting::testing::link_plot;
using plotting::testing::TestClock;
using plotting::testing::TestRoot;

// k=18 plots, a 1-bit plot filter and a difficulty factor small enough that
// every quality of a test plot can make a block at difficulty 1.
inline const ConsensusConstants& constants() {
  static const ConsensusConstants c = test_constants().replace(Json(JsonObject{
      {"MIN_PLOT_SIZE", Json(18)},
      {"NUMBER_ZERO_BITS_PLOT_FILTER", Json(1)},
      {"DIFFICULTY_CONSTANT_FACTOR", Json(std::uint64_t{1} << 25)},
  }));
  return c;
}

inline bytes32 tag_hash(const std::string& tag, std::uint32_t n = 0) {
  const std::string text = tag + std::to_string(n);
  return std_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline const bytes32 kFarmerTarget = tag_hash("farmer target");
inline const bytes32 kPoolTarget = tag_hash("pool target");
inline constexpr std::uint64_t kSubSlotIters = std::uint64_t{1} << 27;

inline NewSignagePoint signage_point(std::uint32_t n, std::uint8_t index = 1, std::uint64_t difficulty = 1,
                              std::uint64_t sub_slot_iters = kSubSlotIters) {
  return NewSignagePoint{tag_hash("challenge", n), tag_hash("cc sp", n), tag_hash("rc sp", n), uint64(difficulty),
                         uint64(sub_slot_iters), uint8(index)};
}

// A proof as a harvester finds it, worked out by the test from the plot file.
struct FoundProof {
  bool contract = false;
  bytes32 quality;
  NewProofOfSpace message;
  bls::PrivateKey local_sk;
};

inline std::vector<FoundProof> proofs_for(const fs::path& dir, const NewSignagePoint& sp) {
  std::vector<FoundProof> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".plot") continue;
    const auto prover = plotting::disk_prover_factory().open(entry.path().string());
    const bytes32 id = prover->get_id();
    if (!passes_plot_filter(constants(), id, sp.challenge_hash, sp.challenge_chain_sp)) continue;
    const bytes32 challenge = calculate_pos_challenge(id, sp.challenge_hash, sp.challenge_chain_sp);
    const std::vector<bytes32> qualities = prover->get_qualities_for_challenge(challenge);
    const plotting::PlotMemo memo = plotting::parse_plot_info(prover->get_memo());
    const bls::PrivateKey local_sk = wallet::master_sk_to_local_sk(memo.local_master_sk);
    const bool contract = memo.pool_contract_puzzle_hash.has_value();
    const bls::G1Element plot_pk = generate_plot_public_key(local_sk.get_g1(), memo.farmer_public_key, contract);
    for (std::uint32_t i = 0; i < qualities.size(); ++i) {
      ProofOfSpace pos{challenge,     memo.pool_public_key, memo.pool_contract_puzzle_hash,
                       plot_pk,       uint8(prover->get_size()), prover->get_full_proof(challenge, i, true)};
      out.push_back(FoundProof{contract, qualities[i],
                               NewProofOfSpace{sp.challenge_hash, sp.challenge_chain_sp,
                                               harvester::plot_identifier(qualities[i], prover->get_filename()),
                                               std::move(pos), sp.signage_point_index},
                               local_sk});
    }
  }
  return out;
}

struct ChosenPoint {
  NewSignagePoint sp;
  std::vector<FoundProof> proofs;
};

// The first signage point with proofs of both kinds of plot, and no more
// than a farmer handles for one point off the main network.
inline ChosenPoint choose_point(const fs::path& dir) {
  for (std::uint32_t n = 0; n < 1000; ++n) {
    ChosenPoint c{signage_point(n), {}};
    c.proofs = proofs_for(dir, c.sp);
    const auto contract = std::count_if(c.proofs.begin(), c.proofs.end(), [](const auto& p) { return p.contract; });
    if (contract > 0 && contract < std::ssize(c.proofs) && c.proofs.size() <= 6) return c;
  }
  throw std::runtime_error("no suitable signage point");
}

inline bool verify(const bls::G1Element& pk, const bytes32& message, const bls::G2Element& signature) {
  return bls::AugSchemeMPL::verify(pk, ByteSpan(message.data(), message.size()), signature);
}

// ---- The stub full node ----

class StubNodeApi final : public PeerApi {
 public:
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::declare_proof_of_space, &StubNodeApi::declare_proof_of_space>();
      t.add<K::signed_values, &StubNodeApi::signed_values>();
      return t;
    }();
    return t;
  }
  async::Task<std::optional<Message>> declare_proof_of_space(DeclareProofOfSpace declaration) {
    declarations.push_back(std::move(declaration));
    co_return std::nullopt;
  }
  async::Task<std::optional<Message>> signed_values(SignedValues values) {
    answers.push_back(std::move(values));
    co_return std::nullopt;
  }
  std::vector<DeclareProofOfSpace> declarations;
  std::vector<SignedValues> answers;
};

// A second harvester process with the test harvester's certificate: it
// takes the handshake and does nothing.
class TwinHarvesterApi final : public PeerApi {
 public:
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::harvester_handshake, &TwinHarvesterApi::harvester_handshake>();
      return t;
    }();
    return t;
  }
  async::Task<std::optional<Message>> harvester_handshake(HarvesterHandshake) { co_return std::nullopt; }
};

// A harvester's link as the farmer's handlers see it, recording what they send.
class RecordingLink final : public plot_sync::PeerLink {
 public:
  bool send_message(Message message) override {
    sent.push_back(std::move(message));
    return true;
  }
  async::Task<std::optional<Message>> call_api(ProtocolMessageTypes kind, Bytes payload,
                                               std::chrono::milliseconds) override {
    sent.push_back(make_msg(kind, std::move(payload)));
    co_return std::nullopt;
  }
  bytes32 peer_node_id() const override { return tag_hash("harvester"); }
  std::string peer_host() const override { return "127.0.0.1"; }
  std::uint16_t peer_port() const override { return 8448; }
  std::optional<NodeType> connection_type() const override { return NodeType::HARVESTER; }
  std::vector<Message> sent;
};

// ---- Fixture ----

// A root with certificates, the test plots linked into its plot directory
// and the test key in its keyring; services are made on demand.
class FarmingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    morv::testing::copy_ssl_template(root.root());
    plot_dir = root.plot_dir("plots");
    for (const fs::path& p : morv::testing::test_plots().all()) link_plot(p, plot_dir / p.filename());
    config = load_config(root.root(), kConfigFileName);
    config["selected_network"] = "testnet0";
    for (const char* section : {"farmer", "harvester", "full_node"}) config[section]["selected_network"] = "testnet0";
    config["farmer"]["port"] = 0;
    config["farmer"]["zunt_target_address"] = encode_puzzle_hash(kFarmerTarget, "tzunt");
    config["pool"]["zunt_target_address"] = encode_puzzle_hash(kPoolTarget, "tzunt");
    config["farmer"]["pool_public_keys"].push_back(to_hex(morv::testing::test_plots_pool_pk().to_bytes()));
    config["harvester"]["num_threads"] = 4;
    // RPC servers only where a test turns them on, then on free ports.
    for (const char* section : {"farmer", "harvester"}) {
      config[section]["start_rpc_server"] = false;
      config[section]["rpc_port"] = 0;
    }
    save_config(root.root(), kConfigFileName, config);
    keys.add_private_key(keychain::bytes_to_mnemonic(morv::testing::test_plots_entropy()));
  }

  void TearDown() override {
    if (harvester) {
      harvester->service->stop();
      run_task(io, harvester->service->wait_closed());
      harvester.reset();
    }
    if (farmer) {
      farmer->service->stop();
      run_task(io, farmer->service->wait_closed());
      farmer.reset();
    }
    if (stub) {
      stub->close_all();
      run_task(io, stub->await_closed());
      stub.reset();
    }
  }

  // Runs the loop until `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return true;
  }
  void run_for(std::chrono::milliseconds time) {
    run_until([] { return false; }, time);
  }

  void start_stub() {
    MorvServer::Options o;
    o.local_type = NodeType::FULL_NODE;
    o.network_id = "testnet0";
    o.api = stub_api;
    o.api_table = &StubNodeApi::table();
    o.private_ca = private_ssl_ca_paths(root.root(), config);
    o.network_ca = morv_ssl_ca_paths(root.root(), config);
    o.private_cert = private_ssl_paths(root.root(), config["full_node"]);
    o.public_cert = public_ssl_paths(root.root(), config["full_node"]);
    stub = MorvServer::create(io.get_executor(), std::move(o));
    run_task(io, stub->start(true, false));
    config["farmer"]["full_node_peer"]["host"] = "127.0.0.1";
    config["farmer"]["full_node_peer"]["port"] = stub->port();
  }

  void start_farmer() {
    farmer_dependencies.local_keychain = &keys;
    farmer = farmer::create_farmer_service(io.get_executor(), root.root(), config, config["pool"], constants(), false,
                                           {.make_rpc_api =
                                                [](std::shared_ptr<farmer::Farmer> node) {
                                                  return std::make_shared<farmer::FarmerRpcApi>(std::move(node));
                                                },
                                            .dependencies = farmer_dependencies});
    farmer->node->set_state_changed_callback(
        [this](const std::string& change, const Json& data) { farmer_changes.emplace_back(change, data); });
    run_task(io, farmer->service->start());
  }

  void start_harvester() {
    harvester = harvester::create_harvester_service(
        io.get_executor(), root.root(), config, constants(),
        UnresolvedPeerInfo{"127.0.0.1", uint16(farmer->service->port())}, false,
        {.make_rpc_api =
             [](std::shared_ptr<harvester::Harvester> node) {
               return std::make_shared<harvester::HarvesterRpcApi>(std::move(node));
             },
         .dependencies = {.refresh_check_interval = 20ms}});
    run_task(io, harvester->service->start());
  }

  void start_all() {
    start_stub();
    start_farmer();
    start_harvester();
  }

  MorvServer& farmer_server() { return dynamic_cast<MorvServer&>(farmer->service->server()); }
  MorvServer& harvester_server() { return dynamic_cast<MorvServer&>(harvester->service->server()); }

  // The plot paths the farmer holds for its one harvester.
  std::set<std::string> farmer_copy() {
    std::set<std::string> out;
    for (const auto& [node_id, receiver] : farmer->node->plot_sync_receivers()) {
      for (const auto& [path, plot] : receiver->plots()) out.insert(path);
    }
    return out;
  }
  // The plot files in the plot directory, as the harvester names them.
  std::set<std::string> plot_files() {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(plot_dir)) {
      if (entry.path().extension() == ".plot") out.insert(entry.path().string());
    }
    return out;
  }
  // Whether the farmer's copy equals the plot files after a finished sync.
  bool synced() {
    const auto& receivers = farmer->node->plot_sync_receivers();
    return receivers.size() == 1 && !receivers.begin()->second->initial_sync() && farmer_copy() == plot_files();
  }

  // What synced() compares, for failure messages.
  std::string sync_state() {
    std::ostringstream out;
    out << "receivers " << farmer->node->plot_sync_receivers().size() << ", farmer holds";
    for (const std::string& path : farmer_copy()) out << " " << path;
    out << "; files";
    for (const std::string& path : plot_files()) out << " " << path;
    return out.str();
  }

  std::size_t changes_named(const std::string& name) const {
    return std::count_if(farmer_changes.begin(), farmer_changes.end(),
                         [&](const auto& change) { return change.first == name; });
  }

  void send_from_stub(Message message) { stub->send_to_all({std::move(message)}, NodeType::FARMER); }

  boost::asio::io_context io{1};
  TestRoot root;
  fs::path plot_dir;
  YAML::Node config;
  keychain::Keychain keys;
  farmer::FarmerDependencies farmer_dependencies;  // start_farmer adds the keychain
  std::shared_ptr<StubNodeApi> stub_api = std::make_shared<StubNodeApi>();
  std::vector<std::pair<std::string, Json>> farmer_changes;
  // Destroyed in this order's reverse: the harvester first.
  std::shared_ptr<MorvServer> stub;
  std::unique_ptr<farmer::FarmerService> farmer;
  std::unique_ptr<harvester::HarvesterService> harvester;
};

}  // namespace morv::farming_testing
