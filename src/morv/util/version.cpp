#include "morv/util/version.hpp"

#include "morv/build_version.hpp"

namespace morv {

std::string package_version() {
#ifdef MORV_BUILD_VERSION
  std::string v = MORV_BUILD_VERSION;
  return v.empty() ? "unknown" : v;
#else
  return "unknown";
#endif
}

std::string morv_full_version_str() { return package_version(); }

}  // namespace morv
