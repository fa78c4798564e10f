#pragma once
// PoolWallet: the wallet kind POOLING_WALLET (9), one per plot NFT
// (pooling singleton) of the logged-in key (docs/wallet.md, "Plot NFTs").
// It launches plot NFTs from the standard wallet, follows the singleton's
// spends into the spend history (WalletPoolStore), derives its state from
// that history, moves the singleton between self-pooling and pools (travel
// spends, with the wait of LEAVING_POOL in between), absorbs the pool
// rewards paid to its pay-to-singleton puzzle hash, and keeps the
// singleton's `pool_list` entry of config.yaml current for the farmer.
//
// Only the history is stored. The target state and the fee of the next
// travel live in memory: after a restart a wallet in LEAVING_POOL stays
// there until asked again.
//
// Operations that build transactions take the state manager's lock guard.
// Refusals are ValueError with the texts in the .cpp. Loop-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/pools/pool_state.hpp"
#include "morv/types/announcement.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "morv/wallet/wallet_protocol.hpp"

namespace morv::wallet {

class WalletPoolStore;

inline constexpr std::uint64_t POOL_MINIMUM_INITIAL_BALANCE = 1;
inline constexpr std::uint32_t MINIMUM_RELATIVE_LOCK_HEIGHT = 5;
inline constexpr std::uint32_t MAXIMUM_RELATIVE_LOCK_HEIGHT = 1000;
inline constexpr std::int64_t DEFAULT_MAX_CLAIM_SPENDS = 100;

// What is wrong with a state the user asks for, as concatenated texts;
// empty when nothing is.
std::string pool_state_problems(const pools::PoolState& state);
// ValueError "Invalid internal Pool State: {problems}: {state}" unless the
// state has no problems.
void verify_pool_state(const pools::PoolState& state);

class PoolWallet final : public WalletProtocol {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;
  using Guard = async::Mutex::Guard;

  // (total fee, travel record, fee record).
  using TravelResult = std::tuple<uint64, TransactionRecord, std::optional<TransactionRecord>>;

  PoolWallet(WalletStateManager& wsm, std::shared_ptr<Wallet> standard, WalletInfo info);

  // The wallet of a launcher found spent on chain: a new row, the launcher
  // spend (the one of `block_spends` with that coin id) as the first history
  // entry at `height`, the pool_list entry, registration, and interest in
  // the pay-to-singleton puzzle hash.
  static async::Task<std::shared_ptr<PoolWallet>> create(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                         bytes32 launcher_coin_id, std::vector<CoinSpend> block_spends,
                                                         std::uint32_t height, std::optional<std::string> name,
                                                         Writer* held = nullptr);
  // The object of a stored row; nothing is read.
  static std::shared_ptr<PoolWallet> create_from_db(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                    WalletInfo info);
  // Launches a plot NFT from the main wallet: (record, pay-to-singleton
  // puzzle hash, launcher id). The wallet itself appears once the launcher
  // is seen spent on chain. No delay: 604800 s; no delayed puzzle hash: a
  // new one of the main wallet.
  static async::Task<std::tuple<TransactionRecord, bytes32, bytes32>> create_new_pool_wallet_transaction(
      const Guard& lock, WalletStateManager& wsm, std::shared_ptr<Wallet> main_wallet,
      pools::PoolState initial_state, uint64 fee, std::optional<std::uint64_t> delay_time,
      std::optional<bytes32> delay_ph);

  WalletType type() const override { return WalletType::POOLING_WALLET; }
  uint32 id() const override { return info_.id; }
  std::string get_name() const override { return info_.name; }
  bool require_derivation_paths() const override { return false; }
  const WalletInfo& wallet_info() const override { return info_; }
  WalletStateManager& wallet_state_manager() const override { return wsm_; }

  async::Task<std::vector<std::pair<std::uint32_t, CoinSpend>>> get_spend_history(const Scope* held = nullptr);
  async::Task<std::pair<std::uint32_t, CoinSpend>> get_tip(const Scope* held = nullptr);
  async::Task<pools::PoolWalletInfo> get_current_state(const Scope* held = nullptr);
  async::Task<std::vector<TransactionRecord>> get_unconfirmed_transactions();
  async::Task<bool> have_unconfirmed_transaction();

  // Writes this singleton's pool_list entry, holding the configuration lock
  // from the read to the save.
  async::Task<void> update_pool_config(Writer* held = nullptr);
  // Appends a spend of the current tip coin; false (logged) for any other.
  async::Task<bool> apply_state_transition(CoinSpend spend, std::uint32_t height, Writer* held = nullptr);
  // Drops history above `height`; true when the launcher lies above it (the
  // caller deletes the wallet). Database failures reach the caller; a
  // failed pool_list rewrite is logged.
  async::Task<bool> rewind(std::uint32_t height, Writer* held = nullptr);

  async::Task<TravelResult> join_pool(const Guard& lock, pools::PoolState target_state, uint64 fee);
  async::Task<TravelResult> self_pool(const Guard& lock, uint64 fee);
  // (claim record, fee record). No maximum: 100 spends.
  async::Task<std::pair<TransactionRecord, std::optional<TransactionRecord>>> claim_pool_rewards(
      const Guard& lock, uint64 fee, std::optional<std::int64_t> max_spends_in_tx);
  // Sends the second travel of a move once the wait is over.
  async::Task<void> new_peak(std::uint32_t height, const Guard& lock);

  // The index of the owner key (cached); ValueError when no key of the
  // master key owns the singleton.
  async::Task<std::uint32_t> get_pool_wallet_index();
  async::Task<SpendBundle> sign(CoinSpend coin_spend);
  async::Task<TransactionRecord> generate_fee_transaction(const Guard& lock, uint64 fee,
                                                          std::vector<Announcement> coin_announcements);
  // The main record goes out with the bundle; the fee record without it
  // (its spends travel inside the main bundle).
  async::Task<void> publish_transactions(TransactionRecord travel_tx, std::optional<TransactionRecord> fee_tx);

  const std::optional<pools::PoolState>& target_state() const { return target_state_; }
  // Forgets the pending target state and the fee of its travel (its
  // unconfirmed transactions were deleted).
  void clear_target_state() {
    target_state_.reset();
    next_transaction_fee_ = uint64(0);
  }
  uint64 next_transaction_fee() const { return next_transaction_fee_; }

  async::Task<void> coin_added(Coin /*coin*/, uint32 /*height*/, PeerPtr /*peer*/, Writer* /*held*/) override { co_return; }
  async::Task<std::vector<Coin>> select_coins(uint64 amount, CoinSelectionBounds bounds) override;
  async::Task<uint128> get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint64> get_pending_change_balance() override { co_return uint64(0); }
  async::Task<uint128> get_max_send_amount(std::optional<std::vector<WalletCoinRecord>> /*records*/) override {
    co_return uint128(0);
  }
  bytes32 puzzle_hash_for_pk(const bls::G1Element& pubkey) const override;

 private:
  WalletPoolStore& store() const;
  async::Task<std::pair<TransactionRecord, std::optional<TransactionRecord>>> generate_travel_transactions(
      const Guard& lock, uint64 fee);
  TransactionRecord outgoing_record(const SpendBundle& bundle, const bytes32& to, uint64 amount, uint64 fee) const;

  WalletStateManager& wsm_;
  std::shared_ptr<Wallet> standard_;
  WalletInfo info_;
  std::optional<pools::PoolState> target_state_;
  uint64 next_transaction_fee_{0};
  std::optional<std::pair<bls::G1Element, std::uint32_t>> owner_index_;
  Logger log_;
};

}  // namespace morv::wallet
