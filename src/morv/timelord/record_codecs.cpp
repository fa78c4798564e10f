// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/timelord/bluebox.hpp"

namespace morv {

MORV_STREAMABLE_INSTANTIATE(timelord::BlueboxProcessData)

}  // namespace morv
