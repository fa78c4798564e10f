/*
 * Turns typed C++ calls into JSON requests to a wallet service and turns the replies back into
 * typed results. A static table describes each request: the method name, the route, the accepted
 * keys with their fallbacks, and the reply member to hand back. The wallet methods collect their
 * arguments as a JSON object and pass it with the table name to call(), which builds the request
 * body from the table entry, awaits fetch() and picks out the member. The methods then convert
 * that JSON into records, coins, hashes or numbers, or pass it on as it is. Table and methods must
 * agree on names and keys, since only a lookup at run time ties them together.
 */
#include "morv/rpc/wallet/wallet_rpc_client.hpp"

#include <stdexcept>

#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/utf8.hpp"

namespace morv::wallet {

namespace {

using D = WalletRpcClient::Descriptor;
// A default-constructed Json, which call() recognises by is_null() on the fallback. It has to stay
// null: with a real value in it, each key marked with it would be sent even when the caller left
// it out.
const Json kOnlyWhenGiven;

// The methods' request shapes. A key with a null fallback is sent only when
// the method was given it.
const std::vector<D>& table() {
  // Each entry holds the method name, the route, the accepted keys and the reply member to return,
  // where "" means the whole reply. Method and route may differ: get_sync_status and get_synced
  // share one route and read "syncing" and "synced" from it, and six methods share
  // create_new_wallet, told apart by fixed fallbacks such as wallet_type. For an entry that lists
  // keys, an argument missing from the list is dropped without an error, so a new parameter has to
  // be added both here and in its method.
  static const std::vector<D> t = {
      {"log_in", "log_in", {{"fingerprint", kOnlyWhenGiven}, {"type", Json("start")}}, ""},
      {"get_logged_in_fingerprint", "get_logged_in_fingerprint", {}, "fingerprint"},
      {"get_public_keys", "get_public_keys", {}, "public_key_fingerprints"},
      {"get_private_key", "get_private_key", {{"fingerprint", kOnlyWhenGiven}}, "private_key"},
      {"generate_mnemonic", "generate_mnemonic", {}, "mnemonic"},
      {"add_key", "add_key", {{"mnemonic", kOnlyWhenGiven}, {"type", Json("new_wallet")}}, ""},
      {"delete_key", "delete_key", {{"fingerprint", kOnlyWhenGiven}}, ""},
      {"check_delete_key", "check_delete_key", {{"fingerprint", kOnlyWhenGiven}, {"max_ph_to_search", Json(100)}}, ""},
      {"delete_all_keys", "delete_all_keys", {}, ""},
      {"get_sync_status", "get_sync_status", {}, "syncing"},
      {"get_synced", "get_sync_status", {}, "synced"},
      {"get_height_info", "get_height_info", {}, "height"},
      {"push_tx", "push_tx", {{"spend_bundle", kOnlyWhenGiven}}, ""},
      {"push_transactions", "push_transactions", {{"transactions", kOnlyWhenGiven}}, ""},
      {"farm_block", "farm_block", {{"address", kOnlyWhenGiven}}, ""},
      {"get_timestamp_for_height", "get_timestamp_for_height", {{"height", kOnlyWhenGiven}}, "timestamp"},
      {"set_auto_claim", "set_auto_claim",
       {{"enabled", kOnlyWhenGiven}, {"tx_fee", kOnlyWhenGiven}, {"min_amount", kOnlyWhenGiven},
        {"batch_size", kOnlyWhenGiven}},
       ""},
      {"get_auto_claim", "get_auto_claim", {}, ""},
      {"get_network_info", "get_network_info", {}, ""},
      {"get_wallets", "get_wallets", {{"type", kOnlyWhenGiven}}, "wallets"},
      {"get_wallet_balance", "get_wallet_balance", {{"wallet_id", kOnlyWhenGiven}}, "wallet_balance"},
      {"get_wallet_balances", "get_wallet_balances", {{"wallet_ids", kOnlyWhenGiven}}, "wallet_balances"},
      {"get_transaction", "get_transaction", {{"wallet_id", kOnlyWhenGiven}, {"transaction_id", kOnlyWhenGiven}},
       "transaction"},
      {"get_transactions", "get_transactions",
       {{"wallet_id", kOnlyWhenGiven}, {"start", kOnlyWhenGiven}, {"end", kOnlyWhenGiven},
        {"sort_key", kOnlyWhenGiven}, {"reverse", Json(false)}, {"to_address", kOnlyWhenGiven},
        {"type_filter", kOnlyWhenGiven}, {"confirmed", kOnlyWhenGiven}},
       "transactions"},
      {"get_transaction_count", "get_transaction_count",
       {{"wallet_id", kOnlyWhenGiven}, {"type_filter", kOnlyWhenGiven}, {"confirmed", kOnlyWhenGiven}},
       "count"},
      {"get_next_address", "get_next_address", {{"wallet_id", kOnlyWhenGiven}, {"new_address", Json(false)}},
       "address"},
      {"send_transaction", "send_transaction",
       {{"wallet_id", kOnlyWhenGiven}, {"amount", kOnlyWhenGiven}, {"address", kOnlyWhenGiven}, {"fee", Json(0)},
        {"memos", kOnlyWhenGiven}, {"min_coin_amount", Json(0)}, {"max_coin_amount", Json(0)},
        {"exclude_coin_amounts", kOnlyWhenGiven}, {"exclude_coin_ids", kOnlyWhenGiven},
        {"puzzle_decorator", kOnlyWhenGiven}, {"reuse_puzhash", kOnlyWhenGiven}},
       "transaction"},
      {"send_transaction_multi", "send_transaction_multi",
       {{"wallet_id", kOnlyWhenGiven}, {"additions", kOnlyWhenGiven}, {"fee", Json(0)}, {"coins", kOnlyWhenGiven}},
       "transaction"},
      {"delete_unconfirmed_transactions", "delete_unconfirmed_transactions", {{"wallet_id", kOnlyWhenGiven}}, ""},
      {"get_current_derivation_index", "get_current_derivation_index", {}, "index"},
      {"extend_derivation_index", "extend_derivation_index", {{"index", kOnlyWhenGiven}}, "index"},
      {"get_farmed_amount", "get_farmed_amount", {}, ""},
      {"create_signed_transactions", "create_signed_transaction",
       {{"additions", kOnlyWhenGiven}, {"fee", Json(0)}, {"min_coin_amount", Json(0)}, {"max_coin_amount", Json(0)},
        {"exclude_coin_amounts", kOnlyWhenGiven}, {"coin_announcements", kOnlyWhenGiven},
        {"puzzle_announcements", kOnlyWhenGiven}, {"coins", kOnlyWhenGiven}, {"exclude_coins", kOnlyWhenGiven},
        {"wallet_id", kOnlyWhenGiven}},
       "signed_txs"},
      {"select_coins", "select_coins",
       {{"amount", kOnlyWhenGiven}, {"wallet_id", kOnlyWhenGiven}, {"min_coin_amount", Json(0)},
        {"max_coin_amount", Json(0)}, {"excluded_coins", Json(JsonArray{})},
        {"excluded_coin_amounts", kOnlyWhenGiven}},
       "coins"},
      {"get_spendable_coins", "get_spendable_coins",
       {{"wallet_id", kOnlyWhenGiven}, {"min_coin_amount", Json(0)}, {"max_coin_amount", Json(0)},
        {"excluded_coins", Json(JsonArray{})}, {"excluded_coin_amounts", kOnlyWhenGiven},
        {"excluded_coin_ids", kOnlyWhenGiven}},
       ""},
      {"get_coin_records_by_names", "get_coin_records_by_names",
       {{"names", kOnlyWhenGiven}, {"include_spent_coins", Json(true)}, {"start_height", kOnlyWhenGiven},
        {"end_height", kOnlyWhenGiven}},
       "coin_records"},
      {"get_coin_records", "get_coin_records", {}, ""},
      {"get_transaction_memo", "get_transaction_memo", {{"transaction_id", kOnlyWhenGiven}}, ""},
      {"get_notifications", "get_notifications",
       {{"ids", kOnlyWhenGiven}, {"start", kOnlyWhenGiven}, {"end", kOnlyWhenGiven}},
       ""},
      {"delete_notifications", "delete_notifications", {{"ids", kOnlyWhenGiven}}, ""},
      {"send_notification", "send_notification",
       {{"target", kOnlyWhenGiven}, {"message", kOnlyWhenGiven}, {"amount", kOnlyWhenGiven}, {"fee", Json(0)}},
       "tx"},
      {"sign_message_by_address", "sign_message_by_address",
       {{"address", kOnlyWhenGiven}, {"message", kOnlyWhenGiven}, {"is_hex", Json(false)}},
       ""},
      {"verify_signature", "verify_signature",
       {{"message", kOnlyWhenGiven}, {"pubkey", kOnlyWhenGiven}, {"signature", kOnlyWhenGiven},
        {"signing_mode", kOnlyWhenGiven}, {"address", kOnlyWhenGiven}, {"is_hex", kOnlyWhenGiven}},
       ""},
      {"sign_message_by_id", "sign_message_by_id", {{"id", kOnlyWhenGiven}, {"message", kOnlyWhenGiven}}, ""},
      {"spend_clawback_coins", "spend_clawback_coins", {{"coin_ids", kOnlyWhenGiven}, {"fee", Json(0)}}, ""},
      {"create_new_tuxa_and_wallet", "create_new_wallet",
       {{"wallet_type", Json("tuxa_wallet")}, {"mode", Json("new")}, {"amount", kOnlyWhenGiven}},
       ""},
      {"create_wallet_for_existing_tuxa", "create_new_wallet",
       {{"wallet_type", Json("tuxa_wallet")}, {"asset_id", kOnlyWhenGiven}, {"mode", Json("existing")}},
       ""},
      {"get_tuxa_asset_id", "tuxa_get_asset_id", {{"wallet_id", kOnlyWhenGiven}}, "asset_id"},
      {"get_stray_tuxas", "get_stray_tuxas", {}, "stray_tuxas"},
      {"tuxa_asset_id_to_name", "tuxa_asset_id_to_name", {{"asset_id", kOnlyWhenGiven}}, ""},
      {"get_tuxa_name", "tuxa_get_name", {{"wallet_id", kOnlyWhenGiven}}, "name"},
      {"set_tuxa_name", "tuxa_set_name", {{"wallet_id", kOnlyWhenGiven}, {"name", kOnlyWhenGiven}}, ""},
      {"tuxa_spend", "tuxa_spend",
       {{"wallet_id", kOnlyWhenGiven}, {"fee", Json(0)}, {"memos", Json(JsonArray{})}, {"min_coin_amount", Json(0)},
        {"max_coin_amount", Json(0)}, {"exclude_coin_amounts", kOnlyWhenGiven}, {"exclude_coin_ids", kOnlyWhenGiven},
        {"reuse_puzhash", kOnlyWhenGiven}, {"amount", kOnlyWhenGiven}, {"inner_address", kOnlyWhenGiven},
        {"additions", kOnlyWhenGiven}, {"coins", kOnlyWhenGiven}, {"extra_delta", kOnlyWhenGiven},
        {"tail_reveal", kOnlyWhenGiven}, {"tail_solution", kOnlyWhenGiven}},
       "transaction"},
      {"create_offer_for_ids", "create_offer_for_ids",
       {{"offer", kOnlyWhenGiven}, {"validate_only", Json(false)}, {"fee", Json(0)}, {"min_coin_amount", Json(0)},
        {"max_coin_amount", Json(0)}, {"reuse_puzhash", kOnlyWhenGiven}, {"driver_dict", kOnlyWhenGiven},
        {"solver", kOnlyWhenGiven}},
       ""},
      {"get_offer_summary", "get_offer_summary", {{"offer", kOnlyWhenGiven}, {"advanced", Json(false)}}, ""},
      {"check_offer_validity", "check_offer_validity", {{"offer", kOnlyWhenGiven}}, ""},
      {"take_offer", "take_offer",
       {{"offer", kOnlyWhenGiven}, {"fee", Json(0)}, {"min_coin_amount", Json(0)}, {"reuse_puzhash", kOnlyWhenGiven},
        {"solver", kOnlyWhenGiven}},
       "trade_record"},
      {"get_offer", "get_offer", {{"trade_id", kOnlyWhenGiven}, {"file_contents", Json(false)}}, ""},
      {"get_all_offers", "get_all_offers",
       {{"start", Json(0)}, {"end", Json(50)}, {"sort_key", kOnlyWhenGiven}, {"reverse", Json(false)},
        {"file_contents", Json(false)}, {"exclude_my_offers", Json(false)}, {"exclude_taken_offers", Json(false)},
        {"include_completed", Json(false)}},
       ""},
      {"cancel_offer", "cancel_offer", {{"trade_id", kOnlyWhenGiven}, {"secure", Json(true)}, {"fee", Json(0)}}, ""},
      {"create_new_pool_wallet", "create_new_wallet",
       {{"wallet_type", Json("pool_wallet")}, {"mode", kOnlyWhenGiven}, {"initial_target_state", kOnlyWhenGiven},
        {"fee", kOnlyWhenGiven}, {"p2_singleton_delay_time", kOnlyWhenGiven},
        {"p2_singleton_delayed_ph", kOnlyWhenGiven}},
       "transaction"},
      {"pw_self_pool", "pw_self_pool", {{"wallet_id", kOnlyWhenGiven}, {"fee", kOnlyWhenGiven}}, ""},
      {"pw_join_pool", "pw_join_pool",
       {{"wallet_id", kOnlyWhenGiven}, {"target_puzzlehash", kOnlyWhenGiven}, {"relative_lock_height", kOnlyWhenGiven},
        {"pool_url", kOnlyWhenGiven}, {"fee", kOnlyWhenGiven}},
       ""},
      {"pw_absorb_rewards", "pw_absorb_rewards",
       {{"wallet_id", kOnlyWhenGiven}, {"fee", Json(0)}, {"max_spends_in_tx", kOnlyWhenGiven}},
       ""},
      {"pw_status", "pw_status", {{"wallet_id", kOnlyWhenGiven}}, ""},
      {"create_new_dl", "create_new_dl", {{"root", kOnlyWhenGiven}, {"fee", Json(0)}}, ""},
      {"dl_track_new", "dl_track_new", {{"launcher_id", kOnlyWhenGiven}}, ""},
      {"dl_stop_tracking", "dl_stop_tracking", {{"launcher_id", kOnlyWhenGiven}}, ""},
      {"dl_latest_singleton", "dl_latest_singleton",
       {{"launcher_id", kOnlyWhenGiven}, {"only_confirmed", Json(false)}},
       "singleton"},
      {"dl_singletons_by_root", "dl_singletons_by_root", {{"launcher_id", kOnlyWhenGiven}, {"root", kOnlyWhenGiven}},
       "singletons"},
      {"dl_update_root", "dl_update_root",
       {{"launcher_id", kOnlyWhenGiven}, {"new_root", kOnlyWhenGiven}, {"fee", Json(0)}},
       "tx_record"},
      {"dl_update_multiple", "dl_update_multiple", {{"updates", kOnlyWhenGiven}}, "tx_records"},
      {"dl_history", "dl_history",
       {{"launcher_id", kOnlyWhenGiven}, {"min_generation", kOnlyWhenGiven}, {"max_generation", kOnlyWhenGiven},
        {"num_results", kOnlyWhenGiven}},
       "history"},
      {"dl_owned_singletons", "dl_owned_singletons", {}, "singletons"},
      {"dl_get_mirrors", "dl_get_mirrors", {{"launcher_id", kOnlyWhenGiven}}, "mirrors"},
      {"dl_new_mirror", "dl_new_mirror",
       {{"launcher_id", kOnlyWhenGiven}, {"amount", kOnlyWhenGiven}, {"urls", kOnlyWhenGiven}, {"fee", Json(0)}},
       "transactions"},
      {"dl_delete_mirror", "dl_delete_mirror", {{"coin_id", kOnlyWhenGiven}, {"fee", Json(0)}}, "transactions"},
      {"vc_mint", "vc_mint", {{"did_id", kOnlyWhenGiven}, {"target_address", kOnlyWhenGiven}, {"fee", Json(0)}}, ""},
      {"vc_get", "vc_get", {{"vc_id", kOnlyWhenGiven}}, "vc_record"},
      {"vc_get_list", "vc_get_list", {{"start", Json(0)}, {"count", Json(50)}}, ""},
      {"vc_spend", "vc_spend",
       {{"vc_id", kOnlyWhenGiven}, {"new_puzhash", kOnlyWhenGiven}, {"new_proof_hash", kOnlyWhenGiven},
        {"provider_inner_puzhash", kOnlyWhenGiven}, {"fee", Json(0)}, {"reuse_puzhash", kOnlyWhenGiven}},
       "transactions"},
      {"vc_add_proofs", "vc_add_proofs", {{"proofs", kOnlyWhenGiven}}, ""},
      {"vc_get_proofs_for_root", "vc_get_proofs_for_root", {{"root", kOnlyWhenGiven}}, "proofs"},
      {"vc_revoke", "vc_revoke", {{"vc_parent_id", kOnlyWhenGiven}, {"fee", Json(0)}, {"reuse_puzhash", kOnlyWhenGiven}},
       "transactions"},
      {"create_new_did_wallet", "create_new_wallet",
       {{"wallet_type", Json("did_wallet")}, {"did_type", Json("new")}, {"backup_dids", Json(JsonArray{})},
        {"num_of_backup_ids_needed", Json(0)}, {"amount", kOnlyWhenGiven}, {"fee", Json(0)},
        {"wallet_name", Json("DID Wallet")}},
       ""},
      {"create_new_did_wallet_from_recovery", "create_new_wallet",
       {{"wallet_type", Json("did_wallet")}, {"did_type", Json("recovery")}, {"backup_data", kOnlyWhenGiven}},
       ""},
      {"get_did_id", "did_get_did", {{"wallet_id", kOnlyWhenGiven}}, ""},
      {"get_did_info", "did_get_info", {{"coin_id", kOnlyWhenGiven}, {"latest", Json(true)}}, ""},
      {"get_did_recovery_list", "did_get_recovery_list", {{"wallet_id", kOnlyWhenGiven}}, ""},
      {"update_did_recovery_list", "did_update_recovery_ids",
       {{"wallet_id", kOnlyWhenGiven}, {"new_list", kOnlyWhenGiven}, {"num_verifications_required", kOnlyWhenGiven},
        {"reuse_puzhash", kOnlyWhenGiven}},
       ""},
      {"update_did_metadata", "did_update_metadata",
       {{"wallet_id", kOnlyWhenGiven}, {"metadata", kOnlyWhenGiven}, {"fee", Json(0)},
        {"reuse_puzhash", kOnlyWhenGiven}},
       ""},
      {"get_did_metadata", "did_get_metadata", {{"wallet_id", kOnlyWhenGiven}}, ""},
      {"did_set_wallet_name", "did_set_wallet_name", {{"wallet_id", kOnlyWhenGiven}, {"name", kOnlyWhenGiven}}, ""},
      {"did_get_wallet_name", "did_get_wallet_name", {{"wallet_id", kOnlyWhenGiven}}, ""},
      {"create_did_backup_file", "did_create_backup_file", {{"wallet_id", kOnlyWhenGiven}}, ""},
      {"did_create_attest", "did_create_attest",
       {{"wallet_id", kOnlyWhenGiven}, {"coin_name", kOnlyWhenGiven}, {"pubkey", kOnlyWhenGiven},
        {"puzhash", kOnlyWhenGiven}},
       ""},
      {"did_recovery_spend", "did_recovery_spend", {{"wallet_id", kOnlyWhenGiven}, {"attest_data", kOnlyWhenGiven}},
       ""},
      {"did_transfer_did", "did_transfer_did",
       {{"wallet_id", kOnlyWhenGiven}, {"inner_address", kOnlyWhenGiven}, {"fee", Json(0)},
        {"with_recovery_info", Json(true)}, {"reuse_puzhash", kOnlyWhenGiven}},
       ""},
      {"did_message_spend", "did_message_spend",
       {{"wallet_id", kOnlyWhenGiven}, {"coin_announcements", Json(JsonArray{})},
        {"puzzle_announcements", Json(JsonArray{})}},
       ""},
      {"find_lost_did", "did_find_lost_did",
       {{"coin_id", kOnlyWhenGiven}, {"recovery_list_hash", kOnlyWhenGiven}, {"metadata", kOnlyWhenGiven},
        {"num_verification", kOnlyWhenGiven}},
       ""},
      {"create_new_nft_wallet", "create_new_wallet",
       {{"wallet_type", Json("nft_wallet")}, {"did_id", kOnlyWhenGiven}, {"name", kOnlyWhenGiven}},
       ""},
      {"mint_nft", "nft_mint_nft",
       {{"wallet_id", kOnlyWhenGiven}, {"royalty_address", kOnlyWhenGiven}, {"target_address", kOnlyWhenGiven},
        {"hash", kOnlyWhenGiven}, {"uris", kOnlyWhenGiven}, {"meta_hash", Json("")},
        {"meta_uris", Json(JsonArray{})}, {"license_hash", Json("")}, {"license_uris", Json(JsonArray{})},
        {"edition_total", Json(1)}, {"edition_number", Json(1)}, {"fee", Json(0)},
        {"royalty_percentage", Json(0)}, {"did_id", kOnlyWhenGiven}, {"reuse_puzhash", kOnlyWhenGiven}},
       ""},
      {"add_uri_to_nft", "nft_add_uri",
       {{"wallet_id", kOnlyWhenGiven}, {"nft_coin_id", kOnlyWhenGiven}, {"uri", kOnlyWhenGiven},
        {"key", kOnlyWhenGiven}, {"fee", Json(0)}, {"reuse_puzhash", kOnlyWhenGiven}},
       ""},
      {"get_nft_info", "nft_get_info", {{"coin_id", kOnlyWhenGiven}, {"latest", Json(true)}}, ""},
      {"transfer_nft", "nft_transfer_nft",
       {{"wallet_id", kOnlyWhenGiven}, {"nft_coin_id", kOnlyWhenGiven}, {"target_address", kOnlyWhenGiven},
        {"fee", Json(0)}, {"reuse_puzhash", kOnlyWhenGiven}},
       ""},
      {"count_nfts", "nft_count_nfts", {{"wallet_id", kOnlyWhenGiven}}, ""},
      {"list_nfts", "nft_get_nfts",
       {{"wallet_id", kOnlyWhenGiven}, {"start_index", kOnlyWhenGiven}, {"num", Json(100000)}},
       ""},
      {"set_nft_did", "nft_set_nft_did",
       {{"wallet_id", kOnlyWhenGiven}, {"did_id", kOnlyWhenGiven}, {"nft_coin_id", kOnlyWhenGiven},
        {"fee", Json(0)}, {"reuse_puzhash", kOnlyWhenGiven}},
       ""},
      {"get_nft_wallet_did", "nft_get_wallet_did", {{"wallet_id", kOnlyWhenGiven}}, ""},
      {"nft_mint_bulk", "nft_mint_bulk",
       {{"wallet_id", kOnlyWhenGiven}, {"metadata_list", kOnlyWhenGiven}, {"royalty_percentage", Json(0)},
        {"royalty_address", kOnlyWhenGiven}, {"target_list", kOnlyWhenGiven}, {"mint_number_start", Json(1)},
        {"mint_total", kOnlyWhenGiven}, {"zunt_coins", kOnlyWhenGiven}, {"zunt_change_target", kOnlyWhenGiven},
        {"new_innerpuzhash", kOnlyWhenGiven}, {"new_p2_puzhash", kOnlyWhenGiven}, {"did_coin", kOnlyWhenGiven},
        {"did_lineage_parent", kOnlyWhenGiven}, {"mint_from_did", Json(false)}, {"fee", Json(0)},
        {"reuse_puzhash", kOnlyWhenGiven}},
       ""},
      {"nft_calculate_royalties", "nft_calculate_royalties",
       {{"royalty_assets", Json(JsonArray{})}, {"fungible_assets", Json(JsonArray{})}},
       ""},
  };
  return t;
}

// Keeps the order and any duplicates of the list. An empty list becomes an empty JSON array and
// not null, so call() sends it; callers that want the key left out test for emptiness first, as
// send_transaction does with its excluded ids.
Json hashes(const std::vector<bytes32>& list) {
  JsonArray out;
  for (const bytes32& h : list) out.push_back(Json(h.to_string()));
  return Json(std::move(out));
}

// Sends whole coin objects, in the form their own to_json_dict() gives, and not just coin ids. The
// same form serves for coins to spend and for coins to exclude.
Json coins_json(const std::vector<Coin>& coins) {
  JsonArray out;
  for (const Coin& c : coins) out.push_back(c.to_json_dict());
  return Json(std::move(out));
}

// The amounts reach Json as unsigned 64-bit values, so nothing is narrowed or rounded on the way
// into the array.
Json amounts(const std::vector<std::uint64_t>& list) {
  JsonArray out;
  for (std::uint64_t a : list) out.push_back(Json(a));
  return Json(std::move(out));
}

// Builds one object for each payment, in list order. An addition of amount 5 without memos becomes
// an object with just amount and puzzle_hash; one with two memos gets a memos array of two strings
// as well.
Json additions_json(const std::vector<Addition>& additions) {
  JsonArray out;
  for (const Addition& a : additions) {
    JsonObject o;
    o.append("amount", Json(a.amount));
    o.append("puzzle_hash", Json(a.puzzle_hash.to_string()));
    // An addition without memos has no memos key at all, which is a different request from one
    // that carries an empty array.
    if (!a.memos.empty()) {
      JsonArray memos;
      for (const std::string& m : a.memos) memos.push_back(Json(m));
      o.append("memos", Json(std::move(memos)));
    }
    out.push_back(Json(std::move(o)));
  }
  return Json(std::move(out));
}

// Shared by coin and puzzle announcements, which differ only in the key that names the origin:
// create_signed_transactions passes "coin_id" for the first kind and "puzzle_hash" for the second.
// Message and morph bytes travel as hex text.
Json announcements_json(const std::vector<AnnouncementArg>& list, const char* origin_key) {
  JsonArray out;
  for (const AnnouncementArg& a : list) {
    JsonObject o;
    o.append(origin_key, Json(a.origin.to_string()));
    o.append("message", Json(to_hex(a.message)));
    // The key is present in each object. An announcement without morph bytes gets an empty string
    // here, which is also what a present but empty byte string gives, so the two cases look alike
    // in the request.
    o.append("morph_bytes", Json(a.morph_bytes ? to_hex(*a.morph_bytes) : std::string()));
    out.push_back(Json(std::move(o)));
  }
  return Json(std::move(out));
}

// Names the parser used for replies in the convenience form. The pool wallet methods further down
// call from_json_dict() instead, so check which of the two forms a route answers with before using
// this for a new method.
TransactionRecord convenience_record(const Json& json) { return TransactionRecord::from_json_dict_convenience(json); }

// Expects an array. When the reply lacks the member that the table names, call() returns null, and
// that null goes to as_array() here instead of being read as an empty list of transactions.
std::vector<TransactionRecord> convenience_records(const Json& list) {
  std::vector<TransactionRecord> out;
  for (const Json& item : list.as_array()) out.push_back(convenience_record(item));
  return out;
}

// The arguments of one call, by key.
class Args {
 public:
  // Returns the object itself so that calls can be chained. Setting a key to a null value has the
  // same effect in the end as not setting it, because call() skips null arguments for entries that
  // list their keys.
  Args& set(std::string key, Json value) {
    o_.set(std::move(key), std::move(value));
    return *this;
  }
  // An empty optional leaves the key unset, so that call() goes on to the fallback in the table:
  // list_nfts without num sends 100000. T can be whatever a Json can be built from, including Json
  // itself, as with driver_dict and solver.
  template <class T>
  Args& set_if(std::string key, const std::optional<T>& value) {
    if (value) o_.set(std::move(key), Json(*value));
    return *this;
  }
  // Adds the coin selection settings that several requests have in common. The caller passes the
  // key for the excluded amounts because the routes spell it differently: "exclude_coin_amounts"
  // for sends, "excluded_coin_amounts" for select_coins and get_spendable_coins. Excluded coins
  // and coin ids are not added here; the methods that send them do so themselves.
  Args& selection(const CoinSelectionArgs& s, const char* amounts_key) {
    set("min_coin_amount", Json(s.min_coin_amount));
    set("max_coin_amount", Json(s.max_coin_amount));
    // No exclusions means no key, so the request does not carry an empty list.
    if (!s.excluded_amounts.empty()) set(amounts_key, amounts(s.excluded_amounts));
    // This reaches the service only where the table lists reuse_puzhash. For send_transaction and
    // tuxa_spend it does; for select_coins, get_spendable_coins and create_signed_transactions the
    // key is not listed and call() drops it.
    if (s.reuse_puzhash) set("reuse_puzhash", Json(*s.reuse_puzhash));
    return *this;
  }
  // Moves the collected arguments out, so take() is the last use of an Args object. The methods
  // here call it once, directly in the call to call().
  JsonObject take() { return std::move(o_); }

