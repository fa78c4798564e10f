#pragma once
// An announcement a coin or puzzle makes for other spends of the same block
// to assert: its name is what they assert.

#include <optional>
#include <string>

#include "morv/util/hex.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

struct Announcement {
  bytes32 origin_info;  // the announcing coin's id or puzzle hash
  Bytes message;
  std::optional<Bytes> morph_bytes;  // prefix a puzzle hashes into the message

  // SHA-256(origin_info ‖ M), where M is the message, or with morph bytes
  // SHA-256(morph_bytes ‖ message).
  bytes32 name() const;
  // Lowercase hex of the name.
  std::string to_string() const { return name().to_string(); }

  friend bool operator==(const Announcement&, const Announcement&) = default;
};

}  // namespace morv
