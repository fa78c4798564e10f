// The wallet's route table through the real RPC server and WalletRpcClient,
// over a wallet node logged in from a temporary keyring: the conventions
// (logged out, missing keys, integer and hex reading, lookups, synced
// texts), the key routes, the node-state routes, the pushes, signing, and
// the client's request shapes.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "morv/daemon/server/daemon_server.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet_rpc/wallet_rpc_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::obj;
using testing::RpcWallet;

// The same names are checked in three places: the static list from route_names, the paths the
// server registered, and the reply to a get_routes request. Adding, removing or moving a route
// therefore means editing the literal list below at the same position, and the count with it.
TEST(WalletRpcTableTest, RowsKeepTheTableOrderAndEveryRowIsServed) {
  const std::vector<std::string> names = WalletRpcApi::route_names();
  // The families in their order.
  const std::vector<std::string> families = {
      "log_in", "get_logged_in_fingerprint", "get_public_keys", "get_private_key", "generate_mnemonic", "add_key",
      "delete_key", "check_delete_key", "delete_all_keys", "set_wallet_resync_on_startup", "get_sync_status",
      "get_height_info", "push_tx", "push_transactions", "farm_block", "get_timestamp_for_height", "set_auto_claim",
      "get_auto_claim", "get_initial_freeze_period", "get_network_info",
      "get_wallets", "create_new_wallet", "get_wallet_balance", "get_wallet_balances", "get_transaction",
      "get_transactions", "get_transaction_count", "get_next_address", "send_transaction", "send_transaction_multi",
      "spend_clawback_coins", "get_coin_records", "get_farmed_amount", "create_signed_transaction",
      "delete_unconfirmed_transactions", "select_coins", "get_spendable_coins", "get_coin_records_by_names",
      "get_current_derivation_index", "extend_derivation_index", "get_notifications", "delete_notifications",
      "send_notification", "sign_message_by_address", "sign_message_by_id", "verify_signature",
      "get_transaction_memo",
      "tuxa_set_name", "tuxa_asset_id_to_name", "tuxa_get_name", "get_stray_tuxas", "tuxa_spend",
      "tuxa_get_asset_id", "create_offer_for_ids", "get_offer_summary", "check_offer_validity", "take_offer",
      "get_offer", "get_all_offers", "get_offers_count", "cancel_offer", "cancel_offers", "get_tuxa_list",
      "did_set_wallet_name", "did_get_wallet_name", "did_update_recovery_ids", "did_update_metadata",
      "did_get_pubkey", "did_get_did", "did_recovery_spend", "did_get_recovery_list", "did_get_metadata",
      "did_create_attest", "did_get_information_needed_for_recovery", "did_get_current_coin_info",
      "did_create_backup_file", "did_transfer_did", "did_message_spend", "did_get_info", "did_find_lost_did",
      "nft_mint_nft", "nft_count_nfts", "nft_get_nfts", "nft_get_by_did", "nft_set_nft_did", "nft_set_nft_status",
      "nft_get_wallet_did", "nft_get_wallets_with_dids", "nft_get_info", "nft_transfer_nft", "nft_add_uri",
      "nft_calculate_royalties", "nft_mint_bulk", "nft_set_did_bulk", "nft_transfer_bulk",
      "pw_join_pool", "pw_self_pool", "pw_absorb_rewards", "pw_status",
      "create_new_dl", "dl_track_new", "dl_stop_tracking", "dl_latest_singleton", "dl_singletons_by_root",
      "dl_update_root", "dl_update_multiple", "dl_history", "dl_owned_singletons", "dl_get_mirrors",
      "dl_new_mirror", "dl_delete_mirror",
      "vc_mint", "vc_get", "vc_get_list", "vc_spend", "vc_add_proofs", "vc_get_proofs_for_root", "vc_revoke"};
  // Being an assertion, a wrong count ends the test here, before the two long lists are compared
  // and printed.
  ASSERT_EQ(names.size(), 118u);
  EXPECT_EQ(names, families);
  RpcWallet w;
  // get_routes answers the rows in the table's order, then the common
  // routes.
  std::vector<std::string> expected;
  // The table holds bare names while the server's paths start with a slash, so "log_in" has to
  // become "/log_in" before the comparison.
  for (const std::string& name : names) expected.push_back("/" + name);
  for (const char* common :
       {"/get_connections", "/open_connection", "/close_connection", "/stop_node", "/get_routes", "/healthz"})
    expected.emplace_back(common);
  // The vectors are compared whole, so order counts: a common route registered ahead of the table
  // rows would fail here even though the set of paths is the same.
  EXPECT_EQ(w.rpc->route_paths(), expected);
  std::vector<std::string> answered;
  // No key has been logged in at this point, so get_routes has to answer without a running wallet.
  const Json routes = w.run(w.client->fetch("get_routes", Json(JsonObject{})));
  for (const Json& path : routes.at("routes").as_array()) answered.push_back(path.as_string());
  EXPECT_EQ(answered, expected);
  // Every locked row is marked so; the synced texts are those the rows name.
  for (const WalletRpcApi::Row& row : WalletRpcApi::rows()) {
    // The send_transaction row is the one inspected: it must be marked locked and carry the exact
    // text a caller sees before sync. The texts of further routes are checked through real calls
    // in SyncedTextsWithoutAFullNode.
    if (std::string(row.name) == "send_transaction") {
      EXPECT_TRUE(row.locked);
      EXPECT_STREQ(row.synced, "Wallet needs to be fully synced before sending transactions");
    }
  }
}

