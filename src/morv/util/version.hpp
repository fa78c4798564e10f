#pragma once
// The package version of this build, as the programs report it.

#include <string>

namespace morv {

// The version of the package ("unknown" when the build did not set one).
std::string package_version();

// The full version text sent as `software_version` in every handshake.
std::string morv_full_version_str();

}  // namespace morv
