/*
 * Turns a service's logging block into a list of handlers and installs them in one step. The main
 * output, stdout or a rotating file, comes first, then syslog and the beta file when they are
 * asked for, and each gets its level right after it is built. The list stays local until
 * set_log_handlers takes it, so a bad level name is kept aside and logged last, through the new
 * outputs. initialize_service_logging picks the block and the roots and passes them to
 * initialize_logging.
 */
#include "morv/util/log_setup.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "morv/util/config.hpp"
#include "morv/util/log.hpp"
#include "morv/util/log_handlers.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/version.hpp"

namespace morv {

namespace fs = std::filesystem;

namespace {

// Both the level used when log_level is missing and the name printed in the error message.
// apply_level sets LogLevel::WARNING on its own, so the two must change together.
constexpr std::string_view kDefaultLogLevel = "WARNING";
constexpr std::string_view kDefaultLogFilename = "log/debug.log";
constexpr unsigned kDefaultMaxFilesRotation = 7;
constexpr std::uint64_t kDefaultMaxBytesRotation = 52428800;  // 50 MiB
constexpr std::string_view kDefaultSyslogHost = "localhost";
constexpr std::uint16_t kDefaultSyslogPort = 514;

// The beta log keeps much more history, compressed.
constexpr unsigned kBetaMaxFilesRotation = 100;
constexpr std::uint64_t kBetaMaxBytesRotation = 104857600;  // 100 MiB

struct PendingLevelError {
  std::string handler;
  std::string level;
};

// Sets the handler's level from the block; an unknown level leaves WARNING
// and is reported once every output is attached.
void apply_level(LogHandler& h, const std::string& level, std::vector<PendingLevelError>& errors) {
  if (auto parsed = parse_log_level(level)) {
    h.set_level(*parsed);
  } else {
    h.set_level(LogLevel::WARNING);
    // One entry per handler: a bad log_level with syslog on is reported twice, once for each
    // output.
    errors.push_back({h.describe(), level});
  }
}

// Shared by the main log and the beta log, which differ only in the block and root passed in. The
// default filename under a root of /srv/m gives /srv/m/log/debug.log; an absolute log_filename
// ignores the root.
std::shared_ptr<LogHandler> file_handler(std::string_view service_name, const YAML::Node& block,
                                         const fs::path& root) {
  fs::path filename = config_get<std::string>(block, "log_filename", std::string(kDefaultLogFilename));
  return std::make_shared<RotatingFileLogHandler>(
      std::string(service_name), path_from_root(root, filename),
      config_get<std::uint64_t>(block, "log_maxbytesrotation", kDefaultMaxBytesRotation),
      config_get<unsigned>(block, "log_maxfilesrotation", kDefaultMaxFilesRotation),
      config_get<bool>(block, "log_use_gzip", false));
}

}  // namespace

// The keys must match those file_handler looks up, since the beta log is built from this block
// just as the main one is from the configuration.
YAML::Node get_beta_logging_config() {
  YAML::Node b(YAML::NodeType::Map);
  b["log_filename"] = morv_full_version_str() + "/morv-blockchain/beta.log";
  b["log_level"] = "DEBUG";
  b["log_stdout"] = false;
  b["log_maxfilesrotation"] = kBetaMaxFilesRotation;
  b["log_maxbytesrotation"] = kBetaMaxBytesRotation;
  b["log_use_gzip"] = true;
  return b;
}

void initialize_logging(std::string_view service_name, const YAML::Node& logging,
                        const fs::path& root, const std::optional<fs::path>& beta_root) {
  std::vector<std::shared_ptr<LogHandler>> handlers;
  std::vector<PendingLevelError> errors;
  const std::string level = config_get<std::string>(logging, "log_level", std::string(kDefaultLogLevel));

  if (config_require<bool>(logging, "log_stdout"))
    handlers.push_back(std::make_shared<StdoutLogHandler>(std::string(service_name)));
  else
    handlers.push_back(file_handler(service_name, logging, root));
  apply_level(*handlers.back(), level, errors);

  if (config_get<bool>(logging, "log_syslog", false)) {
    handlers.push_back(std::make_shared<SyslogLogHandler>(
        std::string(service_name),
        config_get<std::string>(logging, "log_syslog_host", std::string(kDefaultSyslogHost)),
        config_get<std::uint16_t>(logging, "log_syslog_port", kDefaultSyslogPort)));
    apply_level(*handlers.back(), level, errors);
  }

  if (beta_root) {
    YAML::Node beta = get_beta_logging_config();
    handlers.push_back(file_handler(service_name, beta, *beta_root));
    apply_level(*handlers.back(), beta["log_level"].as<std::string>(), errors);
  }

  // Ends at the lowest handler level, so that the shared threshold does not cut off the most
  // detailed output: a main log at WARNING beside the beta log at DEBUG gives DEBUG. Must run
  // before handlers is moved from.
  LogLevel overall = LogLevel::CRITICAL;
  for (const auto& h : handlers) overall = std::min(overall, h->level());
  set_log_handlers(std::move(handlers), overall);
  // NOTSET matters on a repeated call: it lifts the INFO limit left by an earlier setup at DEBUG.
  Logger(kSqliteLoggerName).set_level(overall <= LogLevel::DEBUG ? LogLevel::INFO : LogLevel::NOTSET);

  const Logger log("morv.util.logging");
  for (const auto& e : errors)
    log.error(
        "Handler {}: Invalid log level '{}' found in {} config. Defaulting to: {}. Error: "
        "unknown level name '{}'",
        e.handler, e.level, service_name, kDefaultLogLevel, e.level);
}

void initialize_service_logging(std::string_view service_name, const YAML::Node& config) {
  const std::string name(service_name);
  YAML::Node logging = name == "daemon" ? config["logging"] : config[name]["logging"];
  std::optional<fs::path> beta_root;
  YAML::Node beta = config["beta"];
  if (beta.IsMap() && config_get<bool>(beta, "enabled", false))
    beta_root = fs::path(beta["path"].as<std::string>());
  initialize_logging(service_name, logging, default_root_path(), beta_root);
}

}  // namespace morv
