/*
 * Compiles a puzzle source to a hex file, tells from file times whether that is due, and can check
 * that compiling is repeatable. compile_zobu reads the environment on each call and, when
 * checking, compares digests of two outputs. It consults neither hex_file_outdated nor
 * recompile_on_load; acting on those is left to the caller.
 */
#include "morv/wallet/puzzles/dev_compile.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "morv/stages/compile_file.hpp"
#include "morv/util/files.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/sha256.hpp"

namespace morv::puzzles {

namespace fs = std::filesystem;

namespace {

// A hex file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxHexFileBytes = 64 * 1024 * 1024;

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // The last position is inclusive, hence the 1: in " ab\n" begin is 1 and the last character is
  // at 2, so the length is 2. The result points into the caller's text, which must outlive it.
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string text_digest(const fs::path& path) {
  const std::optional<std::string> text = read_file_at_most(path, kMaxHexFileBytes);
  if (!text) throw std::runtime_error(path.string() + " is too large for a compiled puzzle");
  const std::string_view t = trimmed(*text);
  Sha256 h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
  return to_hex(h.finish());
}

}  // namespace

DevCompileSwitches DevCompileSwitches::from_environment() {
  const char* on_import = std::getenv("MORV_DEV_COMPILE_ZOBU_ON_IMPORT");
  const char* disabled = std::getenv("MORV_DEV_COMPILE_ZOBU_DISABLED");
  const char* tools = std::getenv("ZOBU_TOOLS");
  DevCompileSwitches s;
  // Only the presence of the disabling variable counts, so setting it to an empty string still
  // disables, whereas the enabling one must hold text.
  s.recompile_on_load = on_import != nullptr && *on_import != '\0' && disabled == nullptr;
  s.check = tools != nullptr && std::string_view(tools) == "check";
  return s;
}

bool hex_file_outdated(const fs::path& source, const fs::path& hex_file) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return false;
  const fs::file_time_type source_time = fs::last_write_time(source, ec);
  if (ec) return false;
  // exists also returns false on an error, so ec separates a missing file, which needs a build,
  // from one that cannot be inspected.
  if (!fs::exists(hex_file, ec)) return !ec;
  const fs::file_time_type hex_time = fs::last_write_time(hex_file, ec);
  if (ec) return false;
  // Equal times count as up to date.
  return source_time > hex_time;
}

void compare_compiled_files(const fs::path& output, const fs::path& orig) {
  const std::string ours = text_digest(output);
  const std::string theirs = text_digest(orig);
  if (ours != theirs) {
    throw CompileMismatchError("compiled " + output.string() + " differs: sha256 " + ours + " against " +
                               orig.string() + " sha256 " + theirs);
  }
}

void compile_zobu(const fs::path& source, const fs::path& output, const std::vector<fs::path>& search_paths) {
  (void)stages::compile_zobu(source, output, search_paths);
  // The first output is already in place here, so it stays there even if the comparison throws.
  if (!DevCompileSwitches::from_environment().check) return;
  // The second compile starts from nothing (its own arena and run function),
  // so state that leaks from one compile into the next shows as a mismatch.
  fs::path orig = output;
  orig += ".orig";
  (void)stages::compile_zobu(source, orig, search_paths);
  compare_compiled_files(output, orig);
  fmt::print(stderr, "Compilation of {} checked: both compiles agree\n", source.string());
}

}  // namespace morv::puzzles
