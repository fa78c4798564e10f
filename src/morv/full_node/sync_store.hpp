#pragma once
// What the node knows about syncing: whether it is syncing (and a long
// sync), which peers are known to hold which recently announced blocks, the
// latest peak each full node announced, the target of a long sync, and the
// short syncs running with each peer. Loop-only.

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morv/async/event.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

// A peer's announced peak.
struct PeerPeak {
  bytes32 header_hash;
  uint32 height;
  uint128 weight;
  friend bool operator==(const PeerPeak&, const PeerPeak&) = default;
};

class SyncStore {
 public:
  // Announced block hashes remembered at once; the oldest goes first, but
  // never the target's.
  static constexpr std::size_t kMaxPeakHashes = 256;

  bool get_sync_mode() const { return sync_mode_; }
  void set_sync_mode(bool sync_mode) { sync_mode_ = sync_mode; }
  bool get_long_sync() const { return long_sync_; }
  void set_long_sync(bool long_sync) { long_sync_ = long_sync; }

  // Whether some peer is known to hold the block.
  bool seen_header_hash(const bytes32& header_hash) const { return peers_by_hash_.contains(header_hash); }

  // Records that `peer_id` holds the block; when `new_peak`, the block is
  // also that peer's latest peak. Wakes peers_changed for the target.
  void peer_has_block(const bytes32& header_hash, const bytes32& peer_id, uint128 weight, uint32 height,
                      bool new_peak);

  // The peers known to hold any of the blocks.
  std::unordered_set<bytes32> get_peers_that_have_peak(const std::vector<bytes32>& header_hashes) const;

  // Each peer's latest peak, for those whose block is still remembered, in
  // the order the peers were first recorded.
  std::vector<std::pair<bytes32, PeerPeak>> get_peak_of_each_peer() const;
  std::optional<PeerPeak> get_peer_peak(const bytes32& peer_id) const;

  // The first of greatest weight among get_peak_of_each_peer.
  std::optional<PeerPeak> get_heaviest_peak() const;

  // Forgets every remembered block.
  void clear_sync_info();

  void peer_disconnected(const bytes32& peer_id);

  const std::optional<PeerPeak>& target_peak() const { return target_peak_; }
  void set_target_peak(std::optional<PeerPeak> peak) { target_peak_ = std::move(peak); }

  // Set when a peer goes or turns out to hold the target.
  async::Event peers_changed;

  // Short syncs running per peer.
  std::unordered_set<bytes32> batch_syncing;
  std::unordered_map<bytes32, int> backtrack_syncing;

  // The remembered hashes, oldest first (tests).
  std::vector<bytes32> remembered_hashes() const { return {order_.begin(), order_.end()}; }

 private:
  bool sync_mode_ = false;
  bool long_sync_ = false;
  std::optional<PeerPeak> target_peak_;
  // Insertion order of the remembered hashes, and the peers of each.
  std::list<bytes32> order_;
  std::unordered_map<bytes32, std::pair<std::list<bytes32>::iterator, std::unordered_set<bytes32>>> peers_by_hash_;
  // Peers' latest peaks, in order of first record.
  std::vector<bytes32> peer_order_;
  std::unordered_map<bytes32, PeerPeak> peak_of_peer_;
};

}  // namespace morv