 private:
  JsonObject o_;
};

}  // namespace

// Passes the transactions of a pool reply through TransactionRecord and writes them back as JSON,
// so that callers get them in the form to_json_dict() produces, while the other members stay as
// they were. It takes the reply by value and changes that copy, which is why callers move theirs
// in.
Json parse_result_transactions(Json reply) {
  JsonObject& o = reply.as_object();
  for (const char* key : {"transaction", "fee_transaction"}) {
    Json* tx = o.find(key);
    // A transaction that is missing or null is left as it is, so a reply without a fee transaction
    // passes through unchanged. The pointer refers into the reply, so the assignment replaces the
    // member in place.
    if (tx != nullptr && !tx->is_null()) *tx = TransactionRecord::from_json_dict(*tx).to_json_dict();
  }
  return reply;
}

// The span refers to the static table, which is built on first use and not changed afterwards, so
// it stays valid while the program runs.
std::span<const WalletRpcClient::Descriptor> WalletRpcClient::descriptors() { return table(); }

// Searches the table from the top and returns the first entry with exactly this name. It is
// searched by method name and not by route, since a route such as create_new_wallet occurs in
// several entries. The reference points into the static table and may be kept.
const WalletRpcClient::Descriptor& WalletRpcClient::descriptor(std::string_view method) {
  for (const Descriptor& d : table())
    if (d.method == method) return d;
  // Reached when a name in a method and its table entry do not match. The compiler cannot notice
  // this, so a misspelled name shows up only when the method is run.
  throw std::invalid_argument("no wallet RPC method " + std::string(method));
}

// Carries out one request by its table name; the wallet methods go through it. It takes the
// argument object by value, so the coroutine owns it for as long as it runs. The result is the
// whole reply or one member of it, depending on the entry, and errors raised while fetching pass
// through to the awaiting method.
async::Task<Json> WalletRpcClient::call(std::string_view method, JsonObject given) const {
  const Descriptor& d = descriptor(method);
  JsonObject request;
  // An entry without keys does no filtering and sends the arguments exactly as given.
  // get_coin_records relies on this, as its query fields are not listed in the table; for the
  // other entries of this kind the methods pass an empty object. Listing even one key for such an
  // entry would turn filtering on and drop the rest.
  if (d.keys.empty()) {
    request = std::move(given);
  } else {
    // The loop runs over the table's keys and not over the given ones, so the request follows the
    // table's order and unlisted arguments never get in.
    for (const Key& key : d.keys) {
      // A given value wins over the fallback unless it is null. False, 0 and empty arrays are not
      // null and are sent as they are: cancel_offer with secure set to false sends false, although
      // the fallback is true. Only top-level values are tested, so a null inside a nested object
      // survives.
      const Json* value = given.find(key.name);
      if (value != nullptr && !value->is_null()) {
        request.append(std::string(key.name), *value);
      } else if (!key.fallback.is_null()) {
        request.append(std::string(key.name), key.fallback);
      }
    }
  }
  // The request is complete by now and moved into the call. This is the one place where these
  // methods leave the process, so an exception thrown earlier means that nothing was sent.
  Json reply = co_await fetch(std::string(d.route), Json(std::move(request)));
  // Entries with an empty read_back give the caller the full reply object, for methods that read
  // several members from it or return it untouched.
  if (d.read_back.empty()) co_return reply;
  const Json* member = reply.find(d.read_back);
  // A missing member becomes null instead of an error. Methods for which absence is a normal
  // answer test for null, such as vc_get and dl_latest_singleton; the others go straight to a
  // conversion such as as_array() or as_string().
  co_return member == nullptr ? Json(nullptr) : *member;
}

// Sends only the fingerprint; the type "start" comes from the fallback in the table.
async::Task<Json> WalletRpcClient::log_in(std::uint32_t fingerprint) const {
  Args a;
  a.set("fingerprint", Json(fingerprint));
  // A refused login is not thrown to the caller. The response carried by the error is returned in
  // place of the normal reply, so callers have to look into the returned JSON to tell success from
  // refusal. Exceptions of other types still pass through.
  try {
    co_return co_await call("log_in", a.take());
  } catch (const rpc::RpcCallError& e) {
    co_return e.response();
  }
}

async::Task<std::optional<std::uint32_t>> WalletRpcClient::get_logged_in_fingerprint() const {
  const Json fp = co_await call("get_logged_in_fingerprint", {});
  // Null stands for a reply without a fingerprint, whether the member was null or missing, and
  // becomes an empty optional instead of a failed number conversion.
  if (fp.is_null()) co_return std::nullopt;
  co_return fp.as_int<uint32>().value();
}

// If the member is missing or is not an array, the result is an empty list. Callers therefore
// cannot tell a service without keys from a reply without the list.
async::Task<std::vector<std::uint32_t>> WalletRpcClient::get_public_keys() const {
  const Json list = co_await call("get_public_keys", {});
  std::vector<std::uint32_t> out;
  if (list.is_array())
    for (const Json& fp : list.as_array()) out.push_back(fp.as_int<uint32>().value());
  co_return out;
}

async::Task<Json> WalletRpcClient::get_private_key(std::uint32_t fingerprint) const {
  Args a;
  a.set("fingerprint", Json(fingerprint));
  co_return co_await call("get_private_key", a.take());
}

// Returns the words in the order of the reply, which matters because the order is part of a
// mnemonic. Unlike get_public_keys, it does not check for an array first, so a missing list is not
// turned into an empty result.
async::Task<std::vector<std::string>> WalletRpcClient::generate_mnemonic() const {
  const Json words = co_await call("generate_mnemonic", {});
  std::vector<std::string> out;
  for (const Json& w : words.as_array()) out.push_back(w.as_string());
  co_return out;
}

// The words are sent as a JSON array and not as one joined string. The type is set on each call,
// so the table's "new_wallet" applies only when call() is used without a type.
async::Task<Json> WalletRpcClient::add_key(std::vector<std::string> mnemonic, std::string type) const {
  JsonArray words;
  for (const std::string& w : mnemonic) words.push_back(Json(w));
  Args a;
  a.set("mnemonic", Json(std::move(words))).set("type", Json(type));
  co_return co_await call("add_key", a.take());
}

async::Task<Json> WalletRpcClient::delete_key(std::uint32_t fingerprint) const {
  Args a;
  a.set("fingerprint", Json(fingerprint));
  co_return co_await call("delete_key", a.take());
}

// The search limit is always sent from the parameter, so the 100 in the table does not come into
// play through this method.
async::Task<Json> WalletRpcClient::check_delete_key(std::uint32_t fingerprint, std::uint32_t max_ph_to_search) const {
  Args a;
  a.set("fingerprint", Json(fingerprint)).set("max_ph_to_search", Json(max_ph_to_search));
  co_return co_await call("check_delete_key", a.take());
}

async::Task<Json> WalletRpcClient::delete_all_keys() const { co_return co_await call("delete_all_keys", {}); }

// Returns the reply's "syncing" member, so true means that syncing is going on and not that it is
// finished. For the finished state use get_synced, which asks the same route but reads "synced".
async::Task<bool> WalletRpcClient::get_sync_status() const {
  const Json reply = co_await call("get_sync_status", {});
  co_return reply.as_bool();
}

async::Task<bool> WalletRpcClient::get_synced() const {
  const Json reply = co_await call("get_synced", {});
  co_return reply.as_bool();
}

async::Task<std::uint32_t> WalletRpcClient::get_height_info() const {
  const Json reply = co_await call("get_height_info", {});
  co_return reply.as_int<uint32>().value();
}

// The bundle goes out as the hex of its serialized bytes, not as a JSON object like the coins
// elsewhere in this client.
async::Task<Json> WalletRpcClient::push_tx(const SpendBundle& bundle) const {
  Args a;
  a.set("spend_bundle", Json(to_hex(bundle.to_bytes())));
  co_return co_await call("push_tx", a.take());
}

async::Task<Json> WalletRpcClient::push_transactions(const std::vector<TransactionRecord>& txs) const {
  JsonArray list;
  // As in push_tx, each record is serialized and sent as hex text. The order of the list is kept,
  // and an empty list is still sent as an empty array.
  for (const TransactionRecord& tx : txs) list.push_back(Json(to_hex(tx.to_bytes())));
  Args a;
  a.set("transactions", Json(std::move(list)));
  co_return co_await call("push_transactions", a.take());
}

async::Task<Json> WalletRpcClient::farm_block(std::string address) const {
  Args a;
  a.set("address", Json(address));
  co_return co_await call("farm_block", a.take());
}

async::Task<std::uint64_t> WalletRpcClient::get_timestamp_for_height(std::uint32_t height) const {
  Args a;
  a.set("height", Json(height));
  const Json reply = co_await call("get_timestamp_for_height", a.take());
  co_return reply.as_int<uint64>().value();
}

// The settings object is used directly as the arguments, but call() lets through only enabled,
// tx_fee, min_amount and batch_size. A differently named or null setting is left out without
// notice. The Json must hold an object.
async::Task<Json> WalletRpcClient::set_auto_claim(Json settings) const {
  co_return co_await call("set_auto_claim", settings.as_object());
}

async::Task<Json> WalletRpcClient::get_auto_claim() const { co_return co_await call("get_auto_claim", {}); }

async::Task<Json> WalletRpcClient::get_network_info() const { co_return co_await call("get_network_info", {}); }

async::Task<Json> WalletRpcClient::get_wallets(std::optional<WalletType> type) const {
  Args a;
  // The cast makes the type go out as a plain JSON number, whatever integer type lies under the
  // enum. Without a type the key is left out.
  if (type) a.set("type", Json(static_cast<int>(enum_value(*type))));
  co_return co_await call("get_wallets", a.take());
}

async::Task<Json> WalletRpcClient::get_wallet_balance(std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  co_return co_await call("get_wallet_balance", a.take());
}

async::Task<Json> WalletRpcClient::get_wallet_balances(std::optional<std::vector<std::uint32_t>> wallet_ids) const {
  Args a;
  // No list and an empty list are different requests: the first leaves wallet_ids out, the second
  // sends an empty array.
  if (wallet_ids) {
    JsonArray ids;
    for (std::uint32_t id : *wallet_ids) ids.push_back(Json(id));
    a.set("wallet_ids", Json(std::move(ids)));
  }
  co_return co_await call("get_wallet_balances", a.take());
}

// The table picks the "transaction" member out of the reply, so what gets parsed here is already
// the record itself.
async::Task<TransactionRecord> WalletRpcClient::get_transaction(std::uint32_t wallet_id, bytes32 transaction_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("transaction_id", Json(transaction_id.to_string()));
  const Json reply = co_await call("get_transaction", a.take());
  co_return convenience_record(reply);
}

// Apart from wallet_id and reverse, the filters are optional and are left out of the request when
// not given. The reply is read as a list of convenience records in the service's order.
async::Task<std::vector<TransactionRecord>> WalletRpcClient::get_transactions(
    std::uint32_t wallet_id, std::optional<std::uint32_t> start, std::optional<std::uint32_t> end,
    std::optional<std::string> sort_key, bool reverse, std::optional<std::string> to_address,
    std::optional<TransactionTypeFilter> type_filter, std::optional<bool> confirmed) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set_if("start", start).set_if("end", end).set_if("sort_key", sort_key);
  a.set("reverse", Json(reverse)).set_if("to_address", to_address).set_if("confirmed", confirmed);
  // The filter is a structured value that supplies its own JSON form, which is why it is set by
  // hand and not through set_if.
  if (type_filter) a.set("type_filter", type_filter->to_json_dict());
  const Json reply = co_await call("get_transactions", a.take());
  co_return convenience_records(reply);
}

