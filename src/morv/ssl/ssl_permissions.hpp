#pragma once
// Checks and repairs of the modes of the TLS certificate and key files.
// Modes that are too open never stop a program: they are reported (when a
// TLS context is built, and by the command line's start and init commands)
// and can be fixed on request. Thread-safe; output goes to the given stream.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace morv::ssl {

// "0" and the last three octal digits of a mode: 0100600 gives "0600".
std::string octal_mode_string(mode_t mode);

// (no bit of `mask` is set, the file's permission bits). Throws
// std::filesystem::filesystem_error when the file cannot be examined.
std::pair<bool, mode_t> verify_file_permissions(const std::filesystem::path& path, mode_t mask);

struct TooOpen {
  std::filesystem::path path;
  mode_t actual;
  mode_t expected;
};

using LogError = std::function<void(const std::string&)>;

// The certificates and keys whose modes are too open. Missing files are
// skipped; a file that cannot be examined is reported on `out`.
std::vector<TooOpen> verify_ssl_certs_and_keys(const std::vector<std::filesystem::path>& cert_paths,
                                               const std::vector<std::filesystem::path>& key_paths,
                                               const LogError& log, std::ostream& out);

// Sets the file to `mode` when a bit of `mask` is set: (valid, updated).
std::pair<bool, bool> check_and_fix_permissions_for_ssl_file(const std::filesystem::path& path, mode_t mask,
                                                             mode_t mode);

// The configuration keys ("farmer:ssl:private_crt") whose values name the
// files to check, relative to the root.
extern const std::vector<std::string_view> kCertConfigKeyPaths;
extern const std::vector<std::string_view> kKeyConfigKeyPaths;

// Looks up one key path in the root's configuration and returns its value
// (empty: the configuration names no file there, nothing to check); throws
// std::exception with the reason when it cannot. An empty function
// stands for a root without configuration.
using ConfigLookup = std::function<std::string(std::string_view key_path)>;

// The public CA bundle used for outside HTTPS servers (docs/architecture.md,
// "Package data"): the file SSL_CERT_FILE names when set, else the system's.
std::filesystem::path get_mozilla_ca_crt();

// Prints a boxed warning listing every file that is too open.
void check_ssl(const std::filesystem::path& root, const ConfigLookup& lookup, std::ostream& out);

// Sets every file that is too open to its expected mode, reporting on `out`.
void fix_ssl(const std::filesystem::path& root, const ConfigLookup& lookup, std::ostream& out);

}  // namespace morv::ssl
