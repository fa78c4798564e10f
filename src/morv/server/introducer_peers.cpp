/*
 * Keeps a linear list of peers in order of arrival, which add holds to one entry per host and
 * port, and hands out raw pointers into it. Each entry has its own heap allocation, so growing the
 * list or erasing another entry moves no entry a caller points to.
 */
#include "morv/server/introducer_peers.hpp"

#include <algorithm>

namespace morv::server {

bool IntroducerPeers::add(const std::optional<PeerInfo>& peer) {
  if (!peer || peer->port().value() == 0) return false;
  const std::string host = peer->host();
  const std::uint16_t port = peer->port().value();
  for (const auto& p : peers_) {
    if (p->host == host && p->port == port) return true;
  }
  auto entry = std::make_unique<VettedPeer>();
  entry->host = host;
  entry->port = port;
  // A repeated add returns before this line, so the time is that of the first sighting.
  entry->time_added = clock_.unix_now();
  peers_.push_back(std::move(entry));
  return true;
}

bool IntroducerPeers::remove(const std::optional<VettedPeer>& peer) {
  if (!peer || peer->port == 0) return false;
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return *p == *peer; });
  if (it == peers_.end()) return false;
  peers_.erase(it);
  return true;
}

std::vector<VettedPeer*> IntroducerPeers::get_peers(std::size_t max_peers, bool randomize, double recent_threshold) {
  const double now = clock_.unix_now();
  std::vector<VettedPeer*> recent;
  for (const auto& p : peers_) {
    if (now - p->time_added < recent_threshold) recent.push_back(p.get());
  }
  // Without this cap the resize below would pad the result with null pointers.
  if (max_peers == 0 || max_peers > recent.size()) max_peers = recent.size();
  if (randomize) {
    std::vector<VettedPeer*> sample;
    std::sample(recent.begin(), recent.end(), std::back_inserter(sample), max_peers, rng_);
    std::shuffle(sample.begin(), sample.end(), rng_);
    return sample;
  }
  recent.resize(max_peers);
  return recent;
}

}  // namespace morv::server
