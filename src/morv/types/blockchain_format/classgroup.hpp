#pragma once
// A compressed class-group element: the output of a VDF. Always 100 bytes;
// shorter input is padded with zero bytes at the end.

#include "morv/util/streamable.hpp"

namespace morv {

struct ClassgroupElement {
  bytes100 data;
  MORV_STREAMABLE(ClassgroupElement, data)

  static constexpr std::size_t SIZE = 100;

  // Pads input shorter than 100 bytes with zeros; longer input throws ValueError.
  static ClassgroupElement from_padded_bytes(ByteSpan b);
  // The generator form that every VDF chain starts from: 0x08, then zeros.
  static ClassgroupElement get_default_element();
  static constexpr std::size_t get_size() { return SIZE; }
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(ClassgroupElement)
}  // namespace morv
