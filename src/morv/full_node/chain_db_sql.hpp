#pragma once
// What the chain database's stores share (docs/chain-database.md): each
// statement in its two schema forms, hashes as the version stores them, IN
// lists cut to SQLite's variable limit, and the two ways a store runs its
// statements (on a reader, or inside the caller's transaction). Internal to
// the full-node library. The plain functions are thread-safe; read and
// write are tasks of the loop that owns the DBWrapper2.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_run.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::chain_db {

// One statement in its version-1 and version-2 forms. An empty form means
// the statement does not exist in that version. "{}" in an IN clause stands
// for the placeholders of a list (see with_placeholders).
struct Statement {
  std::string_view v1;
  std::string_view v2;
  std::string_view for_version(int db_version) const { return db_version == 2 ? v2 : v1; }
};

// A hash as the version stores it: 32 raw bytes (2) or 64 lowercase hex
// characters (1).
SqlValue hash_value(int db_version, const bytes32& hash);
// Each hash as the version stores it (the values of an IN list).
std::vector<SqlValue> hash_values(int db_version, const std::vector<bytes32>& hashes);
// A stored hash of either form; std::runtime_error for anything else.
bytes32 hash_from(const SqlValue& value);

// An encoded record column as bytes; NULL gives an empty span.
ByteSpan blob_of(const SqlValue& value);

// Runs `each(chunk)` over consecutive slices of `values` of at most
// `max_variables` items (so that an IN list never passes SQLite's limit).
template <class F>
void for_each_chunk(const std::vector<SqlValue>& values, std::size_t max_variables, F&& each) {
  const std::size_t step = max_variables < 1 ? 1 : max_variables;
  for (std::size_t i = 0; i < values.size(); i += step) {
    const std::size_t n = values.size() - i < step ? values.size() - i : step;
    SqlParams chunk(values.begin() + static_cast<std::ptrdiff_t>(i),
                    values.begin() + static_cast<std::ptrdiff_t>(i + n));
    each(std::move(chunk));
  }
}

// The usable IN-list length: `max_variables`, or SQLite's limit for 0.
std::size_t variable_limit(std::size_t max_variables);

// Statements run with db::read and db::write; IN lists are written with
// db::with_placeholders (morv/db/db_run.hpp).
using db::read;
using db::with_placeholders;
using db::write;

}  // namespace morv::chain_db