// Counts with the same type and confirmation filters that get_transactions takes, but without
// transferring the records.
async::Task<std::int64_t> WalletRpcClient::get_transaction_count(std::uint32_t wallet_id,
                                                                 std::optional<TransactionTypeFilter> type_filter,
                                                                 std::optional<bool> confirmed) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set_if("confirmed", confirmed);
  if (type_filter) a.set("type_filter", type_filter->to_json_dict());
  const Json reply = co_await call("get_transaction_count", a.take());
  co_return reply.as_int<int64>().value();
}

async::Task<std::string> WalletRpcClient::get_next_address(std::uint32_t wallet_id, bool new_address) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("new_address", Json(new_address));
  const Json reply = co_await call("get_next_address", a.take());
  co_return reply.as_string();
}

// Most arguments map directly onto keys, while memos, coin selection and the decorator are added
// only as far as they are given. The reply's "transaction" member becomes the returned record.
async::Task<TransactionRecord> WalletRpcClient::send_transaction(std::uint32_t wallet_id, std::uint64_t amount,
                                                                 std::string address, std::uint64_t fee,
                                                                 std::optional<std::vector<std::string>> memos,
                                                                 CoinSelectionArgs selection,
                                                                 std::optional<Json> puzzle_decorator_override) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("amount", Json(amount)).set("address", Json(address)).set("fee", Json(fee));
  // The test is for presence, not for content: an empty list that was given is sent as an empty
  // array, whereas no list leaves the key out.
  if (memos) {
    JsonArray list;
    for (const std::string& m : *memos) list.push_back(Json(m));
    a.set("memos", Json(std::move(list)));
  }
  a.selection(selection, "exclude_coin_amounts");
  // Ids to exclude are handled apart from selection(), because not all routes that take selection
  // settings accept them.
  if (!selection.excluded_coin_ids.empty()) a.set("exclude_coin_ids", hashes(selection.excluded_coin_ids));
  // The parameter and the key have different names: the override travels as "puzzle_decorator",
  // which is the spelling in the table.
  if (puzzle_decorator_override) a.set("puzzle_decorator", *puzzle_decorator_override);
  const Json reply = co_await call("send_transaction", a.take());
  co_return convenience_record(reply);
}

