/*
 * Checks plots by making them prove themselves: a run of numbered challenges is put to each loaded
 * plot, and the proofs it returns are verified against the qualities it promised. check_plots
 * settles the options, has a PlotManager load the plots, then hands them in batches to worker
 * threads running test_plot. The workers share one Totals, written under its mutex, and the
 * summary is read from it once the batches are through. A signal flag lets a running check stop
 * between challenges and still reach the summary.
 */
#include "morv/plotting/check_plots.hpp"

#include <csignal>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "morv/plotting/harvester_config.hpp"
#include "morv/plotting/plot_files.hpp"
#include "morv/plotting/plot_manager.hpp"
#include "morv/plotting/plot_memo.hpp"
#include "morv/plotting/worker_threads.hpp"
#include "morv/pos/verifier.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/derive_keys.hpp"

namespace morv::plotting {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger log("morv.plotting.check_plots");
  return log;
}

// Lookups slower than these risk losing rewards while farming.
constexpr double kSlowQualityMs = 5000;
constexpr double kSlowProofMs = 15000;
constexpr int kDefaultDecompressers = 5;
constexpr int kDefaultMaxCompressionLevel = 7;
// 2 to the power of 40, to turn a byte count into TiB.
constexpr double kBytesPerTiB = 1099511627776.0;
constexpr auto kLoadWaitStep = std::chrono::seconds(1);

// The signal that interrupted the check, 0 while none has.
std::atomic<int> g_interrupt{0};
// Does no more than store the number, as little else is allowed inside a signal handler; the
// logging is left to test_plot, which polls the flag.
extern "C" void note_interrupt(int signal) { g_interrupt = signal; }

