/*
 * Turns a beta test mode on and off, changes its settings, shows them, and packs the logs
 * collected under its directory into a zip archive. The commands share state only through the
 * "beta" section of the config file, which holds a flag, a log path and a metrics interval. Those
 * that change it load the config under a lock, settle every value by argument, stored setting or
 * prompt, and save once near the end, so a refusal on the way leaves the saved file untouched.
 * Refusals are thrown as CommandRefused. Status and submission only read the config and take no
 * lock.
 */
#include "morv/cmds/beta.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "morv/cmds/zip_writer.hpp"
#include "morv/util/config.hpp"
#include "morv/util/directory_check.hpp"
#include "morv/util/human_format.hpp"
#include "morv/util/paths.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
namespace {

// The beta service log's capacity: 100 rotated files of 100 MiB.
constexpr __int128 kBetaLogCapacity = static_cast<__int128>(100) * 104857600;

void restart_warning(std::ostream& out) {
  out << "\nRestart the daemon and any running morv services for changes to take effect.\n";
}

// A yaml-cpp Node is a handle, so when the section is a map the returned node still refers to the
// one inside `config`, and writes through it change `config`. Any other content yields a new null
// node that is not attached to `config`.
YAML::Node beta_section(const YAML::Node& config) {
  const YAML::Node beta = config["beta"];
  return beta && beta.IsMap() ? beta : YAML::Node();
}

// A value that does not convert to a bool counts as disabled, because as<bool>(false) falls back
// instead of throwing.
bool beta_enabled(const YAML::Node& config) {
  const YAML::Node beta = beta_section(config);
  return beta && beta["enabled"] && beta["enabled"].IsScalar() && beta["enabled"].as<bool>(false);
}

// For paths that come from an argument or the config, where there is no second try: any failure
// becomes a CommandRefused with the same text. The prompt below calls validate_directory_writable
// directly so that it can ask again.
void validate_beta_path(const fs::path& path) {
  try {
    validate_directory_writable(path);
  } catch (const std::exception& e) {
    throw CommandRefused(e.what());
  }
}

bool prompt_beta_warning(Console& console) {
  // The figure shown is a fifth of the log capacity: 10485760000 / 5 = 2097152000 bytes.
  console.out << "\nWARNING: Enabling the beta test mode increases disk writes and may lead to "
              << format_bytes(kBetaLogCapacity / 5)
              << " of extra logfiles getting stored on your disk. This should only be done if you are part of the "
                 "beta test program.\n\n";
  return prompt_yes_no("Do you really want to enable the beta test mode?", console.in, console.out);
}

// Asks until a path passes validation, at most kBetaPromptAttempts times. Running out of attempts,
// or getting no answer at all, ends in the refusal at the bottom.
fs::path prompt_for_beta_path(const fs::path& default_path, Console& console) {
  for (int attempt = 0; attempt < kBetaPromptAttempts; ++attempt) {
    console.out << "\n";
    const std::optional<std::string> answer = read_answer(
        console, fmt::format("Enter a directory where the beta test logs can be stored or press enter to use the "
                             "default [{}]:",
                             default_path.string()));
    if (!answer) break;
    // Only a typed answer goes through expand_user; the default is used as it was passed in.
    const fs::path path = answer->empty() ? default_path : fs::path(expand_user(*answer));
    if (!fs::is_directory(path)) {
      console.out << "\n";
      console.out << fmt::format("Directory '{}' doesn't exist.\n\n", path.string());
      bool create = false;
      try {
        create = prompt_yes_no("Do you want to create it?", console.in, console.out);
      } catch (const std::runtime_error&) {
        // A runtime_error from the yes/no prompt ends the whole dialogue as aborted instead of
        // using up another attempt.
        break;
      }
      // Declining does not leave the loop by itself: the path still goes to the validation below,
      // which decides whether to ask again.
      if (create) fs::create_directories(path);
    }
    try {
      validate_directory_writable(path);
    } catch (const std::exception& e) {
      console.out << e.what() << "\n";
      continue;
    }
    return path;
  }
  throw CommandRefused("Aborted!");
}

// Works like the path prompt: bad input costs one attempt, and a missing answer or the last failed
// attempt throws.
int prompt_for_metrics_log_interval(int default_interval, Console& console) {
  for (int attempt = 0; attempt < kBetaPromptAttempts; ++attempt) {
    console.out << "\n";
    const std::optional<std::string> answer = read_answer(
        console, fmt::format("Enter a number of seconds as interval in which analytics getting logged, press enter "
                             "to use the default [{}]:",
                             default_interval));
    if (!answer) break;
    if (answer->empty()) return default_interval;
    int value = 0;
    const auto [end, ec] = std::from_chars(answer->data(), answer->data() + answer->size(), value);
    // The number must fill the whole answer. For "60s" from_chars reads 60 but stops at the "s",
    // so the answer is rejected, and a value too large for an int is caught through `ec`.
    if (ec != std::errc() || end != answer->data() + answer->size()) {
      console.out << fmt::format("\nERROR: '{}' is not a whole number of seconds.\n", *answer);
      continue;
    }
    if (value < kMinMetricsLogInterval || value > kMaxMetricsLogInterval) {
      console.out << fmt::format("\nERROR: Must be in the range of {}s to {}s.\n", kMinMetricsLogInterval,
                                 kMaxMetricsLogInterval);
      continue;
    }
    return value;
  }
  throw CommandRefused("Aborted!");
}

}  // namespace

