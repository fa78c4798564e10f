/*
 * Makes, takes, cancels and settles offers, keeping the state of each trade in the trade store.
 * Making turns signed amounts per asset into requested payments and signed spends to the
 * settlement puzzle; taking makes the mirrored offer, joins the two and queues the completed
 * spend. Saving a trade registers its coins, and their later spends come back to
 * coins_of_interest_farmed, which decides how the trade ended. Wallets take part through adapters
 * built from the tradeable_kinds table, and special kinds can take over making, summarizing and
 * finishing an offer. Methods that spend coins need the caller's lock guard.
 */
#include "morv/wallet/assets/trade_manager.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/assets/dl_trading.hpp"
#include "morv/wallet/assets/nft_trading.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/puzzles/settlement_puzzles.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using trading::Offer;
using trading::TradeRecord;

namespace {

// Destination and trade id of the record that carries a taken offer's
// completed spend: it belongs to no wallet and no trade of the store.
const bytes32 kOnes = [] {
  Digest32 d;
  d.fill(0x01);
  return bytes32(d);
}();

// A cancelled coin's record and the taken offer's records count as answered
// by this many peers, so that they are never resent on their own.
constexpr std::uint32_t kRecordedSent = 10;

// Both the coins to watch and the coins to lock are chosen by this list. A status missing here
// would drop its trades' coins from the two sets at once.
const std::vector<trading::TradeStatus> kPendingStatuses = {trading::TradeStatus::PENDING_ACCEPT, trading::TradeStatus::PENDING_CONFIRM,
                                                   trading::TradeStatus::PENDING_CANCEL};

std::string hex_of(const bytes32& id) { return id.to_string(); }

std::uint64_t now_of(const WalletStateManager& wsm) { return static_cast<std::uint64_t>(wsm.clock.unix_now()); }

// A fee of a bundle as a record's fee amount: never below 0 (the additions
// of a spend that cannot be run are unknown).
uint64 fee_amount_of(i128 fees) {
  // A negative i128 would become a huge value in the u128 cast below, so -5 has to give 0 here,
  // while 7 stays 7.
  if (fees <= 0) return uint64(0);
  return uint64(static_cast<u128>(fees));
}

// Both inputs have a fixed length of 32 bytes, so the joined 64 bytes can be read in one way only.
// Swapping the arguments gives another hash.
bytes32 concat_hash(const bytes32& a, const bytes32& b) {
  Bytes joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  return std_hash(ByteSpan(joined));
}

// The tree hash of the coins as a list of (parent puzzle_hash amount).
bytes32 coins_tree_hash(const std::vector<Coin>& coins) {
  // The order of the coins counts: the same coins in another order give another hash, and with it
  // another record name in calculate_tx_records_for_offer.
  std::vector<Program> items;
  items.reserve(coins.size());
  for (const Coin& c : coins) {
    const std::vector<Program> triple = {Program::atom(c.parent_coin_info), Program::atom(c.puzzle_hash),
                                         Program::integer(static_cast<std::uint64_t>(c.amount.value()))};
    items.push_back(Program::list(triple));
  }
  return bytes32(Program::list(items).get_tree_hash());
}

// Added up in 128 bits because coin amounts are 64-bit and their sum may not be: two coins of 2^63
// make 2^64. to_amount narrows the result where a record or a spend needs it.
u128 sum_of(const std::vector<Coin>& coins) {
  u128 total = 0;
  for (const Coin& c : coins) total += c.amount.value();
  return total;
}

// Throws instead of cutting off high bits; 2^64 would otherwise turn into 0.
uint64 to_amount(u128 value) {
  if (value > std::numeric_limits<std::uint64_t>::max()) throw ValueError("Amount does not fit into uint64");
  return uint64(static_cast<std::uint64_t>(value));
}

// Everything but the three pending statuses becomes OTHER, including numbers that match no
// enumerator, so the state manager can tell pending trades from the rest without knowing the full
// enum.
TradeHooks::TradeStatus hook_status(std::uint32_t status) {
  switch (static_cast<trading::TradeStatus>(status)) {
    case trading::TradeStatus::PENDING_ACCEPT:
      return TradeHooks::TradeStatus::PENDING_ACCEPT;
    case trading::TradeStatus::PENDING_CONFIRM:
      return TradeHooks::TradeStatus::PENDING_CONFIRM;
    case trading::TradeStatus::PENDING_CANCEL:
      return TradeHooks::TradeStatus::PENDING_CANCEL;
    default:
      return TradeHooks::TradeStatus::OTHER;
  }
}

std::string key_text(const OfferKey& key) {
  if (const auto* id = std::get_if<uint32>(&key)) return std::to_string(id->value());
  return hex_of(std::get<bytes32>(key));
}

// ---- the kinds fitted here ----

class StandardTradeable final : public TradeableWallet {
 public:
  explicit StandardTradeable(std::shared_ptr<Wallet> wallet) : wallet_(std::move(wallet)) {}
  std::shared_ptr<WalletProtocol> wallet() const override { return wallet_; }
  async::Task<bytes32> get_puzzle_hash(bool new_ph) override {
    // The copy lives in the coroutine's frame and keeps the wallet alive across the suspension,
    // even if this adapter is destroyed first. The other methods of both adapters do the same.
    auto wallet = wallet_;
    co_return co_await wallet->get_puzzle_hash(new_ph);
  }
  async::Task<bytes32> get_new_puzzlehash() override {
    auto wallet = wallet_;
    co_return co_await wallet->get_new_puzzlehash();
  }
  bool can_offer() const override { return true; }
  async::Task<std::vector<Coin>> get_coins_to_offer(const async::Mutex::Guard& lock, std::optional<bytes32> asset_id,
                                                    uint64 amount, std::optional<uint64> min_coin_amount,
                                                    std::optional<uint64> max_coin_amount) override {
    auto wallet = wallet_;
    co_return co_await wallet->get_coins_to_offer(lock, asset_id, amount, min_coin_amount, max_coin_amount);
  }
  async::Task<std::vector<TransactionRecord>> generate_signed_transaction(const async::Mutex::Guard& lock,
                                                                          std::vector<uint64> amounts,
                                                                          bytes32 puzzle_hash,
                                                                          OfferSpend spend) override {
    auto wallet = wallet_;
    // There is one destination and one resulting record, so several amounts are refused rather
    // than summed. make_offer and cancellation_spends pass exactly one for this wallet.
    if (amounts.size() != 1) throw ValueError("The standard wallet sends one amount");
    SendOptions options;
    options.fee = spend.fee;
    options.coins = std::move(spend.coins);
    options.puzzle_announcements_to_consume = std::move(spend.puzzle_announcements_to_consume);
    options.reuse_puzhash = spend.reuse_puzhash;
    options.ignore_max_send_amount = spend.ignore_max_send_amount;
    TransactionRecord record = co_await wallet->generate_signed_transaction(lock, amounts[0], puzzle_hash,
                                                                            std::move(options));
    co_return std::vector<TransactionRecord>{std::move(record)};
  }

