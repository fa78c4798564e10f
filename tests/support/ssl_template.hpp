#pragma once
// The TLS files of a root, made once per test program (making the keys is
// the slow part of a root) and copied into each test's root.

#include <filesystem>
#include <sstream>

#include "morv/ssl/certificates.hpp"
#include "support/temp_dir.hpp"

namespace morv::testing {

// A directory holding "config/ssl" as `morv init` makes it.
inline const std::filesystem::path& ssl_template() {
  static const TempDir dir;
  static const bool made = [] {
    std::ostringstream ignored;
    ssl::create_all_ssl(dir.path(), {}, ignored);
    return true;
  }();
  (void)made;
  return dir.path();
}

// Gives `root` its own copy of the template's "config/ssl".
inline void copy_ssl_template(const std::filesystem::path& root) {
  std::filesystem::copy(ssl_template() / "config" / "ssl", root / "config" / "ssl",
                        std::filesystem::copy_options::recursive);
}

}  // namespace morv::testing
