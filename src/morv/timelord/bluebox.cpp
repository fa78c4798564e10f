/*
 * Serves one compaction request by decoding its bytes and running the VDF prover from the default
 * element.
 */
#include "morv/timelord/bluebox.hpp"

#include "morv/vdf/vdf.hpp"

namespace morv::timelord {

Bytes prove_bluebox_slow(ByteSpan payload) {
  const BlueboxProcessData data = BlueboxProcessData::from_bytes(payload);
  const Bytes initial = vdf::default_element();
  return vdf::prove(ByteSpan(data.challenge.data(), data.challenge.size()), initial, data.size_bits.value(),
                    data.iters.value());
}

}  // namespace morv::timelord
