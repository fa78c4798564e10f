#pragma once
// WalletUserStore: one row per wallet of the key (the standard wallet and
// every asset wallet), in the `users_wallets` table (docs/wallet.md). A new
// database is seeded with the standard wallet "Morv Wallet", id 1.
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; reads take the scope the caller holds, if any.
//
// Loop-only: not thread-safe. The DBWrapper2 must outlive the store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/wallet/wallet_records.hpp"

namespace morv::wallet {

class WalletUserStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  static constexpr std::string_view kStandardWalletName = "Morv Wallet";

  // Creates the table and, when it is empty, the standard wallet.
  static async::Task<std::unique_ptr<WalletUserStore>> create(DBWrapper2& db);

  // Inserts a wallet with the next id, or with `id` (which must be free),
  // and answers its row. std::runtime_error "Failed to get the just-created
  // wallet" when the row cannot be read back.
  async::Task<WalletInfo> create_wallet(std::string name, WalletType wallet_type, std::string data,
                                        std::optional<std::uint32_t> id, Writer* held = nullptr);
  // Inserts or replaces the row with the record's id.
  async::Task<void> update_wallet(WalletInfo wallet_info, Writer* held = nullptr);
  async::Task<void> delete_wallet(std::uint32_t id, Writer* held = nullptr);

  async::Task<std::optional<WalletInfo>> get_last_wallet(const Scope* held = nullptr);
  async::Task<std::optional<WalletInfo>> get_wallet_by_id(std::uint32_t id, const Scope* held = nullptr);
  // Every row in id order, or those of one type.
  async::Task<std::vector<WalletInfo>> get_all_wallet_info_entries(std::optional<WalletType> wallet_type,
                                                                   const Scope* held = nullptr);

 private:
  explicit WalletUserStore(DBWrapper2& db) : db_(db) {}
  async::Task<std::vector<WalletInfo>> select(std::string where, SqlParams params, const Scope* held);
  DBWrapper2& db_;
};

}  // namespace morv::wallet
