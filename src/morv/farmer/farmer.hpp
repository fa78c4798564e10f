#pragma once
// Farmer: the node of the farmer service. It holds the user's farmer and
// pool keys, forwards every signage point its full node sends to all
// harvesters, checks the proofs they return, has the harvester sign the
// signage points of a proof good enough for a block, adds its own signature
// shares and declares the proof to the full node; when the full node then
// asks for the block's signatures it has the same harvester sign the
// foliage and passes the combined signatures on. It keeps one plot-sync
// receiver per harvester.
//
// Loop-only: all state is touched by tasks of the one event loop, without
// locks. Keychain calls block and run on a worker thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/async/spawn.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/farmer/pool_state.hpp"
#include "morv/plot_sync/peer_link.hpp"
#include "morv/plot_sync/receiver.hpp"
#include "morv/protocols/farmer_protocol.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/service.hpp"

namespace morv {
class TlsContext;
struct GetFarmerResponse;
}
namespace morv::rpc {
struct OutsideRequest;
}
namespace morv::keychain {
class Keychain;
}
namespace morv::daemon {
class DaemonConnection;
class KeychainProxy;
}

namespace morv::farmer {

// Off the main network a signage point gets at most this many proofs
// beyond the first looked at.
inline constexpr std::uint32_t kMaxProofsPerSignagePoint = 5;

// What tests replace.
struct FarmerDependencies {
  const async::Clock* clock = nullptr;  // the system clock when null
  // Keys are read from it directly instead of through the daemon.
  keychain::Keychain* local_keychain = nullptr;
  // Whom pool servers must be certified by: the public CA bundle when null.
  std::shared_ptr<TlsContext> pool_tls;
  // How long one request to a pool may take.
  std::chrono::milliseconds pool_request_timeout{30000};
};

// Who found a proof good enough for a block, for the foliage signatures.
struct QualityOwner {
  std::string plot_identifier;
  bytes32 challenge_hash;
  bytes32 sp_hash;
  bytes32 harvester_node_id;
};

struct RewardTargets {
  std::string farmer_target;
  std::string pool_target;
  // With a search: whether a key of the keychain pays to each target.
  std::optional<bool> have_farmer_sk;
  std::optional<bool> have_pool_sk;
};

class Farmer final : public server::ServiceNode {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;

  // How often the key set-up is tried until it succeeds, how often
  // harvester handshakes and the cache are looked at, and how often user
  // interfaces are told to refresh.
  static constexpr std::chrono::seconds kRetryInterval{1};
  static constexpr double kUiRefreshSeconds = 30;

  // `config` and `pool_config` are the farmer and pool sections.
  Farmer(std::filesystem::path root_path, YAML::Node config, YAML::Node pool_config, ConsensusConstants constants,
         async::Executor ex, FarmerDependencies dependencies = {});
  ~Farmer() override;

  // ServiceNode.
  async::Task<void> start() override;
  void close() override;
  async::Task<void> await_closed() override;
  bool set_server(server::PeerServer& server) override;
  void on_disconnect(const Connection& connection) override;
  void set_state_changed_callback(rpc::StateChangedCallback callback) override;
  void on_connect(const Connection& connection);

  // Peer API. The handlers that fail throw: the link is then closed.
  void new_signage_point(const NewSignagePoint& sp);
  void new_proof_of_space(const NewProofOfSpace& proof, std::shared_ptr<plot_sync::PeerLink> peer);
  void respond_signatures(const RespondSignatures& response);
  void request_signed_values(const RequestSignedValues& request);
  void farming_info(const FarmingInfo& info, const plot_sync::PeerLink& peer);
  // The receiver of a harvester's link; throws when the link has none.
  plot_sync::Receiver& receiver_for(const Connection& peer);

