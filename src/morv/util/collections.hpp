#pragma once
// Small helpers on sequences. Pure functions; thread-safe.

#include <algorithm>
#include <cstddef>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace morv {

// Consecutive slices of at most `size` items (a size below 1 counts as 1);
// the last may be shorter.
template <class T>
std::vector<std::vector<T>> chunks(std::span<const T> items, std::ptrdiff_t size) {
  const std::size_t step = size < 1 ? 1 : static_cast<std::size_t>(size);
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < items.size(); i += step) {
    const std::size_t n = std::min(step, items.size() - i);
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                     items.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  return out;
}
template <class T>
std::vector<std::vector<T>> chunks(const std::vector<T>& items, std::ptrdiff_t size) {
  return chunks(std::span<const T>(items), size);
}

// Successive batches of at most `batch_size` items, each with the number of
// items that remain after it: 10 items by 4 give (6, 4 items), (2, 4 items),
// (0, 2 items). Nothing for no items. A size below 1 throws
// std::invalid_argument.
template <class T>
std::vector<std::pair<std::size_t, std::vector<T>>> list_to_batches(std::span<const T> items,
                                                                    std::ptrdiff_t batch_size) {
  if (batch_size <= 0) throw std::invalid_argument("list_to_batches: batch_size must be greater than 0.");
  std::vector<std::pair<std::size_t, std::vector<T>>> out;
  std::size_t remaining = items.size();
  for (std::vector<T>& batch : chunks(items, batch_size)) {
    remaining -= batch.size();
    out.emplace_back(remaining, std::move(batch));
  }
  return out;
}
template <class T>
std::vector<std::pair<std::size_t, std::vector<T>>> list_to_batches(const std::vector<T>& items,
                                                                    std::ptrdiff_t batch_size) {
  return list_to_batches(std::span<const T>(items), batch_size);
}

// The values that occur more than once.
template <class T>
std::set<T> find_duplicates(std::span<const T> values) {
  std::set<T> seen, duplicates;
  for (const T& v : values) {
    if (!seen.insert(v).second) duplicates.insert(v);
  }
  return duplicates;
}
template <class T>
std::set<T> find_duplicates(const std::vector<T>& values) {
  return find_duplicates(std::span<const T>(values));
}

// Each element replaced by the minimum of itself and all earlier elements.
template <class T>
std::vector<T> make_monotonically_decreasing(std::span<const T> seq) {
  std::vector<T> out;
  out.reserve(seq.size());
  for (const T& v : seq) out.push_back(out.empty() ? v : std::min(out.back(), v));
  return out;
}
template <class T>
std::vector<T> make_monotonically_decreasing(const std::vector<T>& seq) {
  return make_monotonically_decreasing(std::span<const T>(seq));
}

// The number of items when `length` is true, else the items themselves (for
// routes that answer either).
template <class T>
std::variant<std::vector<T>, std::size_t> get_list_or_len(std::vector<T> items, bool length) {
  if (length) return items.size();
  return items;
}

}  // namespace morv
