#pragma once
// Small helpers of the wallet kinds that write wallet state beside the
// standard wallet: a write scope inside the caller's, and random record
// names.

#include <cstddef>
#include <cstdint>
#include <random>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/sha256.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::wallet {

// A write scope nested in `held` (a savepoint), or an outermost one of its
// own when nothing is held.
inline async::Task<DBWrapper2::Writer> write_scope(DBWrapper2& db, DBWrapper2::Writer* held) {
  if (held) {
    DBWrapper2::Writer nested = co_await db.writer(*held);
    co_return nested;
  }
  DBWrapper2::Writer own = co_await db.writer();
  co_return own;
}

// 32 bytes from the system's random source: the name of a record that has
// no spend bundle to be named after.
inline bytes32 random_name() {
  std::random_device device;
  Digest32 bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t r = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  return bytes32(bytes);
}

}  // namespace morv::wallet
