/*
 * Proves a directory writable by really creating, filling and deleting a probe file, not by
 * reading permission bits.
 */
#include "morv/util/directory_check.hpp"

#include <fstream>

#include "morv/util/exceptions.hpp"

namespace morv {

void validate_directory_writable(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) throw InvalidPathError(dir.string(), "Directory doesn't exist");
  const std::filesystem::path probe = dir / ".write_test";
  {
    // The inner scope closes the probe before it is removed below.
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    if (!f || !(f << 'x') || !(f.flush())) throw InvalidPathError(dir.string(), "Directory not writable");
  }
  if (!std::filesystem::remove(probe, ec) || ec) throw InvalidPathError(dir.string(), "Directory not writable");
}

}  // namespace morv
