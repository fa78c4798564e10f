#pragma once
// LRUCache: at most `capacity` entries; putting one more drops the least
// recently used. get and put both count as a use. O(1) per operation.
// Not synchronised: one thread (or the event loop) owns a cache.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace morv {

template <class K, class V, class Hash = std::hash<K>>
class LRUCache {
 public:
  explicit LRUCache(std::size_t capacity) : capacity_(capacity) {}

  // The value, now most recently used; nothing when absent.
  std::optional<V> get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }

  // Inserts or replaces, as most recently used, then drops the least recently
  // used entries beyond the capacity.
  void put(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.end(), order_, it->second);
    } else {
      order_.emplace_back(key, std::move(value));
      index_.emplace(key, std::prev(order_.end()));
    }
    while (order_.size() > capacity_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
  }

  // Throws std::out_of_range when the key is absent.
  void remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) throw std::out_of_range("LRUCache: key not found");
    order_.erase(it->second);
    index_.erase(it);
  }

  bool contains(const K& key) const { return index_.count(key) != 0; }
  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }

  // The (key, value) pairs, least recently used first; reading them is no use.
  auto begin() const { return order_.cbegin(); }
  auto end() const { return order_.cend(); }

 private:
  using Order = std::list<std::pair<K, V>>;  // least recently used first
  std::size_t capacity_;
  Order order_;
  std::unordered_map<K, typename Order::iterator, Hash> index_;
};

}  // namespace morv