// Pays several outputs in one request. The fee is a single value beside the list of additions and
// does not belong to one of them.
async::Task<TransactionRecord> WalletRpcClient::send_transaction_multi(std::uint32_t wallet_id,
                                                                       std::vector<Addition> additions,
                                                                       std::vector<Coin> coins,
                                                                       std::uint64_t fee) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("additions", additions_json(additions)).set("fee", Json(fee));
  // Without coins the key is left out, so the request names no particular coins to spend.
  if (!coins.empty()) a.set("coins", coins_json(coins));
  const Json reply = co_await call("send_transaction_multi", a.take());
  co_return convenience_record(reply);
}

// Returns nothing: the reply is thrown away, and a failure shows only as an exception from the
// awaited call.
async::Task<void> WalletRpcClient::delete_unconfirmed_transactions(std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  co_await call("delete_unconfirmed_transactions", a.take());
}

async::Task<std::optional<std::uint32_t>> WalletRpcClient::get_current_derivation_index() const {
  const Json index = co_await call("get_current_derivation_index", {});
  // A missing index is passed on as an empty optional, so callers can tell it from index 0.
  if (index.is_null()) co_return std::nullopt;
  co_return index.as_int<uint32>().value();
}

// Returns the index from the reply and not the argument, so the caller sees the value that the
// service reports.
async::Task<std::uint32_t> WalletRpcClient::extend_derivation_index(std::uint32_t index) const {
  Args a;
  a.set("index", Json(index));
  const Json reply = co_await call("extend_derivation_index", a.take());
  co_return reply.as_int<uint32>().value();
}

async::Task<Json> WalletRpcClient::get_farmed_amount() const { co_return co_await call("get_farmed_amount", {}); }

// The table name is plural but its route is "create_signed_transaction", and the result is read
// from "signed_txs". Optional lists are added only when they have entries, so a plain payment
// sends little more than additions, fee and the coin amount limits.
async::Task<std::vector<TransactionRecord>> WalletRpcClient::create_signed_transactions(
    std::vector<Addition> additions, std::vector<Coin> coins, std::uint64_t fee,
    std::vector<AnnouncementArg> coin_announcements, std::vector<AnnouncementArg> puzzle_announcements,
    CoinSelectionArgs selection, std::optional<std::uint32_t> wallet_id) const {
  Args a;
  a.set("additions", additions_json(additions)).set("fee", Json(fee));
  a.selection(selection, "exclude_coin_amounts");
  // The two kinds of announcements go under separate keys, and each uses its own name for the
  // origin inside the objects. Swapping the names would produce objects that do not match their
  // list.
  if (!coin_announcements.empty()) a.set("coin_announcements", announcements_json(coin_announcements, "coin_id"));
  if (!puzzle_announcements.empty())
    a.set("puzzle_announcements", announcements_json(puzzle_announcements, "puzzle_hash"));
  if (!coins.empty()) a.set("coins", coins_json(coins));
  // Here the coins to exclude are sent as whole coin objects under "exclude_coins". select_coins
  // sends the same list under "excluded_coins", so the spelling must not be carried over from one
  // to the other.
  if (!selection.excluded_coins.empty()) a.set("exclude_coins", coins_json(selection.excluded_coins));
  // Wallet id 0 is treated like a missing one: both leave the key out, while id 3, for example, is
  // sent as 3.
  if (wallet_id && *wallet_id != 0) a.set("wallet_id", Json(*wallet_id));
  const Json reply = co_await call("create_signed_transactions", a.take());
  co_return convenience_records(reply);
}

// A shortcut for callers who expect one transaction. It passes its arguments on to
// create_signed_transactions and returns the first record; further records in the list are not
// reported.
async::Task<TransactionRecord> WalletRpcClient::create_signed_transaction(
    std::vector<Addition> additions, std::vector<Coin> coins, std::uint64_t fee,
    std::vector<AnnouncementArg> coin_announcements, std::vector<AnnouncementArg> puzzle_announcements,
    CoinSelectionArgs selection, std::optional<std::uint32_t> wallet_id) const {
  std::vector<TransactionRecord> txs =
      co_await create_signed_transactions(std::move(additions), std::move(coins), fee, std::move(coin_announcements),
                                          std::move(puzzle_announcements), std::move(selection), wallet_id);
  // front() on an empty vector is undefined behaviour, so an empty answer has to be turned into an
  // exception before the next line.
  if (txs.empty()) throw ValueError("`create_signed_transaction` returned empty list!");
  co_return txs.front();
}

// Asks the service to choose coins for the amount and converts the answer into Coin values. The
// request goes out with the wallet id, the amount limits and the exclusions.
async::Task<std::vector<Coin>> WalletRpcClient::select_coins(std::uint64_t amount, std::uint32_t wallet_id,
                                                             CoinSelectionArgs selection) const {
  Args a;
  a.set("amount", Json(amount)).set("wallet_id", Json(wallet_id));
  a.selection(selection, "excluded_coin_amounts");
  // Set even when there is nothing to exclude. The empty array equals the table's fallback for
  // this key, so the request is the same either way.
  a.set("excluded_coins", coins_json(selection.excluded_coins));
  const Json list = co_await call("select_coins", a.take());
  std::vector<Coin> out;
  for (const Json& c : list.as_array()) out.push_back(Coin::from_json_dict(c));
  co_return out;
}

