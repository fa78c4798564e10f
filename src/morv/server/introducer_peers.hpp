#pragma once
// The introducer's list of full nodes that connected to it, each with the
// score its vetting gave it. Loop-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/util/peer_info.hpp"

namespace morv::server {

struct VettedPeer {
  std::string host;
  std::uint16_t port = 0;
  // Positive: vetted that many times in a row; negative: failed that many
  // times in a row; 0: not known yet.
  std::int64_t vetted = 0;
  double vetted_timestamp = 0;
  double last_attempt = 0;
  double time_added = 0;
  friend bool operator==(const VettedPeer& a, const VettedPeer& b) { return a.host == b.host && a.port == b.port; }
};

class IntroducerPeers {
 public:
  explicit IntroducerPeers(const async::Clock& clock = async::system_clock()) : clock_(clock) {}

  // False for port 0; an entry already listed stays as it was.
  bool add(const std::optional<PeerInfo>& peer);
  // False for port 0 and for an entry that was not listed.
  bool remove(const std::optional<VettedPeer>& peer);
  // Entries added less than `recent_threshold` seconds ago; at most
  // `max_peers` of them (0: all), a random sample when `randomize`.
  // Pointers stay valid until the entry is removed.
  std::vector<VettedPeer*> get_peers(std::size_t max_peers = 0, bool randomize = false,
                                     double recent_threshold = 9999999);
  std::size_t size() const { return peers_.size(); }

 private:
  const async::Clock& clock_;
  std::vector<std::unique_ptr<VettedPeer>> peers_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace morv::server
