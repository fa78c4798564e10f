#pragma once
// NotificationManager: on-chain notifications of the logged-in key
// (docs/wallet.md, "Notifications"). Coin-state application hands it every
// coin no wallet kind took; it stores those that are notifications to one
// of the key's standard puzzle hashes. It also builds notification
// transactions from the standard wallet.
//
// Owned by the state manager (`notification_manager`). Loop-only: not
// thread-safe.

#include <memory>
#include <optional>
#include <string>

#include "morv/async/mutex.hpp"
#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/coin_state.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/state/notification_store.hpp"
#include "morv/wallet/transaction_record.hpp"

namespace morv::wallet {

class WalletStateManager;

// The longest message stored, in bytes.
inline constexpr std::size_t kMaxNotificationMessage = 10000;
// `required_notification_amount` when the configuration has none.
inline constexpr std::uint64_t kDefaultRequiredNotificationAmount = 100'000'000;

class NotificationManager {
 public:
  using Writer = DBWrapper2::Writer;

  static async::Task<std::unique_ptr<NotificationManager>> create(WalletStateManager& wsm, DBWrapper2& db,
                                                                  std::optional<std::string> name = std::nullopt);

  // Stores the coin as a notification when it is one to this key, and sends
  // "new_on_chain_notification"; true when it was stored. `parent_spend`
  // created the coin.
  async::Task<bool> potentially_add_new_notification(CoinState coin_state, CoinSpend parent_spend,
                                                     Writer* held = nullptr);

  // A transaction of the standard wallet that creates a notification coin
  // of `amount` for `target` carrying `message`, and spends it; not stored
  // and not sent. Fails as the standard wallet's transactions fail (too
  // little to spend). `lock` is the state manager's guard.
  async::Task<TransactionRecord> send_new_notification(const async::Mutex::Guard& lock, bytes32 target,
                                                       Bytes message, uint64 amount, uint64 fee = uint64(0));

  NotificationStore& notification_store() { return *store_; }

 private:
  NotificationManager(WalletStateManager& wsm, std::unique_ptr<NotificationStore> store, std::string name)
      : wsm_(wsm), store_(std::move(store)), log_(std::move(name)) {}

  WalletStateManager& wsm_;
  std::unique_ptr<NotificationStore> store_;
  Logger log_;
};

}  // namespace morv::wallet
