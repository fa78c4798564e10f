#pragma once
// The installation's root directories and paths relative to them.
//
// Roots come from environment variables, with the user's home expanded and
// made absolute against the working directory; the `default_*` functions
// read the environment once, on first use. Thread-safe.

#include <filesystem>
#include <optional>
#include <string_view>

namespace morv {

// "~" or a leading "~/" replaced by $HOME; other paths unchanged.
std::filesystem::path expand_user(const std::filesystem::path& p);

// The root named by an environment value, or by `fallback` when there is
// none (or it is empty): home expanded, absolute, normalised.
std::filesystem::path resolve_root(std::optional<std::string_view> env_value,
                                   std::string_view fallback);

// MORV_ROOT, default "~/.morv/mainnet".
const std::filesystem::path& default_root_path();
// MORV_KEYS_ROOT, default "~/.morv_keys".
const std::filesystem::path& default_keys_root_path();
// MORV_SIMULATOR_ROOT, default "~/.morv/simulator".
const std::filesystem::path& simulator_root_path();

// A relative path joined to the root (home expanded); an absolute path kept.
// The result is absolute and resolved as far as it exists.
std::filesystem::path path_from_root(const std::filesystem::path& root,
                                     const std::filesystem::path& p);

// The path relative to the root when it lies below it, else unchanged.
std::filesystem::path make_path_relative(const std::filesystem::path& p,
                                         const std::filesystem::path& root);

// The name itself when absolute, else root/"config"/name.
std::filesystem::path config_path_for_filename(const std::filesystem::path& root,
                                               const std::filesystem::path& filename);

}  // namespace morv
