/*
 * Looks up proofs of space in local plots and signs with their keys, while plot refresh results go
 * to a sender linked to the connected peer. The handshake sets the public keys, attaches the
 * sender and starts refreshing; a disconnect or shutdown stops the sender and refreshing again. A
 * signage point is filtered against the manager's plots on the blocking pool, then the plots that
 * pass are read on a separate lookup pool, whose results return to the executor through a queue.
 * File and config work also runs on the blocking pool, so coroutines wait without holding up the
 * loop. Shutdown calls close() first and then awaits await_closed().
 */
#include "morv/harvester/harvester.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "morv/async/queue.hpp"
#include "morv/async/run_blocking.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/harvester/proof_lookup.hpp"
#include "morv/plot_sync/peer_link.hpp"
#include "morv/plotting/plot_files.hpp"
#include "morv/plotting/plot_memo.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/util/log_filters.hpp"
#include "morv/wallet/derive_keys.hpp"

namespace morv::harvester {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger log("morv.harvester.harvester");
  return log;
}

// Uses the steady clock, so a change of the system time cannot distort a measured duration.
double seconds_since(const async::Clock& clock, async::Clock::SteadyTime start) {
  return std::chrono::duration<double>(clock.steady_now() - start).count();
}

// A path made absolute with its links followed as far as it exists.
std::string resolved(const std::string& path) { return fs::weakly_canonical(fs::absolute(path)).string(); }

}  // namespace

// Reads the settings once into plain values. The keys read with config_require carry no default
// here, while those read with config_get fall back to the value given.
HarvesterSettings read_harvester_settings(const YAML::Node& section) {
  HarvesterSettings s;
  if (const YAML::Node deprecated = section["plot_loading_frequency_seconds"]; deprecated && !deprecated.IsNull()) {
    logger().info(
        "`harvester.plot_loading_frequency_seconds` is deprecated. Consider replacing it with the new section "
        "`harvester.plots_refresh_parameter`. See `initial-config.yaml`.");
    s.refresh_parameter.interval_seconds =
        uint32(config_require<std::uint32_t>(section, "plot_loading_frequency_seconds"));
  }
  // Read after the older key on purpose: when both are present, this section replaces the whole
  // parameter, including an interval set just above.
  if (const YAML::Node parameter = section["plots_refresh_parameter"]; parameter && !parameter.IsNull()) {
    s.refresh_parameter = plotting::refresh_parameter_from_yaml(parameter);
  }
  logger().info("Using plots_refresh_parameter: {}", record_to_json_dict(s.refresh_parameter).dump());
  s.num_threads = config_require<std::uint32_t>(section, "num_threads");
  s.parallel_read = config_get<bool>(section, "parallel_read", true);
  s.parallel_decompressers_count = config_get<std::uint32_t>(section, "parallel_decompressers_count", 5);
  s.decompresser_thread_count = config_get<std::uint32_t>(section, "decompresser_thread_count", 0);
  // Zero or a missing value means half the hardware threads, so 16 threads give 8. The division is
  // integral, and hardware_concurrency() may itself return 0 when the count is unknown, which
  // leaves 0.
  if (s.decompresser_thread_count == 0) s.decompresser_thread_count = std::thread::hardware_concurrency() / 2;
  s.disable_cpu_affinity = config_get<bool>(section, "disable_cpu_affinity", false);
  s.max_compression_level_allowed = config_get<int>(section, "max_compression_level_allowed", 7);
  s.use_gpu_harvesting = config_get<bool>(section, "use_gpu_harvesting", false);
  s.gpu_index = config_get<std::uint32_t>(section, "gpu_index", 0);
  s.enforce_gpu_index = config_get<bool>(section, "enforce_gpu_index", false);
  return s;
}

