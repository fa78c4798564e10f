#pragma once
// Command-line overrides of a service's configuration section: one option
// "--<dotted.key>" per scalar key of the section, typed like its current
// value. Only the options given change the section; everything else,
// including empty mappings, stays as loaded. Thread-safe.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace morv {

// A command-line value or option that cannot be used; `what()` is the text
// to show the user.
class CommandLineError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "yes", "true", "t", "y", "1" (any case) are true; "no", "false", "f", "n",
// "0" false; anything else throws CommandLineError("Boolean value expected.").
bool str2bool(std::string_view text);

// `section` with the options in `args` (program name excluded) applied.
// Throws CommandLineError for an unknown option or a value of the wrong type.
YAML::Node apply_config_cli(const YAML::Node& section, const std::vector<std::string>& args);

// Loads `section` of the configuration and applies `args` to it.
YAML::Node load_config_cli(const std::filesystem::path& root, const std::filesystem::path& filename,
                           std::string_view section, const std::vector<std::string>& args,
                           bool fill_missing_services = false);

}  // namespace morv
