/*
 * Turns a SortKey into its name or ORDER BY text, and a name back into its key, all from one
 * constant table. Both sort directions come from the same clause template, filled with the two
 * words exchanged.
 */
#include "morv/wallet/query_filters.hpp"

namespace morv::wallet {
namespace {

struct SortKeyText {
  SortKey key;
  std::string_view name;
  std::string_view clause;  // {ASC} and {DESC} mark the directions
};

constexpr SortKeyText kSortKeys[] = {
    {SortKey::CONFIRMED_AT_HEIGHT, "CONFIRMED_AT_HEIGHT", "ORDER BY confirmed_at_height {ASC}"},
    {SortKey::RELEVANCE, "RELEVANCE", "ORDER BY confirmed {ASC}, confirmed_at_height {DESC}, created_at_time {DESC}"},
};

// A key without a row in kSortKeys throws, so a new SortKey member needs a row there too.
const SortKeyText& text_of(SortKey key) {
  for (const SortKeyText& t : kSortKeys) {
    if (t.key == key) return t;
  }
  throw ValueError("unknown sort key");
}

// Copies the clause character by character and replaces markers as it meets them. RELEVANCE filled
// with "DESC", "ASC" gives "ORDER BY confirmed DESC, confirmed_at_height ASC, created_at_time
// ASC".
std::string fill(SortKey key, std::string_view asc, std::string_view desc) {
  const std::string_view clause = text_of(key).clause;
  std::string out;
  for (std::size_t i = 0; i < clause.size();) {
    if (clause.substr(i, 5) == "{ASC}") {
      out += asc;
      i += 5;
    } else if (clause.substr(i, 6) == "{DESC}") {
      out += desc;
      i += 6;
    } else {
      out += clause[i++];
    }
  }
  return out;
}

}  // namespace

std::string_view sort_key_name(SortKey key) { return text_of(key).name; }

std::optional<SortKey> sort_key_from_name(std::string_view name) {
  for (const SortKeyText& t : kSortKeys) {
    if (t.name == name) return t.key;
  }
  return std::nullopt;
}

std::string ascending(SortKey key) { return fill(key, "ASC", "DESC"); }
std::string descending(SortKey key) { return fill(key, "DESC", "ASC"); }

}  // namespace morv::wallet
