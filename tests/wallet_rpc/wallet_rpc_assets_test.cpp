// The asset routes on an in-process simulator with two wallet services,
// every call through WalletRpcClient: a token issued by A, named, looked up
// (wallets, then the built-in table), sent to B (a stray token until B adds
// a wallet for it) and back; token sends refused; clawback payments clawed
// back and claimed in batches; an identity created, renamed, updated, read
// from the chain, signed with, transferred to B and looked for by both; an
// identity recovered by B with the attestations of two others.

#include <gtest/gtest.h>

#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "wallet_rpc/two_wallets.hpp"

namespace morv::wallet {
namespace {

using testing::object_of;
using testing::TwoRpcWallets;

// Token units and base units of the main wallet meet in the checks below: issuing 1000 token units
// takes 1000 from wallet 1, so A goes from funds to funds - 1000. kFee is paid by wallet 1 as well
// and leaves token balances alone.
constexpr std::uint64_t kIssued = 1000;
constexpr std::uint64_t kToB = 300;
constexpr std::uint64_t kBack = 100;
constexpr std::uint64_t kFee = 1'000;
// Sixty-four hex digits, the length bytes32::from_hexstr needs for a 32-byte id. No test issues
// this asset, so a name found for it must come from the built-in table.
const std::string kBuiltInAsset(64, 'e');

// The id is both the map key and the entry's own first field, and the two must agree. The single
// entry is what lets the token test expect exactly one element from get_tuxa_list.
DefaultTuxaTable built_in_table() {
  DefaultTuxaTable table;
  table[kBuiltInAsset] = DefaultTuxa{kBuiltInAsset, "Built-in Token", "BIT"};
  return table;
}

// GoogleTest builds a new fixture object for each TEST_F, so each test starts its own simulator
// and two wallets with no balances, tokens or identities left by another. The inherited a, b, run
// and settle helpers are used unqualified in the test bodies.
class RpcAssetsOnSimulator : public ::testing::Test, public TwoRpcWallets {
 protected:
  RpcAssetsOnSimulator() : TwoRpcWallets(built_in_table()) {}

  // Reads the confirmed figure alone, so unlike token_is it says nothing about pending spends.
  std::uint64_t confirmed(const WalletRpcClient& client, std::uint32_t wallet_id) {
    return balance(client, "confirmed_wallet_balance", wallet_id);
  }
  // Takes the wallet id before the amount, the reverse of confirmed_is; both are integers, so
  // swapped arguments still compile. It holds only when the confirmed and unconfirmed balances
  // both equal the amount, so it stays false while a spend of the token is pending.
  bool token_is(const WalletRpcClient& client, std::uint32_t wallet_id, std::uint64_t amount) {
    return confirmed_is(client, amount, wallet_id);
  }
  // Asks B's main wallet for a new address on each call. Code that needs the same address twice
  // must keep the returned string.
  std::string b_address() { return run(b->get_next_address(1, true)); }
  bytes32 b_puzzle_hash() { return decode_puzzle_hash(b_address()); }
};

// ---- tokens ----

TEST_F(RpcAssetsOnSimulator, TokenIssuedNamedSentToBAndBack) {
  // fund_a returns 0 when the rewards never show up, so the assertion on the next line catches
  // failed funding as well as too small a reward.
  const std::uint64_t funds = fund_a();
  ASSERT_GT(funds, kIssued + 2 * kFee);

  const Json issued = run(a->create_new_tuxa_and_wallet(kIssued));
  const std::uint32_t token = issued.at("wallet_id").as_int<uint32>().value();
  const std::string asset_hex = issued.at("asset_id").as_string();
  EXPECT_EQ(issued.at("type").as_int<uint8>().value(), enum_value(WalletType::TUXA));
  // The creation reply is not used to name a bundle, so there is nothing to hand to settle_after.
  // settle_until farms block after block until the whole issue is confirmed.
  ASSERT_TRUE(settle_until([&] { return token_is(*a, token, kIssued); })) << run(a->get_wallet_balance(token)).dump();
  EXPECT_EQ(run(a->get_wallet_balance(token)).at("asset_id").as_string(), asset_hex);
  EXPECT_TRUE(wait_for([&] { return confirmed_is(*a, funds - kIssued); }));

  // Names and lookups: the wallet, then the built-in table, else nothing.
  const bytes32 asset_id = bytes32::from_hexstr(asset_hex);
  EXPECT_EQ(run(a->get_tuxa_asset_id(token)), asset_id);
  run(a->set_tuxa_name(token, "Alice Token"));
  EXPECT_EQ(run(a->get_tuxa_name(token)), "Alice Token");
  using Named = std::optional<std::pair<std::optional<std::uint32_t>, std::string>>;
  // In Named, the inner optional is the wallet id. A token with a wallet gives its id and the name
  // set above, a token known from the table alone gives nullopt and the table's name, and an
  // unknown token makes the whole result nullopt.
  EXPECT_EQ(run(a->tuxa_asset_id_to_name(asset_id)), Named(std::make_pair(token, "Alice Token")));
  EXPECT_EQ(run(a->tuxa_asset_id_to_name(bytes32::from_hexstr(kBuiltInAsset))),
            Named(std::make_pair(std::nullopt, "Built-in Token")));
  EXPECT_EQ(run(a->tuxa_asset_id_to_name(bytes32::from_hexstr(std::string(64, '7')))), std::nullopt);
  // The client call above reports an unknown asset as an empty optional, which hides the route's
  // text, so the same lookup goes through the raw route here.
  EXPECT_EQ(error_of(*a, "tuxa_asset_id_to_name", object_of({{"asset_id", Json(std::string(64, '7'))}})),
            "The asset ID specified does not belong to a wallet");
  const Json list = run(a->fetch("get_tuxa_list", Json(JsonObject{}))).at("tuxa_list");
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].at("symbol").as_string(), "BIT");