fs::path default_beta_root_path() {
  const char* env = std::getenv("MORV_BETA_ROOT");
  return resolve_root(env != nullptr ? std::optional<std::string_view>(env) : std::nullopt, "~/morv-beta-test");
}

void warn_if_beta_enabled(const YAML::Node& config, std::ostream& out) {
  if (beta_enabled(config))
    out << "\nWARNING: beta test mode is enabled. Run `morv beta disable` if this is unintentional.\n\n";
}

// Options that are given are checked once and refused if bad; those left out are prompted for,
// with the current setting as the default.
void beta_configure(const fs::path& root, const std::optional<std::string>& path, const std::optional<int>& interval,
                    Console& console) {
  // `locked` stays in scope until the function returns, so the prompts and the save belong to the
  // same locked update.
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  YAML::Node beta = beta_section(locked.config);
  if (!beta) throw CommandRefused("beta test mode is not enabled, enable it first with `morv beta enable`");
  fs::path beta_path;
  if (path) {
    beta_path = expand_user(*path);
    validate_beta_path(beta_path);
  } else {
    const fs::path current = beta["path"] && !beta["path"].IsNull() ? fs::path(beta["path"].as<std::string>())
                                                                     : default_beta_root_path();
    beta_path = prompt_for_beta_path(current, console);
  }
  int seconds = 0;
  if (interval) {
    if (*interval < kMinMetricsLogInterval || *interval > kMaxMetricsLogInterval)
      throw CommandRefused(fmt::format("Must be in the range of {}s to {}s.", kMinMetricsLogInterval,
                                       kMaxMetricsLogInterval));
    seconds = *interval;
  } else {
    const int current = beta["metrics_log_interval"] && !beta["metrics_log_interval"].IsNull()
                            ? beta["metrics_log_interval"].as<int>()
                            : kDefaultMetricsLogInterval;
    seconds = prompt_for_metrics_log_interval(current, console);
  }
  // Configuring also sets the flag, so a mode that was disabled earlier is switched on again here.
  // Nothing is assigned until both the path and the interval are settled.
  beta["enabled"] = true;
  beta["path"] = beta_path.string();
  beta["metrics_log_interval"] = seconds;
  save_config(root, kConfigFileName, locked.config);
  console.out << "\nbeta config updated\n";
  restart_warning(console.out);
}

// `force` skips only the warning. The path prompt can still appear when neither the argument nor
// the config supplies a path.
void beta_enable(const fs::path& root, bool force, const std::optional<std::string>& path, Console& console) {
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  if (beta_enabled(locked.config)) throw CommandRefused("beta test mode is already enabled");
  if (!force && !prompt_beta_warning(console)) throw CommandRefused("Aborted!");
  if (!beta_section(locked.config)) locked.config["beta"] = YAML::Node(YAML::NodeType::Map);
  // A handle on the node inside the config, so the assignments below end up in what save_config
  // writes.
  YAML::Node beta = locked.config["beta"];
  fs::path beta_path;
  if (path) {
    beta_path = expand_user(*path);
    // The order is the argument, then the path kept from an earlier use, then the prompt. A stored
    // path is validated again because the directory may have changed since.
    validate_beta_path(beta_path);
  } else if (beta["path"] && !beta["path"].IsNull()) {
    beta_path = beta["path"].as<std::string>();
    validate_beta_path(beta_path);
  } else {
    beta_path = prompt_for_beta_path(default_beta_root_path(), console);
  }
  beta["enabled"] = true;
  beta["path"] = beta_path.string();
  // Enabling resets the interval, so a value set earlier with configure does not survive a disable
  // and enable.
  beta["metrics_log_interval"] = kDefaultMetricsLogInterval;
  save_config(root, kConfigFileName, locked.config);
  console.out << "\nbeta test mode enabled with path '" << beta_path.string() << "'\n";
  restart_warning(console.out);
}

