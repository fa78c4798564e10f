/*
 * Farms chains of blocks in one process: it makes plots, looks up proofs of space in them, signs
 * with the farming keys and proves the VDFs that real timelords would supply. Calls build on each
 * other: the constructor settles config, constants and plot directory, setup_keys derives keys and
 * reward targets, setup_plots makes and loads plots, and block generation then draws on the loaded
 * plots. Generation walks sub-slot by sub-slot and signage point by signage point, turning
 * eligible proofs into blocks until the requested number is reached. The plot manager, the record
 * of expected plots and the last returned chain are shared between calls, so a later call can
 * continue a chain without loading it again.
 */
#include "morv/simulator/block_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/plotting/create_plots.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/plotting/plot_manager.hpp"
#include "morv/plotting/plot_memo.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/lockfile.hpp"
#include "morv/util/log.hpp"
#include "morv/util/mt19937.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::simulator {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger l("morv.simulator.block_tools");
  return l;
}

// Proofs are dropped this often (one time in `kDropOneIn`), to vary chains by seed.
constexpr std::uint32_t kDropOneIn = 10;
// A refresh report that took longer than this fails the refresh check.
constexpr double kMaxRefreshReportSeconds = 15;

// Handed out by reference to a static because get_consecutive_blocks keeps its address as the
// starting point of a VDF; a temporary would leave that pointer dangling.
const ClassgroupElement& default_element() {
  static const ClassgroupElement e = ClassgroupElement::get_default_element();
  return e;
}

// The one pseudo-random generator of generated chains: MT19937 keyed by the
// seed's bytes as little-endian 32-bit words (as the foliage's extension
// data is), with our own exact mappings, so that a seed draws the same
// numbers with every standard library.
class SeededRandom {
 public:
  // Packs four seed bytes into a word, lowest byte first, and pads the last word with zeros. The
  // bytes 01 02 03 04 05 become the words 0x04030201 and 0x00000005.
  explicit SeededRandom(ByteSpan seed) {
    std::vector<std::uint32_t> key((seed.size() + 3) / 4, 0);
    for (std::size_t i = 0; i < seed.size(); ++i) key[i / 4] |= std::uint32_t{seed[i]} << (8 * (i % 4));
    gen_ = mt19937_from_key(key);
  }
  // A multiple of 2^-53 in [0, 1).
  double uniform() {
    // The two draws are separate statements so that their order is fixed. The first gives 27 bits
    // and the second 26. Multiplying by 2^26 places the first above the second, which makes a
    // 53-bit integer; dividing by 2^53 is then exact and stays below 1.
    const std::uint32_t a = gen_() >> 5;
    const std::uint32_t b = gen_() >> 6;
    return (a * 67108864.0 + b) / 9007199254740992.0;
  }
  // Uniform in [0, n), n >= 1: draws past the last whole multiple of n are
  // drawn again.
  std::uint32_t below(std::uint32_t n) {
    // Needs 64 bits, as 2^32 itself does not fit in 32. For n = 3 the remainder of 2^32 is 1, so
    // the limit is 4294967295 and just that one draw is rejected; without the rejection, 0 would
    // come up once more often than 1 or 2. With n = 0 the remainder would divide by zero.
    const std::uint64_t range = std::uint64_t{1} << 32;
    const std::uint64_t limit = range - range % n;
    std::uint64_t draw;
    do {
      draw = gen_();
    } while (draw >= limit);
    return static_cast<std::uint32_t>(draw % n);
  }

 private:
  std::mt19937 gen_;
};

// High byte first, so 258 gives {1, 2}. new_plot hashes these bytes into a plot's master key, so
// another byte order would give different plots.
std::array<std::uint8_t, 2> two_bytes(std::uint16_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Finds the constants that the config overrides for the selected network. The nodes are read
// through const references, so looking up an absent key does not add it to the config. A config
// without `selected_network` throws in the conversion to a string.
YAML::Node network_constant_overrides(const YAML::Node& config) {
  const std::string network = config["selected_network"].as<std::string>();
  const YAML::Node constants = config["network_overrides"]["constants"];
  if (!constants || !constants.IsMap()) return YAML::Node();
  return constants[network];
}

}  // namespace

// ---- Keys, plots and the chain cache ----

// What a loaded plot signs with: its local key, and the taproot key of a
// pool-contract plot.
struct PlotSigningKeys {
  bls::PrivateKey local_sk;
  std::optional<bls::PrivateKey> taproot_sk;
};

// Lives behind a pointer so that its address stays fixed: the plot manager's callback keeps a raw
// pointer to it. The key fields are replaced together by setup_keys.
struct BlockTools::Impl {
  std::optional<FarmingKeys> keys;
  std::optional<bls::PrivateKey> farmer_sk;  // of the first of all_sks
  // Searched one by one when a pool target is signed. The public key is stored beside the secret
  // one so that the search does not derive it again.
  std::vector<std::pair<bls::G1Element, bls::PrivateKey>> pool_sks;  // pool key of each of all_sks
  // Filled by get_plot_signature when a plot first signs. Cleared by setup_keys, as entries are
  // checked against the farmer key of that time, and by refresh_plots, as the loaded plots may
  // have changed.
  std::unordered_map<bls::G1Element, PlotSigningKeys> plot_signing_keys;  // by plot key, of loaded plots

  // The last chain returned, to continue from.
  std::optional<bytes32> cache_last;
  // Set and emptied together with `cache_last`, which tells whether a given block list ends where
  // this chain does.
  std::optional<LoadedBlocks> cache;

  // The refresh check's running totals and its first failure.
  std::mutex refresh_mutex;
  // Sums over the batches of one refresh cycle, set back to zero when a cycle starts and compared
  // with the manager's own totals when it is done. Guarded by `refresh_mutex`.
  std::size_t refresh_loaded = 0, refresh_processed = 0;
  double refresh_duration = 0;
  std::optional<std::string> refresh_failure;
};

// Collects the master keys for setup_keys. A fingerprint that the keychain does not hold raises
// ValueError, so a returned value always has both a farmer and a pool master key.
FarmingKeys farming_keys_from_keychain(keychain::Keychain& keychain, std::uint32_t farmer_fingerprint,
                                       std::uint32_t pool_fingerprint, bool all_keychain_keys) {
  auto key = [&](std::uint32_t fingerprint) {
    auto found = keychain.get_private_key_by_fingerprint(fingerprint);
    if (!found) throw ValueError(fmt::format("No key with fingerprint {}", fingerprint));
    return found->first;
  };
  FarmingKeys keys{key(farmer_fingerprint), key(pool_fingerprint), {}};
  // The order of `all_sks` matters: setup_keys takes the farmer key that signs blocks from the
  // first entry. With all keychain keys in use, that is the first key the keychain lists.
  if (all_keychain_keys) {
    for (const auto& [sk, entropy] : keychain.get_all_private_keys()) keys.all_sks.push_back(sk);
  } else {
    keys.all_sks.push_back(keys.farmer_master_sk);
  }
  return keys;
}

fs::path get_plot_dir(const std::string& name, bool automated_testing) {
  return get_plot_dir_for_root(default_root_path(), name, automated_testing);
}

