#pragma once
// The slow compaction path's unit of work: what a worker gets as encoded
// bytes and what it gives back as raw bytes, as across a process boundary.
// Pure; thread-safe.

#include "morv/util/streamable.hpp"

namespace morv::timelord {

struct BlueboxProcessData {
  bytes32 challenge;
  uint16 size_bits;
  uint64 iters;
  MORV_STREAMABLE(BlueboxProcessData, challenge, size_bits, iters)
};

// The encoded BlueboxProcessData in; the output form (100 bytes) and the
// witness of a one-segment proof (100 bytes) from the default element out.
// Throws ValueError for bytes that are no BlueboxProcessData.
Bytes prove_bluebox_slow(ByteSpan payload);

}  // namespace morv::timelord

namespace morv {
MORV_STREAMABLE_EXTERN(timelord::BlueboxProcessData)
}  // namespace morv
