#pragma once
// The wallet's RPC route table ("morv_wallet"): keys and log-in, node
// state, wallets and balances, transactions, sends, coins, derivation,
// notifications and signatures, over the WalletNode.
//
// One ordered table of rows (rows()) names every route with its handler,
// whether it holds the state manager's lock and the synced text it checks
// first. The dispatcher applies both before the handler runs: a locked
// route holds the state manager's guard from before its coin selection
// until the transaction is recorded, and hands it to inner routes
// (send_transaction_multi), which never take it again.
//
// A route reads the node's state manager afresh after each wait: a key
// switch gives it the old wallet, the new one, or "wallet state manager not
// assigned", never a stale one. Key switches drain the lock's queue before
// the old state manager closes.
//
// Loop-only: every route runs on the wallet service's event loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "morv/async/mutex.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/coin_state.hpp"
#include "morv/util/json.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/assets/tuxa_info.hpp"
#include "morv/wallet/node/wallet_node.hpp"
#include "morv/wallet/wallet_coin_record.hpp"

namespace morv::wallet {

class WalletStateManager;
class WalletProtocol;
class Wallet;
struct TransactionRecord;

// Limits of get_coin_records and extend_derivation_index.
inline constexpr std::uint32_t kMaxGetCoinRecordsLimit = 1000;
inline constexpr std::size_t kMaxGetCoinRecordsFilterItems = 1000;
inline constexpr std::uint32_t kMaxDerivationIndexDelta = 1000;
// The end-of-network-freeze timestamp get_initial_freeze_period answers.
inline constexpr std::uint64_t kWalletInitialFreezeEndTimestamp = 1620061200;

class WalletRpcApi : public rpc::RpcApi {
 public:
  // The state manager's guard a locked route holds (null for the others).
  using Held = const async::Mutex::Guard*;
  using Handler = async::Task<Json> (WalletRpcApi::*)(Json request, Held held);

  struct Row {
    const char* name;
    Handler handler;
    bool locked;
    // The synced precondition's text, or null.
    const char* synced;
    // The handler checks `synced` itself, after reading its first key.
    bool synced_in_handler = false;
  };
  // Every built route, in the table's order.
  static std::span<const Row> rows();

  // `default_tuxas`: the built-in token table that names tokens no wallet
  // holds (the wallet kinds' own table).
  explicit WalletRpcApi(std::shared_ptr<WalletNode> node, DefaultTuxaTable default_tuxas = DEFAULT_TUXAS());
  ~WalletRpcApi() override;

  std::string service_name() const override { return "morv_wallet"; }
  rpc::RouteTable get_routes() override;
  // The rows' paths in the table's order.
  std::vector<std::string> route_order() const override;
  // Route names in the table's order.
  static std::vector<std::string> route_names();
  // "metrics" first for sync_changed, coin_added, add_connection and
  // close_connection; then "state_changed" to "wallet_ui" for every change.
  async::Task<std::vector<Json>> state_changed(std::string change, Json data) override;

  WalletNode& node() const { return *node_; }

  // Runs the row: synced precondition, the lock for locked rows, the
  // handler.
  async::Task<Json> run_row(const Row* row, Json request);
  // The state manager's lock for a route that locks only some of its work;
  // RpcError "wallet state manager not assigned" when a key switch began
  // while it waited.
  async::Task<async::Mutex::Guard> take_lock();

  // ---- conventions ----
  // The logged-in key's state manager; RpcError "wallet state manager not
  // assigned" while none (also during a key switch).
  WalletStateManager& state_manager() const;
  // RpcError `text` unless the wallet is synced.
  void require_synced(const char* text) const;
  // The network's address prefix.
  std::string address_prefix() const;
  // The record with `to_puzzle_hash` converted for its wallet.
  async::Task<TransactionRecord> convert_tx_puzzle_hash(TransactionRecord record) const;
  Json convenience(const TransactionRecord& record) const;
  // Pushes every record, in order, as pending transactions; their
  // convenience forms.
  async::Task<Json> push_all(std::vector<TransactionRecord> records);
  // The key's first wallet of `kind`, made by `make` when there is none,
  // under the state manager's lock: `held` when the route holds it, else
  // the lock taken for the making only.
  using WalletMaker = async::Task<std::shared_ptr<WalletProtocol>> (*)(WalletStateManager&,
                                                                       const async::Mutex::Guard&);
  async::Task<std::shared_ptr<WalletProtocol>> wallet_made(WalletType kind, WalletMaker make, Held held);
  // Stops the running wallet: close, drain the lock's queue, wait for the
  // close (the keychain proxy stays).
  async::Task<void> stop_wallet();
  // The spend that created the current coin of the singleton that `coin_id`
  // belongs to, and that coin's state, asked of `peer`. With `latest` the
  // singleton is followed forward from `coin_id` through its odd children
  // while spent; else `coin_id` is the coin.
  struct SingletonCoinSpend {
    CoinSpend spend;
    CoinState state;
  };
  async::Task<SingletonCoinSpend> get_latest_singleton_coin_spend(WalletNode::Connection peer, bytes32 coin_id,
                                                                  bool latest = true);

