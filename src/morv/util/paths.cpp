/*
 * Works out root directories from the environment and resolves other paths against them. The three
 * root getters share root_from_env and resolve_root, and each keeps its first result for the life
 * of the process, so the variables must be set before the first call.
 */
#include "morv/util/paths.hpp"

#include <cstdlib>
#include <string>

namespace morv {

namespace fs = std::filesystem;

fs::path expand_user(const fs::path& p) {
  const std::string s = p.string();
  // Another user's home, as in "~bob/x", is left as it is.
  if (s.empty() || s[0] != '~' || (s.size() > 1 && s[1] != '/')) return p;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return p;
  return fs::path(std::string(home) + s.substr(1));
}

fs::path resolve_root(std::optional<std::string_view> env_value, std::string_view fallback) {
  fs::path p = (env_value && !env_value->empty()) ? fs::path(std::string(*env_value))
                                                  : fs::path(std::string(fallback));
  // The home is expanded first, because absolute would put the working directory in front of the
  // "~".
  return fs::weakly_canonical(fs::absolute(expand_user(p)));
}

namespace {
fs::path root_from_env(const char* var, std::string_view fallback) {
  const char* v = std::getenv(var);
  // A string_view must not be built from a null pointer, so an unset variable becomes nullopt.
  return resolve_root(v ? std::optional<std::string_view>(v) : std::nullopt, fallback);
}
}  // namespace

const fs::path& default_root_path() {
  static const fs::path p = root_from_env("MORV_ROOT", "~/.morv/mainnet");
  return p;
}

const fs::path& default_keys_root_path() {
  static const fs::path p = root_from_env("MORV_KEYS_ROOT", "~/.morv_keys");
  return p;
}

const fs::path& simulator_root_path() {
  static const fs::path p = root_from_env("MORV_SIMULATOR_ROOT", "~/.morv/simulator");
  return p;
}

fs::path path_from_root(const fs::path& root, const fs::path& p) {
  fs::path expanded = expand_user(p);
  // Testing the expanded path lets "~/x" count as absolute instead of landing under the root.
  fs::path joined = expanded.is_absolute() ? expanded : expand_user(root) / expanded;
  return fs::weakly_canonical(fs::absolute(joined));
}

fs::path make_path_relative(const fs::path& p, const fs::path& root) {
  fs::path rel = p.lexically_relative(root);
  // Compares text only, without touching the disk: "/a/b" under "/a" gives "b", while "/c" gives
  // "../c" and is returned unchanged.
  if (rel.empty() || *rel.begin() == "..") return p;
  return rel;
}

fs::path config_path_for_filename(const fs::path& root, const fs::path& filename) {
  if (filename.is_absolute()) return filename;
  return root / "config" / filename;
}

}  // namespace morv
