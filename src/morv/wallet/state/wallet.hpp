#pragma once
// Wallet: the standard wallet of the native currency (STANDARD_WALLET). It
// turns an amount, a destination and extra outputs into signed spends of the
// standard puzzle, keeps the synthetic keys it signs with, and answers the
// balances the state manager computes. Every other wallet kind pays fees
// and signs through the main wallet (id 1).
//
// Coin selection and transaction building expect the state manager's lock
// to be held (the caller passes its guard), so that two transactions never
// select the same coins: coins leave selection only through the stored
// unconfirmed transaction that spends them.
//
// Also here: hints and memos of the coins a spend creates.
//
// Loop-only: not thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/types/announcement.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/json.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/secret_key_store.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "morv/wallet/state/max_send.hpp"
#include "morv/wallet/state/wallet_node_link.hpp"
#include "morv/wallet/wallet_protocol.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv::wallet {

// The tag of signed messages.
inline constexpr std::string_view FENK_0002_SIGN_MESSAGE_PREFIX = "Morv Signed Message";

// The outputs and announcements of one standard solution.
struct SolutionParts {
  std::vector<Payment> primaries;
  std::vector<Bytes> coin_announcements;
  std::vector<bytes32> coin_announcements_to_assert;
  std::vector<Bytes> puzzle_announcements;
  std::vector<bytes32> puzzle_announcements_to_assert;
  std::vector<Program> conditions;  // extra conditions, last
  uint64 fee{0};
};

// What a send takes beyond the amount and the destination.
struct SendOptions {
  uint64 fee{0};
  // The coin that carries the outputs and the fee; the first coin when none.
  std::optional<bytes32> origin_id;
  // Spend exactly these coins instead of selecting.
  std::optional<std::vector<Coin>> coins;
  // Extra outputs; when given, the target payment is made even for 0.
  std::optional<std::vector<Payment>> primaries;
  bool ignore_max_send_amount = false;
  std::vector<Announcement> coin_announcements_to_consume;
  std::vector<Announcement> puzzle_announcements_to_consume;
  std::optional<std::vector<Bytes>> memos;
  // Spending less than the outputs is allowed (the change becomes 0).
  bool negative_change_allowed = false;
  std::optional<uint64> min_coin_amount;
  std::optional<uint64> max_coin_amount;
  std::optional<std::vector<uint64>> excluded_coin_amounts;
  std::optional<std::vector<Coin>> exclude_coins;
  std::optional<std::vector<Json>> puzzle_decorator_override;
  // Send change back to the origin coin's puzzle hash; none: the
  // configuration's choice for this key.
  std::optional<bool> reuse_puzhash;
};

class Wallet : public WalletProtocol {
 public:
  Wallet(WalletStateManager& wsm, WalletInfo info, std::string log_name = "morv.wallet.wallet");

  WalletType type() const override { return WalletType::STANDARD_WALLET; }
  uint32 id() const override { return info_.id; }
  std::string get_name() const override { return "Standard Wallet"; }
  bool require_derivation_paths() const override { return true; }
  const WalletInfo& wallet_info() const override { return info_; }
  WalletStateManager& wallet_state_manager() const override { return wsm_; }

  Program puzzle_for_pk(const bls::G1Element& public_key) const;
  bytes32 puzzle_hash_for_pk(const bls::G1Element& public_key) const override;
  bytes32 convert_puzzle_hash(const bytes32& puzzle_hash) const { return puzzle_hash; }

  async::Task<void> coin_added(Coin, uint32, PeerPtr, DBWrapper2::Writer*) override { co_return; }
  async::Task<uint128> get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  // Additions of ours in unconfirmed transactions some mempool accepted
  // that spend coins of ours.
  async::Task<uint64> get_pending_change_balance() override;
  // The most one transaction may send: coins from the largest down while
  // their spends fit a fifth of a block's cost.
  async::Task<uint128> get_max_send_amount(std::optional<std::vector<WalletCoinRecord>> records) override;

  // Fills the key store with the synthetic key of the puzzle hash's key and
  // answers the plain public key.
  async::Task<bls::G1Element> hack_populate_secret_key_for_puzzle_hash(bytes32 puzzle_hash);
  async::Task<void> hack_populate_secret_keys_for_coin_spends(std::vector<CoinSpend> coin_spends);
  async::Task<Program> puzzle_for_puzzle_hash(bytes32 puzzle_hash);
  // From a fresh unhardened derivation record (key store filled).
  async::Task<Program> get_new_puzzle();
  async::Task<bytes32> get_new_puzzlehash();
  // A fresh puzzle hash when `new_ph`; otherwise that of the wallet's highest
  // used unhardened record, or a fresh one when there is none.
  async::Task<bytes32> get_puzzle_hash(bool new_ph);

