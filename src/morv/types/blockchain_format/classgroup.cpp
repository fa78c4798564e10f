/*
 * Pads short input on the right into a fixed-size element; the default element is a one-byte input
 * sent through the same path.
 */
#include "morv/types/blockchain_format/classgroup.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace morv {

ClassgroupElement ClassgroupElement::from_padded_bytes(ByteSpan b) {
  // Must come before the copy, which would otherwise write past the end of padded.
  if (b.size() > SIZE) throw ValueError(fmt::format("ClassgroupElement takes at most {} bytes, got {}", SIZE, b.size()));
  Bytes padded(SIZE, 0);
  std::copy(b.begin(), b.end(), padded.begin());
  return ClassgroupElement{bytes100(padded)};
}

ClassgroupElement ClassgroupElement::get_default_element() {
  static constexpr std::uint8_t kGeneratorTag = 0x08;
  const std::uint8_t tag[] = {kGeneratorTag};
  return from_padded_bytes(tag);
}

}  // namespace morv
