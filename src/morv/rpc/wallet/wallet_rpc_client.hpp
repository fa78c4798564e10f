#pragma once
// The wallet's typed RPC client: one method per route of the wallet's
// table, built from one descriptor table (route, request keys, defaults,
// keys sent only when given, the reply key read back). Links without the
// wallet node: the command line and the data layer use it alone.
//
// Methods throw rpc::RpcCallError when the wallet refuses (log_in returns
// the refusal instead) and std::runtime_error when the call fails on the
// way.
//
// Loop-only.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morv/rpc/rpc_client.hpp"
#include "morv/wallet/assets/vc_store.hpp"
#include "morv/types/coin.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/types/program.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/pools/pool_state.hpp"
#include "morv/wallet/puzzles/dl_records.hpp"
#include "morv/wallet/query_filters.hpp"
#include "morv/wallet/trading/offer.hpp"
#include "morv/wallet/trading/trade_record.hpp"
#include "morv/wallet/transaction_record.hpp"

namespace morv::wallet {

// An output of a multi-output transaction.
struct Addition {
  bytes32 puzzle_hash;
  std::uint64_t amount = 0;
  std::vector<std::string> memos;
};

// An announcement to assert: a coin id (or puzzle hash), the message and
// the optional morph bytes.
struct AnnouncementArg {
  bytes32 origin;
  Bytes message;
  std::optional<Bytes> morph_bytes;
};

// The coin-selection arguments of the sending and listing methods.
struct CoinSelectionArgs {
  std::uint64_t min_coin_amount = 0;
  std::uint64_t max_coin_amount = 0;
  std::vector<std::uint64_t> excluded_amounts;
  std::vector<Coin> excluded_coins;
  std::vector<bytes32> excluded_coin_ids;
  std::optional<bool> reuse_puzhash;
};

// The sets get_spendable_coins answers.
struct SpendableCoins {
  std::vector<CoinRecord> confirmed_records;
  std::vector<CoinRecord> unconfirmed_removals;
  std::vector<Coin> unconfirmed_additions;
};

// A token spend's supply change: the extra delta, the TAIL revealed and its
// solution.
struct TuxaDiscrepancy {
  std::int64_t extra_delta = 0;
  Program tail_reveal;
  Program tail_solution;
};

// What one NFT mint names beyond its wallet.
struct NftMintArgs {
  std::string hash;  // of the data, hex
  std::vector<std::string> uris;
  std::string meta_hash;
  std::vector<std::string> meta_uris;
  std::string license_hash;
  std::vector<std::string> license_uris;
  std::uint64_t edition_total = 1;
  std::uint64_t edition_number = 1;
  std::uint64_t fee = 0;
  std::uint64_t royalty_percentage = 0;
  // None: new puzzle hashes of the wallet's key.
  std::optional<std::string> royalty_address;
  std::optional<std::string> target_address;
  // None: the wallet's own identity; "": none.
  std::optional<std::string> did_id;
  std::optional<bool> reuse_puzhash;
};

// What a bulk mint names beyond its wallet: one metadata object per NFT
// (the keys of a single mint) and the shared royalty.
struct NftBulkMintArgs {
  Json metadata_list = Json(JsonArray{});
  std::uint64_t royalty_percentage = 0;
  std::optional<std::string> royalty_address;
  std::vector<std::string> target_list;
  std::uint64_t mint_number_start = 1;
  std::optional<std::uint64_t> mint_total;
  std::vector<Coin> zunt_coins;
  std::optional<std::string> zunt_change_target;
  std::optional<bytes32> new_innerpuzhash;
  std::optional<bytes32> new_p2_puzhash;
  std::optional<Coin> did_coin;
  std::optional<bytes32> did_lineage_parent;
  bool mint_from_did = false;
  std::uint64_t fee = 0;
  std::optional<bool> reuse_puzhash;
};

// The offer map of create_offer_for_ids: a wallet id or an asset id, and
// the signed amount (negative: offered, positive: requested).
using OfferIdAmounts = std::map<std::variant<std::uint32_t, bytes32>, std::int64_t>;

// What pw_absorb_rewards answers: the plot NFT's state after the claim, the
// claim and its fee transaction.
struct AbsorbedRewards {
  pools::PoolWalletInfo state;
  TransactionRecord transaction;
  std::optional<TransactionRecord> fee_transaction;
};

// Replaces `transaction` (and a non-null `fee_transaction`) of a reply by
// the record read from its JSON form.
Json parse_result_transactions(Json reply);

class WalletRpcClient : public rpc::RpcClient {
 public:
  // One request key: sent under `name`; `fallback` when the method was not
  // given it (null: sent only when given).
  struct Key {
    std::string_view name;
    Json fallback;
  };
  struct Descriptor {
    std::string_view method;
    std::string_view route;
    std::vector<Key> keys;
    // The reply member returned; empty: the whole reply.
    std::string_view read_back;
  };
  // Every method's descriptor.
  static std::span<const Descriptor> descriptors();
  static const Descriptor& descriptor(std::string_view method);

