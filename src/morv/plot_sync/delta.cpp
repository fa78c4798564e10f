/*
 * Computes and prints what changed between two states of a plot list. Path lists are compared as a
 * whole in both directions, and the text forms give counts instead of paths, with the text of a
 * full delta built from those of its four parts.
 */
#include "morv/plot_sync/delta.hpp"

#include <unordered_set>

#include <fmt/format.h>

namespace morv::plot_sync {

void PlotListDelta::clear() {
  additions.clear();
  removals.clear();
}

void PathListDelta::clear() {
  additions.clear();
  removals.clear();
}

namespace {
std::vector<std::string> missing_from(const std::vector<std::string>& from, const std::vector<std::string>& in) {
  // The set makes each lookup constant time on average, while looping over `from` keeps its order
  // and its repeats.
  const std::unordered_set<std::string> present(in.begin(), in.end());
  std::vector<std::string> out;
  for (const std::string& path : from) {
    if (!present.contains(path)) out.push_back(path);
  }
  return out;
}
}  // namespace

PathListDelta PathListDelta::from_lists(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  // With before {a, b} and now {b, c}, the additions are {c} and the removals {a}.
  return {missing_from(now, before), missing_from(before, now)};
}

void Delta::clear() {
  valid.clear();
  invalid.clear();
  keys_missing.clear();
  duplicates.clear();
}

std::string to_string(const PlotListDelta& delta) {
  return fmt::format("+{}/-{}", delta.additions.size(), delta.removals.size());
}

std::string to_string(const PathListDelta& delta) {
  return fmt::format("+{}/-{}", delta.additions.size(), delta.removals.size());
}

std::string to_string(const Delta& delta) {
  return fmt::format("[valid {}, invalid {}, keys missing {}, duplicates {}]", to_string(delta.valid),
                     to_string(delta.invalid), to_string(delta.keys_missing), to_string(delta.duplicates));
}

}  // namespace morv::plot_sync
