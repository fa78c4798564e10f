// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/util/peer_info.hpp"
#include "morv/util/ranges.hpp"
#include "morv/util/versioned_blob.hpp"

namespace morv {

MORV_STREAMABLE_INSTANTIATE(TimestampedPeerInfo)
MORV_STREAMABLE_INSTANTIATE(UInt32Range, UInt64Range)
MORV_STREAMABLE_INSTANTIATE(VersionedBlob)

}  // namespace morv
