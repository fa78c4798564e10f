#pragma once
// TradeManager: the wallet's one place for offers (docs/wallet.md "Trades").
// It makes offers from a map of wallets or asset ids to signed amounts,
// takes offers made by others, cancels own offers with or without spending,
// and follows the chain to decide when a trade is confirmed, cancelled or
// failed. It owns the trade store and keeps no other state.
//
// It reaches wallets only through TradeableWallet, fitted here to the
// standard and token wallets and, through register_nft_trading and
// register_dl_trading, to NFT and data-layer wallets; other kinds add theirs
// to `tradeable_kinds`. Offers that one
// wallet kind must build whole (royalty NFTs, data-layer stores) come from
// `special_kinds`.
//
// The state manager opens it with the stores of the asset kinds
// (WalletHooks::open_stores) and calls it as its TradeHooks. Making, taking and cancelling run with the state manager's
// lock held (the caller passes its guard); coins_of_interest_farmed runs
// inside coin-state application under the same lock.
//
// Loop-only: not thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/async/task.hpp"
#include "morv/util/json.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/assets/trade_store.hpp"
#include "morv/wallet/state/wallet_hooks.hpp"
#include "morv/wallet/trading/offer.hpp"
#include "morv/wallet/transaction_record.hpp"

namespace morv::wallet {

class WalletStateManager;

using trading::OfferPtr;

// A key of an offer dictionary: a wallet id, or an asset id (for NFTs the
// launcher id). Keys order wallet ids first (numerically), then asset ids
// (bytewise): the first offered key in this order pays the fee.
using OfferKey = std::variant<uint32, bytes32>;
// Key -> signed amount: positive is requested, negative offered.
using OfferDict = std::map<OfferKey, i128>;

// What making an offer takes beyond the dictionary.
struct OfferOptions {
  trading::DriverDict driver_dict;
  puzzles::Solver solver = puzzles::Solver();
  uint64 fee{0};
  bool validate_only = false;
  std::optional<uint64> min_coin_amount;
  std::optional<uint64> max_coin_amount;
  // Change back to the spent coins' keys; none: the configuration's
  // `reuse_public_key_for_change` for the logged-in key.
  std::optional<bool> reuse_puzhash;
};

// What taking an offer takes beyond the offer and the peer.
struct TakeOptions {
  puzzles::Solver solver = puzzles::Solver();
  uint64 fee{0};
  std::optional<uint64> min_coin_amount;
  std::optional<uint64> max_coin_amount;
  std::optional<bool> reuse_puzhash;
};

// How a spend into settlement coins is made.
struct OfferSpend {
  std::vector<Coin> coins;
  uint64 fee{0};
  std::vector<Announcement> puzzle_announcements_to_consume;
  bool reuse_puzhash = false;
  bool ignore_max_send_amount = false;
};

// What the trade manager asks of a wallet kind. A capability the kind lacks
// keeps its default: absent (the query answers false or none) or refused.
class TradeableWallet {
 public:
  virtual ~TradeableWallet() = default;
  virtual std::shared_ptr<WalletProtocol> wallet() const = 0;
  bool is_standard() const { return wallet()->type() == WalletType::STANDARD_WALLET; }

