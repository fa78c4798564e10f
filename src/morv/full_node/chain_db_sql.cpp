/*
 * Converts values between their C++ types and the column forms of the two schema versions, for the
 * stores on the chain database. Writing a hash depends on the version; reading one does not,
 * because the stored value's own type and length tell the two forms apart.
 */
#include "morv/full_node/chain_db_sql.hpp"

#include <stdexcept>
#include <variant>

#include <fmt/core.h>

namespace morv::chain_db {

SqlValue hash_value(int db_version, const bytes32& hash) {
  if (db_version == 2) return Bytes(hash.begin(), hash.end());
  return hash.to_string();
}

std::vector<SqlValue> hash_values(int db_version, const std::vector<bytes32>& hashes) {
  std::vector<SqlValue> out;
  out.reserve(hashes.size());
  for (const bytes32& h : hashes) out.push_back(hash_value(db_version, h));
  return out;
}

bytes32 hash_from(const SqlValue& value) {
  if (const auto* blob = std::get_if<Bytes>(&value); blob && blob->size() == bytes32::size())
    return bytes32(*blob);
  // A 32-byte hash takes 64 hex characters; text of that length that does not decode falls through
  // to the throw.
  if (const auto* text = std::get_if<std::string>(&value); text && text->size() == 2 * bytes32::size()) {
    if (auto bytes = try_from_hex(*text)) return bytes32(*bytes);
  }
  throw std::runtime_error("chain database holds a malformed hash");
}

ByteSpan blob_of(const SqlValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return {};
  if (const auto* blob = std::get_if<Bytes>(&value)) return *blob;
  throw std::runtime_error("chain database holds text where a blob belongs");
}

std::size_t variable_limit(std::size_t max_variables) {
  return max_variables > 0 ? max_variables : static_cast<std::size_t>(SQLITE_MAX_VARIABLE_NUMBER);
}

}  // namespace morv::chain_db