// The lookup pool gets at least one thread even when num_threads is 0, since posted lookups would
// otherwise never run and new_signage_point would wait for them forever. Its size comes from
// settings_, which must therefore be initialized before it.
Harvester::Harvester(fs::path root_path, const YAML::Node& section, ConsensusConstants constants, async::Executor ex,
                     HarvesterDependencies dependencies)
    : root_path_(std::move(root_path)),
      settings_(read_harvester_settings(section)),
      constants_(std::move(constants)),
      ex_(std::move(ex)),
      clock_(dependencies.clock != nullptr ? *dependencies.clock : async::system_clock()),
      refresh_check_interval_(dependencies.refresh_check_interval),
      lookup_pool_(std::make_unique<boost::asio::thread_pool>(std::max<std::uint32_t>(1, settings_.num_threads))) {
  // The callback reaches sender_, which is created at the end of this constructor, so refreshing
  // must not begin before construction is complete. Here it begins with the handshake.
  plot_manager_ = std::make_unique<plotting::PlotManager>(
      root_path_, [this](plotting::PlotRefreshEvents event, const plotting::PlotRefreshResult& result) {
        on_refresh(event, result);
      },
      std::nullopt, false, settings_.refresh_parameter, plotting::PlotManagerDependencies{.clock = &clock_});
  try {
    mode_ = plot_manager_->configure_decompresser(
        settings_.parallel_decompressers_count, settings_.decompresser_thread_count, settings_.disable_cpu_affinity,
        settings_.max_compression_level_allowed, settings_.use_gpu_harvesting, settings_.gpu_index,
        settings_.enforce_gpu_index);
  } catch (const std::exception& e) {
    logger().error("{}: {} while configuring decompresser.", exception_type_name(e), e.what());
    throw;
  }
  // Needs the configured manager and the mode that configure_decompresser returned, hence its
  // place after both.
  sender_ = std::make_unique<plot_sync::Sender>(*plot_manager_, mode_, ex_, blocking_pool_, clock_);
}

// The explicit join lets queued lookups finish. Left to its own destructor, an asio thread pool is
// stopped first, which can drop work that has not begun.
Harvester::~Harvester() {
  // Work still on the pools touches the manager: let it end first.
  lookup_pool_->join();
  blocking_pool_.join();
}

// ---- Service node ----

async::Task<void> Harvester::start() { co_return; }

// Only signals the end and does not wait. Lookups that have not started yet see the flag and skip
// reading their plot, but they still deliver an empty result, so the running count can reach zero.
void Harvester::close() {
  shutting_down_ = true;
  sender_->stop();
}

// Winds down in dependency order: lookups first, then spawned disconnect tasks, then refreshing,
// and only then is the manager reset. The wait is a loop because another signage point may have
// started lookups between the event being set and this coroutine resuming.
async::Task<void> Harvester::await_closed() {
  while (lookups_running_ > 0) co_await lookups_idle_.wait();
  co_await tasks_.wait_all();
  co_await set_refreshing(false);
  auto* manager = plot_manager_.get();
  auto reset = [manager] { manager->reset(); };
  co_await async::run_blocking(blocking_pool_, std::move(reset));
  co_await sender_->await_closed();
}

// The cast leaves server_ null when the server is of another type; the return value is true in
// both cases.
bool Harvester::set_server(server::PeerServer& server) {
  server_ = dynamic_cast<MorvServer*>(&server);
  return true;
}

void Harvester::set_state_changed_callback(rpc::StateChangedCallback callback) {
  state_changed_callback_ = std::move(callback);
}

void Harvester::state_changed(const std::string& change, const Json& data) {
  if (state_changed_callback_) state_changed_callback_(change, data);
}

void Harvester::on_connect(const Connection&) { state_changed("add_connection"); }

// The sender is told to stop at once, but the waiting part needs a coroutine, so it is spawned
// into tasks_, where await_closed picks it up.
void Harvester::on_disconnect(const Connection& connection) {
  logger().info("peer disconnected {}", connection->get_peer_logging());
  state_changed("close_connection");
  sender_->stop();
  tasks_.spawn(ex_, "harvester disconnect", after_disconnect());
}

// Holds the same lock as harvester_handshake for its whole length, so ending one link and setting
// up another cannot interleave at their suspension points.
async::Task<void> Harvester::after_disconnect() {
  auto held = co_await link_control_.lock();
  co_await set_refreshing(false);
  co_await sender_->await_closed();
}

// Starts and stops run one at a time under their own lock. It is separate from link_control_
// because the handshake and disconnect paths already hold that one when they call this; the order
// is link_control_ first, then refresh_control_.
async::Task<void> Harvester::set_refreshing(bool on) {
  auto held = co_await refresh_control_.lock();
  auto* manager = plot_manager_.get();
  if (on) {
    const auto interval = refresh_check_interval_;
    auto job = [manager, interval] { manager->start_refreshing(interval); };
    co_await async::run_blocking(blocking_pool_, std::move(job));
  } else {
    auto job = [manager] { manager->stop_refreshing(); };
    co_await async::run_blocking(blocking_pool_, std::move(job));
  }
}