void beta_disable(const fs::path& root, Console& console) {
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  if (!beta_enabled(locked.config)) throw CommandRefused("beta test mode is not enabled");
  // Only the flag changes. The path stays stored, so a later enable can reuse it and a submission
  // can still be prepared while the mode is off.
  locked.config["beta"]["enabled"] = false;
  save_config(root, kConfigFileName, locked.config);
  console.out << "\nbeta test mode disabled\n";
  restart_warning(console.out);
}

void beta_status(const fs::path& root, Console& console) {
  const YAML::Node config = load_config(root, kConfigFileName);
  const YAML::Node beta = beta_section(config);
  if (!beta) throw CommandRefused("beta test mode is not enabled, enable it first with `morv beta enable`");
  const bool enabled = beta_enabled(config);
  console.out << "enabled: " << (enabled ? "True" : "False") << "\n";
  console.out << "path: " << (beta["path"] && !beta["path"].IsNull() ? beta["path"].as<std::string>() : "None")
              << "\n";
  console.out << "metrics log interval: "
              << (beta["metrics_log_interval"] ? beta["metrics_log_interval"].as<std::string>() : "None") << "s\n";
}

// Needs a stored path but does not look at the enabled flag. Each subdirectory of that path is
// offered as one version.
void beta_prepare_submission(const fs::path& root, Console& console) {
  const YAML::Node config = load_config(root, kConfigFileName);
  const YAML::Node beta = beta_section(config);
  if (!beta || !beta["path"] || beta["path"].IsNull())
    throw CommandRefused("beta test mode not enabled. Run `morv beta enable` first.");
  const fs::path beta_root = beta["path"].as<std::string>();
  validate_beta_path(beta_root);
  std::vector<fs::path> versions;
  for (const auto& entry : fs::directory_iterator(beta_root))
    if (entry.is_directory()) versions.push_back(entry.path());
  // Directory iteration has no defined order, so sorting keeps the menu numbers stable. The order
  // is textual: "1.10" comes before "1.9".
  std::sort(versions.begin(), versions.end());
  if (versions.empty()) throw CommandRefused(fmt::format("No beta logs found in '{}'.", beta_root.string()));
  console.out << "Available versions:\n";
  for (std::size_t i = 0; i < versions.size(); ++i)
    console.out << fmt::format("    [{}] {}\n", i + 1, versions[i].filename().string());
  const std::optional<std::string> answer = read_answer(console, "Select the version you want to prepare for submission: ");
  std::size_t choice = 0;
  // No answer is treated like an empty one: from_chars finds no digits and the choice is refused.
  const std::string text = answer.value_or("");
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), choice);
  if (ec != std::errc() || end != text.data() + text.size() || choice < 1 || choice > versions.size())
    throw CommandRefused(fmt::format("Invalid choice: {}", text));
  // The menu counts from 1 and the vector from 0, so "3" selects versions[2]. The range check
  // above rules out 0, which would wrap around here.
  const fs::path version = versions[choice - 1];
  // Entries under their paths relative to the version directory.
  std::vector<std::pair<fs::path, std::string>> entries;
  for (const char* name : {"plotting", "morv-blockchain"}) {
    const fs::path dir = version / name;
    if (!fs::is_directory(dir) || fs::is_empty(dir)) continue;
    console.out << fmt::format("\nPreparing '{}' logs:\n", name);
    std::vector<fs::path> listed;
    for (const auto& entry : fs::directory_iterator(dir)) listed.push_back(entry.path());
    std::sort(listed.begin(), listed.end());
    for (const fs::path& entry : listed) {
      const std::string file = entry.filename().string();
      if (file.starts_with(".")) continue;
      console.out << "  - " << file << "\n";
      // The directory name is part of the archive name, so equal file names in the two log
      // directories do not collide.
      entries.emplace_back(entry, std::string(name) + "/" + file);
    }
  }
  // Checked before the ZipWriter is created, so no archive is started when there is nothing to
  // pack, including when the directories hold only dot files.
  if (entries.empty())
    throw CommandRefused(fmt::format("No logs files found in '{}' and '{}'.", (version / "plotting").string(),
                                     (version / "morv-blockchain").string()));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) throw std::runtime_error("cannot read the local time");
  // The archive lies beside the log directories, not inside them, so a later run does not pack it
  // again. tm_mon counts from 0 and tm_year from 1900: 0 prints as 01 and 124 as 2024.
  const fs::path archive =
      version / fmt::format("submission_{}__{:02}_{:02}_{:04}__{:02}_{:02}_{:02}.zip", version.filename().string(),
                            local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min,
                            local.tm_sec);
  // An archive left unfinished by a failure is removed.
  ZipWriter zip(archive);
  for (const auto& [path, name] : entries) zip.add(path, name);
  // Must follow the last add; the success message is printed only once this has returned without
  // throwing.
  zip.finish();
  console.out << fmt::format("\nDone. You can find the prepared submission data in {}.\n", archive.string());
}

}  // namespace morv::cmds
