#pragma once
// Test helpers for files: a fresh directory removed at the end of the test,
// and reading a whole file back.
//
// Temporary directories carry the id of the program that made them
// ("<prefix>-<pid>-XXXXXX"). A program killed before its cleanup (a hang
// ended by the test runner) cannot remove its own; the next program that
// makes one with the same prefix removes those of programs no longer
// running.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace morv::testing {

// Removes the entries "<prefix>-<pid>" and "<prefix>-<pid>-*" of the
// temporary directory whose program has ended.
inline void remove_dirs_of_ended_programs(std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() + 1 || !name.starts_with(prefix) || name[prefix.size()] != '-') continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size() + 1);
    const std::size_t end = rest.find('-');
    const std::string_view digits = rest.substr(0, end);
    long pid = 0;
    const auto [ptr, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (parsed != std::errc() || ptr != digits.data() + digits.size() || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// A new directory "<prefix>-<pid>-XXXXXX" in the temporary directory; the
// first one of each prefix sweeps those of ended programs.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    if (swept.insert(prefix).second) remove_dirs_of_ended_programs(prefix);
  }
  std::string templ =
      (std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

class TempDir {
 public:
  TempDir() : path_(make_temp_dir("morv-test")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace morv::testing