  // ---- keys, log-in, node state ----
  async::Task<Json> log_in(Json request, Held held);
  async::Task<Json> get_logged_in_fingerprint(Json request, Held held);
  async::Task<Json> get_public_keys(Json request, Held held);
  async::Task<Json> get_private_key(Json request, Held held);
  async::Task<Json> generate_mnemonic(Json request, Held held);
  async::Task<Json> add_key(Json request, Held held);
  async::Task<Json> delete_key(Json request, Held held);
  async::Task<Json> check_delete_key(Json request, Held held);
  async::Task<Json> delete_all_keys(Json request, Held held);
  async::Task<Json> set_wallet_resync_on_startup(Json request, Held held);
  async::Task<Json> get_sync_status(Json request, Held held);
  async::Task<Json> get_height_info(Json request, Held held);
  async::Task<Json> push_tx(Json request, Held held);
  async::Task<Json> push_transactions(Json request, Held held);
  async::Task<Json> farm_block(Json request, Held held);
  async::Task<Json> get_timestamp_for_height(Json request, Held held);
  async::Task<Json> set_auto_claim(Json request, Held held);
  async::Task<Json> get_auto_claim(Json request, Held held);
  async::Task<Json> get_initial_freeze_period(Json request, Held held);
  async::Task<Json> get_network_info(Json request, Held held);

  // ---- wallets, balances, transactions, coins, notifications, signing ----
  async::Task<Json> get_wallets(Json request, Held held);
  async::Task<Json> create_new_wallet(Json request, Held held);
  async::Task<Json> get_wallet_balance(Json request, Held held);
  async::Task<Json> get_wallet_balances(Json request, Held held);
  async::Task<Json> get_transaction(Json request, Held held);
  async::Task<Json> get_transactions(Json request, Held held);
  async::Task<Json> get_transaction_count(Json request, Held held);
  async::Task<Json> get_next_address(Json request, Held held);
  async::Task<Json> send_transaction(Json request, Held held);
  async::Task<Json> send_transaction_multi(Json request, Held held);
  async::Task<Json> spend_clawback_coins(Json request, Held held);
  async::Task<Json> get_coin_records(Json request, Held held);
  async::Task<Json> get_farmed_amount(Json request, Held held);
  async::Task<Json> create_signed_transaction(Json request, Held held);
  async::Task<Json> delete_unconfirmed_transactions(Json request, Held held);
  async::Task<Json> select_coins(Json request, Held held);
  async::Task<Json> get_spendable_coins(Json request, Held held);
  async::Task<Json> get_coin_records_by_names(Json request, Held held);
  async::Task<Json> get_current_derivation_index(Json request, Held held);
  async::Task<Json> extend_derivation_index(Json request, Held held);
  async::Task<Json> get_notifications(Json request, Held held);
  async::Task<Json> delete_notifications(Json request, Held held);
  async::Task<Json> send_notification(Json request, Held held);
  async::Task<Json> sign_message_by_address(Json request, Held held);
  async::Task<Json> sign_message_by_id(Json request, Held held);
  async::Task<Json> verify_signature(Json request, Held held);
  async::Task<Json> get_transaction_memo(Json request, Held held);

  // ---- tokens ----
  async::Task<Json> tuxa_set_name(Json request, Held held);
  async::Task<Json> tuxa_asset_id_to_name(Json request, Held held);
  async::Task<Json> tuxa_get_name(Json request, Held held);
  async::Task<Json> get_stray_tuxas(Json request, Held held);
  async::Task<Json> tuxa_spend(Json request, Held held);
  async::Task<Json> tuxa_get_asset_id(Json request, Held held);
  async::Task<Json> get_tuxa_list(Json request, Held held);

  // ---- offers ----
  async::Task<Json> create_offer_for_ids(Json request, Held held);
  async::Task<Json> get_offer_summary(Json request, Held held);
  async::Task<Json> check_offer_validity(Json request, Held held);
  async::Task<Json> take_offer(Json request, Held held);
  async::Task<Json> get_offer(Json request, Held held);
  async::Task<Json> get_all_offers(Json request, Held held);
  async::Task<Json> get_offers_count(Json request, Held held);
  async::Task<Json> cancel_offer(Json request, Held held);
  async::Task<Json> cancel_offers(Json request, Held held);

  // ---- identities ----
  async::Task<Json> did_set_wallet_name(Json request, Held held);
  async::Task<Json> did_get_wallet_name(Json request, Held held);
  async::Task<Json> did_update_recovery_ids(Json request, Held held);
  async::Task<Json> did_update_metadata(Json request, Held held);
  async::Task<Json> did_get_pubkey(Json request, Held held);
  async::Task<Json> did_get_did(Json request, Held held);
  async::Task<Json> did_recovery_spend(Json request, Held held);
  async::Task<Json> did_get_recovery_list(Json request, Held held);
  async::Task<Json> did_get_metadata(Json request, Held held);
  async::Task<Json> did_create_attest(Json request, Held held);
  async::Task<Json> did_get_information_needed_for_recovery(Json request, Held held);
  async::Task<Json> did_get_current_coin_info(Json request, Held held);
  async::Task<Json> did_create_backup_file(Json request, Held held);
  async::Task<Json> did_transfer_did(Json request, Held held);
  async::Task<Json> did_message_spend(Json request, Held held);
  async::Task<Json> did_get_info(Json request, Held held);
  async::Task<Json> did_find_lost_did(Json request, Held held);