  // The asset id as hex without "0x" (non-standard kinds); none: unknown.
  virtual std::optional<std::string> get_asset_id() const { return std::nullopt; }
  // Receiving: a puzzle hash of the wallet (a new one when `new_ph`).
  virtual async::Task<bytes32> get_puzzle_hash(bool new_ph) = 0;
  // Cancelling: where a coin of the wallet goes back to.
  virtual async::Task<bytes32> get_new_puzzlehash() = 0;
  // Offering: get_coins_to_offer and generate_signed_transaction.
  virtual bool can_offer() const { return false; }
  virtual async::Task<std::vector<Coin>> get_coins_to_offer(const async::Mutex::Guard& lock,
                                                            std::optional<bytes32> asset_id, uint64 amount,
                                                            std::optional<uint64> min_coin_amount,
                                                            std::optional<uint64> max_coin_amount);
  // Sends `amounts` (one per output; for a kind whose coins are whole
  // assets, the coins' amounts) to `puzzle_hash`.
  virtual async::Task<std::vector<TransactionRecord>> generate_signed_transaction(const async::Mutex::Guard& lock,
                                                                                  std::vector<uint64> amounts,
                                                                                  bytes32 puzzle_hash,
                                                                                  OfferSpend spend);
  // The description of the asset's puzzle stack; none: the kind has no
  // descriptions.
  virtual async::Task<std::optional<puzzles::PuzzleInfo>> get_puzzle_info(bytes32 /*asset_id*/) {
    co_return std::nullopt;
  }
};

using TradeableAdapter = std::function<std::unique_ptr<TradeableWallet>(std::shared_ptr<WalletProtocol>)>;

// The dictionary of a special offer: asset (none: native currency) ->
// signed amount.
using SpecialOfferDict = trading::InsertionMap<trading::AssetId, i128>;

// An asset kind whose offers its own wallet builds whole (royalty NFTs,
// data-layer stores).
class SpecialOfferKind {
 public:
  virtual ~SpecialOfferKind() = default;
  // Whether the description is of this kind.
  virtual bool matches(const puzzles::PuzzleInfo& info) const = 0;
  virtual async::Task<OfferPtr> make_offer(WalletStateManager& wsm, const async::Mutex::Guard& lock,
                                           SpecialOfferDict offer_dict, OfferOptions options, bool old) = 0;
  // The summary of an offer involving this kind; none: the plain summary.
  virtual async::Task<std::optional<Json>> get_offer_summary(WalletStateManager& /*wsm*/, OfferPtr /*offer*/) {
    co_return std::nullopt;
  }
  // The offer with the kind's last changes before completion.
  virtual async::Task<OfferPtr> finish_offer(WalletStateManager& /*wsm*/, OfferPtr offer, puzzles::Solver /*solver*/) {
    co_return offer;
  }
};

class TradeManager : public TradeHooks {
 public:
  using Guard = async::Mutex::Guard;
  using Writer = DBWrapper2::Writer;

  static async::Task<std::shared_ptr<TradeManager>> create(WalletStateManager& wsm, DBWrapper2& db,
                                                           std::string logger_name);
  static async::Task<std::shared_ptr<TradeManager>> create(WalletStateManager& wsm, DBWrapper2& db) {
    return create(wsm, db, "morv.wallet.trade_manager");
  }

  TradeStore& trade_store() { return *store_; }

  // ---- what the state manager asks (TradeHooks) ----
  // Coin ids of interest of the pending trades (PENDING_ACCEPT,
  // PENDING_CONFIRM, PENDING_CANCEL).
  async::Task<std::vector<bytes32>> get_coins_of_interest() override;
  // The wallet's coins among them (of one wallet when given), by coin id.
  async::Task<std::unordered_map<bytes32, Coin>> get_locked_coins(std::optional<uint32> wallet_id) override;
  async::Task<std::optional<TradeRef>> get_trade_by_coin(Coin coin) override;
  // Decides the outcome of the trade whose coin of interest was spent.
  async::Task<void> coins_of_interest_farmed(CoinState state, std::optional<uint32> fork_height, PeerPtr peer,
                                             Writer* held) override;
  // FAILED, "offer_failed".
  async::Task<void> fail_pending_offer(bytes32 trade_id) override;

  // ---- trades ----
  // The first trade, in table order, that is not CANCELLED and lists the
  // coin among its coins of interest.
  async::Task<std::optional<trading::TradeRecord>> find_trade_by_coin(Coin coin);
  async::Task<std::vector<trading::TradeRecord>> get_offers_with_status(trading::TradeStatus status);
  async::Task<std::vector<trading::TradeRecord>> get_all_trades();
  async::Task<std::optional<trading::TradeRecord>> get_trade_by_id(bytes32 trade_id);
  // Stores the record under `offer_name`, follows its coins of interest
  // and signals "offer_added".
  async::Task<void> save_trade(trading::TradeRecord record, bytes32 offer_name);

