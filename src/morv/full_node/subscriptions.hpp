#pragma once
// PeerSubscriptions: which connected wallets follow which puzzle hashes and
// coin ids, so that a new peak's coin changes reach only those who asked.
// Both directions are kept (item -> peers, peer -> items) and agree; no item
// maps to an empty peer set. Puzzle hashes and coin ids of one peer count
// together against the limit the caller passes.
//
// Loop-only: not thread-safe.

#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morv/util/hex.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

struct StateChangeSummary;

class PeerSubscriptions {
 public:
  bool has_ph_subscription(const bytes32& puzzle_hash) const { return ph_subscriptions_.contains(puzzle_hash); }
  bool has_coin_subscription(const bytes32& coin_id) const { return coin_subscriptions_.contains(coin_id); }

  // Subscribes the peer to the puzzle hashes in order, skipping those it
  // already has, until its count reaches `max_items`; returns the ones newly
  // subscribed.
  std::vector<bytes32> add_ph_subscriptions(const bytes32& peer_id, const std::vector<bytes32>& puzzle_hashes,
                                            std::size_t max_items);
  // The same for coin ids.
  void add_coin_subscriptions(const bytes32& peer_id, const std::vector<bytes32>& coin_ids, std::size_t max_items);

  // Forgets every subscription of the peer; an unknown peer is no error.
  void remove_peer(const bytes32& peer_id);

  // The peers subscribed to the item (empty when none).
  std::unordered_set<bytes32> peers_for_coin_id(const bytes32& coin_id) const;
  std::unordered_set<bytes32> peers_for_puzzle_hash(const bytes32& puzzle_hash) const;

  // The number of puzzle hashes and coin ids the peer follows.
  std::size_t peer_subscription_count(const bytes32& peer_id) const;

 private:
  using Index = std::unordered_map<bytes32, std::unordered_set<bytes32>>;
  std::vector<bytes32> add(const bytes32& peer_id, const std::vector<bytes32>& items, std::size_t max_items,
                           Index& by_item, Index& by_peer, const char* kind);

  Index ph_subscriptions_;    // puzzle hash -> peers
  Index coin_subscriptions_;  // coin id -> peers
  Index peer_puzzle_hash_;    // peer -> puzzle hashes
  Index peer_coin_ids_;       // peer -> coin ids
  std::unordered_map<bytes32, std::size_t> peer_sub_counter_;
};

// Of a new peak's spends, created coins and reward coins: the (created coin
// id, hint) of every non-empty hint of at most 32 bytes, in order, and the
// ids (without repeats, in no particular order) of the coins that a
// subscription follows by coin id, by puzzle hash, or by a 32-byte hint
// taken as a puzzle hash.
std::pair<std::vector<std::pair<bytes32, Bytes>>, std::vector<bytes32>> get_hints_and_subscription_coin_ids(
    const StateChangeSummary& summary, const std::function<bool(const bytes32&)>& has_coin_subscription,
    const std::function<bool(const bytes32&)>& has_ph_subscription);

}  // namespace morv