// Catches SIGINT and SIGTERM while alive, then restores what was there.
class InterruptHandlers {
 public:
  InterruptHandlers() {
    // Clears what an earlier check in the same process may have left, which would otherwise stop
    // this one at its first challenge.
    g_interrupt = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~InterruptHandlers() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  // A copy would put the previous handlers back a second time, possibly over newer ones.
  InterruptHandlers(const InterruptHandlers&) = delete;
  InterruptHandlers& operator=(const InterruptHandlers&) = delete;

 private:
  static constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
  std::array<struct sigaction, 2> previous_{};
};

// Writes n big-endian into the last 8 of 32 zero bytes and hashes them: n = 258 gives bytes[30] =
// 1 and bytes[31] = 2. The same number gives the same challenge, so a check can be repeated
// exactly.
bytes32 challenge_of(std::uint64_t n) {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 8; ++i) bytes[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return std_hash(bytes);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// "\t{what} took: {ms} ms. ..." at info level, or as a warning naming the
// limit when the lookup was slower than it.
void log_lookup_time(std::string_view what, double ms, double limit_ms, const std::string& plot_path) {
  // The rounded value is what is compared: with a limit of 5000, 5000.4 ms passes as 5000, while
  // 5000.5 ms becomes 5001 and warns.
  const auto rounded = std::llround(ms);
  if (static_cast<double>(rounded) > limit_ms)
    logger().warning(
        "\t{} took: {} ms. This should be below {} seconds to minimize risk of losing rewards. Filepath: {}", what,
        rounded, std::llround(limit_ms / 1000), plot_path);
  else
    logger().info("\t{} took: {} ms. Filepath: {}", what, rounded, plot_path);
}

// Shared by the workers of a batch, which hold the mutex while they add their result. total_size
// covers good plots only, and a plot cut short by a signal appears nowhere here.
struct Totals {
  std::mutex mutex;
  std::map<int, std::size_t> good_by_k;
  std::uint64_t total_size = 0;
  std::vector<std::string> bad;
};

// Read by several workers at once without a lock, so it must not change once testing starts. num
// is never 0 by then, because check_plots returns first; test_plot divides by it.
struct CheckSettings {
  std::uint64_t first_challenge;
  int num;
  bool parallel_read;
  std::string address_prefix;
};

// Tests one plot on a worker thread. It is good when at least one proof verified and no lookup
// threw; otherwise its path goes to the bad list.
void test_plot(const std::string& plot_path, const PlotInfo& plot, const CheckSettings& settings, Totals& totals) {
  const Prover& prover = *plot.prover;
  const int k = prover.get_size();
  logger().info("Testing plot {} k={}", plot_path, k);
  if (plot.pool_public_key)
    logger().info("\t{:<23} {}", "Pool public key:", to_hex(plot.pool_public_key->to_bytes()));
  else if (plot.pool_contract_puzzle_hash)
    logger().info("\t{:<23} {}", "Pool contract address:",
                  encode_puzzle_hash(*plot.pool_contract_puzzle_hash, settings.address_prefix));
  logger().info("\t{:<23} {}", "Farmer public key:",
                to_hex(parse_plot_info(prover.get_memo()).farmer_public_key.to_bytes()));

  std::size_t total_proofs = 0;
  bool caught_exception = false;
  const bytes32 plot_id = prover.get_id();
  // Covers num consecutive challenges from the first: a start of 100 with 30 challenges runs from
  // 100 to 129.
  for (std::uint64_t n = settings.first_challenge;
       n < settings.first_challenge + static_cast<std::uint64_t>(settings.num); ++n) {
    // The flag stays set for the rest of the check, so plots of later batches also return here on
    // their first pass. Returning skips the tally, leaving a half-tested plot neither good nor
    // bad.
    if (const int signal = g_interrupt.load(); signal != 0) {
      if (signal == SIGINT)
        logger().info("Interrupted, closing");
      else
        logger().info("System is shutting down.");
      return;
    }
    const bytes32 challenge = challenge_of(n);
    auto quality_start = std::chrono::steady_clock::now();
    std::vector<bytes32> qualities;
    try {
      qualities = prover.get_qualities_for_challenge(challenge);
    } catch (const std::exception& e) {
      // The message text is all that tells this case apart. A proof dropped by compression is no
      // failure of the plot: the challenge simply adds no proofs and the next one is tried.
      if (std::string_view(e.what()).find(kNoProofError) != std::string_view::npos) {
        logger().info("Proof dropped due to line point compression. Filepath: {}", plot_path);
        continue;
      }
      logger().error("{}: error in getting challenge qualities for plot {}", e.what(), plot_path);
      caught_exception = true;
      // Any other lookup error ends the test of this plot, unlike an error while proving, which
      // gives up the current challenge and goes on to the next.
      break;
    }
    try {
      for (std::uint32_t i = 0; i < qualities.size(); ++i) {
        // For the first quality this is the time of the whole lookup; for later ones the clock was
        // restarted after the previous proof, so next to nothing is measured. A challenge without
        // qualities logs no time.
        log_lookup_time("Looking up qualities", ms_since(quality_start), kSlowQualityMs, plot_path);
        const auto proof_start = std::chrono::steady_clock::now();
        const Bytes proof = prover.get_full_proof(challenge, i, settings.parallel_read);
        log_lookup_time("Finding proof", ms_since(proof_start), kSlowProofMs, plot_path);

        const auto verified = pos::validate_proof(plot_id, k, challenge, proof);
        // A valid proof is not enough: its quality must also equal the one listed at the same
        // index. A mismatch is left out of the count but does not by itself make the plot bad.
        if (verified && bytes32(*verified) == qualities[i])
          ++total_proofs;
        else
          logger().warning(
              "\tQuality doesn't match with proof. Filepath: {} This can occasionally happen with a compressed "
              "plot.",
              plot_path);
        quality_start = std::chrono::steady_clock::now();
      }
    } catch (const std::exception& e) {
      logger().error("{}: error in proving/verifying for plot {}", e.what(), plot_path);
      caught_exception = true;
    }
  }

  // 27 proofs from 30 challenges give 0.9000. The ratio can pass 1, since one challenge may have
  // several qualities.
  const double ratio = static_cast<double>(total_proofs) / settings.num;
  // Taken after the slow lookups, so workers hold each other up just for the tally and its log
  // line.
  const std::lock_guard guard(totals.mutex);
  if (total_proofs > 0 && !caught_exception) {
    logger().info("\tProofs {} / {}, {:.4f}. Filepath: {}", total_proofs, settings.num, ratio, plot_path);
    ++totals.good_by_k[k];
    totals.total_size += plot.file_size;
  } else {
    logger().error("\tProofs {} / {}, {:.4f} Filepath: {}", total_proofs, settings.num, ratio, plot_path);
    totals.bad.push_back(plot_path);
  }
}

std::vector<bls::G1Element> configured_pool_public_keys(const YAML::Node& config) {
  std::vector<bls::G1Element> out;
  const YAML::Node keys = config["farmer"]["pool_public_keys"];
  // A missing or malformed list means no pool keys rather than an error.
  if (!keys || !keys.IsSequence()) return out;
  for (const YAML::Node& key : keys) out.push_back(bls::G1Element::from_bytes(hexstr_to_bytes(key.as<std::string>())));
  return out;
}

}  // namespace

// Without num the default number of challenges is used; with 0 no plot is opened, and the
// duplicate listing is all that can still happen.
void check_plots(const fs::path& root_path, std::optional<int> num, std::optional<std::uint64_t> challenge_start,
                 const std::optional<std::string>& grep_string, bool list_duplicates, bool debug_show_memo,
                 const ProverFactory& prover_factory) {
  const YAML::Node config = load_config(root_path, kConfigFileName);
  const YAML::Node harvester = config["harvester"];
  CheckSettings settings{challenge_start.value_or(0), kDefaultCheckChallenges,
                         config_get<bool>(harvester, "parallel_read", true),
                         selected_network_address_prefix(config)};
  if (num) {
    settings.num = *num;
    if (*num == 0) {
      logger().info("Not opening plot files");
    } else {
      if (settings.num < kMinCheckChallenges) {
        logger().warning("{} challenges is too low, setting it to the minimum of {}", settings.num,
                         kMinCheckChallenges);
        settings.num = kMinCheckChallenges;
      }
      // Looks at the number after it was raised to the minimum, so a raised one may draw this
      // warning too.
      if (settings.num < kDefaultCheckChallenges)
        logger().warning("Use 30 challenges (our default) for balance of speed and accurate results");
    }
  }

  // Comes before the return for 0 challenges, so duplicates can be listed from file names alone.
  if (list_duplicates) {
    logger().warning("Checking for duplicate Plot IDs");
    logger().info("Plot filenames expected to end with -[64 char plot ID].plot");
    // The files of all directories go into one list, so that copies of a plot in different
    // directories are compared with each other.
    std::vector<fs::path> all_files;
    for (const auto& [directory, files] : get_plot_filenames(root_path))
      all_files.insert(all_files.end(), files.begin(), files.end());
    find_duplicate_plot_IDs(all_files);
  }
  if (settings.num == 0) return;

  PlotsRefreshParameter refresh_parameter;
  refresh_parameter.batch_sleep_milliseconds = uint32(0);
  PlotManager manager(
      root_path,
      [](PlotRefreshEvents event, const PlotRefreshResult& result) {
        logger().info("event: {}, loaded {} plots, {} remaining", plot_refresh_event_name(event), result.loaded.size(),
                      result.remaining);
      },
      grep_string, true, refresh_parameter, PlotManagerDependencies{.prover_factory = &prover_factory});

  // Also the batch size of the test loop below, where a step of 0 would never end; hence at least
  // 1.
  const int decompressers = std::max(1, config_get<int>(harvester, "parallel_decompressers_count", kDefaultDecompressers));
  int decompresser_threads = config_get<int>(harvester, "decompresser_thread_count", 0);
  // 0 stands for half the hardware threads, such as 8 of 16. The result can still be 0, as
  // hardware_concurrency may return 0 when it cannot tell.
  if (decompresser_threads == 0) decompresser_threads = static_cast<int>(std::thread::hardware_concurrency() / 2);
  manager.configure_decompresser(static_cast<std::uint32_t>(decompressers),
                                 static_cast<std::uint32_t>(std::max(0, decompresser_threads)),
                                 config_get<bool>(harvester, "disable_cpu_affinity", false),
                                 config_get<int>(harvester, "max_compression_level_allowed", kDefaultMaxCompressionLevel),
                                 config_get<bool>(harvester, "use_gpu_harvesting", false),
                                 config_get<std::uint32_t>(harvester, "gpu_index", 0),
                                 config_get<bool>(harvester, "enforce_gpu_index", false));
  logger().info("Loading plots in config.yaml using plot_manager loading code (parallel read: {})\n",
                settings.parallel_read);

  std::vector<bls::G1Element> farmer_public_keys;
  for (const auto& [sk, entropy] : keychain::Keychain().get_all_private_keys())
    farmer_public_keys.push_back(wallet::master_sk_to_farmer_sk(sk).get_g1());
  // The keys have to be in place before loading starts, as plots are sorted by them: those with a
  // key not found here are reported at the end.
  manager.set_public_keys(std::move(farmer_public_keys), configured_pool_public_keys(config));
  manager.start_refreshing();
  while (manager.initial_refresh()) std::this_thread::sleep_for(kLoadWaitStep);
  // Refreshing is stopped before the tests, which work on the set of plots loaded by then.
  manager.stop_refreshing();

  Totals totals;
  if (manager.plot_count() > 0) {
    logger().info("Starting to test each plot with {} challenges each\n", settings.num);
    // Installed just for the tests and gone at the end of this block, so a signal while loading or
    // during the summary has its usual effect.
    const InterruptHandlers interrupts;
    // Held until all batches are done, since the provers being used belong to the manager's plots.
    const auto guard = manager.lock();
    // Copied into a vector because the workers pick their plot by index.
    const std::vector<std::pair<std::string, PlotInfo>> plots(manager.plots().begin(), manager.plots().end());
    // With 12 plots and 5 decompressers the batches are 5, 5 and 2. The next batch starts after
    // run_on_threads has returned, so a slow plot holds up those behind it.
    for (std::size_t begin = 0; begin < plots.size(); begin += decompressers) {
      const std::size_t count = std::min<std::size_t>(decompressers, plots.size() - begin);
      run_on_threads(count, static_cast<unsigned>(count), [&](std::size_t i) {
        const auto& [path, plot] = plots[begin + i];
        test_plot(path, plot, settings, totals);
      });
    }
  }

  logger().info("Summary");
  std::size_t total_plots = 0;
  for (const auto& [k, count] : totals.good_by_k) total_plots += count;
  logger().info("Found {} valid plots, total size {:.5f} TiB", total_plots,
                static_cast<double>(totals.total_size) / kBytesPerTiB);
  for (const auto& [k, count] : totals.good_by_k) logger().info("{} plots of size {}", count, k);

  const auto unopenable = manager.failed_to_open_filenames();
  // Plots that failed the test and files that could not be opened are counted together here and
  // listed apart below.
  const std::size_t grand_total_bad = totals.bad.size() + unopenable.size();
  if (grand_total_bad > 0) {
    logger().warning("{} invalid plots found:", grand_total_bad);
    if (!totals.bad.empty()) {
      logger().warning("    {} bad plots:", totals.bad.size());
      for (const std::string& path : totals.bad) logger().warning("{}", path);
    }
    if (!unopenable.empty()) {
      logger().warning("    {} unopenable plots:", unopenable.size());
      for (const auto& [path, time] : unopenable) logger().warning("{}", path);
    }
  }
  const std::size_t missing_keys = manager.no_key_filenames().size();
  if (missing_keys > 0)
    logger().warning(
        "There are {} plots with a farmer or pool public key that is not on this machine. The farmer private key "
        "must be in the keychain in order to farm them, use 'morv keys' to transfer keys. The pool public keys must "
        "be in the config.yaml",
        missing_keys);
  if (debug_show_memo) {
    logger().info("Plot Memos:");
    // The lock from the tests ended with its block, so it is taken anew to walk the plots. Memos
    // are shown for loaded plots whether or not they passed.
    const auto guard = manager.lock();
    for (const auto& [path, plot] : manager.plots()) logger().info("{}: {}", path, to_hex(plot.prover->get_memo()));
  }
}

}  // namespace morv::plotting
