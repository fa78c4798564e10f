#pragma once
// Inclusive integer bounds used by wallet queries. Records; immutable values.
// Both fields may be left out of JSON input: the range then covers the whole
// width.

#include <cstdint>
#include <limits>

#include "morv/util/streamable.hpp"

namespace morv {

struct UInt32Range {
  uint32 start = 0;
  uint32 stop = std::numeric_limits<std::uint32_t>::max();
  MORV_STREAMABLE(UInt32Range, start, stop)
  MORV_FIELD_DEFAULTS(start, stop)
};

struct UInt64Range {
  uint64 start = 0;
  uint64 stop = std::numeric_limits<std::uint64_t>::max();
  MORV_STREAMABLE(UInt64Range, start, stop)
  MORV_FIELD_DEFAULTS(start, stop)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(UInt32Range, UInt64Range)
}  // namespace morv