// Passes the manager's refresh events on to the sender: a start with the number of plots
// remaining, batches of loaded plots, and an end with the removed ones. Batches are logged at
// debug level because one refresh can have many.
void Harvester::on_refresh(plotting::PlotRefreshEvents event, const plotting::PlotRefreshResult& result) {
  const LogLevel level =
      event == plotting::PlotRefreshEvents::batch_processed ? LogLevel::DEBUG : LogLevel::INFO;
  if (logger().is_enabled_for(level)) {
    logger().log(level, fmt::format("_plot_refresh_callback: event {}, loaded {}, removed {}, processed {}, "
                                    "remaining {}, duration: {:.2f} s, total plots: {}",
                                    plotting::plot_refresh_event_name(event), result.loaded.size(),
                                    result.removed.size(), result.processed, result.remaining, result.duration,
                                    plot_manager_->plot_count()));
  }
  switch (event) {
    case plotting::PlotRefreshEvents::started:
      sender_->sync_start(result.remaining, plot_manager_->initial_refresh());
      break;
    case plotting::PlotRefreshEvents::batch_processed:
      sender_->process_batch(result.loaded, result.remaining);
      break;
    case plotting::PlotRefreshEvents::done:
      sender_->sync_done(result.removed, result.duration);
      break;
  }
}

// ---- Peer API ----

async::Task<void> Harvester::harvester_handshake(HarvesterHandshake handshake, Connection peer) {
  // Held until refreshing has started, so a second handshake or a disconnect waits for this whole
  // sequence.
  auto held = co_await link_control_.lock();
  plot_manager_->set_public_keys(std::move(handshake.farmer_public_keys), std::move(handshake.pool_public_keys));
  // The connection is set before the sender starts, and the sender starts before refreshing,
  // because refresh events are handed straight to the sender.
  sender_->set_connection(plot_sync::ws_peer_link(std::move(peer)));
  co_await sender_->start();
  co_await set_refreshing(true);
}

// The outcome of one plot's lookup. The file name is kept for the slow-lookup warning; proofs is
// empty when none was found or when shutdown skipped the read.
struct Harvester::Lookup {
  std::string filename;
  std::vector<NewProofOfSpace> proofs;
};

// Filters the plots, looks up the passing ones in parallel and hands each proof to on_proof as its
// plot finishes, without waiting for slower plots. The returned summary comes after all of them.
// Returns nothing when no public keys have been set.
async::Task<std::optional<FarmingInfo>> Harvester::new_signage_point(NewSignagePointHarvester sp,
                                                                      ProofSink on_proof) {
  if (!plot_manager_->public_keys_available()) {
    logger().debug("new_signage_point_harvester: no keys yet, nothing looked up");
    co_return std::nullopt;
  }
  const auto start = clock_.steady_now();
  // total counts the plots before the filter, passed holds copies of those that got through.
  struct Filtered {
    std::size_t total = 0;
    std::vector<plotting::PlotInfo> passed;
  };
  auto* manager = plot_manager_.get();
  const ConsensusConstants* constants = &constants_;
  auto filter = [manager, constants, sp] {
    Filtered out;
    // Held only while filtering. The passing plots are copied out, so the slow disk reads later
    // run without blocking the manager.
    const auto lock = manager->lock();
    out.total = manager->plots().size();
    for (const auto& [path, plot] : manager->plots()) {
      if (passes_plot_filter(*constants, plot.prover->get_id(), sp.challenge_hash, sp.sp_hash))
        out.passed.push_back(plot);
    }
    return out;
  };
  Filtered filtered = co_await async::run_blocking(blocking_pool_, std::move(filter));

  // Each lookup's result is posted back to the loop as soon as it is done.
  auto results = std::make_shared<async::Queue<Lookup>>();
  for (plotting::PlotInfo& plot : filtered.passed) {
    // Counted before posting, so await_closed cannot see zero while a job is still waiting in the
    // pool.
    ++lookups_running_;
    lookups_idle_.clear();
    // The job shares ownership of the queue, so pushing a result stays valid even if the coroutine
    // has already ended. Moving the plot out leaves an emptied element behind, so the size of
    // filtered.passed is still right when it is read below.
    boost::asio::post(*lookup_pool_, [this, plot = std::move(plot), sp, results] {
      Lookup lookup{plot.prover->get_filename(), {}};
      if (!shutting_down_) lookup.proofs = lookup_proofs(plot, sp, constants_, settings_.parallel_read);
      // Hops back to the executor so the queue push and the count change happen there and not on a
      // pool thread. Each job pushes one Lookup, even an empty one, which is what the loop below
      // relies on.
      boost::asio::post(ex_, [this, results, lookup = std::move(lookup)]() mutable {
        results->push(std::move(lookup));
        if (--lookups_running_ == 0) lookups_idle_.set();
      });
    });
  }
  const std::size_t passed = filtered.passed.size();
  std::size_t found = 0;
  // This first value stands only when no plot passed the filter. Otherwise each result overwrites
  // it, and it ends as the arrival time of the last one.
  double time_taken = seconds_since(clock_, start);
  // Pops one result per posted job, in order of completion rather than of posting.
  for (std::size_t i = 0; i < passed; ++i) {
    std::optional<Lookup> lookup = co_await results->pop();
    if (!lookup) break;
    time_taken = seconds_since(clock_, start);
    // Measured from the start of the signage point, so it includes filtering and time spent queued
    // behind other plots, not just this plot's own read.
    if (time_taken > kSlowLookupSeconds) {
      logger().warning(
          "Looking up qualities on {} took: {}. This should be below 5 seconds to minimize risk of losing rewards.",
          lookup->filename, time_taken);
    }
    for (NewProofOfSpace& proof : lookup->proofs) {
      ++found;
      on_proof(std::move(proof));
    }
  }
  const double total_time = seconds_since(clock_, start);
  // The lookup time is converted from seconds to whole microseconds: if the last result was taken
  // at 2.5 s, 2500000 is reported. total_time, used for the log and the state change, also covers
  // the last on_proof calls.
  FarmingInfo info{sp.challenge_hash,
                   sp.sp_hash,
                   uint64(static_cast<std::uint64_t>(clock_.unix_now())),
                   uint32(passed),
                   uint32(found),
                   uint32(filtered.total),
                   uint64(static_cast<std::uint64_t>(time_taken * 1e6))};
  logger().info("{} plots were eligible for farming {}... Found {} proofs. Time: {:.5f} s. Total {} plots", passed,
                sp.challenge_hash.to_string().substr(0, 10), found, total_time, filtered.total);
  state_changed("farming_info", Json(JsonObject{{"challenge_hash", sp.challenge_hash.to_string()},
                                                {"total_plots", filtered.total},
                                                {"found_proofs", found},
                                                {"eligible_plots", passed},
                                                {"time", total_time}}));
  co_return info;
}

