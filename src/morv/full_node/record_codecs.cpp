// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/full_node/block_height_map.hpp"
#include "morv/full_node/full_node_store.hpp"

namespace morv {

MORV_STREAMABLE_INSTANTIATE(SesCache)
MORV_STREAMABLE_INSTANTIATE(FullNodeStorePeakResult)

}  // namespace morv
