#pragma once
// How the wallet stores write values into their tables (docs/wallet.md):
// hashes as lowercase hex text, amounts as 8-byte big-endian blobs (blob
// order is amount order), flags as 0 or 1. Internal to the wallet library;
// plain functions, thread-safe.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::wallet::sql {

inline SqlValue hex(const bytes32& hash) { return hash.to_string(); }
inline SqlValue raw(const bytes32& hash) { return hash.to_bytes(); }
inline SqlValue amount(uint64 value) {
  const auto b = value.to_bytes();
  return Bytes(b.begin(), b.end());
}
inline SqlValue flag(bool value) { return std::int64_t{value ? 1 : 0}; }
inline SqlValue integer(std::int64_t value) { return value; }

// Values read back; a value of another shape means a damaged table
// (std::runtime_error).
bytes32 hash_from_hex(const SqlValue& value);
bytes32 hash_from_raw(const SqlValue& value);
uint64 amount_from(const SqlValue& value);
uint32 uint32_from(const SqlValue& value);

}  // namespace morv::wallet::sql
