#pragma once
// PeerRequestCache: what the wallet already fetched from one full node and
// proved, so that states of the same block cost one proof. One per peer,
// made on first use and dropped when the peer disconnects. Every map is a
// bounded LRU; `clear_after_height` forgets everything above a height after
// a reorganisation.
//
// Loop-only: not thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/coin_state.hpp"
#include "morv/util/lru_cache.hpp"
#include "morv/wallet/node/shared_result.hpp"

namespace morv::wallet {

using HeaderBlocks = std::vector<HeaderBlock>;
// A range of header blocks being fetched or fetched; nothing when the fetch
// failed.
using BlockFetch = std::shared_ptr<SharedResult<HeaderBlocks>>;

struct PairHash {
  template <class A, class B>
  std::size_t operator()(const std::pair<A, B>& p) const {
    const std::size_t a = std::hash<A>{}(p.first);
    return a ^ (std::hash<B>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The hash under which a header block's foliage signature is remembered:
// plot public key, encoded foliage block data, foliage block data signature.
bytes32 block_signature_hash(const HeaderBlock& block);

class PeerRequestCache {
 public:
  static constexpr std::size_t kBlocks = 100;
  static constexpr std::size_t kBlockRequests = 300;
  static constexpr std::size_t kStatesValidated = 1000;
  static constexpr std::size_t kTimestamps = 1000;
  static constexpr std::size_t kBlocksValidated = 1000;
  static constexpr std::size_t kBlockSignaturesValidated = 1000;
  static constexpr std::size_t kAdditionsInBlock = 200;

  std::optional<HeaderBlock> get_block(std::uint32_t height) { return blocks_.get(height); }
  // Also keeps a transaction block's timestamp when none is held for its
  // height.
  void add_to_blocks(const HeaderBlock& block);

  std::optional<BlockFetch> get_block_request(std::uint32_t start, std::uint32_t end) {
    return block_requests_.get({start, end});
  }
  void add_to_block_requests(std::uint32_t start, std::uint32_t end, BlockFetch fetch) {
    block_requests_.put({start, end}, std::move(fetch));
  }
  // Forgets a fetch (when it failed), unless another took its place.
  void remove_block_request(std::uint32_t start, std::uint32_t end, const BlockFetch& fetch);

  // True only for a state validated with a height.
  bool in_states_validated(const bytes32& coin_state_hash);
  void add_to_states_validated(const CoinState& state);

  std::optional<uint64> get_height_timestamp(std::uint32_t height) { return timestamps_.get(height); }

  void add_to_blocks_validated(const bytes32& reward_chain_hash, std::uint32_t height) {
    blocks_validated_.put(reward_chain_hash, height);
  }
  bool in_blocks_validated(const bytes32& reward_chain_hash) const {
    return blocks_validated_.contains(reward_chain_hash);
  }

  void add_to_block_signatures_validated(const HeaderBlock& block);
  bool in_block_signatures_validated(const HeaderBlock& block) const;

  void add_to_additions_in_block(const bytes32& header_hash, const bytes32& puzzle_hash, std::uint32_t height) {
    additions_in_block_.put({header_hash, puzzle_hash}, height);
  }
  bool in_additions_in_block(const bytes32& header_hash, const bytes32& puzzle_hash) const {
    return additions_in_block_.contains({header_hash, puzzle_hash});
  }

  // Keeps only the entries at or below `height` (ranges: both ends), in
  // their order.
  void clear_after_height(std::uint32_t height);

 private:
  LRUCache<std::uint32_t, HeaderBlock> blocks_{kBlocks};
  LRUCache<std::pair<std::uint32_t, std::uint32_t>, BlockFetch, PairHash> block_requests_{kBlockRequests};
  LRUCache<bytes32, std::optional<std::uint32_t>> states_validated_{kStatesValidated};
  LRUCache<std::uint32_t, uint64> timestamps_{kTimestamps};
  LRUCache<bytes32, std::uint32_t> blocks_validated_{kBlocksValidated};
  LRUCache<bytes32, std::uint32_t> block_signatures_validated_{kBlockSignaturesValidated};
  LRUCache<std::pair<bytes32, bytes32>, std::uint32_t, PairHash> additions_in_block_{kAdditionsInBlock};
};

// Whether the cache proves `state` already: validated, and (with a fork
// height) neither height above the fork.
bool can_use_peer_request_cache(const CoinState& state, PeerRequestCache& cache,
                                std::optional<std::uint32_t> fork_height);

}  // namespace morv::wallet
