#pragma once
// NFTWallet: a wallet of NFTs (wallet type NFT). A key has one NFT wallet
// per DID it owns plus one without DID; every NFT the key holds lives in
// the wallet of its owner DID. The wallet follows its NFTs as they are
// received and spent, mints one NFT at a time, sends NFTs, sets or clears
// their owner DID, adds URIs to their metadata, signs their spends and
// messages with the owner's key, and offers what the trade manager asks of
// an NFT (docs/wallet.md, "NFT wallets").
//
// NFT records live in the key's shared NFT store (`wsm.nft_store`, rows
// carry the wallet id). NFT wallets hold no coins of their own in the
// coin-store sense: every balance is 0.
//
// The minter DID of a received NFT comes from the state manager's
// `get_minter_did` (the NFT kind's hook; none without it).
//
// Operations that select coins or push transactions take the state
// manager's lock guard; those that run while a coin state is applied take
// its writer scope (`held`).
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
#include "morv/util/log.hpp"
#include "morv/wallet/assets/nft_info.hpp"
#include "morv/wallet/assets/nft_store.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/puzzle_info.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/trading/offer.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "morv/wallet/wallet_protocol.hpp"

namespace morv::wallet {

// The default name of a new NFT wallet.
inline constexpr std::string_view kNftWalletDefaultName = "NFT Wallet";

// The display form of a held NFT. Every metadata value is read on its own
// and lossily (URIs not UTF-8, editions that are no uint64, hashes that are
// pairs), so that one NFT with bad metadata never spoils a listing.
// ValueError "Cannot uncurry NFT puzzle" when the stored puzzle is no NFT.
NFTInfo get_nft_info_from_puzzle(const NFTCoinInfo& nft_coin_info);

// The metadata change of an NFT spend: add `uri` in front of the URI list
// under `key` ("u", "mu" or "lu").
struct NftMetadataUpdate {
  std::string key;
  std::string uri;
};

// What an NFT send takes beyond its payments.
struct NftSendOptions {
  uint64 fee{0};
  // The NFT coin to spend when no record is given: exactly one.
  std::optional<std::vector<Coin>> coins;
  // The record of the NFT to spend.
  std::optional<NFTCoinInfo> nft_coin_info;
  // Memo lists, one per payment (after the hint, which is always first).
  std::optional<std::vector<std::vector<Bytes>>> memos;
  std::vector<Announcement> coin_announcements_to_consume;
  std::vector<Announcement> puzzle_announcements_to_consume;
  // Puzzle announcements the spend makes (messages).
  std::vector<Bytes> puzzle_announcements;
  // The new owner DID for an NFT with ownership layer: 32 bytes, or empty
  // to clear it. None: the current owner when the NFT goes to one of the
  // key's puzzle hashes, else cleared.
  std::optional<Bytes> new_owner;
  std::optional<bytes32> new_did_inner_hash;
  // ((amount settlement_ph) ...) for a trade.
  std::optional<Program> trade_prices_list;
  // Signed bundles aggregated into the result (launcher, DID approval).
  std::vector<SpendBundle> additional_bundles;
  // Replaces the owner change (the owner is kept).
  std::optional<NftMetadataUpdate> metadata_update;
  // Fee change back to the coin's key; none: the configuration's choice.
  std::optional<bool> reuse_puzhash;
};

// What minting one NFT takes beyond its metadata.
struct NftMintOptions {
  // Default: a fresh puzzle hash of the key.
  std::optional<bytes32> target_puzzle_hash;
  // Default: the hash of the NFT's first p2 puzzle.
  std::optional<bytes32> royalty_puzzle_hash;
  // Hundredths of a percent; must fit a uint16.
  uint64 percentage{0};
  // The owner DID; empty mints with the ownership layer but no owner. None:
  // the wallet's DID, or no ownership layer in a wallet without one.
  std::optional<Bytes> did_id;
  uint64 fee{0};
  bool push = true;
  std::optional<bool> reuse_puzhash;
};

// One NFT of a bulk mint.
struct NftMintEntry {
  Program program;  // the metadata
  // Hundredths of a percent; must fit a uint16.
  uint64 royalty_pc{0};
  bytes32 royalty_ph;
};

// What a bulk mint takes beyond its entries.
struct NftBulkMintOptions {
  // One per entry; empty: fresh puzzle hashes of the key.
  std::vector<bytes32> target_list;
  uint64 mint_number_start{1};
  // Default: the number of entries.
  std::optional<uint64> mint_total;
  // Default: standard coins for the number of entries plus the fee.
  std::optional<std::vector<Coin>> funding_coins;
  // Default: a puzzle hash of the key (fresh unless reused).
  std::optional<bytes32> change_puzzle_hash;
  // DID mints: the DID moves to this inner puzzle hash (with its p2 puzzle
  // hash as hint); default: it stays where it is.
  std::optional<bytes32> new_did_inner_hash;
  std::optional<bytes32> new_did_p2_hash;
  // DID mints: the DID coin (default: the DID wallet's) and the parent id of
  // its lineage (default: the DID wallet's stored proof).
  std::optional<Coin> did_coin;
  std::optional<bytes32> did_lineage_parent;
  uint64 fee{0};
  std::optional<bool> reuse_puzhash;
};

// What royalty_calculation answers per royalty asset: one entry per
// fungible asset.
struct RoyaltyPayment {
  std::string asset;
  std::string address;
  u128 amount = 0;
};

class NFTWallet final : public WalletProtocol {
 public:
  using Guard = async::Mutex::Guard;
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // ---- construction ----
  // Creates the row (type NFT, data the JSON of NFTWalletInfo) and
  // registers the wallet. The name defaults to "NFT Wallet".
  static async::Task<std::shared_ptr<NFTWallet>> create_new_nft_wallet(WalletStateManager& wsm,
                                                                       std::shared_ptr<Wallet> standard,
                                                                       std::optional<bytes32> did_id,
                                                                       std::optional<std::string> name,
                                                                       Writer* held = nullptr);
  // Loads a stored wallet (`name` replaces the stored one in memory).
  static async::Task<std::shared_ptr<NFTWallet>> create(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                        WalletInfo info, std::optional<std::string> name = {});