// The request carries nothing but wallet_id, so several routes lack keys they would otherwise
// need, such as the address and amount of send_transaction. They must still answer with the state
// manager text, which fixes the order: the login test comes before the arguments are read and
// before the synced test.
TEST(WalletRpcConventionsTest, LoggedOutRoutesMeetTheStateManagerText) {
  RpcWallet w;
  for (const char* route : {"get_wallets", "get_wallet_balance", "get_transactions", "get_sync_status",
                            "send_transaction", "get_coin_records", "push_transactions", "get_notifications",
                            "get_current_derivation_index", "sign_message_by_address"}) {
    EXPECT_EQ(w.error(route, obj({{"wallet_id", Json(1)}})), "wallet state manager not assigned") << route;
  }
  // This route has a login text of its own, so callers that match on error text have to know both
  // forms.
  EXPECT_EQ(w.error("set_wallet_resync_on_startup", obj({})), "You need to login into wallet to use this RPC call");
  // Asking who is logged in is not an error when nobody is: the client turns the reply into an
  // empty optional.
  EXPECT_EQ(w.run(w.client->get_logged_in_fingerprint()), std::nullopt);
}

// The cases share one logged-in wallet with no full node. A refused request must leave that wallet
// running, because the cases after it would otherwise get the logged-out text instead of their
// own.
TEST(WalletRpcConventionsTest, RequestReading) {
  RpcWallet w;
  const std::uint32_t fp = w.add_key(1);
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(fp)));
  // This is 2^32, one above the largest 32-bit unsigned value 4294967295. A wallet_id that wide
  // must be refused, not wrapped round to 0.
  const std::string too_wide = "4294967296";
  struct Case {
    const char* route;
    Json request;
    std::string error;  // empty: any failure text
  };
  // 62 hex digits make 31 bytes, one short of the 32-byte id that the 64-digit cases use.
  const std::string h31(62, 'a');
  // Several rows pin an order of checks as well as a text. A missing key is reported by its bare
  // name and an unknown wallet by its id, here "7". An id of 64 digits is taken with or without
  // 0x, and both replies print it with 0x. The "maybe" row meets the synced text first, and the
  // "nope" row is refused for its mode although its pubkey and signature are a single byte each.
  const std::vector<Case> cases = {
      {"get_wallet_balance", obj({}), "wallet_id"},
      {"get_wallet_balance", obj({{"wallet_id", Json(7)}}), "7"},
      {"get_wallet_balance", obj({{"wallet_id", Json::parse(too_wide)}}), ""},
      {"get_wallet_balance", obj({{"wallet_id", Json(1.5)}}), ""},
      {"get_wallet_balance", obj({{"wallet_id", Json(true)}}), ""},
      {"get_transaction", obj({{"transaction_id", Json(h31)}}), ""},
      {"get_transaction", obj({{"transaction_id", Json("0x" + std::string(64, '0'))}}),
       "Transaction 0x" + std::string(64, '0') + " not found"},
      {"get_transaction", obj({{"transaction_id", Json(std::string(64, '0'))}}),
       "Transaction 0x" + std::string(64, '0') + " not found"},
      {"farm_block", obj({{"address", Json("not an address")}}), "Invalid Address"},
      {"get_transactions", obj({{"wallet_id", Json(1)}, {"sort_key", Json("BY_NAME")}}),
       "There is no known sort BY_NAME"},
      {"get_coin_records", obj({{"limit", Json(1001)}}), "limit of 1000 exceeded: 1001"},
      {"delete_unconfirmed_transactions", obj({{"wallet_id", Json(99)}}), "Wallet id 99 does not exist"},
      {"get_coin_records_by_names", obj({{"include_spent_coins", Json("maybe")}}),
       "Wallet needs to be fully synced before finding coin information"},
      {"create_signed_transaction", obj({{"additions", Json(JsonArray{})}}), "Specify additions list"},
      {"verify_signature", obj({{"message", Json("m")}, {"pubkey", Json("00")}, {"signature", Json("00")},
                                {"signing_mode", Json("nope")}}),
       "Invalid signing mode: 'nope'"},
  };
  for (const Case& c : cases) {
    // All rows fail on the same few lines below, so the trace has to name the route and request
    // that were being tried.
    SCOPED_TRACE(std::string(c.route) + " " + c.request.dump());
    const Json answer = w.call(c.route, c.request);
    EXPECT_FALSE(answer.at("success").as_bool());
    // Rows with an empty text require a failure but leave its wording open.
    if (!c.error.empty()) { EXPECT_EQ(answer.at("error").as_string(), c.error); }
  }
  // A first or further addition above the largest coin amount is refused
  // with the same text.
  const std::string max = std::to_string(w.node->constants().MAX_COIN_AMOUNT.value());
  // 2^64 is one more than an unsigned 64-bit integer can hold. The route must still answer with
  // the coin amount text, so the value may not be wrapped to 0 or refused with a plain conversion
  // error on the way.
  const Json big = Json::parse("18446744073709551616");
  const Json ph = Json(std::string(64, '1'));
  // Position 0 puts the oversized amount in the first addition and position 1 in the second. The
  // other addition holds a valid amount of 1, so the refusal can be due to the big one alone, and
  // checking just the first entry would not pass.
  for (int position : {0, 1}) {
    JsonArray additions;
    additions.push_back(obj({{"amount", position == 0 ? big : Json(1)}, {"puzzle_hash", ph}}));
    additions.push_back(obj({{"amount", position == 1 ? big : Json(1)}, {"puzzle_hash", ph}}));
    EXPECT_EQ(w.error("create_signed_transaction", obj({{"additions", Json(additions)}})),
              "Coin amount cannot exceed " + max);
  }
  // A limit of "no limit" and small filters are accepted.
  EXPECT_TRUE(w.call("get_coin_records", obj({{"limit", Json(4294967295u)}})).at("success").as_bool());
  JsonArray ids;
  // The 1001 ids are all the same, yet the error below reports 1001. The cap counts entries as
  // sent, so it has to be applied before duplicates are dropped.
  for (int i = 0; i < 1001; ++i) ids.push_back(Json(std::string(64, '2')));
  EXPECT_EQ(w.error("get_coin_records", obj({{"coin_id_filter", obj({{"values", Json(ids)}, {"mode", Json(1)}})}})),
            "coin_id_filter max items 1000 exceeded: 1001");
}

