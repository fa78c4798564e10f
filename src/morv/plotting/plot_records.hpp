#pragma once
// The small records the plot manager, the harvester, plot sync and plot
// creation share. Plain values; none has a text form that could show a memo.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/plotting/prover.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/util/streamable.hpp"

namespace morv::plotting {

// How often and in what portions the plot directories are scanned. Kept in
// the configuration as the JSON form under harvester.plots_refresh_parameter.
struct PlotsRefreshParameter {
  uint32 interval_seconds = 120;        // from the end of one cycle to the start of the next
  uint32 retry_invalid_seconds = 1200;  // a file that failed to open is left alone this long
  uint32 batch_size = 300;              // files per batch (and items per plot-sync message)
  uint32 batch_sleep_milliseconds = 1;  // pause between two batches
  MORV_STREAMABLE(PlotsRefreshParameter, interval_seconds, retry_invalid_seconds, batch_size,
                  batch_sleep_milliseconds)
  MORV_FIELD_DEFAULTS(interval_seconds, retry_invalid_seconds, batch_size, batch_sleep_milliseconds)
};

enum class PlotRefreshEvents : int {
  started = 0,          // `remaining` holds the number of plot files of the cycle
  batch_processed = 1,  // loaded, removed and processed of one batch
  done = 2,             // the totals of the cycle
};

// "started", "batch_processed", "done".
std::string_view plot_refresh_event_name(PlotRefreshEvents event);

enum class HarvestingMode : std::uint8_t {
  CPU = 1,
  GPU = 2,
};

// One loaded plot.
struct PlotInfo {
  ProverPtr prover;
  std::optional<bls::G1Element> pool_public_key;  // exactly one of these two
  std::optional<bytes32> pool_contract_puzzle_hash;
  bls::G1Element plot_public_key;
  std::uint64_t file_size = 0;  // bytes, when loaded
  double time_modified = 0;     // Unix seconds, when loaded
};

struct PlotRefreshResult {
  std::vector<PlotInfo> loaded;      // newly loaded plots only
  std::vector<std::string> removed;  // paths of plots no longer there
  std::size_t processed = 0;         // files handled
  std::size_t remaining = 0;         // files still to handle after this batch
  double duration = 0;               // seconds
};

// Arguments of the in-process plotter, with the command line's defaults.
struct Params {
  int size = 32;  // k
  int num = 1;    // plots to make
  std::uint32_t buffer = 3389;  // MB
  std::uint32_t num_threads = 2;
  std::uint32_t buckets = 128;
  std::filesystem::path tmp_dir = ".";
  std::optional<std::filesystem::path> tmp2_dir;  // tmp_dir when absent
  std::filesystem::path final_dir = ".";
  std::optional<std::string> plotid;  // hex of 32 bytes: replaces the plot id (debugging)
  std::optional<std::string> memo;    // hex: replaces the memo (debugging)
  bool nobitfield = false;
  std::uint64_t stripe_size = 65536;
};

}  // namespace morv::plotting

namespace morv {
MORV_STREAMABLE_EXTERN(plotting::PlotsRefreshParameter)
}  // namespace morv
