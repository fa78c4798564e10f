#pragma once
// The S3 plugin's configuration: "s3_plugin_config.yml" in the working
// directory, a map from instance name to that instance's settings (see
// docs/data-layer.md, "S3 plugin"). The file holds the S3 secret key: it is
// rewritten keeping its mode, and no setting of it reaches a log.
// Thread-compatible.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morv/data_layer/s3/signature_v4.hpp"
#include "morv/util/log.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::data_layer::s3 {

inline constexpr const char* kS3PluginConfigFile = "s3_plugin_config.yml";

// A configuration the program cannot start with; what() is the text it ends
// with.
class S3PluginConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of an instance's "stores".
struct StoreConfig {
  bytes32 id;
  std::optional<std::string> upload_bucket;  // none: the store is not uploaded
  std::vector<std::string> download_urls;
};

struct S3PluginSettings {
  std::uint16_t port = 0;
  std::string region;
  Credentials credentials;
  std::optional<std::string> endpoint_url;
  std::filesystem::path server_files_location;  // absolute
  LogLevel log_level = LogLevel::INFO;
  std::string log_level_name = "INFO";
  std::filesystem::path log_filename = "s3_plugin.log";
};

// The settings of `instance` in `config_file`, the folder made absolute
// against `working_directory`. Throws S3PluginConfigError with the text the
// program ends with.
S3PluginSettings load_s3_plugin_settings(const std::filesystem::path& config_file, const std::string& instance,
                                         const std::filesystem::path& working_directory);

// The instance's store entries as the file holds them now. Entries that
// cannot be read are logged ("Ignoring invalid store id: ...") and skipped.
// Throws std::runtime_error when the file cannot be read.
std::vector<StoreConfig> read_store_configs(const std::filesystem::path& config_file, const std::string& instance,
                                            const Logger& log);

// Replaces the instance's "stores" in the file with `stores`, the rest of the
// file read again and kept. Written into a file of the same name in a new
// temporary directory beside it, with the file's mode (0600 when it is gone),
// then moved over it in one step. Throws std::runtime_error.
void write_store_configs(const std::filesystem::path& config_file, const std::string& instance,
                         const std::vector<StoreConfig>& stores);

}  // namespace morv::data_layer::s3
