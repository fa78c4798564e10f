#include "morv/wallet/puzzles/load_puzzle.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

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

fs::path find_file(std::string_view name) {
  const std::string file = std::string(name) + ".vrax.hex";
  std::array<std::optional<fs::path>, 2> dirs = {fs::path(MORV_PUZZLES_SOURCE_DIR), installed_dir()};
  std::string tried;
  for (const auto& dir : dirs) {
    if (!dir) continue;
    const fs::path p = *dir / file;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
    tried += (tried.empty() ? "" : ", ") + p.string();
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

SerializedProgram load_serialized_puzzle(std::string_view name) {
  const fs::path path = find_file(name);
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

Program load_puzzle(std::string_view name) {
  return Program::from_bytes(load_serialized_puzzle(name).bytes());
}

}  // namespace morv::puzzles