  using rpc::RpcClient::RpcClient;
  explicit WalletRpcClient(rpc::RpcClient base) : rpc::RpcClient(std::move(base)) {}

  // The method's request from the given arguments (names as the keys), its
  // post, and the member read back.
  async::Task<Json> call(std::string_view method, JsonObject given) const;

  // ---- keys, log-in, node state ----
  // The reply, also when the log-in failed.
  async::Task<Json> log_in(std::uint32_t fingerprint) const;
  async::Task<std::optional<std::uint32_t>> get_logged_in_fingerprint() const;
  async::Task<std::vector<std::uint32_t>> get_public_keys() const;
  async::Task<Json> get_private_key(std::uint32_t fingerprint) const;
  async::Task<std::vector<std::string>> generate_mnemonic() const;
  async::Task<Json> add_key(std::vector<std::string> mnemonic, std::string type = "new_wallet") const;
  async::Task<Json> delete_key(std::uint32_t fingerprint) const;
  async::Task<Json> check_delete_key(std::uint32_t fingerprint, std::uint32_t max_ph_to_search = 100) const;
  async::Task<Json> delete_all_keys() const;
  async::Task<bool> get_sync_status() const;
  async::Task<bool> get_synced() const;
  async::Task<std::uint32_t> get_height_info() const;
  async::Task<Json> push_tx(const SpendBundle& bundle) const;
  async::Task<Json> push_transactions(const std::vector<TransactionRecord>& txs) const;
  async::Task<Json> farm_block(std::string address) const;
  async::Task<std::uint64_t> get_timestamp_for_height(std::uint32_t height) const;
  async::Task<Json> set_auto_claim(Json settings) const;
  async::Task<Json> get_auto_claim() const;
  async::Task<Json> get_network_info() const;

