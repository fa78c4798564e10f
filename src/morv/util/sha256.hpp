#pragma once
// SHA-256, one-shot and incremental. Thread-compatible: a Sha256 object is
// used by one thread at a time; the one-shot function is thread-safe.

#include <array>
#include <cstdint>
#include <span>

namespace morv {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 sha256(std::span<const std::uint8_t> data);

class Sha256 {
 public:
  Sha256();
  Sha256& update(std::span<const std::uint8_t> data);
  Digest32 finish();

 private:
  // Plain SHA-256 state, kept here so that callers need no OpenSSL header.
  alignas(8) std::array<std::uint8_t, 112> state_;
};

}  // namespace morv
