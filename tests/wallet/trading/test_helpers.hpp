#pragma once
// Small helpers of the trading tests.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "morv/util/sized_bytes.hpp"

namespace morv::trading::helpers {

// The text of what `f` throws, or "no error".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// 32 bytes of `b`: distinct, readable ids.
inline bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

}  // namespace morv::trading::helpers