// Fills three lists from one reply: the confirmed records and unconfirmed removals are coin
// records, while the unconfirmed additions are bare coins. That is why the table has no single
// member to read for this method and call() returns the full reply.
async::Task<SpendableCoins> WalletRpcClient::get_spendable_coins(std::uint32_t wallet_id,
                                                                 CoinSelectionArgs selection) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  a.selection(selection, "excluded_coin_amounts");
  a.set("excluded_coins", coins_json(selection.excluded_coins));
  // Coins can be excluded in two ways here, as whole objects above and by id in this key, which is
  // sent only when there are ids.
  if (!selection.excluded_coin_ids.empty()) a.set("excluded_coin_ids", hashes(selection.excluded_coin_ids));
  const Json reply = co_await call("get_spendable_coins", a.take());
  SpendableCoins out;
  for (const Json& r : reply.at("confirmed_records").as_array()) out.confirmed_records.push_back(CoinRecord::from_json_dict(r));
  for (const Json& r : reply.at("unconfirmed_removals").as_array())
    out.unconfirmed_removals.push_back(CoinRecord::from_json_dict(r));
  for (const Json& c : reply.at("unconfirmed_additions").as_array())
    out.unconfirmed_additions.push_back(Coin::from_json_dict(c));
  co_return out;
}

// The names are sent as hashes in text form, even when the list is empty. The two height bounds
// are independent of each other, and either can be left out.
async::Task<std::vector<CoinRecord>> WalletRpcClient::get_coin_records_by_names(
    std::vector<bytes32> names, bool include_spent_coins, std::optional<std::uint32_t> start_height,
    std::optional<std::uint32_t> end_height) const {
  Args a;
  a.set("names", hashes(names)).set("include_spent_coins", Json(include_spent_coins));
  a.set_if("start_height", start_height).set_if("end_height", end_height);
  const Json list = co_await call("get_coin_records_by_names", a.take());
  std::vector<CoinRecord> out;
  for (const Json& r : list.as_array()) out.push_back(CoinRecord::from_json_dict(r));
  co_return out;
}

// The query object describes its own fields, and since the table lists no keys for this method,
// call() forwards them unfiltered, null fields included. The whole reply is returned.
async::Task<Json> WalletRpcClient::get_coin_records(const GetCoinRecords& query) const {
  co_return co_await call("get_coin_records", query.to_json_dict().as_object());
}

async::Task<Json> WalletRpcClient::get_transaction_memo(bytes32 transaction_id) const {
  Args a;
  a.set("transaction_id", Json(transaction_id.to_string()));
  co_return co_await call("get_transaction_memo", a.take());
}

async::Task<Json> WalletRpcClient::get_notifications(std::optional<std::vector<bytes32>> ids,
                                                     std::optional<std::uint32_t> start,
                                                     std::optional<std::uint32_t> end) const {
  Args a;
  // Without ids the key is absent, while a given but empty list is sent as an empty array; start
  // and end are separate optional limits.
  if (ids) a.set("ids", hashes(*ids));
  a.set_if("start", start).set_if("end", end);
  co_return co_await call("get_notifications", a.take());
}

async::Task<Json> WalletRpcClient::delete_notifications(std::optional<std::vector<bytes32>> ids) const {
  Args a;
  // Keep the difference between no list and an empty list when changing this: only the second puts
  // an ids key into the request. Which notifications are removed is decided by the service from
  // that.
  if (ids) a.set("ids", hashes(*ids));
  co_return co_await call("delete_notifications", a.take());
}

// The message is raw bytes, so it is sent as hex; JSON strings could not hold arbitrary bytes. The
// table reads the record from "tx", not from "transaction" as the sending methods do.
async::Task<TransactionRecord> WalletRpcClient::send_notification(bytes32 target, Bytes message,
                                                                  std::uint64_t amount, std::uint64_t fee) const {
  Args a;
  a.set("target", Json(target.to_string())).set("message", Json(to_hex(message)));
  a.set("amount", Json(amount)).set("fee", Json(fee));
  const Json reply = co_await call("send_notification", a.take());
  co_return convenience_record(reply);
}

// The message is sent exactly as given. With is_hex set, the caller has to supply hex text, as
// nothing is converted or checked here.
async::Task<Json> WalletRpcClient::sign_message_by_address(std::string address, std::string message,
                                                           bool is_hex) const {
  Args a;
  a.set("address", Json(address)).set("message", Json(message)).set("is_hex", Json(is_hex));
  co_return co_await call("sign_message_by_address", a.take());
}

// The signing mode, address and hex flag are sent only when given. In contrast to
// sign_message_by_address, whose is_hex falls back to false, the table has no fallback for is_hex
// here, so a missing flag stays missing in the request.
async::Task<Json> WalletRpcClient::verify_signature(std::string message, std::string pubkey, std::string signature,
                                                    std::optional<std::string> signing_mode,
                                                    std::optional<std::string> address,
                                                    std::optional<bool> is_hex) const {
  Args a;
  a.set("message", Json(message)).set("pubkey", Json(pubkey)).set("signature", Json(signature));
  a.set_if("signing_mode", signing_mode).set_if("address", address).set_if("is_hex", is_hex);
  co_return co_await call("verify_signature", a.take());
}

async::Task<Json> WalletRpcClient::sign_message_by_id(std::string id, std::string message) const {
  Args a;
  a.set("id", Json(id)).set("message", Json(message));
  co_return co_await call("sign_message_by_id", a.take());
}

// ---- clawback ----

async::Task<Json> WalletRpcClient::spend_clawback_coins(std::vector<bytes32> coin_ids, std::uint64_t fee) const {
  // The coin ids are sent as an array of hash texts, together with one fee for the whole request.
  Args a;
  a.set("coin_ids", hashes(coin_ids)).set("fee", Json(fee));
  co_return co_await call("spend_clawback_coins", a.take());
}

// ---- tokens ----

async::Task<Json> WalletRpcClient::create_new_tuxa_and_wallet(std::uint64_t amount) const {
  // Gives only the amount. The wallet type "tuxa_wallet" and the mode "new" come from the
  // fallbacks in the table, and these tell the shared create_new_wallet route what to create.
  Args a;
  a.set("amount", Json(amount));
  co_return co_await call("create_new_tuxa_and_wallet", a.take());
}

// Uses the same route as create_new_tuxa_and_wallet, but the table supplies the mode "existing"
// and the asset id takes the place of the amount.
async::Task<Json> WalletRpcClient::create_wallet_for_existing_tuxa(bytes32 asset_id) const {
  Args a;
  a.set("asset_id", Json(asset_id.to_string()));
  co_return co_await call("create_wallet_for_existing_tuxa", a.take());
}

// The table maps this to the route "tuxa_get_asset_id" and picks out the id, which is parsed from
// hex text back into 32 bytes.
async::Task<bytes32> WalletRpcClient::get_tuxa_asset_id(std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  const Json reply = co_await call("get_tuxa_asset_id", a.take());
  co_return bytes32::from_hexstr(reply.as_string());
}

async::Task<Json> WalletRpcClient::get_stray_tuxas() const { co_return co_await call("get_stray_tuxas", {}); }

// The result has two levels of absence. The outer optional is empty when the service refuses the
// request; the inner one is empty when the asset has a name but the reply gives no wallet id for
// it.
async::Task<std::optional<std::pair<std::optional<std::uint32_t>, std::string>>>
WalletRpcClient::tuxa_asset_id_to_name(bytes32 asset_id) const {
  Args a;
  a.set("asset_id", Json(asset_id.to_string()));
  Json reply;
  // The flag carries the refusal out of the handler, so that the early return sits after the try
  // block. The reply is declared outside the block for the same reason, as it is needed further
  // down.
  bool refused = false;
  try {
    reply = co_await call("tuxa_asset_id_to_name", a.take());
  } catch (const rpc::RpcCallError&) {
    refused = true;
  }
  if (refused) co_return std::nullopt;
  std::optional<std::uint32_t> wallet_id;
  // A wallet id that is missing or null means that there is none, which is not the same as wallet
  // 0. The name, by contrast, is read as a required member.
  if (const Json* id = reply.find("wallet_id"); id != nullptr && !id->is_null()) wallet_id = id->as_int<uint32>().value();
  co_return std::make_pair(wallet_id, reply.at("name").as_string());
}

async::Task<std::string> WalletRpcClient::get_tuxa_name(std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  const Json reply = co_await call("get_tuxa_name", a.take());
  co_return reply.as_string();
}

// The reply is not looked at; awaiting the call matters only so that the request completes and an
// error reaches the caller.
async::Task<void> WalletRpcClient::set_tuxa_name(std::uint32_t wallet_id, std::string name) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("name", Json(name));
  co_await call("set_tuxa_name", a.take());
}

// Takes the payment in one of two forms, a single amount with an inner address or a list of
// additions. The remaining arguments cover the fee, the memos, coin selection, the coins to spend
// and an optional discrepancy.
async::Task<TransactionRecord> WalletRpcClient::tuxa_spend(std::uint32_t wallet_id,
                                                           std::optional<std::vector<Addition>> additions,
                                                           std::optional<std::uint64_t> amount,
                                                           std::optional<std::string> inner_address,
                                                           std::uint64_t fee, std::vector<std::string> memos,
                                                           CoinSelectionArgs selection, std::vector<Coin> removals,
                                                           std::optional<TuxaDiscrepancy> tuxa_discrepancy) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("fee", Json(fee));
  JsonArray memo_list;
  for (const std::string& m : memos) memo_list.push_back(Json(m));
  // Memos are always sent here, as an empty array if there are none. In send_transaction the key
  // is left out when no list was given.
  a.set("memos", Json(std::move(memo_list)));
  a.selection(selection, "exclude_coin_amounts");
  if (!selection.excluded_coin_ids.empty()) a.set("exclude_coin_ids", hashes(selection.excluded_coin_ids));
  // The single payment needs both values and takes precedence: if additions are given as well,
  // they are ignored. With only one of the two, the code falls through to additions, so an amount
  // without an address is not used.
  if (amount && inner_address) {
    a.set("amount", Json(*amount)).set("inner_address", Json(*inner_address));
  } else if (additions) {
    a.set("additions", additions_json(*additions));
  } else {
    // Thrown before call() is reached, so no request goes out. As this is a coroutine, the caller
    // sees the exception when awaiting the task.
    throw ValueError("Must specify either amount and inner_address or additions");
  }
  // The coins named removals by the caller are sent under the key "coins".
  if (!removals.empty()) a.set("coins", coins_json(removals));
  // The three discrepancy keys go together: either all of them are in the request or none is. The
  // delta is a number, while the reveal and the solution are sent as hex.
  if (tuxa_discrepancy) {
    a.set("extra_delta", Json(tuxa_discrepancy->extra_delta));
    a.set("tail_reveal", Json(tuxa_discrepancy->tail_reveal.to_hex()));
    a.set("tail_solution", Json(tuxa_discrepancy->tail_solution.to_hex()));
  }
  const Json reply = co_await call("tuxa_spend", a.take());
  co_return convenience_record(reply);
}

// ---- offers ----

async::Task<std::pair<trading::OfferPtr, trading::TradeRecord>> WalletRpcClient::create_offer_for_ids(
    OfferIdAmounts offer_dict, std::optional<Json> driver_dict, std::optional<Json> solver, std::uint64_t fee,
    bool validate_only, std::uint64_t min_coin_amount, std::uint64_t max_coin_amount,
    std::optional<bool> reuse_puzhash) const {
  // JSON object keys have to be strings, so both kinds of id are turned into text. A wallet id 7
  // becomes the key "7", and a 32-byte id becomes its hash text. The amounts stay numbers.
  JsonObject offer;
  for (const auto& [key, amount] : offer_dict) {
    if (const auto* id = std::get_if<std::uint32_t>(&key)) {
      offer.set(std::to_string(*id), Json(amount));
    } else {
      offer.set(std::get<bytes32>(key).to_string(), Json(amount));
    }
  }
  Args a;
  a.set("offer", Json(std::move(offer))).set("validate_only", Json(validate_only)).set("fee", Json(fee));
  a.set("min_coin_amount", Json(min_coin_amount)).set("max_coin_amount", Json(max_coin_amount));
  // driver_dict and solver are ready-made Json values and are passed through unchanged. If one of
  // them is given but holds null, call() leaves it out just like a missing one.
  a.set_if("reuse_puzhash", reuse_puzhash).set_if("driver_dict", driver_dict).set_if("solver", solver);
  const Json reply = co_await call("create_offer_for_ids", a.take());
  trading::OfferPtr made;
  // When the request only validates, no offer text is read from the reply and the returned pointer
  // stays null, so callers that pass validate_only must not dereference it.
  if (!validate_only) made = trading::Offer::from_bech32(reply.at("offer").as_string());
  // The trade record is built with the offer's serialized bytes in hex, not with the text form the
  // service sent. Without an offer this is an empty string.
  const std::string offer_hex = made ? to_hex(made->to_bytes()) : std::string();
  // The trade record is read in both cases, also when only validating, so that member is expected
  // in the reply either way.
  co_return std::make_pair(made, trading::TradeRecord::from_json_dict_convenience(reply.at("trade_record"), offer_hex));
}