  // ---- WalletProtocol ----
  WalletType type() const override { return WalletType::NFT; }
  uint32 id() const override { return info_.id; }
  std::string get_name() const override { return info_.name; }
  bool require_derivation_paths() const override { return false; }
  const WalletInfo& wallet_info() const override { return info_; }
  WalletStateManager& wallet_state_manager() const override { return wsm_; }

  // Receives an NFT coin (see puzzle_solution_received): stops when the
  // store holds it already or the peer lacks its parent.
  async::Task<void> coin_added(Coin coin, uint32 height, PeerPtr peer, Writer* held) override;
  // ValueError "NFTWallet does not support select_coins()".
  async::Task<std::vector<Coin>> select_coins(uint64 amount, CoinSelectionBounds bounds) override;
  // All 0.
  async::Task<uint128> get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint64> get_pending_change_balance() override;
  async::Task<uint128> get_max_send_amount(std::optional<std::vector<WalletCoinRecord>> records) override;
  // ValueError "NFTWallet does not support puzzle_hash_for_pk".
  bytes32 puzzle_hash_for_pk(const bls::G1Element& public_key) const override;
  bytes32 convert_puzzle_hash(const bytes32& puzzle_hash) const { return puzzle_hash; }

  // ---- queries ----
  const NFTWalletInfo& nft_wallet_info() const { return nft_wallet_info_; }
  Wallet& standard_wallet() const { return *standard_; }
  // The bound DID; none for the wallet without DID.
  std::optional<bytes32> did_id() const { return nft_wallet_info_.did_id; }
  std::optional<bytes32> get_did() const { return did_id(); }
  // The record of an NFT (launcher id) in any NFT wallet of the key.
  async::Task<std::optional<NFTCoinInfo>> get_nft(bytes32 launcher_id, const Scope* held = nullptr);
  // ValueError "Couldn't find coin with id: {nft_coin_id}".
  async::Task<NFTCoinInfo> get_nft_coin_by_id(bytes32 nft_coin_id, const Scope* held = nullptr);
  async::Task<std::vector<NFTCoinInfo>> get_current_nfts(NftPage page = {}, const Scope* held = nullptr);
  async::Task<std::int64_t> get_nft_count(const Scope* held = nullptr);
  async::Task<bool> is_empty(const Scope* held = nullptr);
  async::Task<void> update_coin_status(bytes32 coin_id, bool pending_transaction, Writer* held = nullptr);

  // ---- sync ----
  // The parent's spend of an NFT coin of ours confirmed at `height`:
  // rebuilds the child from the spend, asks the peer for the launcher (mint
  // height) and the spent coin (lineage), and stores it with add_coin. A
  // destination that is not the key's stops quietly. ValueError "Couldn't
  // generate child puzzle for NFT" when no created coin has the rebuilt
  // puzzle hash; "Error finding parent" when the peer lacks the spent coin.
  async::Task<void> puzzle_solution_received(CoinSpend coin_spend, uint32 height, PeerPtr peer,
                                             Writer* held = nullptr);
  // Stores the record under this wallet, follows the coin and sends
  // "nft_coin_added".
  async::Task<void> add_coin(Coin coin, bytes32 nft_id, Program puzzle, LineageProof lineage_proof,
                             uint32 mint_height, std::optional<bytes32> minter_did, uint32 confirmed_height,
                             Writer* held = nullptr);
  // The NFT coin was spent at `height`: its record is soft-deleted
  // ("nft_coin_removed"). A DID-bound wallet left empty whose DID no DID
  // wallet of the key holds deletes itself (row and in-memory wallet).
  async::Task<void> remove_coin(Coin coin, uint32 height, Writer* held = nullptr);

