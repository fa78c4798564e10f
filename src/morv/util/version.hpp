#pragma once
// The package version of this build, as the programs report it.

#include <string>
#include <string_view>

namespace morv {

// The version of the package ("unknown" when the build did not set one).
std::string package_version();

// A package version's numbers as the rest of the system shows them. Beta
// and release-candidate versions of the form M.0bN and M.0rcN count as
// releases before M: 1.0b28.dev3 becomes 0.1.28 with dev ".dev3", 1.0rc7
// becomes 0.2.7. Anything after a "+" is dropped.
struct VersionNumber {
  std::string major;
  std::string minor;
  std::string patch;
  std::string dev;  // "" or "." followed by the dev piece
};
VersionNumber morv_version_number(std::string_view version);

// "major.minor.patch" followed by the dev part; a version without a minor
// piece (such as "unknown") is returned unchanged.
std::string full_version_text(std::string_view version);

// The full version text of this build: sent as `software_version` in every
// handshake, and the name of the beta log directories.
std::string morv_full_version_str();

}  // namespace morv
