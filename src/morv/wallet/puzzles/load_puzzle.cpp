/*
 * Turns a puzzle name into a program: hex text comes from the built-in table or from a file, is
 * decoded to bytes, checked to parse and returned in serialized form. load_serialized_puzzle asks
 * the development switches on each call which source to use; with recompile-on-load it goes
 * through load_serialized_zobu, which may rewrite the hex file before reading it. The Program
 * variants load the serialized form and deserialize it. No loaded puzzle is cached here, so a
 * caller that needs one repeatedly keeps the result itself.
 */
#include "morv/wallet/puzzles/load_puzzle.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "morv/wallet/puzzles/dev_compile.hpp"
#include "morv/wallet/puzzles/embedded_puzzles.hpp"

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

// Where the development switches find the puzzle sources.
const fs::path& source_dir() {
  static const fs::path dir(MORV_PUZZLES_SOURCE_DIR);
  return dir;
}

std::string source_file_name(std::string_view name) { return std::string(name) + ".vrax"; }
std::string hex_file_name(std::string_view name) { return std::string(name) + ".vrax.hex"; }

bool is_file(const fs::path& p) {
  // With the error_code overload, a path that cannot be examined counts as no file instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

SerializedProgram checked_program(const Bytes& bytes, std::string_view name) {
  // This parse is only a check: the tree is dropped, and a failure becomes a PuzzleLoadError that
  // names the puzzle.
  try {
    (void)Program::from_bytes(bytes);
  } catch (const std::exception& e) {
    throw PuzzleLoadError("puzzle " + std::string(name) + ": not one serialized program: " + e.what());
  }
  return SerializedProgram::from_bytes(bytes);
}

}  // namespace

Bytes parse_puzzle_hex(std::string_view text, std::string_view name) {
  Bytes out;
  // Holds the first digit of a pair, or -1 between pairs. White space leaves it alone, so "0 a"
  // still decodes to the byte 0a.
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

fs::path standard_library_dir() { return source_dir() / "include"; }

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
        // A failed recompile ends the load, even when an older hex file is still there to read.
        throw PuzzleLoadError("puzzle " + std::string(name) + ": recompiling " + source.string() + " failed: " +
                              e.what());
      }
    }
  }
  // Checked only after the recompile step, since that may just have created the file.
  if (!is_file(path)) throw PuzzleLoadError("puzzle " + std::string(name) + " not found (looked for " + path.string() + ")");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw PuzzleLoadError("puzzle " + std::string(name) + ": cannot read " + path.string());
  return checked_program(parse_puzzle_hex(text.str(), name), name);
}

Program load_zobu(std::string_view name, const fs::path& package_dir, const LoadOptions& options) {
  return Program::from_bytes(load_serialized_zobu(name, package_dir, options).bytes());
}

SerializedProgram load_serialized_puzzle(std::string_view name) {
  if (DevCompileSwitches::from_environment().recompile_on_load) {
    const LoadOptions options{.include_standard_libraries = true, .recompile = true};
    return load_serialized_zobu(name, source_dir(), options);
  }
  for (const EmbeddedPuzzle& p : embedded_puzzles())
    if (p.name == name) return checked_program(parse_puzzle_hex(p.hex, name), name);
  throw PuzzleLoadError("puzzle " + std::string(name) + " is not built into this program");
}

Program load_puzzle(std::string_view name) {
  return Program::from_bytes(load_serialized_puzzle(name).bytes());
}

}  // namespace morv::puzzles