// The wallet is logged in but has no peer, so it can't become synced. Each listed route must get
// past the login test and then stop at its own synced text, which callers may match word for word.
TEST(WalletRpcConventionsTest, SyncedTextsWithoutAFullNode) {
  RpcWallet w;
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"create_new_wallet", "Wallet needs to be fully synced."},
      {"delete_unconfirmed_transactions", "Wallet needs to be fully synced."},
      {"send_transaction", "Wallet needs to be fully synced before sending transactions"},
      {"send_transaction_multi", "Wallet needs to be fully synced before sending transactions"},
      {"select_coins", "Wallet needs to be fully synced before selecting coins"},
      {"get_spendable_coins", "Wallet needs to be fully synced before getting all coins"},
      {"get_coin_records_by_names", "Wallet needs to be fully synced before finding coin information"},
      {"extend_derivation_index", "Wallet needs to be fully synced before extending derivation index"},
      {"tuxa_spend", "Wallet needs to be fully synced."},
      {"did_transfer_did", "Wallet needs to be fully synced."},
      {"pw_absorb_rewards", "Wallet needs to be fully synced before collecting rewards"},
  };
  for (const auto& [route, text] : cases) {
    // One request serves all the routes. The index of 9 takes extend_derivation_index past its own
    // argument check, and the wallet type "unknown" shows that create_new_wallet tests sync before
    // it looks at the kind. Wallet 1 is the standard wallet, so tuxa_spend, did_transfer_did and
    // pw_absorb_rewards must also answer before the kind of wallet matters.
    EXPECT_EQ(w.error(route, obj({{"wallet_id", Json(1)}, {"wallet_type", Json("unknown")}, {"index", Json(9)}})),
              text)
        << route;
  }
  // The derivation index is read before the synced test; an unsupported
  // wallet kind still meets it.
  EXPECT_EQ(w.error("extend_derivation_index", obj({})), "Derivation index is required");
  // The status route reports the unsynced state as a value instead of failing with a synced text.
  EXPECT_FALSE(w.call("get_sync_status", obj({})).at("synced").as_bool());
  // "zz" is not hex, so a reply about peers shows that the connection is tested before the bundle
  // is parsed.
  EXPECT_EQ(w.error("push_tx", obj({{"spend_bundle", Json("zz")}})),
            "Wallet is not currently connected to any full node peers");
}

// The steps build on each other: a is logged in, then b, then 0 falls back to b, and the unknown
// key ends the session. Reordering them changes what the later expectations mean.
TEST(WalletRpcKeysTest, LogInSameZeroOtherAndUnknown) {
  RpcWallet w;
  const std::uint32_t a = w.add_key(1);
  const std::uint32_t b = w.add_key(2);
  Json answer = w.run(w.client->log_in(a));
  EXPECT_EQ(answer.at("fingerprint"), Json(a));
  // The address is kept to detect a restart: if logging in to the same key rebuilt the state
  // manager, the reply would look the same but the pointer could differ. It is only compared, and
  // not used after the switch to b.
  WalletStateManager* first = &w.node->wallet_state_manager();
  // The same key: answered at once, nothing restarted.
  EXPECT_EQ(w.run(w.client->log_in(a)).at("fingerprint"), Json(a));
  EXPECT_EQ(&w.node->wallet_state_manager(), first);
  EXPECT_EQ(w.run(w.client->log_in(b)).at("fingerprint"), Json(b));
  EXPECT_EQ(w.node->logged_in_fingerprint(), b);
  // 0: the last used key, answered as 0.
  EXPECT_EQ(w.run(w.client->log_in(0)).at("fingerprint"), Json(0));
  EXPECT_EQ(w.node->logged_in_fingerprint(), b);
  // An unknown key: the failure's reply, logged out.
  answer = w.run(w.client->log_in(12345));
  EXPECT_FALSE(answer.at("success").as_bool());
  EXPECT_EQ(answer.at("error").as_string(), "Unknown Error");
  EXPECT_FALSE(w.node->logged_in());
  EXPECT_EQ(w.error("get_wallets", obj({})), "wallet state manager not assigned");
}

