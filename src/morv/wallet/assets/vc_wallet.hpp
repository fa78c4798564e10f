#pragma once
// VCWallet: the verifiable credentials a key holds (wallet type VC; one per
// key, docs/wallet.md "Credentials"). It follows credential coins as they
// are received and spent, mints credentials for a provider DID the key
// owns, spends them (optionally with new proofs, approved by the provider
// DID) and revokes them as provider.
//
// Records live in the state manager's VCStore (`wsm.vc_store`). The wallet
// holds no coins in the coin-store sense: every balance is 0. Minting,
// spending and revoking store nothing and push nothing: they answer the
// records, which the caller pushes; the credential's record follows when
// coin-state application sees the new coin.
//
// Operations that select coins take the state manager's lock guard; those
// that run while a coin state is applied take its writer scope (`held`).
//
// Loop-only: not thread-safe. Held by the state manager by shared_ptr.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/types/announcement.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/assets/vc_store.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "morv/wallet/wallet_protocol.hpp"

namespace morv::wallet {

// The default name of the credential wallet.
inline constexpr std::string_view kVcWalletDefaultName = "VCWallet";

// What a credential spend takes beyond the credential and the fee.
struct VcSpendOptions {
  // Default: the credential's current inner puzzle hash.
  std::optional<bytes32> new_inner_puzhash;
  std::vector<Bytes> coin_announcements;
  std::vector<Bytes> puzzle_announcements;
  std::vector<Announcement> coin_announcements_to_consume;
  std::vector<Announcement> puzzle_announcements_to_consume;
  // New proofs, approved by the provider DID (whose inner puzzle hash
  // defaults to that of the key's DID wallet holding it).
  std::optional<bytes32> new_proof_hash;
  std::optional<bytes32> provider_inner_puzhash;
  std::optional<bool> reuse_puzhash;
};

class VCWallet final : public WalletProtocol {
 public:
  using Guard = async::Mutex::Guard;
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // ---- construction ----
  // Creates the row (type VC, empty data; name "VCWallet" by default) and
  // registers the wallet.
  static async::Task<std::shared_ptr<VCWallet>> create_new_vc_wallet(WalletStateManager& wsm,
                                                                     std::shared_ptr<Wallet> standard,
                                                                     std::optional<std::string> name = {},
                                                                     Writer* held = nullptr);
  // Loads a stored wallet (`name` replaces the stored one in memory).
  static async::Task<std::shared_ptr<VCWallet>> create(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                       WalletInfo info, std::optional<std::string> name = {});

  // ---- WalletProtocol ----
  WalletType type() const override { return WalletType::VC; }
  uint32 id() const override { return info_.id; }
  std::string get_name() const override { return info_.name; }
  bool require_derivation_paths() const override { return false; }
  const WalletInfo& wallet_info() const override { return info_; }
  WalletStateManager& wallet_state_manager() const override { return wsm_; }
  // Reads the credential from the parent's spend and stores it, confirmed
  // at `height` ("vc_coin_added"). Logs and stops when the peer lacks the
  // parent; the reader's ValueError (a revoked credential) goes to the
  // caller.
  async::Task<void> coin_added(Coin coin, uint32 height, PeerPtr peer, Writer* held) override;
  // ValueError "VCWallet does not support select_coins()".
  async::Task<std::vector<Coin>> select_coins(uint64 amount, CoinSelectionBounds bounds) override;
  // All 0.
  async::Task<uint128> get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint64> get_pending_change_balance() override;
  async::Task<uint128> get_max_send_amount(std::optional<std::vector<WalletCoinRecord>> records) override;
  // ValueError "VCWallet does not support puzzle_hash_for_pk".
  bytes32 puzzle_hash_for_pk(const bls::G1Element& public_key) const override;

  // ---- records ----
  // A spent coin of this wallet: its record goes ("vc_coin_removed").
  async::Task<void> remove_coin(Coin coin, uint32 height, Writer* held = nullptr);
  // ValueError "Verified credential {hex} doesn't exist.".
  async::Task<VCRecord> get_vc_record_for_launcher_id(bytes32 launcher_id, const Scope* held = nullptr);

  // ---- operations ----
  // Mints a credential of `provider_did` (a DID of the key) for
  // `inner_puzzle_hash` (default: the standard wallet's current puzzle
  // hash) from one standard coin of at least 1 + fee. Answers the expected
  // record (unconfirmed) and the transaction to push. ValueError "You don't
  // own the DID {hex}" or "Cannot find a coin to mint the verified
  // credential.".
  async::Task<std::pair<VCRecord, std::vector<TransactionRecord>>> launch_new_vc(
      const Guard& lock, bytes32 provider_did, std::optional<bytes32> inner_puzzle_hash, uint64 fee);
  // Spends the credential of `vc_id` (a launcher id): the fee's record
  // (without bundle) when a fee is paid, then the credential's record.
  // ValueError "Verified credential {hex} is not confirmed, please try again
  // later.", "VC could not be updated with specified DID info" or "Cannot
  // find the required DID {hex}.".
  async::Task<std::vector<TransactionRecord>> generate_signed_transaction(const Guard& lock, bytes32 vc_id,
                                                                          uint64 fee, VcSpendOptions options);
  // Revokes, as provider, the credential whose coin's parent is
  // `parent_id`: the credential's record, then the fee's (without bundle)
  // when a fee is paid. ValueError "Cannot find verified credential coin:
  // {hex}", "You don't own the DID {hex}" or "DID could not currently be
  // accessed while trying to revoke VC".
  async::Task<std::vector<TransactionRecord>> revoke_vc(const Guard& lock, bytes32 parent_id, PeerPtr peer,
                                                        uint64 fee, std::optional<bool> reuse_puzhash);

  // Not for callers: construction goes through the factories above.
  VCWallet(WalletStateManager& wsm, std::shared_ptr<Wallet> standard, WalletInfo info);

 private:
  VCStore& store() const;
  TransactionRecord vc_record(const SpendBundle& bundle, bytes32 to_puzzle_hash, uint64 fee, uint32 wallet_id) const;

  WalletStateManager& wsm_;
  std::shared_ptr<Wallet> standard_;
  WalletInfo info_;
  Logger log_;
};

// The key's credential wallet: the first VC wallet, else a new one.
async::Task<std::shared_ptr<VCWallet>> get_or_create_vc_wallet(WalletStateManager& wsm, DBWrapper2::Writer* held = nullptr);

}  // namespace morv::wallet
