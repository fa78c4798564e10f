#pragma once
// Harvester: the node of the harvester service. It holds one machine's
// plots in a PlotManager, answers its farmer's signage points with the
// proofs it finds, signs with a plot's local key what the farmer asks for a
// proof it found, and keeps the farmer's copy of its plot list current
// through plot sync. Plots are loaded only once a farmer has sent its keys.
//
// Threads: the node lives on the event loop. Quality and proof lookups run
// on `num_threads` lookup workers, each result posted back to the loop as
// it finishes; everything that takes the plot manager's lock (filtering,
// signing, listing, starting and stopping the refresh thread) runs on a
// small blocking pool, never on the loop. The refresh thread calls the
// refresh callback, which feeds the plot-sync sender.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/async/event.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/spawn.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/plot_sync/sender.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/plotting/plot_manager.hpp"
#include "morv/protocols/farmer_protocol.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/service.hpp"

namespace morv::harvester {

// The settings of the `harvester` section the node reads once.
struct HarvesterSettings {
  plotting::PlotsRefreshParameter refresh_parameter;
  std::uint32_t num_threads = 0;
  bool parallel_read = true;
  std::uint32_t parallel_decompressers_count = 5;
  std::uint32_t decompresser_thread_count = 0;  // 0: half the logical processors
  bool disable_cpu_affinity = false;
  int max_compression_level_allowed = 7;
  bool use_gpu_harvesting = false;
  std::uint32_t gpu_index = 0;
  bool enforce_gpu_index = false;
};

// Reads the section (num_threads is required; the deprecated
// plot_loading_frequency_seconds sets the refresh interval unless
// plots_refresh_parameter is given). Throws ConfigKeyError or
// ConfigTypeError naming a bad key.
HarvesterSettings read_harvester_settings(const YAML::Node& section);

// What tests replace.
struct HarvesterDependencies {
  const async::Clock* clock = nullptr;  // the system clock when null
  // How often the refresh thread looks whether a cycle is due.
  std::chrono::milliseconds refresh_check_interval{1000};
};

// The plots as the RPC lists them.
struct PlotListing {
  std::vector<Plot> plots;
  std::vector<std::string> failed_to_open_filenames;
  std::vector<std::string> no_key_filenames;
};

class Harvester final : public server::ServiceNode {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;
  // Called with each proof as soon as it is found.
  using ProofSink = std::function<void(NewProofOfSpace)>;

  // Reads the section, sets up decompression (a failure is logged and
  // thrown: the service does not start) and makes the plot manager.
  Harvester(std::filesystem::path root_path, const YAML::Node& section, ConsensusConstants constants,
            async::Executor ex, HarvesterDependencies dependencies = {});
  ~Harvester() override;

  // ServiceNode.
  async::Task<void> start() override;
  void close() override;
  async::Task<void> await_closed() override;
  bool set_server(server::PeerServer& server) override;
  void on_disconnect(const Connection& connection) override;
  void set_state_changed_callback(rpc::StateChangedCallback callback) override;
  void on_connect(const Connection& connection);

  // Peer API. The farmer's keys: loading and sync start. Throws when the
  // peer is no farmer or the sender already runs.
  async::Task<void> harvester_handshake(HarvesterHandshake handshake, Connection peer);
  // The lookups of one signage point; each proof goes to `on_proof` as it
  // is found. Nothing when no farmer keys are known yet.
  async::Task<std::optional<FarmingInfo>> new_signage_point(NewSignagePointHarvester sp, ProofSink on_proof);
  // Nothing when the identifier names no loaded plot.
  async::Task<std::optional<RespondSignatures>> request_signatures(RequestSignatures request);
  bool plot_sync_response(const PlotSyncResponse& response) { return sender_->set_response(response); }

  // RPC operations.
  async::Task<PlotListing> get_plots();
  // Only a ".plot" file inside a configured plot directory; throws
  // ValueError naming any other path.
  async::Task<void> delete_plot(std::string path);
  async::Task<void> add_plot_directory(std::string path);
  async::Task<std::vector<std::string>> get_plot_directories();
  async::Task<void> remove_plot_directory(std::string path);
  async::Task<plotting::HarvesterConfig> get_harvester_config();
  // The given values are written to the configuration (its refresh
  // parameter is ignored: an interval given makes one from it and the
  // running manager's other values); the running harvester is not changed.
  async::Task<void> update_harvester_config(plotting::HarvesterConfig changes,
                                            std::optional<std::uint32_t> refresh_parameter_interval_seconds);
  void trigger_refresh() { plot_manager_->trigger_refresh(); }

  plotting::PlotManager& plot_manager() { return *plot_manager_; }
  plot_sync::Sender& sender() { return *sender_; }
  const ConsensusConstants& constants() const { return constants_; }
  const HarvesterSettings& settings() const { return settings_; }
  plotting::HarvestingMode harvesting_mode() const { return mode_; }
  MorvServer* server() { return server_; }

 private:
  struct Lookup;
  void on_refresh(plotting::PlotRefreshEvents event, const plotting::PlotRefreshResult& result);
  void state_changed(const std::string& change, const Json& data = Json());
  async::Task<void> after_disconnect();
  async::Task<void> set_refreshing(bool on);

  const std::filesystem::path root_path_;
  const HarvesterSettings settings_;
  const ConsensusConstants constants_;
  async::Executor ex_;
  const async::Clock& clock_;
  const std::chrono::milliseconds refresh_check_interval_;
  plotting::HarvestingMode mode_ = plotting::HarvestingMode::CPU;
  std::unique_ptr<plotting::PlotManager> plot_manager_;
  std::unique_ptr<plot_sync::Sender> sender_;
  MorvServer* server_ = nullptr;
  rpc::StateChangedCallback state_changed_callback_;
  std::atomic<bool> shutting_down_{false};  // read by the lookup workers
  // Lookups handed to the workers and not yet back on the loop.
  std::size_t lookups_running_ = 0;
  async::Event lookups_idle_;
  // Starting and stopping the refresh thread, one at a time and in order.
  async::Mutex refresh_control_;
  // A link's clean-up ends before the next link's handshake starts the
  // sender and the refresh thread again.
  async::Mutex link_control_;
  async::TaskGroup tasks_;
  // Last: joined (running work finished) before anything above goes.
  boost::asio::thread_pool blocking_pool_{2};
  std::unique_ptr<boost::asio::thread_pool> lookup_pool_;
};

}  // namespace morv::harvester
