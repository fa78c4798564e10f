/*
 * The refresh thread turns each of its cycles into messages appended to messages_, and the loop
 * task in run takes them out by index, one at a time. A message's id equals its position in
 * messages_, so moving back to what the farmer expects is a plain assignment to next_to_send_.
 * send_next_message records what it awaits, sends, then waits until set_response stores the
 * matching answer and wakes it. A failure goes through reset, which empties the queue and refills
 * it from the manager's plots. generation_ ties a refresh cycle to the queue it started, so a
 * cycle whose sync was replaced can't add to the new one.
 */
#include "morv/plot_sync/sender.hpp"

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "morv/async/run_blocking.hpp"
#include "morv/async/timeout.hpp"
#include "morv/plot_sync/exceptions.hpp"
#include "morv/util/log.hpp"

namespace morv::plot_sync {

namespace {

// A function-local static, which C++ initialises once even when the refresh thread and the event
// loop log for the first time together.
const Logger& logger() {
  static const Logger log("morv.plot_sync.sender");
  return log;
}

// Drops the fraction: 12.9 becomes 12. Negative values become 0, because converting them to an
// unsigned type is undefined.
std::uint64_t whole_seconds(double seconds) { return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds); }

}  // namespace

// The plot's prover is dereferenced unchecked, so callers must pass an info that has one.
Plot to_plot(const plotting::PlotInfo& info) {
  const plotting::Prover& prover = *info.prover;
  return Plot{prover.get_filename(),
              uint8(prover.get_size()),
              prover.get_id(),
              info.pool_public_key,
              info.pool_contract_puzzle_hash,
              info.plot_public_key,
              uint64(info.file_size),
              uint64(whole_seconds(info.time_modified)),
              uint8(prover.get_compresion_level())};
}

std::string Sender::MessageGenerator::to_string() const {
  return fmt::format("MessageGenerator(kind={}, sync_id={}, message_id={})", message_type_name(kind), sync_id,
                     message_id);
}

// The manager, the pool and the clock are held by reference and must outlive the sender. Nothing
// runs until start is called.
Sender::Sender(plotting::PlotManager& plot_manager, plotting::HarvestingMode harvesting_mode, async::Executor ex,
               boost::asio::thread_pool& blocking_pool, const async::Clock& clock)
    : plot_manager_(plot_manager),
      harvesting_mode_(harvesting_mode),
      ex_(std::move(ex)),
      blocking_pool_(blocking_pool),
      clock_(clock) {}

Sender::~Sender() {
  if (task_) task_->cancel();
}

// Takes mutex_, which is not recursive, so it must not be called while the lock is held.
std::string Sender::to_string() const {
  const std::lock_guard guard(mutex_);
  return fmt::format("Sender(sync_id={}, next_message_id={}, messages={}, last_sync_id={})", sync_id_,
                     next_message_id_, messages_.size(), last_sync_id_);
}

void Sender::set_connection(std::shared_ptr<PeerLink> connection) {
  // A null link has no type and is refused like a wrong peer, so this can't be used to clear the
  // connection. The throw comes before the assignment and leaves the earlier link in place.
  const auto type = connection ? connection->connection_type() : std::nullopt;
  if (type != NodeType::FARMER) throw InvalidConnectionTypeError(type, NodeType::FARMER);
  connection_ = std::move(connection);
}

bool Sender::sync_active() const {
  const std::lock_guard guard(mutex_);
  return sync_active_locked();
}

async::Task<void> Sender::start() {
  if (task_ && stop_requested_) co_await await_closed();
  // A task that ended by itself, for example on an exception, leaves task_ set but done and may be
  // replaced.
  if (task_ && !task_->done()) throw AlreadyStartedError();
  stop_requested_ = false;
  task_ = async::spawn_logged(ex_, "plot sync sender", run(this));
  ++tasks_started_;
  // task_ is already set here, which is what makes reset queue a full sync; before the spawn it
  // would only have emptied the queue.
  if (!plot_manager_.initial_refresh() || sync_active()) co_await reset();
}

// Only raises the flag. The waiting loops look at it every poll interval, and it is atomic because
// the refresh thread and the blocking pool read it too.
void Sender::stop() { stop_requested_ = true; }

