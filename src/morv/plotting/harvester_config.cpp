/*
 * Reads and edits the harvester section of the YAML configuration. Readers work on a configuration
 * passed in or load it from the root; writers load it under the configuration lock, change the
 * node and save it before they return. Directory entries pass through one resolving function, so
 * that comparing plain strings is enough to find the same directory again. The simple settings are
 * listed in one place that both reading and updating go through, while the refresh parameter, a
 * map of its own, is converted separately.
 */
#include "morv/plotting/harvester_config.hpp"

#include <algorithm>

#include "morv/plotting/plot_files.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"

namespace morv::plotting {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger log("morv.plotting.harvester_config");
  return log;
}

constexpr std::string_view kHarvester = "harvester";
// The least k plots create accepts even with --override-k.
constexpr int kMinOverrideK = 25;

// A given configuration is used without touching the file. YAML::Node is a handle, so the returned
// node shares its data with the one passed in.
YAML::Node loaded_or_load(const fs::path& root, const std::optional<YAML::Node>& config) {
  return config ? *config : load_config(root, kConfigFileName);
}

// A missing or null list counts as empty, but a value that cannot be read as a list of strings
// throws from the conversion.
std::vector<std::string> directories_of(const YAML::Node& config) {
  const YAML::Node list = config[std::string(kHarvester)]["plot_directories"];
  if (!list || list.IsNull()) return {};
  return list.as<std::vector<std::string>>();
}

// Replaces the whole list in the caller's node, creating the key if needed. Nothing reaches the
// file until the caller saves.
void set_directories(YAML::Node& config, const std::vector<std::string>& directories) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const std::string& d : directories) list.push_back(d);
  config[std::string(kHarvester)]["plot_directories"] = list;
}

// Leaves `out` untouched when the key is missing or null, so an unset value stays distinct from a
// stored false or 0.
template <class T>
void read_optional(const YAML::Node& section, const char* key, std::optional<T>& out) {
  const YAML::Node value = section[key];
  if (value && !value.IsNull()) out = detail::convert_config_value<T>(value, key);
}

// Calls f(key, field) for every setting but the refresh parameter.
template <class Config, class F>
void for_each_setting(Config& config, F f) {
  // Config is deduced as const or not, so this one list serves both filling the fields and writing
  // them out. The strings are the keys in the file; a setting added here is both read and updated.
  f("use_gpu_harvesting", config.use_gpu_harvesting);
  f("gpu_index", config.gpu_index);
  f("enforce_gpu_index", config.enforce_gpu_index);
  f("disable_cpu_affinity", config.disable_cpu_affinity);
  f("parallel_decompressers_count", config.parallel_decompressers_count);
  f("decompresser_thread_count", config.decompresser_thread_count);
  f("recursive_plot_scan", config.recursive_plot_scan);
}

}  // namespace