 private:
  std::shared_ptr<Wallet> wallet_;
};

class TuxaTradeable final : public TradeableWallet {
 public:
  explicit TuxaTradeable(std::shared_ptr<TUXAWallet> wallet) : wallet_(std::move(wallet)) {}
  std::shared_ptr<WalletProtocol> wallet() const override { return wallet_; }
  // This is what lets make_offer accept a token by its wallet id: it asks here for the asset id
  // and uses that from then on.
  std::optional<std::string> get_asset_id() const override { return wallet_->get_asset_id(); }
  async::Task<bytes32> get_puzzle_hash(bool new_ph) override {
    auto wallet = wallet_;
    co_return co_await wallet->get_puzzle_hash(new_ph);
  }
  async::Task<bytes32> get_new_puzzlehash() override {
    auto wallet = wallet_;
    co_return co_await wallet->get_new_puzzlehash();
  }
  bool can_offer() const override { return true; }
  // The asset id goes unused, since a token wallet holds a single asset and its own call takes
  // none.
  async::Task<std::vector<Coin>> get_coins_to_offer(const async::Mutex::Guard& lock, std::optional<bytes32>,
                                                    uint64 amount, std::optional<uint64> min_coin_amount,
                                                    std::optional<uint64> max_coin_amount) override {
    auto wallet = wallet_;
    co_return co_await wallet->get_coins_to_offer(lock, amount, min_coin_amount, max_coin_amount);
  }
  async::Task<std::vector<TransactionRecord>> generate_signed_transaction(const async::Mutex::Guard& lock,
                                                                          std::vector<uint64> amounts,
                                                                          bytes32 puzzle_hash,
                                                                          OfferSpend spend) override {
    auto wallet = wallet_;
    TuxaSendOptions options;
    options.fee = spend.fee;
    options.coins = std::move(spend.coins);
    options.puzzle_announcements_to_consume = std::move(spend.puzzle_announcements_to_consume);
    options.reuse_puzhash = spend.reuse_puzhash;
    options.ignore_max_send_amount = spend.ignore_max_send_amount;
    // One destination for each amount, all the same: amounts {3, 4} give {puzzle_hash,
    // puzzle_hash}. This must come before the call below, which moves the amounts away.
    std::vector<bytes32> puzzle_hashes(amounts.size(), puzzle_hash);
    std::vector<TransactionRecord> records = co_await wallet->generate_signed_transaction(
        lock, std::move(amounts), std::move(puzzle_hashes), std::move(options));
    co_return records;
  }
  async::Task<std::optional<puzzles::PuzzleInfo>> get_puzzle_info(bytes32 asset_id) override {
    co_return TUXAWallet::get_puzzle_info(asset_id);
  }

 private:
  std::shared_ptr<TUXAWallet> wallet_;
};

}  // namespace

// ---- TradeableWallet defaults: the capability is missing ----

async::Task<std::vector<Coin>> TradeableWallet::get_coins_to_offer(const async::Mutex::Guard&, std::optional<bytes32>,
                                                                   uint64, std::optional<uint64>,
                                                                   std::optional<uint64>) {
  // The unreachable co_return makes this function a coroutine, so the exception passes through the
  // task like that of a real implementation instead of leaving the call directly.
  throw ValueError(fmt::format("Cannot offer coins from wallet id {}", wallet()->id().value()));
  co_return std::vector<Coin>{};
}

async::Task<std::vector<TransactionRecord>> TradeableWallet::generate_signed_transaction(const async::Mutex::Guard&,
                                                                                        std::vector<uint64>,
                                                                                        bytes32, OfferSpend) {
  throw ValueError(fmt::format("Cannot offer coins from wallet id {}", wallet()->id().value()));
  co_return std::vector<TransactionRecord>{};
}

// ---- the manager ----

TradeManager::TradeManager(WalletStateManager& wsm, std::string logger_name) : wsm_(wsm), log_(logger_name) {
  // Key and cast belong together: a wallet that reports this type has to be of the class cast to,
  // or the adapter would hold a null pointer. A later entry under the same key replaces this one.
  tradeable_kinds[WalletType::STANDARD_WALLET] = [](std::shared_ptr<WalletProtocol> w) {
    return std::unique_ptr<TradeableWallet>(new StandardTradeable(std::dynamic_pointer_cast<Wallet>(w)));
  };
  tradeable_kinds[WalletType::TUXA] = [](std::shared_ptr<WalletProtocol> w) {
    return std::unique_ptr<TradeableWallet>(new TuxaTradeable(std::dynamic_pointer_cast<TUXAWallet>(w)));
  };
  // These calls receive a manager whose store_ is not open yet; create opens it after
  // construction. They can register entries but must not use the store.
  register_nft_trading(*this);
  register_dl_trading(*this);
}

async::Task<std::shared_ptr<TradeManager>> TradeManager::create(WalletStateManager& wsm, DBWrapper2& db,
                                                                std::string logger_name) {
  // A constructor cannot await, so the object is built first and its store opened second. The
  // manager is handed out only when both steps have succeeded.
  std::shared_ptr<TradeManager> self(new TradeManager(wsm, logger_name));
  self->store_ = co_await TradeStore::create(db);
  co_return self;
}

// Returns null both for no wallet and for a type without an adapter, so callers can pass on a
// failed wallet lookup unchecked and need just one test of the result.
std::unique_ptr<TradeableWallet> TradeManager::tradeable(std::shared_ptr<WalletProtocol> wallet) const {
  if (!wallet) return nullptr;
  const auto it = tradeable_kinds.find(wallet->type());
  if (it == tradeable_kinds.end()) return nullptr;
  return it->second(std::move(wallet));
}

// ---- what the state manager asks ----

async::Task<std::vector<bytes32>> TradeManager::get_coins_of_interest() {
  co_return co_await store_->get_coin_ids_of_interest_with_trade_statuses(kPendingStatuses);
}

// The trade store yields ids only, so the coins themselves are read from the coin store, and an id
// without a coin record there is left out. A wallet id narrows the result to that wallet.
async::Task<std::unordered_map<bytes32, Coin>> TradeManager::get_locked_coins(std::optional<uint32> wallet_id) {
  std::vector<bytes32> ids = co_await store_->get_coin_ids_of_interest_with_trade_statuses(kPendingStatuses);
  std::unordered_map<bytes32, Coin> locked;
  if (ids.empty()) co_return locked;
  GetCoinRecords query;
  query.coin_id_filter = HashFilter::include(std::move(ids));
  query.wallet_id = wallet_id;
  const GetCoinRecordsResult result = co_await wsm_.coin_store->get_coin_records(std::move(query));
  for (const WalletCoinRecord& r : result.records) locked.emplace(r.coin.name(), r.coin);
  co_return locked;
}