async::Task<void> Sender::await_closed() {
  if (task_) {
    // The handle is copied because task_ may be cleared or replaced by another caller while this
    // one is suspended.
    const async::TaskHandle task = *task_;
    const std::uint64_t started = tasks_started_;
    co_await task.wait();
    // Another caller may have ended the wait first and a newer task started
    // since (the next link's): that one and its queue stay.
    if (tasks_started_ != started) co_return;
  }
  // Forgotten before the reset, so that reset only clears and does not queue a full sync that no
  // task would send.
  task_.reset();
  co_await reset();
  // Cleared last: a sync_start that is polling during the reset still sees the stop and gives up.
  stop_requested_ = false;
}

// ---- Refresh thread ----

void Sender::sync_start(std::size_t plot_file_count, bool initial) {
  // The lock is released before each sleep; otherwise the loop could not finish the very sync this
  // waits for.
  for (;;) {
    {
      const std::lock_guard guard(mutex_);
      if (!sync_active_locked()) {
        if (stop_requested_) break;
        begin_sync_locked(plot_file_count, initial);
        // The cycle remembers the generation its sync was given; process_batch and sync_done
        // compare it before they queue anything.
        cycle_generation_ = generation_;
        return;
      }
    }
    if (stop_requested_) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  logger().debug("sync_start: stop requested, no sync started");
  cycle_generation_ = 0;
}

void Sender::process_batch(const std::vector<plotting::PlotInfo>& loaded, std::size_t remaining) {
  const std::lock_guard guard(mutex_);
  // A reset or another sync came in between, and messages added now would join a sequence this
  // cycle did not start. The batch can be dropped, because the flag makes run queue a full sync
  // from the manager's plots.
  if (cycle_generation_ != generation_) {
    resync_needed_ = true;
    logger().debug("process_batch: the sync of this refresh cycle was replaced");
    return;
  }
  // An empty batch in mid-cycle says nothing. With remaining at 0 it is queued even when empty,
  // since its final flag ends the loaded messages.
  if (loaded.empty() && remaining != 0) return;
  std::vector<Plot> plots;
  plots.reserve(loaded.size());
  for (const plotting::PlotInfo& info : loaded) plots.push_back(to_plot(info));
  add_loaded_locked(std::move(plots), remaining == 0);
}

void Sender::sync_done(const std::vector<std::string>& removed, double duration) {
  const std::lock_guard guard(mutex_);
  if (cycle_generation_ != generation_) {
    // What this cycle changed may be missing from the sync that replaced
    // it (or from none, when it could not start one): a full sync follows.
    resync_needed_ = true;
    logger().debug("sync_done: the sync of this refresh cycle was replaced");
    return;
  }
  add_sync_end_locked(removed, duration);
}

// ---- Queueing (under mutex_) ----

void Sender::begin_sync_locked(std::size_t plot_file_count, bool initial) {
  std::uint64_t sync_id = whole_seconds(clock_.unix_now());
  // Ids are unix seconds, so two syncs within one second would share one: with 1000 as the last id
  // and a clock at 1000.4, the new sync gets 1001. It also keeps the id from being 0, which stands
  // for no sync.
  if (sync_id == last_sync_id_) sync_id += 1;
  ++generation_;
  sync_id_ = sync_id;
  next_message_id_ = 0;
  next_to_send_ = 0;
  messages_.clear();
  logger().debug("sync_start {}", sync_id);
  PlotSyncStart start;
  start.initial = initial;
  // Still 0 when no sync has finished since the last reset.
  start.last_sync_id = last_sync_id_;
  start.plot_file_count = uint32(plot_file_count);
  start.harvesting_mode = uint8(static_cast<std::uint8_t>(harvesting_mode_));
  add_message_locked(ProtocolMessageTypes::plot_sync_start, std::move(start));
}

void Sender::add_message_locked(ProtocolMessageTypes kind, Payload payload) {
  // begin_sync_locked clears messages_ and zeroes next_message_id_ together, so the id given here
  // is the index the message lands on. send_next_message refuses a message for which this does not
  // hold.
  messages_.push_back(MessageGenerator{kind, sync_id_, next_message_id_, std::move(payload)});
  ++next_message_id_;
}

void Sender::add_loaded_locked(std::vector<Plot> plots, bool final) {
  PlotSyncPlotList list;
  list.data = std::move(plots);
  list.final = final;
  add_message_locked(ProtocolMessageTypes::plot_sync_loaded, std::move(list));
}

void Sender::add_path_lists_locked(ProtocolMessageTypes kind, const std::vector<std::string>& paths) {
  // A batch size of 0 would keep begin where it is and loop forever, hence the minimum of 1.
  const std::size_t batch_size = std::max<std::size_t>(1, plot_manager_.refresh_parameter().batch_size.value());
  std::size_t begin = 0;
  // The body runs at least once, so an empty list still yields one empty message with final set.
  // Five paths with a batch size of 2 give the ranges 0-2, 2-4 and 4-5, and only the last is
  // final.
  do {
    const std::size_t end = std::min(paths.size(), begin + batch_size);
    PlotSyncPathList list;
    list.data.assign(paths.begin() + static_cast<std::ptrdiff_t>(begin), paths.begin() + static_cast<std::ptrdiff_t>(end));
    list.final = end == paths.size();
    add_message_locked(kind, std::move(list));
    begin = end;
  } while (begin < paths.size());
}

void Sender::add_sync_end_locked(const std::vector<std::string>& removed, double duration) {
  add_path_lists_locked(ProtocolMessageTypes::plot_sync_removed, removed);
  std::vector<std::string> failed;
  for (const auto& [path, since] : plot_manager_.failed_to_open_filenames()) failed.push_back(path);
  add_path_lists_locked(ProtocolMessageTypes::plot_sync_invalid, failed);
  // The named copy makes begin() and end() below come from the same set.
  const std::set<std::string> no_key = plot_manager_.no_key_filenames();
  add_path_lists_locked(ProtocolMessageTypes::plot_sync_keys_missing, {no_key.begin(), no_key.end()});
  add_path_lists_locked(ProtocolMessageTypes::plot_sync_duplicates, plot_manager_.get_duplicates());
  PlotSyncDone done;
  done.duration = uint64(whole_seconds(duration));
  add_message_locked(ProtocolMessageTypes::plot_sync_done, std::move(done));
}

// ---- Reset ----

void Sender::reset_blocking(bool full_sync) {
  std::uint64_t generation = 0;
  {
    const std::lock_guard guard(mutex_);
    logger().debug("reset {}", fmt::format("(sync_id={}, messages={})", sync_id_, messages_.size()));
    last_sync_id_ = 0;
    sync_id_ = 0;
    next_message_id_ = 0;
    next_to_send_ = 0;
    messages_.clear();
    resync_needed_ = false;
    // Raising the generation detaches a refresh cycle that is still running; its next batch then
    // asks for a resync instead of being queued.
    generation = ++generation_;
    // A refresh cycle must neither start a sync nor add to one until the
    // full sync below is queued.
    resetting_ = full_sync;
  }
  if (!full_sync) return;
  // The plots are read without holding mutex_: the refresh thread may hold
  // the manager lock for a whole batch.
  std::vector<Plot> plots;
  std::size_t batch_size = 1;
  try {
    batch_size = std::max<std::size_t>(1, plot_manager_.refresh_parameter().batch_size.value());
    // Released at the end of the try block, before mutex_ is taken again, so the two locks are
    // never held together here.
    const auto lock = plot_manager_.lock();
    plots.reserve(plot_manager_.plots().size());
    for (const auto& [path, info] : plot_manager_.plots()) plots.push_back(to_plot(info));
  } catch (...) {
    // Without this, sync_active_locked would stay true after a failure and the next sync_start
    // would wait until a stop.
    const std::lock_guard guard(mutex_);
    resetting_ = false;
    throw;
  }
  const std::lock_guard guard(mutex_);
  resetting_ = false;
  // Another reset ran while the plots were being read, or a stop was requested: the queue is left
  // as it is.
  if (generation != generation_ || stop_requested_) return;
  begin_sync_locked(plots.size(), true);
  // 1000 plots with a batch size of 300 become 0-300, 300-600, 600-900 and 900-1000. Each plot
  // belongs to one range, so it can be moved out.
  for (std::size_t begin = 0; begin < plots.size(); begin += batch_size) {
    const std::size_t end = std::min(plots.size(), begin + batch_size);
    add_loaded_locked({std::make_move_iterator(plots.begin() + static_cast<std::ptrdiff_t>(begin)),
                       std::make_move_iterator(plots.begin() + static_cast<std::ptrdiff_t>(end))},
                      end == plots.size());
  }
  add_sync_end_locked({}, 0);
}

async::Task<void> Sender::reset() {
  // Without a task nobody would send a full sync, so the state is only cleared, right here on the
  // loop, without touching the manager lock.
  if (!task_) {
    reset_blocking(false);
    co_return;
  }
  auto job = [this] { reset_blocking(true); };
  co_await async::run_blocking(blocking_pool_, std::move(job));
}

void Sender::finalize_sync() {
  const std::lock_guard guard(mutex_);
  logger().debug("finalize_sync {}", sync_id_);
  // The id is kept for the next start message and to keep begin_sync_locked from using it again.
  // Zeroing sync_id_ then lets a waiting sync_start go on.
  last_sync_id_ = sync_id_;
  sync_id_ = 0;
  next_message_id_ = 0;
  next_to_send_ = 0;
  messages_.clear();
}

// ---- The send task ----

async::Task<void> Sender::pause(double seconds) {
  // Measured on the steady clock, which wall-clock changes don't move, and slept in short steps so
  // that a stop ends the pause early.
  const auto until = clock_.steady_now() + std::chrono::duration_cast<async::Clock::SteadyTime::duration>(
                                                std::chrono::duration<double>(seconds));
  while (!stop_requested_ && clock_.steady_now() < until) co_await async::sleep(kPollInterval);
}

async::Task<void> Sender::run(Sender* self) {
  // A catch handler may not contain co_await, so the exception is carried out of it and the reset
  // happens below.
  std::exception_ptr failure;
  try {
    while (!self->stop_requested_) {
      bool resync = false;
      bool ready = false;
      {
        // The state is read in a closed scope because the lock must not be held across the awaits
        // that follow.
        const std::lock_guard guard(self->mutex_);
        resync = self->resync_needed_ && !self->sync_active_locked();
        ready = self->connection_ && self->sync_active_locked();
      }
      if (resync) {
        co_await self->reset();
        continue;
      }
      if (!ready) {
        co_await async::sleep(kPollInterval);
        continue;
      }
      // Runs until finalize_sync ends the sync. The queue may be empty before that, while the
      // refresh thread is still loading plots; then it polls.
      while (self->sync_active() && !self->stop_requested_) {
        bool queued = false;
        {
          const std::lock_guard guard(self->mutex_);
          queued = self->next_to_send_ < self->messages_.size();
        }
        if (!queued) {
          co_await async::sleep(kPollInterval);
          continue;
        }
        // False means that no answer came, and the same message goes out again after the pause, or
        // that failed has already replaced the queue.
        const bool sent = co_await self->send_next_message();
        if (!sent) co_await self->pause(kMessageTimeoutSeconds);
      }
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancellation is passed on without a reset, as the sender may be going away.
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    logger().error("Exception: {} ", async::describe_exception(failure));
    co_await self->reset();
  }
}

async::Task<bool> Sender::failed(std::string message) {
  logger().warning("{}", message);
  co_await reset();
  co_return false;
}

async::Task<bool> Sender::send_next_message() {
  std::optional<MessageGenerator> generator;
  std::uint64_t sync_id = 0;
  std::size_t position = 0;
  {
    const std::lock_guard guard(mutex_);
    // The queue changed since run looked at it: nothing to send, but no failure either.
    if (next_to_send_ >= messages_.size()) co_return true;
    position = next_to_send_;
    // Copied, since the refresh thread may append and reallocate messages_ once the lock is
    // released.
    generator = messages_[position];
    sync_id = sync_id_;
  }
  // A message sent again gets a new timestamp here, so set_response does not take its answer for
  // an expired one.
  const PlotSyncIdentifier identifier{uint64(whole_seconds(clock_.unix_now())), uint64(generator->sync_id),
                                      uint64(generator->message_id)};
  if (sync_id == 0 || generator->sync_id != sync_id || generator->message_id != position) {
    std::string text = "Invalid message generator " + generator->to_string() + " for " + to_string();
    const bool ok = co_await failed(std::move(text));
    co_return ok;
  }
  const Bytes data = std::visit(
      [&identifier](auto payload) {
        payload.identifier = identifier;
        return payload.to_bytes();
      },
      generator->payload);
  // Set up before sending, because set_response skips an answer for which nothing is expected yet.
  expected_response_ = ExpectedResponse{generator->kind, identifier, std::nullopt};
  response_event_.clear();
  if (!connection_ || !connection_->send_message(make_msg(generator->kind, data))) {
    std::string text = "Send failed " + (connection_ ? connection_->get_peer_logging() : std::string("None"));
    const bool ok = co_await failed(std::move(text));
    co_return ok;
  }

  const auto until = clock_.steady_now() + std::chrono::duration_cast<async::Clock::SteadyTime::duration>(
                                                std::chrono::duration<double>(kMessageTimeoutSeconds));
  while (!expected_response_->response && !stop_requested_ && clock_.steady_now() < until) {
    // The answer wakes the wait; the clock is looked at every poll interval.
    auto wait = async::with_timeout(response_event_.wait(), kPollInterval);
    co_await std::move(wait);
  }
  if (!expected_response_->response) {
    logger().info("_send_next_message didn't receive response {} {}", message_type_name(expected_response_->kind),
                  identifier_text(expected_response_->identifier));
    co_return false;
  }
  const PlotSyncResponse response = *expected_response_->response;
  expected_response_.reset();

  if (response.error) {
    // finalize_sync takes mutex_ itself, so the decision is carried out of the locked scope by
    // this flag.
    bool recovered = false;
    if (const auto& expected = response.error->expected_identifier) {
      const std::lock_guard guard(mutex_);
      if (expected->sync_id == 0 && expected->message_id == 0 &&
          generator->kind == ProtocolMessageTypes::plot_sync_done) {
        // The farmer finished this sync already: its answer to the done
        // message was lost.
        recovered = true;
      } else if (expected->sync_id == sync_id_ && expected->message_id < messages_.size()) {
        // The farmer names the message it wants next. If 7 was sent and it expects 5, then 5, 6
        // and 7 go out again; if it expects 8, message 7 had already arrived. The bound above
        // keeps the index inside the queue.
        next_to_send_ = static_cast<std::size_t>(expected->message_id.value());
        co_return true;
      }
    }
    if (!recovered) {
      std::string text = "Not recoverable error " + plot_sync_log_text(response);
      const bool ok = co_await failed(std::move(text));
      co_return ok;
    }
    finalize_sync();
    co_return true;
  }
  if (generator->kind == ProtocolMessageTypes::plot_sync_done) {
    finalize_sync();
  } else {
    const std::lock_guard guard(mutex_);
    next_to_send_ = position + 1;
  }
  co_return true;
}

bool Sender::set_response(const PlotSyncResponse& response) {
  const auto text = [&response] { return plot_sync_log_text(response); };
  // A second answer to the same message is skipped too, so the first one stands.
  if (!expected_response_ || expected_response_->response) {
    logger().warning("set_response skip unexpected response: {}", text());
    return false;
  }
  const PlotSyncIdentifier& expected = expected_response_->identifier;
  // At a clock of 1010.5 an answer stamped 1000 is 10.5 seconds old and skipped. Stamps are whole
  // seconds, so the limit can be reached up to a second early.
  if (clock_.unix_now() - static_cast<double>(response.identifier.timestamp.value()) > kMessageTimeoutSeconds) {
    logger().warning("set_response skip expired response: {}", text());
    return false;
  }
  if (response.identifier.sync_id != expected.sync_id) {
    logger().warning("set_response unexpected sync-id: {}/{}", response.identifier.sync_id, expected.sync_id);
    return false;
  }
  if (response.identifier.message_id != expected.message_id) {
    logger().warning("set_response unexpected message-id: {}/{}", response.identifier.message_id,
                     expected.message_id);
    return false;
  }
  const int expected_type = static_cast<int>(expected_response_->kind);
  if (response.message_type.value() != expected_type) {
    logger().warning("set_response unexpected message-type: {}/{}", response.message_type, expected_type);
    return false;
  }
  logger().debug("set_response valid {}", text());
  // Stored before the event is set, since the woken wait looks at the response to decide whether
  // it is finished.
  expected_response_->response = response;
  response_event_.set();
  return true;
}

}  // namespace morv::plot_sync