TEST(WalletRpcKeysTest, KeyListingPrivateKeysAndMnemonics) {
  RpcWallet w;
  const std::uint32_t a = w.add_key(1);
  const std::uint32_t b = w.add_key(2);
  const std::vector<std::uint32_t> keys = w.run(w.client->get_public_keys());
  // Both sides are made into sets because the order of the listed keys is not part of what is
  // checked.
  EXPECT_EQ(std::set<std::uint32_t>(keys.begin(), keys.end()), (std::set<std::uint32_t>{a, b}));

  const Json key = w.run(w.client->get_private_key(a));
  // The expected values are worked out from the secret key in the keyring itself: the public key
  // directly, the farmer and pool keys by derivation from the master key. This catches a route
  // that mixes up the two derivations.
  const bls::PrivateKey sk = w.keyring.get_keychain().get_private_key_by_fingerprint(a)->first;
  EXPECT_EQ(key.at("sk").as_string(), to_hex(sk.to_bytes()));
  EXPECT_EQ(key.at("pk").as_string(), to_hex(sk.get_g1().to_bytes()));
  EXPECT_EQ(key.at("farmer_pk").as_string(), to_hex(master_sk_to_farmer_sk(sk).get_g1().to_bytes()));
  EXPECT_EQ(key.at("pool_pk").as_string(), to_hex(master_sk_to_pool_sk(sk).get_g1().to_bytes()));
  EXPECT_EQ(key.at("seed").as_string(), testing::mnemonic_of(1));

  const Json unknown = w.call("get_private_key", obj({{"fingerprint", Json(777)}}));
  EXPECT_FALSE(unknown.at("success").as_bool());
  // For an unknown key the reply still has private_key, holding just the fingerprint that was
  // asked for. Together with the next check this fixes the shape: the failure shows in success
  // alone and no error text is sent.
  EXPECT_EQ(unknown.at("private_key"), obj({{"fingerprint", Json(777)}}));
  EXPECT_EQ(unknown.find("error"), nullptr);

  const std::vector<std::string> words = w.run(w.client->generate_mnemonic());
  EXPECT_EQ(words.size(), 24u);
}

// A wallet whose keys come through the daemon's keychain, which holds a
// keyring locked by a passphrase.
TEST(WalletRpcKeysTest, LockedKeyringThroughTheDaemon) {
  boost::asio::io_context io{1};
  morv::testing::NodeRoot root;
  morv::testing::TempKeyring keyring(morv::testing::TempKeyringOptions{.populate = true});
  // The key goes in before the passphrase is set, so the keyring is not empty and the locked reply
  // below can't be confused with a list of no keys.
  keyring.get_keychain().add_private_key(testing::mnemonic_of(1));
  keychain::KeyringWrapper(keyring.keys_root()).set_master_passphrase(std::nullopt, "a passphrase");

  YAML::Node config = root.config();
  config["self_hostname"] = "127.0.0.1";
  // Port 0 lets the system pick a free port, which keeps test runs from colliding on a fixed one.
  daemon::WebSocketServer daemon(io.get_executor(), root.root(), config,
                                 daemon::DaemonServerOptions{.port = 0, .keys_root = keyring.keys_root()});
  morv::testing::run_task(io, daemon.start());
  // The real port is known only after start has finished. It must be saved before the node is
  // built, or the node would look for the daemon at the configured default.
  config["daemon_port"] = daemon.port();
  save_config(root.root(), kConfigFileName, config);

  WalletNodeDependencies deps;
  auto node = std::make_shared<WalletNode>(
      io.get_executor(), config["wallet"], root.root(),
      std::make_shared<const ConsensusConstants>(morv::testing::shared_block_tools()->constants()), deps);
  WalletRpcApi api(node);
  // The handler is called directly, without an RPC server. The comparison below takes the whole
  // object, so a locked keyring must be reported by this one key, with no empty key list beside
  // it.
  const Json answer = morv::testing::run_task(io, api.get_public_keys(Json(JsonObject{}), nullptr));
  EXPECT_EQ(answer, obj({{"keyring_is_locked", Json(true)}}));
  // The node is closed and waited for while the daemon is still up, and the daemon goes last, so
  // the node never outlives the service it gets its keys from.
  node->close();
  morv::testing::run_task(io, node->await_closed(true));
  morv::testing::run_task(io, daemon.close());
}

