/*
 * Finds TLS files whose permission bits are too open, then either warns about them or resets their
 * modes. check_ssl and fix_ssl share the same first half: gather turns configuration values into
 * paths, and verify_ssl_certs_and_keys tests each path against the mask for its kind. The
 * resulting TooOpen entries carry the expected mode, which one function prints and the other
 * applies. Trouble with a single lookup or file is written to the stream and the rest carry on.
 */
#include "morv/ssl/ssl_permissions.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include <exception>
#include <ostream>

#include <fmt/format.h>

#include "morv/ssl/certificates.hpp"

namespace morv::ssl {
namespace fs = std::filesystem;

// Files found through this list are tested with kCertRestrictMask and repaired to kCertFileMode. A
// key listed here by mistake would pass at 0644, since 0644 & 033 is 0.
const std::vector<std::string_view> kCertConfigKeyPaths = {
    "morv_ssl_ca:crt",        "daemon_ssl:private_crt",      "farmer:ssl:private_crt",
    "farmer:ssl:public_crt",  "full_node:ssl:private_crt",   "full_node:ssl:public_crt",
    "data_layer:ssl:private_crt", "data_layer:ssl:public_crt", "harvester:morv_ssl_ca:crt",
    "harvester:private_ssl_ca:crt", "harvester:ssl:private_crt", "introducer:ssl:public_crt",
    "private_ssl_ca:crt",     "timelord:ssl:private_crt",    "timelord:ssl:public_crt",
    "ui:daemon_ssl:private_crt", "wallet:ssl:private_crt",   "wallet:ssl:public_crt",
};

const std::vector<std::string_view> kKeyConfigKeyPaths = {
    "morv_ssl_ca:key",        "daemon_ssl:private_key",      "farmer:ssl:private_key",
    "farmer:ssl:public_key",  "full_node:ssl:private_key",   "full_node:ssl:public_key",
    "harvester:morv_ssl_ca:key", "harvester:private_ssl_ca:key", "harvester:ssl:private_key",
    "introducer:ssl:public_key", "private_ssl_ca:key",       "timelord:ssl:private_key",
    "timelord:ssl:public_key", "ui:daemon_ssl:private_key",  "wallet:ssl:private_key",
    "wallet:ssl:public_key",
};

// The padding keeps leading zeros: mode 0007 gives "0007", not "07". File type, setuid, setgid and
// sticky bits are dropped.
std::string octal_mode_string(mode_t mode) { return fmt::format("0{:03o}", mode & 0777); }

// stat follows symbolic links, so the mode is that of the target. Only bits in the mask matter: a
// key at 0640 fails, as 0640 & 077 is 040, while one at 0400 passes although it differs from the
// expected 0600.
std::pair<bool, mode_t> verify_file_permissions(const fs::path& path, mode_t mask) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw fs::filesystem_error("cannot examine", path, std::error_code(errno, std::generic_category()));
  const mode_t mode = st.st_mode & 0777;
  return {(mode & mask) == 0, mode};
}

// The result lists certificates before keys, each in input order. `log` may be empty; check_ssl
// and fix_ssl pass none because they print the entries themselves.
std::vector<TooOpen> verify_ssl_certs_and_keys(const std::vector<fs::path>& cert_paths,
                                               const std::vector<fs::path>& key_paths, const LogError& log,
                                               std::ostream& out) {
  std::vector<TooOpen> too_open;
  auto check = [&](const fs::path& path, mode_t mask, mode_t expected) {
    try {
      auto [ok, mode] = verify_file_permissions(path, mask);
      if (ok) return;
      if (log)
        log(fmt::format("Permissions {} for '{}' are too open. Expected {}", octal_mode_string(mode), path.string(),
                        octal_mode_string(expected)));
      too_open.push_back({path, mode, expected});
    } catch (const fs::filesystem_error& e) {
      // A file that does not exist has no mode to be too open, so it is passed over without a
      // message.
      if (e.code() == std::errc::no_such_file_or_directory) return;
      out << "Unable to check permissions for " << path.string() << ": " << e.what() << "\n";
    }
  };
  for (const auto& p : cert_paths) check(p, kCertRestrictMask, kCertFileMode);
  for (const auto& p : key_paths) check(p, kKeyRestrictMask, kKeyFileMode);
  return too_open;
}

