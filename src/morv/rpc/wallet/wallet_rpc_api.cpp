/*
 * Maps each wallet route name to its handler and supplies the steps handlers share: locking, the
 * synced check, pushing transactions, finding or making a wallet, stopping the wallet and
 * following a singleton on chain. A request enters through the lambda that get_routes stores for
 * its path, passes run_row, which applies the row's synced text and lock flag, and reaches the
 * handler through a member pointer. The shared state is the node's current state manager, which a
 * key switch can replace during any wait, so it is looked up again rather than kept. stop_wallet
 * depends on that: it closes the node first, then drains the lock's queue, then waits for the
 * close.
 */
#include "morv/rpc/wallet/wallet_rpc_api.hpp"

#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/util/config.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "morv/wallet/transaction_record.hpp"

namespace morv::wallet {

namespace {

using W = WalletRpcApi;

// These texts go to the caller unchanged as the RpcError message. In a row the pointer is also the
// switch: null means that run_row makes no synced check.
constexpr const char* kSynced = "Wallet needs to be fully synced.";
constexpr const char* kSyncedSending = "Wallet needs to be fully synced before sending transactions";
constexpr const char* kSyncedSelecting = "Wallet needs to be fully synced before selecting coins";
constexpr const char* kSyncedAllCoins = "Wallet needs to be fully synced before getting all coins";
constexpr const char* kSyncedCoinInfo = "Wallet needs to be fully synced before finding coin information";
constexpr const char* kSyncedDerivation = "Wallet needs to be fully synced before extending derivation index";
constexpr const char* kSyncedRewards = "Wallet needs to be fully synced before collecting rewards";

// The route table, in the order get_routes lists it. Asset rows join at
// their places.
const W::Row kRows[] = {
    {"log_in", &W::log_in, false, nullptr},
    {"get_logged_in_fingerprint", &W::get_logged_in_fingerprint, false, nullptr},
    {"get_public_keys", &W::get_public_keys, false, nullptr},
    {"get_private_key", &W::get_private_key, false, nullptr},
    {"generate_mnemonic", &W::generate_mnemonic, false, nullptr},
    {"add_key", &W::add_key, false, nullptr},
    {"delete_key", &W::delete_key, false, nullptr},
    {"check_delete_key", &W::check_delete_key, false, nullptr},
    {"delete_all_keys", &W::delete_all_keys, false, nullptr},
    {"set_wallet_resync_on_startup", &W::set_wallet_resync_on_startup, false, nullptr},
    {"get_sync_status", &W::get_sync_status, false, nullptr},
    {"get_height_info", &W::get_height_info, false, nullptr},
    {"push_tx", &W::push_tx, false, nullptr},
    {"push_transactions", &W::push_transactions, true, nullptr},
    {"farm_block", &W::farm_block, false, nullptr},
    {"get_timestamp_for_height", &W::get_timestamp_for_height, false, nullptr},
    {"set_auto_claim", &W::set_auto_claim, false, nullptr},
    {"get_auto_claim", &W::get_auto_claim, false, nullptr},
    {"get_initial_freeze_period", &W::get_initial_freeze_period, false, nullptr},
    {"get_network_info", &W::get_network_info, false, nullptr},
    {"get_wallets", &W::get_wallets, false, nullptr},
    {"create_new_wallet", &W::create_new_wallet, false, kSynced},
    {"get_wallet_balance", &W::get_wallet_balance, false, nullptr},
    {"get_wallet_balances", &W::get_wallet_balances, false, nullptr},
    {"get_transaction", &W::get_transaction, false, nullptr},
    {"get_transactions", &W::get_transactions, false, nullptr},
    {"get_transaction_count", &W::get_transaction_count, false, nullptr},
    {"get_next_address", &W::get_next_address, false, nullptr},
    {"send_transaction", &W::send_transaction, true, kSyncedSending},
    {"send_transaction_multi", &W::send_transaction_multi, true, kSyncedSending},
    {"spend_clawback_coins", &W::spend_clawback_coins, true, nullptr},
    {"get_coin_records", &W::get_coin_records, false, nullptr},
    {"get_farmed_amount", &W::get_farmed_amount, false, nullptr},
    {"create_signed_transaction", &W::create_signed_transaction, true, nullptr},
    {"delete_unconfirmed_transactions", &W::delete_unconfirmed_transactions, false, kSynced, true},
    {"select_coins", &W::select_coins, true, kSyncedSelecting},
    {"get_spendable_coins", &W::get_spendable_coins, true, kSyncedAllCoins},
    {"get_coin_records_by_names", &W::get_coin_records_by_names, true, kSyncedCoinInfo},
    {"get_current_derivation_index", &W::get_current_derivation_index, false, nullptr},
    {"extend_derivation_index", &W::extend_derivation_index, false, kSyncedDerivation, true},
    {"get_notifications", &W::get_notifications, false, nullptr},
    {"delete_notifications", &W::delete_notifications, false, nullptr},
    {"send_notification", &W::send_notification, true, nullptr},
    {"sign_message_by_address", &W::sign_message_by_address, false, nullptr},
    {"sign_message_by_id", &W::sign_message_by_id, false, nullptr},
    {"verify_signature", &W::verify_signature, false, nullptr},
    {"get_transaction_memo", &W::get_transaction_memo, false, nullptr},
    // tokens
    {"tuxa_set_name", &W::tuxa_set_name, false, nullptr},
    {"tuxa_asset_id_to_name", &W::tuxa_asset_id_to_name, false, nullptr},
    {"tuxa_get_name", &W::tuxa_get_name, false, nullptr},
    {"get_stray_tuxas", &W::get_stray_tuxas, false, nullptr},
    {"tuxa_spend", &W::tuxa_spend, true, kSynced},
    {"tuxa_get_asset_id", &W::tuxa_get_asset_id, false, nullptr},
    // offers
    {"create_offer_for_ids", &W::create_offer_for_ids, true, nullptr},
    {"get_offer_summary", &W::get_offer_summary, false, nullptr},
    {"check_offer_validity", &W::check_offer_validity, false, nullptr},
    {"take_offer", &W::take_offer, true, nullptr},
    {"get_offer", &W::get_offer, false, nullptr},
    {"get_all_offers", &W::get_all_offers, false, nullptr},
    {"get_offers_count", &W::get_offers_count, false, nullptr},
    {"cancel_offer", &W::cancel_offer, true, nullptr},
    {"cancel_offers", &W::cancel_offers, false, nullptr},
    {"get_tuxa_list", &W::get_tuxa_list, false, nullptr},
    // identities
    {"did_set_wallet_name", &W::did_set_wallet_name, false, nullptr},
    {"did_get_wallet_name", &W::did_get_wallet_name, false, nullptr},
    {"did_update_recovery_ids", &W::did_update_recovery_ids, true, nullptr},
    {"did_update_metadata", &W::did_update_metadata, true, nullptr},
    {"did_get_pubkey", &W::did_get_pubkey, false, nullptr},
    {"did_get_did", &W::did_get_did, true, nullptr},
    {"did_recovery_spend", &W::did_recovery_spend, false, nullptr},
    {"did_get_recovery_list", &W::did_get_recovery_list, false, nullptr},
    {"did_get_metadata", &W::did_get_metadata, false, nullptr},
    {"did_create_attest", &W::did_create_attest, true, nullptr},
    {"did_get_information_needed_for_recovery", &W::did_get_information_needed_for_recovery, false, nullptr},
    {"did_get_current_coin_info", &W::did_get_current_coin_info, false, nullptr},
    {"did_create_backup_file", &W::did_create_backup_file, false, nullptr},
    {"did_transfer_did", &W::did_transfer_did, true, kSynced},
    {"did_message_spend", &W::did_message_spend, true, nullptr},
    {"did_get_info", &W::did_get_info, false, nullptr},
    {"did_find_lost_did", &W::did_find_lost_did, false, nullptr},
    // NFTs
    {"nft_mint_nft", &W::nft_mint_nft, true, nullptr},
    {"nft_count_nfts", &W::nft_count_nfts, false, nullptr},
    {"nft_get_nfts", &W::nft_get_nfts, false, nullptr},
    {"nft_get_by_did", &W::nft_get_by_did, false, nullptr},
    {"nft_set_nft_did", &W::nft_set_nft_did, true, nullptr},
    {"nft_set_nft_status", &W::nft_set_nft_status, false, nullptr},
    {"nft_get_wallet_did", &W::nft_get_wallet_did, false, nullptr},
    {"nft_get_wallets_with_dids", &W::nft_get_wallets_with_dids, false, nullptr},
    {"nft_get_info", &W::nft_get_info, false, nullptr},
    {"nft_transfer_nft", &W::nft_transfer_nft, true, nullptr},
    {"nft_add_uri", &W::nft_add_uri, true, nullptr},
    {"nft_calculate_royalties", &W::nft_calculate_royalties, false, nullptr},
    {"nft_mint_bulk", &W::nft_mint_bulk, true, kSynced},
    {"nft_set_did_bulk", &W::nft_set_did_bulk, true, nullptr},
    {"nft_transfer_bulk", &W::nft_transfer_bulk, true, nullptr},
    // plot NFTs
    {"pw_join_pool", &W::pw_join_pool, true, kSynced, true},
    {"pw_self_pool", &W::pw_self_pool, true, kSynced, true},
    {"pw_absorb_rewards", &W::pw_absorb_rewards, true, kSyncedRewards},
    {"pw_status", &W::pw_status, false, nullptr},
    // data-layer stores
    {"create_new_dl", &W::create_new_dl, true, nullptr},
    {"dl_track_new", &W::dl_track_new, false, nullptr},
    {"dl_stop_tracking", &W::dl_stop_tracking, false, nullptr},
    {"dl_latest_singleton", &W::dl_latest_singleton, false, nullptr},
    {"dl_singletons_by_root", &W::dl_singletons_by_root, false, nullptr},
    {"dl_update_root", &W::dl_update_root, true, nullptr},
    {"dl_update_multiple", &W::dl_update_multiple, true, nullptr},
    {"dl_history", &W::dl_history, false, nullptr},
    {"dl_owned_singletons", &W::dl_owned_singletons, false, nullptr},
    {"dl_get_mirrors", &W::dl_get_mirrors, false, nullptr},
    {"dl_new_mirror", &W::dl_new_mirror, true, nullptr},
    {"dl_delete_mirror", &W::dl_delete_mirror, true, nullptr},
    // credentials
    {"vc_mint", &W::vc_mint, true, nullptr},
    {"vc_get", &W::vc_get, false, nullptr},
    {"vc_get_list", &W::vc_get_list, false, nullptr},
    {"vc_spend", &W::vc_spend, true, nullptr},
    {"vc_add_proofs", &W::vc_add_proofs, false, nullptr},
    {"vc_get_proofs_for_root", &W::vc_get_proofs_for_root, false, nullptr},
    {"vc_revoke", &W::vc_revoke, true, nullptr},
};

}  // namespace

// The table has static storage, so the span and the Row pointers taken from it stay valid for the
// whole run of the program.
std::span<const WalletRpcApi::Row> WalletRpcApi::rows() { return kRows; }

WalletRpcApi::WalletRpcApi(std::shared_ptr<WalletNode> node, DefaultTuxaTable default_tuxas)
    : node_(std::move(node)), default_tuxas_(std::move(default_tuxas)) {
  // Tests the member, because the parameter has already been moved from. The other methods
  // dereference node_ without a check and rely on this one.
  if (!node_) throw std::invalid_argument("WalletRpcApi needs a wallet node");
}

// Lets keychain work already posted to the worker thread finish. Without the explicit join, the
// pool's own destructor would stop it first and drop work that had not begun.
WalletRpcApi::~WalletRpcApi() { keychain_pool_.join(); }

rpc::RouteTable WalletRpcApi::get_routes() {
  rpc::RouteTable routes;
  for (const Row& row : rows()) {
    const Row* r = &row;
    // The lambda keeps a plain `this` and a pointer into the static table, so the returned routes
    // must not be called after this object is gone. Each call gets its own request, which is moved
    // on to the handler.
    routes[std::string("/") + row.name] = [this, r](Json request) { return run_row(r, std::move(request)); };
  }
  return routes;
}

std::vector<std::string> WalletRpcApi::route_order() const {
  std::vector<std::string> paths;
  // Adds the same slash as get_routes, so the row "log_in" becomes "/log_in" here and matches a
  // key there. route_names leaves the slash off.
  for (const Row& row : rows()) paths.push_back(std::string("/") + row.name);
  return paths;
}

std::vector<std::string> WalletRpcApi::route_names() {
  std::vector<std::string> names;
  for (const Row& row : rows()) names.emplace_back(row.name);
  return names;
}

async::Task<Json> WalletRpcApi::run_row(const Row* row, Json request) {
  // Comes before the lock, so a wallet that is not synced refuses at once instead of queueing
  // behind other sends. Rows without a text do not touch the state manager here, which lets a
  // route such as log_in run while no key is logged in. For rows marked synced_in_handler the text
  // is only listed, and the handler makes the check.
  if (row->synced != nullptr && !row->synced_in_handler) require_synced(row->synced);
  if (!row->locked) co_return co_await (this->*(row->handler))(std::move(request), nullptr);
  // The guard lives in this coroutine's frame and the handler is awaited, not just returned, so
  // the lock stays held until the handler has finished and the pointer passed to it stays valid
  // that long. An exception from the handler ends the frame and the guard with it.
  async::Mutex::Guard guard = co_await take_lock();
  co_return co_await (this->*(row->handler))(std::move(request), &guard);
}

async::Task<async::Mutex::Guard> WalletRpcApi::take_lock() {
  // The address is taken before the wait so that it can be compared afterwards. Being logged in
  // again is not enough: if the node now has another state manager, the guard belongs to the old
  // one's lock and would protect nothing in the new one.
  WalletStateManager* wsm = &state_manager();
  async::Mutex::Guard guard = co_await wsm->lock.lock();
  // A key switch may have begun while this route waited.
  if (!node_->logged_in() || !node_->has_wallet_state_manager() || &node_->wallet_state_manager() != wsm) {
    // Lets go before failing, so that the next waiter, or the drain loop in stop_wallet, can have
    // the lock.
    guard.unlock();
    throw rpc::RpcError("wallet state manager not assigned");
  }
  co_return guard;
}

// The node owns the returned object, so callers such as push_all and wallet_made call this again
// after a wait instead of holding on to the reference.
WalletStateManager& WalletRpcApi::state_manager() const {
  if (!node_->logged_in() || !node_->has_wallet_state_manager()) {
    throw rpc::RpcError("wallet state manager not assigned");
  }
  return node_->wallet_state_manager();
}

void WalletRpcApi::require_synced(const char* text) const {
  // With no state manager the call fails with the "not assigned" text rather than with `text`,
  // since the lookup runs first.
  if (!state_manager().synced()) throw rpc::RpcError(text);
}

std::string WalletRpcApi::address_prefix() const { return selected_network_address_prefix(node_->config()); }

// The record is taken by value, so it lives in the coroutine's frame across the wait and the
// caller's own copy is left unchanged.
async::Task<TransactionRecord> WalletRpcApi::convert_tx_puzzle_hash(TransactionRecord record) const {
  record.to_puzzle_hash = co_await state_manager().convert_puzzle_hash(record.wallet_id.value(), record.to_puzzle_hash);
  co_return record;
}

Json WalletRpcApi::convenience(const TransactionRecord& record) const {
  return record.to_json_dict_convenience(node_->config());
}

// Records go out one after another, and an exception ends the loop. If the second of three fails,
// the first has been pushed, the third is not tried, and the caller gets the error instead of a
// list. An empty input gives an empty array.
async::Task<Json> WalletRpcApi::push_all(std::vector<TransactionRecord> records) {
  JsonArray answered;
  for (TransactionRecord& record : records) {
    // Has to come before the push, which moves the record away.
    answered.push_back(convenience(record));
    co_await state_manager().main_wallet->push_transaction(std::move(record));
  }
  co_return Json(std::move(answered));
}

namespace {

// When several wallets share a kind, the first in the order of `wallets` wins. Null tells
// wallet_made that one has to be made.
std::shared_ptr<WalletProtocol> first_of_kind(const WalletStateManager& wsm, WalletType kind) {
  for (const auto& [id, wallet] : wsm.wallets) {
    if (wallet->type() == kind) return wallet;
  }
  return nullptr;
}

}  // namespace

async::Task<std::shared_ptr<WalletProtocol>> WalletRpcApi::wallet_made(WalletType kind, WalletMaker make,
                                                                       Held held) {
  // This first look needs no lock, so the common case, where the wallet exists, never waits.
  std::shared_ptr<WalletProtocol> found = first_of_kind(state_manager(), kind);
  if (found) co_return found;
  if (held != nullptr) {
    // The route's own guard is passed on, as it already holds the lock that the maker needs.
    std::shared_ptr<WalletProtocol> made = co_await make(state_manager(), *held);
    co_return made;
  }
  // Two unlocked routes may both have found nothing above. The first to get the lock makes the
  // wallet; the second then searches again and returns that one, so no duplicate is made. The
  // guard lasts until the maker has finished.
  async::Mutex::Guard guard = co_await take_lock();
  // Another route may have made it while this one waited.
  found = first_of_kind(state_manager(), kind);
  if (found) co_return found;
  std::shared_ptr<WalletProtocol> made = co_await make(state_manager(), guard);
  co_return made;
}

async::Task<void> WalletRpcApi::stop_wallet() {
  // Fetched before close(), while the node can still hand it out. It stays null when no wallet was
  // running, and then there is no queue to drain.
  WalletStateManager* wsm = node_->has_wallet_state_manager() ? &node_->wallet_state_manager() : nullptr;
  // Must precede the drain: from here on, a route that gets the lock in take_lock sees the
  // logged-out state and gives up rather than starting new work on the old wallet.
  node_->close();
  // Locked routes that hold or wait for the lock finish (or meet the
  // logged-out state) before the state manager closes.
  if (wsm != nullptr) {
    while (true) {
      async::Mutex::Guard guard = co_await wsm->lock.lock();
      // Read while the lock is still held, so the count covers those who queued behind this turn.
      // If one route is waiting, the result is false, the lock is let go for it, and the loop
      // takes another turn. Only a turn with nobody behind it ends the loop.
      const bool drained = wsm->lock.waiting() == 0;
      guard.unlock();
      if (drained) break;
    }
  }
  co_await node_->await_closed(false);
}

// Works in two stages: walk forward to the wanted coin, then step back to its parent, because a
// coin is created by the spend of its parent. Say A was spent into B, B into C, and C is unspent.
// Called with A and `latest`, it returns C's state and the spend of B. Called with B and `latest`
// false, it returns B's state and the spend of A.
async::Task<WalletRpcApi::SingletonCoinSpend> WalletRpcApi::get_latest_singleton_coin_spend(
    WalletNode::Connection peer, bytes32 coin_id, bool latest) {
  std::vector<bytes32> asked{coin_id};
  const std::vector<CoinState> states = co_await node_->get_coin_state(std::move(asked), peer);
  if (states.empty()) throw rpc::RpcError("Coin record 0x" + coin_id.to_string() + " not found");
  CoinState current = states.front();
  // Each turn moves one generation on and asks the peer once, and the walk ends at the first coin
  // without a spent height.
  while (latest && current.spent_height) {
    const std::vector<CoinState> children = co_await node_->fetch_children(current.coin.name(), peer);
    std::optional<CoinState> odd;
    for (const CoinState& child : children) {
      // The singleton's next coin is recognised by its odd amount. Children of 1 and 1000 continue
      // with the 1; children of 1 and 3 are refused as ambiguous; a lone 1000 leaves nothing to
      // follow, and the caller is told to retry.
      if (child.coin.amount.value() % 2 == 0) continue;
      if (odd) throw rpc::RpcError("This is not a singleton, multiple children coins found.");
      odd = child;
    }
    if (!odd) throw rpc::RpcError("Cannot find child coin, please wait then retry.");
    current = *odd;
  }
  const bytes32 parent_id = current.coin.parent_coin_info;
  std::vector<bytes32> parent_asked{parent_id};
  const std::vector<CoinState> parents = co_await node_->get_coin_state(std::move(parent_asked), peer);
  if (parents.empty()) throw rpc::RpcError("Parent coin record 0x" + parent_id.to_string() + " not found");
  // The spend is fetched from the parent's coin state, which is why the parent had to be looked up
  // first and not just named by its id.
  CoinSpend spend = co_await node_->fetch_coin_spend_for_coin_state(parents.front(), peer);
  co_return SingletonCoinSpend{std::move(spend), std::move(current)};
}

async::Task<std::vector<Json>> WalletRpcApi::state_changed(std::string change, Json data) {
  std::vector<Json> payloads;
  if (change == "sync_changed" || change == "coin_added" || change == "add_connection" ||
      change == "close_connection") {
    // `data` is copied here because the second payload still needs it. This payload has the
    // change's name as its command, while the one for the wallet UI is always called
    // "state_changed", and the name is not added to its data here.
    payloads.push_back(rpc::create_payload_dict(change, data, service_name(), "metrics"));
  }
  payloads.push_back(rpc::create_payload_dict("state_changed", std::move(data), service_name(), "wallet_ui"));
  co_return payloads;
}

}  // namespace morv::wallet