// The mnemonic has to be checked before the running wallet is stopped. If the order were turned
// round, one mistyped word would leave the user logged out.
TEST(WalletRpcKeysTest, AddKeyMisspeltWordKeepsTheWalletRunning) {
  RpcWallet w;
  const std::uint32_t a = w.add_key(1);
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(a)));
  std::istringstream in(testing::mnemonic_of(5));
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  std::vector<std::string> misspelt = words;
  // Index 3 is the fourth word; the rest stay valid, so the reply has to pick out this one.
  misspelt[3] = "xyzzyq";
  const Json refused = w.call("add_key", obj({{"mnemonic", [&] {
                                                JsonArray l;
                                                for (const auto& s : misspelt) l.push_back(Json(s));
                                                return Json(l);
                                              }()}}));
  EXPECT_FALSE(refused.at("success").as_bool());
  // The single quote after the full stop belongs to the expected text. The word is also sent in a
  // field of its own, so a client need not cut it out of the message.
  EXPECT_EQ(refused.at("error").as_string(), "The word 'xyzzyq' is incorrect.'");
  EXPECT_EQ(refused.at("word").as_string(), "xyzzyq");
  EXPECT_EQ(w.node->logged_in_fingerprint(), a);
  EXPECT_EQ(w.error("add_key", obj({})), "Mnemonic not in request");

  // The same list without the misspelling is accepted, and the new key replaces a as the one
  // logged in.
  const Json added = w.run(w.client->add_key(words));
  const std::uint32_t fp = added.at("fingerprint").as_int<uint32>().value();
  EXPECT_EQ(w.node->logged_in_fingerprint(), fp);
}

// Two paths are kept apart: the database the running wallet has open, and the path made by taking
// the database_path setting as written and adding the fingerprint. delete_key removes the second
// and leaves the first on disk.
TEST(WalletRpcKeysTest, DeleteKeyRemovesTheLiteralFileAndLogsOut) {
  RpcWallet w;
  const std::uint32_t a = w.add_key(1);
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(a)));
  const std::filesystem::path per_key = w.node->wallet_state_manager().db_path;
  const std::string literal = w.node->config()["database_path"].as<std::string>() + "-" + std::to_string(a);
  // The literal path's folder may not exist yet, and writing the file below would then fail
  // silently and make the later check pass for nothing.
  std::filesystem::create_directories((w.root() / literal).parent_path());
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the route tries to remove it.
  std::ofstream(w.root() / literal) << "x";
  w.run(w.client->delete_key(a));
  EXPECT_FALSE(std::filesystem::exists(w.root() / literal));
  EXPECT_TRUE(std::filesystem::exists(per_key));
  EXPECT_FALSE(w.node->logged_in());
  EXPECT_TRUE(w.run(w.client->get_public_keys()).empty());

  w.add_key(2);
  // For delete_all_keys the file is the setting itself with no fingerprint added. Its folder was
  // already made for the per-key file above.
  std::ofstream(w.root() / w.node->config()["database_path"].as<std::string>()) << "x";
  w.run(w.client->delete_all_keys());
  EXPECT_FALSE(std::filesystem::exists(w.root() / w.node->config()["database_path"].as<std::string>()));
  EXPECT_TRUE(w.run(w.client->get_public_keys()).empty());
}

// Key b owns both reward addresses but a different key, a, is running. The farmer address uses the
// hardened wallet key at index 1 and the pool address the unhardened one at index 2, so a search
// that tried one kind of derivation would miss one of the two.
TEST(WalletRpcKeysTest, CheckDeleteKeySearchesBothKindsAndLogsTheKeyIn) {
  RpcWallet w;
  const std::uint32_t a = w.add_key(1);
  const std::uint32_t b = w.add_key(2);
  const bls::PrivateKey sk = w.keyring.get_keychain().get_private_key_by_fingerprint(b)->first;
  YAML::Node config = load_config(w.root(), kConfigFileName);
  const std::string prefix = selected_network_address_prefix(config["wallet"]);
  config["farmer"]["zunt_target_address"] =
      encode_puzzle_hash(puzzles::puzzle_hash_for_pk(master_sk_to_wallet_sk(sk, 1).get_g1()), prefix);
  config["pool"]["zunt_target_address"] =
      encode_puzzle_hash(puzzles::puzzle_hash_for_pk(master_sk_to_wallet_sk_unhardened(sk, 2).get_g1()), prefix);
  // The addresses reach the route through the saved config alone, so this has to come before the
  // checks.
  save_config(w.root(), kConfigFileName, config);
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(a)));

  // A search depth of 0 tries no index, so neither address is found although both belong to b.
  Json none = w.run(w.client->check_delete_key(b, 0));
  EXPECT_FALSE(none.at("used_for_farmer_rewards").as_bool());
  EXPECT_FALSE(none.at("used_for_pool_rewards").as_bool());
  // The check is not read-only: it leaves the wallet logged in to the key it was asked about, even
  // when nothing was found.
  EXPECT_EQ(w.node->logged_in_fingerprint(), b);

  // A depth of 3 is enough to reach index 1 for the farmer and index 2 for the pool. The balance
  // flag stays false, as the wallet holds no coins.
  Json found = w.run(w.client->check_delete_key(b, 3));
  EXPECT_TRUE(found.at("used_for_farmer_rewards").as_bool());
  EXPECT_TRUE(found.at("used_for_pool_rewards").as_bool());
  EXPECT_FALSE(found.at("wallet_balance").as_bool());

  // A fingerprint that is not in the keyring gives false flags instead of an exception from the
  // client.
  Json missing = w.run(w.client->check_delete_key(999, 3));
  EXPECT_FALSE(missing.at("used_for_farmer_rewards").as_bool());
  EXPECT_FALSE(missing.at("wallet_balance").as_bool());
}