  // RPC operations.
  async::Task<RewardTargets> get_reward_targets(bool search, std::uint32_t max_ph_to_search = 500);
  async::Task<void> set_reward_targets(std::optional<std::string> farmer_target,
                                       std::optional<std::string> pool_target);
  Json get_harvesters(bool counts_only);
  // Throws ValueError "Receiver missing for {node_id}".
  Json get_receiver(const bytes32& node_id);

  bool started() const { return started_; }
  // The farmer keys, then the pool keys, of every master key.
  std::vector<bls::G1Element> get_public_keys() const;
  std::vector<bls::PrivateKey> get_private_keys() const;
  const std::vector<bls::G1Element>& pool_public_keys() const { return pool_public_keys_; }
  const bytes32& farmer_target() const { return farmer_target_; }
  const bytes32& pool_target() const { return pool_target_; }

  // State the RPC reads (and tests look at).
  const std::unordered_map<bytes32, std::vector<NewSignagePoint>>& sps() const { return sps_; }
  const std::unordered_map<bytes32, std::vector<std::pair<std::string, ProofOfSpace>>>& proofs_of_space() const {
    return proofs_of_space_;
  }
  const std::unordered_map<bytes32, QualityOwner>& quality_str_to_identifiers() const {
    return quality_str_to_identifiers_;
  }
  const std::unordered_map<bytes32, std::uint32_t>& number_of_responses() const { return number_of_responses_; }
  const std::unordered_map<bytes32, double>& cache_add_time() const { return cache_add_time_; }
  const std::unordered_map<bytes32, std::unique_ptr<plot_sync::Receiver>>& plot_sync_receivers() const {
    return plot_sync_receivers_;
  }

  // Pool client. Requests are paced per pool: pool information hourly (two
  // minutes after a failure), the farmer record every five minutes.
  static constexpr double kUpdatePoolInfoInterval = 3600;
  static constexpr double kUpdatePoolInfoFailureRetryInterval = 120;
  static constexpr double kUpdatePoolFarmerInfoInterval = 300;
  // By pay-to-singleton puzzle hash; entries are never removed.
  const std::map<bytes32, PoolState>& pool_state() const { return pool_state_; }
  // One pass over the configuration's pool entries.
  async::Task<void> update_pool_state();
  // Logs an unknown launcher id and changes nothing.
  async::Task<void> set_payout_instructions(bytes32 launcher_id, std::string payout_instructions);
  // Nothing for an unknown launcher, a missing authentication key or an
  // unknown token timeout.
  std::optional<std::string> generate_login_link(const bytes32& launcher_id);

  // (arrival time, count) when signage points went missing since the last one.
  std::optional<std::pair<double, std::uint32_t>> check_missing_signage_points(double now, const NewSignagePoint& sp);
  // Drops every cache entry older than three sub-slot times.
  void clear_cache(double now);

 private:
  struct Keys;
  async::Task<bool> setup_keys();
  async::Task<void> start_task();
  async::Task<void> cache_task();
  async::Task<void> handshake_task(Connection peer);
  void on_plot_sync_update(const bytes32& node_id, const std::optional<plot_sync::Delta>& delta);
  void state_changed(const std::string& change, Json data);
  // The plot's signature of `message`: the harvester's share with the
  // farmer key's and, for a contract plot, the taproot key's. ValueError
  // when the keys do not make the plot key or the result does not verify.
  bls::G2Element plot_signature(const bls::PrivateKey& farmer_sk, const RespondSignatures& response,
                                const ProofOfSpace& pospace, const bytes32& message,
                                const bls::G2Element& harvester_signature) const;