// Places the plots beside the root directory, not in it. Outside automated tests, a root already
// inside a directory named like the first part of `name` does not nest it twice: root /x/sim/main
// with name sim/plots gives /x/sim/plots, not /x/sim/sim/plots.
fs::path get_plot_dir_for_root(const fs::path& root, const std::string& name, bool automated_testing) {
  fs::path dir = root.parent_path();
  if (!automated_testing) {
    // Without a separator, find_first_of returns npos and substr then takes the whole name.
    const std::string first = name.substr(0, name.find_first_of("/\\"));
    if (dir.filename() == first) dir = dir.parent_path();
  }
  dir /= name;
  if (automated_testing) {
    // On CI a missing directory is an error instead of being created empty, which would otherwise
    // lead to all plots being made there. A directory that exists passes through to
    // create_directories, which then changes nothing.
    if (std::getenv("CI") != nullptr && !fs::exists(dir)) {
      throw std::runtime_error(fmt::format("plots directory {} not found; it is not made on CI", dir.string()));
    }
    fs::create_directories(dir);
  }
  return dir;
}

fs::path get_plot_tmp_dir(const std::string& name, bool automated_testing) {
  return get_plot_dir(name, automated_testing) / "tmp";
}

// The steps depend on each other: the config must be loaded before the constants it overrides, the
// plot directory must be known before the match string made from it, and the manager comes last
// because it takes both the string and the callback.
BlockTools::BlockTools(ConsensusConstants constants, fs::path root_path, BlockToolsSettings settings)
    : constants_(std::move(constants)),
      root_path_(std::move(root_path)),
      clock_(settings.clock != nullptr ? *settings.clock : async::system_clock()),
      automated_testing_(settings.automated_testing),
      impl_(std::make_unique<Impl>()) {
  {
    // The block keeps the locked config alive over both the load and the save, so the overrides
    // are written back to the same state that was read. Without overrides the file is left
    // untouched.
    LockedConfig locked = lock_and_load_config(root_path_, kConfigFileName);
    config_ = settings.config_overrides.empty() ? locked.config
                                                : override_config(locked.config, settings.config_overrides);
    if (!settings.config_overrides.empty()) save_config(root_path_, kConfigFileName, config_);
  }
  // Overrides apply in order of rising priority: the given constants, then the config's network
  // section, then `const_dict`. Where the last two name the same constant, `const_dict` wins.
  constants_ = constants_.replace_str_to_bytes(network_constant_overrides(config_), log());
  if (settings.const_dict) constants_ = constants_.replace(*settings.const_dict);

  if (settings.plot_dir) {
    plot_dir_ = *settings.plot_dir;
  } else if (automated_testing_) {
    plot_dir_ = get_plot_dir(settings.plot_dir_name, true);
  } else {
    plot_dir_ = get_plot_dir_for_root(root_path_, settings.plot_dir_name, false);
  }
  // Creates the plot directory too, since create_directories also makes missing parents.
  fs::create_directories(plot_dir_ / "tmp");

  // Outside automated tests only plots below this directory are loaded (its
  // whole path: a directory given outside the root's parent counts too).
  std::optional<std::string> match_str;
  if (!automated_testing_) {
    // Appending an empty path adds a trailing separator. The string then ends in "plots/", which a
    // sibling directory such as "plots2" does not contain.
    match_str = (plotting::resolve_plot_directory(plot_dir_) / "").string();
  }
  plotting::PlotsRefreshParameter refresh;
  // Just a starting value: refresh_plots sets another batch size before it runs a cycle.
  refresh.batch_size = uint32(2);
  Impl* impl = impl_.get();
  // Follows a refresh cycle through its events: `started` zeroes the sums, each batch adds to
  // them, and `done` compares them with the cycle's totals. It captures `this`, so the object must
  // stay at its address for as long as the manager can call back.
  auto check = [impl, this](plotting::PlotRefreshEvents event, const plotting::PlotRefreshResult& r) {
    const std::lock_guard guard(impl->refresh_mutex);
    // Keeps the first failure and throws it. Later failures in the same cycle repeat the first
    // text, which is closest to the cause. The stored copy lets refresh_plots report the failure
    // after the cycle even if the exception ends inside it.
    auto fail = [&](std::string what) {
      if (!impl->refresh_failure) impl->refresh_failure = std::move(what);
      throw std::runtime_error(*impl->refresh_failure);
    };
    if (r.duration >= kMaxRefreshReportSeconds) fail(fmt::format("a plot refresh report took {} s", r.duration));
    switch (event) {
      // Leaves `refresh_failure` alone: refresh_plots clears it before the cycle, and clearing it
      // here could lose a failure already recorded.
      case plotting::PlotRefreshEvents::started:
        impl->refresh_loaded = impl->refresh_processed = 0;
        impl->refresh_duration = 0;
        break;
      case plotting::PlotRefreshEvents::batch_processed:
        impl->refresh_loaded += r.loaded.size();
        impl->refresh_processed += r.processed;
        impl->refresh_duration += r.duration;
        // Files done and files left must together cover the expected plots. With 5 expected and 3
        // processed, 2 remaining passes and 1 fails. More than expected is accepted, as the
        // directories may hold other plot files. The sums above must be updated first, or this
        // batch would be missing from the check.
        if (r.remaining + impl->refresh_processed < expected_plots_.size()) {
          fail(fmt::format("{} plot files remain after {} processed, {} expected", r.remaining,
                           impl->refresh_processed, expected_plots_.size()));
        }
        // Reads the manager's present parameter, not the local `refresh`, because refresh_plots
        // changes the size later. `plot_manager_` is assigned after this lambda is built, so no
        // batch may arrive before the constructor has finished.
        if (r.loaded.size() > plot_manager_->refresh_parameter().batch_size) {
          fail(fmt::format("{} plots loaded in one batch", r.loaded.size()));
        }
        break;
      // This event carries the whole cycle's totals: after batches that loaded 3 and 2 plots it
      // must list 5 loaded, and nothing may remain.
      case plotting::PlotRefreshEvents::done:
        // (Removals are reported in the totals only.)
        if (r.loaded.size() != impl->refresh_loaded || r.processed != impl->refresh_processed || r.remaining != 0) {
          fail("the plot refresh totals do not add up");
        }
        break;
    }
  };
  plot_manager_ = std::make_unique<plotting::PlotManager>(root_path_, check, match_str, false, refresh);
}

// Defaulted here, where Impl is a complete type, because destroying the unique_ptr that holds it
// needs the full definition.
BlockTools::~BlockTools() = default;

// A YAML node is a handle to shared data, so a plain copy would let the caller edit this object's
// config. The clone prevents that, and change_config clones its input for the same reason.
YAML::Node BlockTools::config() const { return YAML::Clone(config_); }

void BlockTools::change_config(const YAML::Node& new_config) {
  config_ = YAML::Clone(new_config);
  // Overrides go on top of the present constants, not the ones given at construction. A constant
  // set by an earlier config therefore keeps its value unless the new one names it, and an
  // override here replaces a value that came from `const_dict`.
  constants_ = constants_.replace_str_to_bytes(network_constant_overrides(config_), log());
  const Lockfile lock = lock_config(root_path_, kConfigFileName);
  save_config(root_path_, kConfigFileName, config_);
}

std::shared_ptr<TlsContext> BlockTools::get_daemon_ssl_context() const {
  // Paths in the config are relative to the root directory, so each is resolved against it before
  // use.
  auto path = [&](const char* section, const char* key) {
    return path_from_root(root_path_, config_[section][key].as<std::string>());
  };
  return ssl_context_for_client(path("private_ssl_ca", "crt"), path("private_ssl_ca", "key"),
                                     path("daemon_ssl", "private_crt"), path("daemon_ssl", "private_key"));
}

// ---- Keys ----

