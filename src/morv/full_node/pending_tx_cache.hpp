#pragma once
// Bundles the mempool parks for a later try: those that lost to a pool
// item they conflict with, and those whose height lock is not reached yet.
// Both caches are bounded by total cost and by count; the oldest (for
// pending bundles: the oldest of the highest lock height) go first.
// Loop-only: not thread-safe.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "morv/chain/mempool_item.hpp"

namespace morv {

class ConflictTxCache {
 public:
  explicit ConflictTxCache(std::uint64_t max_total_cost, std::size_t max_size = 1000)
      : max_total_cost_(max_total_cost), max_size_(max_size) {}

  // A known id is ignored.
  void add(const MempoolItem& item);
  std::optional<MempoolItem> get(const bytes32& id) const;
  // Every item, oldest first; the cache is empty afterwards.
  std::vector<MempoolItem> drain();
  std::uint64_t cost() const { return cost_; }
  std::size_t size() const { return items_.size(); }

 private:
  std::uint64_t max_total_cost_;
  std::size_t max_size_;
  std::uint64_t cost_ = 0;
  std::list<MempoolItem> items_;  // oldest first
  std::unordered_map<bytes32, std::list<MempoolItem>::iterator> index_;
};

class PendingTxCache {
 public:
  explicit PendingTxCache(std::uint64_t max_total_cost, std::size_t max_size = 3000)
      : max_total_cost_(max_total_cost), max_size_(max_size) {}

  // Files the item under its assert_height (which it must have); a known
  // id is ignored.
  void add(const MempoolItem& item);
  std::optional<MempoolItem> get(const bytes32& id) const;
  // The items whose assert_height is below `height`, lowest height first.
  std::vector<MempoolItem> drain(std::uint32_t height);
  std::uint64_t cost() const { return cost_; }
  std::size_t size() const { return index_.size(); }

 private:
  using Group = std::list<MempoolItem>;  // oldest first
  std::uint64_t max_total_cost_;
  std::size_t max_size_;
  std::uint64_t cost_ = 0;
  std::map<std::uint32_t, Group> by_height_;
  std::unordered_map<bytes32, std::pair<std::uint32_t, Group::iterator>> index_;
};

}  // namespace morv
