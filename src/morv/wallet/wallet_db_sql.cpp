/*
 * Checks values read from the wallet tables for type and size and converts them to hashes, amounts
 * and numbers. Whatever doesn't fit, a null column included, ends in damaged(), which throws.
 */
#include "morv/wallet/wallet_db_sql.hpp"

#include <limits>
#include <variant>

namespace morv::wallet::sql {
namespace {

[[noreturn]] void damaged(const char* what) {
  throw std::runtime_error(std::string("wallet database holds a malformed ") + what);
}

}  // namespace

bytes32 hash_from_hex(const SqlValue& value) {
  // A 32-byte hash takes 64 hex characters. Text of that length that isn't hex fails in the next
  // step and also reaches damaged().
  if (const auto* text = std::get_if<std::string>(&value); text && text->size() == 2 * bytes32::size()) {
    if (auto bytes = try_from_hex(*text)) return bytes32(*bytes);
  }
  damaged("hash");
}

// An id bound as a blob reads back as a blob, even from a text column.
bytes32 hash_from_raw(const SqlValue& value) {
  if (const auto* blob = std::get_if<Bytes>(&value); blob && blob->size() == bytes32::size()) return bytes32(*blob);
  damaged("id");
}

uint64 amount_from(const SqlValue& value) {
  if (const auto* blob = std::get_if<Bytes>(&value); blob && blob->size() == 8) return uint64::from_bytes(*blob);
  damaged("amount");
}

uint32 uint32_from(const SqlValue& value) {
  // SQLite integers are signed 64-bit, so -1 and 4294967296 are refused here instead of wrapping.
  if (const auto* v = std::get_if<std::int64_t>(&value); v && *v >= 0 && *v <= std::numeric_limits<std::uint32_t>::max())
    return uint32(static_cast<std::uint32_t>(*v));
  damaged("height or id");
}

}  // namespace morv::wallet::sql
