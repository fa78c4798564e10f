/*
 * Makes plot files one after another and records which were written and which were already there.
 * The command entry checks the size first, asks for the keys only after that, runs the plotting
 * loop and then registers the final directory. In the loop a master key and the farmer key give
 * the plot's public key; this and the pool target give the plot id and the memo, and the id goes
 * into the file name. One plotter then receives all of it for each plot that has no file yet.
 */
#include "morv/plotting/create_plots.hpp"

#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "morv/consensus/proof_of_space.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/plotting/plot_files.hpp"
#include "morv/plotting/plot_memo.hpp"
#include "morv/pos/disk_plotter.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/log.hpp"

namespace morv::plotting {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger log("morv.plotting.create_plots");
  return log;
}

// RAND_bytes reports success only as 1; its failure values are 0 and -1, so the result is compared
// with 1 and not tested for truth. A failure throws before the seed can become a key.
bls::PrivateKey fresh_master_key() {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    throw std::runtime_error("no random bytes available for a plot key");
  return bls::AugSchemeMPL::key_gen(seed);
}

// Uses localtime_r because it fills the caller's buffer instead of one shared by the whole
// process. The optional return type lets the call stand beside std::nullopt in the conditional
// expression that builds the file name.
std::optional<std::tm> local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm out{};
  if (::localtime_r(&now, &out) == nullptr) throw std::runtime_error("cannot read the local time");
  return out;
}

// Creates `dir` with its parents; true when it did not exist before.
bool create_directory_if_missing(const fs::path& dir) {
  if (fs::exists(dir)) return false;
  fs::create_directories(dir);
  return true;
}

// The error_code form keeps a failed removal from throwing once the plots are done. A directory
// that is already gone sets no error, so it causes no warning.
void remove_created_directory(const fs::path& dir, std::string_view which) {
  std::error_code ec;
  fs::remove(dir, ec);  // only an empty directory goes
  if (ec) logger().info("warning: did not remove {} temporary folder {}, it may not be empty.", which, dir.string());
}

}  // namespace