  // ---- spending ----
  // The unsigned NFT spend and, with a fee, the standard fee transaction
  // (its bundle still on it). ValueError "NFT spends require a single
  // selected coin", "NFTs can only be sent to one party", "Couldn't find
  // coin with id: ...", "Lineage proof is required for NFT spends".
  async::Task<std::pair<SpendBundle, std::optional<TransactionRecord>>> generate_unsigned_spendbundle(
      const Guard& lock, std::vector<Payment> payments, NftSendOptions options);
  // The signed send, not pushed: the NFT's record carrying the aggregate
  // bundle, then the fee record without bundle when there is a fee.
  // ValueError "Memos, puzzle_hashes, and amounts must have the same
  // length".
  async::Task<std::vector<TransactionRecord>> generate_signed_transaction(const Guard& lock,
                                                                          std::vector<uint64> amounts,
                                                                          std::vector<bytes32> puzzle_hashes,
                                                                          NftSendOptions options);
  // Mints one NFT from a 1-grint launcher funded by the standard wallet
  // and answers the aggregate bundle; pushed unless `push` is false. None
  // when no coins are selected or no launcher spend results. ValueError
  // "Percentage must be lower than 655%".
  async::Task<std::optional<SpendBundle>> generate_new_nft(const Guard& lock, Program metadata,
                                                           NftMintOptions options);
  // The approval of the DID (default: the wallet's) for the NFTs: (tree
  // hash of the DID's current inner puzzle, its signed message spend with
  // a puzzle announcement per id). ValueError "Missing DID Wallet for
  // did_id: {hex}".
  async::Task<std::pair<bytes32, SpendBundle>> get_did_approval_info(const Guard& lock, std::vector<bytes32> nft_ids,
                                                                     std::optional<bytes32> did_id = std::nullopt);
  // Sets (32 bytes) or clears (empty) the NFT's owner DID: pushed, the coin
  // marked pending, "nft_coin_did_set". ValueError "Couldn't set DID on
  // given NFT".
  async::Task<SpendBundle> set_nft_did(const Guard& lock, NFTCoinInfo nft_coin_info, Bytes did_id, uint64 fee,
                                       std::optional<bool> reuse_puzhash = std::nullopt);
  // The same for several NFTs of this wallet, not pushed: one DID approval
  // for `announcement_ids` (when any), the fee on the first NFT only, all
  // bundles aggregated onto the first record.
  async::Task<std::vector<TransactionRecord>> set_bulk_nft_did(const Guard& lock,
                                                               std::vector<NFTCoinInfo> nft_list, Bytes did_id,
                                                               uint64 fee, std::vector<bytes32> announcement_ids,
                                                               std::optional<bool> reuse_puzhash = std::nullopt);
  // Sends each NFT to `puzzle_hash` with the owner cleared, not pushed; the
  // fee on the first NFT only, all bundles aggregated onto the first record.
  async::Task<std::vector<TransactionRecord>> bulk_transfer_nft(const Guard& lock, std::vector<NFTCoinInfo> nft_list,
                                                                bytes32 puzzle_hash, uint64 fee,
                                                                std::optional<bool> reuse_puzhash = std::nullopt);
  // Adds `uri` under `key` of the NFT's metadata: pushed, the coin marked
  // pending, "nft_coin_updated".
  async::Task<SpendBundle> update_metadata(const Guard& lock, NFTCoinInfo nft_coin_info, std::string key,
                                           std::string uri, uint64 fee,
                                           std::optional<bool> reuse_puzhash = std::nullopt);

  // Mints one NFT per entry, numbered from `mint_number_start` of
  // `mint_total`, from this wallet's DID: the DID spend creates an
  // intermediate launcher (amount 0) per NFT, asserts what each
  // intermediate, launcher and eve spend announces, and announces the
  // funding message; the funding coins pay the launchers, the fee and the
  // change. Signed, not pushed. ValueError "There is no DID associated with
  // this NFT wallet", "Percentage must be lower than 655%", or for numbers
  // that do not fit the total.
  async::Task<SpendBundle> mint_from_did(const Guard& lock, std::vector<NftMintEntry> entries,
                                         NftBulkMintOptions options);
  // The same from standard coins alone: the first funding coin creates the
  // intermediate launchers (amount 1) and asserts their announcements.
  async::Task<SpendBundle> mint_from_zunt(const Guard& lock, std::vector<NftMintEntry> entries,
                                          NftBulkMintOptions options);