// Returns the first trade in the store's order that was not cancelled. A coin can have been
// offered, cancelled and offered again; without the check the old trade could hide the current
// one.
async::Task<std::optional<TradeRecord>> TradeManager::find_trade_by_coin(Coin coin) {
  const std::vector<TradeRecord> trades = co_await store_->get_trades_by_coin_id(coin.name());
  for (const TradeRecord& t : trades) {
    if (t.trade_status() != trading::TradeStatus::CANCELLED) co_return t;
  }
  co_return std::nullopt;
}

async::Task<std::optional<TradeHooks::TradeRef>> TradeManager::get_trade_by_coin(Coin coin) {
  const std::optional<TradeRecord> trade = co_await find_trade_by_coin(std::move(coin));
  if (!trade) co_return std::nullopt;
  co_return TradeRef{trade->trade_id, hook_status(trade->status.value())};
}

// Decides how a trade ended once one of its coins is reported. A spend alone does not tell whether
// the offer went through or the coin was used otherwise, so the method asks the peer for the coins
// the offer would have created. If all of ours exist the trade is confirmed; if not, a trade
// waiting for cancellation becomes CANCELLED and one waiting for confirmation becomes FAILED.
async::Task<void> TradeManager::coins_of_interest_farmed(CoinState state, std::optional<uint32> fork_height,
                                                         PeerPtr peer, Writer* held) {
  const std::optional<TradeRecord> trade = co_await find_trade_by_coin(state.coin);
  if (!trade) {
    log_.info("{}, not in any trade", state.coin.name().to_string());
    co_return;
  }
  if (!state.spent_height) log_.error("{}, has not been spent so trade can remain valid", state.coin.name().to_string());

  const OfferPtr offer = Offer::from_bytes(trade->offer);
  // A removal counts as ours when the coin store has a record of it, read through the caller's
  // writer so that rows written in the same transaction are seen.
  std::unordered_set<bytes32> primary_ids;
  for (const Coin& removal : offer->removals()) {
    const std::optional<WalletCoinRecord> ours = co_await wsm_.coin_store->get_coin_record(removal.name(), held);
    if (ours) primary_ids.insert(removal.name());
  }
  std::vector<bytes32> our_additions;
  // Each addition is traced to the removal it descends from. If our coin A creates a settlement
  // coin and that creates a payment, both lead back to A and are checked; additions that descend
  // from the other side's coins are not.
  for (const Coin& addition : offer->additions()) {
    if (primary_ids.count(offer->get_root_removal(addition).name()) != 0) our_additions.push_back(addition.name());
  }
  if (our_additions.empty()) {
    // Nothing of ours to look for (the coin store does not know the
    // offer's coins, for example after a restore): no outcome can be told.
    log_.warning("Trade with id: {} has no additions of ours to check, status kept", hex_of(trade->trade_id));
    co_return;
  }
  const std::vector<CoinState> states = co_await wsm_.wallet_node.get_coin_state(our_additions, peer, fork_height);
  // The sizes are compared first, because all_of looks only at the states that came back and is
  // true for an empty list. With three additions and two states the third coin is unknown, and the
  // trade is not confirmed.
  const bool all_exist = states.size() == our_additions.size() &&
                         std::all_of(states.begin(), states.end(),
                                     [](const CoinState& s) { return s.created_height.has_value(); });
  if (all_exist) {
    // front() is valid here: our_additions is not empty, and there are as many states as
    // additions.
    const std::uint32_t height = states.front().created_height->value();
    co_await store_->set_status(trade->trade_id, trading::TradeStatus::CONFIRMED, std::nullopt, height, held);
    const std::vector<TransactionRecord> records = co_await calculate_tx_records_for_offer(offer, false);
    // An offer made here was stored without transaction records, so they are written now, already
    // confirmed. For a taken offer respond_to_offer added them when it was taken.
    if (trade->trade_status() == trading::TradeStatus::PENDING_ACCEPT) {
      for (TransactionRecord r : records) {
        r.confirmed = true;
        r.confirmed_at_height = uint32(height);
        co_await wsm_.add_transaction(std::move(r), held);
      }
    }
    log_.info("Trade with id: {} confirmed at height: {}", hex_of(trade->trade_id), height);
    co_return;
  }
  // The trade's records go with this coin state's writes.
  const std::vector<TransactionRecord> stale = co_await wsm_.tx_store->get_transactions_by_trade_id(trade->trade_id, held);
  // These records describe transfers of a trade whose additions were not all found, so they go
  // before the status is settled.
  for (const TransactionRecord& r : stale) co_await wsm_.tx_store->delete_transaction_record(r.name, held);
  if (trade->trade_status() == trading::TradeStatus::PENDING_CANCEL) {
    co_await store_->set_status(trade->trade_id, trading::TradeStatus::CANCELLED, std::nullopt, 0, held);
    log_.info("Trade with id: {} canceled", hex_of(trade->trade_id));
  } else if (trade->trade_status() == trading::TradeStatus::PENDING_CONFIRM) {
    co_await store_->set_status(trade->trade_id, trading::TradeStatus::FAILED, std::nullopt, 0, held);
    log_.warning("Trade with id: {} failed", hex_of(trade->trade_id));
  }
}

// Only the status changes; no coin is spent and no transaction record is touched. As FAILED is not
// a pending status, the trade's coins are no longer locked.
async::Task<void> TradeManager::fail_pending_offer(bytes32 trade_id) {
  co_await store_->set_status(trade_id, trading::TradeStatus::FAILED);
  wsm_.state_changed("offer_failed");
}

// ---- trades ----

async::Task<std::vector<TradeRecord>> TradeManager::get_offers_with_status(trading::TradeStatus status) {
  co_return co_await store_->get_trade_record_with_status(status);
}

async::Task<std::vector<TradeRecord>> TradeManager::get_all_trades() { co_return co_await store_->get_all_trades(); }

async::Task<std::optional<TradeRecord>> TradeManager::get_trade_by_id(bytes32 trade_id) {
  co_return co_await store_->get_trade_record(trade_id);
}

// The order matters. The ids are collected before the record is moved away, and the trade is
// stored before its coins are registered, so that a spend reported right after finds its trade. If
// storing throws, no coin is registered and no change is announced.
async::Task<void> TradeManager::save_trade(TradeRecord record, bytes32 offer_name) {
  std::vector<bytes32> coin_ids;
  for (const Coin& c : record.coins_of_interest) coin_ids.push_back(c.name());
  co_await store_->add_trade_record(std::move(record), offer_name);
  // The node learns of these coins' spends from now on, not only after the
  // next sync: a taken offer whose coins someone else spends must end.
  co_await wsm_.add_interested_coin_ids(std::move(coin_ids));
  wsm_.state_changed("offer_added");
}

// ---- cancelling ----

async::Task<void> TradeManager::cancel_pending_offer(bytes32 trade_id) {
  // This is a local change without a spend. The coins are unlocked, but a copy of the offer held
  // by someone else stays usable until one of its coins is spent; cancel_pending_offer_safely
  // makes that spend.
  co_await store_->set_status(trade_id, trading::TradeStatus::CANCELLED);
  wsm_.state_changed("offer_cancelled");
}