  // ---- wallets, transactions, sends, coins ----
  async::Task<Json> get_wallets(std::optional<WalletType> type = std::nullopt) const;
  async::Task<Json> get_wallet_balance(std::uint32_t wallet_id) const;
  async::Task<Json> get_wallet_balances(std::optional<std::vector<std::uint32_t>> wallet_ids = std::nullopt) const;
  async::Task<TransactionRecord> get_transaction(std::uint32_t wallet_id, bytes32 transaction_id) const;
  async::Task<std::vector<TransactionRecord>> get_transactions(
      std::uint32_t wallet_id, std::optional<std::uint32_t> start = std::nullopt,
      std::optional<std::uint32_t> end = std::nullopt, std::optional<std::string> sort_key = std::nullopt,
      bool reverse = false, std::optional<std::string> to_address = std::nullopt,
      std::optional<TransactionTypeFilter> type_filter = std::nullopt,
      std::optional<bool> confirmed = std::nullopt) const;
  async::Task<std::int64_t> get_transaction_count(std::uint32_t wallet_id,
                                                  std::optional<TransactionTypeFilter> type_filter = std::nullopt,
                                                  std::optional<bool> confirmed = std::nullopt) const;
  async::Task<std::string> get_next_address(std::uint32_t wallet_id, bool new_address) const;
  async::Task<TransactionRecord> send_transaction(std::uint32_t wallet_id, std::uint64_t amount, std::string address,
                                                  std::uint64_t fee = 0,
                                                  std::optional<std::vector<std::string>> memos = std::nullopt,
                                                  CoinSelectionArgs selection = {},
                                                  std::optional<Json> puzzle_decorator_override = std::nullopt) const;
  async::Task<TransactionRecord> send_transaction_multi(std::uint32_t wallet_id, std::vector<Addition> additions,
                                                        std::vector<Coin> coins = {}, std::uint64_t fee = 0) const;
  async::Task<void> delete_unconfirmed_transactions(std::uint32_t wallet_id) const;
  async::Task<std::optional<std::uint32_t>> get_current_derivation_index() const;
  async::Task<std::uint32_t> extend_derivation_index(std::uint32_t index) const;
  async::Task<Json> get_farmed_amount() const;
  async::Task<std::vector<TransactionRecord>> create_signed_transactions(
      std::vector<Addition> additions, std::vector<Coin> coins = {}, std::uint64_t fee = 0,
      std::vector<AnnouncementArg> coin_announcements = {}, std::vector<AnnouncementArg> puzzle_announcements = {},
      CoinSelectionArgs selection = {}, std::optional<std::uint32_t> wallet_id = std::nullopt) const;
  // The first record; also passes max_coin_amount and the excluded amounts.
  async::Task<TransactionRecord> create_signed_transaction(
      std::vector<Addition> additions, std::vector<Coin> coins = {}, std::uint64_t fee = 0,
      std::vector<AnnouncementArg> coin_announcements = {}, std::vector<AnnouncementArg> puzzle_announcements = {},
      CoinSelectionArgs selection = {}, std::optional<std::uint32_t> wallet_id = std::nullopt) const;
  async::Task<std::vector<Coin>> select_coins(std::uint64_t amount, std::uint32_t wallet_id,
                                              CoinSelectionArgs selection = {}) const;
  async::Task<SpendableCoins> get_spendable_coins(std::uint32_t wallet_id, CoinSelectionArgs selection = {}) const;
  async::Task<std::vector<CoinRecord>> get_coin_records_by_names(std::vector<bytes32> names,
                                                                 bool include_spent_coins = true,
                                                                 std::optional<std::uint32_t> start_height = std::nullopt,
                                                                 std::optional<std::uint32_t> end_height = std::nullopt) const;
  async::Task<Json> get_coin_records(const GetCoinRecords& query) const;
  async::Task<Json> get_transaction_memo(bytes32 transaction_id) const;

  // ---- notifications and signing ----
  async::Task<Json> get_notifications(std::optional<std::vector<bytes32>> ids = std::nullopt,
                                      std::optional<std::uint32_t> start = std::nullopt,
                                      std::optional<std::uint32_t> end = std::nullopt) const;
  async::Task<Json> delete_notifications(std::optional<std::vector<bytes32>> ids = std::nullopt) const;
  async::Task<TransactionRecord> send_notification(bytes32 target, Bytes message, std::uint64_t amount,
                                                   std::uint64_t fee = 0) const;
  async::Task<Json> sign_message_by_address(std::string address, std::string message, bool is_hex = false) const;
  async::Task<Json> verify_signature(std::string message, std::string pubkey, std::string signature,
                                     std::optional<std::string> signing_mode = std::nullopt,
                                     std::optional<std::string> address = std::nullopt,
                                     std::optional<bool> is_hex = std::nullopt) const;
  async::Task<Json> sign_message_by_id(std::string id, std::string message) const;

  // ---- clawback ----
  async::Task<Json> spend_clawback_coins(std::vector<bytes32> coin_ids, std::uint64_t fee = 0) const;