TEST(WalletRpcNodeStateTest, SettingsAndFixedAnswers) {
  RpcWallet w;
  const std::uint32_t a = w.add_key(1);
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(a)));
  // Resync mark: set, then left alone when another key is marked.
  EXPECT_TRUE(w.call("set_wallet_resync_on_startup", obj({})).at("success").as_bool());
  EXPECT_EQ(load_config(w.root(), kConfigFileName)["wallet"]["reset_sync_for_fingerprint"].as<std::uint32_t>(), a);
  YAML::Node config = load_config(w.root(), kConfigFileName);
  config["wallet"]["reset_sync_for_fingerprint"] = 42;
  save_config(w.root(), kConfigFileName, config);
  // The text "false" must be read as false. Since the mark now names 42 and not a, switching it
  // off for a has to leave it alone; clearing it blindly would cancel another key's resync.
  w.call("set_wallet_resync_on_startup", obj({{"enable", Json("false")}}));
  EXPECT_EQ(load_config(w.root(), kConfigFileName)["wallet"]["reset_sync_for_fingerprint"].as<std::uint32_t>(), 42u);

  const Json stored = w.call("set_auto_claim", obj({{"enabled", Json(true)}, {"batch_size", Json(0)}}));
  // A batch size of 0 is not stored as sent: the reply shows 50 in its place.
  EXPECT_EQ(stored.at("batch_size"), Json(50));
  EXPECT_EQ(w.run(w.client->get_auto_claim()).at("enabled"), Json(true));
  EXPECT_EQ(w.call("get_initial_freeze_period", obj({})).at("INITIAL_FREEZE_END_TIMESTAMP"), Json(1620061200));
  const Json info = w.run(w.client->get_network_info());
  EXPECT_EQ(info.at("network_name").as_string(), "testnet0");
  EXPECT_EQ(w.run(w.client->get_height_info()), 0u);
}

// Four of the six changes go to the metrics service as well as the user interface, which makes two
// messages; new_block and pending_transaction make one. The user interface message comes last in
// both cases, which is why it is read with back().
TEST(WalletRpcPushesTest, MetricsChangesGoFirstThenTheUserInterface) {
  RpcWallet w;
  for (const char* change : {"sync_changed", "coin_added", "add_connection", "close_connection", "new_block",
                             "pending_transaction"}) {
    const std::vector<Json> out = w.run(w.api->state_changed(change, obj({{"state", Json(change)}})));
    // The change is a C string pointer, so it is wrapped in std::string to compare the text; a
    // bare comparison with a literal would compare addresses.
    const bool metrics = std::string(change) != "new_block" && std::string(change) != "pending_transaction";
    ASSERT_EQ(out.size(), metrics ? 2u : 1u) << change;
    if (metrics) {
      EXPECT_EQ(out[0].at("command").as_string(), change);
      EXPECT_EQ(out[0].at("destination").as_string(), "metrics");
    }
    EXPECT_EQ(out.back().at("command").as_string(), "state_changed");
    EXPECT_EQ(out.back().at("destination").as_string(), "wallet_ui");
    EXPECT_EQ(out.back().at("origin").as_string(), "morv_wallet");
  }
}

TEST(WalletRpcStandardTest, AddressesWalletsAndDerivation) {
  RpcWallet w;
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
  const Json wallets = w.run(w.client->get_wallets());
  ASSERT_EQ(wallets.as_array().size(), 1u);
  EXPECT_EQ(wallets.as_array()[0].at("type"), Json(0));
  const Json balance = w.run(w.client->get_wallet_balance(1));
  EXPECT_EQ(balance.at("wallet_id"), Json(1));
  EXPECT_EQ(balance.at("confirmed_wallet_balance"), Json(0));
  const Json balances = w.run(w.client->get_wallet_balances());
  // Balances are keyed by the wallet id as text, so wallet 1 is found under "1".
  EXPECT_NE(balances.find("1"), nullptr);

  // new_address read by the text rule: "false" keeps the current address,
  // "true" makes a new one.
  const std::string current = w.call("get_next_address", obj({{"wallet_id", Json(1)}, {"new_address", Json("false")}}))
                                  .at("address")
                                  .as_string();
  // Asking again through the client with a real boolean gives the same address, so reading the
  // current address doesn't use it up.
  EXPECT_EQ(w.run(w.client->get_next_address(1, false)), current);
  const std::string fresh =
      w.call("get_next_address", obj({{"wallet_id", Json(1)}, {"new_address", Json("true")}})).at("address").as_string();
  EXPECT_NE(fresh, current);
  EXPECT_TRUE(fresh.starts_with(selected_network_address_prefix(w.node->config())));
  EXPECT_TRUE(w.run(w.client->get_current_derivation_index()).has_value());
  EXPECT_TRUE(w.run(w.client->get_transactions(1)).empty());
  EXPECT_EQ(w.run(w.client->get_transaction_count(1)), 0);
  EXPECT_EQ(w.run(w.client->get_farmed_amount()).at("farmed_amount"), Json(0));
  EXPECT_TRUE(w.run(w.client->get_notifications()).at("notifications").as_array().empty());
}

