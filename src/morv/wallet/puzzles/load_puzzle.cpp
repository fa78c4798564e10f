#include "morv/wallet/puzzles/load_puzzle.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "morv/wallet/puzzles/dev_compile.hpp"

namespace morv::puzzles {
namespace {

namespace fs = std::filesystem;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<fs::path> installed_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().parent_path() / "share" / "morv" / "puzzles";
}

std::vector<fs::path> wallet_dirs() {
  std::vector<fs::path> dirs{fs::path(MORV_PUZZLES_SOURCE_DIR)};
  if (auto installed = installed_dir()) dirs.push_back(*installed);
  return dirs;
}

std::string source_file_name(std::string_view name) { return std::string(name) + ".vrax"; }
std::string hex_file_name(std::string_view name) { return std::string(name) + ".vrax.hex"; }

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first wallet directory holding the puzzle's hex file, or its source
// when a recompile may build the hex file from it.
fs::path find_package_dir(std::string_view name, bool recompile) {
  std::string tried;
  for (const fs::path& dir : wallet_dirs()) {
    if (is_file(dir / hex_file_name(name)) || (recompile && is_file(dir / source_file_name(name)))) return dir;
    tried += (tried.empty() ? "" : ", ") + (dir / hex_file_name(name)).string();
  }
  throw PuzzleLoadError("puzzle " + std::string(name) + " not found (looked for " + tried + ")");
}

}  // namespace

Bytes parse_puzzle_hex(std::string_view text, std::string_view name) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (is_space(c)) continue;
    const int d = hex_digit(c);
    if (d < 0) throw PuzzleLoadError("puzzle " + std::string(name) + ": not hex");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) throw PuzzleLoadError("puzzle " + std::string(name) + ": odd number of hex digits");
  if (out.empty()) throw PuzzleLoadError("puzzle " + std::string(name) + ": empty file");
  return out;
}

fs::path standard_library_dir() {
  for (const fs::path& dir : wallet_dirs()) {
    std::error_code ec;
    if (fs::is_directory(dir / "include", ec)) return dir / "include";
  }
  return fs::path(MORV_PUZZLES_SOURCE_DIR) / "include";
}

SerializedProgram load_serialized_zobu(std::string_view name, const fs::path& package_dir, const LoadOptions& options) {
  const fs::path path = package_dir / hex_file_name(name);
  if (options.recompile) {
    const fs::path source = package_dir / source_file_name(name);
    if (hex_file_outdated(source, path)) {
      std::vector<fs::path> search_paths{package_dir};
      if (options.include_standard_libraries) search_paths.push_back(standard_library_dir());
      try {
        compile_zobu(source, path, search_paths);
      } catch (const std::exception& e) {
        throw PuzzleLoadError("puzzle " + std::string(name) + ": recompiling " + source.string() + " failed: " +
                              e.what());
      }
    }
  }
  if (!is_file(path)) throw PuzzleLoadError("puzzle " + std::string(name) + " not found (looked for " + path.string() + ")");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw PuzzleLoadError("puzzle " + std::string(name) + ": cannot read " + path.string());
  const Bytes bytes = parse_puzzle_hex(text.str(), name);
  try {
    (void)Program::from_bytes(bytes);
  } catch (const std::exception& e) {
    throw PuzzleLoadError("puzzle " + std::string(name) + ": not one serialized program: " + e.what());
  }
  return SerializedProgram::from_bytes(bytes);
}

Program load_zobu(std::string_view name, const fs::path& package_dir, const LoadOptions& options) {
  return Program::from_bytes(load_serialized_zobu(name, package_dir, options).bytes());
}

SerializedProgram load_serialized_puzzle(std::string_view name) {
  const LoadOptions options{.include_standard_libraries = true,
                            .recompile = DevCompileSwitches::from_environment().recompile_on_load};
  return load_serialized_zobu(name, find_package_dir(name, options.recompile), options);
}

Program load_puzzle(std::string_view name) {
  return Program::from_bytes(load_serialized_puzzle(name).bytes());
}

}  // namespace morv::puzzles