// weakly_canonical accepts a path whose end does not exist and may keep a trailing separator. The
// loop strips it: "/plots/" has an empty file name and becomes "/plots". The root "/" has no
// relative part, which ends the loop there instead of letting it run forever.
fs::path resolve_plot_directory(const fs::path& path) {
  fs::path out = fs::weakly_canonical(fs::absolute(path));
  while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

std::vector<std::string> get_plot_directories(const fs::path& root, const std::optional<YAML::Node>& config) {
  return directories_of(loaded_or_load(root, config));
}

std::map<fs::path, std::vector<fs::path>> get_plot_filenames(const fs::path& root) {
  const YAML::Node config = load_config(root, kConfigFileName);
  const bool recursive = config_get<bool>(config[std::string(kHarvester)], "recursive_plot_scan", false);
  std::map<fs::path, std::vector<fs::path>> out;
  for (const std::string& directory : directories_of(config)) {
    fs::path resolved;
    try {
      // Only the resolving is guarded, so one bad entry does not hide the others; an exception
      // from listing the files still reaches the caller.
      resolved = resolve_plot_directory(directory);
    } catch (const std::exception&) {
      logger().warning("Failed to resolve {}", directory);
      continue;
    }
    // Entries that resolve to the same directory share one key, so its files appear once.
    out[resolved] = get_filenames(resolved, recursive);
  }
  return out;
}

YAML::Node add_plot_directory(const fs::path& root, const std::string& path) {
  // The path is resolved and checked before the lock is taken, so a bad path is refused without
  // holding up other writers.
  const fs::path resolved = resolve_plot_directory(path);
  if (!fs::exists(resolved)) throw ValueError("Path doesn't exist: " + resolved.string());
  if (!fs::is_directory(resolved)) throw ValueError("Path is not a directory: " + resolved.string());
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  std::vector<std::string> directories = directories_of(locked.config);
  // Compares text with the stored entries, which works because they are stored resolved: adding
  // "/plots/" when "/plots" is listed is refused.
  if (std::find(directories.begin(), directories.end(), resolved.string()) != directories.end())
    throw ValueError("Path already added: " + resolved.string());
  directories.push_back(resolved.string());
  set_directories(locked.config, directories);
  save_config(root, kConfigFileName, locked.config);
  return locked.config;
}

void remove_plot_directory(const fs::path& root, const std::string& path) {
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  std::vector<std::string> directories = directories_of(locked.config);
  std::erase(directories, path);
  std::vector<std::string> resolved;
  // Resolving each entry before the second erase lets different spellings match. If "/link" points
  // to "/data", removing "/link" also drops an entry "/data". The directory need not exist any
  // more, so one deleted from the disk can still be taken off the list.
  for (const std::string& d : directories) resolved.push_back(resolve_plot_directory(d).string());
  std::erase(resolved, resolve_plot_directory(path).string());
  set_directories(locked.config, resolved);
  save_config(root, kConfigFileName, locked.config);
}

PlotsRefreshParameter refresh_parameter_from_yaml(const YAML::Node& node) {
  PlotsRefreshParameter out;
  const auto read = [&](const char* key, uint32& field) {
    // The field's current value is the fallback, so a missing key keeps the default that the new
    // object started with.
    field = uint32(config_get<std::uint32_t>(node, key, field.value()));
  };
  read("interval_seconds", out.interval_seconds);
  read("retry_invalid_seconds", out.retry_invalid_seconds);
  read("batch_size", out.batch_size);
  read("batch_sleep_milliseconds", out.batch_sleep_milliseconds);
  return out;
}

// Writes all four keys, so values that were only defaults become explicit in the file.
YAML::Node refresh_parameter_to_yaml(const PlotsRefreshParameter& parameter) {
  YAML::Node node(YAML::NodeType::Map);
  node["interval_seconds"] = parameter.interval_seconds.value();
  node["retry_invalid_seconds"] = parameter.retry_invalid_seconds.value();
  node["batch_size"] = parameter.batch_size.value();
  node["batch_sleep_milliseconds"] = parameter.batch_sleep_milliseconds.value();
  return node;
}

HarvesterConfig get_harvester_config(const fs::path& root, const std::optional<YAML::Node>& config) {
  const YAML::Node section = loaded_or_load(root, config)[std::string(kHarvester)];
  HarvesterConfig out;
  for_each_setting(out, [&](const char* key, auto& value) { read_optional(section, key, value); });
  const YAML::Node refresh = section["plots_refresh_parameter"];
  out.plots_refresh_parameter =
      refresh && !refresh.IsNull() ? refresh_parameter_from_yaml(refresh) : PlotsRefreshParameter{};
  return out;
}

void update_harvester_config(const fs::path& root, const HarvesterConfig& changes) {
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  // This is a handle into locked.config, not a copy; assigning through it changes the
  // configuration that is saved below.
  YAML::Node section = locked.config[std::string(kHarvester)];
  for_each_setting(changes, [&](const char* key, const auto& value) {
    // Tests whether a value is present, not what it is: a present false or 0 is written, and an
    // absent one leaves the stored key alone.
    if (value) section[key] = *value;
  });
  if (changes.plots_refresh_parameter)
    section["plots_refresh_parameter"] = refresh_parameter_to_yaml(*changes.plots_refresh_parameter);
  save_config(root, kConfigFileName, locked.config);
}

// The two limits are alternatives. With override_k, 24 is refused and 25 passes even if the
// configured minimum is 32; without it and with that minimum, 31 is refused.
void validate_plot_size(const fs::path& root, int k, bool override_k) {
  const YAML::Node config = load_config(root, kConfigFileName);
  const int min_k = config_require<int>(config, "min_mainnet_k_size");
  if (override_k && k < kMinOverrideK)
    throw ValueError("Error: The minimum k size allowed from the cli is k=" + std::to_string(kMinOverrideK) + ".");
  if (!override_k && k < min_k)
    throw ValueError("k=" + std::to_string(min_k) +
                     " is the minimum size for farming.\nIf you are testing and you want to use smaller size please "
                     "add the --override-k flag.");
}

}  // namespace morv::plotting
