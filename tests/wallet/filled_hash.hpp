#pragma once
// A 32-byte hash with every byte `b`: distinct, readable ids for tests.

#include <cstdint>

#include "morv/util/sha256.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::wallet::testing {

inline bytes32 filled(std::uint8_t b) {
  Digest32 d;
  d.fill(b);
  return bytes32(d);
}

}  // namespace morv::wallet::testing