TEST(WalletRpcStandardTest, SignAndVerifyTextHexAndWrongAddress) {
  RpcWallet w;
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
  // The second address is a newly made one from the same wallet. It is well formed and has the
  // right prefix, so using it below must fail for belonging to another key and not for being
  // malformed.
  const std::string address = w.run(w.client->get_next_address(1, false));
  const std::string other = w.run(w.client->get_next_address(1, true));
  // The argument for signing is Json because it goes out either as a boolean or as text, while the
  // one for verifying may be left out altogether.
  struct Case {
    const char* message;
    bool is_hex_sign;
    Json is_hex_arg;  // as sent to sign
    std::optional<bool> is_hex_verify;
  };
  // "cafe" is both a word and valid hex. Signed as hex it stands for two bytes, so the verifier
  // has to be told the same or it would check the four letters.
  const std::vector<Case> cases = {
      {"hello", false, Json(false), std::nullopt},
      {"cafe", true, Json(true), true},
      // "false" as text is false (the text rule).
      {"hello again", false, Json("false"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Json signed_ = w.call("sign_message_by_address",
                                obj({{"address", Json(address)}, {"message", Json(c.message)}, {"is_hex", c.is_hex_arg}}));
    ASSERT_TRUE(signed_.at("success").as_bool()) << signed_.dump();
    // The mode comes back from signing and is passed on to verify. It has to travel with the
    // signature, because hex and text messages need not be signed in the same mode.
    const std::string mode = signed_.at("signing_mode").as_string();
    const std::string pubkey = signed_.at("pubkey").as_string();
    const std::string signature = signed_.at("signature").as_string();
    Json ok = w.run(w.client->verify_signature(c.message, pubkey, signature, mode, address, c.is_hex_verify));
    EXPECT_TRUE(ok.at("isValid").as_bool()) << ok.dump();
    Json wrong = w.run(w.client->verify_signature(c.message, pubkey, signature, mode, other, c.is_hex_verify));
    EXPECT_FALSE(wrong.at("isValid").as_bool());
    EXPECT_EQ(wrong.at("error").as_string(), "Public key doesn't match the address");
    // Two zeros are appended so that "cafe00" is still valid hex, one byte longer, and the failure
    // is about the signature and not the format. Leaving the address out skips the address
    // comparison, so the signature alone decides.
    Json altered = w.run(w.client->verify_signature(std::string(c.message) + "00", pubkey, signature, mode,
                                                    std::nullopt, c.is_hex_verify));
    EXPECT_FALSE(altered.at("isValid").as_bool());
    EXPECT_EQ(altered.at("error").as_string(), "Signature is invalid.");
  }
}

// Descriptors are static data, so this test needs no wallet or server. A descriptor gives the
// route a client method calls, the reply field it reads back, and its keys with their fallback
// values.
TEST(WalletRpcClientTest, RequestShapesFollowTheDescriptors) {
  // Keys only when given, defaults filled, the argument names mapped.
  const auto& d = WalletRpcClient::descriptor("get_transactions");
  EXPECT_EQ(d.route, "get_transactions");
  EXPECT_EQ(d.read_back, "transactions");
  const auto& signed_many = WalletRpcClient::descriptor("create_signed_transactions");
  // The client's plural method shares the singular route, so a method name can't be used as a
  // route name without going through its descriptor.
  EXPECT_EQ(signed_many.route, "create_signed_transaction");
  bool passes_max = false;
  for (const auto& key : signed_many.keys) passes_max = passes_max || key.name == "max_coin_amount";
  EXPECT_TRUE(passes_max);
  EXPECT_EQ(WalletRpcClient::descriptor("get_synced").route, "get_sync_status");
  // An unknown method is a caller's mistake and throws at once, before any request could be built.
  EXPECT_THROW(WalletRpcClient::descriptor("no_such_method"), std::invalid_argument);

  // Asset methods: their routes and the fixed keys they always send.
  struct Shape {
    const char* method;
    const char* route;
    std::vector<std::pair<const char*, Json>> fixed;
  };
  // Six methods here share create_new_wallet and are told apart by their fallbacks: wallet_type
  // first, then mode or did_type. With the wrong fallback, create_new_tuxa_and_wallet would send
  // the request meant for an existing one. Zero fees and limits such as 100000 for list_nfts are
  // likewise values a caller gets without asking for them.
  const std::vector<Shape> shapes = {
      {"create_new_tuxa_and_wallet", "create_new_wallet", {{"wallet_type", Json("tuxa_wallet")}, {"mode", Json("new")}}},
      {"create_wallet_for_existing_tuxa", "create_new_wallet",
       {{"wallet_type", Json("tuxa_wallet")}, {"mode", Json("existing")}}},
      {"create_new_did_wallet", "create_new_wallet",
       {{"wallet_type", Json("did_wallet")}, {"did_type", Json("new")}, {"wallet_name", Json("DID Wallet")},
        {"num_of_backup_ids_needed", Json(0)}}},
      {"create_new_did_wallet_from_recovery", "create_new_wallet",
       {{"wallet_type", Json("did_wallet")}, {"did_type", Json("recovery")}}},
      {"get_tuxa_asset_id", "tuxa_get_asset_id", {}},
      {"get_tuxa_name", "tuxa_get_name", {}},
      {"set_tuxa_name", "tuxa_set_name", {}},
      {"tuxa_spend", "tuxa_spend", {{"fee", Json(0)}, {"min_coin_amount", Json(0)}, {"max_coin_amount", Json(0)}}},
      {"spend_clawback_coins", "spend_clawback_coins", {{"fee", Json(0)}}},
      {"get_did_id", "did_get_did", {}},
      {"get_did_info", "did_get_info", {{"latest", Json(true)}}},
      {"update_did_recovery_list", "did_update_recovery_ids", {}},
      {"update_did_metadata", "did_update_metadata", {{"fee", Json(0)}}},
      {"find_lost_did", "did_find_lost_did", {}},
      {"did_transfer_did", "did_transfer_did", {{"with_recovery_info", Json(true)}}},
      {"create_new_nft_wallet", "create_new_wallet", {{"wallet_type", Json("nft_wallet")}}},
      {"mint_nft", "nft_mint_nft",
       {{"meta_hash", Json("")}, {"license_hash", Json("")}, {"meta_uris", Json(JsonArray{})},
        {"license_uris", Json(JsonArray{})}, {"edition_total", Json(1)}, {"edition_number", Json(1)},
        {"fee", Json(0)}, {"royalty_percentage", Json(0)}}},
      {"add_uri_to_nft", "nft_add_uri", {{"fee", Json(0)}}},
      {"get_nft_info", "nft_get_info", {{"latest", Json(true)}}},
      {"transfer_nft", "nft_transfer_nft", {{"fee", Json(0)}}},
      {"count_nfts", "nft_count_nfts", {}},
      {"list_nfts", "nft_get_nfts", {{"num", Json(100000)}}},
      {"set_nft_did", "nft_set_nft_did", {{"fee", Json(0)}}},
      {"get_nft_wallet_did", "nft_get_wallet_did", {}},
      {"nft_calculate_royalties", "nft_calculate_royalties", {}},
      {"nft_mint_bulk", "nft_mint_bulk",
       {{"royalty_percentage", Json(0)}, {"mint_number_start", Json(1)}, {"mint_from_did", Json(false)},
        {"fee", Json(0)}}},
      {"get_all_offers", "get_all_offers", {{"start", Json(0)}, {"end", Json(50)}, {"include_completed", Json(false)}}},
      {"cancel_offer", "cancel_offer", {{"secure", Json(true)}, {"fee", Json(0)}}},
      {"create_new_pool_wallet", "create_new_wallet", {{"wallet_type", Json("pool_wallet")}}},
      {"pw_absorb_rewards", "pw_absorb_rewards", {{"fee", Json(0)}}},
      {"create_new_dl", "create_new_dl", {{"fee", Json(0)}}},
      {"dl_latest_singleton", "dl_latest_singleton", {{"only_confirmed", Json(false)}}},
      {"dl_new_mirror", "dl_new_mirror", {{"fee", Json(0)}}},
      {"vc_mint", "vc_mint", {{"fee", Json(0)}}},
      {"vc_get_list", "vc_get_list", {{"start", Json(0)}, {"count", Json(50)}}},
      {"vc_revoke", "vc_revoke", {{"fee", Json(0)}}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.method);
    const auto& descriptor = WalletRpcClient::descriptor(shape.method);
    EXPECT_EQ(descriptor.route, shape.route);
    for (const auto& [name, value] : shape.fixed) {
      const auto key = std::find_if(descriptor.keys.begin(), descriptor.keys.end(),
                                    [&](const WalletRpcClient::Key& k) { return k.name == name; });
      // This has to be an assertion: when the key is missing the iterator is the end of the list,
      // and the next line would read through it. A missing key therefore also ends the test before
      // the remaining shapes are tried.
      ASSERT_NE(key, descriptor.keys.end()) << name;
      EXPECT_EQ(key->fallback, value) << name;
    }
  }
}

}  // namespace
}  // namespace morv::wallet
