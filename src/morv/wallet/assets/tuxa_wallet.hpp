#pragma once
// TUXAWallet: the wallet of one token (wallet type TUXA), one per asset id.
// Its coins are token coins around standard puzzles of the key's derived
// keys; the standard wallet pays its fees and claims what a melt frees.
// A coin is spendable once the lineage proof under its parent id is stored
// and not empty (the eve coin's parent has an empty one: counted in the
// confirmed balance, never spent as a plain token).
//
// Building and signing transactions expect the state manager's lock held:
// the operations that select coins take its guard. Operations that run
// while a coin state is applied take that state's writer scope (`held`).
//
// Loop-only: not thread-safe. Held by the state manager by shared_ptr.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/types/announcement.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/json.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/assets/tuxa_info.hpp"
#include "morv/wallet/assets/tuxa_lineage_store.hpp"
#include "morv/wallet/puzzles/puzzle_info.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "morv/wallet/wallet_protocol.hpp"

namespace morv::wallet {

// A spend that mints (extra delta > 0) or melts (< 0) with the TAIL's
// approval: every coin reveals the TAIL with this solution.
struct TailDiscrepancy {
  i128 extra_delta = 0;
  Program tail_reveal;
  Program tail_solution;
};

// What a token send takes beyond its payments.
struct TuxaSendOptions {
  uint64 fee{0};
  // Spend exactly these token coins instead of selecting.
  std::optional<std::vector<Coin>> coins;
  bool ignore_max_send_amount = false;
  // Memo lists, one per output (after the hint, which is always first).
  std::optional<std::vector<std::vector<Bytes>>> memos;
  std::vector<Announcement> coin_announcements_to_consume;
  std::vector<Announcement> puzzle_announcements_to_consume;
  std::optional<uint64> min_coin_amount;
  std::optional<uint64> max_coin_amount;
  std::optional<std::vector<uint64>> excluded_coin_amounts;
  // Token coins never to select.
  std::optional<std::vector<Coin>> exclude_coins;
  std::optional<TailDiscrepancy> discrepancy;
  // Change back to the first coin's key; none: the configuration's choice.
  std::optional<bool> reuse_puzhash;
};

class TUXAWallet final : public WalletProtocol {
 public:
  using Guard = async::Mutex::Guard;
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // ---- construction ----
  // Loads a stored wallet; a row in the older form is rewritten in the
  // current one, its proofs moved into the lineage table.
  static async::Task<std::shared_ptr<TUXAWallet>> create(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                         WalletInfo info, Writer* held = nullptr);
  // Issues a new token through the TAIL registry ({"identifier": ...} names
  // the kind) and pushes the issuance. The new row is removed again when
  // anything fails.
  static async::Task<std::shared_ptr<TUXAWallet>> create_new_tuxa_wallet(const Guard& lock, WalletStateManager& wsm,
                                                                         std::shared_ptr<Wallet> standard,
                                                                         Json tail_request, uint64 amount,
                                                                         std::optional<std::string> name);
  // The wallet of the asset (hex, any case, optional 0x); made when missing,
  // named from `default_tuxas`, else `name`, else the default name.
  static async::Task<std::shared_ptr<TUXAWallet>> get_or_create_wallet_for_tuxa(
      WalletStateManager& wsm, std::shared_ptr<Wallet> standard, std::string asset_id,
      std::optional<std::string> name, Writer* held = nullptr, const DefaultTuxaTable* default_tuxas = nullptr);

  // The wallet of a "TUXA" description's "tail" (get_or_create). ValueError
  // "Invalid asset id: ..." unless the tail is exactly 32 bytes.
  static async::Task<std::shared_ptr<TUXAWallet>> create_from_puzzle_info(WalletStateManager& wsm,
                                                                          std::shared_ptr<Wallet> standard,
                                                                          puzzles::PuzzleInfo info,
                                                                          std::optional<std::string> name,
                                                                          Writer* held = nullptr);
  // {"type": "TUXA", "tail": "0x" + asset id}.
  static puzzles::PuzzleInfo get_puzzle_info(const bytes32& asset_id);

  // ---- WalletProtocol ----
  WalletType type() const override { return WalletType::TUXA; }
  uint32 id() const override { return info_.id; }
  std::string get_name() const override { return info_.name; }
  bool require_derivation_paths() const override { return true; }
  const WalletInfo& wallet_info() const override { return info_; }
  WalletStateManager& wallet_state_manager() const override { return wsm_; }

  // Records the coin's lineage; when its parent's is unknown, asks the peer
  // for the parent's spend (failures leave the coin unspendable).
  async::Task<void> coin_added(Coin coin, uint32 height, PeerPtr peer, Writer* held) override;
  // Over the spendable token coins; needs the state manager's lock held.
  async::Task<std::vector<Coin>> select_coins(uint64 amount, CoinSelectionBounds bounds) override;
  // Unspent coins whose parent has a lineage row (an empty one counts).
  async::Task<uint128> get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint64> get_pending_change_balance() override;
  // Coins from the largest down while their spends fit half a block's cost
  // (the cost of a one-coin send is measured once). Given records are not
  // used.
  async::Task<uint128> get_max_send_amount(std::optional<std::vector<WalletCoinRecord>> records) override;
  // From hashes alone: nothing is built.
  bytes32 puzzle_hash_for_pk(const bls::G1Element& public_key) const override;

  // ---- the wallet ----
  Wallet& standard_wallet() const { return *standard_; }
  const TUXAInfo& tuxa_info() const { return tuxa_info_; }
  const bytes32& asset_id() const { return tuxa_info_.limitations_program_hash; }
  // Lowercase hex.
  std::string get_asset_id() const;
  async::Task<void> set_name(std::string name);
  // Stores the TAIL (hex); ValueError unless its tree hash is the asset id.
  async::Task<void> set_tail_program(std::string tail_hex);
  // Replaces the info and rewrites the row's data.
  async::Task<void> save_info(TUXAInfo info, Writer* held = nullptr);