  // ---- tokens ----
  async::Task<Json> create_new_tuxa_and_wallet(std::uint64_t amount) const;
  async::Task<Json> create_wallet_for_existing_tuxa(bytes32 asset_id) const;
  async::Task<bytes32> get_tuxa_asset_id(std::uint32_t wallet_id) const;
  async::Task<Json> get_stray_tuxas() const;
  // The holding wallet's id (none when only the built-in table knows the
  // token) and the name; none when the wallet refuses.
  async::Task<std::optional<std::pair<std::optional<std::uint32_t>, std::string>>> tuxa_asset_id_to_name(
      bytes32 asset_id) const;
  async::Task<std::string> get_tuxa_name(std::uint32_t wallet_id) const;
  async::Task<void> set_tuxa_name(std::uint32_t wallet_id, std::string name) const;
  // Either `amount` with `inner_address` or `additions`: ValueError "Must
  // specify either amount and inner_address or additions" before any call.
  async::Task<TransactionRecord> tuxa_spend(std::uint32_t wallet_id,
                                            std::optional<std::vector<Addition>> additions = std::nullopt,
                                            std::optional<std::uint64_t> amount = std::nullopt,
                                            std::optional<std::string> inner_address = std::nullopt,
                                            std::uint64_t fee = 0, std::vector<std::string> memos = {},
                                            CoinSelectionArgs selection = {}, std::vector<Coin> removals = {},
                                            std::optional<TuxaDiscrepancy> tuxa_discrepancy = std::nullopt) const;

  // ---- offers ----
  // The offer (null with `validate_only`) and its trade record, whose offer
  // bytes are the offer's ("" with `validate_only`).
  async::Task<std::pair<trading::OfferPtr, trading::TradeRecord>> create_offer_for_ids(
      OfferIdAmounts offer_dict, std::optional<Json> driver_dict = std::nullopt,
      std::optional<Json> solver = std::nullopt, std::uint64_t fee = 0, bool validate_only = false,
      std::uint64_t min_coin_amount = 0, std::uint64_t max_coin_amount = 0,
      std::optional<bool> reuse_puzhash = std::nullopt) const;
  // The offer's id and its summary.
  async::Task<std::pair<bytes32, Json>> get_offer_summary(trading::OfferPtr offer, bool advanced = false) const;
  // The offer's id and whether its coins are still unspent.
  async::Task<std::pair<bytes32, bool>> check_offer_validity(trading::OfferPtr offer) const;
  // The taker's trade (offer bytes "").
  async::Task<trading::TradeRecord> take_offer(trading::OfferPtr offer, std::uint64_t fee = 0,
                                               std::uint64_t min_coin_amount = 0,
                                               std::optional<Json> solver = std::nullopt,
                                               std::optional<bool> reuse_puzhash = std::nullopt) const;
  // The trade; with `file_contents` its offer bytes are those of the offer
  // it is about, else "".
  async::Task<trading::TradeRecord> get_offer(bytes32 trade_id, bool file_contents = false) const;
  // A page of trades (50 unless told otherwise), offer bytes as above.
  async::Task<std::vector<trading::TradeRecord>> get_all_offers(
      std::int64_t start = 0, std::int64_t end = 50, std::optional<std::string> sort_key = std::nullopt,
      bool reverse = false, bool file_contents = false, bool exclude_my_offers = false,
      bool exclude_taken_offers = false, bool include_completed = false) const;
  async::Task<void> cancel_offer(bytes32 trade_id, std::uint64_t fee = 0, bool secure = true) const;

  // ---- plot NFTs ----
  // Launches a plot NFT; the launch transaction. `backup_host` is not sent.
  async::Task<TransactionRecord> create_new_pool_wallet(
      std::optional<bytes32> target_puzzlehash, std::string pool_url, std::uint32_t relative_lock_height,
      std::string backup_host, std::string mode, std::string state, std::uint64_t fee,
      std::optional<std::uint64_t> p2_singleton_delay_time = std::nullopt,
      std::optional<bytes32> p2_singleton_delayed_ph = std::nullopt) const;
  // The replies through parse_result_transactions.
  async::Task<Json> pw_self_pool(std::uint32_t wallet_id, std::uint64_t fee) const;
  async::Task<Json> pw_join_pool(std::uint32_t wallet_id, bytes32 target_puzzlehash, std::string pool_url,
                                 std::uint32_t relative_lock_height, std::uint64_t fee) const;
  async::Task<AbsorbedRewards> pw_absorb_rewards(std::uint32_t wallet_id, std::uint64_t fee = 0,
                                                 std::optional<std::int64_t> max_spends_in_tx = std::nullopt) const;
  // The state and the unconfirmed transactions.
  async::Task<std::pair<pools::PoolWalletInfo, std::vector<TransactionRecord>>> pw_status(
      std::uint32_t wallet_id) const;