  // The token branches of the coin routes.
  EXPECT_EQ(run(a->select_coins(kIssued, token)).size(), 1u);
  // The whole issue sits in one coin at this point. The check has to stay ahead of the sends
  // below, which split it.
  EXPECT_EQ(run(a->get_spendable_coins(token)).confirmed_records.size(), 1u);
  const std::string next = run(a->get_next_address(token, false));
  EXPECT_FALSE(next.empty());
  const std::vector<TransactionRecord> unsent =
      run(a->create_signed_transactions({Addition{b_puzzle_hash(), 5, {}}}, {}, kFee, {}, {}, {}, token));
  ASSERT_EQ(unsent.size(), 2u);  // the token spend and its fee
  EXPECT_EQ(unsent[0].wallet_id, uint32(token));
  EXPECT_EQ(balance(*a, "unconfirmed_wallet_balance", token), kIssued);  // nothing pushed

  // B accepts no unknown token: the payment is a stray token until B adds
  // a wallet for the asset.
  const std::string to_b = b_address();
  const TransactionRecord sent =
      run(a->tuxa_spend(token, std::nullopt, kToB, to_b, kFee, std::vector<std::string>{"for B"}));
  EXPECT_EQ(sent.amount, uint64(kToB));
  // settle_after looks the id up in the mempool as a spend bundle name, so this relies on the
  // record's name being the name of its bundle. Farming before the bundle arrives could leave the
  // payment out of the block.
  ASSERT_TRUE(settle_after({sent.name}));
  EXPECT_TRUE(wait_for([&] { return token_is(*a, token, kIssued - kToB); }));
  // The fee for a token payment comes out of wallet 1: funds - 1000 for the issue - 1000 for the
  // fee. The 300 sent show up in the token wallet's balance instead, which drops to 700.
  EXPECT_TRUE(wait_for([&] { return confirmed_is(*a, funds - kIssued - kFee); }));
  ASSERT_TRUE(wait_for([&] { return !run(b->get_stray_tuxas()).as_array().empty(); }));
  const Json stray = run(b->get_stray_tuxas()).as_array().front();
  EXPECT_EQ(stray.at("asset_id").as_string(), asset_hex);
  EXPECT_TRUE(wallets_of(*b, WalletType::TUXA).empty());

  // Adding the wallet after the payment has arrived must still bring in the 300 units, as the
  // balance check below expects. The repeated call in between must return the same wallet id
  // rather than make a second wallet.
  const Json added = run(b->create_wallet_for_existing_tuxa(asset_id));
  const std::uint32_t b_token = added.at("wallet_id").as_int<uint32>().value();
  EXPECT_EQ(added.at("asset_id").as_string(), asset_hex);
  EXPECT_EQ(run(b->create_wallet_for_existing_tuxa(asset_id)).at("wallet_id").as_int<uint32>().value(), b_token);
  EXPECT_EQ(run(b->tuxa_asset_id_to_name(asset_id))->first, b_token);
  ASSERT_TRUE(wait_for([&] { return token_is(*b, b_token, kToB); })) << run(b->get_wallet_balance(b_token)).dump();

