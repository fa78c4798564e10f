/*
 * Keeps peer subscriptions in both directions and works out which coins of a new peak they
 * concern. Adding and removing update the two maps of a kind together, along with one counter per
 * peer that puzzle hashes and coin ids share. The free function at the end does not touch the
 * maps: it asks through two predicates, and returns coin ids and hints for the caller to act on.
 */
#include "morv/full_node/subscriptions.hpp"

#include "morv/full_node/blockchain.hpp"
#include "morv/types/coin.hpp"
#include "morv/util/log.hpp"

namespace morv {

namespace {

const Logger& log() {
  static const Logger logger("morv.full_node.subscriptions");
  return logger;
}

}  // namespace

std::vector<bytes32> PeerSubscriptions::add(const bytes32& peer_id, const std::vector<bytes32>& items,
                                            std::size_t max_items, Index& by_item, Index& by_peer,
                                            const char* kind) {
  std::vector<bytes32> added;
  // The lookup creates a zero counter for an unknown peer, so both exits erase it again if nothing
  // was added.
  std::size_t& count = peer_sub_counter_[peer_id];
  if (count >= max_items) {
    log().info("peer_id: {} reached max number of {} subscriptions. Not all its coin states will be reported",
               peer_id, kind);
    if (count == 0) peer_sub_counter_.erase(peer_id);
    return added;
  }
  // At least 1 here. With a limit of 5 and 3 puzzle hashes held, a request for 4 new coin ids
  // subscribes the first 2; repeated items use up no room.
  std::size_t room = max_items - count;
  auto& mine = by_peer[peer_id];
  for (const bytes32& item : items) {
    if (!mine.insert(item).second) continue;  // already subscribed, or repeated in this request
    by_item[item].insert(peer_id);
    ++count;
    added.push_back(item);
    if (--room == 0) {
      log().info("peer_id: {} reached max number of {} subscriptions. Not all its coin states will be reported",
                 peer_id, kind);
      break;
    }
  }
  // An empty request adds nothing, and the lookup above may just have created this entry.
  if (mine.empty()) by_peer.erase(peer_id);
  if (count == 0) peer_sub_counter_.erase(peer_id);
  return added;
}

std::vector<bytes32> PeerSubscriptions::add_ph_subscriptions(const bytes32& peer_id,
                                                             const std::vector<bytes32>& puzzle_hashes,
                                                             std::size_t max_items) {
  return add(peer_id, puzzle_hashes, max_items, ph_subscriptions_, peer_puzzle_hash_, "puzzle-hash");
}

void PeerSubscriptions::add_coin_subscriptions(const bytes32& peer_id, const std::vector<bytes32>& coin_ids,
                                               std::size_t max_items) {
  add(peer_id, coin_ids, max_items, coin_subscriptions_, peer_coin_ids_, "coin");
}

// Walks the peer's own items instead of the whole index, so the cost follows what the peer
// subscribed to.
void PeerSubscriptions::remove_peer(const bytes32& peer_id) {
  auto drop = [&](Index& by_peer, Index& by_item) {
    auto mine = by_peer.find(peer_id);
    if (mine == by_peer.end()) return;
    for (const bytes32& item : mine->second) {
      auto peers = by_item.find(item);
      if (peers == by_item.end()) continue;
      peers->second.erase(peer_id);
      // has_ph_subscription and has_coin_subscription test only for the key, so an item left with
      // an empty set would still count as followed.
      if (peers->second.empty()) by_item.erase(peers);
    }
    by_peer.erase(mine);
  };
  drop(peer_puzzle_hash_, ph_subscriptions_);
  drop(peer_coin_ids_, coin_subscriptions_);
  peer_sub_counter_.erase(peer_id);
}

std::unordered_set<bytes32> PeerSubscriptions::peers_for_coin_id(const bytes32& coin_id) const {
  auto it = coin_subscriptions_.find(coin_id);
  return it == coin_subscriptions_.end() ? std::unordered_set<bytes32>{} : it->second;
}

std::unordered_set<bytes32> PeerSubscriptions::peers_for_puzzle_hash(const bytes32& puzzle_hash) const {
  auto it = ph_subscriptions_.find(puzzle_hash);
  return it == ph_subscriptions_.end() ? std::unordered_set<bytes32>{} : it->second;
}

std::size_t PeerSubscriptions::peer_subscription_count(const bytes32& peer_id) const {
  auto it = peer_sub_counter_.find(peer_id);
  return it == peer_sub_counter_.end() ? 0 : it->second;
}

std::pair<std::vector<std::pair<bytes32, Bytes>>, std::vector<bytes32>> get_hints_and_subscription_coin_ids(
    const StateChangeSummary& summary, const std::function<bool(const bytes32&)>& has_coin_subscription,
    const std::function<bool(const bytes32&)>& has_ph_subscription) {
  std::vector<std::pair<bytes32, Bytes>> hints;
  // A set, because one coin can match by id, by puzzle hash and by hint, or be created and spent
  // within the same summary.
  std::unordered_set<bytes32> lookup;
  auto follow = [&](const bytes32& coin_id, const bytes32& puzzle_hash) {
    if (has_coin_subscription(coin_id) || has_ph_subscription(puzzle_hash)) lookup.insert(coin_id);
  };
  for (const NPCResult& npc : summary.new_npc_results) {
    if (!npc.conds) continue;
    for (const Spend& spend : npc.conds->spends) {
      follow(spend.coin_id, spend.puzzle_hash);
      for (const auto& [puzzle_hash, amount, hint] : spend.create_coin) {
        const bytes32 id = coin_id(spend.coin_id, puzzle_hash, amount.value());
        follow(id, puzzle_hash);
        if (!hint || hint->empty() || hint->size() > 32) continue;
        // Only a hint of exactly 32 bytes can match a puzzle-hash subscription; shorter ones are
        // still returned in the hint list.
        if (hint->size() == 32 && has_ph_subscription(bytes32::from_bytes(*hint))) lookup.insert(id);
        hints.emplace_back(id, *hint);
      }
    }
  }
  for (const Coin& reward : summary.new_rewards) follow(reward.name(), reward.puzzle_hash);
  return {std::move(hints), std::vector<bytes32>(lookup.begin(), lookup.end())};
}

}  // namespace morv
