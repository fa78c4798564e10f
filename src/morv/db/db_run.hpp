#pragma once
// The two ways a store runs its statements: on a reader (or the connection
// of the scope the caller holds), or on the writer inside the caller's
// transaction (a transaction of its own when the caller holds none); and
// IN lists written as placeholders. Tasks of the loop that owns the
// DBWrapper2; with_placeholders is thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::db {

// Runs `fn(SqliteConnection&)` on a reader, or on the connection of the
// scope the caller holds, and returns its result.
template <class F>
async::Task<std::invoke_result_t<F&, SqliteConnection&>> read(DBWrapper2& db, const DBWrapper2::Scope* held, F fn) {
  auto reader = co_await db.reader_no_transaction(held);
  if constexpr (std::is_void_v<std::invoke_result_t<F&, SqliteConnection&>>) {
    co_await reader->run(std::move(fn));
  } else {
    auto result = co_await reader->run(std::move(fn));
    co_return result;
  }
}

// Runs `fn(SqliteConnection&)` on the writer inside the caller's
// transaction, or in a transaction of its own when the caller holds none.
template <class F>
async::Task<std::invoke_result_t<F&, SqliteConnection&>> write(DBWrapper2& db, DBWrapper2::Writer* held, F fn) {
  auto writer = co_await db.writer_maybe_transaction(held);
  if constexpr (std::is_void_v<std::invoke_result_t<F&, SqliteConnection&>>) {
    co_await writer->run(std::move(fn));
    co_await writer.commit();
  } else {
    auto result = co_await writer->run(std::move(fn));
    co_await writer.commit();
    co_return result;
  }
}

// `sql` with its "{}" replaced by `n` comma-separated placeholders. Only
// placeholders are put into SQL text, never values.
std::string with_placeholders(std::string_view sql, std::size_t n);

}  // namespace morv::db
