/*
 * Checks aggregate signatures by multiplying cached pairings, with a mutex held around each cache
 * access. aggregate_verify looks the pairs up by hash, then either hands over to the plain check
 * or computes what is missing, stores it and compares the product.
 */
#include "morv/chain/pairing_cache.hpp"

#include <map>
#include <stdexcept>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/sha256.hpp"

namespace morv {

std::optional<bls::GTElement> PairingCache::get(const bytes32& key) {
  std::lock_guard lock(mutex_);
  return cache_.get(key);
}

void PairingCache::put(const bytes32& key, const bls::GTElement& value) {
  std::lock_guard lock(mutex_);
  cache_.put(key, value);
}

std::vector<std::pair<bytes32, bls::GTElement>> PairingCache::items() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so the caller gets a snapshot that later puts do not
  // touch.
  return {cache_.begin(), cache_.end()};
}

std::size_t PairingCache::size() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

PairingCache& local_pairing_cache() {
  static PairingCache cache(kLocalPairingCacheSize);
  return cache;
}

namespace {

Bytes key_and_message(const bytes48& pk, ByteSpan msg) {
  Bytes out(pk.begin(), pk.end());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

}  // namespace

bytes32 pairing_cache_key(const bytes48& pk, ByteSpan msg) {
  Sha256 h;
  // The key has a fixed 48 bytes, so the boundary between key and message is unambiguous without a
  // length prefix.
  h.update(pk.span()).update(msg);
  return bytes32(h.finish());
}

bool aggregate_verify(std::span<const bytes48> pks, std::span<const Bytes> msgs, const bls::G2Element& sig,
                      bool force_cache, PairingCache& cache) {
  if (pks.size() != msgs.size()) return false;
  const std::size_t n = pks.size();

  std::vector<std::optional<bls::GTElement>> pairings(n);
  std::vector<bytes32> keys(n);
  std::size_t misses = 0;
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = pairing_cache_key(pks[i], msgs[i]);
    pairings[i] = cache.get(keys[i]);
    if (pairings[i] || force_cache) continue;
    // With n = 5 the limit is 2 and the third miss switches to the plain check. With n = 1 the
    // limit is 0, so a single uncached pair goes there at once and is not stored.
    if (++misses > n / 2) {
      std::vector<bls::G1Element> elements;
      elements.reserve(n);
      for (const bytes48& pk : pks) elements.push_back(bls::G1Element::from_bytes_unchecked(pk.span()));
      return bls::AugSchemeMPL::aggregate_verify(elements, msgs, sig);
    }
  }

  try {
    std::map<bytes48, bls::G1Element> parsed;
    bls::GTElement product;
    for (std::size_t i = 0; i < n; ++i) {
      if (!pairings[i]) {
        auto it = parsed.find(pks[i]);
        if (it == parsed.end()) it = parsed.emplace(pks[i], bls::G1Element::from_bytes(pks[i].span())).first;
        const bls::G2Element point = bls::AugSchemeMPL::g2_from_message(key_and_message(pks[i], msgs[i]));
        pairings[i] = bls::pair(it->second, point);
        // Stored before the signature is judged: the value depends on key and message alone, so it
        // stays usable even when this check ends in false.
        cache.put(keys[i], *pairings[i]);
      }
      product = product * *pairings[i];
    }
    return product == bls::pair(bls::G1Element::generator(), sig);
  } catch (const std::invalid_argument&) {
    return false;  // a key or the signature is no valid point
  }
}

}  // namespace morv