  // ---- NFTs ----
  async::Task<Json> nft_mint_nft(Json request, Held held);
  async::Task<Json> nft_count_nfts(Json request, Held held);
  async::Task<Json> nft_get_nfts(Json request, Held held);
  async::Task<Json> nft_get_by_did(Json request, Held held);
  async::Task<Json> nft_set_nft_did(Json request, Held held);
  async::Task<Json> nft_set_nft_status(Json request, Held held);
  async::Task<Json> nft_get_wallet_did(Json request, Held held);
  async::Task<Json> nft_get_wallets_with_dids(Json request, Held held);
  async::Task<Json> nft_get_info(Json request, Held held);
  async::Task<Json> nft_transfer_nft(Json request, Held held);
  async::Task<Json> nft_add_uri(Json request, Held held);
  async::Task<Json> nft_calculate_royalties(Json request, Held held);
  async::Task<Json> nft_mint_bulk(Json request, Held held);
  async::Task<Json> nft_set_did_bulk(Json request, Held held);
  async::Task<Json> nft_transfer_bulk(Json request, Held held);

  // ---- plot NFTs ----
  async::Task<Json> pw_join_pool(Json request, Held held);
  async::Task<Json> pw_self_pool(Json request, Held held);
  async::Task<Json> pw_absorb_rewards(Json request, Held held);
  async::Task<Json> pw_status(Json request, Held held);

  // ---- data-layer stores ----
  async::Task<Json> create_new_dl(Json request, Held held);
  async::Task<Json> dl_track_new(Json request, Held held);
  async::Task<Json> dl_stop_tracking(Json request, Held held);
  async::Task<Json> dl_latest_singleton(Json request, Held held);
  async::Task<Json> dl_singletons_by_root(Json request, Held held);
  async::Task<Json> dl_update_root(Json request, Held held);
  async::Task<Json> dl_update_multiple(Json request, Held held);
  async::Task<Json> dl_history(Json request, Held held);
  async::Task<Json> dl_owned_singletons(Json request, Held held);
  async::Task<Json> dl_get_mirrors(Json request, Held held);
  async::Task<Json> dl_new_mirror(Json request, Held held);
  async::Task<Json> dl_delete_mirror(Json request, Held held);

  // ---- credentials ----
  async::Task<Json> vc_mint(Json request, Held held);
  async::Task<Json> vc_get(Json request, Held held);
  async::Task<Json> vc_get_list(Json request, Held held);
  async::Task<Json> vc_spend(Json request, Held held);
  async::Task<Json> vc_add_proofs(Json request, Held held);
  async::Task<Json> vc_get_proofs_for_root(Json request, Held held);
  async::Task<Json> vc_revoke(Json request, Held held);

 private:
  // create_new_wallet of each kind, after the synced check.
  async::Task<Json> create_tuxa_wallet(Json request);
  async::Task<Json> create_did_wallet(Json request);
  async::Task<Json> create_nft_wallet(Json request);
  async::Task<Json> create_pool_wallet(Json request);
  // The token parts of create_signed_transaction and get_spendable_coins.
  async::Task<Json> create_signed_tuxa_transaction(Json request, Held held);
  async::Task<std::vector<WalletCoinRecord>> spendable_records(std::uint32_t wallet_id,
                                                               std::vector<WalletCoinRecord> unspent);
  // sign_message_by_id for an identity: the answer, or the route's own
  // refusal.
  async::Task<Json> sign_message_by_did(bytes32 launcher_id, std::string message, bool is_hex);
  async::Task<Json> sign_message_by_nft(bytes32 launcher_id, std::string message, bool is_hex);
  // nft_set_did_bulk (`set_did`) and nft_transfer_bulk.
  async::Task<Json> nft_bulk(Json request, Held held, bool set_did);

  // The balance object of one wallet.
  async::Task<Json> balance_json(std::uint32_t wallet_id);
  // A keychain call on the route's worker thread.
  template <class F>
  auto keychain_call(F fn);
  async::Task<std::optional<std::pair<bls::PrivateKey, std::optional<Bytes>>>> private_key_of(std::uint32_t fp);
  // Removes the file named by the configured database_path text plus
  // `suffix`, relative to the root, when it exists.
  void remove_literal_db_file(const std::string& suffix) const;

  std::shared_ptr<WalletNode> node_;
  DefaultTuxaTable default_tuxas_;
  Logger log_{"morv.rpc.wallet_rpc_api"};
  boost::asio::thread_pool keychain_pool_{1};
};

}  // namespace morv::wallet
