// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/simulator/spend_sim.hpp"

namespace morv {

MORV_STREAMABLE_INSTANTIATE(simulator::SimFullBlock, simulator::SimBlockRecord, simulator::SimStore)

}  // namespace morv
