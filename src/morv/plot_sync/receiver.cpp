/*
 * Follows a peer's plot list through numbered sync messages. A start message opens a new sync, the
 * batches that follow are gathered in `current_sync_`, and the done message moves them into the
 * committed lists, so a half-finished sync does not alter those. Each handler runs its work
 * through `process`, which turns exceptions into an error and answers the peer. The id of the last
 * finished sync links one sync to the next: a start must name it.
 */
#include "morv/plot_sync/receiver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morv/consensus/pot_iterations.hpp"
#include "morv/util/log.hpp"

namespace morv::plot_sync {

namespace {

const Logger& logger() {
  static const Logger log("morv.plot_sync.receiver");
  return log;
}

bool contains(const std::vector<std::string>& list, const std::string& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

Json list_or_length(const std::vector<std::string>& list, bool counts_only) {
  if (counts_only) return Json(list.size());
  return recurse_jsonify(list);
}

}  // namespace

std::string Receiver::Sync::to_string() const {
  return fmt::format("Sync(state={}, sync_id={}, next_message_id={}, plots_processed={}, plots_total={}, delta={})",
                     state_name(state), sync_id, next_message_id, plots_processed, plots_total,
                     plot_sync::to_string(delta));
}

Receiver::Receiver(std::shared_ptr<PeerLink> connection, UpdateCallback update_callback, const async::Clock& clock)
    : connection_(std::move(connection)), update_callback_(std::move(update_callback)), clock_(clock) {}

// Drops the committed lists as well as both syncs, so the next start is checked against the
// last-sync id of a fresh `Sync`. The connection and the callback stay.
void Receiver::reset() {
  logger().info("reset: node_id {}, current_sync: {}", connection_ ? connection_->peer_node_id().to_string() : "None",
                current_sync_.to_string());
  current_sync_ = Sync{};
  last_sync_ = Sync{};
  plots_.clear();
  invalid_.clear();
  keys_missing_.clear();
  duplicates_.clear();
  total_plot_size_ = 0;
  total_effective_plot_size_ = 0;
  harvesting_mode_.reset();
}

// Runs one handler's step and then answers with the same identifier, whether the step worked or
// threw. An empty error in the response means success. Without a connection the step still runs,
// but no answer is sent.
template <class Step>
void Receiver::process(ProtocolMessageTypes kind, const PlotSyncIdentifier& identifier, Step step) {
  std::optional<PlotSyncError> error;
  try {
    // The handlers go from derived to base, because the first match wins. If the base came first,
    // the expected identifier would be lost from the answer.
    step();
  } catch (const InvalidIdentifierError& e) {
    error = PlotSyncError{int16(static_cast<std::int16_t>(e.code())), e.what(), e.expected_identifier()};
  } catch (const PlotSyncException& e) {
    error = PlotSyncError{int16(static_cast<std::int16_t>(e.code())), e.what(), std::nullopt};
  } catch (const std::exception& e) {
    error = PlotSyncError{int16(static_cast<std::int16_t>(ErrorCodes::unknown)), e.what(), std::nullopt};
  }
  if (error) {
    logger().warning("_process: node_id {}, message {}, identifier {}, error: {}",
                     connection_ ? connection_->peer_node_id().to_string() : "None", message_type_name(kind),
                     identifier_text(identifier), plot_sync_log_text(*error));
  }
  if (connection_) {
    const PlotSyncResponse response{identifier, int16(static_cast<std::int16_t>(kind)), error};
    connection_->send_message(make_msg(ProtocolMessageTypes::plot_sync_response, response));
  }
}

// Message ids must arrive without gaps or repeats: after a start the next one is 1, then 2. A
// start passes false for `check_sync_id`, as it brings a new sync id.
void Receiver::validate_identifier(const PlotSyncIdentifier& identifier, bool check_sync_id) const {
  const bool sync_id_matches = !check_sync_id || identifier.sync_id == current_sync_.sync_id;
  if (!sync_id_matches || identifier.message_id != current_sync_.next_message_id) {
    // The timestamp is not compared, so the expected identifier repeats the one received.
    throw InvalidIdentifierError(
        identifier, PlotSyncIdentifier{identifier.timestamp, uint64(current_sync_.sync_id),
                                       uint64(current_sync_.next_message_id)});
  }
}

// Ends an accepted batch. The callback gets no delta, which sets progress apart from a finished
// sync, and it runs before the state and the message id move on. The state changes only with the
// final batch of a kind, while the id rises with each batch.
void Receiver::progress(bool final, State next_state) {
  if (update_callback_) update_callback_(connection_ ? connection_->peer_node_id() : bytes32(), std::nullopt);
  if (final) current_sync_.state = next_state;
  ++current_sync_.next_message_id;
}

void Receiver::sync_started(const PlotSyncStart& data) {
  process(ProtocolMessageTypes::plot_sync_start, data.identifier, [&] {
    // The reset has to come before the checks, since it replaces the values they compare with.
    // This lets an initial sync start over whatever was stored before.
    if (data.initial) reset();
    validate_identifier(data.identifier, false);
    // If the last finished sync was 3, a start must name 3 as its last sync and carry another id
    // of its own. Naming 2 fails here; naming 3 with the own id 3 fails the next check.
    if (data.last_sync_id != last_sync_.sync_id)
      throw InvalidLastSyncIdError(data.last_sync_id.value(), last_sync_.sync_id);
    if (data.last_sync_id == data.identifier.sync_id)
      throw SyncIdsMatchError(State::idle, data.last_sync_id.value());
    // Leftovers of an unfinished sync are dropped here, while the committed lists stay as they
    // are. The start itself used up a message id, so the first batch must carry 1.
    current_sync_ = Sync{};
    current_sync_.state = State::loaded;
    current_sync_.sync_id = data.identifier.sync_id.value();
    current_sync_.plots_total = data.plot_file_count.value();
    current_sync_.next_message_id = 1;
    harvesting_mode_ = data.harvesting_mode.value();
  });
}

void Receiver::process_loaded(const PlotSyncPlotList& data) {
  process(ProtocolMessageTypes::plot_sync_loaded, data.identifier, [&] {
    validate_identifier(data.identifier);
    auto& additions = current_sync_.delta.valid.additions;
    for (const Plot& plot : data.data) {
      // A path must be new both to the committed plots and to this sync's earlier batches. This
      // keeps additions and removals apart, since a removal must name a committed plot.
      if (plots_.contains(plot.filename) || additions.contains(plot.filename))
        throw PlotAlreadyAvailableError(State::loaded, plot.filename);
      additions.emplace(plot.filename, plot);
      ++current_sync_.plots_processed;
    }
    progress(data.final, State::removed);
  });
}

void Receiver::process_removed(const PlotSyncPathList& data) {
  process(ProtocolMessageTypes::plot_sync_removed, data.identifier, [&] {
    validate_identifier(data.identifier);
    auto& removals = current_sync_.delta.valid.removals;
    for (const std::string& path : data.data) {
      // Checked against the committed plots, so a plot added in this same sync can't be removed by
      // it. Naming a path twice fails too. Removals do not count towards `plots_processed`.
      if (!plots_.contains(path) || contains(removals, path)) throw PlotNotAvailableError(State::removed, path);
      removals.push_back(path);
    }
    progress(data.final, State::invalid);
  });
}

// Shared by the three path lists, which arrive complete and not as changes. Repeats are therefore
// looked for only within this sync's list; a path already in the committed list is normal. The
// comparison with the old list waits for `sync_done`.
void Receiver::process_path_list(State state, std::vector<std::string>& sync_list, State next_state,
                                 const PlotSyncPathList& data) {
  validate_identifier(data.identifier);
  for (const std::string& path : data.data) {
    if (contains(sync_list, path)) throw PlotAlreadyAvailableError(state, path);
    sync_list.push_back(path);
    ++current_sync_.plots_processed;
  }
  progress(data.final, next_state);
}

void Receiver::process_invalid(const PlotSyncPathList& data) {
  process(ProtocolMessageTypes::plot_sync_invalid, data.identifier,
          [&] { process_path_list(State::invalid, current_sync_.invalid, State::keys_missing, data); });
}

void Receiver::process_keys_missing(const PlotSyncPathList& data) {
  process(ProtocolMessageTypes::plot_sync_keys_missing, data.identifier,
          [&] { process_path_list(State::keys_missing, current_sync_.keys_missing, State::duplicates, data); });
}

void Receiver::process_duplicates(const PlotSyncPathList& data) {
  process(ProtocolMessageTypes::plot_sync_duplicates, data.identifier,
          [&] { process_path_list(State::duplicates, current_sync_.duplicates, State::done, data); });
}

// Commits the gathered sync in a fixed order: work out the delta, replace the lists, recompute the
// totals, file the sync as the last one and tell the callback.
void Receiver::sync_done(const PlotSyncDone& data) {
  process(ProtocolMessageTypes::plot_sync_done, data.identifier, [&] {
    validate_identifier(data.identifier);
    current_sync_.time_done = clock_.unix_now();
    Delta delta;
    delta.valid = current_sync_.delta.valid;
    // The path lists must be compared while the members still hold the old lists; after the
    // assignments below the differences would be empty.
    delta.invalid = PathListDelta::from_lists(invalid_, current_sync_.invalid);
    delta.keys_missing = PathListDelta::from_lists(keys_missing_, current_sync_.keys_missing);
    delta.duplicates = PathListDelta::from_lists(duplicates_, current_sync_.duplicates);
    // Additions and removals share no path, as the batch handlers refuse such input, so the order
    // of these two loops does not matter.
    for (const auto& [path, plot] : delta.valid.additions) plots_.insert_or_assign(path, plot);
    for (const std::string& path : delta.valid.removals) plots_.erase(path);
    invalid_ = current_sync_.invalid;
    keys_missing_ = current_sync_.keys_missing;
    duplicates_ = current_sync_.duplicates;
    // The totals are summed afresh over all committed plots, so no rounding error builds up from
    // sync to sync.
    total_plot_size_ = 0;
    total_effective_plot_size_ = 0;
    for (const auto& [path, plot] : plots_) {
      total_plot_size_ += plot.file_size.value();
      total_effective_plot_size_ +=
          kPlotSizeFactor * static_cast<double>(expected_plot_size(plot.size).value());
    }
    current_sync_.state = State::done;
    current_sync_.delta = delta;
    // Filing the sync here makes its id the one the next start must name. The moved-from object is
    // then replaced by a fresh `Sync`.
    last_sync_ = std::move(current_sync_);
    current_sync_ = Sync{};
    // Runs last, so the callback finds the new lists and totals in place. It gets the local delta,
    // because the sync that held the other copy has been moved away.
    if (update_callback_) update_callback_(connection_ ? connection_->peer_node_id() : bytes32(), delta);
  });
}

// Reports the committed lists, either in full or as counts, so batches of a running sync show up
// only as progress numbers under "syncing". That key is left out when no sync is in progress.
Json Receiver::to_dict(bool counts_only) const {
  JsonObject out;
  JsonObject connection;
  // Without a connection the "connection" object is still present, but empty.
  if (connection_) {
    connection.append("node_id", recurse_jsonify(connection_->peer_node_id()));
    connection.append("host", connection_->peer_host());
    connection.append("port", connection_->peer_port());
  }
  out.append("connection", Json(std::move(connection)));
  if (counts_only) {
    out.append("plots", Json(plots_.size()));
  } else {
    JsonArray plots;
    plots.reserve(plots_.size());
    for (const auto& [path, plot] : plots_) plots.push_back(record_to_json_dict(plot));
    out.append("plots", Json(std::move(plots)));
  }
  out.append("failed_to_open_filenames", list_or_length(invalid_, counts_only));
  out.append("no_key_filenames", list_or_length(keys_missing_, counts_only));
  out.append("duplicates", list_or_length(duplicates_, counts_only));
  out.append("total_plot_size", Json(total_plot_size_));
  // The effective size is summed as a double; the cast drops the fraction.
  out.append("total_effective_plot_size", Json(static_cast<std::uint64_t>(total_effective_plot_size_)));
  if (current_sync_.in_progress()) {
    out.append("syncing", Json(JsonObject{{"initial", Json(initial_sync())},
                                          {"plot_files_processed", Json(current_sync_.plots_processed)},
                                          {"plot_files_total", Json(current_sync_.plots_total)}}));
  }
  // Null until a sync has finished, and again after a reset.
  out.append("last_sync_time", last_sync_.time_done ? Json(*last_sync_.time_done) : Json(nullptr));
  out.append("harvesting_mode", harvesting_mode_ ? Json(*harvesting_mode_) : Json(nullptr));
  return Json(std::move(out));
}

}  // namespace morv::plot_sync
