/*
 * Reads one instance's section of the YAML configuration and writes its store list back. The
 * settings are strict: a missing or mistyped value throws S3PluginConfigError with a text meant
 * for the user. The store list is lenient, as a bad entry is logged and left out while the others
 * are kept. Writing loads the file afresh, replaces only that list, and puts the new text in place
 * through a temporary file, so that other instances' sections are carried over.
 */
#include "morv/data_layer/s3_plugin/s3_plugin_config.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "morv/util/errors.hpp"

namespace morv::data_layer::s3 {

namespace {

// A configuration file nobody else could read before it was first
// rewritten.
constexpr mode_t kNewConfigMode = 0600;

YAML::Node load_file(const std::filesystem::path& config_file) {
  try {
    // A file that cannot be opened and one that cannot be parsed both throw a YAML::Exception, so
    // both end in the message below.
    return YAML::LoadFile(config_file.string());
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("Cannot read " + config_file.string() + ": " + e.what());
  }
}

const char* kMissingKey =
    "config file must have server_files_location, aws_credentials with region, access_key_id. , and "
    "secret_access_key. Missing config key: ";

std::string required_text(const YAML::Node& map, const std::string& key) {
  // Anything but a map is treated as lacking the key, so a plain text under "aws_credentials" is
  // reported as a missing "region".
  const YAML::Node value = map.IsMap() ? map[key] : YAML::Node();
  if (!value || value.IsNull()) throw S3PluginConfigError(kMissingKey + ("'" + key + "'"));
  if (!value.IsScalar()) throw S3PluginConfigError("Config key '" + key + "' must be a text");
  return value.as<std::string>();
}

StoreConfig read_store(const YAML::Node& entry) {
  if (!entry.IsMap()) throw ValueError("a store entry must be a map");
  const YAML::Node id = entry["store_id"];
  if (!id || !id.IsScalar()) throw ValueError("store_id is missing");
  // An id that is not valid hex throws here, and `read_store_configs` then drops the entry.
  StoreConfig store{bytes32::from_hexstr(id.as<std::string>()), std::nullopt, {}};
  if (const YAML::Node bucket = entry["upload_bucket"]; bucket && !bucket.IsNull()) {
    if (!bucket.IsScalar()) throw ValueError("upload_bucket must be a text");
    // An empty text is treated like an absent bucket, so `upload_bucket` holds a name whenever it
    // is set.
    if (!bucket.as<std::string>().empty()) store.upload_bucket = bucket.as<std::string>();
  }
  if (const YAML::Node urls = entry["download_urls"]; urls && !urls.IsNull()) {
    if (!urls.IsSequence()) throw ValueError("download_urls must be a list");
    for (const auto& url : urls) {
      if (!url.IsScalar()) throw ValueError("download_urls must be a list of texts");
      store.download_urls.push_back(url.as<std::string>());
    }
  }
  return store;
}

std::string kind_of(const std::exception& e) {
  if (dynamic_cast<const ValueError*>(&e) != nullptr) return "ValueError";
  if (dynamic_cast<const YAML::Exception*>(&e) != nullptr) return "YAMLError";
  return "Exception";
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

S3PluginSettings load_s3_plugin_settings(const std::filesystem::path& config_file, const std::string& instance,
                                         const std::filesystem::path& working_directory) {
  YAML::Node whole;
  try {
    whole = load_file(config_file);
  } catch (const std::runtime_error& e) {
    // Changes only the type, so that each configuration problem found at start has the same one.
    throw S3PluginConfigError(e.what());
  }
  const YAML::Node settings = whole.IsMap() ? whole[instance] : YAML::Node();
  if (!settings) throw S3PluginConfigError("Config for instance " + instance + " not found.");
  // A missing section and an empty one get different messages; a section with a name and nothing
  // under it is null in YAML.
  if (settings.IsNull() || (settings.IsMap() && settings.size() == 0)) {
    throw S3PluginConfigError("Config for instance " + instance + " is empty.");
  }
  if (!settings.IsMap()) throw S3PluginConfigError("Config for instance " + instance + " must be a map.");

  S3PluginSettings out;
  const YAML::Node port = settings["port"];
  if (!port || port.IsNull()) throw S3PluginConfigError("Missing port in config file.");
  try {
    // The conversion is also the range check: 70000 does not fit 16 bits and is reported as
    // invalid, as is a text such as "http".
    out.port = port.as<std::uint16_t>();
  } catch (const YAML::Exception&) {
    throw S3PluginConfigError("Invalid port in config file: " + (port.IsScalar() ? port.as<std::string>() : ""));
  }

  const std::string folder = required_text(settings, "server_files_location");
  const YAML::Node credentials = settings["aws_credentials"];
  if (!credentials || credentials.IsNull()) throw S3PluginConfigError(kMissingKey + std::string("'aws_credentials'"));
  out.region = required_text(credentials, "region");
  out.credentials.access_key_id = required_text(credentials, "access_key_id");
  out.credentials.secret_access_key = required_text(credentials, "secret_access_key");
  // A relative folder is taken from the working directory, while an absolute one replaces it. From
  // "/srv/app", "../files" gives "/srv/files"; the dots are resolved as text, without following
  // links.
  out.server_files_location = std::filesystem::absolute(working_directory / folder).lexically_normal();

  if (const YAML::Node endpoint = settings["endpoint_url"]; endpoint && !endpoint.IsNull()) {
    if (!endpoint.IsScalar()) throw S3PluginConfigError("Config key 'endpoint_url' must be a text");
    out.endpoint_url = endpoint.as<std::string>();
  }
  if (const YAML::Node level = settings["log_level"]; level && !level.IsNull()) {
    out.log_level_name = level.IsScalar() ? level.as<std::string>() : "";
    const auto parsed = parse_log_level(out.log_level_name);
    if (!parsed) throw S3PluginConfigError("Invalid log_level in config file: " + out.log_level_name);
    out.log_level = *parsed;
  }
  if (const YAML::Node file = settings["log_filename"]; file && !file.IsNull()) {
    if (!file.IsScalar()) throw S3PluginConfigError("Config key 'log_filename' must be a text");
    out.log_filename = file.as<std::string>();
  }
  return out;
}

std::vector<StoreConfig> read_store_configs(const std::filesystem::path& config_file, const std::string& instance,
                                            const Logger& log) {
  const YAML::Node whole = load_file(config_file);
  const YAML::Node settings = whole.IsMap() ? whole[instance] : YAML::Node();
  const YAML::Node stores = settings && settings.IsMap() ? settings["stores"] : YAML::Node();
  std::vector<StoreConfig> out;
  // A missing key gives an undefined node, while the YAML::Node() used above is a null one, so
  // both tests are needed. Having no stores is not an error.
  if (!stores || stores.IsNull()) return out;
  if (!stores.IsSequence()) throw std::runtime_error("stores of instance " + instance + " must be a list");
  for (const auto& entry : stores) {
    try {
      out.push_back(read_store(entry));
    } catch (const std::exception& e) {
      // The id is looked up again because `read_store` may have failed before or while reading it;
      // the log should name the entry where it can.
      const YAML::Node id = entry.IsMap() ? entry["store_id"] : YAML::Node();
      const std::string written = id && id.IsScalar() ? id.as<std::string>() : "<missing>";
      log.info("Ignoring invalid store id: {}: {}: {}", written, kind_of(e), e.what());
    }
  }
  return out;
}

// `stores` becomes the instance's whole list: an entry of the file that is not in it is gone
// afterwards. The file is emitted anew from the parsed tree, so YAML comments and layout are not
// kept.
void write_store_configs(const std::filesystem::path& config_file, const std::string& instance,
                         const std::vector<StoreConfig>& stores) {
  YAML::Node whole = load_file(config_file);
  YAML::Node list(YAML::NodeType::Sequence);
  for (const auto& s : stores) {
    YAML::Node entry(YAML::NodeType::Map);
    entry["store_id"] = s.id.to_string();
    // A null is read back as no bucket, so an entry survives writing and reading unchanged.
    entry["upload_bucket"] = s.upload_bucket ? YAML::Node(*s.upload_bucket) : YAML::Node(YAML::NodeType::Null);
    YAML::Node urls(YAML::NodeType::Sequence);
    for (const auto& u : s.download_urls) urls.push_back(u);
    entry["download_urls"] = urls;
    list.push_back(entry);
  }
  whole[instance]["stores"] = list;
  YAML::Emitter emitter;
  emitter << whole;
  if (!emitter.good()) throw std::runtime_error("Cannot write the configuration: " + emitter.GetLastError());
  const std::string text = std::string(emitter.c_str()) + "\n";

  struct stat st{};
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
  const mode_t mode = ::stat(config_file.c_str(), &st) == 0 ? (st.st_mode & 07777) : kNewConfigMode;

  const std::filesystem::path absolute = std::filesystem::absolute(config_file);
  // The directory is made beside the target to stay on the same filesystem, which rename requires.
  // For "conf.yml" the template is ".conf.yml-XXXXXX", and mkdtemp fills in the X in place.
  std::string dir_template = (absolute.parent_path() / ("." + absolute.filename().string() + "-XXXXXX")).string();
  if (::mkdtemp(dir_template.data()) == nullptr) throw_errno("Cannot make a directory beside " + absolute.string());
  const std::filesystem::path temp_dir = dir_template;
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() {
      // Runs on return and on each exception below. The error_code form is used because a
      // destructor must not throw.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_dir{temp_dir};

  const std::filesystem::path temp_file = temp_dir / absolute.filename();
  const int fd = ::open(temp_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewConfigMode);
  if (fd < 0) throw_errno("Cannot create " + temp_file.string());
  std::size_t done = 0;
  // The file is created with 0600 and then given its final mode explicitly, since the mode passed
  // to open is narrowed by the umask.
  bool ok = ::fchmod(fd, mode) == 0;
  while (ok && done < text.size()) {
    // write may take only part of the text, so `done` tracks how far it got and the loop sends the
    // rest. An interrupted call is repeated, and other failures end the loop.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The text must be on disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close may change errno, so the value is kept for the exception below.
  const int saved = errno;
  // close stands first so that the descriptor is released even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    errno = saved;
    throw_errno("Cannot write " + temp_file.string());
  }
  // The rename swaps the file in one step: a reader sees the old text or the new one, never a
  // mixture.
  if (::rename(temp_file.c_str(), absolute.c_str()) == 0) return;
  if (errno != EACCES && errno != EPERM) throw_errno("Cannot replace " + absolute.string());
  // Replacing is refused (a directory we may not write): write over the
  // file in place instead, keeping its mode.
  std::filesystem::copy_file(temp_file, absolute, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace morv::data_layer::s3
