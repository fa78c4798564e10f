#pragma once
// HintStore: the chain database's pairs of coin id and hint (docs/
// chain-database.md), by which wallets find coins created for them. In
// schema version 2 each pair is stored once.
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; without one they run in a transaction of their own. Reads
// take the scope the caller holds, if any. Every statement runs on the
// database's connection threads.
//
// Loop-only: not thread-safe. The DBWrapper2 must outlive the store.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

class HintStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // Coin ids one query answers at most, unless told otherwise.
  static constexpr std::uint32_t kMaxItems = 50000;

  // Creates the table and index of the wrapper's version when missing.
  static async::Task<std::unique_ptr<HintStore>> create(DBWrapper2& db);

  // (coin id, hint) pairs; hints are 1 to 32 bytes.
  async::Task<void> add_hints(std::vector<std::pair<bytes32, Bytes>> coin_hint_list, Writer* held = nullptr);
  async::Task<std::vector<bytes32>> get_coin_ids(Bytes hint, std::uint32_t max_items = kMaxItems,
                                                 const Scope* held = nullptr);
  // The (coin id, hint) pairs stored for these coins.
  async::Task<std::vector<std::pair<bytes32, Bytes>>> get_hints(std::vector<bytes32> coin_ids,
                                                               const Scope* held = nullptr);
  async::Task<std::int64_t> count_hints(const Scope* held = nullptr);

 private:
  explicit HintStore(DBWrapper2& db) : db_(db) {}
  DBWrapper2& db_;
};

}  // namespace morv