// Spends of `coins` back to their wallets, the first paying `fee`; with
// `record_incoming` the returning coins are recorded as incoming. Coins of no
// wallet of ours are skipped.
async::Task<std::vector<TransactionRecord>> TradeManager::cancellation_spends(const Guard& lock,
                                                                              std::vector<Coin> coins, uint64 fee,
                                                                              bool record_incoming) {
  std::vector<TransactionRecord> records;
  // Stays due until a coin is really spent. With a fee of 10 and coins A, B and C, where A has no
  // wallet here, A is skipped, B pays 10 and C pays 0.
  std::uint64_t fee_to_pay = fee.value();
  for (const Coin& coin : coins) {
    const std::shared_ptr<WalletProtocol> wallet = co_await wsm_.get_wallet_for_coin(coin.name());
    std::unique_ptr<TradeableWallet> trade_wallet = tradeable(wallet);
    if (!trade_wallet) continue;
    bytes32 new_ph;
    if (wallet->type() == WalletType::NFT) {
      new_ph = co_await wsm_.main_wallet->get_new_puzzlehash();
    } else {
      new_ph = co_await trade_wallet->get_new_puzzlehash();
    }
    if (wallet->type() == WalletType::STANDARD_WALLET) {
      std::vector<Coin> selected;
      // A standard coin pays the fee out of itself where it can: a coin of 100 with a fee of 10
      // sends back 90. A coin of 4 with the same fee needs 6 more, so further coins are selected
      // for that shortfall.
      if (fee_to_pay > coin.amount.value()) {
        CoinSelectionBounds bounds;
        // The coin is added to the selection by hand below, so it must not be picked here too; it
        // would be spent twice in one transaction and counted twice in the total.
        bounds.exclude = {coin};
        selected = co_await wsm_.main_wallet->select_coins(uint64(fee_to_pay - coin.amount.value()), bounds);
      }
      selected.push_back(coin);
      // The selection covers what the coin lacks, so the total is at least the fee and the
      // unsigned subtraction below does not wrap.
      const u128 total = sum_of(selected);
      SendOptions options;
      options.fee = uint64(fee_to_pay);
      options.coins = selected;
      options.ignore_max_send_amount = true;
      TransactionRecord tx = co_await wsm_.main_wallet->generate_signed_transaction(
          lock, to_amount(total - fee_to_pay), new_ph, std::move(options));
      records.push_back(std::move(tx));
    } else {
      // For other kinds the coin's whole amount returns, because the fee is not taken from the
      // asset. It is passed on in the spend, and the asset's wallet has to provide for it.
      OfferSpend spend;
      spend.coins = {coin};
      spend.fee = uint64(fee_to_pay);
      spend.ignore_max_send_amount = true;
      std::vector<uint64> amounts{coin.amount};
      std::vector<TransactionRecord> txs =
          co_await trade_wallet->generate_signed_transaction(lock, std::move(amounts), new_ph, std::move(spend));
      for (TransactionRecord& tx : txs) records.push_back(std::move(tx));
    }
    if (record_incoming) {
      const Coin returning{coin.name(), new_ph, coin.amount};
      TransactionRecord incoming;
      incoming.confirmed_at_height = uint32(0);
      incoming.created_at_time = uint64(now_of(wsm_));
      incoming.to_puzzle_hash = new_ph;
      incoming.amount = coin.amount;
      incoming.fee_amount = uint64(0);
      incoming.sent = uint32(kRecordedSent);
      incoming.removals = {coin};
      incoming.wallet_id = wallet->id();
      incoming.type = uint32(static_cast<std::uint32_t>(TransactionType::INCOMING_TX));
      incoming.name = returning.name();
      co_await wsm_.add_transaction(std::move(incoming));
    }
    fee_to_pay = 0;
  }
  co_return records;
}

// Cancels by spending the offer's coins back to us, after which the offer can no longer be
// completed. The trade waits as PENDING_CANCEL until coins_of_interest_farmed sees the outcome.
// The status is written last, so an exception while the spends are built or queued leaves the old
// one in place. An unknown trade gives no value, which differs from an empty list of records.
async::Task<std::optional<std::vector<TransactionRecord>>> TradeManager::cancel_pending_offer_safely(
    const Guard& lock, bytes32 trade_id, uint64 fee) {
  const std::optional<TradeRecord> trade = co_await store_->get_trade_record(trade_id);
  if (!trade) co_return std::nullopt;
  const OfferPtr offer = Offer::from_bytes(trade->offer);
  std::vector<Coin> coins = offer->get_cancellation_coins();
  std::vector<TransactionRecord> records = co_await cancellation_spends(lock, std::move(coins), fee, true);
  for (TransactionRecord r : records) {
    r.fee_amount = fee;
    co_await wsm_.add_pending_transaction(std::move(r));
  }
  co_await store_->set_status(trade_id, trading::TradeStatus::PENDING_CANCEL);
  co_return records;
}

// Cancels several trades with one fee and one joined bundle. With `secure` the records are queued
// and the trades wait as PENDING_CANCEL. Without it nothing is queued here: the trades become
// CANCELLED at once, and the spends are just returned to the caller. Unknown trade ids are logged
// and skipped.
async::Task<std::vector<TransactionRecord>> TradeManager::cancel_pending_offers(const Guard& lock,
                                                                                std::vector<bytes32> trade_ids,
                                                                                uint64 fee, bool secure) {
  std::vector<TransactionRecord> records;
  std::vector<bytes32> cancelled;
  uint64 fee_to_pay = fee;
  for (const bytes32& trade_id : trade_ids) {
    const std::optional<TradeRecord> trade = co_await store_->get_trade_record(trade_id);
    if (!trade) {
      log_.error("Cannot find offer, skip cancellation.");
      continue;
    }
    const OfferPtr offer = Offer::from_bytes(trade->offer);
    std::vector<Coin> coins;
    for (const Coin& coin : offer->get_primary_coins()) {
      const std::shared_ptr<WalletProtocol> wallet = co_await wsm_.get_wallet_for_coin(coin.name());
      if (!wallet) {
        log_.error("Cannot find wallet for offer {}, skip cancellation.", hex_of(trade_id));
        continue;
      }
      coins.push_back(coin);
    }
    std::vector<TransactionRecord> spends = co_await cancellation_spends(lock, std::move(coins), fee_to_pay, secure);
    // An offer that yields no spend has paid nothing, so the fee passes to the next one. With a
    // fee of 10 and a first offer without coins of ours, the second offer pays the 10.
    if (!spends.empty()) fee_to_pay = uint64(0);
    for (TransactionRecord& r : spends) records.push_back(std::move(r));
    cancelled.push_back(trade_id);
  }
  // One bundle for all: in the first record.
  std::vector<SpendBundle> bundles;
  // The bundles are taken out of the records before they are joined. If they stayed, a spend would
  // be handed over twice, once in its own record and once inside the joined bundle.
  for (TransactionRecord& r : records) {
    if (r.spend_bundle) bundles.push_back(*r.spend_bundle);
    r.spend_bundle.reset();
  }
  if (!records.empty() && !bundles.empty()) {
    records.front().spend_bundle = SpendBundle::aggregate(bundles);
    // The first record now carries a different bundle, so its name has to follow that bundle's id.
    records.front().name = records.front().spend_bundle->name();
  }
  if (secure) {
    for (TransactionRecord r : records) {
      r.fee_amount = fee;
      co_await wsm_.add_pending_transaction(std::move(r));
    }
    for (const bytes32& id : cancelled) co_await store_->set_status(id, trading::TradeStatus::PENDING_CANCEL);
  } else {
    wsm_.state_changed("offer_cancelled");
    for (const bytes32& id : cancelled) co_await store_->set_status(id, trading::TradeStatus::CANCELLED);
  }
  co_return records;
}