void BlockTools::setup_keys(FarmingKeys keys, std::optional<bytes32> reward_ph) {
  // The code below takes the first of `all_sks`, so an empty list is refused before any state
  // changes.
  if (keys.all_sks.empty()) throw ValueError("Keys not generated. Run `morv keys generate`");
  farmer_pk_ = wallet::master_sk_to_farmer_sk(keys.farmer_master_sk).get_g1();
  pool_pk_ = wallet::master_sk_to_pool_sk(keys.pool_master_sk).get_g1();
  // A given hash receives both the farmer and the pool rewards. Otherwise each goes to the
  // standard puzzle of wallet key 0 of its own master key, which is where the two wallet tools can
  // look for it.
  if (reward_ph) {
    farmer_ph_ = pool_ph_ = *reward_ph;
  } else {
    farmer_ph_ = puzzles::puzzle_hash_for_pk(wallet::master_sk_to_wallet_sk(keys.farmer_master_sk, 0).get_g1());
    pool_ph_ = puzzles::puzzle_hash_for_pk(wallet::master_sk_to_wallet_sk(keys.pool_master_sk, 0).get_g1());
  }
  std::vector<bls::G1Element> farmer_pubkeys, pool_pubkeys;
  // A repeated call replaces the keys instead of adding to them; without this, pool keys of the
  // earlier set could still sign.
  impl_->pool_sks.clear();
  for (const bls::PrivateKey& sk : keys.all_sks) {
    farmer_pubkeys.push_back(wallet::master_sk_to_farmer_sk(sk).get_g1());
    const bls::PrivateKey pool_sk = wallet::master_sk_to_pool_sk(sk);
    pool_pubkeys.push_back(pool_sk.get_g1());
    impl_->pool_sks.emplace_back(pool_sk.get_g1(), pool_sk);
  }
  // Must come before the move below, which empties `keys`.
  impl_->farmer_sk = wallet::master_sk_to_farmer_sk(keys.all_sks.front());
  impl_->keys = std::move(keys);
  // Cached entries were checked against the previous farmer key and may not fit the new one.
  impl_->plot_signing_keys.clear();
  // The manager gets the keys of the whole list, not just the chosen farmer and pool, so that it
  // can recognise plots made for each of them.
  plot_manager_->set_public_keys(std::move(farmer_pubkeys), std::move(pool_pubkeys));
}

// The reference names storage inside Impl that the next setup_keys overwrites, so callers that
// need the key for longer should copy it. The same holds for the two accessors below.
const bls::PrivateKey& BlockTools::farmer_master_sk() const {
  if (!impl_->keys) throw std::logic_error("setup_keys has not run");
  return impl_->keys->farmer_master_sk;
}

const bls::PrivateKey& BlockTools::pool_master_sk() const {
  if (!impl_->keys) throw std::logic_error("setup_keys has not run");
  return impl_->keys->pool_master_sk;
}

const std::vector<bls::PrivateKey>& BlockTools::all_sks() const {
  if (!impl_->keys) throw std::logic_error("setup_keys has not run");
  return impl_->keys->all_sks;
}

WalletTool BlockTools::get_farmer_wallet_tool() const { return WalletTool(constants_, farmer_master_sk()); }
WalletTool BlockTools::get_pool_wallet_tool() const { return WalletTool(constants_, pool_master_sk()); }

// ---- Plots ----

void BlockTools::add_plot_directory(const fs::path& path) { plotting::add_plot_directory(root_path_, path.string()); }

// Makes or finds the requested plots, then loads them. Needs setup_keys first and must run before
// the first new_plot. Returns true when each plot was already on disk, which tells a caller that
// nothing had to be plotted.
bool BlockTools::setup_plots(int num_og_plots, int num_pool_plots, int num_non_keychain_plots, int plot_size,
                             bool bitfield) {
  // Plot keys come from the running plot number, so numbering has to start at 0 here. Only then
  // does a later run with the same arguments ask for the same plots and find their files.
  if (created_plots_ > 0) throw std::logic_error("setup_plots after plots were requested");
  if (!impl_->keys) throw std::logic_error("setup_plots before setup_keys");
  const std::vector<std::string> listed = plotting::get_plot_directories(root_path_);
  const std::string resolved = plotting::resolve_plot_directory(plot_dir_).string();
  if (automated_testing_ || std::find(listed.begin(), listed.end(), resolved) == listed.end()) {
    if (std::find(listed.begin(), listed.end(), resolved) == listed.end()) add_plot_directory(plot_dir_);
  }
  bool all_existed = true;
  {
    // Other instances share the directory: one of them plots at a time.
    const Lockfile lock = Lockfile::acquire(plot_dir_ / "plotting");
    // The order of the three loops fixes which number each plot gets: with 2 plain plots and 1
    // pool plot, the plain ones are 0 and 1 and the pool one is 2. Swapping the loops would pair
    // the numbers with other kinds of plot and miss the files of earlier runs.
    for (int i = 0; i < num_og_plots; ++i) {
      // The right-hand side of `&=` is evaluated each time. Writing it with `&&` would stop making
      // plots after the first new one.
      all_existed &= !new_plot({.plot_size = plot_size, .bitfield = bitfield}).new_plot;
    }
    for (int i = 0; i < num_pool_plots; ++i) {
      all_existed &= !new_plot({.pool_contract_puzzle_hash = pool_ph_, .plot_size = plot_size, .bitfield = bitfield})
                          .new_plot;
    }
    for (int i = 0; i < num_non_keychain_plots; ++i) {
      // These use default-constructed public keys in place of the farmer's and pool's, and lie in
      // a directory of their own. They stay out of `expected_plots_`, so the count check in
      // refresh_plots does not wait for them.
      all_existed &= !new_plot({.path = plot_dir_ / "not_in_keychain",
                                .plot_keys = std::pair(bls::G1Element(), bls::G1Element()),
                                .exclude_plots = true,
                                .plot_size = plot_size,
                                .bitfield = bitfield})
                          .new_plot;
    }
  }
  // Runs after the lock is released, so loading does not hold up other instances. It throws unless
  // the number of loaded plots equals the number expected.
  refresh_plots();
  return all_existed;
}

// Makes one plot, or finds the file of the same plot from an earlier run, and says which. The plot
// is not loaded until refresh_plots runs.
NewPlotResult BlockTools::new_plot(const NewPlotOptions& options) {
  if (!impl_->keys && !options.plot_keys) throw std::logic_error("new_plot before setup_keys");
  const fs::path final_dir = options.path ? *options.path : plot_dir_;
  fs::create_directories(final_dir);
  plotting::Params params;
  params.size = options.plot_size;
  params.num = 1;
  params.buffer = 100;
  params.buckets = 0;
  params.stripe_size = 2000;
  params.num_threads = 0;
  params.tmp_dir = options.tmp_dir ? *options.tmp_dir : temp_dir();
  params.final_dir = final_dir;
  params.nobitfield = !options.bitfield;

  plotting::PlotKeys keys{farmer_pk_, pool_pk_, std::nullopt};
  // An explicit key pair takes precedence over a contract hash. A contract plot has no pool public
  // key and carries the contract's address instead; a plain plot has the farmer's and the pool's
  // keys.
  if (options.plot_keys) {
    keys = {options.plot_keys->first, options.plot_keys->second, std::nullopt};
  } else if (options.pool_contract_puzzle_hash) {
    keys = {farmer_pk_, std::nullopt, encode_puzzle_hash(*options.pool_contract_puzzle_hash, "zunt")};
  }
  // The master key depends on the plot number alone: plot 0 uses the hash of bytes 00 00, plot 1
  // of 00 01 and plot 256 of 01 00. This repeatability is what lets plot files be reused between
  // runs.
  const std::vector<bls::PrivateKey> master_key{bls::AugSchemeMPL::key_gen(sha256(two_bytes(created_plots_)))};
  // Counted before plotting, so a failed attempt still uses up its number.
  ++created_plots_;
  std::ostringstream plotter_output;
  const plotting::CreatedPlots made = plotting::create_plots(params, keys, false, master_key, &plotter_output);
  // One plot was asked for, so exactly one must be named as created or existing. This also makes
  // the begin() below valid.
  if (made.created.size() + made.existing.size() != 1) {
    throw std::runtime_error(fmt::format("plot creation named {} plots", made.created.size() + made.existing.size()));
  }
  const bool created = !made.created.empty();
  const auto& [plot_id, path] = created ? *made.created.begin() : *made.existing.begin();
  // insert_or_assign lets the same plot id be requested twice, keeping the latest path. An
  // excluded plot is left out, as refresh_plots would otherwise expect it among the loaded ones.
  if (!options.exclude_plots) expected_plots_.insert_or_assign(plot_id, path);
  return {plot_id, created};
}

