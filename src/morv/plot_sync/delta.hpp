#pragma once
// What one finished plot sync changed on the farmer's copy of a harvester's
// plot list. Values; not synchronised.

#include <map>
#include <string>
#include <vector>

#include "morv/protocols/harvester_protocol.hpp"

namespace morv::plot_sync {

struct PlotListDelta {
  std::map<std::string, Plot> additions;  // by path
  std::vector<std::string> removals;

  bool empty() const { return additions.empty() && removals.empty(); }
  void clear();
};

struct PathListDelta {
  std::vector<std::string> additions;
  std::vector<std::string> removals;

  bool empty() const { return additions.empty() && removals.empty(); }
  void clear();
  // The entries of `now` not in `before`, and those of `before` not in
  // `now`, each in list order.
  static PathListDelta from_lists(const std::vector<std::string>& before, const std::vector<std::string>& now);
};

struct Delta {
  PlotListDelta valid;
  PathListDelta invalid;
  PathListDelta keys_missing;
  PathListDelta duplicates;

  bool empty() const { return valid.empty() && invalid.empty() && keys_missing.empty() && duplicates.empty(); }
  void clear();
};

// "+{additions}/-{removals}", and for a Delta
// "[valid +a/-r, invalid +a/-r, keys missing +a/-r, duplicates +a/-r]".
std::string to_string(const PlotListDelta& delta);
std::string to_string(const PathListDelta& delta);
std::string to_string(const Delta& delta);

}  // namespace morv::plot_sync
