#pragma once
// Receiver: the farmer's copy of one harvester's plot list. It checks each
// plot-sync message against the sync in progress, collects the sync's
// changes and applies them when the sync is done, answers every message
// with a plot_sync_response and reports to the farmer through the update
// callback: with no delta after each loaded or path-list message, with the
// sync's delta after its done message.
//
// Loop-only: made, used and dropped on the farmer's event loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/plot_sync/delta.hpp"
#include "morv/plot_sync/exceptions.hpp"
#include "morv/plot_sync/peer_link.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/util/json.hpp"

namespace morv::plot_sync {

class Receiver {
 public:
  // (harvester node id, the finished sync's delta or nothing for progress).
  using UpdateCallback = std::function<void(const bytes32& node_id, const std::optional<Delta>& delta)>;

  // The share of its expected size a plot takes on disk (for the effective
  // plot size).
  static constexpr double kPlotSizeFactor = 0.78;

  // One sync; in progress while its id is not 0.
  struct Sync {
    State state = State::idle;
    std::uint64_t sync_id = 0;
    std::uint64_t next_message_id = 0;
    std::uint32_t plots_processed = 0;
    std::uint32_t plots_total = 0;
    Delta delta;  // valid: plots added and removed by this sync
    // The sync's whole lists, replacing the held ones when it is done.
    std::vector<std::string> invalid;
    std::vector<std::string> keys_missing;
    std::vector<std::string> duplicates;
    std::optional<double> time_done;

    bool in_progress() const { return sync_id != 0; }
    std::string to_string() const;
  };

  Receiver(std::shared_ptr<PeerLink> connection, UpdateCallback update_callback, const async::Clock& clock);

  // Forgets every plot, list and sync.
  void reset();

  // One per message kind; each answers the harvester.
  void sync_started(const PlotSyncStart& data);
  void process_loaded(const PlotSyncPlotList& data);
  void process_removed(const PlotSyncPathList& data);
  void process_invalid(const PlotSyncPathList& data);
  void process_keys_missing(const PlotSyncPathList& data);
  void process_duplicates(const PlotSyncPathList& data);
  void sync_done(const PlotSyncDone& data);

  const std::shared_ptr<PeerLink>& connection() const { return connection_; }
  const Sync& current_sync() const { return current_sync_; }
  const Sync& last_sync() const { return last_sync_; }
  bool initial_sync() const { return last_sync_.sync_id == 0; }
  const std::map<std::string, Plot>& plots() const { return plots_; }
  const std::vector<std::string>& invalid() const { return invalid_; }
  const std::vector<std::string>& keys_missing() const { return keys_missing_; }
  const std::vector<std::string>& duplicates() const { return duplicates_; }
  std::uint64_t total_plot_size() const { return total_plot_size_; }
  double total_effective_plot_size() const { return total_effective_plot_size_; }
  std::optional<std::uint8_t> harvesting_mode() const { return harvesting_mode_; }

  // The RPC's view; with `counts_only`, lists as their lengths.
  Json to_dict(bool counts_only = false) const;

 private:
  template <class Step>
  void process(ProtocolMessageTypes kind, const PlotSyncIdentifier& identifier, Step step);
  void validate_identifier(const PlotSyncIdentifier& identifier, bool check_sync_id = true) const;
  void process_path_list(State state, std::vector<std::string>& sync_list, State next_state,
                         const PlotSyncPathList& data);
  void progress(bool final, State next_state);

  std::shared_ptr<PeerLink> connection_;
  UpdateCallback update_callback_;
  const async::Clock& clock_;
  Sync current_sync_;
  Sync last_sync_;
  std::map<std::string, Plot> plots_;
  std::vector<std::string> invalid_;
  std::vector<std::string> keys_missing_;
  std::vector<std::string> duplicates_;
  std::uint64_t total_plot_size_ = 0;
  double total_effective_plot_size_ = 0;
  std::optional<std::uint8_t> harvesting_mode_;
};

}  // namespace morv::plot_sync