// ---- making ----

bool TradeManager::check_for_owner_change_in_drivers(const puzzles::PuzzleInfo& wallet_info,
                                                     const puzzles::PuzzleInfo& given) {
  // True when two descriptions of such a token differ in nothing but the owner. The given owner is
  // put into a copy of the wallet's description, and the two are then compared as a whole, so any
  // other difference, for example in the metadata, still gives false.
  std::vector<std::string> nft_types = {"singleton", "metadata", "ownership"};
  std::vector<std::string> nft_types_given = nft_types;
  if (!wallet_info.check_type(nft_types) || !given.check_type(nft_types_given)) return false;
  // The ownership layer sits two layers down, under singleton and metadata.
  const std::optional<puzzles::PuzzleInfo> given_metadata = given.also();
  const std::optional<puzzles::PuzzleInfo> given_ownership = given_metadata ? given_metadata->also() : std::nullopt;
  if (!given_ownership) return false;
  const puzzles::InfoValue* owner = given_ownership->info().find("owner");
  const puzzles::InfoValue* wallet_metadata = wallet_info.info().find("also");
  if (!owner || !wallet_metadata || !wallet_metadata->map()) return false;
  // The nested maps are edited as copies and put back from the inside out: the owner into the
  // ownership layer, that into the metadata layer, and that into the whole. Leaving out one step
  // would compare the unchanged description.
  puzzles::InfoMap metadata = *wallet_metadata->map();
  const puzzles::InfoValue* wallet_ownership = metadata.find("also");
  if (!wallet_ownership || !wallet_ownership->map()) return false;
  puzzles::InfoMap ownership = *wallet_ownership->map();
  ownership.set("owner", *owner);
  metadata.set("also", std::move(ownership));
  puzzles::InfoMap changed = wallet_info.info();
  changed.set("also", std::move(metadata));
  return changed == given.info();
}

// The first described asset that some kind recognizes decides for the whole offer; if several
// kinds match it, the one earliest in special_kinds wins. Null means the ordinary path.
std::shared_ptr<SpecialOfferKind> TradeManager::special_kind_of(const trading::DriverDict& drivers) const {
  for (const auto& [asset, info] : drivers) {
    for (const auto& kind : special_kinds) {
      if (kind->matches(info)) return kind;
    }
  }
  return nullptr;
}