  // B pays part back through send_transaction_multi, with memos on every
  // addition, and keeps the change (once it has applied what it received).
  ASSERT_TRUE(wait_for([&] { return run(b->get_synced()); }));
  const bytes32 a_ph = decode_puzzle_hash(run(a->get_next_address(1, true)));
  // The second addition pays 1 unit back to B itself, so B loses only the 100 sent to A: 300 - 100
  // = 200. A then holds 1000 - 300 + 100 = 800. Both additions carry memos because the route wants
  // the memo, puzzle hash and amount lists equally long.
  const TransactionRecord back =
      run(b->send_transaction_multi(b_token, {Addition{a_ph, kBack, {"back"}}, Addition{b_puzzle_hash(), 1, {"me"}}}));
  ASSERT_TRUE(settle_after({back.name}));
  EXPECT_TRUE(wait_for([&] { return token_is(*b, b_token, kToB - kBack); }));
  EXPECT_TRUE(wait_for([&] { return token_is(*a, token, kIssued - kToB + kBack); }));
}

// Sends a series of malformed tuxa_spend requests and one good one. The final balance check then
// shows that the good one alone moved tokens.
TEST_F(RpcAssetsOnSimulator, TokenSendsRefused) {
  const std::uint64_t funds = fund_a();
  ASSERT_GT(funds, kIssued);
  const std::uint32_t token =
      run(a->create_new_tuxa_and_wallet(kIssued)).at("wallet_id").as_int<uint32>().value();
  ASSERT_TRUE(settle_until([&] { return token_is(*a, token, kIssued); }));

  const Json ph = Json(std::string(64, '3'));
  // Taken from the node's constants so that the expected refusal text follows the configured
  // limit.
  const std::string max = std::to_string(a_scope().node().constants().MAX_COIN_AMOUNT.value());
  // Builds one raw addition. With no memo the "memos" key is left out altogether, which is what
  // makes the lists in the mixed case below uneven.
  auto addition = [&](Json amount, std::optional<const char*> memo) {
    JsonObject o;
    o.set("amount", std::move(amount));
    o.set("puzzle_hash", ph);
    if (memo) o.set("memos", Json(JsonArray{Json(*memo)}));
    return Json(std::move(o));
  };
  const std::string address = b_address();
  struct Case {
    Json request;
    std::string error;
  };
  // Apart from the fault under test each request is filled in, so the expected text can be tied to
  // that fault. A missing "fee" is answered with the bare key name and an unknown wallet with the
  // bare id, "77". The amount 18446744073709551616 is 2^64, one past the largest 64-bit value, so
  // it has to be parsed from text instead of written as an integer.
  const std::vector<Case> cases = {
      {object_of({{"wallet_id", Json(token)}, {"amount", Json(5)}, {"inner_address", Json(address)}}), "fee"},
      {object_of({{"wallet_id", Json(token)}, {"fee", Json(0.5)}, {"amount", Json(5)},
                  {"inner_address", Json(address)}}),
       "An integer amount or fee is required (too many decimals)"},
      {object_of({{"wallet_id", Json(token)}, {"fee", Json(0)}, {"amount", Json(1.5)},
                  {"inner_address", Json(address)}}),
       "An integer amount or fee is required (too many decimals)"},
      {object_of({{"wallet_id", Json(token)}, {"fee", Json(0)}, {"amount", Json(5)},
                  {"inner_address", Json(address)}, {"extra_delta", Json(1)}}),
       "Specifying extra_delta, tail_reveal, or tail_solution requires specifying the others"},
      {object_of({{"wallet_id", Json(token)}, {"fee", Json(0)}, {"amount", Json(5)},
                  {"inner_address", Json(address)}, {"tail_reveal", Json("80")}, {"tail_solution", Json("80")}}),
       "Specifying extra_delta, tail_reveal, or tail_solution requires specifying the others"},
      // Memos on the second addition only no longer line up.
      {object_of({{"wallet_id", Json(token)}, {"fee", Json(0)},
                  {"additions", Json(JsonArray{addition(Json(1), std::nullopt), addition(Json(2), "m")})}}),
       "Memos, puzzle_hashes, and amounts must have the same length"},
      {object_of({{"wallet_id", Json(token)}, {"fee", Json(0)},
                  {"additions", Json(JsonArray{addition(Json::parse("18446744073709551616"), std::nullopt)})}}),
       "Coin amount cannot exceed " + max},
      {object_of({{"wallet_id", Json(1)}, {"fee", Json(0)}, {"amount", Json(5)}, {"inner_address", Json(address)}}),
       "wallet id 1 is of type Wallet but type TUXAWallet is required"},
      {object_of({{"wallet_id", Json(77)}, {"fee", Json(0)}, {"amount", Json(5)}, {"inner_address", Json(address)}}),
       "77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(error_of(*a, "tuxa_spend", c.request), c.error);
  }
  // With additions the top-level amount is not read; memos on every
  // addition line up.
  const Json fine = object_of({{"wallet_id", Json(token)}, {"fee", Json(0)}, {"amount", Json(1.5)},
                               {"additions", Json(JsonArray{addition(Json(1), "a"), addition(Json(2), "b")})}});
  // An empty string from error_of means the call succeeded, so this really pushes a spend of 1 + 2
  // = 3 token units. The balance check at the end of the test counts on it.
  EXPECT_EQ(error_of(*a, "tuxa_spend", fine), "");
  // The client's own check, before any request.
  EXPECT_THROW(run(a->tuxa_spend(token, std::nullopt, 5)), ValueError);
  // Creation refuses other modes (asked once the wallet has caught up with
  // the block that may have followed the push above: the route checks sync
  // first).
  ASSERT_TRUE(wait_for([&] { return run(a->get_synced()); }));
  EXPECT_EQ(error_of(*a, "create_new_wallet", object_of({{"wallet_type", Json("tuxa_wallet")}, {"mode", Json("x")}})),
            "invalid request");
  // 1000 - 3 = 997: none of the refused requests has taken or reserved tokens. The unconfirmed
  // balance is read because it gives this figure whether or not the good spend is in a block yet.
  EXPECT_EQ(balance(*a, "unconfirmed_wallet_balance", token), kIssued - 3);
}

// ---- clawback ----

TEST_F(RpcAssetsOnSimulator, ClawbackPaymentsClawedBackAndClaimedInBatches) {
  // Large enough to stand apart from the fees in the balance sums. kLock is in the unit of block
  // timestamps, since it is added to one further down.
  constexpr std::uint64_t kPaid = 1'000'000'000;
  constexpr std::uint64_t kLock = 1;
  const std::uint64_t funds = fund_a();
  ASSERT_GT(funds, 3 * (kPaid + kFee));
  const Json decorator = Json(JsonArray{object_of({{"decorator", Json("CLAWBACK")}, {"clawback_timelock", Json(kLock)}})});
  std::vector<bytes32> sent;
  // Each payment is confirmed before the next is built, so the three do not compete for the same
  // unconfirmed change, and each leaves its own locked coin.
  for (int i = 0; i < 3; ++i) {
    const TransactionRecord tx =
        run(a->send_transaction(1, kPaid, b_address(), kFee, std::nullopt, CoinSelectionArgs{}, decorator));
    ASSERT_TRUE(settle_after({tx.name}));
    sent.push_back(tx.name);
  }
  GetCoinRecords query;
  query.coin_type = uint8(static_cast<std::uint8_t>(CoinType::CLAWBACK));
  // A spent height of 0 marks a coin not yet spent, so the range 0 to 0 keeps just the open
  // clawback coins. Coins clawed back or claimed drop out of later queries without any change to
  // this filter.
  query.spent_range = UInt32Range{uint32(0), uint32(0)};
  auto clawback_ids = [&](const WalletRpcClient& client) {
    std::vector<bytes32> ids;
    const Json records = run(client.get_coin_records(query));
    for (const Json& r : records.at("coin_records").as_array()) ids.push_back(bytes32::from_hexstr(r.at("id").as_string()));
    return ids;
  };
  // Both wallets must list all three coins: A because it can take them back, B because it can
  // claim them later. Waiting for both avoids picking ids from a half-filled list.
  ASSERT_TRUE(wait_for([&] { return clawback_ids(*a).size() == 3 && clawback_ids(*b).size() == 3; }));
  const std::vector<bytes32> coins = clawback_ids(*b);
  // Locked payments are not part of B's balance until they are claimed, so it is still 0 although
  // 3,000,000,000 has been sent.
  EXPECT_EQ(confirmed(*b, 1), 0u);

  const bytes32 unknown = bytes32::from_hexstr(std::string(64, '9'));
  EXPECT_EQ(error_of(*a, "spend_clawback_coins", object_of({{"fee", Json(0)}})), "Coin IDs are required.");
  EXPECT_EQ(error_of(*a, "spend_clawback_coins", object_of({{"coin_ids", Json(JsonArray{Json(unknown.to_string())})}})),
            "No clawback coin was spent");

  // A claws the first back; the unknown id is named.
  const Json clawed = run(a->spend_clawback_coins({coins[0], unknown}, kFee));
  // A partly good request is carried out, not refused: the known coin gives one transaction and
  // the unknown id is reported back. With no known id at all the route fails, as checked above.
  ASSERT_EQ(clawed.at("transaction_ids").as_array().size(), 1u);
  ASSERT_EQ(clawed.at("unmatched_ids").as_array().size(), 1u);
  EXPECT_EQ(clawed.at("unmatched_ids").as_array()[0].as_string(), unknown.to_string());
  EXPECT_TRUE(clawed.at("failed_coin_ids").as_array().empty());
  ASSERT_TRUE(settle_after({bytes32::from_hexstr(clawed.at("transaction_ids").as_array()[0].as_string())}));

  // B claims the other two in batches of one, once the time lock passed;
  // the clawed-back coin no longer matches.
  const std::uint32_t coin_height =
      run(b->get_coin_records(query)).at("coin_records").as_array().back().at("confirmed_height").as_int<uint32>().value();
  const std::uint64_t coin_time = run(b->get_timestamp_for_height(coin_height));
  // Time on the chain moves with its blocks, so each pass farms one and then reads the new peak's
  // timestamp. settle returns after both wallets have caught up, so B can look that height up. The
  // comparison is strict: for a coin confirmed at time 500 with a lock of 1, the peak must be at
  // 502 or later.
  ASSERT_TRUE(wait_for([&] {
    settle();
    return run(b->get_timestamp_for_height(peak_height())) > coin_time + kLock;
  }));
  JsonArray ids;
  for (const bytes32& id : coins) ids.push_back(Json(id.to_string()));
  // All three ids are sent, including the one A took back, which must return as the single
  // unmatched id. The other two with a batch size of 1 give two transactions. The raw route is
  // used so that batch_size can be set in the request.
  const Json claimed = run(b->fetch("spend_clawback_coins", object_of({{"coin_ids", Json(ids)}, {"batch_size", Json(1)}})));
  const JsonArray& claims = claimed.at("transaction_ids").as_array();
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claimed.at("unmatched_ids").as_array().size(), 1u);
  ASSERT_TRUE(settle_after({bytes32::from_hexstr(claims[0].as_string()), bytes32::from_hexstr(claims[1].as_string())}));
  EXPECT_TRUE(wait_for([&] { return confirmed_is(*b, 2 * kPaid); })) << run(b->get_wallet_balance(1)).dump();
  // A is out two payments, the third having come back, and four fees: three for the sends and one
  // for the clawback. B's claims named no fee, so B holds the full 2,000,000,000.
  EXPECT_TRUE(wait_for([&] { return confirmed_is(*a, funds - 2 * kPaid - 4 * kFee); }))
      << run(a->get_wallet_balance(1)).dump();
  EXPECT_TRUE(clawback_ids(*a).empty());
}