// The offer is sent in its text form and must not be a null pointer, since it is dereferenced at
// once. The result pairs the id from the reply with the summary, which stays untyped JSON.
async::Task<std::pair<bytes32, Json>> WalletRpcClient::get_offer_summary(trading::OfferPtr offer,
                                                                        bool advanced) const {
  Args a;
  a.set("offer", Json(offer->to_bech32())).set("advanced", Json(advanced));
  const Json reply = co_await call("get_offer_summary", a.take());
  co_return std::make_pair(bytes32::from_hexstr(reply.at("id").as_string()), reply.at("summary"));
}

// Returns the id beside the verdict, so the caller can match the answer to an offer. An invalid
// offer is an ordinary result with false, not an exception raised here.
async::Task<std::pair<bytes32, bool>> WalletRpcClient::check_offer_validity(trading::OfferPtr offer) const {
  Args a;
  a.set("offer", Json(offer->to_bech32()));
  const Json reply = co_await call("check_offer_validity", a.take());
  co_return std::make_pair(bytes32::from_hexstr(reply.at("id").as_string()), reply.at("valid").as_bool());
}

// The offer pointer must not be null. Only a minimum coin amount can be set for this request, as
// the table has no key for a maximum. The table hands back the "trade_record" member, which is
// parsed without offer bytes.
async::Task<trading::TradeRecord> WalletRpcClient::take_offer(trading::OfferPtr offer, std::uint64_t fee,
                                                              std::uint64_t min_coin_amount, std::optional<Json> solver,
                                                              std::optional<bool> reuse_puzhash) const {
  Args a;
  a.set("offer", Json(offer->to_bech32())).set("fee", Json(fee)).set("min_coin_amount", Json(min_coin_amount));
  a.set_if("reuse_puzhash", reuse_puzhash).set_if("solver", solver);
  const Json record = co_await call("take_offer", a.take());
  co_return trading::TradeRecord::from_json_dict_convenience(record);
}

namespace {

// A trade record of a reply, its offer bytes read from the offer text when
// there is one.
trading::TradeRecord trade_of(const Json& record, const Json* text) {
  // Callers pass a null pointer when the reply has no offer text, and the text itself may be null
  // too. Both lead to a record built without offer bytes.
  if (text == nullptr || text->is_null()) return trading::TradeRecord::from_json_dict_convenience(record);
  const trading::OfferPtr offer = trading::Offer::from_bech32(text->as_string());
  // The text is decoded to an offer and serialized again because the record is given hex of the
  // bytes, the same form that create_offer_for_ids uses.
  return trading::TradeRecord::from_json_dict_convenience(record, to_hex(offer->to_bytes()));
}

}  // namespace

// file_contents is passed to the service, but the decision here depends on the reply alone: if it
// has a non-null "offer" member, that text is decoded into the record.
async::Task<trading::TradeRecord> WalletRpcClient::get_offer(bytes32 trade_id, bool file_contents) const {
  Args a;
  a.set("trade_id", Json(trade_id.to_string())).set("file_contents", Json(file_contents));
  const Json reply = co_await call("get_offer", a.take());
  co_return trade_of(reply.at("trade_record"), reply.find("offer"));
}

// Passes the range, the sort order and the filters to the service and turns each returned record
// into a trade record. No filtering or sorting is done on this side.
async::Task<std::vector<trading::TradeRecord>> WalletRpcClient::get_all_offers(
    std::int64_t start, std::int64_t end, std::optional<std::string> sort_key, bool reverse, bool file_contents,
    bool exclude_my_offers, bool exclude_taken_offers, bool include_completed) const {
  Args a;
  a.set("start", Json(start)).set("end", Json(end)).set_if("sort_key", sort_key).set("reverse", Json(reverse));
  a.set("file_contents", Json(file_contents)).set("exclude_my_offers", Json(exclude_my_offers));
  a.set("exclude_taken_offers", Json(exclude_taken_offers)).set("include_completed", Json(include_completed));
  const Json reply = co_await call("get_all_offers", a.take());
  const JsonArray& records = reply.at("trade_records").as_array();
  // This member is optional: if it is missing or not an array, all the records are built without
  // offer bytes.
  const Json* texts = reply.find("offers");
  std::vector<trading::TradeRecord> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool with_text = texts != nullptr && texts->is_array();
    // Records and offer texts are matched by position, so text 2 belongs to record 2. The text
    // array therefore needs an entry for each record, with null where a record has no text.
    out.push_back(trade_of(records[i], with_text ? &texts->as_array().at(i) : nullptr));
  }
  co_return out;
}

// secure is sent in each request, so its fallback of true applies only when call() is used without
// it. The reply is discarded.
async::Task<void> WalletRpcClient::cancel_offer(bytes32 trade_id, std::uint64_t fee, bool secure) const {
  Args a;
  a.set("trade_id", Json(trade_id.to_string())).set("secure", Json(secure)).set("fee", Json(fee));
  co_await call("cancel_offer", a.take());
}

// ---- plot NFTs ----

async::Task<TransactionRecord> WalletRpcClient::create_new_pool_wallet(
    std::optional<bytes32> target_puzzlehash, std::string pool_url, std::uint32_t relative_lock_height,
    std::string /*backup_host*/, std::string mode, std::string state, std::uint64_t fee,
    std::optional<std::uint64_t> p2_singleton_delay_time, std::optional<bytes32> p2_singleton_delayed_ph) const {
  // The target state is an object of its own inside the request. call() checks only the outer
  // keys, so whatever is put in here arrives unfiltered.
  JsonObject target;
  // Without a puzzle hash the member is sent as an explicit null and not left out. This works
  // because it is nested; as a top-level argument a null would be dropped.
  target.append("target_puzzle_hash", target_puzzlehash ? Json(target_puzzlehash->to_string()) : Json(nullptr));
  target.append("relative_lock_height", Json(relative_lock_height));
  target.append("pool_url", Json(pool_url));
  target.append("state", Json(state));
  Args a;
  a.set("mode", Json(mode)).set("initial_target_state", Json(std::move(target))).set("fee", Json(fee));
  a.set_if("p2_singleton_delay_time", p2_singleton_delay_time);
  // A hash has to become text first, so set_if cannot be used for it as it is for the delay time
  // above.
  if (p2_singleton_delayed_ph) a.set("p2_singleton_delayed_ph", Json(p2_singleton_delayed_ph->to_string()));
  const Json tx = co_await call("create_new_pool_wallet", a.take());
  // The wallet type "pool_wallet" comes from the table, and so does the choice of the
  // "transaction" member. It is parsed with the plain from_json_dict(), as in the other pool
  // methods.
  co_return TransactionRecord::from_json_dict(tx);
}

async::Task<Json> WalletRpcClient::pw_self_pool(std::uint32_t wallet_id, std::uint64_t fee) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("fee", Json(fee));
  // The reply is kept non-const so that it can be moved into parse_result_transactions, which
  // rewrites its transactions and leaves the remaining members alone.
  Json reply = co_await call("pw_self_pool", a.take());
  co_return parse_result_transactions(std::move(reply));
}

async::Task<Json> WalletRpcClient::pw_join_pool(std::uint32_t wallet_id, bytes32 target_puzzlehash,
                                                std::string pool_url, std::uint32_t relative_lock_height,
                                                std::uint64_t fee) const {
  Args a;
  // The key here is spelled "target_puzzlehash", while the target state in create_new_pool_wallet
  // uses "target_puzzle_hash". They belong to different requests and are not interchangeable.
  a.set("wallet_id", Json(wallet_id)).set("target_puzzlehash", Json(target_puzzlehash.to_string()));
  a.set("relative_lock_height", Json(relative_lock_height)).set("pool_url", Json(pool_url)).set("fee", Json(fee));
  Json reply = co_await call("pw_join_pool", a.take());
  co_return parse_result_transactions(std::move(reply));
}

// Returns typed values where pw_self_pool and pw_join_pool return JSON. Without a spend limit the
// key is left out of the request.
async::Task<AbsorbedRewards> WalletRpcClient::pw_absorb_rewards(std::uint32_t wallet_id, std::uint64_t fee,
                                                                std::optional<std::int64_t> max_spends_in_tx) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("fee", Json(fee)).set_if("max_spends_in_tx", max_spends_in_tx);
  const Json reply = co_await call("pw_absorb_rewards", a.take());
  AbsorbedRewards out;
  out.state = pools::PoolWalletInfo::from_json_dict(reply.at("state"));
  out.transaction = TransactionRecord::from_json_dict(reply.at("transaction"));
  // A separate fee transaction is optional in the reply, so it is looked up with find() and tested
  // for null. The pool state and the main transaction are read as required members.
  if (const Json* fee_tx = reply.find("fee_transaction"); fee_tx != nullptr && !fee_tx->is_null()) {
    out.fee_transaction = TransactionRecord::from_json_dict(*fee_tx);
  }
  co_return out;
}

// Reads two members from one reply, so the table returns it whole. Transactions that are still
// unconfirmed come back as records in the order of the reply, and an empty array gives an empty
// list.
async::Task<std::pair<pools::PoolWalletInfo, std::vector<TransactionRecord>>> WalletRpcClient::pw_status(
    std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  const Json reply = co_await call("pw_status", a.take());
  std::vector<TransactionRecord> unconfirmed;
  for (const Json& tx : reply.at("unconfirmed_transactions").as_array()) {
    unconfirmed.push_back(TransactionRecord::from_json_dict(tx));
  }
  co_return std::make_pair(pools::PoolWalletInfo::from_json_dict(reply.at("state")), std::move(unconfirmed));
}

// ---- identities ----

async::Task<Json> WalletRpcClient::create_new_did_wallet(std::uint64_t amount, std::uint64_t fee, std::string name,
                                                         std::vector<std::string> backup_ids,
                                                         std::uint64_t required_num) const {
  // The backup ids are strings and are copied into an array, which is sent even when empty. Wallet
  // type "did_wallet" and did_type "new" are left to the table, and they separate this request
  // from the recovery one on the same route.
  JsonArray backups;
  for (const std::string& id : backup_ids) backups.push_back(Json(id));
  Args a;
  a.set("backup_dids", Json(std::move(backups))).set("num_of_backup_ids_needed", Json(required_num));
  a.set("amount", Json(amount)).set("fee", Json(fee)).set("wallet_name", Json(name));
  co_return co_await call("create_new_did_wallet", a.take());
}

// Sends only the backup text. The table adds did_type "recovery", which is what makes this a
// recovery on the shared create_new_wallet route.
async::Task<Json> WalletRpcClient::create_new_did_wallet_from_recovery(std::string backup_data) const {
  Args a;
  a.set("backup_data", Json(backup_data));
  co_return co_await call("create_new_did_wallet_from_recovery", a.take());
}

async::Task<Json> WalletRpcClient::get_did_id(std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  co_return co_await call("get_did_id", a.take());
}

async::Task<Json> WalletRpcClient::get_did_info(std::string coin_id, bool latest) const {
  Args a;
  a.set("coin_id", Json(coin_id)).set("latest", Json(latest));
  co_return co_await call("get_did_info", a.take());
}

async::Task<Json> WalletRpcClient::get_did_recovery_list(std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  co_return co_await call("get_did_recovery_list", a.take());
}

// Names change on the way out: the list is sent as "new_list" and the count as
// "num_verifications_required", on the route "did_update_recovery_ids". The given list is sent in
// full, also when it is empty.
async::Task<Json> WalletRpcClient::update_did_recovery_list(std::uint32_t wallet_id,
                                                            std::vector<std::string> recovery_list,
                                                            std::uint64_t num_verification,
                                                            std::optional<bool> reuse_puzhash) const {
  JsonArray list;
  for (const std::string& id : recovery_list) list.push_back(Json(id));
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("new_list", Json(std::move(list)));
  a.set("num_verifications_required", Json(num_verification)).set_if("reuse_puzhash", reuse_puzhash);
  co_return co_await call("update_did_recovery_list", a.take());
}

