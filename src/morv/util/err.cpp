/*
 * Translates between error codes, their names and their numbers by scanning one constant table.
 * The table and the list of codes both come from MORV_ERR_LIST, so an entry added there reaches
 * every lookup here.
 */
#include "morv/util/err.hpp"

#include <algorithm>
#include <array>

namespace morv {
namespace {

struct Entry {
  Err err;
  std::string_view name;
};

constexpr Entry kEntries[] = {
#define MORV_ERR_ENTRY(name, value) {Err::name, #name},
    MORV_ERR_LIST(MORV_ERR_ENTRY)
#undef MORV_ERR_ENTRY
};

constexpr auto kAll = [] {
  std::array<Err, std::size(kEntries)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kEntries[i].err;
  return out;
}();

}  // namespace

std::string_view err_name(Err e) {
  for (const Entry& entry : kEntries) {
    if (entry.err == e) return entry.name;
  }
  return "UNASSIGNED";  // only reachable through a cast of an unassigned number
}

std::optional<Err> err_from_value(std::int64_t value) {
  for (const Entry& entry : kEntries) {
    if (err_value(entry.err) == value) return entry.err;
  }
  return std::nullopt;
}

std::optional<Err> err_from_name(std::string_view name) {
  for (const Entry& entry : kEntries) {
    if (entry.name == name) return entry.err;
  }
  return std::nullopt;
}

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const Err> all_errs() { return kAll; }

}  // namespace morv
