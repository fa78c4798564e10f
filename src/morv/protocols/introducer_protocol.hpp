#pragma once
// Payload records of the introducer's protocol. Values; share freely.

#include <vector>

#include "morv/util/peer_info.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct RequestPeersIntroducer {
  MORV_STREAMABLE(RequestPeersIntroducer)
};

struct RespondPeersIntroducer {
  std::vector<TimestampedPeerInfo> peer_list;
  MORV_STREAMABLE(RespondPeersIntroducer, peer_list)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(RequestPeersIntroducer, RespondPeersIntroducer)
}  // namespace morv