  // A "TUXA" description of this asset with nothing below it.
  bool match_puzzle_info(const puzzles::PuzzleInfo& info) const;

  // Spendable records: stored proof under the parent, not empty.
  async::Task<std::vector<WalletCoinRecord>> get_tuxa_spendable_coins(
      std::optional<std::vector<WalletCoinRecord>> records);
  // The parent's spend: a token spend of this asset records the parent's
  // lineage; anything else makes this wallet's children of that parent
  // forgeries, deleted with their lineage rows and incoming records.
  async::Task<void> puzzle_solution_received(CoinSpend parent_spend, Coin parent_coin, Writer* held = nullptr);

  async::Task<bytes32> get_new_inner_hash();
  async::Task<Program> get_new_inner_puzzle();
  async::Task<bytes32> get_new_puzzlehash();
  async::Task<bytes32> get_puzzle_hash(bool new_ph);
  Program puzzle_for_pk(const bls::G1Element& public_key) const;
  async::Task<bytes32> get_new_tuxa_puzzle_hash();
  // The standard puzzle of the key stored for that token puzzle hash.
  // std::runtime_error "Missing Derivation Record for TUXA puzzle_hash {hex}".
  async::Task<Program> inner_puzzle_for_tuxa_puzhash(bytes32 tuxa_hash, const Scope* held = nullptr);
  // The inner puzzle hash of one of this wallet's token puzzle hashes; any
  // other puzzle hash unchanged.
  async::Task<bytes32> convert_puzzle_hash(bytes32 puzzle_hash, const Scope* held = nullptr);

  async::Task<std::optional<LineageProof>> get_lineage_proof_for_coin(Coin coin, const Scope* held = nullptr);
  // Nothing when `lineage` is none.
  async::Task<void> add_lineage(bytes32 coin_id, std::optional<LineageProof> lineage, Writer* held = nullptr);
  async::Task<void> remove_lineage(bytes32 coin_id, Writer* held = nullptr);
  // Opens (creating when missing) the lineage table of `asset_id`.
  async::Task<void> open_lineage_store(bytes32 asset_id, Writer* held = nullptr);
  TUXALineageStore& lineage_store() const;

  // Signs the token spends with the synthetic keys of their inner puzzles;
  // other spends are left to their wallets. ValueError "This spend bundle
  // cannot be signed by the TUXA wallet" when a token spend asks for
  // another key.
  async::Task<SpendBundle> sign(SpendBundle bundle);

  // The ring spend of the payments and the native-currency transaction that
  // pays the fee or claims what a melt frees (none when not needed).
  async::Task<std::pair<SpendBundle, std::optional<TransactionRecord>>> generate_unsigned_spendbundle(
      const Guard& lock, std::vector<Payment> payments, TuxaSendOptions options);
  // The signed send: its record, then (when one was made) the native
  // transaction's record without bundle (its spends travel in the first).
  async::Task<std::vector<TransactionRecord>> generate_signed_transaction(const Guard& lock,
                                                                          std::vector<uint64> amounts,
                                                                          std::vector<bytes32> puzzle_hashes,
                                                                          TuxaSendOptions options);
  // Fee above the claim: a 0-amount send paying fee - claim that asserts
  // `announcement_to_assert`; the announcement its origin coin makes comes
  // back. Otherwise a send of the selected coins plus the claim less the fee
  // back to the wallet.
  async::Task<std::pair<TransactionRecord, std::optional<Announcement>>> create_tandem_zunt_tx(
      const Guard& lock, uint64 fee, uint64 amount_to_claim, std::optional<Announcement> announcement_to_assert,
      CoinSelectionBounds bounds, std::optional<bool> reuse_puzhash);
  // Coins for an offer of `amount`: std::runtime_error "insufficient funds
  // in wallet {id}" when the confirmed balance is smaller.
  async::Task<std::vector<Coin>> get_coins_to_offer(const Guard& lock, uint64 amount,
                                                    std::optional<uint64> min_coin_amount,
                                                    std::optional<uint64> max_coin_amount);

  std::optional<uint64> cost_of_single_tx() const { return max_send_.cost_of_single_tx(); }

  // Not for callers: construction goes through the factories above.
  TUXAWallet(WalletStateManager& wsm, std::shared_ptr<Wallet> standard, WalletInfo info, TUXAInfo tuxa_info);

 private:
  void require_lock(const Guard& lock) const;
  async::Task<std::vector<Coin>> select_coins_unchecked(uint64 amount, CoinSelectionBounds bounds);
  async::Task<std::pair<SpendBundle, std::optional<TransactionRecord>>> unsigned_spendbundle_unchecked(
      const Guard* lock, std::vector<Payment> payments, TuxaSendOptions options);
  async::Task<std::vector<TransactionRecord>> signed_transaction_unchecked(const Guard* lock,
                                                                         std::vector<uint64> amounts,
                                                                         std::vector<bytes32> puzzle_hashes,
                                                                         TuxaSendOptions options);

  WalletStateManager& wsm_;
  std::shared_ptr<Wallet> standard_;
  WalletInfo info_;
  TUXAInfo tuxa_info_;
  std::unique_ptr<TUXALineageStore> lineage_store_;
  std::optional<puzzles::TuxaPuzzleHasher> hasher_;
  MaxSendAmount max_send_{kTokenMaxSendBlockFraction};
  Logger log_;
};

}  // namespace morv::wallet