// Loads the plots on disk and checks the result in two ways: the callback follows each batch
// during the cycle, and the final count is compared afterwards. Both too few and too many loaded
// plots are errors.
void BlockTools::refresh_plots() {
  plotting::PlotsRefreshParameter parameter = plot_manager_->refresh_parameter();
  // Varies the batch size with the number of plots. If just the expected files are there, 6 go in
  // batches of 4 and 2, and 7 in batches of 3, 3 and 1, so these cycles also cover a batch that is
  // not full.
  parameter.batch_size = uint32(expected_plots_.size() % 3 == 0 ? 4 : 3);
  plot_manager_->set_refresh_parameter(parameter);
  {
    // The lock must be gone before refresh_cycle starts, because the callback takes the same mutex
    // and it is not recursive.
    const std::lock_guard guard(impl_->refresh_mutex);
    impl_->refresh_failure.reset();
  }
  plot_manager_->refresh_cycle();
  impl_->plot_signing_keys.clear();
  {
    const std::lock_guard guard(impl_->refresh_mutex);
    if (impl_->refresh_failure) throw std::runtime_error("plot refresh: " + *impl_->refresh_failure);
  }
  const std::size_t loaded = plot_manager_->plot_count();
  if (loaded != expected_plots_.size()) {
    throw std::runtime_error(
        fmt::format("plot refresh: {} plots loaded, {} expected", loaded, expected_plots_.size()));
  }
}

void BlockTools::delete_plot(const bytes32& plot_id) {
  const auto it = expected_plots_.find(plot_id);
  if (it == expected_plots_.end()) throw std::invalid_argument(fmt::format("no plot {} was made", plot_id));
  // The file goes first: if removal throws, the plot is still recorded as expected. The refresh
  // afterwards confirms that the manager has dropped it.
  fs::remove(it->second);
  expected_plots_.erase(it);
  refresh_plots();
}

// ---- Signing ----

bls::G2Element BlockTools::get_plot_signature(const bytes32& message, const bls::G1Element& plot_pk) {
  // The plot key is built from a local key in the plot's memo, the farmer key and, for contract
  // plots, a taproot key. Each holder signs the message and the shares are aggregated into one
  // signature. The secret keys are looked up once per plot and then kept.
  if (!impl_->farmer_sk) throw std::logic_error("signing before setup_keys");
  auto it = impl_->plot_signing_keys.find(plot_pk);
  if (it == impl_->plot_signing_keys.end()) {
    std::optional<plotting::PlotMemo> memo;
    {
      // Held just for the search. The memo is parsed into a value of its own, so nothing below
      // refers to the manager's plots once the lock is released.
      const auto lock = plot_manager_->lock();
      for (const auto& [path, info] : plot_manager_->plots()) {
        if (info.plot_public_key == plot_pk) {
          memo = plotting::parse_plot_info(info.prover->get_memo());
          break;
        }
      }
    }
    if (!memo) throw ValueError(fmt::format("Do not have key {}", to_hex(plot_pk.to_bytes())));
    const bls::PrivateKey local_sk = wallet::master_sk_to_local_sk(memo->local_master_sk);
    const bool taproot = memo->pool_contract_puzzle_hash.has_value();
    const bls::G1Element farmer_pk = impl_->farmer_sk->get_g1();
    // Rebuilding the plot key shows whether the plot belongs to this farmer key. A plot made for
    // another one would give shares that do not add up to a signature for `plot_pk`, so it is
    // refused here.
    if (generate_plot_public_key(local_sk.get_g1(), farmer_pk, taproot) != plot_pk) {
      throw ValueError(fmt::format("Do not have key {}", to_hex(plot_pk.to_bytes())));
    }
    PlotSigningKeys keys{local_sk, std::nullopt};
    if (taproot) keys.taproot_sk = generate_taproot_sk(local_sk.get_g1(), farmer_pk);
    // Leaves the iterator on the new entry, so that signing goes the same way for a stored and a
    // fresh key.
    it = impl_->plot_signing_keys.emplace(plot_pk, std::move(keys)).first;
  }
  const ByteSpan m(message.data(), message.size());
  // Each share is made with `plot_pk` prepended to the message instead of the signer's own key.
  // The augmented scheme would otherwise have every signer sign a different message, and the
  // aggregate would not verify against the plot key.
  std::vector<bls::G2Element> shares{bls::AugSchemeMPL::sign(it->second.local_sk, m, plot_pk),
                                     bls::AugSchemeMPL::sign(*impl_->farmer_sk, m, plot_pk)};
  if (it->second.taproot_sk) shares.push_back(bls::AugSchemeMPL::sign(*it->second.taproot_sk, m, plot_pk));
  return bls::AugSchemeMPL::aggregate(shares);
}

std::optional<bls::G2Element> BlockTools::get_pool_key_signature(const PoolTarget& pool_target,
                                                                 const std::optional<bls::G1Element>& pool_pk) const {
  // A contract plot has no pool key, so there is no pool signature to make; this is not an error,
  // unlike a pool key that is not held.
  if (!pool_pk) return std::nullopt;
  for (const auto& [pk, sk] : impl_->pool_sks) {
    if (pk == *pool_pk) return bls::AugSchemeMPL::sign(sk, pool_target.to_bytes());
  }
  throw ValueError(fmt::format("Do not have key {}", to_hex(pool_pk->to_bytes())));
}

// The returned function holds `this` and must not outlive the object. It is not const because
// signing may add to the stored plot keys.
PlotSignatureFn BlockTools::plot_signer() {
  return [this](const bytes32& message, const bls::G1Element& plot_pk) { return get_plot_signature(message, plot_pk); };
}

PoolSignatureFn BlockTools::pool_signer() const {
  return [this](const PoolTarget& target, const std::optional<bls::G1Element>& pool_pk) {
    return get_pool_key_signature(target, pool_pk);
  };
}

// ---- Proofs of space ----