// The first value describes the file before the call, so a repaired file gives {false, true}. The
// mode is replaced as a whole, not just stripped of the masked bits: with mask 077 and mode 0600,
// a file at 0440 also gains owner write. Failures to examine or change the file are thrown.
std::pair<bool, bool> check_and_fix_permissions_for_ssl_file(const fs::path& path, mode_t mask, mode_t mode) {
  auto [ok, actual] = verify_file_permissions(path, mask);
  if (ok) return {true, false};
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
  return {false, true};
}

fs::path get_mozilla_ca_crt() {
  // OpenSSL's convention: the file named by SSL_CERT_FILE replaces the
  // system bundle.
  if (const char* named = std::getenv("SSL_CERT_FILE"); named != nullptr && *named != '\0') return named;
  return "/etc/ssl/certs/ca-certificates.crt";
}

namespace {

// Kept as two lists because certificates and keys have different masks and expected modes.
struct SslFiles {
  std::vector<fs::path> certs, keys;
};

// Without a lookup the result holds just the public CA bundle. A lookup that throws costs only its
// own entry: the reason goes to `out` and the next key is tried.
SslFiles gather(const fs::path& root, const ConfigLookup& lookup, std::ostream& out) {
  SslFiles files;
  if (lookup) {
    auto add = [&](const std::vector<std::string_view>& key_paths, std::vector<fs::path>& into) {
      for (std::string_view key_path : key_paths) {
        try {
          const std::string value = lookup(key_path);
          // An empty value must be skipped, since joining it would name the root directory itself,
          // and a usual 0755 there would be flagged as a certificate. An absolute value replaces
          // `root` in the join.
          if (!value.empty()) into.push_back(root / value);
        } catch (const std::exception& e) {
          out << "Failed to lookup config value for " << key_path << ": " << e.what() << "\n";
        }
      }
    };
    add(kCertConfigKeyPaths, files.certs);
    add(kKeyConfigKeyPaths, files.keys);
  }
  // The public bundle is held to the certificate mask too, whatever the configuration says.
  files.certs.push_back(get_mozilla_ca_crt());
  return files;
}

}  // namespace

void check_ssl(const fs::path& root, const ConfigLookup& lookup, std::ostream& out) {
  const SslFiles files = gather(root, lookup, out);
  const std::vector<TooOpen> bad = verify_ssl_certs_and_keys(files.certs, files.keys, {}, out);
  if (bad.empty()) return;
  // As wide as the middle line of the box, so a change to that text needs a new count here.
  const std::string rule(59, '@');
  out << rule << "\n"
      << "@             WARNING: UNPROTECTED SSL FILE!              @\n"
      << rule << "\n";
  for (const TooOpen& t : bad)
    out << "Permissions " << octal_mode_string(t.actual) << " for '" << t.path.string() << "' are too open. Expected "
        << octal_mode_string(t.expected) << "\n";
  out << "One or more SSL files were found with permission issues.\n"
      << "Run the following to fix issues: morv init --fix-ssl-permissions\n";
}

void fix_ssl(const fs::path& root, const ConfigLookup& lookup, std::ostream& out) {
  const SslFiles files = gather(root, lookup, out);
  bool any_changed = false, any_failed = false;
  // The list is complete before the first mode changes, and each entry brings the mode for its
  // kind, 0644 or 0600.
  for (const TooOpen& t : verify_ssl_certs_and_keys(files.certs, files.keys, {}, out)) {
    out << "Attempting to set permissions " << octal_mode_string(t.expected) << " on " << t.path.string() << "\n";
    // Caught per file, so one that cannot be changed, for instance because another user owns it,
    // does not keep the others from being repaired.
    try {
      fs::permissions(t.path, static_cast<fs::perms>(t.expected), fs::perm_options::replace);
      any_changed = true;
    } catch (const fs::filesystem_error& e) {
      out << "Failed to change permissions on " << t.path.string() << ": " << e.what() << "\n";
      any_failed = true;
    }
  }
  // A failure takes precedence over successes in the closing line, so a partly successful run is
  // not reported as finished.
  if (any_failed)
    out << "One or more errors were encountered while updating SSL file permissions...\n";
  else if (any_changed)
    out << "Finished updating SSL file permissions\n";
  else
    out << "SSL file permissions are correct\n";
}

}  // namespace morv::ssl
