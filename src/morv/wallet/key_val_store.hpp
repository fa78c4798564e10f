#pragma once
// KeyValStore: records stored whole under a text key, in the
// `key_val_store` table (docs/wallet.md); the wallet's light chain keeps its
// sync state here.
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; reads take the scope the caller holds, if any.
//
// Loop-only: not thread-safe. The DBWrapper2 must outlive the store.

#include <memory>
#include <optional>
#include <string>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/streamable.hpp"

namespace morv::wallet {

class KeyValStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  static async::Task<std::unique_ptr<KeyValStore>> create(DBWrapper2& db);

  // The value under `key` decoded as a T; nothing when absent. A value that
  // is not a T's encoding throws ValueError.
  template <class T>
  async::Task<std::optional<T>> get_object(std::string key, const Scope* held = nullptr) {
    std::optional<Bytes> raw = co_await get_bytes(std::move(key), held);
    if (!raw) co_return std::nullopt;
    co_return from_bytes<T>(*raw);
  }
  // Inserts or replaces the record's encoding under `key`.
  template <class T>
  async::Task<void> set_object(std::string key, T record, Writer* held = nullptr) {
    Bytes value = to_bytes(record);
    co_await set_bytes(std::move(key), std::move(value), held);
  }
  async::Task<void> remove_object(std::string key, Writer* held = nullptr);

  async::Task<std::optional<Bytes>> get_bytes(std::string key, const Scope* held = nullptr);
  async::Task<void> set_bytes(std::string key, Bytes value, Writer* held = nullptr);

 private:
  explicit KeyValStore(DBWrapper2& db) : db_(db) {}
  DBWrapper2& db_;
};

}  // namespace morv::wallet