  // ---- data-layer stores ----
  // Launches a store: the store's and the standard records, and its
  // launcher id.
  async::Task<std::pair<std::vector<TransactionRecord>, bytes32>> create_new_dl(bytes32 root,
                                                                               std::uint64_t fee = 0) const;
  async::Task<void> dl_track_new(bytes32 launcher_id) const;
  async::Task<void> dl_stop_tracking(bytes32 launcher_id) const;
  async::Task<std::optional<SingletonRecord>> dl_latest_singleton(bytes32 launcher_id,
                                                                  bool only_confirmed = false) const;
  async::Task<std::vector<SingletonRecord>> dl_singletons_by_root(bytes32 launcher_id, bytes32 root) const;
  async::Task<TransactionRecord> dl_update_root(bytes32 launcher_id, bytes32 new_root, std::uint64_t fee = 0) const;
  // New roots by launcher id, spent in one bundle (carried by the first
  // record).
  async::Task<std::vector<TransactionRecord>> dl_update_multiple(std::map<bytes32, bytes32> updates) const;
  // The bounds travel as decimal text.
  async::Task<std::vector<SingletonRecord>> dl_history(bytes32 launcher_id,
                                                       std::optional<std::uint32_t> min_generation = std::nullopt,
                                                       std::optional<std::uint32_t> max_generation = std::nullopt,
                                                       std::optional<std::uint32_t> num_results = std::nullopt) const;
  async::Task<std::vector<SingletonRecord>> dl_owned_singletons() const;
  async::Task<std::vector<Mirror>> dl_get_mirrors(bytes32 launcher_id) const;
  // The URLs travel as UTF-8 text.
  async::Task<std::vector<TransactionRecord>> dl_new_mirror(bytes32 launcher_id, std::uint64_t amount,
                                                            std::vector<Bytes> urls, std::uint64_t fee = 0) const;
  async::Task<std::vector<TransactionRecord>> dl_delete_mirror(bytes32 coin_id, std::uint64_t fee = 0) const;

  // ---- credentials ----
  // Mints a credential of the identity `did_id` (a launcher id) for
  // `target_puzzle_hash` (else one the wallet chooses); both travel as
  // "rpc" addresses. The expected record and the transactions.
  async::Task<std::pair<VCRecord, std::vector<TransactionRecord>>> vc_mint(
      bytes32 did_id, std::optional<bytes32> target_puzzle_hash = std::nullopt, std::uint64_t fee = 0) const;
  async::Task<std::optional<VCRecord>> vc_get(bytes32 vc_id) const;
  // A page of stored credentials and the proof sets of their proof hashes
  // (hex without "0x" to an object of texts, or null).
  async::Task<std::pair<std::vector<VCRecord>, Json>> vc_get_list(std::uint32_t start = 0,
                                                                  std::uint32_t count = 50) const;
  async::Task<std::vector<TransactionRecord>> vc_spend(bytes32 vc_id,
                                                       std::optional<bytes32> new_puzhash = std::nullopt,
                                                       std::optional<bytes32> new_proof_hash = std::nullopt,
                                                       std::optional<bytes32> provider_inner_puzhash = std::nullopt,
                                                       std::uint64_t fee = 0,
                                                       std::optional<bool> reuse_puzhash = std::nullopt) const;
  async::Task<void> vc_add_proofs(std::map<std::string, std::string> proofs) const;
  async::Task<std::map<std::string, std::string>> vc_get_proofs_for_root(bytes32 root) const;
  async::Task<std::vector<TransactionRecord>> vc_revoke(bytes32 vc_parent_id, std::uint64_t fee = 0,
                                                        std::optional<bool> reuse_puzhash = std::nullopt) const;

