#pragma once
// The Graphviz look shared by the task timing graphs and the hotspot graphs:
// boxes coloured on the 10-step red-yellow-green scheme by their percent,
// edges as wide as their share.

#include <algorithm>
#include <string>
#include <string_view>

namespace morv::diagnostics {

// The red-yellow-green colour scheme has 10 steps.
inline constexpr int kColourSteps = 10;

// 1 (red) for the hottest tenth, 10 (green) for the coolest.
inline int colour_index(double percent) {
  return std::clamp(static_cast<int>((100.0 - percent) / 10.0) + 1, 1, kColourSteps);
}

// Readable on the darker ends of the scheme.
inline const char* font_colour(double percent) { return (percent > 80 || percent < 20) ? "white" : "black"; }

inline double pen_width(double share) { return 0.3 + 6.0 * share; }

// Text inside a double-quoted Graphviz string.
inline std::string dot_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace morv::diagnostics
