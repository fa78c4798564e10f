#pragma once
// BlockTools: the deterministic block generator. It produces valid chains of
// full blocks in process, without farmer, harvester or timelord: it owns a
// root with its configuration, farming keys, a directory of small plots and
// a plot manager, and computes every signage point, proof of space, VDF and
// signature itself (block assembly: block_assembly.hpp). Given the same
// keys, plots, seed and timestamps it produces the same bytes.
//
// Keys and plots are given to it: setup_keys takes the master keys, and
// setup_plots makes plots once per plot directory (deterministic names, so
// later runs and other instances reuse them). The simulator farms with the
// user's keys; test-only keys live with the tests.
//
// Not thread-safe: one owner, which calls get_consecutive_blocks and the
// signing callbacks on one thread. CPU-bound and blocking throughout.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/consensus/block_creation.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/simulator/block_assembly.hpp"
#include "morv/simulator/wallet_tool.hpp"
#include "morv/types/blockchain_format/block_generator.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/json.hpp"

namespace morv::plotting {
class PlotManager;
}
namespace morv::keychain {
class Keychain;
}
namespace morv {
class TlsContext;
}

namespace morv::simulator {

// Plot size of the plots BlockTools makes unless told otherwise: 18, the
// smallest the proof-of-space library makes.
inline constexpr int kDefaultPlotSize = 18;

// The master keys BlockTools farms and signs with.
struct FarmingKeys {
  bls::PrivateKey farmer_master_sk;
  bls::PrivateKey pool_master_sk;
  // Every master key whose plots it signs for; the first one's farmer key
  // signs for every plot.
  std::vector<bls::PrivateKey> all_sks;
};

// The keys of a keychain: farmer and pool master keys by fingerprint, and
// as all_sks every key of the keychain (`all_keychain_keys`, automated
// tests) or the farmer master key alone. Throws ValueError for a
// fingerprint the keychain does not hold.
FarmingKeys farming_keys_from_keychain(keychain::Keychain& keychain, std::uint32_t farmer_fingerprint,
                                       std::uint32_t pool_fingerprint, bool all_keychain_keys);

struct BlockToolsSettings {
  std::optional<Json> const_dict;  // constant overrides, applied last
  // Dotted configuration keys set and saved at construction.
  std::map<std::string, YAML::Node> config_overrides;
  bool automated_testing = true;
  std::string plot_dir_name = "test-plots";
  // The plot directory; when absent get_plot_dir(plot_dir_name) in
  // automated mode, else get_plot_dir_for_root(root, plot_dir_name, false).
  std::optional<std::filesystem::path> plot_dir;
  const async::Clock* clock = nullptr;  // the system clock when null
};

// The directory of plots named `name` ("test-plots", "simulator/plots"),
// beside the default root's directory: the parent of the default root;
// outside automated mode, when that directory's own name is the first
// component of `name`, the directory above it. In automated mode it is
// created unless the environment variable CI is set, when a missing
// directory is an error naming it.
std::filesystem::path get_plot_dir(const std::string& name = "test-plots", bool automated_testing = true);
// get_plot_dir beside `root` instead of the default root. Block tools
// outside automated mode take their plots from here (and only plots below
// it), so a program finds the plots of the root it runs on.
std::filesystem::path get_plot_dir_for_root(const std::filesystem::path& root, const std::string& name,
                                            bool automated_testing);
std::filesystem::path get_plot_tmp_dir(const std::string& name = "test-plots", bool automated_testing = true);

struct NewPlotResult {
  bytes32 plot_id;
  bool new_plot;  // written by this call, not found on disk
};

struct NewPlotOptions {
  std::optional<bytes32> pool_contract_puzzle_hash;
  std::optional<std::filesystem::path> path;  // the plot directory when absent
  std::optional<std::filesystem::path> tmp_dir;
  // Keys of the plot; the farmer key with the pool key (or contract) when absent.
  std::optional<std::pair<bls::G1Element, bls::G1Element>> plot_keys;  // farmer key, pool key
  bool exclude_plots = false;  // not expected to be loaded
  int plot_size = kDefaultPlotSize;
  bool bitfield = true;
};

// What get_consecutive_blocks makes; defaults as documented per field.
struct BlockGenerationOptions {
  std::optional<bytes32> farmer_reward_puzzle_hash;  // farmer_ph
  // The pool reward target; when set, proofs of pool-contract plots are not used.
  std::optional<bytes32> pool_reward_puzzle_hash;
  // Carried by the first new transaction block.
  std::optional<SpendBundle> transaction_data;
  Bytes seed;  // varies the proofs chosen and the foliage's extension data
  // Seconds from the last transaction block's timestamp to the next:
  // SUB_SLOT_TIME_TARGET / SLOT_BLOCKS_TARGET when absent.
  std::optional<double> time_per_block;
  bool force_overflow = false;  // only overflow blocks (the genesis block too)
  std::size_t skip_slots = 0;   // empty sub-slots finished before the first new block
  bool guarantee_transaction_block = false;  // every new block is a transaction block
  bool keep_going_until_tx_block = false;    // after num_blocks, on until one transaction block
  // The VDF proofs recomputed from the default element and marked normalized.
  bool normalized_to_identity_cc_eos = false;
  bool normalized_to_identity_icc_eos = false;
  bool normalized_to_identity_cc_sp = false;
  bool normalized_to_identity_cc_ip = false;
  bool current_time = false;  // timestamps no earlier than the clock's present
  // The first generator compressed against this template, or referencing
  // these heights.
  std::variant<std::monostate, CompressorArg, std::vector<uint32>> previous_generator;
  std::optional<std::uint64_t> genesis_timestamp;  // the clock's present second when absent
  std::optional<bytes32> force_plot_id;            // only this plot's proofs; not for genesis
  bool use_timestamp_residual = false;             // carry fractional seconds from block to block
};

class BlockTools {
 public:
  // Loads the configuration of `root_path` (which must hold one), applies
  // and saves the settings' overrides, applies the selected network's
  // constant overrides and then `const_dict` to `constants`, and makes the
  // plot directory with its "tmp" subdirectory.
  BlockTools(ConsensusConstants constants, std::filesystem::path root_path, BlockToolsSettings settings = {});
  ~BlockTools();
  BlockTools(const BlockTools&) = delete;
  BlockTools& operator=(const BlockTools&) = delete;

