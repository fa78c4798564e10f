#pragma once
// What the root command gives every command: the roots chosen by its
// options.

#include <filesystem>
#include <optional>

#include "morv/util/paths.hpp"

namespace morv::cmds {

struct CommandContext {
  std::filesystem::path root_path = default_root_path();            // --root-path
  std::filesystem::path keys_root_path = default_keys_root_path();  // --keys-root-path
  std::optional<std::filesystem::path> passphrase_file;
};

// The running `morv` program, which the daemon launch runs again.
std::filesystem::path this_program();

}  // namespace morv::cmds
