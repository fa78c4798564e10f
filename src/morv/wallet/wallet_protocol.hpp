#pragma once
// WalletProtocol: what every wallet kind (standard, token, identity, NFT,
// credential, pooling, data layer) offers, so that the wallet state manager
// treats them alike. The state manager holds its wallets by
// std::shared_ptr, and a task that works on a wallet keeps a shared_ptr to
// it for as long as it runs, so that removing a wallet never pulls it from
// under a running task.
//
// Asynchronous operations are coroutine virtuals: implementations take
// their parameters by value (they are copied into the coroutine frame).
// Loop-only: not thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/types/coin.hpp"
#include "morv/wallet/wallet_coin_record.hpp"
#include "morv/wallet/wallet_records.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv {
class WSMorvConnection;
}

namespace morv::wallet {

class WalletStateManager;

// The bounds of a coin selection beyond the amount (select_coins in
// coin_selection.hpp): coins never to take, the smallest and largest coin
// amount to take (none: no bound of the caller's), amounts never to take.
struct CoinSelectionBounds {
  std::vector<Coin> exclude;
  std::optional<uint64> min_coin_amount;
  std::optional<uint64> max_coin_amount;
  std::vector<uint64> excluded_coin_amounts;
};

class WalletProtocol {
 public:
  virtual ~WalletProtocol() = default;

  // The kind of wallet: the same for every wallet of a class.
  virtual WalletType type() const = 0;
  virtual uint32 id() const = 0;

  // A coin of this wallet was confirmed at `height`, as `peer` told. Runs
  // inside the writer scope `held` of the coin state being applied: writes
  // join it.
  virtual async::Task<void> coin_added(Coin coin, uint32 height, std::shared_ptr<WSMorvConnection> peer,
                                       DBWrapper2::Writer* held) = 0;
  // Coins that pay `amount`, in the order picked; ValueError when none do.
  virtual async::Task<std::vector<Coin>> select_coins(uint64 amount, CoinSelectionBounds bounds) = 0;
  // Balances over the given records, or over the wallet's own when none
  // are given.
  virtual async::Task<uint128> get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) = 0;
  virtual async::Task<uint128> get_unconfirmed_balance(
      std::optional<std::vector<WalletCoinRecord>> unspent_records) = 0;
  virtual async::Task<uint128> get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> unspent_records) = 0;
  virtual async::Task<uint64> get_pending_change_balance() = 0;
  virtual async::Task<uint128> get_max_send_amount(std::optional<std::vector<WalletCoinRecord>> records) = 0;

  virtual bytes32 puzzle_hash_for_pk(const bls::G1Element& pubkey) const = 0;
  // Whether the wallet's puzzle hashes come from derived keys.
  virtual bool require_derivation_paths() const = 0;
  virtual std::string get_name() const = 0;

  virtual const WalletInfo& wallet_info() const = 0;
  virtual WalletStateManager& wallet_state_manager() const = 0;
};

}  // namespace morv::wallet