  static Program make_solution(const SolutionParts& parts);
  // The solution with `condition` appended to its delegated conditions.
  static Program add_condition_to_solution(const Program& condition, const Program& solution);

  // Needs the state manager's lock held (checked: std::logic_error).
  async::Task<std::vector<Coin>> select_coins(uint64 amount, CoinSelectionBounds bounds) override;

  // A signed transaction, not stored. ValueError for a request that cannot
  // be met (the texts are in the .cpp); `lock` is the state manager's guard.
  async::Task<TransactionRecord> generate_signed_transaction(const async::Mutex::Guard& lock, uint64 amount,
                                                             bytes32 puzzle_hash, SendOptions options);
  // A transaction that pays only `fee` (and change), optionally asserting
  // one coin announcement.
  async::Task<TransactionRecord> create_tandem_zunt_tx(const async::Mutex::Guard& lock, uint64 fee,
                                                       std::optional<Announcement> announcement_to_assert,
                                                       std::optional<bool> reuse_puzhash);
  async::Task<SpendBundle> sign_transaction(std::vector<CoinSpend> coin_spends);
  // (synthetic public key, signature) over the tree hash of
  // (FENK_0002_SIGN_MESSAGE_PREFIX . message); the message is hex when
  // `is_hex`, else UTF-8 text.
  async::Task<std::pair<bls::G1Element, bls::G2Element>> sign_message(std::string message, bytes32 puzzle_hash,
                                                                      bool is_hex);
  // Stores the record as pending and has the user interface refreshed.
  async::Task<void> push_transaction(TransactionRecord record);
  // Coins for an offer of `amount` (no asset id: the standard wallet offers
  // only its own currency).
  async::Task<std::vector<Coin>> get_coins_to_offer(const async::Mutex::Guard& lock,
                                                    std::optional<bytes32> asset_id, uint64 amount,
                                                    std::optional<uint64> min_coin_amount,
                                                    std::optional<uint64> max_coin_amount);

  const SecretKeyStore& secret_key_store() const { return secret_key_store_; }
  // The configuration's `reuse_public_key_for_change` for the logged-in key
  // (false when absent).
  bool reuse_from_config() const;
  std::optional<uint64> cost_of_single_tx() const { return max_send_.cost_of_single_tx(); }

 private:
  void require_lock(const async::Mutex::Guard& lock) const;
  async::Task<std::vector<Coin>> select_coins_unchecked(uint64 amount, CoinSelectionBounds bounds);
  async::Task<std::vector<CoinSpend>> generate_unsigned_transaction(uint64 amount, bytes32 puzzle_hash,
                                                                    SendOptions options);
  async::Task<TransactionRecord> generate_signed_transaction_unchecked(uint64 amount, bytes32 puzzle_hash,
                                                                       SendOptions options);

  WalletStateManager& wsm_;
  WalletInfo info_;
  SecretKeyStore secret_key_store_;
  MaxSendAmount max_send_{kStandardMaxSendBlockFraction};
  Logger log_;
};

// Additions of wallet `wallet_id` in unconfirmed transactions some mempool
// accepted that spend coins of that wallet (the pending change of any
// wallet kind).
async::Task<uint64> pending_change_balance_for_wallet(WalletStateManager& wsm, uint32 wallet_id, const Logger& log);

// The hints of the coins a spend creates, in condition order: the first
// memo of each CREATE_COIN that carries memos, when it is 32 bytes (other
// first memos are no hint and are skipped).
std::vector<bytes32> compute_coin_hints(const CoinSpend& coin_spend);
// Created coin id to its memo list; a later condition for the same coin
// replaces an earlier one.
std::map<bytes32, std::vector<Bytes>> compute_memos_for_spend(const CoinSpend& coin_spend);
// Over all spends of a bundle, in spend order; lists of a coin that several
// spends create are joined.
std::map<bytes32, std::vector<Bytes>> compute_memos(const SpendBundle& bundle);

// The record of a transaction we send: created at `created_at_time`,
// unconfirmed, not sent yet, named by its bundle's id and holding the
// bundle with its additions, removals and memos.
TransactionRecord sent_transaction_record(SpendBundle bundle, uint32 wallet_id, TransactionType type,
                                          bytes32 to_puzzle_hash, uint64 amount, uint64 fee, uint64 created_at_time);

}  // namespace morv::wallet
