#pragma once
// DIDWallet: the wallet of one identity (wallet type DECENTRALIZED_ID), a
// singleton of odd amount whose inner puzzle binds the owner's standard
// puzzle to a recovery list and metadata (docs/puzzles.md, "Identities";
// docs/wallet.md, "Identities"). It launches the DID, follows its coin,
// updates, transfers and recovers it, and makes message spends for NFT and
// credential approvals.
//
// Its record (DIDInfo) lives in the wallet row and is written through it;
// every operation reads the row first, so a coin state whose changes were
// rolled back leaves nothing stale behind. Operations that select coins or
// push transactions take the state manager's lock guard; those that run
// while a coin state is applied take its writer scope (`held`).
//
// Loop-only: not thread-safe. Held by the state manager by shared_ptr.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/types/announcement.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/json.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/assets/did_info.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "morv/wallet/wallet_protocol.hpp"

namespace morv::wallet {

// The record's metadata in program form (nil when none is stored).
Program metadata_program_of(const DIDInfo& info);
// The DID as an address: bech32m with the prefix "did:morv:".
std::string encode_did(const bytes32& launcher_id);

class DIDWallet final : public WalletProtocol {
 public:
  using Guard = async::Mutex::Guard;
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // ---- construction ----
  // Launches a new DID of `amount` (odd) with the recovery list, the number
  // needed (default: all of the list) and metadata (an object of texts),
  // paying `fee`; named "Profile N" when `name` is none. ValueError "Not
  // enough balance", "DID amount must be odd number", "Cannot require more
  // IDs than are known." or "Failed to create spend."; the row is removed
  // again when anything fails.
  static async::Task<std::shared_ptr<DIDWallet>> create_new_did_wallet(
      const Guard& lock, WalletStateManager& wsm, std::shared_ptr<Wallet> standard, uint64 amount,
      std::vector<bytes32> backup_ids, std::optional<uint64> num_of_backup_ids_needed, Json metadata,
      std::optional<std::string> name, uint64 fee);
  // A wallet that recovers the DID of a backup text onto a new key of this
  // wallet: the DID's coins are walked from the launcher through `peer`.
  // ValueError "Wallet already exists" when a wallet holds that DID.
  static async::Task<std::shared_ptr<DIDWallet>> create_new_did_wallet_from_recovery(
      WalletStateManager& wsm, std::shared_ptr<Wallet> standard, std::string backup_data, PeerPtr peer,
      std::optional<std::string> name);
  // The wallet of a DID received on chain: `inner_puzzle` is its rebuilt
  // inner puzzle, `coin_spend` the spend that sent it here (a transfer may
  // reveal the recovery list). ValueError "Wallet already exists".
  static async::Task<std::shared_ptr<DIDWallet>> create_new_did_wallet_from_coin_spend(
      WalletStateManager& wsm, std::shared_ptr<Wallet> standard, Coin launcher_coin, Program inner_puzzle,
      CoinSpend coin_spend, std::string name, Writer* held = nullptr);
  // Loads a stored wallet.
  static async::Task<std::shared_ptr<DIDWallet>> create(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                        WalletInfo info);

  // ---- WalletProtocol ----
  WalletType type() const override { return WalletType::DECENTRALIZED_ID; }
  uint32 id() const override { return info_.id; }
  std::string get_name() const override { return info_.name; }
  bool require_derivation_paths() const override { return true; }
  const WalletInfo& wallet_info() const override { return info_; }
  WalletStateManager& wallet_state_manager() const override { return wsm_; }

  // Follows the DID to its new coin: fetches the parent's proof when it is
  // unknown, rebuilds the inner puzzle and checks it (std::runtime_error
  // when the coin's puzzle hash differs, except for the eve's child).
  async::Task<void> coin_added(Coin coin, uint32 height, PeerPtr peer, Writer* held) override;
  // "Can't select {amount}, from spendable {spendable} for wallet id {id}"
  // when the spendable balance is short.
  async::Task<std::vector<Coin>> select_coins(uint64 amount, CoinSelectionBounds bounds) override;
  // Unspent coins with a lineage proof in the record.
  async::Task<uint128> get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint64> get_pending_change_balance() override;
  async::Task<uint128> get_max_send_amount(std::optional<std::vector<WalletCoinRecord>> records) override;
  // The full DID puzzle hash for the key, from hashes; before the launch
  // the standard puzzle hash.
  bytes32 puzzle_hash_for_pk(const bls::G1Element& public_key) const override;

  // ---- the identity ----
  const DIDInfo& did_info() const { return did_info_; }
  // The DID (launcher id); none before the launch.
  std::optional<bytes32> launcher_id() const;
  // Hex of the launcher id. ValueError before the launch.
  std::string get_my_DID() const;
  Wallet& standard_wallet() const { return *standard_; }
  // The full DID puzzle around the key's standard puzzle; before the
  // launch a singleton around the always-failing program (8) with 32 zero
  // bytes as launcher id.
  Program puzzle_for_pk(const bls::G1Element& public_key) const;
  async::Task<Program> get_new_puzzle();
  async::Task<bytes32> get_new_p2_inner_hash();
  async::Task<Program> get_new_p2_inner_puzzle();
  // The tree hash of the current inner puzzle; ValueError without one.
  bytes32 get_inner_puzzle_hash() const;
  // The p2 puzzle hash of the current inner puzzle; ValueError without one.
  bytes32 get_p2_puzzle_hash() const;
  async::Task<void> set_name(std::string name);

