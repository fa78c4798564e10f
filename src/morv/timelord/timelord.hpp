#pragma once
// Timelord: the node of the timelord service. It accepts VDF client
// processes on a plain TCP server (`vdf_server`), gives each the challenge,
// reward or infused-challenge chain of the point it stands on (LastState),
// tells them how many iterations to run, checks the proofs they return and
// builds from them signage points, infusion points and ends of sub-slot,
// which it sends to every connected full node. In compaction mode it
// reproves VDFs of past blocks instead (docs/timelord.md).
//
// Loop-only. Every change of the driver's state happens under `lock`; the
// client exchanges read their connections without it and write under it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/spawn.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/server/service.hpp"
#include "morv/timelord/timelord_state.hpp"
#include "morv/timelord/vdf_server.hpp"

namespace boost::asio {
class thread_pool;
}

namespace morv {
class MorvServer;
}

namespace morv::timelord {

// A finished proof of one chain, with the generation (label) of its client.
struct FinishedProof {
  Chain chain;
  VDFInfo info;
  VDFProof proof;
  std::uint64_t label = 0;
};

// What tests replace.
struct TimelordDependencies {
  const async::Clock* clock = nullptr;  // the system clock when null
  // The wait before the first reset, and before the launcher starts its
  // clients: time for the clients to connect.
  std::chrono::milliseconds start_wait{5000};
  // Seeds the draw of a compaction request's field; random when absent.
  std::optional<std::uint32_t> seed;
};

// A compaction request waiting for a client or worker.
struct PendingCompaction {
  double arrival = 0;  // unix seconds
  RequestCompactProofOfTime request;
};

// The request to work on: the first whose field is `field`, else the
// oldest. `pending` must not be empty.
std::size_t pick_compaction_request(const std::deque<PendingCompaction>& pending, std::uint8_t field);

std::string chain_name(Chain chain);

class Timelord final : public server::ServiceNode {
 public:
  Timelord(std::filesystem::path root_path, YAML::Node section, ConsensusConstants constants, async::Executor ex,
           TimelordDependencies dependencies = {});
  ~Timelord() override;

  // ServiceNode.
  async::Task<void> start() override;
  void close() override;
  async::Task<void> await_closed() override;
  bool set_server(server::PeerServer& server) override;
  void set_state_changed_callback(rpc::StateChangedCallback callback) override;

  // The port the VDF client server listens on; none before start.
  std::optional<std::uint16_t> get_vdf_server_port() const { return vdf_server_port_; }
  void state_changed(const std::string& change, const Json& data = Json());
  bool started() const { return started_; }
  bool bluebox_mode() const { return bluebox_mode_; }
  const ConsensusConstants& constants() const { return constants_; }
  MorvServer& server() const;

  // Peer API. They do nothing before start.
  async::Task<void> new_peak_timelord(NewPeakTimelord peak);
  async::Task<void> new_unfinished_block_timelord(NewUnfinishedBlockTimelord block);
  async::Task<void> request_compact_proof_of_time(RequestCompactProofOfTime request);

  // ---- The driver's state, read by tests; changed only under `lock`. ----
  async::Mutex lock;
  std::optional<LastState> last_state;
  std::deque<VdfClientPtr> free_clients;
  std::vector<Chain> unspawned_chains{Chain::CHALLENGE_CHAIN, Chain::REWARD_CHAIN, Chain::INFUSED_CHALLENGE_CHAIN};
  // In the order the chains were given their clients.
  std::vector<std::pair<Chain, VdfClientPtr>> chain_type_to_stream;
  std::map<Chain, double> chain_start_time;
  std::set<Chain> allows_iters;
  std::optional<NewPeakTimelord> new_peak;
  std::vector<NewUnfinishedBlockTimelord> unfinished_blocks;
  std::vector<NewUnfinishedBlockTimelord> overflow_blocks;
  // (iterations from last_ip, signage point index), ascending.
  std::vector<std::pair<std::uint64_t, std::uint8_t>> signage_point_iters;
  std::map<Chain, std::vector<std::uint64_t>> iters_to_submit;
  std::map<Chain, std::vector<std::uint64_t>> iters_submitted;
  std::set<std::uint64_t> iters_finished;
  std::map<std::uint64_t, IterationType> iteration_to_proof_type;
  std::vector<FinishedProof> proofs_finished;
  std::uint64_t num_resets = 0;
  std::vector<std::pair<Chain, std::uint64_t>> vdf_failures;
  std::uint64_t vdf_failures_count = 0;
  double vdf_failure_time = 0;
  double last_active_time = 0;
  std::uint64_t total_unfinished = 0;
  std::uint64_t total_infused = 0;
  std::deque<PendingCompaction> pending_bluebox_info;

