#pragma once
// NotificationStore: on-chain notifications received by the key, in the
// wallet database (docs/wallet.md, "Notifications"). `notifications` holds
// those the user keeps; `all_notification_ids` every id ever stored, so that
// a deleted notification is never stored again.
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; reads take the scope the caller holds, if any.
//
// Loop-only: not thread-safe. The DBWrapper2 must outlive the store.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/util/streamable.hpp"

namespace morv::wallet {

struct Notification {
  bytes32 coin_id;
  Bytes message;
  uint64 amount;
  uint32 height;
  MORV_STREAMABLE(Notification, coin_id, message, amount, height)
};

class NotificationStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // Creates the tables, adds `height` to an older `notifications` table and
  // drops its old "coin_id_index".
  static async::Task<std::unique_ptr<NotificationStore>> create(DBWrapper2& db);

  // Inserts or replaces, in both tables.
  async::Task<void> add_notification(Notification notification, Writer* held = nullptr);
  // Largest amount first.
  async::Task<std::vector<Notification>> get_notifications(std::vector<bytes32> coin_ids,
                                                           const Scope* held = nullptr);
  // Largest amount first, rows `start` to `end - 1`: from `start` on without
  // an end, the first `end` without a start, all without either; nothing
  // when end <= start.
  async::Task<std::vector<Notification>> get_all_notifications(std::optional<std::uint32_t> start = std::nullopt,
                                                               std::optional<std::uint32_t> end = std::nullopt,
                                                               const Scope* held = nullptr);
  // Delete from `notifications` only.
  async::Task<void> delete_notifications(std::vector<bytes32> coin_ids, Writer* held = nullptr);
  async::Task<void> delete_all_notifications(Writer* held = nullptr);
  // Stored once, deleted or not.
  async::Task<bool> notification_exists(bytes32 coin_id, const Scope* held = nullptr);

 private:
  explicit NotificationStore(DBWrapper2& db) : db_(db) {}
  DBWrapper2& db_;
};

}  // namespace morv::wallet

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::Notification)
}  // namespace morv