  // Pool client (farmer_pools.cpp).
  struct PoolReply {
    unsigned status = 0;       // 0: no answer
    std::optional<Json> body;  // the answer's JSON object, below status 400
    std::string error;         // why there is neither
  };
  async::Task<void> pool_task();
  async::Task<void> update_one_pool(pools::PoolWalletConfig entry);
  std::shared_ptr<TlsContext> pool_tls();
  async::Task<PoolReply> pool_exchange(rpc::OutsideRequest request);
  async::Task<std::optional<Json>> pool_call(const bytes32& p2, std::string route, rpc::OutsideRequest request);
  async::Task<std::optional<GetFarmerResponse>> get_farmer(const bytes32& p2, const bls::PrivateKey& auth_sk,
                                                           std::optional<std::uint16_t>* error_code);
  async::Task<std::optional<Json>> post_or_put_farmer(const bytes32& p2, const bls::PrivateKey& auth_sk, bool post);
  std::optional<bls::PrivateKey> owner_sk_for(const pools::PoolWalletConfig& config) const;
  std::optional<bls::PrivateKey> get_authentication_sk(const pools::PoolWalletConfig& config);
  void handle_failed_pool_response(const bytes32& p2, const std::string& text);
  void increment_pool_stats(const bytes32& p2, PoolStat stat, std::uint64_t count = 1,
                            std::optional<Json> value = std::nullopt);
  std::vector<PoolDifficulty> pool_difficulties();
  void prune_pool_statistics();
  void failed_partial(const bytes32& p2, PoolStat stat);
  void start_partial(const NewProofOfSpace& proof, const NewSignagePoint& sp, const bytes32& quality,
                     std::shared_ptr<plot_sync::PeerLink> peer);
  async::Task<void> submit_partial(NewProofOfSpace proof, uint8 signage_point_index,
                                   std::shared_ptr<plot_sync::PeerLink> peer);
  double now() const { return clock_.unix_now(); }

  const std::filesystem::path root_path_;
  YAML::Node config_;
  YAML::Node pool_config_;
  const ConsensusConstants constants_;
  async::Executor ex_;
  const async::Clock& clock_;
  keychain::Keychain* const local_keychain_;
  const bool mainnet_;

  MorvServer* server_ = nullptr;
  rpc::StateChangedCallback state_changed_callback_;
  bool started_ = false;
  bool shutting_down_ = false;

  std::vector<bls::PrivateKey> all_root_sks_;
  std::vector<bls::PrivateKey> farmer_private_keys_;
  std::vector<bls::PrivateKey> pool_private_keys_;
  std::vector<bls::G1Element> pool_public_keys_;
  std::map<std::array<std::uint8_t, bls::G1Element::SIZE>, bls::PrivateKey> pool_sks_map_;
  bytes32 farmer_target_;
  std::string farmer_target_encoded_;
  bytes32 pool_target_;
  std::string pool_target_encoded_;

  std::unordered_map<bytes32, std::vector<NewSignagePoint>> sps_;
  std::unordered_map<bytes32, std::vector<std::pair<std::string, ProofOfSpace>>> proofs_of_space_;
  std::unordered_map<bytes32, QualityOwner> quality_str_to_identifiers_;
  std::unordered_map<bytes32, std::uint32_t> number_of_responses_;
  std::unordered_map<bytes32, double> cache_add_time_;
  std::unordered_map<bytes32, std::unique_ptr<plot_sync::Receiver>> plot_sync_receivers_;
  std::optional<std::pair<double, NewSignagePoint>> prev_signage_point_;

  std::map<bytes32, PoolState> pool_state_;
  std::unordered_map<bytes32, bls::PrivateKey> authentication_keys_;
  std::shared_ptr<TlsContext> pool_tls_;
  const std::chrono::milliseconds pool_request_timeout_;

  async::TaskGroup tasks_;
  // Only the blocking pool's thread touches the proxy.
  std::unique_ptr<daemon::KeychainProxy> keychain_proxy_;
  // The proxy's daemon link, shared so that close() can end its waits.
  std::mutex daemon_link_mutex_;
  std::shared_ptr<daemon::DaemonConnection> daemon_link_;
  bool daemon_link_closed_ = false;
  // Last: joined before the members above go.
  boost::asio::thread_pool blocking_pool_{1};
};

}  // namespace morv::farmer