// A positive amount is requested and a negative one offered: -100 for wallet 1 and 5 for a token
// asks for 5 tokens in exchange for 100 from that wallet. Standard exceptions do not leave this
// method; they come back as a null offer with the error text, so callers must test the offer
// before they use it.
async::Task<TradeManager::MakeResult> TradeManager::make_offer(const Guard& lock, OfferDict offer_dict,
                                                               OfferOptions options, bool old) {
  MakeResult result;
  std::optional<std::string> error;
  try {
    // A choice in the options wins over the configured one, even when it is false.
    const bool reuse = options.reuse_puzhash ? *options.reuse_puzhash : wsm_.main_wallet->reuse_from_config();
    trading::PlainRequestedPayments requested;
    // These three maps are filled together under the same key, so a key found in offered_coins is
    // also present in the other two when the spends are built.
    std::map<OfferKey, std::vector<Coin>> offered_coins;
    std::map<OfferKey, uint64> offered_amounts;
    std::map<OfferKey, std::unique_ptr<TradeableWallet>> offered_wallets;
    trading::DriverDict drivers = options.driver_dict;
    SpecialOfferDict by_asset;

    for (const auto& [key, amount] : offer_dict) {
      if (amount == 0) throw ValueError("You cannot offer nor request 0 amount of something");
      std::shared_ptr<WalletProtocol> wallet;
      std::optional<bytes32> asset_id;
      if (const auto* id = std::get_if<uint32>(&key)) {
        const auto it = wsm_.wallets.find(id->value());
        if (it == wsm_.wallets.end()) throw ValueError(fmt::format("No wallet with id {}", id->value()));
        wallet = it->second;
        // The standard wallet leaves asset_id empty, and an empty id stands for the native
        // currency in the payments and amounts below. Other wallets must name the asset they hold.
        if (wallet->type() != WalletType::STANDARD_WALLET) {
          std::unique_ptr<TradeableWallet> w = tradeable(wallet);
          const std::optional<std::string> hex = w ? w->get_asset_id() : std::nullopt;
          if (!hex) {
            throw ValueError(fmt::format("Cannot {} assets from wallet id {} without more information",
                                         amount > 0 ? "request" : "offer", id->value()));
          }
          asset_id = bytes32::from_hexstr(*hex);
        }
      } else {
        // The lookup may find no wallet. A request still works then, as it is paid to an address
        // of the main wallet, but offering such an asset fails further down because there is no
        // adapter for it.
        asset_id = std::get<bytes32>(key);
        std::string hex = hex_of(*asset_id);
        std::shared_ptr<WalletProtocol> holder = co_await wsm_.get_wallet_for_asset_id(std::move(hex));
        wallet = std::move(holder);
      }
      const i128 signed_amount = amount;
      by_asset.set(asset_id, signed_amount);

      if (amount > 0) {
        // Checked while the amount is still 128 bits wide; the cast in the payment below would
        // silently drop the upper part.
        if (amount > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) {
          throw ValueError("Amount does not fit into uint64");
        }
        bytes32 puzzle_hash;
        std::vector<Bytes> memos;
        // A key that is a wallet id takes the address from that wallet; a key that is an asset id
        // uses the main wallet, since the asset may have no wallet yet. A new address is asked for
        // unless reuse is on.
        if (std::holds_alternative<uint32>(key)) {
          std::unique_ptr<TradeableWallet> w = tradeable(wallet);
          if (!w) throw ValueError(fmt::format("Cannot request assets from wallet id {}", key_text(key)));
          puzzle_hash = co_await w->get_puzzle_hash(!reuse);
        } else {
          puzzle_hash = co_await wsm_.main_wallet->get_puzzle_hash(!reuse);
        }
        if (asset_id) memos.push_back(Bytes(puzzle_hash.begin(), puzzle_hash.end()));
        requested.set(asset_id, {Payment{puzzle_hash, uint64(static_cast<std::uint64_t>(amount)), memos}});
      } else {
        std::unique_ptr<TradeableWallet> w = tradeable(wallet);
        if (!w || !w->can_offer()) throw ValueError("Cannot offer coins from wallet id " + key_text(key));
        const u128 magnitude = static_cast<u128>(-amount);
        u128 to_select = magnitude;
        // The fee has to be covered by the selected coins but is not part of the offer. Offering
        // 100 with a fee of 5 selects for 105, while offered_amounts keeps 100.
        if (w->is_standard()) to_select += options.fee.value();
        std::vector<Coin> coins = co_await w->get_coins_to_offer(lock, asset_id, to_amount(to_select),
                                                                 options.min_coin_amount, options.max_coin_amount);
        offered_coins[key] = std::move(coins);
        offered_amounts[key] = to_amount(magnitude);
        offered_wallets[key] = std::move(w);
      }

      // An asset without a wallet has no description here to compare with, so the one from the
      // caller's driver_dict, if there is one, stays in drivers unchanged.
      if (asset_id && wallet) {
        std::unique_ptr<TradeableWallet> w = tradeable(wallet);
        std::optional<puzzles::PuzzleInfo> wallet_info;
        if (w) wallet_info = co_await w->get_puzzle_info(*asset_id);
        if (!wallet_info) {
          throw ValueError(fmt::format("Wallet for asset id {} is not properly integrated with TradeManager",
                                       hex_of(*asset_id)));
        }
        const puzzles::PuzzleInfo* given = options.driver_dict.find(*asset_id);
        // Equal as decoded values: an offer's descriptions come back from
        // its program form in another notation ("(0x.. . ())" as "(0x..)").
        const bool same = given && puzzles::matches_subset_of(*given, *wallet_info) &&
                          puzzles::matches_subset_of(*wallet_info, *given);
        // A differing description is accepted only for a change of owner, and then the given one
        // is kept. In the other accepted cases the wallet's own description is stored.
        if (given && !same) {
          if (!check_for_owner_change_in_drivers(*wallet_info, *given)) {
            throw ValueError(fmt::format("driver_dict specified {}, was expecting {}", given->to_json().dump(),
                                         wallet_info->to_json().dump()));
          }
          drivers.set(*asset_id, *given);
        } else {
          drivers.set(*asset_id, *wallet_info);
        }
      }
    }

    // Tested only after the loop, when drivers has been completed from the wallets. The special
    // kind receives signed amounts by asset, not the coins selected above, and does its own
    // spending.
    if (const std::shared_ptr<SpecialOfferKind> special = special_kind_of(drivers)) {
      OfferOptions special_options = options;
      special_options.driver_dict = drivers;
      result.offer = co_await special->make_offer(wsm_, lock, std::move(by_asset), std::move(special_options), old);
      co_return result;
    }

    // The payments are notarized with the full set of offered coins, so every selection has to be
    // finished before this point.
    std::vector<Coin> all_coins;
    for (const auto& [key, coins] : offered_coins) all_coins.insert(all_coins.end(), coins.begin(), coins.end());
    const trading::RequestedPayments notarized = Offer::notarize_payments(requested, all_coins);
    // The offered spends below are told to consume these announcements. That ties them to the
    // requested payments: the offered coins cannot move unless those payments are made too.
    const std::vector<Announcement> announcements = Offer::calculate_announcements(notarized, drivers, old);
    // The same flag goes into the announcements, this destination and the finished offer. Mixing
    // the two settlement puzzles would leave the parts unable to fit each other.
    const bytes32 settlement = old ? puzzles::offer_mod_old_hash() : puzzles::offer_mod_hash();

    std::vector<SpendBundle> bundles;
    bool first = true;
    for (auto& [key, coins] : offered_coins) {
      TradeableWallet& w = *offered_wallets.at(key);
      OfferSpend spend;
      spend.coins = coins;
      // Only the first group of coins pays the fee; otherwise an offer of three assets would pay
      // it three times.
      spend.fee = first ? options.fee : uint64(0);
      spend.puzzle_announcements_to_consume = announcements;
      spend.reuse_puzhash = reuse;
      std::vector<uint64> amounts;
      // NFT coins are sent one by one, so two coins of amount 1 give {1, 1}. For other wallets a
      // single total is sent, which may be less than the coins hold.
      if (w.wallet()->type() == WalletType::NFT) {
        for (const Coin& c : coins) amounts.push_back(c.amount);
      } else {
        amounts.push_back(offered_amounts.at(key));
      }
      const std::vector<TransactionRecord> txs =
          co_await w.generate_signed_transaction(lock, std::move(amounts), settlement, std::move(spend));
      for (const TransactionRecord& tx : txs) {
        // A wallet may return several records for one send, and those without a bundle have
        // nothing to add to the offer.
        if (tx.spend_bundle) bundles.push_back(*tx.spend_bundle);
      }
      first = false;
    }
    result.offer = Offer::create(notarized, SpendBundle::aggregate(bundles), drivers, old);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    log_.error("Error creating trade offer: {}", *error);
    result.offer = nullptr;
    result.error = std::move(error);
  }
  co_return result;
}

// Makes an offer of our own and saves it as PENDING_ACCEPT. That status later tells
// coins_of_interest_farmed that the transaction records still have to be written. With
// validate_only the record is returned but not saved, so its coins are neither locked nor watched.
async::Task<TradeRecord> TradeManager::create_offer_for_ids(const Guard& lock, OfferDict offer_dict,
                                                            OfferOptions options) {
  // Read before the options are moved into make_offer.
  const bool validate_only = options.validate_only;
  MakeResult made = co_await make_offer(lock, std::move(offer_dict), std::move(options), false);
  if (!made.offer) throw std::runtime_error("Error creating offer: " + made.error.value_or(""));
  TradeRecord record;
  record.confirmed_at_index = uint32(0);
  record.created_at_time = uint64(now_of(wsm_));
  record.is_my_offer = true;
  record.sent = uint32(0);
  record.offer = made.offer->to_bytes();
  record.coins_of_interest = made.offer->get_involved_coins();
  record.trade_id = made.offer->name();
  record.status = uint32(static_cast<std::uint32_t>(trading::TradeStatus::PENDING_ACCEPT));
  if (!validate_only) co_await save_trade(record, made.offer->name());
  co_return record;
}

// ---- taking ----

async::Task<bool> TradeManager::check_offer_validity(OfferPtr offer, PeerPtr peer) {
  const std::vector<Coin> removals = offer->removals();
  std::unordered_set<bytes32> removal_ids;
  for (const Coin& c : removals) removal_ids.insert(c.name());
  std::vector<bytes32> needed;
  for (const Coin& c : removals) {
    // A coin created by another removal of the same offer does not exist on the chain yet, so
    // asking for it would make a good offer look invalid. If A creates S and the offer spends
    // both, only A is asked for.
    if (removal_ids.count(c.parent_coin_info) == 0) needed.push_back(c.name());
  }
  // Taken before the list is moved into the request, since the moved-from list can no longer be
  // relied on for its size.
  const std::size_t count = needed.size();
  const std::vector<CoinState> states = co_await wsm_.wallet_node.get_coin_state(std::move(needed), peer, std::nullopt);
  // A shorter answer means the peer does not know some coin, which counts as invalid just like a
  // coin already spent.
  co_return states.size() == count &&
      std::all_of(states.begin(), states.end(), [](const CoinState& s) { return !s.spent_height.has_value(); });
}