  const ConsensusConstants& constants() const { return constants_; }
  const std::filesystem::path& root_path() const { return root_path_; }
  bool automated_testing() const { return automated_testing_; }
  // A deep copy of the configuration.
  YAML::Node config() const;
  // Adopts and saves `new_config`, applying its selected network's constant
  // overrides to the current constants.
  void change_config(const YAML::Node& new_config);
  // A dialing TLS context for the daemon of this root: the private CA
  // (private_ssl_ca) and the daemon's private pair (daemon_ssl).
  std::shared_ptr<TlsContext> get_daemon_ssl_context() const;

  // ---- Keys ----
  // Derives the farmer and pool keys and the reward puzzle hashes (the
  // wallet keys of index 0, or `reward_ph` for both) and gives the plot
  // manager the public keys. Throws ValueError "Keys not generated. Run
  // `morv keys generate`" when all_sks is empty.
  void setup_keys(FarmingKeys keys, std::optional<bytes32> reward_ph = std::nullopt);
  const bls::PrivateKey& farmer_master_sk() const;
  const bls::PrivateKey& pool_master_sk() const;
  const bls::G1Element& farmer_pk() const { return farmer_pk_; }
  const bls::G1Element& pool_pk() const { return pool_pk_; }
  const bytes32& farmer_ph() const { return farmer_ph_; }
  const bytes32& pool_ph() const { return pool_ph_; }
  const std::vector<bls::PrivateKey>& all_sks() const;