CreatedPlots create_plots(const Params& params, const PlotKeys& keys, bool use_datetime,
                          const std::optional<std::vector<bls::PrivateKey>>& plot_master_keys,
                          std::ostream* plotter_output) {
  const fs::path tmp_dir = params.tmp_dir;
  const fs::path tmp2_dir = params.tmp2_dir.value_or(params.tmp_dir);
  const std::optional<bytes32> contract_ph = keys.pool_contract_puzzle_hash();
  // Together the two checks leave exactly one pool target set. The branches below rely on this
  // when they dereference the pool public key without another test.
  if (contract_ph && keys.pool_public_key) throw ValueError("Choose one of pool_contract_address and pool_public_key");
  if (!contract_ph && !keys.pool_public_key)
    throw ValueError("a plot needs a pool public key or a pool contract address");
  // Checked before anything is created, because the loop indexes the key list without a bounds
  // check.
  if (plot_master_keys && plot_master_keys->size() != static_cast<std::size_t>(params.num))
    throw ValueError("expected " + std::to_string(params.num) + " plot keys, got " +
                     std::to_string(plot_master_keys->size()));

  if (keys.pool_public_key)
    logger().info("Creating {} plots of size {}, pool public key:  {} farmer public key: {}", params.num,
                  params.size, to_hex(keys.pool_public_key->to_bytes()), to_hex(keys.farmer_public_key.to_bytes()));
  else
    logger().info("Creating {} plots of size {}, pool contract address:  {} farmer public key: {}", params.num,
                  params.size, *keys.pool_contract_address, to_hex(keys.farmer_public_key.to_bytes()));

  // The flags remember which directories this call made, since only those may be removed at the
  // end. When tmp2_dir is absent both paths are the same: the first call creates it and returns
  // true, the second finds it and returns false, so it is removed once.
  const bool tmp_dir_created = create_directory_if_missing(tmp_dir);
  const bool tmp2_dir_created = create_directory_if_missing(tmp2_dir);
  fs::create_directories(params.final_dir);

  CreatedPlots result;
  // Keeps the names in the order of making for the summary; the result's maps are sorted by plot
  // id.
  std::vector<std::string> created_names;
  // One plotter for all plots: it keeps its working memory between them.
  pos::DiskPlotter plotter(plotter_output != nullptr ? *plotter_output : std::cout);
  for (int i = 0; i < params.num; ++i) {
    // The key is chosen by the plot's number, so a plot skipped because its file exists still uses
    // up its key and the later plots keep theirs.
    const bls::PrivateKey sk = plot_master_keys ? (*plot_master_keys)[i] : fresh_master_key();
    const bls::G1Element plot_public_key = plot_public_key_for(sk, keys.farmer_public_key, contract_ph.has_value());

    bytes32 plot_id;
    Bytes memo;
    if (contract_ph) {
      plot_id = calculate_plot_id_ph(*contract_ph, plot_public_key);
      memo = stream_plot_info_ph(*contract_ph, keys.farmer_public_key, sk);
    } else {
      plot_id = calculate_plot_id_pk(*keys.pool_public_key, plot_public_key);
      memo = stream_plot_info_pk(*keys.pool_public_key, keys.farmer_public_key, sk);
    }
    // The override must come before the file name is built, so that the name carries the id that
    // is really plotted. It applies on every pass of the loop, and it leaves the memo as derived
    // unless that is overridden too.
    if (params.plotid) {
      logger().info("Debug plot ID: {}", *params.plotid);
      plot_id = bytes32::from_hexstr(*params.plotid);
    }
    if (params.memo) {
      memo = hexstr_to_bytes(*params.memo);
      // The memo holds a private key: its size only.
      logger().info("Debug memo: {} bytes", memo.size());
    }

    const std::string filename =
        plot_filename(params.size, plot_id, use_datetime ? local_time_now() : std::nullopt);
    const fs::path full_path = params.final_dir / filename;
    if (fs::exists(full_path)) {
      logger().info("Plot {} already exists", filename);
      result.existing.emplace(plot_id, full_path);
      continue;
    }
    logger().info("Starting plot {}/{}", i + 1, params.num);
    plotter.create_plot_disk(tmp_dir.string(), tmp2_dir.string(), params.final_dir.string(), filename, params.size,
                             memo, plot_id, params.buffer, params.buckets, params.stripe_size, params.num_threads,
                             params.nobitfield);
    // Reached only when the plotter has returned without an exception, so a failed plot is never
    // listed as created.
    result.created.emplace(plot_id, full_path);
    created_names.push_back(filename);
  }

  logger().info("Summary:");
  if (tmp_dir_created) remove_created_directory(tmp_dir, "primary");
  if (tmp2_dir_created) remove_created_directory(tmp2_dir, "secondary");
  logger().info("Created a total of {} new plots", created_names.size());
  for (const std::string& name : created_names) logger().info("{}", name);
  return result;
}

// Only a ValueError from the size check becomes status 1. Exceptions from resolving the keys or
// from plotting pass through to the caller.
int create_plots_command(const fs::path& root, const Params& params, bool override_k, bool exclude_final_dir,
                         const std::function<PlotKeys()>& resolve_keys, std::ostream& out) {
  try {
    validate_plot_size(root, params.size, override_k);
  } catch (const ValueError& e) {
    out << e.what() << std::endl;
    return 1;
  }
  const PlotKeys keys = resolve_keys();
  create_plots(params, keys, true, std::nullopt, &out);
  if (!exclude_final_dir) {
    // A second run into the same final directory is refused here as already added. The plots exist
    // by then, so the text is printed and the status stays 0.
    try {
      add_plot_directory(root, params.final_dir.string());
    } catch (const ValueError& e) {
      out << e.what() << std::endl;
    }
  }
  return 0;
}

}  // namespace morv::plotting