std::vector<std::pair<uint64, ProofOfSpace>> BlockTools::get_pospaces_for_challenge(
    const ConsensusConstants& constants, const bytes32& challenge_hash, const bytes32& signage_point, ByteSpan seed,
    uint64 difficulty, uint64 sub_slot_iters, const std::optional<bytes32>& force_plot_id) {
  const ProofSearchTimer timer;
  std::vector<std::pair<uint64, ProofOfSpace>> found;
  // A proof may be used only when its required iterations are below one signage point interval; a
  // value equal to the interval is already too large.
  const uint64 interval = calculate_sp_interval_iters(constants, sub_slot_iters);
  {
    const auto lock = plot_manager_->lock();
    // The manager's plots are ordered by path: a stable order.
    for (const auto& [path, info] : plot_manager_->plots()) {
      const bytes32 plot_id = info.prover->get_id();
      if (force_plot_id && plot_id != *force_plot_id) continue;
      // Runs before the prover is asked, so plots that fail the filter cost no lookup.
      if (!passes_plot_filter(constants, plot_id, challenge_hash, signage_point)) continue;
      const bytes32 pos_challenge = calculate_pos_challenge(plot_id, challenge_hash, signage_point);
      const std::vector<bytes32> qualities = info.prover->get_qualities_for_challenge(pos_challenge);
      const uint8 size(info.prover->get_size());
      // The index links the two lookups: `i` picks the quality and then the full proof that
      // belongs to it. The full proof is fetched last, just for qualities that pass the limit.
      for (std::uint32_t i = 0; i < qualities.size(); ++i) {
        const uint64 required_iters = calculate_iterations_quality(constants.DIFFICULTY_CONSTANT_FACTOR, qualities[i],
                                                                   size, difficulty, signage_point);
        if (required_iters >= interval) continue;
        found.emplace_back(required_iters,
                           ProofOfSpace{pos_challenge, info.pool_public_key, info.pool_contract_puzzle_hash,
                                        info.plot_public_key, size,
                                        info.prover->get_full_proof(pos_challenge, i, false)});
      }
    }
  }
  // The generator starts afresh from the seed on each call, so its first number is the same each
  // time: a given seed either drops one proof at each point that has some, or drops none. Which
  // proof goes depends on how many were found.
  SeededRandom random(seed);
  if (!found.empty() && random.uniform() < 1.0 / kDropOneIn) {
    // A chain of its own for this seed: one proof is left out.
    found.erase(found.begin() + random.below(static_cast<std::uint32_t>(found.size())));
  }
  return found;
}

// ---- The genesis block ----

