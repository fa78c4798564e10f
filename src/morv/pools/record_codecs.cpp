// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/pools/pool_config.hpp"
#include "morv/pools/pool_state.hpp"

namespace morv {

MORV_STREAMABLE_INSTANTIATE(pools::PoolWalletConfig)
MORV_STREAMABLE_INSTANTIATE(pools::PoolState, pools::PoolWalletInfo)

}  // namespace morv