// The metadata is taken by value and moved into the request without being inspected. A null value
// would be left out by call(), while an empty object would be sent.
async::Task<Json> WalletRpcClient::update_did_metadata(std::uint32_t wallet_id, Json metadata, std::uint64_t fee,
                                                       std::optional<bool> reuse_puzhash) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("metadata", std::move(metadata)).set("fee", Json(fee));
  a.set_if("reuse_puzhash", reuse_puzhash);
  co_return co_await call("update_did_metadata", a.take());
}

async::Task<Json> WalletRpcClient::get_did_metadata(std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  co_return co_await call("get_did_metadata", a.take());
}

async::Task<Json> WalletRpcClient::did_set_wallet_name(std::uint32_t wallet_id, std::string name) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("name", Json(name));
  co_return co_await call("did_set_wallet_name", a.take());
}

async::Task<Json> WalletRpcClient::did_get_wallet_name(std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  co_return co_await call("did_get_wallet_name", a.take());
}

async::Task<Json> WalletRpcClient::create_did_backup_file(std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  co_return co_await call("create_did_backup_file", a.take());
}

async::Task<Json> WalletRpcClient::did_create_attest(std::uint32_t wallet_id, std::string coin_name,
                                                     std::string pubkey, std::string puzhash) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("coin_name", Json(coin_name));
  a.set("pubkey", Json(pubkey)).set("puzhash", Json(puzhash));
  co_return co_await call("did_create_attest", a.take());
}

// The attest texts are forwarded in the given order and without being checked here.
async::Task<Json> WalletRpcClient::did_recovery_spend(std::uint32_t wallet_id,
                                                      std::vector<std::string> attest_data) const {
  JsonArray texts;
  for (const std::string& t : attest_data) texts.push_back(Json(t));
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("attest_data", Json(std::move(texts)));
  co_return co_await call("did_recovery_spend", a.take());
}

// The address is sent as "inner_address" and the flag as "with_recovery_info". The flag is always
// set from the parameter, so false gets through in spite of the fallback of true.
async::Task<Json> WalletRpcClient::did_transfer_did(std::uint32_t wallet_id, std::string address, std::uint64_t fee,
                                                    bool with_recovery, std::optional<bool> reuse_puzhash) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("inner_address", Json(address)).set("fee", Json(fee));
  a.set("with_recovery_info", Json(with_recovery)).set_if("reuse_puzhash", reuse_puzhash);
  co_return co_await call("did_transfer_did", a.take());
}

// Both lists hold raw message bytes and are sent as flat arrays of hex strings, unlike
// create_signed_transactions, which sends an object with an origin for each announcement. Empty
// lists go out as empty arrays.
async::Task<Json> WalletRpcClient::did_message_spend(std::uint32_t wallet_id, std::vector<Bytes> coin_announcements,
                                                     std::vector<Bytes> puzzle_announcements) const {
  JsonArray coins, puzzles;
  for (const Bytes& m : coin_announcements) coins.push_back(Json(to_hex(m)));
  for (const Bytes& m : puzzle_announcements) puzzles.push_back(Json(to_hex(m)));
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("coin_announcements", Json(std::move(coins)));
  a.set("puzzle_announcements", Json(std::move(puzzles)));
  co_return co_await call("did_message_spend", a.take());
}

// Only the coin id is required. The other values go into the request when the caller knows them,
// and each can be given without the others.
async::Task<Json> WalletRpcClient::find_lost_did(std::string coin_id, std::optional<std::string> recovery_list_hash,
                                                 std::optional<Json> metadata,
                                                 std::optional<std::uint64_t> num_verification) const {
  Args a;
  a.set("coin_id", Json(coin_id)).set_if("recovery_list_hash", recovery_list_hash);
  if (metadata) a.set("metadata", *metadata);
  a.set_if("num_verification", num_verification);
  co_return co_await call("find_lost_did", a.take());
}

// ---- NFTs ----

async::Task<Json> WalletRpcClient::create_new_nft_wallet(std::optional<std::string> did_id,
                                                        std::optional<std::string> name) const {
  // Both values are optional, so the request can shrink to the wallet type "nft_wallet" that the
  // table supplies.
  Args a;
  a.set_if("did_id", did_id).set_if("name", name);
  co_return co_await call("create_new_nft_wallet", a.take());
}

// Spreads the fields of the argument struct over the keys of the request. Fields that always have
// a value are sent each time, so the fallbacks for the hashes, uri lists, edition numbers, fee and
// royalty are not used through this method.
async::Task<Json> WalletRpcClient::mint_nft(std::uint32_t wallet_id, NftMintArgs mint) const {
  // The three uri lists need the same conversion to a JSON array of strings. An empty list gives
  // an empty array, so those keys are always part of the request.
  auto texts = [](const std::vector<std::string>& list) {
    JsonArray out;
    for (const std::string& t : list) out.push_back(Json(t));
    return Json(std::move(out));
  };
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("hash", Json(mint.hash)).set("uris", texts(mint.uris));
  a.set("meta_hash", Json(mint.meta_hash)).set("meta_uris", texts(mint.meta_uris));
  a.set("license_hash", Json(mint.license_hash)).set("license_uris", texts(mint.license_uris));
  a.set("edition_total", Json(mint.edition_total)).set("edition_number", Json(mint.edition_number));
  a.set("fee", Json(mint.fee)).set("royalty_percentage", Json(mint.royalty_percentage));
  // Optional fields are the ones that may be missing from the request, as the table gives them no
  // fallback.
  a.set_if("royalty_address", mint.royalty_address).set_if("target_address", mint.target_address);
  a.set_if("did_id", mint.did_id).set_if("reuse_puzhash", mint.reuse_puzhash);
  co_return co_await call("mint_nft", a.take());
}

// key and uri are both plain strings, and the key is sent under the name "key". Watch the
// parameter order: the key comes before the uri, and the compiler would not notice if they were
// swapped.
async::Task<Json> WalletRpcClient::add_uri_to_nft(std::uint32_t wallet_id, std::string nft_coin_id, std::string key,
                                                 std::string uri, std::uint64_t fee,
                                                 std::optional<bool> reuse_puzhash) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("nft_coin_id", Json(nft_coin_id)).set("key", Json(key));
  a.set("uri", Json(uri)).set("fee", Json(fee)).set_if("reuse_puzhash", reuse_puzhash);
  co_return co_await call("add_uri_to_nft", a.take());
}

async::Task<Json> WalletRpcClient::get_nft_info(std::string coin_id, bool latest) const {
  Args a;
  a.set("coin_id", Json(coin_id)).set("latest", Json(latest));
  co_return co_await call("get_nft_info", a.take());
}

async::Task<Json> WalletRpcClient::transfer_nft(std::uint32_t wallet_id, std::string nft_coin_id,
                                               std::string target_address, std::uint64_t fee,
                                               std::optional<bool> reuse_puzhash) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set("nft_coin_id", Json(nft_coin_id));
  a.set("target_address", Json(target_address)).set("fee", Json(fee)).set_if("reuse_puzhash", reuse_puzhash);
  co_return co_await call("transfer_nft", a.take());
}

// Without a wallet id the request body is empty, as the table has no fallback for that key.
async::Task<Json> WalletRpcClient::count_nfts(std::optional<std::uint32_t> wallet_id) const {
  Args a;
  a.set_if("wallet_id", wallet_id);
  co_return co_await call("count_nfts", a.take());
}

// Leaving out num does not mean that there is no limit: the table then sends 100000. wallet_id and
// start_index have no fallback and are left out of the request.
async::Task<Json> WalletRpcClient::list_nfts(std::optional<std::uint32_t> wallet_id,
                                            std::optional<std::uint32_t> start_index,
                                            std::optional<std::uint32_t> num) const {
  Args a;
  a.set_if("wallet_id", wallet_id).set_if("start_index", start_index).set_if("num", num);
  co_return co_await call("list_nfts", a.take());
}

// A missing did_id leaves the key out of the request; it is not sent as null, because call() would
// drop a null as well.
async::Task<Json> WalletRpcClient::set_nft_did(std::uint32_t wallet_id, std::optional<std::string> did_id,
                                              std::string nft_coin_id, std::uint64_t fee,
                                              std::optional<bool> reuse_puzhash) const {
  Args a;
  a.set("wallet_id", Json(wallet_id)).set_if("did_id", did_id).set("nft_coin_id", Json(nft_coin_id));
  a.set("fee", Json(fee)).set_if("reuse_puzhash", reuse_puzhash);
  co_return co_await call("set_nft_did", a.take());
}

async::Task<Json> WalletRpcClient::get_nft_wallet_did(std::uint32_t wallet_id) const {
  Args a;
  a.set("wallet_id", Json(wallet_id));
  co_return co_await call("get_nft_wallet_did", a.take());
}

// Takes the arguments by value, so that the metadata can be moved out of the struct. Values with a
// fixed type are sent each time, while lists and optionals are added only when they hold
// something.
async::Task<Json> WalletRpcClient::nft_mint_bulk(std::uint32_t wallet_id, NftBulkMintArgs bulk) const {
  Args a;
  // The metadata is expected as finished JSON and may be large, so it is moved and not copied.
  // bulk.metadata_list must not be read after this line.
  a.set("wallet_id", Json(wallet_id)).set("metadata_list", std::move(bulk.metadata_list));
  a.set("royalty_percentage", Json(bulk.royalty_percentage)).set_if("royalty_address", bulk.royalty_address);
  // An empty target list leaves the key out, unlike the uri lists in mint_nft, which are sent even
  // when empty.
  if (!bulk.target_list.empty()) {
    JsonArray targets;
    for (const std::string& t : bulk.target_list) targets.push_back(Json(t));
    a.set("target_list", Json(std::move(targets)));
  }
  a.set("mint_number_start", Json(bulk.mint_number_start)).set_if("mint_total", bulk.mint_total);
  if (!bulk.zunt_coins.empty()) a.set("zunt_coins", coins_json(bulk.zunt_coins));
  a.set_if("zunt_change_target", bulk.zunt_change_target);
  // Hashes and coins need their own conversion to JSON, so these optionals are tested one by one
  // and do not go through set_if.
  if (bulk.new_innerpuzhash) a.set("new_innerpuzhash", Json(bulk.new_innerpuzhash->to_string()));
  if (bulk.new_p2_puzhash) a.set("new_p2_puzhash", Json(bulk.new_p2_puzhash->to_string()));
  if (bulk.did_coin) a.set("did_coin", bulk.did_coin->to_json_dict());
  if (bulk.did_lineage_parent) a.set("did_lineage_parent", Json(bulk.did_lineage_parent->to_string()));
  a.set("mint_from_did", Json(bulk.mint_from_did)).set("fee", Json(bulk.fee));
  a.set_if("reuse_puzhash", bulk.reuse_puzhash);
  co_return co_await call("nft_mint_bulk", a.take());
}

// Turns the nested pairs into objects with named members. A royalty asset pairs a name with an
// address and a percentage; a fungible asset pairs a name with an amount. Repeated names stay
// separate entries, because both lists are sent as arrays.
async::Task<Json> WalletRpcClient::nft_calculate_royalties(
    std::vector<std::pair<std::string, std::pair<std::string, std::uint16_t>>> royalty_assets,
    std::vector<std::pair<std::string, std::int64_t>> fungible_assets) const {
  JsonArray royalties;
  for (const auto& [asset, royalty] : royalty_assets) {
    JsonObject o;
    o.append("asset", Json(asset));
    o.append("royalty_address", Json(royalty.first));
    o.append("royalty_percentage", Json(royalty.second));
    royalties.push_back(Json(std::move(o)));
  }
  JsonArray fungibles;
  for (const auto& [asset, amount] : fungible_assets) {
    JsonObject o;
    o.append("asset", Json(asset));
    o.append("amount", Json(amount));
    fungibles.push_back(Json(std::move(o)));
  }
  Args a;
  a.set("royalty_assets", Json(std::move(royalties))).set("fungible_assets", Json(std::move(fungibles)));
  Json reply = co_await call("nft_calculate_royalties", a.take());
  // Removes the status member, so that the caller gets only the calculated values. Other methods
  // that return a whole reply leave such a member in, so the results have a different shape.
  reply.as_object().erase("success");
  co_return reply;
}

