#pragma once
// The project's LRUCache behind a mutex, for the process-wide caches of the
// VDF library, which prover and verifier threads share. Thread-safe.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "morv/util/lru_cache.hpp"

namespace morv::vdf {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : cache_(capacity) {}

  std::optional<Value> get(const Key& key) {
    std::lock_guard lock(mutex_);
    return cache_.get(key);
  }

  void put(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    cache_.put(key, std::move(value));
  }

 private:
  std::mutex mutex_;
  LRUCache<Key, Value, Hash> cache_;
};

}  // namespace morv::vdf
