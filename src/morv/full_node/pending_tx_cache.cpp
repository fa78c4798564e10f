/*
 * Holds transactions that cannot enter the pool yet in two caches bounded by total cost and item
 * count. Each pairs its items with an index of iterators by name, so items, index and running cost
 * must change together. One cache drains whole, oldest first; the other groups items by
 * assert_height and drains only the groups below a given height.
 */
#include "morv/full_node/pending_tx_cache.hpp"

#include <stdexcept>

namespace morv {

void ConflictTxCache::add(const MempoolItem& item) {
  if (index_.contains(item.name())) return;
  items_.push_back(item);
  index_.emplace(item.name(), std::prev(items_.end()));
  cost_ += item.cost().value();
  // The newest item goes last, so one that alone costs more than the limit empties the cache,
  // itself included.
  while (cost_ > max_total_cost_ || items_.size() > max_size_) {
    cost_ -= items_.front().cost().value();
    index_.erase(items_.front().name());
    items_.pop_front();
  }
}

std::optional<MempoolItem> ConflictTxCache::get(const bytes32& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return *it->second;
}

std::vector<MempoolItem> ConflictTxCache::drain() {
  std::vector<MempoolItem> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  index_.clear();
  cost_ = 0;
  return out;
}

void PendingTxCache::add(const MempoolItem& item) {
  if (!item.assert_height) throw std::invalid_argument("a pending item needs an assert_height");
  if (index_.contains(item.name())) return;
  const std::uint32_t height = item.assert_height->value();
  Group& group = by_height_[height];
  group.push_back(item);
  index_.emplace(item.name(), std::make_pair(height, std::prev(group.end())));
  cost_ += item.cost().value();
  // Drops the items with the longest wait first, oldest first within a height: with room for two,
  // adding heights 5, 9, 9 drops the earlier 9.
  while (cost_ > max_total_cost_ || index_.size() > max_size_) {
    auto highest = std::prev(by_height_.end());
    Group& g = highest->second;
    cost_ -= g.front().cost().value();
    index_.erase(g.front().name());
    g.pop_front();
    if (g.empty()) by_height_.erase(highest);
  }
}

std::optional<MempoolItem> PendingTxCache::get(const bytes32& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return *it->second.second;
}

std::vector<MempoolItem> PendingTxCache::drain(std::uint32_t height) {
  std::vector<MempoolItem> out;
  // Strictly below: drain(10) releases height 9 and keeps 10.
  while (!by_height_.empty() && by_height_.begin()->first < height) {
    for (MempoolItem& item : by_height_.begin()->second) {
      // Cost and name must be read before the move below empties the item.
      cost_ -= item.cost().value();
      index_.erase(item.name());
      out.push_back(std::move(item));
    }
    by_height_.erase(by_height_.begin());
  }
  return out;
}

}  // namespace morv