// Signs the messages with the plot's local key only. The identifier is a prefix of
// kQualityHexDigits characters followed directly by the plot's path.
async::Task<std::optional<RespondSignatures>> Harvester::request_signatures(RequestSignatures request) {
  // An identifier no longer than the prefix has no path in it. The check also keeps the substr
  // below within range.
  if (request.plot_identifier.size() <= kQualityHexDigits) {
    logger().warning("KeyError plot {} does not exist.", request.plot_identifier);
    co_return std::nullopt;
  }
  auto* manager = plot_manager_.get();
  auto sign = [manager, request]() -> std::optional<RespondSignatures> {
    const std::string path = request.plot_identifier.substr(kQualityHexDigits);
    // A copy taken under the lock, so that parsing the memo, deriving the key and signing all
    // happen after the lock is released.
    std::optional<plotting::PlotInfo> plot;
    {
      const auto lock = manager->lock();
      auto it = manager->plots().find(path);
      // The path is tried as given first; the resolved form catches one that reaches the same file
      // through a link or a relative part.
      if (it == manager->plots().end()) it = manager->plots().find(resolved(path));
      if (it != manager->plots().end()) plot = it->second;
    }
    if (!plot) {
      logger().warning("KeyError plot {} does not exist.", resolved(path));
      return std::nullopt;
    }
    const plotting::PlotMemo memo = plotting::parse_plot_info(plot->prover->get_memo());
    const bls::PrivateKey local_sk = wallet::master_sk_to_local_sk(memo.local_master_sk);
    const bls::G1Element local_pk = local_sk.get_g1();
    // The plot key combines the local and farmer keys, and the flag marks plots tied to a pool
    // contract, whose key is built differently. Each signature below is made over this key
    // together with the message, so a wrong flag would give signatures that do not match the plot.
    const bls::G1Element agg_pk =
        generate_plot_public_key(local_pk, memo.farmer_public_key, plot->pool_contract_puzzle_hash.has_value());
    RespondSignatures answer{request.plot_identifier, request.challenge_hash, request.sp_hash, local_pk,
                             memo.farmer_public_key, {}};
    for (const bytes32& message : request.messages) {
      answer.message_signatures.emplace_back(message,
                                             bls::AugSchemeMPL::sign(local_sk, ByteSpan(message.data(), 32), agg_pk));
    }
    return answer;
  };
  auto answer = co_await async::run_blocking(blocking_pool_, std::move(sign));
  co_return answer;
}