// ---- data-layer stores ----

namespace {

// Used for the data-layer replies that hold a list. It needs an array, so a null from a missing
// member is not taken as an empty list.
std::vector<SingletonRecord> singleton_records(const Json& list) {
  std::vector<SingletonRecord> out;
  for (const Json& item : list.as_array()) out.push_back(SingletonRecord::from_json_dict(item));
  return out;
}

// Builds the arguments for requests that consist of a single hash. The key must be one that the
// table lists for the method, or call() drops it and the request goes out without the hash.
JsonObject one_hash(const char* key, const bytes32& hash) {
  JsonObject o;
  o.append(key, Json(hash.to_string()));
  return o;
}

}  // namespace

// Returns the transactions together with the launcher id from the reply. That id is what the
// tracking, history and mirror methods take to name a store, so callers need to keep it.
async::Task<std::pair<std::vector<TransactionRecord>, bytes32>> WalletRpcClient::create_new_dl(bytes32 root,
                                                                                              std::uint64_t fee) const {
  Args a;
  a.set("root", Json(root.to_string())).set("fee", Json(fee));
  const Json reply = co_await call("create_new_dl", a.take());
  co_return std::make_pair(convenience_records(reply.at("transactions")),
                           bytes32::from_hexstr(reply.at("launcher_id").as_string()));
}

async::Task<void> WalletRpcClient::dl_track_new(bytes32 launcher_id) const {
  // The arguments are built first and then moved into the call. The reply is discarded, so a
  // problem shows only as an exception.
  JsonObject given = one_hash("launcher_id", launcher_id);
  co_await call("dl_track_new", std::move(given));
}

async::Task<void> WalletRpcClient::dl_stop_tracking(bytes32 launcher_id) const {
  JsonObject given = one_hash("launcher_id", launcher_id);
  co_await call("dl_stop_tracking", std::move(given));
}

async::Task<std::optional<SingletonRecord>> WalletRpcClient::dl_latest_singleton(bytes32 launcher_id,
                                                                                 bool only_confirmed) const {
  Args a;
  a.set("launcher_id", Json(launcher_id.to_string())).set("only_confirmed", Json(only_confirmed));
  const Json record = co_await call("dl_latest_singleton", a.take());
  // Null covers both a null and a missing "singleton" member, and both are reported as having no
  // singleton, not as an error.
  if (record.is_null()) co_return std::nullopt;
  co_return SingletonRecord::from_json_dict(record);
}

// Several singletons can have the same root, hence the list as a result; an empty array gives an
// empty list.
async::Task<std::vector<SingletonRecord>> WalletRpcClient::dl_singletons_by_root(bytes32 launcher_id,
                                                                                 bytes32 root) const {
  Args a;
  a.set("launcher_id", Json(launcher_id.to_string())).set("root", Json(root.to_string()));
  const Json reply = co_await call("dl_singletons_by_root", a.take());
  co_return singleton_records(reply);
}

// The record is read from "tx_record" here. dl_update_multiple reads "tx_records" and gives a
// list, so the two replies cannot share one parser.
async::Task<TransactionRecord> WalletRpcClient::dl_update_root(bytes32 launcher_id, bytes32 new_root,
                                                               std::uint64_t fee) const {
  Args a;
  a.set("launcher_id", Json(launcher_id.to_string())).set("new_root", Json(new_root.to_string()));
  a.set("fee", Json(fee));
  const Json reply = co_await call("dl_update_root", a.take());
  co_return convenience_record(reply);
}

async::Task<std::vector<TransactionRecord>> WalletRpcClient::dl_update_multiple(
    std::map<bytes32, bytes32> updates) const {
  JsonObject roots;
  // Launcher ids become the keys of one JSON object, each with its new root as the value. The map
  // guarantees one root for each launcher and goes through them in sorted order, so equal input
  // gives the same request.
  for (const auto& [launcher_id, root] : updates) roots.append(launcher_id.to_string(), Json(root.to_string()));
  Args a;
  a.set("updates", Json(std::move(roots)));
  const Json reply = co_await call("dl_update_multiple", a.take());
  co_return convenience_records(reply);
}

async::Task<std::vector<SingletonRecord>> WalletRpcClient::dl_history(bytes32 launcher_id,
                                                                      std::optional<std::uint32_t> min_generation,
                                                                      std::optional<std::uint32_t> max_generation,
                                                                      std::optional<std::uint32_t> num_results) const {
  Args a;
  a.set("launcher_id", Json(launcher_id.to_string()));
  // This request sends its numeric limits as decimal strings and not as JSON numbers: a minimum of
  // 12 goes out as "12". An empty optional stays empty, so set_if still leaves the key out.
  auto as_text = [](const std::optional<std::uint32_t>& v) {
    return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
  };
  a.set_if("min_generation", as_text(min_generation)).set_if("max_generation", as_text(max_generation));
  a.set_if("num_results", as_text(num_results));
  const Json reply = co_await call("dl_history", a.take());
  co_return singleton_records(reply);
}

async::Task<std::vector<SingletonRecord>> WalletRpcClient::dl_owned_singletons() const {
  const Json list = co_await call("dl_owned_singletons", {});
  co_return singleton_records(list);
}

// Gives the mirrors of one store in the order of the reply. The table has already picked out the
// "mirrors" member, so the items are parsed directly.
async::Task<std::vector<Mirror>> WalletRpcClient::dl_get_mirrors(bytes32 launcher_id) const {
  JsonObject given = one_hash("launcher_id", launcher_id);
  const Json list = co_await call("dl_get_mirrors", std::move(given));
  std::vector<Mirror> out;
  for (const Json& item : list.as_array()) out.push_back(Mirror::from_json_dict(item));
  co_return out;
}

async::Task<std::vector<TransactionRecord>> WalletRpcClient::dl_new_mirror(bytes32 launcher_id, std::uint64_t amount,
                                                                           std::vector<Bytes> urls,
                                                                           std::uint64_t fee) const {
  JsonArray texts;
  for (const Bytes& url : urls) {
    // The URL comes in as bytes but is sent as text, unlike the byte messages elsewhere that go
    // out as hex.
    std::string text(url.begin(), url.end());
    // JSON text has to be valid UTF-8, so other bytes are refused here. One bad URL stops the
    // whole request before anything is sent, even if the URLs before it were fine.
    if (!is_valid_utf8(text)) throw ValueError("A mirror URL is not UTF-8 text");
    texts.push_back(Json(std::move(text)));
  }
  Args a;
  a.set("launcher_id", Json(launcher_id.to_string())).set("amount", Json(amount));
  a.set("urls", Json(std::move(texts))).set("fee", Json(fee));
  const Json reply = co_await call("dl_new_mirror", a.take());
  co_return convenience_records(reply);
}

// The mirror is named by its coin id and not by the launcher id that dl_new_mirror takes. The
// result is a list of transactions, as it is there.
async::Task<std::vector<TransactionRecord>> WalletRpcClient::dl_delete_mirror(bytes32 coin_id,
                                                                              std::uint64_t fee) const {
  Args a;
  a.set("coin_id", Json(coin_id.to_string())).set("fee", Json(fee));
  const Json reply = co_await call("dl_delete_mirror", a.take());
  co_return convenience_records(reply);
}

// ---- credentials ----

namespace {

// The human-readable prefix of the ids vc_mint sends as addresses.
constexpr std::string_view kVcMintIdPrefix = "rpc";

// The counterpart of Args::set_if for hashes, which are sent as their text form. An empty optional
// leaves the key unset.
void set_hash_if(Args& a, const char* key, const std::optional<bytes32>& hash) {
  if (hash) a.set(key, Json(hash->to_string()));
}

}  // namespace

// The reply holds both the new record and the transactions, so the table returns it whole and the
// two parts are converted here.
async::Task<std::pair<VCRecord, std::vector<TransactionRecord>>> WalletRpcClient::vc_mint(
    bytes32 did_id, std::optional<bytes32> target_puzzle_hash, std::uint64_t fee) const {
  Args a;
  // The ids are 32-byte hashes in the interface but go out as encoded address text with the prefix
  // above, not as the hash text that the other requests use. The same applies to the target, which
  // is left out when not given.
  a.set("did_id", Json(encode_puzzle_hash(did_id, kVcMintIdPrefix))).set("fee", Json(fee));
  if (target_puzzle_hash) a.set("target_address", Json(encode_puzzle_hash(*target_puzzle_hash, kVcMintIdPrefix)));
  const Json reply = co_await call("vc_mint", a.take());
  co_return std::make_pair(VCRecord::from_json_dict(reply.at("vc_record")),
                           convenience_records(reply.at("transactions")));
}

async::Task<std::optional<VCRecord>> WalletRpcClient::vc_get(bytes32 vc_id) const {
  Args a;
  a.set("vc_id", Json(vc_id.to_string()));
  const Json record = co_await call("vc_get", a.take());
  // No record for this id is a normal answer and gives an empty optional, so it is tested before
  // parsing.
  if (record.is_null()) co_return std::nullopt;
  co_return VCRecord::from_json_dict(record);
}

// Returns one section of the records, beginning at start and limited by count, together with the
// proofs of the same reply. The proofs stay as JSON and are not attached to the single records.
async::Task<std::pair<std::vector<VCRecord>, Json>> WalletRpcClient::vc_get_list(std::uint32_t start,
                                                                                 std::uint32_t count) const {
  Args a;
  a.set("start", Json(start)).set("count", Json(count));
  const Json reply = co_await call("vc_get_list", a.take());
  std::vector<VCRecord> records;
  for (const Json& item : reply.at("vc_records").as_array()) records.push_back(VCRecord::from_json_dict(item));
  co_return std::make_pair(std::move(records), reply.at("proofs"));
}

async::Task<std::vector<TransactionRecord>> WalletRpcClient::vc_spend(bytes32 vc_id, std::optional<bytes32> new_puzhash,
                                                                      std::optional<bytes32> new_proof_hash,
                                                                      std::optional<bytes32> provider_inner_puzhash,
                                                                      std::uint64_t fee,
                                                                      std::optional<bool> reuse_puzhash) const {
  Args a;
  a.set("vc_id", Json(vc_id.to_string())).set("fee", Json(fee)).set_if("reuse_puzhash", reuse_puzhash);
  // The three hashes are independent of each other, and each goes into the request only if given.
  // The table has no fallback for them, so a missing one stays out.
  set_hash_if(a, "new_puzhash", new_puzhash);
  set_hash_if(a, "new_proof_hash", new_proof_hash);
  set_hash_if(a, "provider_inner_puzhash", provider_inner_puzhash);
  const Json reply = co_await call("vc_spend", a.take());
  co_return convenience_records(reply);
}

// Sends the proofs as one JSON object of strings. The map has unique keys, so append() cannot add
// the same key twice. The reply is not used.
async::Task<void> WalletRpcClient::vc_add_proofs(std::map<std::string, std::string> proofs) const {
  JsonObject texts;
  for (const auto& [key, value] : proofs) texts.append(key, Json(value));
  Args a;
  a.set("proofs", Json(std::move(texts)));
  co_await call("vc_add_proofs", a.take());
}

// The reverse of vc_add_proofs: the object under "proofs" is read back into a map. The result is
// sorted by key, so the order of the reply is lost, and each value has to be a string.
async::Task<std::map<std::string, std::string>> WalletRpcClient::vc_get_proofs_for_root(bytes32 root) const {
  Args a;
  a.set("root", Json(root.to_string()));
  const Json proofs = co_await call("vc_get_proofs_for_root", a.take());
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : proofs.as_object()) out.emplace(key, value.as_string());
  co_return out;
}

// The credential is named by the id of its parent and sent as "vc_parent_id", not by the vc_id
// that vc_get and vc_spend take. Both are of type bytes32, so the compiler cannot tell them apart.
async::Task<std::vector<TransactionRecord>> WalletRpcClient::vc_revoke(bytes32 vc_parent_id, std::uint64_t fee,
                                                                       std::optional<bool> reuse_puzhash) const {
  Args a;
  a.set("vc_parent_id", Json(vc_parent_id.to_string())).set("fee", Json(fee)).set_if("reuse_puzhash", reuse_puzhash);
  const Json reply = co_await call("vc_revoke", a.take());
  co_return convenience_records(reply);
}

}  // namespace morv::wallet
