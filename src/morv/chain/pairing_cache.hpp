#pragma once
// Aggregate signature checks that reuse pairings. The pairing
// e(pk, H(pk || m)) of one signed pair depends only on the key and the
// message, so once computed (by a mempool worker checking a transaction) it
// serves again when the same transaction arrives in a block. The
// process-wide cache keeps the 50000 most recently used.
//
// Thread-safety: PairingCache is synchronised; aggregate_verify may run on
// any thread, with any cache.

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/util/lru_cache.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

// An LRU map from pairing_cache_key(pk, m) to the pairing of the pair.
class PairingCache {
 public:
  explicit PairingCache(std::size_t capacity) : cache_(capacity) {}

  std::optional<bls::GTElement> get(const bytes32& key);
  void put(const bytes32& key, const bls::GTElement& value);
  // Every entry, least recently used first.
  std::vector<std::pair<bytes32, bls::GTElement>> items() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  LRUCache<bytes32, bls::GTElement> cache_;
};

inline constexpr std::size_t kLocalPairingCacheSize = 50000;

// The process's own cache (kLocalPairingCacheSize entries).
PairingCache& local_pairing_cache();

// std_hash(pk || msg).
bytes32 pairing_cache_key(const bytes48& pk, ByteSpan msg);

// The same answer as bls::AugSchemeMPL::aggregate_verify over the keys
// (parsed with checks), computed from cached pairings where it pays: unless
// `force_cache`, once more than half of the pairs (n / 2, rounded down) miss
// the cache, the plain aggregate check runs instead. Otherwise every missing
// pairing is computed (each distinct key parsed once) and stored, and the
// signature holds exactly when the product of the pairings equals e(G1, sig).
// Never throws for bad points: an invalid key or signature is false.
bool aggregate_verify(std::span<const bytes48> pks, std::span<const Bytes> msgs, const bls::G2Element& sig,
                      bool force_cache = false, PairingCache& cache = local_pairing_cache());

}  // namespace morv