  // Rereads the record from the wallet row (through `held` when given);
  // a record saved while the row was read stays.
  async::Task<void> reload(const Scope* held = nullptr);
  // Writes the record into the row and keeps it.
  async::Task<void> save_info(DIDInfo info, Writer* held = nullptr);
  std::optional<LineageProof> get_parent_for_coin(const Coin& coin) const;
  // The lineage proof that spends `coin`: the launcher's for the first DID
  // coin, else the stored proof of its parent. ValueError without one.
  LineageProof lineage_for_spend(const Coin& coin) const;
  async::Task<void> add_parent(bytes32 coin_id, std::optional<LineageProof> proof, Writer* held = nullptr);
  // The inner puzzle of one of this wallet's DID puzzle hashes: the key of
  // the puzzle hash, else the current p2 puzzle hash, with the current list
  // and metadata. ValueError when neither gives a key.
  async::Task<Program> inner_puzzle_for_did_puzzle(bytes32 did_hash, const Scope* held = nullptr);

  // Stores the list and number needed (false when more are needed than
  // listed) and refreshes the wallet's puzzle hashes. The chain learns it
  // with create_update_spend.
  async::Task<bool> update_recovery_list(std::vector<bytes32> recover_list, uint64 num_of_backup_ids_needed);
  // Stores the metadata (an object of texts) and refreshes the puzzle
  // hashes; always true.
  async::Task<bool> update_metadata(Json metadata);
  // Moves the DID to a new inner puzzle with the current values: spends the
  // coin recreating it and spends the new coin at once, revealing its
  // puzzle. Pushes and answers the records (the DID's, then the fee's).
  async::Task<std::vector<TransactionRecord>> create_update_spend(const Guard& lock, uint64 fee,
                                                                  std::optional<bool> reuse_puzhash);
  // Sends the DID to `new_puzhash`'s owner, with the recovery list and
  // number needed when `with_recovery` (else none and 0). Pushes and
  // answers the DID's record.
  async::Task<TransactionRecord> transfer_did(const Guard& lock, bytes32 new_puzhash, uint64 fee, bool with_recovery,
                                              std::optional<bool> reuse_puzhash);
  // A signed spend that recreates the DID (at `new_innerpuzhash`, default
  // its current inner puzzle) and makes and asserts the announcements. Not
  // pushed.
  async::Task<SpendBundle> create_message_spend(const Guard& lock, std::vector<Bytes> coin_announcements,
                                                std::vector<Bytes> puzzle_announcements,
                                                std::vector<Announcement> coin_announcements_to_assert,
                                                std::vector<Announcement> puzzle_announcements_to_assert,
                                                std::optional<bytes32> new_innerpuzhash);
  // Attests another DID's recovery: pushes a spend of this DID that makes
  // the message coin; answers the message spend and the attestation text.
  async::Task<std::pair<SpendBundle, std::string>> create_attestment(const Guard& lock, bytes32 recovering_coin_name,
                                                                     bytes32 newpuz, bls::G1Element pubkey);
  // (parent id, inner puzzle hash, amount) of the DID's coin; none without
  // one.
  async::Task<std::optional<std::tuple<bytes32, bytes32, uint64>>> get_info_for_recovery();
  // The attester infos aligned with the recovery list and the aggregated
  // message spends.
  async::Task<std::pair<Program, SpendBundle>> load_attest_files_for_recovery_spend(std::vector<std::string> texts);
  // Takes `coin` to `puzhash` (the new inner puzzle hash) under `pubkey`,
  // which must be one of this key's ("Unknown pubkey."); pushes it with the
  // message spends.
  async::Task<SpendBundle> recovery_spend(const Guard& lock, Coin coin, bytes32 puzhash, Program parent_innerpuzhash_amounts,
                                          bls::G1Element pubkey, SpendBundle spend_bundle);

  // Signs the DID spends of the bundle with the owner's synthetic key;
  // other spends are left alone. ValueError "This spend bundle cannot be
  // signed by the DID wallet".
  async::Task<SpendBundle> sign(SpendBundle bundle);
  // (synthetic public key, signature) over the signed-message tree hash
  // with the owner's key. ValueError "Missing DID inner puzzle." or
  // "Invalid inner DID puzzle.".
  async::Task<std::pair<bls::G1Element, bls::G2Element>> sign_message(std::string message, bool is_hex);

  std::string create_backup() const;

  // Not for callers: construction goes through the factories above.
  DIDWallet(WalletStateManager& wsm, std::shared_ptr<Wallet> standard, WalletInfo info, DIDInfo did_info);

 private:
  void require_lock(const Guard& lock) const;
  Program metadata_program() const;
  async::Task<std::vector<Coin>> select_coins_unchecked(uint64 amount, CoinSelectionBounds bounds);
  async::Task<Coin> the_did_coin();
  async::Task<SpendBundle> generate_new_decentralised_id(const Guard& lock, uint64 amount, uint64 fee);
  async::Task<void> load_parent(DIDInfo info, PeerPtr peer, Writer* held);
  async::Task<Program> inner_puzzle_for(DIDInfo info, bytes32 did_hash, const Scope* held);
  // The DID record of a spend: pushed with the whole bundle, named by it.
  TransactionRecord did_record(const SpendBundle& bundle, TransactionType type, uint64 amount, uint64 fee,
                               bytes32 to_puzzle_hash) const;
  async::Task<std::vector<TransactionRecord>> with_fee(const Guard& lock, SpendBundle did_bundle, uint64 fee,
                                                       const bytes32& announcing_coin, std::optional<bool> reuse,
                                                       TransactionType type, uint64 amount);

  WalletStateManager& wsm_;
  std::shared_ptr<Wallet> standard_;
  WalletInfo info_;
  DIDInfo did_info_;
  std::uint64_t saves_ = 0;  // save_info calls, to tell a read that raced one
  Logger log_;
};

}  // namespace morv::wallet
