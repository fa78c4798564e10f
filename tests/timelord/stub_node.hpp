#pragma once
// A stub full node for timelord tests: a real FULL_NODE peer server on
// loopback under a root's private CA that records what a timelord sends.
// Shared by the test files of test_timelord (one type, outside anonymous
// namespaces: see docs/architecture.md on coroutine members).

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <yaml-cpp/yaml.h>

#include "morv/protocols/timelord_protocol.hpp"
#include "morv/server/api_table.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/ssl_paths.hpp"
#include "rpc/test_certs.hpp"

namespace morv::timelord::test_stub {

class TimelordStubNodeApi final : public PeerApi {
 public:
  using K = ProtocolMessageTypes;
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::new_signage_point_vdf, &TimelordStubNodeApi::new_signage_point_vdf>();
      t.add<K::new_infusion_point_vdf, &TimelordStubNodeApi::new_infusion_point_vdf>();
      t.add<K::new_end_of_sub_slot_vdf, &TimelordStubNodeApi::new_end_of_sub_slot_vdf>();
      t.add<K::respond_compact_proof_of_time, &TimelordStubNodeApi::respond_compact_proof_of_time>();
      return t;
    }();
    return t;
  }
  async::Task<std::optional<Message>> new_signage_point_vdf(NewSignagePointVDF sp) {
    signage_points.push_back(std::move(sp));
    co_return std::nullopt;
  }
  async::Task<std::optional<Message>> new_infusion_point_vdf(NewInfusionPointVDF ip) {
    infusion_points.push_back(std::move(ip));
    co_return std::nullopt;
  }
  async::Task<std::optional<Message>> new_end_of_sub_slot_vdf(NewEndOfSubSlotVDF eos) {
    ends_of_sub_slot.push_back(std::move(eos.end_of_sub_slot_bundle));
    co_return std::nullopt;
  }
  async::Task<std::optional<Message>> respond_compact_proof_of_time(RespondCompactProofOfTime proof) {
    compact_proofs.push_back(std::move(proof));
    co_return std::nullopt;
  }
  std::vector<NewSignagePointVDF> signage_points;
  std::vector<NewInfusionPointVDF> infusion_points;
  std::vector<EndOfSubSlotBundle> ends_of_sub_slot;
  std::vector<RespondCompactProofOfTime> compact_proofs;
};

// A started stub node with the full node's certificates of `root`.
inline std::shared_ptr<MorvServer> start_stub_node(boost::asio::io_context& io, const std::filesystem::path& root,
                                                   const YAML::Node& config,
                                                   std::shared_ptr<TimelordStubNodeApi> api) {
  MorvServer::Options o;
  o.local_type = NodeType::FULL_NODE;
  o.network_id = "testnet0";
  o.api = std::move(api);
  o.api_table = &TimelordStubNodeApi::table();
  o.private_ca = private_ssl_ca_paths(root, config);
  o.network_ca = morv_ssl_ca_paths(root, config);
  o.private_cert = private_ssl_paths(root, config["full_node"]);
  o.public_cert = public_ssl_paths(root, config["full_node"]);
  auto stub = MorvServer::create(io.get_executor(), std::move(o));
  morv::rpc::testing::run_task(io, stub->start(true, false));
  return stub;
}

}  // namespace morv::timelord::test_stub