  // ---- identities ----
  async::Task<Json> create_new_did_wallet(std::uint64_t amount, std::uint64_t fee = 0,
                                          std::string name = "DID Wallet", std::vector<std::string> backup_ids = {},
                                          std::uint64_t required_num = 0) const;
  // The recovering wallet from the identity's backup text.
  async::Task<Json> create_new_did_wallet_from_recovery(std::string backup_data) const;
  async::Task<Json> get_did_id(std::uint32_t wallet_id) const;
  async::Task<Json> get_did_info(std::string coin_id, bool latest = true) const;
  async::Task<Json> get_did_recovery_list(std::uint32_t wallet_id) const;
  async::Task<Json> update_did_recovery_list(std::uint32_t wallet_id, std::vector<std::string> recovery_list,
                                             std::uint64_t num_verification,
                                             std::optional<bool> reuse_puzhash = std::nullopt) const;
  async::Task<Json> update_did_metadata(std::uint32_t wallet_id, Json metadata, std::uint64_t fee = 0,
                                        std::optional<bool> reuse_puzhash = std::nullopt) const;
  async::Task<Json> get_did_metadata(std::uint32_t wallet_id) const;
  async::Task<Json> did_set_wallet_name(std::uint32_t wallet_id, std::string name) const;
  async::Task<Json> did_get_wallet_name(std::uint32_t wallet_id) const;
  // The reply carries the backup text under `backup_data`.
  async::Task<Json> create_did_backup_file(std::uint32_t wallet_id) const;
  // The reply carries the attestation text under `attest_data`.
  async::Task<Json> did_create_attest(std::uint32_t wallet_id, std::string coin_name, std::string pubkey,
                                      std::string puzhash) const;
  async::Task<Json> did_recovery_spend(std::uint32_t wallet_id, std::vector<std::string> attest_data) const;
  async::Task<Json> did_transfer_did(std::uint32_t wallet_id, std::string address, std::uint64_t fee,
                                     bool with_recovery, std::optional<bool> reuse_puzhash = std::nullopt) const;
  async::Task<Json> did_message_spend(std::uint32_t wallet_id, std::vector<Bytes> coin_announcements = {},
                                      std::vector<Bytes> puzzle_announcements = {}) const;
  async::Task<Json> find_lost_did(std::string coin_id, std::optional<std::string> recovery_list_hash = std::nullopt,
                                  std::optional<Json> metadata = std::nullopt,
                                  std::optional<std::uint64_t> num_verification = std::nullopt) const;

  // ---- NFTs ----
  async::Task<Json> create_new_nft_wallet(std::optional<std::string> did_id,
                                          std::optional<std::string> name = std::nullopt) const;
  async::Task<Json> mint_nft(std::uint32_t wallet_id, NftMintArgs mint) const;
  async::Task<Json> add_uri_to_nft(std::uint32_t wallet_id, std::string nft_coin_id, std::string key, std::string uri,
                                   std::uint64_t fee = 0, std::optional<bool> reuse_puzhash = std::nullopt) const;
  async::Task<Json> get_nft_info(std::string coin_id, bool latest = true) const;
  async::Task<Json> transfer_nft(std::uint32_t wallet_id, std::string nft_coin_id, std::string target_address,
                                 std::uint64_t fee = 0, std::optional<bool> reuse_puzhash = std::nullopt) const;
  async::Task<Json> count_nfts(std::optional<std::uint32_t> wallet_id = std::nullopt) const;
  // A page of 100,000 unless `num` says otherwise.
  async::Task<Json> list_nfts(std::optional<std::uint32_t> wallet_id, std::optional<std::uint32_t> start_index = std::nullopt,
                              std::optional<std::uint32_t> num = std::nullopt) const;
  // `did_id` none: the NFT's owner identity is cleared.
  async::Task<Json> set_nft_did(std::uint32_t wallet_id, std::optional<std::string> did_id, std::string nft_coin_id,
                                std::uint64_t fee = 0, std::optional<bool> reuse_puzhash = std::nullopt) const;
  async::Task<Json> get_nft_wallet_did(std::uint32_t wallet_id) const;
  // The signed bundle, not pushed, and the minted NFT ids.
  async::Task<Json> nft_mint_bulk(std::uint32_t wallet_id, NftBulkMintArgs bulk) const;
  // Royalty assets as asset -> (royalty address, percentage); fungible
  // assets as asset -> amount. The reply without `success`.
  async::Task<Json> nft_calculate_royalties(
      std::vector<std::pair<std::string, std::pair<std::string, std::uint16_t>>> royalty_assets,
      std::vector<std::pair<std::string, std::int64_t>> fungible_assets) const;
};

}  // namespace morv::wallet