async::Task<void> TradeManager::maybe_create_wallets_for_offer(OfferPtr offer) {
  const trading::AssetAmounts arbitrage = offer->arbitrage();
  for (const auto& [asset, amount] : arbitrage) {
    if (!asset) continue;
    std::string hex = hex_of(*asset);
    const std::shared_ptr<WalletProtocol> held = co_await wsm_.get_wallet_for_asset_id(std::move(hex));
    if (held) continue;
    const puzzles::PuzzleInfo* info = offer->driver_dict().find(*asset);
    // Without a description no wallet can be built. The second lookup goes by description, because
    // a wallet may already fit the asset although none was found under its id; creating another
    // would duplicate it.
    if (!info || wsm_.get_wallet_for_puzzle_info(*info)) continue;
    co_await wsm_.create_wallet_for_puzzle_info(*info, std::nullopt);
  }
}

async::Task<std::vector<TransactionRecord>> TradeManager::calculate_tx_records_for_offer(OfferPtr offer,
                                                                                         bool validate) {
  // A taken offer is read as its completed spend, so its records are named after the bundle that
  // is sent. An offer of our own is read as it was stored. Fees and additions below must follow
  // the same switch as the bundle, or the records would mix two states of the offer.
  const SpendBundle bundle = validate ? offer->to_valid_spend() : offer->bundle();
  const bytes32 bundle_id = bundle.name();
  // An own offer's bundle may hold spends that run only once the taker has
  // completed them (a data-layer graftroot awaiting its proofs): read
  // unvalidated, such a spend adds nothing, as the offer computes it.
  const uint64 fees = fee_amount_of(validate ? bundle.fees() : offer->fees());
  // The children of these coins are the payments made on settlement, which is how incoming amounts
  // are told from change below.
  std::unordered_set<bytes32> settlement_ids;
  for (const auto& [asset, coins] : offer->get_offered_coins()) {
    for (const Coin& c : coins) settlement_ids.insert(c.name());
  }
  const std::vector<Coin> additions = validate ? bundle.additions() : offer->additions();
  const std::vector<Coin> removals = bundle.removals();
  std::unordered_set<bytes32> removal_ids;
  for (const Coin& c : removals) removal_ids.insert(c.name());

  std::vector<TransactionRecord> records;
  // Which wallet of ours each addition belongs to (none: not ours).
  std::vector<std::optional<WalletIdentifier>> addition_owner;
  for (const Coin& addition : additions) {
    std::optional<WalletIdentifier> owner = co_await wsm_.get_wallet_identifier_for_puzzle_hash(addition.puzzle_hash);
    // Stored before either skip below, so that there is one entry for each addition. The change
    // search later reads additions and owners by the same index, and a missing entry would shift
    // the ones after it.
    addition_owner.push_back(owner);
    // A coin that is ours but spent again in the same bundle is only a step in between and never
    // arrives as income.
    if (!owner || removal_ids.count(addition.name()) != 0) continue;
    // Coins of ours with another parent, such as change, are not income; those that descend
    // directly from our removals are counted in the outgoing records.
    if (settlement_ids.count(addition.parent_coin_info) == 0) continue;
    TransactionRecord r;
    r.confirmed_at_height = uint32(0);
    r.created_at_time = uint64(now_of(wsm_));
    const bytes32 shown = co_await wsm_.convert_puzzle_hash(owner->id.value(), addition.puzzle_hash);
    r.to_puzzle_hash = shown;
    r.amount = addition.amount;
    r.fee_amount = uint64(0);
    r.sent = uint32(kRecordedSent);
    r.additions = {addition};
    r.wallet_id = owner->id;
    r.trade_id = offer->name();
    r.type = uint32(static_cast<std::uint32_t>(TransactionType::INCOMING_TRADE));
    // The same bundle and coin give the same name on every run, while two coins received in one
    // bundle get different names.
    r.name = concat_hash(bundle_id, addition.name());
    records.push_back(std::move(r));
  }

  // Our removals grouped by wallet, in order of first appearance.
  std::vector<std::pair<std::uint32_t, std::vector<Coin>>> groups;
  for (const Coin& removal : removals) {
    const std::shared_ptr<WalletProtocol> wallet = co_await wsm_.get_wallet_for_coin(removal.name());
    if (!wallet) continue;
    const std::uint32_t id = wallet->id().value();
    auto it = std::find_if(groups.begin(), groups.end(), [id](const auto& g) { return g.first == id; });
    if (it == groups.end()) {
      groups.emplace_back(id, std::vector<Coin>{});
      // emplace_back may move the elements, so the iterator from the search can't be kept.
      it = groups.end() - 1;
    }
    it->second.push_back(removal);
  }
  // Covers the removals of all our wallets, not just one group, so change counts for its own
  // wallet even when a coin of another wallet of ours created it.
  std::unordered_set<bytes32> our_removal_ids;
  for (const auto& [id, group] : groups) {
    for (const Coin& c : group) our_removal_ids.insert(c.name());
  }
  for (const auto& [wallet_id, group] : groups) {
    std::vector<Coin> change;
    for (std::size_t i = 0; i < additions.size(); ++i) {
      const std::optional<WalletIdentifier>& owner = addition_owner[i];
      // Change of this wallet is an addition that it owns and that one of our removals created
      // directly. Payments out of settlement coins have another parent and are already listed as
      // incoming.
      if (owner && owner->id.value() == wallet_id && our_removal_ids.count(additions[i].parent_coin_info) != 0) {
        change.push_back(additions[i]);
      }
    }
    const u128 spent = sum_of(group);
    const u128 returned = sum_of(change);
    TransactionRecord r;
    r.confirmed_at_height = uint32(0);
    r.created_at_time = uint64(now_of(wsm_));
    r.to_puzzle_hash = kOnes;
    // The net outflow: spending 100 with 30 returned gives 70. If more comes back than went out,
    // the result is 0, as the unsigned subtraction would wrap.
    r.amount = to_amount(spent > returned ? spent - returned : 0);
    r.fee_amount = fees;
    r.sent = uint32(kRecordedSent);
    r.additions = change;
    r.removals = group;
    r.wallet_id = uint32(wallet_id);
    r.trade_id = offer->name();
    r.type = uint32(static_cast<std::uint32_t>(TransactionType::OUTGOING_TRADE));
    // A coin belongs to one group only, so the wallets taking part in one bundle get different
    // record names.
    r.name = concat_hash(bundle_id, coins_tree_hash(group));
    records.push_back(std::move(r));
  }
  co_return records;
}