// ---- identities ----

TEST_F(RpcAssetsOnSimulator, IdentityCreatedUpdatedSignedAndTransferred) {
  const std::uint64_t funds = fund_a();
  ASSERT_GT(funds, 10u);
  // The arguments are an amount of 1 and a fee of 0; the amount is seen again as did_amount below.
  // The spaces around the name are deliberate, since the wallet is expected to store it trimmed.
  const Json created = run(a->create_new_did_wallet(1, 0, "  Alice ID  "));
  const std::uint32_t did = created.at("wallet_id").as_int<uint32>().value();
  const std::string my_did = created.at("my_did").as_string();
  EXPECT_TRUE(my_did.starts_with("did:morv:"));
  // The reply has no "coin_id" until the wallet knows the identity's coin, so the presence of the
  // key serves as the sign that creation has confirmed.
  ASSERT_TRUE(settle_until([&] { return run(a->get_did_id(did)).find("coin_id") != nullptr; }));
  EXPECT_EQ(run(a->get_did_id(did)).at("my_did").as_string(), my_did);
  EXPECT_EQ(run(a->did_get_wallet_name(did)).at("name").as_string(), "Alice ID");
  run(a->did_set_wallet_name(did, "Alice"));
  EXPECT_EQ(run(a->did_get_wallet_name(did)).at("name").as_string(), "Alice");
  const Json recovery = run(a->get_did_recovery_list(did));
  EXPECT_TRUE(recovery.at("recovery_list").as_array().empty());
  EXPECT_EQ(recovery.at("num_required").as_int<uint64>().value(), 0u);

  // A metadata update goes on chain; the chain's view shows it.
  const Json metadata = object_of({{"twitter", Json("@alice")}});
  const Json updated = run(a->update_did_metadata(did, metadata));
  EXPECT_EQ(updated.at("wallet_id").as_int<uint32>().value(), did);
  ASSERT_TRUE(settle_after({SpendBundle::from_json_dict(updated.at("spend_bundle")).name()}));
  // This is the wallet's own copy of the metadata. The next check reads the chain's view through
  // get_did_info, which may need further blocks before it shows the update.
  EXPECT_EQ(run(a->get_did_metadata(did)).at("metadata"), metadata);
  ASSERT_TRUE(settle_until([&] { return run(a->get_did_info(my_did)).at("metadata") == metadata; }));
  // The wallet follows the identity to the coin the chain shows.
  auto follows_chain = [&] {
    // find returns a pointer into this object, so the reply has to be held in a local while the
    // pointer is used. The "0x" is added because get_did_id gives the coin id with the prefix and
    // get_did_info gives it without.
    const Json ours = run(a->get_did_id(did));
    const Json* held = ours.find("coin_id");
    return held != nullptr && held->as_string() == "0x" + run(a->get_did_info(my_did)).at("latest_coin").as_string();
  };
  // The node can show the new coin before the wallet has moved to it. Without this wait, coin_id
  // below could be the spent coin, and the later comparison with the signing coin would fail.
  ASSERT_TRUE(wait_for(follows_chain));
  const Json info = run(a->get_did_info(my_did));
  EXPECT_EQ(info.at("did_id").as_string(), my_did);
  const std::string coin_id = run(a->get_did_id(did)).at("coin_id").as_string();
  EXPECT_EQ("0x" + info.at("latest_coin").as_string(), coin_id);
  EXPECT_TRUE(info.at("full_puzzle").as_string().starts_with("0x"));
  EXPECT_TRUE(info.at("solution").is_array());
  EXPECT_EQ(info.at("num_verification").as_int<uint64>().value(), 0u);

  // Recovery information, backup, message spend.
  const Json current = run(a->fetch("did_get_current_coin_info", object_of({{"wallet_id", Json(did)}})));
  EXPECT_EQ(current.at("did_amount").as_int<uint64>().value(), 1u);
  EXPECT_EQ(current.at("my_did").as_string(), my_did);
  EXPECT_EQ(run(a->fetch("did_get_information_needed_for_recovery", object_of({{"wallet_id", Json(did)}})))
                .at("my_did")
                .as_string(),
            my_did);
  EXPECT_FALSE(run(a->create_did_backup_file(did)).at("backup_data").as_string().empty());
  const Json message = run(a->did_message_spend(did, {Bytes{0xaa}}, {Bytes{0xbb}}));
  EXPECT_EQ(SpendBundle::from_json_dict(message.at("spend_bundle")).coin_spends.size(), 1u);

  // Signing by the identity verifies under the FENK-0002 mode.
  const Json signed_ = run(a->sign_message_by_id(my_did, "hello"));
  EXPECT_EQ("0x" + signed_.at("latest_coin_id").as_string(), coin_id);
  // The key, signature and signing mode all come from the signing reply, so the check shows that
  // the reply by itself is enough to verify the message.
  const Json verified = run(a->verify_signature("hello", signed_.at("pubkey").as_string(),
                                                signed_.at("signature").as_string(),
                                                signed_.at("signing_mode").as_string()));
  EXPECT_TRUE(verified.at("isValid").as_bool()) << verified.dump();

  // Refusals the routes answer themselves, and the wallets' texts.
  const std::string stranger = encode_puzzle_hash(bytes32::from_hexstr(std::string(64, '4')), "did:morv:");
  const std::string plain_address = b_address();
  struct Case {
    const char* route;
    Json request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sign_message_by_id", object_of({{"id", Json(stranger)}, {"message", Json("m")}}),
       "DID for " + std::string(64, '4') + " doesn't exist."},
      {"sign_message_by_id", object_of({{"id", Json(plain_address)}, {"message", Json("m")}}),
       "Unknown ID type, " + plain_address},
      {"sign_message_by_id", object_of({{"id", Json("garbage")}, {"message", Json("m")}}), "Invalid Address"},
      {"did_get_info", object_of({}), "Coin ID is required."},
      {"did_find_lost_did", object_of({}), "DID coin ID is required."},
      {"did_update_recovery_ids",
       object_of({{"wallet_id", Json(did)}, {"new_list", Json(JsonArray{})}, {"num_verifications_required", Json(1)}}),
       "Cannot require more IDs than are known."},
      {"did_get_wallet_name", object_of({{"wallet_id", Json(1)}}),
       "wallet id 1 is of type Wallet but type DIDWallet is required"},
      {"create_new_wallet", object_of({{"wallet_type", Json("did_wallet")}, {"did_type", Json("other")}}),
       "invalid request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.request.dump());
    // Only the start of the reply is compared, so a route may add detail after the expected text.
    // A call that wrongly succeeds still fails here, because error_of then returns an empty string
    // and no expected text is empty.
    EXPECT_EQ(error_of(*a, c.route, c.request).substr(0, c.error.size()), c.error);
  }

  // B holds no key of it.
  EXPECT_EQ(error_of(*b, "did_find_lost_did", object_of({{"coin_id", Json(my_did)}})),
            "This DID " + decode_puzzle_hash(my_did).to_string() + " is not belong to the connected wallet");

  // A recovery list of one; then the identity goes to B with it.
  run(a->update_did_recovery_list(did, {my_did}, 1));
  const Json listed = run(a->get_did_recovery_list(did));
  ASSERT_EQ(listed.at("recovery_list").as_array().size(), 1u);
  EXPECT_EQ(listed.at("recovery_list").as_array()[0].as_string(), my_did);
  ASSERT_TRUE(settle_until(
      [&] { return run(a->get_did_info(my_did)).at("num_verification").as_int<uint64>().value() == 1; }));
  ASSERT_TRUE(wait_for(follows_chain));

  const Json moved = run(a->did_transfer_did(did, b_address(), 0, true));
  ASSERT_TRUE(settle_after({bytes32::from_hexstr(moved.at("transaction_id").as_string())}));
  std::uint32_t b_did = 0;
  // B makes the identity wallet by itself when the transfer reaches it, so its id has to be
  // discovered. The lambda stores it in b_did for the checks that follow, and also waits for the
  // coin, since the wallet may be listed before its coin is known.
  ASSERT_TRUE(wait_for([&] {
    const std::vector<std::uint32_t> ids = wallets_of(*b, WalletType::DECENTRALIZED_ID);
    if (ids.empty()) return false;
    b_did = ids.front();
    return run(b->get_did_id(b_did)).find("coin_id") != nullptr;
  }));
  EXPECT_EQ(run(b->get_did_id(b_did)).at("my_did").as_string(), my_did);
  EXPECT_TRUE(wait_for([&] { return wallets_of(*a, WalletType::DECENTRALIZED_ID).empty(); }));
  // B finds it where it is; A's key made the last spend but no longer
  // owns the coin.
  const Json found = run(b->find_lost_did(my_did));
  EXPECT_EQ(found.at("latest_coin_id").as_string(), run(b->get_did_info(my_did)).at("latest_coin").as_string());
  EXPECT_EQ(error_of(*a, "did_find_lost_did", object_of({{"coin_id", Json(my_did)}})),
            "Cannot recover DID " + decode_puzzle_hash(my_did).to_string() +
                " because the last spend updated recovery_list_hash/num_verification/metadata.");
}

