#pragma once
// The 100-byte encoding of class-group elements (docs/vdf.md, "Element
// encoding"). Internal to morv_vdf; callers use vdf.hpp.
//
// Thread-safety: as ClassGroup (the group's scratch integers are used).

#include <array>
#include <cstdint>
#include <optional>

#include "morv/util/hex.hpp"
#include "morv/vdf/form.hpp"
#include "morv/vdf/vdf.hpp"

namespace morv::vdf {

using Element = std::array<std::uint8_t, kElementSize>;

// Flag byte values; the low two bits of a general encoding carry signs.
inline constexpr std::uint8_t kFlagGenerator = 0x08;
inline constexpr std::uint8_t kFlagIdentity = 0x04;
inline constexpr std::uint8_t kFlagKNegative = 0x02;
inline constexpr std::uint8_t kFlagTNegative = 0x01;

// `f` must be a reduced form of the group. Throws std::invalid_argument when
// the discriminant is too large for the encoding.
Element encode(ClassGroup& group, const Form& f);

// The form of a canonical encoding, or nothing: wrong length, malformed
// fields, no form of this discriminant, or a non-canonical encoding.
std::optional<Form> decode(ClassGroup& group, ByteSpan bytes);

}  // namespace morv::vdf
