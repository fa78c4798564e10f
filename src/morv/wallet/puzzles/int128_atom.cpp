/*
 * Converts between big-endian two's complement atoms and i128, with one redundancy test shared by
 * both directions.
 */
#include "morv/wallet/puzzles/int128_atom.hpp"

#include "morv/util/errors.hpp"

namespace morv::puzzles {

namespace {

// Whether byte i is a redundant sign byte in front of byte i + 1.
bool redundant(ByteSpan b, std::size_t i) {
  return (b[i] == 0x00 && !(b[i + 1] & 0x80)) || (b[i] == 0xff && (b[i + 1] & 0x80));
}

}  // namespace

i128 int128_from_atom(ByteSpan atom) {
  std::size_t i = 0;
  while (i + 1 < atom.size() && redundant(atom, i)) ++i;
  // Redundant sign bytes are already skipped, so twenty 00 bytes pass, while 00 80 and fifteen
  // more bytes throw.
  if (atom.size() - i > 16) throw ValueError("integer too large for 128 bits");
  // Starting from all ones sign-extends a short negative atom: 80 gives -128.
  u128 v = (!atom.empty() && (atom[0] & 0x80)) ? ~u128(0) : u128(0);
  for (; i < atom.size(); ++i) v = (v << 8) | atom[i];
  return static_cast<i128>(v);
}

Bytes int128_to_atom(i128 value) {
  if (value == 0) return {};
  Bytes out(16);
  for (int k = 0; k < 16; ++k) out[15 - k] = static_cast<std::uint8_t>(static_cast<u128>(value) >> (8 * k));
  std::size_t i = 0;
  while (i + 1 < out.size() && redundant(out, i)) ++i;
  return Bytes(out.begin() + static_cast<std::ptrdiff_t>(i), out.end());
}

}  // namespace morv::puzzles