// Follows a recovery from start to end: A creates two attesters and a subject that needs both, B
// opens a recovering wallet from the backup text, the attesters sign for B's key, and B spends the
// identity over to itself.
TEST_F(RpcAssetsOnSimulator, TwoAttestersRecoverAnIdentityForB) {
  ASSERT_GT(fund_a(), 10u);
  // Two attesters, then the identity that names both and needs both.
  std::vector<std::string> attesters;
  std::vector<std::uint32_t> attester_wallets;
  // A push leaves the wallet busy (not synced) for a moment; creation waits.
  auto synced = [&](const WalletRpcClient& c) { return wait_for([&] { return run(c.get_synced()); }); };
  // The two vectors are filled in step, so entry i of one belongs to entry i of the other. The
  // identities must exist before the subject is created, because its recovery list is made of
  // their ids.
  for (const char* name : {"First", "Second"}) {
    ASSERT_TRUE(synced(*a));
    const Json made = run(a->create_new_did_wallet(1, 0, name));
    attester_wallets.push_back(made.at("wallet_id").as_int<uint32>().value());
    attesters.push_back(made.at("my_did").as_string());
  }
  ASSERT_TRUE(synced(*a));
  const Json subject = run(a->create_new_did_wallet(1, 0, "Subject", attesters, 2));
  const std::uint32_t subject_wallet = subject.at("wallet_id").as_int<uint32>().value();
  const std::string subject_did = subject.at("my_did").as_string();
  ASSERT_TRUE(settle_until([&] {
    for (std::uint32_t w : {attester_wallets[0], attester_wallets[1], subject_wallet}) {
      if (run(a->get_did_id(w)).find("coin_id") == nullptr) return false;
    }
    return true;
  }));
  const Json listed = run(a->get_did_recovery_list(subject_wallet));
  EXPECT_EQ(listed.at("num_required").as_int<uint64>().value(), 2u);
  ASSERT_EQ(listed.at("recovery_list").as_array().size(), 2u);

  // B starts the recovery from the backup text and hands out what the
  // attesters need.
  const std::string backup = run(a->create_did_backup_file(subject_wallet)).at("backup_data").as_string();
  ASSERT_TRUE(synced(*b));
  const Json recovering = run(b->create_new_did_wallet_from_recovery(backup));
  const std::uint32_t b_wallet = recovering.at("wallet_id").as_int<uint32>().value();
  // While recovery is open, B reports the identity as plain hex, so the address form has to be
  // decoded for the comparison. Once recovered, the same field holds the full address again, as
  // the check near the end expects.
  EXPECT_EQ(recovering.at("my_did").as_string(), decode_puzzle_hash(subject_did).to_string());
  EXPECT_EQ(recovering.at("num_verifications_required").as_int<uint64>().value(), 2u);
  const Json needed =
      run(b->fetch("did_get_information_needed_for_recovery", object_of({{"wallet_id", Json(b_wallet)}})));
  EXPECT_EQ(needed.at("coin_name").as_string(), recovering.at("coin_name").as_string());
  // Compares whole arrays, so the order of the ids counts too: B must have read the recovery list
  // from the backup exactly as A holds it.
  EXPECT_EQ(needed.at("backup_dids"), listed.at("recovery_list"));

  std::vector<std::string> attestations;
  std::vector<std::string> attester_coins;
  for (std::uint32_t w : attester_wallets) {
    // Records the coin before the attestation spends it. The loop after this one can then
    // recognise a confirmed message spend by the coin id having changed.
    attester_coins.push_back(run(a->get_did_id(w)).at("coin_id").as_string());
    // Each attestation is made for one coin, one public key and one new puzzle hash, all three
    // supplied by B's recovering wallet. That ties it to this recovery.
    const Json attested = run(a->did_create_attest(w, needed.at("coin_name").as_string(),
                                                   needed.at("pubkey").as_string(),
                                                   needed.at("newpuzhash").as_string()));
    attestations.push_back(attested.at("attest_data").as_string());
    EXPECT_FALSE(
        SpendBundle::from_bytes(hexstr_to_bytes(attested.at("message_spend_bundle").as_string())).coin_spends.empty());
    EXPECT_EQ(attested.at("info").as_array().size(), 3u);
  }
  // The attesters' message spends confirm: their identities move on.
  ASSERT_TRUE(settle_until([&] {
    for (std::size_t i = 0; i < attester_wallets.size(); ++i) {
      const Json now = run(a->get_did_id(attester_wallets[i]));
      const Json* coin = now.find("coin_id");
      if (coin == nullptr || coin->as_string() == attester_coins[i]) return false;
    }
    return true;
  }));

  // One attestation is not enough; both recover the identity onto B's key.
  try {
    // error_of does not fit here, because this refusal carries its text under "reason" and not
    // under "error". A call that succeeds is recorded as a failure by hand, since nothing would be
    // thrown.
    run(b->did_recovery_spend(b_wallet, {attestations[0]}));
    ADD_FAILURE() << "one attestation recovered the identity";
  } catch (const rpc::RpcCallError& e) {
    EXPECT_EQ(e.response().at("reason").as_string(), "insufficient messages");
  }
  const Json recovered = run(b->did_recovery_spend(b_wallet, attestations));
  const SpendBundle recovery = SpendBundle::from_json_dict(recovered.at("spend_bundle"));
  ASSERT_TRUE(settle_after({recovery.name()}));
  ASSERT_TRUE(settle_until([&] { return run(b->get_did_id(b_wallet)).find("coin_id") != nullptr; }));
  EXPECT_EQ(run(b->get_did_id(b_wallet)).at("my_did").as_string(), subject_did);
  // A still owns the two attesters, so its list never becomes empty as it did after the transfer
  // in the previous test. The check looks for the subject's wallet id alone.
  EXPECT_TRUE(wait_for([&] {
    const std::vector<std::uint32_t> left = wallets_of(*a, WalletType::DECENTRALIZED_ID);
    return std::find(left.begin(), left.end(), subject_wallet) == left.end();
  }));

  // B now signs for the identity.
  const Json signed_ = run(b->sign_message_by_id(subject_did, "recovered"));
  // The signature comes from B's wallet and is checked against the key in the same reply, which
  // shows that B has gained the use of the identity and not merely a wallet entry for it.
  EXPECT_TRUE(run(b->verify_signature("recovered", signed_.at("pubkey").as_string(), signed_.at("signature").as_string(),
                                      signed_.at("signing_mode").as_string()))
                  .at("isValid")
                  .as_bool());
}

}  // namespace
}  // namespace morv::wallet