  // ---- Plots ----
  // Adds the plot directory to the harvester's plot directories, makes the
  // plots (pool-key plots, pool-contract plots paying pool_ph, and plots of
  // unknown keys in "not_in_keychain") and loads them. True when every plot
  // already existed. Only once, before any other plot was requested.
  bool setup_plots(int num_og_plots = 15, int num_pool_plots = 5, int num_non_keychain_plots = 3,
                   int plot_size = kDefaultPlotSize, bool bitfield = true);
  // One plot whose master key is key_gen(SHA-256(the number of plots
  // requested so far, 2 bytes big-endian)): the same plot on every run.
  NewPlotResult new_plot(const NewPlotOptions& options = {});
  // Loads what the plot directories hold; every expected plot must load.
  void refresh_plots();
  // Deletes an expected plot's file and refreshes.
  void delete_plot(const bytes32& plot_id);
  void add_plot_directory(const std::filesystem::path& path);
  const std::filesystem::path& plot_dir() const { return plot_dir_; }
  std::filesystem::path temp_dir() const { return plot_dir_ / "tmp"; }
  const std::map<bytes32, std::filesystem::path>& expected_plots() const { return expected_plots_; }
  plotting::PlotManager& plot_manager() { return *plot_manager_; }

  // ---- Signing ----
  // The plot key's signature: local, farmer and (for a pool-contract plot)
  // taproot shares aggregated. Throws ValueError "Do not have key {plot_pk}".
  bls::G2Element get_plot_signature(const bytes32& message, const bls::G1Element& plot_pk);
  // None without a pool key; throws ValueError "Do not have key {pool_pk}".
  std::optional<bls::G2Element> get_pool_key_signature(const PoolTarget& pool_target,
                                                       const std::optional<bls::G1Element>& pool_pk) const;
  PlotSignatureFn plot_signer();
  PoolSignatureFn pool_signer() const;
  WalletTool get_farmer_wallet_tool() const;
  WalletTool get_pool_wallet_tool() const;

  // ---- Blocks ----
  // The input list followed by `num_blocks` new blocks (more with
  // keep_going_until_tx_block). Pass the input by move to spare a copy; a
  // chain extended call after call is continued from a cache of its
  // records. Throws std::invalid_argument for num_blocks 0 or a forced plot
  // id without input.
  std::vector<FullBlock> get_consecutive_blocks(std::size_t num_blocks, std::vector<FullBlock> block_list = {},
                                                const BlockGenerationOptions& options = {});
  FullBlock create_genesis_block(const ConsensusConstants& constants, ByteSpan seed = {},
                                 std::optional<std::uint64_t> timestamp = std::nullopt, bool force_overflow = false,
                                 std::size_t skip_slots = 0);
  // The proofs of the loaded plots (only the forced one's when given) that
  // pass the plot filter and whose required iterations are below one
  // signage-point interval. The seed decides whether one proof is dropped
  // (one time in ten), the same way at every call.
  std::vector<std::pair<uint64, ProofOfSpace>> get_pospaces_for_challenge(
      const ConsensusConstants& constants, const bytes32& challenge_hash, const bytes32& signage_point,
      ByteSpan seed, uint64 difficulty, uint64 sub_slot_iters,
      const std::optional<bytes32>& force_plot_id = std::nullopt);

 private:
  struct Impl;

  ConsensusConstants constants_;
  std::filesystem::path root_path_;
  const async::Clock& clock_;
  bool automated_testing_;
  YAML::Node config_;
  std::filesystem::path plot_dir_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<plotting::PlotManager> plot_manager_;
  bls::G1Element farmer_pk_, pool_pk_;
  bytes32 farmer_ph_, pool_ph_;
  std::map<bytes32, std::filesystem::path> expected_plots_;
  std::uint16_t created_plots_ = 0;
  double time_residual_ = 0.0;
};

}  // namespace morv::simulator
