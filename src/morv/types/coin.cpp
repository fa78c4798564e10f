#include "morv/types/coin.hpp"

#include <array>

#include "morv/util/sha256.hpp"

namespace morv {

bytes32 coin_id(const bytes32& parent, const bytes32& puzzle_hash, std::uint64_t amount) {
  // Shortest signed big-endian form: no bytes for 0, a leading 00 when the
  // top bit of the first significant byte is set.
  std::array<std::uint8_t, 9> buf{};
  std::size_t start = buf.size();
  for (std::uint64_t v = amount; v != 0; v >>= 8) buf[--start] = static_cast<std::uint8_t>(v);
  if (start < buf.size() && (buf[start] & 0x80) != 0) buf[--start] = 0;
  Sha256 h;
  h.update(parent).update(puzzle_hash).update(std::span(buf).subspan(start));
  return bytes32(h.finish());
}

}  // namespace morv
