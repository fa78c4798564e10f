/*
 * Tracks which peers hold which announced blocks and what peak each peer last announced. The
 * remembered hashes sit in a list by age and in a map that keeps each hash's list position and
 * peers; peaks are kept apart, so they outlast the hash they name. The queries combine the two,
 * and peers_changed tells waiters that the holders of the target may have changed.
 */
#include "morv/full_node/sync_store.hpp"

#include <algorithm>

namespace morv {

void SyncStore::peer_has_block(const bytes32& header_hash, const bytes32& peer_id, uint128 weight, uint32 height,
                               bool new_peak) {
  if (target_peak_ && target_peak_->header_hash == header_hash) peers_changed.set();
  auto it = peers_by_hash_.find(header_hash);
  if (it == peers_by_hash_.end()) {
    order_.push_back(header_hash);
    it = peers_by_hash_.emplace(header_hash, std::pair{std::prev(order_.end()), std::unordered_set<bytes32>{}}).first;
    if (order_.size() > kMaxPeakHashes) {
      // The oldest goes; the target's hash moves to the back instead.
      auto oldest = order_.begin();
      // The splice keeps the list iterator stored in the map valid. If the target is the oldest of
      // 257 hashes, it moves to the back and the second oldest is dropped.
      if (target_peak_ && *oldest == target_peak_->header_hash) {
        order_.splice(order_.end(), order_, oldest);
        oldest = order_.begin();
      }
      peers_by_hash_.erase(*oldest);
      order_.erase(oldest);
    }
  }
  if (auto found = peers_by_hash_.find(header_hash); found != peers_by_hash_.end()) found->second.second.insert(peer_id);
  if (new_peak) {
    if (!peak_of_peer_.contains(peer_id)) peer_order_.push_back(peer_id);
    peak_of_peer_[peer_id] = PeerPeak{header_hash, height, weight};
  }
}

std::unordered_set<bytes32> SyncStore::get_peers_that_have_peak(const std::vector<bytes32>& header_hashes) const {
  std::unordered_set<bytes32> out;
  for (const bytes32& hash : header_hashes)
    if (auto it = peers_by_hash_.find(hash); it != peers_by_hash_.end())
      out.insert(it->second.second.begin(), it->second.second.end());
  return out;
}

std::vector<std::pair<bytes32, PeerPeak>> SyncStore::get_peak_of_each_peer() const {
  std::vector<std::pair<bytes32, PeerPeak>> out;
  for (const bytes32& peer : peer_order_) {
    // peer_order_ and peak_of_peer_ hold the same peers, so at() finds each one.
    const PeerPeak& peak = peak_of_peer_.at(peer);
    if (peers_by_hash_.contains(peak.header_hash)) out.emplace_back(peer, peak);
  }
  return out;
}

std::optional<PeerPeak> SyncStore::get_peer_peak(const bytes32& peer_id) const {
  auto it = peak_of_peer_.find(peer_id);
  if (it == peak_of_peer_.end()) return std::nullopt;
  return it->second;
}

std::optional<PeerPeak> SyncStore::get_heaviest_peak() const {
  std::optional<PeerPeak> heaviest;
  // The strict comparison leaves a tie with the peer recorded first.
  for (const auto& [peer, peak] : get_peak_of_each_peer())
    if (!heaviest || peak.weight > heaviest->weight) heaviest = peak;
  return heaviest;
}

// Peaks and target stay, but get_heaviest_peak finds nothing until a peak's hash is announced
// again.
void SyncStore::clear_sync_info() {
  order_.clear();
  peers_by_hash_.clear();
}

void SyncStore::peer_disconnected(const bytes32& peer_id) {
  if (peak_of_peer_.erase(peer_id) > 0) std::erase(peer_order_, peer_id);
  for (auto& [hash, entry] : peers_by_hash_) entry.second.erase(peer_id);
  peers_changed.set();
}

}  // namespace morv
