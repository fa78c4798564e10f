/*
 * Remembers blocks, pending block requests and finished validations, so that the wallet can skip
 * work it has already done. Validations are keyed by a hash of what was checked and store a height
 * as their value. That height is what lets clear_after_height drop entries above a given point,
 * and can_use_peer_request_cache applies a similar limit to a single coin state without changing
 * the cache.
 */
#include "morv/wallet/node/peer_request_cache.hpp"

#include "morv/util/sha256.hpp"

namespace morv::wallet {

namespace {

// The state's last change: spent height, else created height.
std::optional<std::uint32_t> state_height(const CoinState& state) {
  if (state.spent_height) return state.spent_height->value();
  if (state.created_height) return state.created_height->value();
  return std::nullopt;
}

// The cache rebuilt with the entries `keep` accepts, least recently used
// first as before.
template <class K, class V, class H, class Keep>
void keep_only(LRUCache<K, V, H>& cache, Keep keep) {
  // Built with the same capacity and filled from the oldest entry to the newest, because each put
  // marks its entry as the most recently used.
  LRUCache<K, V, H> kept(cache.capacity());
  for (const auto& [key, value] : cache)
    if (keep(key, value)) kept.put(key, value);
  cache = std::move(kept);
}

}  // namespace

// Covers the plot key, the signed foliage data and the signature together, so a hit means that
// this very combination was recorded. Storing and looking up both go through here; changing the
// order of the parts would change all hashes.
bytes32 block_signature_hash(const HeaderBlock& block) {
  Bytes data;
  const auto& pk = block.reward_chain_block.proof_of_space.plot_public_key;
  const Bytes pk_bytes = to_bytes(pk);
  data.insert(data.end(), pk_bytes.begin(), pk_bytes.end());
  const Bytes foliage_data = to_bytes(block.foliage.foliage_block_data);
  data.insert(data.end(), foliage_data.begin(), foliage_data.end());
  const Bytes signature = to_bytes(block.foliage.foliage_block_data_signature);
  data.insert(data.end(), signature.begin(), signature.end());
  return std_hash(ByteSpan(data));
}

void PeerRequestCache::add_to_blocks(const HeaderBlock& block) {
  const std::uint32_t height = block.height().value();
  blocks_.put(height, block);
  // Blocks without a transaction part carry no timestamp and add none. A timestamp already known
  // for the height is kept, whereas the block itself is replaced.
  if (block.foliage_transaction_block && !timestamps_.contains(height))
    timestamps_.put(height, block.foliage_transaction_block->timestamp);
}

void PeerRequestCache::remove_block_request(std::uint32_t start, std::uint32_t end, const BlockFetch& fetch) {
  const std::pair<std::uint32_t, std::uint32_t> key{start, end};
  if (!block_requests_.contains(key)) return;
  // Removes the entry only if it still holds this fetch. If a newer request for the same range has
  // replaced it, the older one finishing must not drop the newer.
  if (block_requests_.get(key) == fetch) block_requests_.remove(key);
}

bool PeerRequestCache::in_states_validated(const bytes32& coin_state_hash) {
  // Two layers: the outer optional says whether the hash is cached, the inner one whether a height
  // was stored with it. A state cached without a height counts as not validated.
  const std::optional<std::optional<std::uint32_t>> entry = states_validated_.get(coin_state_hash);
  return entry && entry->has_value();
}

void PeerRequestCache::add_to_states_validated(const CoinState& state) {
  states_validated_.put(state.get_hash(), state_height(state));
}

void PeerRequestCache::add_to_block_signatures_validated(const HeaderBlock& block) {
  block_signatures_validated_.put(block_signature_hash(block), block.height().value());
}

bool PeerRequestCache::in_block_signatures_validated(const HeaderBlock& block) const {
  return block_signatures_validated_.contains(block_signature_hash(block));
}

// Entries at `height` itself stay and those above it go. States stored without a height go too,
// since they cannot be placed on either side.
void PeerRequestCache::clear_after_height(std::uint32_t height) {
  keep_only(blocks_, [&](std::uint32_t h, const HeaderBlock&) { return h <= height; });
  // A range stays only if both of its ends are within the limit: for height 100, (90, 100) is kept
  // and (96, 101) is dropped.
  keep_only(block_requests_,
            [&](const auto& range, const BlockFetch&) { return range.first <= height && range.second <= height; });
  keep_only(states_validated_,
            [&](const bytes32&, const std::optional<std::uint32_t>& h) { return h && *h <= height; });
  keep_only(timestamps_, [&](std::uint32_t h, uint64) { return h <= height; });
  keep_only(blocks_validated_, [&](const bytes32&, std::uint32_t h) { return h <= height; });
  keep_only(block_signatures_validated_, [&](const bytes32&, std::uint32_t h) { return h <= height; });
  keep_only(additions_in_block_, [&](const auto&, std::uint32_t h) { return h <= height; });
}

bool can_use_peer_request_cache(const CoinState& state, PeerRequestCache& cache,
                                std::optional<std::uint32_t> fork_height) {
  if (!cache.in_states_validated(state.get_hash())) return false;
  // Without a fork, a recorded validation is enough.
  if (!fork_height) return true;
  if (!state.created_height && !state.spent_height) return false;
  // Both heights must be at or below the fork. With a fork at 100, a coin created at 90 and
  // unspent passes, while one created at 90 and spent at 105 has to be validated again.
  if (state.created_height && state.created_height->value() > *fork_height) return false;
  if (state.spent_height && state.spent_height->value() > *fork_height) return false;
  return true;
}

}  // namespace morv::wallet
