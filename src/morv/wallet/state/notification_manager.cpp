/*
 * Recognises notification coins among the coins it is handed and builds transactions that create
 * them. Receiving and sending mirror one another: the sender puts the target puzzle hash and the
 * message into the memos, and the receiver reads them back from the parent spend and rebuilds the
 * puzzle to check them. Accepted notifications go to the store and are announced through the state
 * manager, while a built transaction is just returned.
 */
#include "morv/wallet/state/notification_manager.hpp"

#include <array>
#include <utility>
#include <vector>

#include "morv/types/spend_bundle.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/puzzles/notification_puzzle.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

async::Task<std::unique_ptr<NotificationManager>> NotificationManager::create(WalletStateManager& wsm,
                                                                              DBWrapper2& db,
                                                                              std::optional<std::string> name) {
  std::unique_ptr<NotificationStore> store = co_await NotificationStore::create(db);
  co_return std::unique_ptr<NotificationManager>(
      new NotificationManager(wsm, std::move(store), name.value_or("morv.wallet.notification_manager")));
}

async::Task<bool> NotificationManager::potentially_add_new_notification(CoinState coin_state, CoinSpend parent_spend,
                                                                        Writer* held) {
  const Coin& coin = coin_state.coin;
  const bytes32 coin_id = coin.name();
  const YAML::Node& config = wsm_.config;
  const bool enabled = config["enable_notifications"] ? config["enable_notifications"].as<bool>() : true;
  const std::uint64_t required = config["required_notification_amount"]
                                     ? config["required_notification_amount"].as<std::uint64_t>()
                                     : kDefaultRequiredNotificationAmount;
  // The checks that need no database or puzzle run come first. An unspent coin is refused, since a
  // notification is stored with the height it was spent at.
  if (!coin_state.spent_height || !enabled || coin.amount.value() < required) co_return false;
  // The same coin state may be applied again, so a stored coin is not added or announced twice.
  if (co_await store_->notification_exists(coin_id, held)) co_return false;

  const std::map<bytes32, std::vector<Bytes>> memos = compute_memos_for_spend(parent_spend);
  const auto it = memos.find(coin_id);
  // The first memo is taken as the target puzzle hash, which must be 32 bytes long to be
  // converted.
  if (it == memos.end() || it->second.empty() || it->second[0].size() != 32) co_return false;
  const std::vector<Bytes>& coin_memos = it->second;
  const bytes32 target = bytes32::from_bytes(coin_memos[0]);
  const std::optional<WalletIdentifier> wallet = co_await wsm_.get_wallet_identifier_for_puzzle_hash(target, held);
  if (!wallet || wallet->type != WalletType::STANDARD_WALLET || coin_memos.size() != 2) co_return false;
  // Memos can hold anything, so the puzzle is rebuilt from the claimed target and the amount; the
  // coin is accepted if the hash matches its own.
  if (bytes32(puzzles::construct_notification(target, coin.amount).get_tree_hash()) != coin.puzzle_hash) {
    co_return false;
  }
  const Bytes& message = coin_memos[1];
  if (message.size() > kMaxNotificationMessage) co_return false;
  // Named first: g++ 12 mishandles braced temporaries in co_await arguments.
  Notification notification{coin_id, message, coin.amount, *coin_state.spent_height};
  co_await store_->add_notification(std::move(notification), held);
  wsm_.state_changed("new_on_chain_notification");
  co_return true;
}

async::Task<TransactionRecord> NotificationManager::send_new_notification(const async::Mutex::Guard& lock,
                                                                          bytes32 target, Bytes message,
                                                                          uint64 amount, uint64 fee) {
  // Added in 128 bits, because in 64 bits an amount of 2^64 - 1 with a fee of 1 would wrap to 0
  // and pass.
  const unsigned __int128 total = static_cast<unsigned __int128>(amount.value()) + fee.value();
  if (total > std::numeric_limits<std::uint64_t>::max()) throw ValueError("amount and fee exceed a uint64");
  Wallet& wallet = *wsm_.main_wallet;
  CoinSelectionBounds bounds;
  std::vector<Coin> coins = co_await wallet.select_coins(uint64(static_cast<std::uint64_t>(total)), bounds);
  const Coin origin = coins.front();

  const Program puzzle = puzzles::construct_notification(target, amount);
  // A coin's id depends on its parent, so the notification coin can be spent here before the
  // transaction creating it exists. That holds as long as `origin_id` below names this same
  // parent.
  const Coin notification_coin{origin.name(), bytes32(puzzle.get_tree_hash()), amount};
  const CoinSpend notification_spend{notification_coin, SerializedProgram::from_program(puzzle),
                                     SerializedProgram::from_program(Program())};

  SendOptions options;
  options.fee = fee;
  options.origin_id = origin.name();
  options.coins = std::move(coins);
  options.memos = std::vector<Bytes>{target.to_bytes(), std::move(message)};
  // Ties the wallet's spend to the notification coin's empty announcement, so the payment is not
  // valid without the notification spend beside it.
  options.coin_announcements_to_consume.push_back(Announcement{notification_coin.name(), Bytes{}, std::nullopt});
  TransactionRecord tx =
      co_await wallet.generate_signed_transaction(lock, amount, notification_coin.puzzle_hash, std::move(options));

  // The notification spend carries no signature of its own; the empty element leaves the wallet's
  // signature unchanged when the two are aggregated.
  const std::array<SpendBundle, 2> parts{*tx.spend_bundle,
                                         SpendBundle{{notification_spend}, bls::G2Element()}};
  tx.spend_bundle = SpendBundle::aggregate(parts);
  // The record is named by the bundle that full nodes will answer for.
  tx.name = tx.spend_bundle->name();
  co_return tx;
}

}  // namespace morv::wallet
