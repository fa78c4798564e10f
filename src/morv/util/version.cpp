/*
 * Turns the build's version text into a dotted number, rewriting beta and release-candidate forms
 * on the way. The text is cut at '+', split at dots, and then its second piece is searched for a
 * pre-release marker. The full text is joined again from the resulting pieces.
 */
#include "morv/util/version.hpp"

#include <optional>
#include <vector>

#include "morv/build_version.hpp"

namespace morv {
namespace {

std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    // Empty pieces are kept and the result has at least one entry, which makes pieces[0] valid
    // even for empty text.
    const std::size_t dot = text.find('.', start);
    pieces.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

std::optional<long long> parse_number(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long n = std::stoll(text, &used);
    // stoll stops at the first character it can't use, so "2x" is rejected by this comparison.
    if (used == text.size()) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::string package_version() {
#ifdef MORV_BUILD_VERSION
  std::string v = MORV_BUILD_VERSION;
  return v.empty() ? "unknown" : v;
#else
  return "unknown";
#endif
}

VersionNumber morv_version_number(std::string_view version) {
  version = version.substr(0, version.find('+'));
  const std::vector<std::string> pieces = split_dots(version);
  VersionNumber out;
  out.major = pieces[0];
  out.minor = pieces.size() > 1 ? pieces[1] : "";
  out.patch = pieces.size() > 2 ? pieces[2] : "";
  const auto pre_release = [&](std::string_view marker, int minor_offset) {
    const std::size_t at = out.minor.find(marker);
    if (at == std::string::npos) return false;
    const std::optional<long long> major = parse_number(out.major);
    if (!major) return false;
    // Saved first because the next line overwrites patch. "1.0b2.dev3" becomes major 0, minor 1,
    // patch 2 and dev ".dev3"; "1.0rc2" gets minor 2 through the offset.
    const std::string old_patch = out.patch;
    out.patch = out.minor.substr(at + marker.size());
    out.major = std::to_string(1 - *major);
    out.minor = std::to_string(*major + minor_offset);
    out.dev = old_patch.find("dev") != std::string::npos ? "." + old_patch : "";
    return true;
  };
  if (!pre_release("0b", 0)) pre_release("0rc", 1);
  return out;
}

std::string full_version_text(std::string_view version) {
  // Text without a dot before any '+', such as "unknown", is returned whole; otherwise the '+'
  // suffix is lost.
  if (version.substr(0, version.find('+')).find('.') == std::string_view::npos) return std::string(version);
  const VersionNumber v = morv_version_number(version);
  std::string text = v.major + "." + v.minor;
  if (!v.patch.empty()) text += "." + v.patch;
  return text + v.dev;
}

std::string morv_full_version_str() { return full_version_text(package_version()); }

}  // namespace morv
