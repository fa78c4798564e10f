#pragma once
// The shared YAML configuration: `config.yaml` in the root's "config"
// directory, top-level keys plus one section per service.
//
// Every read and every read-modify-save takes the file's lock
// (`config.yaml.lock`, see Lockfile) so that the services, the daemon and the
// command line of one root never see each other's half-done changes; saves
// replace the file atomically, so readers that skip the lock still see a whole
// file. The lock does not nest: code that holds it (lock_config,
// lock_and_load_config) must not call load_config for the same file.
//
// Blocking; tasks on the event loop take the lock through
// morv/async/config_lock.hpp. Functions are thread-safe; a YAML::Node is not.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/util/lockfile.hpp"

namespace morv {

class Logger;

inline constexpr std::string_view kConfigFileName = "config.yaml";

// Reads of the file before giving up, and the pause unit between them (pause
// i x unit after failed attempt i): a writer that ignores the lock is done
// within a few seconds.
inline constexpr int kConfigReadAttempts = 10;
inline constexpr std::chrono::milliseconds kConfigReadRetryUnit{100};

class ConfigNotFoundError : public std::runtime_error {
 public:
  ConfigNotFoundError() : std::runtime_error("Config not found") {}
};

// A key path that leads nowhere ("value not found for key: ...").
class ConfigKeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A key path that runs into a non-mapping value.
class ConfigTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A configuration file refused as written, not for want of waiting: text
// that is not UTF-8, or aliases that would repeat more than
// kMaxConfigNodes nodes. The message names the file. Reads do not retry it.
class ConfigFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Most nodes a configuration may hold with every alias counted at each use
// (the template has about 1,200): aliases nested in aliases multiply, and
// everything that walks the configuration walks each use.
inline constexpr std::size_t kMaxConfigNodes = 100'000;

// Typed access to a section's keys. yaml-cpp reads YAML 1.1 scalars:
// booleans accept true/false, yes/no, on/off, y/n; integers accept decimal and
// "0x" hex (a leading zero does not make octal). A value that does not convert
// throws ConfigTypeError naming the key, never a yaml-cpp exception.
template <class T>
T config_get(const YAML::Node& section, std::string_view key, T fallback);
template <class T>
T config_require(const YAML::Node& section, std::string_view key);

// Reads the file under its lock, retrying a failed or empty read up to 10
// times (pause i x 0.1 s before attempt i + 1). A missing file prints
// "can't find {path}" and the hint to run `morv init`, then ends the process
// with status -1 when `exit_on_error`, else throws ConfigNotFoundError.
// With `section`, returns only that section (a null node when absent).
YAML::Node load_config(const std::filesystem::path& root, const std::filesystem::path& filename,
                       std::optional<std::string_view> section = std::nullopt,
                       bool exit_on_error = true, bool fill_missing_services = false);

// Holds the configuration file's lock (no time limit) while alive.
Lockfile lock_config(const std::filesystem::path& root, const std::filesystem::path& filename);

struct LockedConfig {
  Lockfile lock;
  YAML::Node config;
};
// The lock plus the freshly read mapping, for read-modify-save sequences that
// call save_config before letting the lock go.
LockedConfig lock_and_load_config(const std::filesystem::path& root,
                                  const std::filesystem::path& filename,
                                  bool fill_missing_services = false);

// The whole read without taking the lock: for holders of the lock, and for
// the awaitable flavour that takes it itself.
YAML::Node load_config_unlocked(const std::filesystem::path& root,
                                const std::filesystem::path& filename,
                                bool exit_on_error = true, bool fill_missing_services = false);

// One read of the file (no lock, no retry): the parsed mapping, or an
// exception when the file cannot be read, is empty or is not a mapping
// (ConfigFormatError when refused as written).
YAML::Node parse_config_file(const std::filesystem::path& path);

// Adds what load_defaults_for_missing_services returns to `config`.
void fill_missing_services_into(YAML::Node& config, const std::filesystem::path& filename);

// Prints the two lines about a missing file and ends the process with status
// -1 when `exit_on_error`, else throws ConfigNotFoundError.
[[noreturn]] void config_missing(const std::filesystem::path& path, bool exit_on_error);

// Writes the mapping atomically (block style, keys sorted). Does not take
// the lock; callers hold it.
void save_config(const std::filesystem::path& root, const std::filesystem::path& filename,
                 const YAML::Node& config);

// The YAML text save_config writes.
std::string config_to_yaml(const YAML::Node& config);

// The packaged template whose name is "initial-" + filename. Throws
// std::invalid_argument for a name without a template.
std::string_view initial_config_file(std::string_view filename);

// Writes each packaged template into the root's config directory (atomic
// replace through "<name without suffix>.<pid>").
void create_default_morv_config(const std::filesystem::path& root,
                                const std::vector<std::string>& filenames = {
                                    std::string(kConfigFileName)});

// The sections to add to a configuration read from `filename`: a missing
// `data_layer` section from the template, its `logging` and
// `selected_network` taken from the configuration's top level.
YAML::Node load_defaults_for_missing_services(const YAML::Node& config, std::string_view filename);

// Flat views of nested mappings; keys are the key paths joined with ".".
// Leaves are every non-mapping value (sequences included); an empty mapping
// has no leaves.
std::map<std::string, YAML::Node> flatten_properties(const YAML::Node& config);
YAML::Node unflatten_properties(const std::map<std::string, YAML::Node>& flat);
// Sets `dotted_key` in `config`, creating intermediate mappings. Throws
// ConfigTypeError when the path runs into a non-mapping value.
void add_property(YAML::Node& config, std::string_view dotted_key, const YAML::Node& value);
// A deep copy of `config` with each override set (intermediate mappings created).
YAML::Node override_config(const YAML::Node& config,
                           const std::map<std::string, YAML::Node>& overrides);

// The value at a key path with ":" between the levels; a missing or null value
// throws ConfigKeyError, a non-mapping on the way ConfigTypeError.
YAML::Node traverse_dict(const YAML::Node& config, std::string_view key_path);

// `network_overrides.config.<selected_network>.address_prefix` of a section.
std::string selected_network_address_prefix(const YAML::Node& section);

// The worker start method a section asks for ("default" when it names none
// or an unknown one, the latter with a warning).
std::string process_config_start_method(const YAML::Node& section, const Logger& log);

namespace detail {
template <class T>
T convert_config_value(const YAML::Node& value, std::string_view key) {
  T out;
  if (!YAML::convert<T>::decode(value, out))
    throw ConfigTypeError("configuration key " + std::string(key) + " has the wrong type");
  return out;
}
}  // namespace detail

template <class T>
T config_get(const YAML::Node& section, std::string_view key, T fallback) {
  if (!section.IsMap()) return fallback;
  YAML::Node v = section[std::string(key)];
  if (!v.IsDefined() || v.IsNull()) return fallback;
  return detail::convert_config_value<T>(v, key);
}

template <class T>
T config_require(const YAML::Node& section, std::string_view key) {
  YAML::Node v = section.IsMap() ? section[std::string(key)] : YAML::Node();
  if (!v.IsDefined() || v.IsNull())
    throw ConfigKeyError("configuration key " + std::string(key) + " is missing");
  return detail::convert_config_value<T>(v, key);
}

}  // namespace morv