  // Signs the AGG_SIG pairs of the bundle's spends with the keys of
  // `puzzle_hashes` (default: the p2 puzzle hashes of its NFT spends) and
  // their synthetic keys; a pair without key is only logged.
  async::Task<SpendBundle> sign(SpendBundle bundle, std::optional<std::vector<bytes32>> puzzle_hashes = std::nullopt);
  // (synthetic public key, signature) of the NFT owner's key over the
  // signed-message tree hash. ValueError "Invalid NFT puzzle.".
  async::Task<std::pair<bls::G1Element, bls::G2Element>> sign_message(std::string message, NFTCoinInfo nft,
                                                                      bool is_hex);

  // ---- trading ----
  // The description of the NFT's stored puzzle. ValueError "An asset ID was
  // specified that this wallet doesn't track" or "Internal Error: NFT
  // wallet is tracking a non NFT coin".
  async::Task<puzzles::PuzzleInfo> get_puzzle_info(bytes32 nft_id);
  // The NFT's current coin. ValueError as get_puzzle_info.
  async::Task<std::vector<Coin>> get_coins_to_offer(bytes32 nft_id);
  // A singleton over a metadata layer with nothing below it, whose launcher
  // is an NFT this key holds.
  async::Task<bool> match_puzzle_info(puzzles::PuzzleInfo info);

  // ---- royalty offers ----
  // The offer of `offer_dict` (asset, none for the native currency ->
  // signed amount) when it involves NFTs with royalties: whoever gives a
  // fungible asset for royalty NFTs pays each NFT's royalty on it through
  // the settlement puzzle, and the NFTs given name their trade prices, so
  // that their transfer programs assert those royalties. Royalty NFTs are
  // traded without owner ("owner" "()" in the descriptions). Not pushed.
  // ValueError "Amount offered and amount paid in royalties are equal",
  // "Did not have asset ID {hex or ZUNT} to offer".
  static async::Task<trading::OfferPtr> make_nft1_offer(WalletStateManager& wsm, const Guard& lock,
                                                        trading::InsertionMap<trading::AssetId, i128> offer_dict,
                                                        trading::DriverDict driver_dict, uint64 fee,
                                                        std::optional<uint64> min_coin_amount,
                                                        std::optional<uint64> max_coin_amount, bool old);
  // The royalties buyers of the royalty assets (name -> (royalty address,
  // percentage in hundredths of a percent)) would pay on the fungible
  // amounts: per royalty asset, per fungible asset, ⌊⌊|amount| / n⌋ ×
  // percentage / 10000⌋ with n the number of royalty assets, computed
  // exactly.
  static trading::InsertionMap<std::string, std::vector<RoyaltyPayment>> royalty_calculation(
      const trading::InsertionMap<std::string, std::pair<std::string, std::uint16_t>>& royalty_assets,
      const trading::InsertionMap<std::string, i128>& fungible_amounts);

  // Not for callers: construction goes through the factories above.
  NFTWallet(WalletStateManager& wsm, std::shared_ptr<Wallet> standard, WalletInfo info, NFTWalletInfo nft_info);

 private:
  WalletNftStore& store() const;
  async::Task<std::pair<SpendBundle, std::optional<TransactionRecord>>> unsigned_spendbundle(
      const Guard* lock, std::vector<Payment> payments, NftSendOptions options);
  // One send per NFT with `base` (its fee and extra bundles on the first
  // only) to `puzzle_hash`, or without one to each NFT's own p2 puzzle hash;
  // every bundle aggregated onto the first record. Nothing pushed.
  async::Task<std::vector<TransactionRecord>> bulk_send(const Guard& lock, std::vector<NFTCoinInfo> nft_list,
                                                        std::optional<bytes32> puzzle_hash, NftSendOptions base);
  // The NFTs of a bulk mint from intermediate launchers made by the coin
  // `creator_id` with `intermediate_amount` each.
  struct BulkMintParts;
  async::Task<BulkMintParts> bulk_mint_parts(const Guard& lock, std::vector<NftMintEntry> entries,
                                             NftBulkMintOptions options, std::uint64_t mint_total,
                                             bytes32 creator_id, std::uint64_t intermediate_amount,
                                             std::optional<bytes32> minter);
  TransactionRecord nft_record(const SpendBundle& bundle, bytes32 to_puzzle_hash, uint64 amount, uint64 fee) const;

  WalletStateManager& wsm_;
  std::shared_ptr<Wallet> standard_;
  WalletInfo info_;
  NFTWalletInfo nft_wallet_info_;
  Logger log_;
};

// Every record's bundle aggregated onto the first record that has one (its
// name, additions, removals and memos follow); the others lose theirs.
void aggregate_onto_first(std::vector<TransactionRecord>& records);

// The NFT wallet factory for the state manager's hooks (rows of type NFT).
async::Task<std::shared_ptr<WalletProtocol>> make_nft_wallet(WalletStateManager& wsm, WalletInfo info);

}  // namespace morv::wallet
