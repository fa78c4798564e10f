#pragma once
// Sender: the harvester's side of plot sync. Every refresh cycle of the plot
// manager becomes one sync, a strict sequence of messages to the farmer
// (start, loaded..., removed..., invalid..., keys missing..., duplicates...,
// done), sent one at a time by a task on the event loop, each waiting for
// the farmer's plot_sync_response. Answers that name the message the farmer
// expects let the sender resume there; anything it cannot recover from
// starts a full initial sync of the loaded plots.
//
// Threads:
// - sync_start, process_batch and sync_done are called by the plot
//   manager's refresh thread; sync_start blocks it (0.1 s steps) while the
//   previous sync is active and gives up when a stop is requested.
// - Everything else runs on the event loop. Reading the manager's plots
//   (for a full sync) takes the manager lock on the blocking pool, never on
//   the loop.
// - The queue and the ids are guarded by one mutex, never held while
//   waiting for the manager lock.
// The task must have ended (stop, then await_closed) before the sender is
// destroyed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "morv/async/clock.hpp"
#include "morv/async/event.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/plot_sync/peer_link.hpp"
#include "morv/plotting/plot_manager.hpp"
#include "morv/protocols/harvester_protocol.hpp"

namespace morv::plot_sync {

// The record a farmer keeps of one loaded plot.
Plot to_plot(const plotting::PlotInfo& info);

class Sender {
 public:
  // How often the task looks for work and for an answer.
  static constexpr std::chrono::milliseconds kPollInterval{100};
  // How long a message waits for its answer, how old an answer may be, and
  // the pause before a message that got none is sent again.
  static constexpr double kMessageTimeoutSeconds = 10;

  Sender(plotting::PlotManager& plot_manager, plotting::HarvestingMode harvesting_mode, async::Executor ex,
         boost::asio::thread_pool& blocking_pool, const async::Clock& clock);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The link to the farmer. Throws InvalidConnectionTypeError for any other
  // peer.
  void set_connection(std::shared_ptr<PeerLink> connection);
  // Starts the send task; queues a full initial sync when the manager has
  // loaded plots before (or a sync is active). Waits first for a task that
  // was asked to stop. Throws AlreadyStartedError while a task runs.
  async::Task<void> start();
  void stop();
  // Waits for the task to end, forgets it and the queue, clears the stop;
  // does nothing more when another task was started while it waited.
  async::Task<void> await_closed();

  // The farmer's answer to the message in flight; false (with a warning)
  // when it is not the one awaited.
  bool set_response(const PlotSyncResponse& response);

  bool connected() const { return connection_ != nullptr; }
  bool sync_active() const;

  // Refresh thread: one cycle's start, its batches, its end.
  void sync_start(std::size_t plot_file_count, bool initial);
  void process_batch(const std::vector<plotting::PlotInfo>& loaded, std::size_t remaining);
  void sync_done(const std::vector<std::string>& removed, double duration);

  std::string to_string() const;

 private:
  using Payload = std::variant<PlotSyncStart, PlotSyncPlotList, PlotSyncPathList, PlotSyncDone>;
  // One queued message; its identifier's timestamp is taken when it is sent.
  struct MessageGenerator {
    ProtocolMessageTypes kind;
    std::uint64_t sync_id;
    std::uint64_t message_id;
    Payload payload;
    std::string to_string() const;
  };
  struct ExpectedResponse {
    ProtocolMessageTypes kind;
    PlotSyncIdentifier identifier;
    std::optional<PlotSyncResponse> response;
  };

  static async::Task<void> run(Sender* self);
  async::Task<bool> send_next_message();
  async::Task<bool> failed(std::string message);
  async::Task<void> pause(double seconds);
  async::Task<void> reset();
  // Forgets the queue and the ids; with `full_sync`, queues a full initial
  // sync of the manager's plots (taking its lock: off the loop).
  void reset_blocking(bool full_sync);
  void finalize_sync();

  // Under mutex_.
  bool sync_active_locked() const { return resetting_ || sync_id_ != 0; }
  void begin_sync_locked(std::size_t plot_file_count, bool initial);
  void add_message_locked(ProtocolMessageTypes kind, Payload payload);
  void add_loaded_locked(std::vector<Plot> plots, bool final);
  void add_path_lists_locked(ProtocolMessageTypes kind, const std::vector<std::string>& paths);
  void add_sync_end_locked(const std::vector<std::string>& removed, double duration);

  plotting::PlotManager& plot_manager_;
  const plotting::HarvestingMode harvesting_mode_;
  async::Executor ex_;
  boost::asio::thread_pool& blocking_pool_;
  const async::Clock& clock_;
  std::atomic<bool> stop_requested_{false};

  mutable std::mutex mutex_;
  std::vector<MessageGenerator> messages_;
  std::size_t next_to_send_ = 0;  // index into messages_ (= message id)
  std::uint64_t sync_id_ = 0;
  std::uint64_t next_message_id_ = 0;
  std::uint64_t last_sync_id_ = 0;
  // Counts every sync begun and every reset, so that a refresh cycle can
  // tell that its sync was replaced while it ran.
  std::uint64_t generation_ = 0;
  bool resetting_ = false;
  // A refresh cycle's sync was replaced: its changes may be missing from
  // what the farmer got, so a full sync follows once the current one ends.
  bool resync_needed_ = false;

  // Refresh thread only: the generation of the cycle's own sync.
  std::uint64_t cycle_generation_ = 0;

  // Loop only.
  std::shared_ptr<PeerLink> connection_;
  std::optional<async::TaskHandle> task_;
  std::uint64_t tasks_started_ = 0;  // loop only
  std::optional<ExpectedResponse> expected_response_;
  async::Event response_event_;
};

}  // namespace morv::plot_sync