// ---- RPC operations ----

async::Task<PlotListing> Harvester::get_plots() {
  auto* manager = plot_manager_.get();
  auto list = [manager] {
    PlotListing out;
    {
      const auto lock = manager->lock();
      for (const auto& [path, plot] : manager->plots()) out.plots.push_back(plot_sync::to_plot(plot));
    }
    // Read after the lock's scope has ended. Only the paths are listed; the value stored with each
    // is dropped.
    for (const auto& [path, since] : manager->failed_to_open_filenames()) out.failed_to_open_filenames.push_back(path);
    const std::set<std::string> no_key = manager->no_key_filenames();
    out.no_key_filenames.assign(no_key.begin(), no_key.end());
    return out;
  };
  auto listing = co_await async::run_blocking(blocking_pool_, std::move(list));
  co_return listing;
}

// Deletes a file only if its resolved path ends in .plot and lies below one of the configured plot
// directories; otherwise it throws ValueError before touching anything.
async::Task<void> Harvester::delete_plot(std::string path) {
  const fs::path root = root_path_;
  auto remove = [root, path] {
    const fs::path target = fs::weakly_canonical(fs::absolute(path));
    bool inside = false;
    if (target.filename().string().ends_with(".plot")) {
      for (const std::string& directory : plotting::get_plot_directories(root)) {
        // The comparison is purely textual, which is why the target was resolved first. With
        // directory /plots, /plots/a/x.plot becomes a/x.plot and is accepted, while /other/x.plot
        // becomes ../other/x.plot and is refused. An empty result means no relative path exists.
        const fs::path relative = target.lexically_relative(plotting::resolve_plot_directory(directory));
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") inside = true;
      }
    }
    if (!inside) throw ValueError("Not a plot file inside a plot directory: " + path);
    plotting::remove_plot(target);
  };
  co_await async::run_blocking(blocking_pool_, std::move(remove));
  // Requested after the file is gone, so the refresh works on the new state of the disk.
  plot_manager_->trigger_refresh();
  state_changed("plots");
}

async::Task<void> Harvester::add_plot_directory(std::string path) {
  const fs::path root = root_path_;
  // The job has its own copies of the root and path and does not use the harvester itself.
  auto add = [root, path] { plotting::add_plot_directory(root, path); };
  co_await async::run_blocking(blocking_pool_, std::move(add));
  plot_manager_->trigger_refresh();
}

async::Task<std::vector<std::string>> Harvester::get_plot_directories() {
  const fs::path root = root_path_;
  auto get = [root] { return plotting::get_plot_directories(root); };
  auto directories = co_await async::run_blocking(blocking_pool_, std::move(get));
  co_return directories;
}

async::Task<void> Harvester::remove_plot_directory(std::string path) {
  const fs::path root = root_path_;
  auto remove = [root, path] { plotting::remove_plot_directory(root, path); };
  co_await async::run_blocking(blocking_pool_, std::move(remove));
  // Comes after the config write, so a refresh started by it can read the changed directory list.
  plot_manager_->trigger_refresh();
}

async::Task<plotting::HarvesterConfig> Harvester::get_harvester_config() {
  const fs::path root = root_path_;
  auto get = [root] { return plotting::get_harvester_config(root); };
  auto config = co_await async::run_blocking(blocking_pool_, std::move(get));
  co_return config;
}

// Writes the changes to the config only; settings_ and the running manager keep their values.
async::Task<void> Harvester::update_harvester_config(
    plotting::HarvesterConfig changes, std::optional<std::uint32_t> refresh_parameter_interval_seconds) {
  // A refresh parameter supplied inside changes is discarded. The only part a caller can alter is
  // the interval: passing 60 writes the manager's current parameter with interval_seconds set to
  // 60, and passing nothing leaves the field unset.
  changes.plots_refresh_parameter.reset();
  if (refresh_parameter_interval_seconds) {
    plotting::PlotsRefreshParameter parameter = plot_manager_->refresh_parameter();
    parameter.interval_seconds = uint32(*refresh_parameter_interval_seconds);
    changes.plots_refresh_parameter = parameter;
  }
  const fs::path root = root_path_;
  auto write = [root, changes] { plotting::update_harvester_config(root, changes); };
  co_await async::run_blocking(blocking_pool_, std::move(write));
}

}  // namespace morv::harvester