 private:
  struct CompactionJob;

  double now() const { return clock_.unix_now(); }
  async::Task<void> accept_loop();
  async::Task<void> main_loop();
  async::Task<void> pass();
  async::Task<void> handle_failures();
  async::Task<void> apply_new_peak(NewPeakTimelord peak);
  async::Task<void> reset_chains(bool first_run, bool only_eos);
  std::optional<std::uint64_t> can_infuse_unfinished_block(const NewUnfinishedBlockTimelord& block);
  void queue_infusion(std::uint64_t iters);
  async::Task<void> map_chains_to_vdf_clients();
  async::Task<void> submit_iterations();
  async::Task<void> check_for_new_sp(std::uint64_t iteration);
  async::Task<void> check_for_new_ip(std::uint64_t iteration);
  async::Task<void> check_for_end_of_subslot(std::uint64_t iteration);
  async::Task<void> stop_chain(Chain chain);
  std::vector<const FinishedProof*> current_proofs(std::uint64_t iteration) const;
  void drop_proofs(std::uint64_t iteration);
  void send_to_full_nodes(Message message);

  // A client's exchange: the header, "OK", then results until "STOP" or a
  // failure. `job` is set in compaction mode.
  async::Task<void> client_exchange(Chain chain, bytes32 challenge, ClassgroupElement initial_form, VdfClientPtr client,
                                    std::uint64_t label, std::shared_ptr<CompactionJob> job);
  // Handles one decoded result; false ends the exchange as a failure.
  async::Task<bool> handle_result(Chain chain, bytes32 challenge, ClassgroupElement initial_form, VdfClientPtr client,
                                  std::uint64_t label, std::shared_ptr<CompactionJob> job, std::string text);
  void record_failure(Chain chain, std::uint64_t label);
  async::Task<bool> write_to(VdfClientPtr client, std::string bytes);

  async::Task<void> compaction_client_loop();
  async::Task<void> compaction_worker_loop();
  std::optional<RequestCompactProofOfTime> take_compaction_request();

  const std::filesystem::path root_path_;
  const YAML::Node section_;
  const ConsensusConstants constants_;
  async::Executor ex_;
  const async::Clock& clock_;
  const std::chrono::milliseconds start_wait_;
  const bool bluebox_mode_;
  const bool slow_bluebox_;
  const std::uint32_t slow_bluebox_process_count_;
  const bool fast_algorithm_;
  std::mt19937 rng_;
  std::vector<std::string> ip_whitelist_;  // normal address texts
  std::optional<std::uint16_t> vdf_server_port_;
  bool started_ = false;
  MorvServer* server_ = nullptr;
  rpc::StateChangedCallback state_changed_callback_;
  std::unique_ptr<VdfServer> vdf_server_;
  async::TaskGroup client_tasks_;
  async::TaskGroup loops_;
  // Last: joined (running work finished) before anything above goes.
  std::unique_ptr<boost::asio::thread_pool> verify_pool_;
  std::unique_ptr<boost::asio::thread_pool> bluebox_pool_;
};

}  // namespace morv::timelord
