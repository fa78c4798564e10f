#pragma once
// What the node knows about syncing: whether it is syncing (and a long
// sync), and the latest peak each connected full node announced. Loop-only.

#include <optional>
#include <unordered_map>

#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

struct PeerPeak {
  bytes32 header_hash;
  uint32 height;
  uint128 weight;
};

class SyncStore {
 public:
  bool get_sync_mode() const { return sync_mode_; }
  void set_sync_mode(bool sync_mode) { sync_mode_ = sync_mode; }
  bool get_long_sync() const { return long_sync_; }
  void set_long_sync(bool long_sync) { long_sync_ = long_sync; }

  // Records the newest peak a peer announced.
  void peer_has_block(const bytes32& peer_id, PeerPeak peak) { peaks_[peer_id] = peak; }
  std::optional<PeerPeak> get_peer_peak(const bytes32& peer_id) const {
    auto it = peaks_.find(peer_id);
    if (it == peaks_.end()) return std::nullopt;
    return it->second;
  }
  bool has_seen_header_hash(const bytes32& header_hash) const {
    for (const auto& [peer, peak] : peaks_)
      if (peak.header_hash == header_hash) return true;
    return false;
  }
  void peer_disconnected(const bytes32& peer_id) { peaks_.erase(peer_id); }
  void clear_peak_table() { peaks_.clear(); }

 private:
  bool sync_mode_ = false;
  bool long_sync_ = false;
  std::unordered_map<bytes32, PeerPeak> peaks_;
};

}  // namespace morv