// Takes an offer by making its counterpart and joining the two. Checks that fail throw before the
// trade is stored or a spend is queued. The caller gets the saved trade and its transactions, with
// the one that carries the bundle first.
async::Task<TradeManager::TakeResult> TradeManager::respond_to_offer(const Guard& lock, OfferPtr offer, PeerPtr peer,
                                                                     TakeOptions options) {
  // The amounts are already seen from our side: an offer of 5 tokens for 100 of the native
  // currency gives 5 for the token and -100 for the currency, which make_offer reads as request
  // and offer without a change of sign.
  OfferDict counter;
  const trading::AssetAmounts arbitrage = offer->arbitrage();
  for (const auto& [asset, amount] : arbitrage) {
    if (!asset) {
      counter[OfferKey{wsm_.main_wallet->id()}] = amount;
      continue;
    }
    std::string hex = hex_of(*asset);
    const std::shared_ptr<WalletProtocol> wallet = co_await wsm_.get_wallet_for_asset_id(std::move(hex));
    if (!wallet) {
      // A missing wallet is an obstacle only when we have to pay in that asset. An asset we
      // receive is requested by its id, and its wallet can be created later.
      if (amount < 0) {
        throw ValueError(fmt::format("Do not have a wallet for asset ID: {} to fulfill offer", hex_of(*asset)));
      }
      counter[OfferKey{*asset}] = amount;
    } else if (wallet->type() == WalletType::NFT || wallet->type() == WalletType::DATA_LAYER) {
      // These stay under the asset id, which names the exact asset; a wallet id would leave
      // make_offer to ask the wallet for one.
      counter[OfferKey{*asset}] = amount;
    } else {
      counter[OfferKey{wallet->id()}] = amount;
    }
  }

  const bool valid = co_await check_offer_validity(offer, peer);
  if (!valid) throw ValueError("This offer is no longer valid");

  OfferOptions make;
  make.driver_dict = offer->driver_dict();
  make.solver = options.solver;
  make.fee = options.fee;
  make.min_coin_amount = options.min_coin_amount;
  make.max_coin_amount = options.max_coin_amount;
  make.reuse_puzhash = options.reuse_puzhash;
  // Our half uses the same settlement puzzle version as the offer taken, because both halves have
  // to meet in the same settlement coins.
  MakeResult made = co_await make_offer(lock, std::move(counter), std::move(make), offer->old());
  if (!made.offer) throw ValueError(made.error.value_or("Error creating trade offer"));

  const std::vector<OfferPtr> both = {offer, made.offer};
  const OfferPtr joined = Offer::aggregate(both);
  // A joined offer of a special kind may still need completing; other offers pass through
  // unchanged. The completeness test therefore comes after this step.
  const OfferPtr complete = co_await check_for_final_modifications(joined, options.solver);
  log_.info("COMPLETE OFFER: {}", complete->to_bech32());
  if (!complete->is_valid()) throw ValueError("Offer is currently incomplete");
  const SpendBundle final_bundle = complete->to_valid_spend();

  // The records are worked out by asking which wallet owns each new coin, so a wallet for an asset
  // we did not hold before has to exist first.
  co_await maybe_create_wallets_for_offer(complete);
  std::vector<TransactionRecord> records = co_await calculate_tx_records_for_offer(complete, true);

  const std::uint64_t now = now_of(wsm_);
  TradeRecord trade;
  trade.confirmed_at_index = uint32(0);
  trade.accepted_at_time = uint64(now);
  trade.created_at_time = uint64(now);
  trade.is_my_offer = false;
  trade.sent = uint32(0);
  // The completed offer is stored as the trade's own and gives it its id; the offer as it was
  // received is kept beside it.
  trade.offer = complete->to_bytes();
  trade.taken_offer = offer->to_bytes();
  trade.coins_of_interest = complete->get_involved_coins();
  trade.trade_id = complete->name();
  trade.status = uint32(static_cast<std::uint32_t>(trading::TradeStatus::PENDING_CONFIRM));
  // Stored first: a trade that can't be stored (the offer was taken here
  // already) hands nothing over.
  co_await save_trade(trade, offer->name());

  TransactionRecord push;
  push.confirmed_at_height = uint32(0);
  push.created_at_time = uint64(now);
  push.to_puzzle_hash = kOnes;
  // This record exists to carry the bundle, so its amounts are 0. The real amounts are in
  // `records`, and giving them here as well would count them twice.
  push.amount = uint64(0);
  push.fee_amount = uint64(0);
  push.sent = uint32(0);
  push.spend_bundle = final_bundle;
  push.wallet_id = uint32(0);
  push.trade_id = kOnes;
  push.type = uint32(static_cast<std::uint32_t>(TransactionType::OUTGOING_TRADE));
  push.name = final_bundle.name();
  // Only this record is queued as pending, since it alone holds a bundle to send. The others
  // describe the effect on our wallets and are just added.
  co_await wsm_.add_pending_transaction(push);
  for (const TransactionRecord& r : records) co_await wsm_.add_transaction(r);

  // The trade is moved only now, after it has been saved from a copy.
  TakeResult result{std::move(trade), {}};
  result.transactions.push_back(std::move(push));
  for (TransactionRecord& r : records) result.transactions.push_back(std::move(r));
  co_return result;
}

async::Task<Json> TradeManager::get_offer_summary(OfferPtr offer) {
  if (const std::shared_ptr<SpecialOfferKind> special = special_kind_of(offer->driver_dict())) {
    std::optional<Json> summary = co_await special->get_offer_summary(wsm_, offer);
    // A special kind may decline by returning no value, and the general summary is used then.
    if (summary) co_return std::move(*summary);
  }
  co_return trading::offer_summary_json(*offer);
}

async::Task<OfferPtr> TradeManager::check_for_final_modifications(OfferPtr offer, puzzles::Solver solver) {
  if (const std::shared_ptr<SpecialOfferKind> special = special_kind_of(offer->driver_dict())) {
    // The kind's result replaces the joined offer, so respond_to_offer must continue with the
    // returned one.
    co_return co_await special->finish_offer(wsm_, offer, std::move(solver));
  }
  co_return offer;
}

// ---- registration ----

std::shared_ptr<TradeManager> trade_manager_of(const WalletStateManager& wsm) {
  // Gives null when no trade manager is set or when the hooks hold another implementation, so the
  // result has to be tested.
  return std::dynamic_pointer_cast<TradeManager>(wsm.hooks.trades);
}

void register_trade_manager(WalletHooks& hooks) {
  // Only the opening step is registered here. The manager comes into being when the stores are
  // opened, which needs db_wrapper to be set, and until then this step has put nothing in
  // hooks.trades.
  hooks.open_stores.push_back([](WalletStateManager& wsm) -> async::Task<void> {
    std::shared_ptr<TradeManager> manager = co_await TradeManager::create(wsm, *wsm.db_wrapper);
    wsm.hooks.trades = std::move(manager);
  });
}

}  // namespace morv::wallet