  // ---- cancelling ----
  // CANCELLED without any spend, "offer_cancelled": the offer stays valid on
  // chain, and anyone holding it can still take it.
  async::Task<void> cancel_pending_offer(bytes32 trade_id);
  // Spends every cancellation coin of ours back to the wallet (the first
  // pays the fee) and pushes the spends; PENDING_CANCEL. None for an
  // unknown id.
  async::Task<std::optional<std::vector<TransactionRecord>>> cancel_pending_offer_safely(const Guard& lock,
                                                                                          bytes32 trade_id,
                                                                                          uint64 fee);
  // The same over the primary coins of several offers in one aggregated
  // spend (fee paid once); with `secure` it is pushed (PENDING_CANCEL),
  // without it nothing is sent and the trades are CANCELLED at once.
  async::Task<std::vector<TransactionRecord>> cancel_pending_offers(const Guard& lock,
                                                                    std::vector<bytes32> trade_ids, uint64 fee,
                                                                    bool secure);

  // ---- making and taking ----
  // The own offer, stored PENDING_ACCEPT unless `validate_only`. Throws
  // std::runtime_error "Error creating offer: {reason}".
  async::Task<trading::TradeRecord> create_offer_for_ids(const Guard& lock, OfferDict offer_dict,
                                                         OfferOptions options);
  // The offer of `offer_dict` with `old` settlement: the offer, or the
  // reason it could not be made (logged as "Error creating trade offer").
  struct MakeResult {
    OfferPtr offer;
    std::optional<std::string> error;
  };
  async::Task<MakeResult> make_offer(const Guard& lock, OfferDict offer_dict, OfferOptions options, bool old);
  // Takes the offer: pushes the completed spend and stores the trade
  // PENDING_CONFIRM. ValueError with the reason it can't.
  struct TakeResult {
    trading::TradeRecord trade;
    std::vector<TransactionRecord> transactions;  // the send record first
  };
  async::Task<TakeResult> respond_to_offer(const Guard& lock, OfferPtr offer, PeerPtr peer, TakeOptions options);
  // Every coin the offer needs exists unspent at the peer.
  async::Task<bool> check_offer_validity(OfferPtr offer, PeerPtr peer);
  // Wallets for the offer's assets the key has none for.
  async::Task<void> maybe_create_wallets_for_offer(OfferPtr offer);
  // The wallet's transaction records of a trade.
  async::Task<std::vector<TransactionRecord>> calculate_tx_records_for_offer(OfferPtr offer, bool validate);
  // {"offered", "requested", "fees", "infos"}, or a special kind's summary.
  async::Task<Json> get_offer_summary(OfferPtr offer);
  async::Task<OfferPtr> check_for_final_modifications(OfferPtr offer, puzzles::Solver solver);
  // Whether the given description is the wallet's with another owner (an
  // NFT being traded to a new owner).
  static bool check_for_owner_change_in_drivers(const puzzles::PuzzleInfo& wallet_info,
                                                const puzzles::PuzzleInfo& given);

  // The adapter of a wallet kind; a kind without one can't be traded.
  std::unique_ptr<TradeableWallet> tradeable(std::shared_ptr<WalletProtocol> wallet) const;
  std::map<WalletType, TradeableAdapter> tradeable_kinds;
  // Consulted in description order, kinds in registration order.
  std::vector<std::shared_ptr<SpecialOfferKind>> special_kinds;

 private:
  TradeManager(WalletStateManager& wsm, std::string logger_name);
  std::shared_ptr<SpecialOfferKind> special_kind_of(const trading::DriverDict& drivers) const;
  async::Task<std::vector<TransactionRecord>> cancellation_spends(const Guard& lock, std::vector<Coin> coins,
                                                                  uint64 fee, bool record_incoming);

  WalletStateManager& wsm_;
  std::unique_ptr<TradeStore> store_;
  Logger log_;
};

// The state manager's trade manager; none when the trade manager is not
// registered.
std::shared_ptr<TradeManager> trade_manager_of(const WalletStateManager& wsm);

// Has the state manager create the trade manager and use it as its trade
// hooks.
void register_trade_manager(WalletHooks& hooks);

}  // namespace morv::wallet