FullBlock BlockTools::create_genesis_block(const ConsensusConstants& constants, ByteSpan seed,
                                           std::optional<std::uint64_t> timestamp, bool force_overflow,
                                           std::size_t skip_slots) {
  // Walks sub-slots from the start of the chain until a proof qualifies, so a plot that can win
  // must be loaded. A block at a normal point is infused in the same sub-slot and returned at
  // once; one at an overflow point waits for the sub-slot's end.
  const std::uint64_t ts =
      timestamp ? *timestamp : static_cast<std::uint64_t>(std::floor(clock_.unix_now()));
  const BlockRecords no_records;
  const uint64 ssi = constants.SUB_SLOT_ITERS_STARTING;
  const std::uint32_t num_sps = constants.NUM_SPS_SUB_SLOT.value();
  // With 64 signage points and 3 extra intervals this is 60, so points 0 to 60 are normal and 61
  // to 63 overflow.
  const std::uint32_t last_normal = num_sps - static_cast<std::uint32_t>(constants.NUM_SP_INTERVALS_EXTRA.value()) - 1;
  std::vector<EndOfSubSlotBundle> finished;
  uint128 sub_slot_total_iters(0);
  for (;;) {
    // Read once per sub-slot, before its bundle is added below, so the overflow points still
    // search with the challenge of the sub-slot they lie in.
    const auto [cc_challenge, rc_challenge] = get_challenges(constants, no_records, finished, std::nullopt);
    std::optional<UnfinishedBlock> overflow_candidate;
    uint64 candidate_ip_iters(0);
    for (std::uint32_t i = 0; i < num_sps; ++i) {
      const uint8 index(static_cast<std::uint8_t>(i));
      const bytes32 cc_sp_hash =
          get_cc_sp_output_hash(constants, no_records, nullptr, sub_slot_total_iters, index, finished, ssi, cc_challenge);
      std::optional<SignagePoint> sp;
      for (auto& [required_iters, pos] :
           get_pospaces_for_challenge(constants, cc_challenge, cc_sp_hash, seed, constants.DIFFICULTY_STARTING, ssi)) {
        const uint64 sp_iters = calculate_sp_iters(constants, ssi, index);
        const uint64 ip_iters = calculate_ip_iters(constants, ssi, index, required_iters);
        const bool overflow = is_overflow_block(constants, index);
        if (force_overflow && !overflow) continue;
        // Counts finished sub-slots. With `skip_slots` 1, normal points of the first sub-slot are
        // passed over, but its overflow points qualify, because the bundle has been added by then.
        if (finished.size() < skip_slots) continue;
        // Proving a VDF is slow, so the signage point is proved for the first proof that gets this
        // far and shared by the rest at this index.
        if (!sp) sp = get_signage_point(constants, no_records, nullptr, sub_slot_total_iters, index, finished, ssi);
        UnfinishedBlockInputs inputs{
            .sub_slot_start_total_iters = sub_slot_total_iters,
            .sub_slot_iters = ssi,
            .signage_point_index = index,
            .sp_iters = sp_iters,
            .ip_iters = ip_iters,
            .proof_of_space = pos,
            .slot_cc_challenge = cc_challenge,
            .farmer_reward_puzzle_hash = constants.GENESIS_PRE_FARM_FARMER_PUZZLE_HASH,
            .pool_target = PoolTarget{constants.GENESIS_PRE_FARM_POOL_PUZZLE_HASH, uint32(0)},
            .signage_point = *sp,
            .timestamp = uint64(ts),
            .seed = Bytes(seed.begin(), seed.end()),
            .transactions = {},
            .prev_block = nullptr,
            .finished_sub_slots = finished,
        };
        UnfinishedBlock unfinished =
            create_test_unfinished_block(constants, no_records, std::move(inputs), plot_signer(), pool_signer());
        if (!overflow) {
          // No block precedes this one in the sub-slot, so both chains run from the default
          // element for the whole way to the infusion point.
          auto [cc_ip_vdf, cc_ip_proof] = prove_vdf(constants, default_element(), cc_challenge, ip_iters);
          auto [rc_ip_vdf, rc_ip_proof] = prove_vdf(constants, default_element(), rc_challenge, ip_iters);
          const InfusionPointVdfs ip{cc_ip_vdf, cc_ip_proof, rc_ip_vdf, rc_ip_proof, std::nullopt, std::nullopt};
          return unfinished_block_to_full_block(unfinished, ip, finished, nullptr, no_records,
                                                checked_add<uint128>(sub_slot_total_iters, sp_iters),
                                                constants.DIFFICULTY_STARTING);
        }
        // The search goes on through the proofs at this point and a later one replaces the
        // candidate, so the last one found is used.
        overflow_candidate = std::move(unfinished);
        candidate_ip_iters = ip_iters;
      }
      if (i == last_normal) {
        // The sub-slot ends; its overflow points infuse in the next one.
        auto [cc_vdf, cc_proof] = prove_vdf(constants, default_element(), cc_challenge, ssi);
        auto [rc_vdf, rc_proof] = prove_vdf(constants, default_element(), rc_challenge, ssi);
        // An empty sub-slot has nothing infused, no sub-epoch summary and no new difficulty or
        // iterations, hence the empty fields. The reward chain starts with the full deficit, as no
        // block has reduced it.
        const ChallengeChainSubSlot cc_slot{cc_vdf, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        finished.push_back(EndOfSubSlotBundle{
            cc_slot, std::nullopt,
            RewardChainSubSlot{rc_vdf, cc_slot.get_hash(), std::nullopt, constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK},
            SubSlotProofs{cc_proof, std::nullopt, rc_proof}});
      }
      if (overflow_candidate) {
        // Candidates arise just after the last normal point, when the bundle above has been added,
        // so there is a last element. Its hashes are the challenges of the new sub-slot, in which
        // the block is infused.
        const EndOfSubSlotBundle& last = finished.back();
        auto [cc_ip_vdf, cc_ip_proof] = prove_vdf(constants, default_element(),
                                                               last.challenge_chain.get_hash(), candidate_ip_iters);
        auto [rc_ip_vdf, rc_ip_proof] = prove_vdf(constants, default_element(),
                                                               last.reward_chain.get_hash(), candidate_ip_iters);
        const InfusionPointVdfs ip{cc_ip_vdf, cc_ip_proof, rc_ip_vdf, rc_ip_proof, std::nullopt, std::nullopt};
        // The signage point lies in the sub-slot that ended. `sub_slot_total_iters` still names
        // that sub-slot's start, as it moves on after this loop.
        const uint128 sp_total_iters = checked_add<uint128>(
            sub_slot_total_iters,
            calculate_sp_iters(constants, ssi, overflow_candidate->reward_chain_block.signage_point_index));
        return unfinished_block_to_full_block(*overflow_candidate, ip, finished, nullptr, no_records, sp_total_iters,
                                              constants.DIFFICULTY_STARTING);
      }
    }
    sub_slot_total_iters = checked_add<uint128>(sub_slot_total_iters, ssi);
  }
}

// ---- Chains ----

std::vector<FullBlock> BlockTools::get_consecutive_blocks(std::size_t num_blocks, std::vector<FullBlock> block_list,
                                                          const BlockGenerationOptions& o) {
  if (num_blocks == 0) throw std::invalid_argument("num_blocks must be at least 1");
  const ConsensusConstants& c = constants_;
  std::size_t num_empty_slots_added = 0;
  // Signed because it can fall below zero: when the caller wants to go on to a transaction block,
  // counting continues past the requested number.
  std::int64_t remaining = static_cast<std::int64_t>(num_blocks);
  const std::size_t initial_length = block_list.size();
  if (block_list.empty()) {
    // The genesis search takes no plot id, so the request could not be honoured.
    if (o.force_plot_id) throw std::invalid_argument("Cannot specify plot_id for genesis block");
    const std::uint64_t genesis_timestamp =
        o.genesis_timestamp ? *o.genesis_timestamp : static_cast<std::uint64_t>(std::floor(clock_.unix_now()));
    block_list.push_back(create_genesis_block(c, o.seed, genesis_timestamp, o.force_overflow, o.skip_slots));
    log().info("Created block 0 iters: {}", block_list.back().total_iters());
    --remaining;
    // The genesis block has already waited for these sub-slots; without this they would be skipped
    // a second time before block 1.
    num_empty_slots_added = o.skip_slots;
    if (remaining == 0) return block_list;
  }

  // The chain so far, from the cache when it ends where the input ends.
  std::optional<LoadedBlocks> cached = std::move(impl_->cache);
  const std::optional<bytes32> cached_last = impl_->cache_last;
  impl_->cache.reset();
  impl_->cache_last.reset();
  const bytes32 input_last = block_list.back().header_hash();
  LoadedBlocks chain = cached && cached_last == input_last ? std::move(*cached) : load_block_list(block_list, c);
  cached.reset();
  BlockRecords& blocks = chain.records;
  uint64 difficulty = chain.difficulty;

  // The average spacing that the constants aim at: a 600-second sub-slot with 32 blocks would give
  // 18.75 seconds.
  const double time_per_block =
      o.time_per_block ? *o.time_per_block
                       : static_cast<double>(c.SUB_SLOT_TIME_TARGET.value()) / c.SLOT_BLOCKS_TARGET.value();
  const bytes32 farmer_ph = o.farmer_reward_puzzle_hash ? *o.farmer_reward_puzzle_hash : farmer_ph_;
  std::optional<SpendBundle> transaction_data = o.transaction_data;
  auto previous_generator = o.previous_generator;
  bool transaction_data_included = false;
  bool keep_going = o.keep_going_until_tx_block;
  const PlotSignatureFn plot_sig = plot_signer();
  const PoolSignatureFn pool_sig = pool_signer();

  // Points into `blocks` and is set again after each added block. Copies of this pointer, such as
  // `latest_eos`, are used after further blocks are added, so the container must keep its records
  // at fixed addresses.
  const BlockRecord* latest = &blocks.last();
  // Walks back to the latest transaction block, the kind of block that carries a timestamp. New
  // timestamps are counted from it.
  const BlockRecord* curr = latest;
  while (!curr->is_transaction_block()) curr = &blocks.block_record(curr->prev_hash);
  std::uint64_t last_timestamp = curr->timestamp->value();

  // Starts at 1 for the block that opened the sub-slot and adds one per step back: if the latest
  // block is the third in its sub-slot, two steps give 3. The limit on blocks per sub-slot then
  // includes those of earlier calls.
  std::uint32_t blocks_added_this_sub_slot = 1;
  for (curr = latest; !curr->first_in_sub_slot(); curr = &blocks.block_record(curr->prev_hash)) {
    ++blocks_added_this_sub_slot;
  }
  std::vector<EndOfSubSlotBundle> finished_at_sp;  // since the latest block, up to the signage point
  std::vector<EndOfSubSlotBundle> finished_at_ip;  // since the latest block, up to the infusion point
  uint64 sub_slot_iters = latest->sub_slot_iters;
  uint128 sub_slot_start = latest->ip_sub_slot_total_iters(c);
  bool same_slot_as_last = true;  // the first round: nothing before the latest block
  // True once the summary has been asked for since the latest block. A run of empty sub-slots then
  // asks just at its first end; a new block clears it.
  bool pending_ses = false;
  std::size_t sub_slots_finished = 0;
  const std::uint32_t num_sps = c.NUM_SPS_SUB_SLOT.value();
  const std::uint32_t first_overflow = num_sps - static_cast<std::uint32_t>(c.NUM_SP_INTERVALS_EXTRA.value());

  // Tries one proof at one signage point; true when the requested chain is complete.
  enum class Outcome { kSkipped, kAccepted, kDone };
  // The signage point, proved when a block is first made at it.
  using SignagePointFn = std::function<const SignagePoint&()>;
  // Builds a block from one proof on top of `latest` and, if it is accepted, adds it to the chain
  // and moves the shared state on. A skipped proof adds no block. Overflow challenges are given
  // when the infusion point lies in the next sub-slot than the signage point.
  auto try_proof = [&](std::uint32_t sp_index, const uint64& required_iters, const ProofOfSpace& pos,
                       const SignagePointFn& sp, const bytes32& slot_cc, const bytes32& slot_rc,
                       const std::optional<std::pair<bytes32, bytes32>>& overflow_challenges) -> Outcome {
    // The spends stay in hand until a transaction block has been made, as other blocks cannot
    // carry them. After that they are dropped here, so that they are not spent twice.
    if (transaction_data_included) {
      transaction_data.reset();
      previous_generator = std::monostate();
    }
    PoolTarget pool_target{pool_ph_, uint32(0)};
    if (pos.pool_contract_puzzle_hash) {
      // A pool-contract plot pays its contract; a caller who names a pool
      // reward target needs a plot with a pool key.
      if (o.pool_reward_puzzle_hash) return Outcome::kSkipped;
      pool_target.puzzle_hash = *pos.pool_contract_puzzle_hash;
    } else if (o.pool_reward_puzzle_hash) {
      pool_target.puzzle_hash = *o.pool_reward_puzzle_hash;
    }
    BlockTransactions transactions;
    if (transaction_data) {
      const std::vector<CoinSpend>& spends = transaction_data->coin_spends;
      // A template compresses the spends by reference to an earlier generator. Otherwise a plain
      // generator is built, to which a given list of heights adds references to earlier blocks.
      if (const auto* tmpl = std::get_if<CompressorArg>(&previous_generator)) {
        transactions.generator = best_solution_generator_from_template(*tmpl, spends);
      } else {
        transactions.generator = simple_solution_generator(spends);
        if (const auto* heights = std::get_if<std::vector<uint32>>(&previous_generator)) {
          transactions.generator->block_height_list = *heights;
        }
      }
      transactions.aggregate_signature = transaction_data->aggregated_signature;
      transactions.additions = compute_additions_unchecked(*transaction_data);
      transactions.removals = transaction_data->removals();
    }
    if (!o.use_timestamp_residual) time_residual_ = 0.0;
    BlockChoice choice{
        .sub_slot_start_total_iters = sub_slot_start,
        .signage_point_index = uint8(static_cast<std::uint8_t>(sp_index)),
        .proof_of_space = pos,
        .required_iters = required_iters,
        .slot_cc_challenge = slot_cc,
        .slot_rc_challenge = slot_rc,
        .overflow_challenges = overflow_challenges,
        .farmer_reward_puzzle_hash = farmer_ph,
        .pool_target = pool_target,
        .signage_point = sp(),
        .finished_sub_slots = finished_at_ip,
        .sub_slot_iters = sub_slot_iters,
        .difficulty = difficulty,
        .transactions = std::move(transactions),
        .last_timestamp = last_timestamp,
        .time_per_block = time_per_block,
        .time_residual = time_residual_,
        .current_time = o.current_time,
        .normalized_to_identity_cc_ip = o.normalized_to_identity_cc_ip,
        .seed = o.seed,
    };
    AssembledBlock made =
        get_full_block_and_block_record(c, blocks, *latest, std::move(choice), plot_sig, pool_sig, clock_);
    // A transaction block ends the wait for one, and its timestamp becomes the base for the next.
    if (made.record.is_transaction_block()) {
      transaction_data_included = true;
      previous_generator = std::monostate();
      keep_going = false;
      last_timestamp = made.record.timestamp->value();
    } else if (o.guarantee_transaction_block) {
      // Returns before anything is added, so the search goes on with the next proof from the same
      // chain state.
      return Outcome::kSkipped;
    }
    // With the residual in use it moves on with every block made (not with
    // those discarded); without, it stays 0 for a later call that uses it.
    if (o.use_timestamp_residual) time_residual_ = made.time_residual;

    pending_ses = false;
    const std::uint32_t height = made.block.height().value();
    if (made.block.transactions_generator) {
      if (auto tmpl = detect_potential_template_generator(made.block.height(), *made.block.transactions_generator)) {
        previous_generator = std::move(*tmpl);
      }
    }
    ++blocks_added_this_sub_slot;
    log().info("Created block {} {}, iters {}", height, overflow_challenges ? "ov=True" : "ove=False",
               made.record.total_iters);
    blocks.add(std::move(made.record));
    block_list.push_back(std::move(made.block));
    // The record has just been moved into `blocks`, so it is read from there. The finished
    // sub-slots now belong to the new block and are cleared for the next one.
    latest = &blocks.last();
    finished_at_ip.clear();
    // The decrement stands first so that it happens for each accepted block, also while
    // `keep_going` holds the loop open.
    if (--remaining <= 0 && !keep_going) return Outcome::kDone;
    return Outcome::kAccepted;
  };

  // The signage point at `index` of the current sub-slot after `sp_latest`
  // and the sub-slots `finished` since it (unchanged while the function is
  // in use), proved at the first call.
  auto lazy_signage_point = [&](const BlockRecord* sp_latest, const std::vector<EndOfSubSlotBundle>& finished,
                                uint8 index) {
    // The start and length of the sub-slot are copied, but `finished` is held by reference and
    // must outlive the function. The proved point is kept inside it, so several blocks at one
    // point share a proof, and a point without an attempted block costs none.
    return SignagePointFn([&c, &blocks, &o, sp_latest, &finished, index, sub_slot_start,
                           sub_slot_iters, sp = std::optional<SignagePoint>()]() mutable -> const SignagePoint& {
      if (!sp) {
        sp = get_signage_point(c, blocks, sp_latest, sub_slot_start, index, finished, sub_slot_iters,
                               o.normalized_to_identity_cc_sp);
      }
      return *sp;
    });
  };
  // Fewer required iterations mean an earlier infusion point, so this order lets blocks at one
  // signage point follow each other along the chain. The stable sort keeps equal values in plot
  // order, which keeps chains repeatable.
  auto sorted_proofs = [&](const bytes32& slot_cc, const bytes32& cc_sp_hash) {
    auto proofs = get_pospaces_for_challenge(c, slot_cc, cc_sp_hash, o.seed, difficulty, sub_slot_iters,
                                             o.force_plot_id);
    std::stable_sort(proofs.begin(), proofs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return proofs;
  };
  // May be called just as the function returns: it moves out both the chain, to which `blocks`
  // refers, and the block list. The last hash has to be read before the list is moved.
  auto finish = [&]() {
    chain.difficulty = difficulty;
    impl_->cache_last = block_list.back().header_hash();
    impl_->cache = std::move(chain);
    return std::move(block_list);
  };

  // Each round handles one sub-slot: blocks at its normal signage points, the VDFs of its end,
  // blocks at its overflow points, and then the step to the next sub-slot.
  for (;;) {
    const auto [slot_cc, slot_rc] = get_challenges(c, blocks, finished_at_sp, latest->header_hash);
    // A skipped round goes straight to the end of the sub-slot. Its overflow points may be used
    // once the count is reached, as their blocks come after that end.
    if (num_empty_slots_added < o.skip_slots) {
      ++num_empty_slots_added;
    } else {
      for (std::uint32_t sp_index = 0; sp_index < first_overflow; ++sp_index) {
        const uint8 index(static_cast<std::uint8_t>(sp_index));
        const uint128 sp_total_iters = checked_add<uint128>(sub_slot_start, calculate_sp_iters(c, sub_slot_iters, index));
        // Finds the last block at or before the signage point. In a sub-slot starting at 1000 with
        // blocks at 1100 and 1300, a point at 1200 leads back to 1100; that is past the start, so
        // the earlier finished sub-slots no longer lie between block and point.
        curr = latest;
        while (curr->total_iters > sp_total_iters && curr->height > 0) curr = &blocks.block_record(curr->prev_hash);
        // A block already in this sub-slot: the signage point follows it.
        if (curr->total_iters > sub_slot_start) finished_at_sp.clear();
        // In the first round the sub-slot already holds blocks, and a new one cannot use a signage
        // point before that of the latest.
        if (same_slot_as_last && index < latest->signage_point_index) continue;

        const bytes32 cc_sp_hash = get_cc_sp_output_hash(c, blocks, latest, sub_slot_start, index, finished_at_sp,
                                                         sub_slot_iters, slot_cc);
        const SignagePointFn signage_point = lazy_signage_point(latest, finished_at_sp, index);
        for (const auto& [required_iters, pos] : sorted_proofs(slot_cc, cc_sp_hash)) {
          // Tested for each proof because the count grows inside this loop. With `force_overflow`,
          // normal points give no blocks, but the sub-slot's end is still made.
          if (blocks_added_this_sub_slot == c.MAX_SUB_SLOT_BLOCKS || o.force_overflow) break;
          // At the latest block's own signage point only proofs after it.
          if (same_slot_as_last && index == latest->signage_point_index && required_iters <= latest->required_iters) {
            continue;
          }
          if (try_proof(sp_index, required_iters, pos, signage_point, slot_cc, slot_rc, std::nullopt) ==
              Outcome::kDone) {
            return finish();
          }
        }
      }
    }

    // The end of the sub-slot.
    uint64 eos_iters = sub_slot_iters;
    const ClassgroupElement* cc_input = &default_element();
    bytes32 rc_challenge = slot_rc;
    // The list is cleared by a new block and extended at each sub-slot end, so an empty one means
    // that the latest block lies in this sub-slot. With a sub-slot of 1000 iterations starting at
    // 5000 and a block at 5300, 700 remain to be proved. Otherwise the VDFs run over the whole
    // sub-slot from the default element.
    if (finished_at_ip.empty()) {
      // A block was made in this sub-slot: the chains continue from it.
      eos_iters = checked_sub<uint64>(sub_slot_iters, checked_sub<uint64>(latest->total_iters, sub_slot_start));
      cc_input = &latest->challenge_vdf_output;
      rc_challenge = latest->reward_infusion_new_challenge;
    }
    auto [cc_vdf, cc_proof] = prove_vdf(c, *cc_input, slot_cc, eos_iters);
    auto [rc_vdf, rc_proof] = prove_vdf(c, default_element(), rc_challenge, eos_iters);
    // An unfinished deficit carries over into the next sub-slot; one that has reached 0 starts
    // again at the full number.
    const uint8 eos_deficit = latest->deficit > 0 ? latest->deficit : c.MIN_BLOCKS_PER_CHALLENGE_BLOCK;
    const uint128 sub_slot_end = checked_add<uint128>(sub_slot_start, sub_slot_iters);
    auto icc = get_icc(c, sub_slot_end, finished_at_ip, *latest, blocks, sub_slot_start, eos_deficit);
    // The end-of-slot claims cover the whole sub-slot, as light clients check them.
    cc_vdf.number_of_iterations = sub_slot_iters;
    // Proves the whole sub-slot again from the default element, matching the full iteration count
    // set above. Just the proof is replaced, as the claim stays the same.
    if (o.normalized_to_identity_cc_eos) {
      cc_proof = prove_vdf(c, default_element(), cc_vdf.challenge, sub_slot_iters, true).second;
    }
    std::optional<SubEpochSummary> ses;
    if (!pending_ses) {
      ses = next_sub_epoch_summary(c, blocks, latest->required_iters, block_list.back(), false);
      pending_ses = true;
    }
    std::optional<bytes32> ses_hash;
    std::optional<uint64> new_sub_slot_iters, new_difficulty;
    if (ses) {
      ses_hash = ses->get_hash();
      new_sub_slot_iters = ses->new_sub_slot_iters;
      new_difficulty = ses->new_difficulty;
      log().info("Sub epoch summary: {}", ses->to_json_dict().dump());
    }
    std::optional<InfusedChallengeChainSubSlot> icc_sub_slot;
    std::optional<VDFProof> icc_proof;
    std::optional<bytes32> icc_hash_in_cc;
    if (icc) {
      uint64 icc_eos_iters = sub_slot_iters;
      // The infused chain starts at the challenge block if that lies in this sub-slot: with an end
      // at 6000 and the block at 5300 it runs 700 iterations. If the walk stops at the first block
      // of the sub-slot without meeting one, the chain runs the full length.
      if (finished_at_ip.empty()) {
        curr = latest;
        while (!curr->is_challenge_block(c) && !curr->first_in_sub_slot()) curr = &blocks.block_record(curr->prev_hash);
        if (curr->is_challenge_block(c)) icc_eos_iters = checked_sub<uint64>(sub_slot_end, curr->total_iters);
      }
      // Set before the sub-slot is built, because its hash, used in both other chains, covers this
      // number.
      icc->first.number_of_iterations = icc_eos_iters;
      icc_proof = icc->second;
      if (o.normalized_to_identity_icc_eos) {
        icc_proof = prove_vdf(c, default_element(), icc->first.challenge, icc_eos_iters, true).second;
      }
      icc_sub_slot = InfusedChallengeChainSubSlot{icc->first};
      // The challenge chain takes in the infused-challenge chain when the
      // challenge period has completed.
      if (latest->deficit == 0) icc_hash_in_cc = icc_sub_slot->get_hash();
    }
    const ChallengeChainSubSlot cc_sub_slot{cc_vdf, icc_hash_in_cc, ses_hash, new_sub_slot_iters, new_difficulty};
    // The reward chain commits to the infused chain whenever there is one, while the challenge
    // chain does so just at deficit 0.
    const std::optional<bytes32> icc_hash =
        icc_sub_slot ? std::optional(icc_sub_slot->get_hash()) : std::nullopt;
    finished_at_ip.push_back(EndOfSubSlotBundle{cc_sub_slot, icc_sub_slot,
                                                RewardChainSubSlot{rc_vdf, cc_sub_slot.get_hash(), icc_hash, eos_deficit},
                                                SubSlotProofs{cc_proof, icc_proof, rc_proof}});
    // Copies of the state at the sub-slot's end. An accepted overflow block clears
    // `finished_at_ip` and moves `latest`, but the remaining overflow signage points lie before
    // that block's infusion and must still be computed from the old state.
    const std::vector<EndOfSubSlotBundle> finished_eos = finished_at_ip;
    const BlockRecord* latest_eos = latest;
    const std::pair<bytes32, bytes32> overflow_challenges{finished_at_ip.back().challenge_chain.get_hash(),
                                                          finished_at_ip.back().reward_chain.get_hash()};
    if (transaction_data_included) {
      transaction_data.reset();
      previous_generator = std::monostate();
    }
    ++sub_slots_finished;
    log().info("Sub slot finished. blocks included: {} blocks_per_slot: {}", blocks_added_this_sub_slot,
               static_cast<double>(block_list.size() - initial_length) / static_cast<double>(sub_slots_finished));
    blocks_added_this_sub_slot = 0;  // overflow blocks count in the next sub-slot

    // Overflow points, unless the sub-slot's end starts a new epoch.
    if (!new_sub_slot_iters && !new_difficulty && num_empty_slots_added >= o.skip_slots) {
      // The proofs answer the old sub-slot's challenge, while the blocks are infused under the
      // challenges of the new one. `sub_slot_start` therefore stays at the old sub-slot until this
      // loop is over.
      for (std::uint32_t sp_index = first_overflow; sp_index < num_sps; ++sp_index) {
        const uint8 index(static_cast<std::uint8_t>(sp_index));
        const bytes32 cc_sp_hash = get_cc_sp_output_hash(c, blocks, latest_eos, sub_slot_start, index, finished_eos,
                                                         sub_slot_iters, slot_cc);
        const SignagePointFn signage_point = lazy_signage_point(latest_eos, finished_eos, index);
        for (const auto& [required_iters, pos] : sorted_proofs(slot_cc, cc_sp_hash)) {
          if (blocks_added_this_sub_slot == c.MAX_SUB_SLOT_BLOCKS) break;
          if (try_proof(sp_index, required_iters, pos, signage_point, slot_cc, slot_rc, overflow_challenges) ==
              Outcome::kDone) {
            return finish();
          }
        }
      }
    }

    // Takes the copy, not `finished_at_ip`, which an overflow block may have cleared. Early
    // signage points of the next sub-slot can precede that block's infusion and still follow the
    // finished sub-slots; the loop above clears the list once a point lies after a block.
    finished_at_sp = finished_eos;
    same_slot_as_last = false;
    sub_slot_start = sub_slot_end;
    // Both values change together, so testing one is enough only while a summary sets both or
    // neither. They take effect here, after the old sub-slot has been completed with its own
    // values.
    if (new_sub_slot_iters) {
      sub_slot_iters = *new_sub_slot_iters;
      difficulty = *new_difficulty;
    }
  }
}

}  // namespace morv::simulator
