// The NFT routes on an in-process simulator with two wallet services, every
// call through WalletRpcClient: NFT wallets made and reused, mints refused
// and made, NFTs listed, read from the chain by id and by coin, updated,
// sent to B and signed with there; identity-bound NFT wallets, 25 minted in
// one bundle, an owner identity set on one NFT and on 25 at once, 25 sent
// to B at once, NFTs minted from an identity; royalty arithmetic.

#include <gtest/gtest.h>

#include "morv/util/hex.hpp"
#include "wallet_rpc/two_wallets.hpp"
#include "wallet_rpc/wallet_rpc_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::object_of;
using testing::TwoRpcWallets;

// The largest list the two bulk routes take in one request. The requests one past it below are
// written as 26, and their refusal texts name 25, so a change here has to reach those too.
constexpr std::size_t kBulk = 25;

// Leaves did_id unset, which is not the same as "": in a wallet without identity an unset one
// mints without the ownership layer, while in an identity's wallet the identity becomes owner. The
// hash only has to be 64 hex digits.
NftMintArgs mint_of(std::string uri, std::uint64_t royalty = 0) {
  NftMintArgs m;
  m.hash = std::string(64, 'a');
  m.uris = {std::move(uri)};
  m.royalty_percentage = royalty;
  return m;
}

// A does the minting and B is the receiver. The helpers ask the services anew on each call, so
// their results are snapshots, and anything that depends on a block has to be polled through
// wait_for or settle_until.
class RpcNftsOnSimulator : public ::testing::Test, public TwoRpcWallets {
 protected:
  std::uint32_t id_of(const Json& reply) { return reply.at("wallet_id").as_int<uint32>().value(); }
  // Without a wallet id the count covers all NFT wallets of the service, which the tests use to
  // show that nothing landed elsewhere.
  std::int64_t count(const WalletRpcClient& client, std::optional<std::uint32_t> wallet_id = std::nullopt) {
    return run(client.count_nfts(wallet_id)).at("count").as_int<int64>().value();
  }
  // Returned by value: the reply the array is taken from is gone once the function returns.
  JsonArray listed(const WalletRpcClient& client, std::optional<std::uint32_t> wallet_id = std::nullopt) {
    return run(client.list_nfts(wallet_id)).at("nft_list").as_array();
  }
  std::vector<std::uint32_t> wallets_of(const WalletRpcClient& client, WalletType kind) {
    std::vector<std::uint32_t> ids;
    // Kept in a local because the loop refers into it; a temporary reply could be destroyed before
    // the first pass.
    const Json wallets = run(client.get_wallets(kind));
    for (const Json& w : wallets.as_array()) ids.push_back(w.at("id").as_int<uint32>().value());
    return ids;
  }
  // Farms blocks until `done` holds.
  bool settle_until(const std::function<bool()>& done) {
    return wait_for(
        [&] {
          // Asked before farming, so no block is made when the condition already holds, and again
          // after it, so a block that was enough ends the wait without another round.
          if (done()) return true;
          settle();
          return done();
        },
        std::chrono::seconds(240));
  }
  // `n` NFTs minted into `wallet_id` in one bulk bundle (from its identity
  // with `from_did`), pushed by the caller as the route leaves it. The NFT
  // ids.
  std::vector<std::string> mint_bulk(std::uint32_t wallet_id, std::size_t n, bool from_did) {
    NftBulkMintArgs bulk;
    JsonArray list;
    for (std::size_t i = 0; i < n; ++i) {
      // Each entry gets its own URI, ending in 0, 1, 2 and so on, while the hash is shared.
      list.push_back(object_of({{"uris", Json(JsonArray{Json("https://example.org/" + std::to_string(i))})},
                                {"hash", Json(std::string(64, 'c'))}}));
    }
    bulk.metadata_list = Json(std::move(list));
    // In hundredths of a percent: 250 is 2.5%.
    bulk.royalty_percentage = 250;
    bulk.mint_from_did = from_did;
    const Json minted = run(a->nft_mint_bulk(wallet_id, bulk));
    const SpendBundle bundle = SpendBundle::from_json_dict(minted.at("spend_bundle"));
    // Unlike nft_mint_nft, the bulk route only returns its bundle. Without this push nothing would
    // reach the chain and the wait below would fail.
    run(a->push_tx(bundle));
    // An ASSERT cannot be used in a function that returns a value, so a bundle that does not
    // settle gives an empty list, and the callers' check of its size stops the test.
    if (!settle_after({bundle.name()})) return {};
    std::vector<std::string> ids;
    for (const Json& id : minted.at("nft_id_list").as_array()) ids.push_back(id.as_string());
    return ids;
  }
};

// A single NFT passes through all the steps, each building on the state the one before left on
// chain. Hence the ASSERTs on every wait: going on after a missed one would only produce
// misleading failures.
TEST_F(RpcNftsOnSimulator, MintedListedReadUpdatedAndSentToB) {
  ASSERT_GT(fund_a(), 10u);
  const std::uint32_t plain = id_of(run(a->create_new_nft_wallet(std::nullopt, "Art")));
  // A second request for a wallet without identity answers the same one.
  EXPECT_EQ(id_of(run(a->create_new_nft_wallet(std::nullopt))), plain);
  // Equal ids alone would not show that the second request made no further wallet.
  EXPECT_EQ(wallets_of(*a, WalletType::NFT).size(), 1u);

  // Refusals the mint answers before any coin is chosen.
  auto request = [plain](std::initializer_list<std::pair<const char*, Json>> extra) {
    JsonObject o;
    o.set("wallet_id", Json(plain));
    o.set("uris", Json(JsonArray{Json("u")}));
    o.set("hash", Json(std::string(64, 'a')));
    // Set after the defaults, so an extra member with the same name replaces one: wallet_id 1
    // takes the place of the NFT wallet's, a bare string that of the uris list.
    for (const auto& [k, v] : extra) o.set(k, v);
    return Json(std::move(o));
  };
  // The helper fills in uris on every request, so the case without them has to take them out
  // again.
  Json no_uris = request({});
  no_uris.as_object().erase("uris");
  struct Case {
    Json request;
    std::string error;
  };
  // Royalties count hundredths of a percent, so 10000 is the whole price and has a text of its
  // own, while 10001 and 65535, the largest 16-bit value, share the other.
  const std::vector<Case> cases = {
      {request({{"royalty_percentage", Json(10000)}}), "Royalty percentage cannot be 100%"},
      {request({{"royalty_percentage", Json(10001)}}), "Royalty percentage cannot be more than 100%"},
      {request({{"royalty_percentage", Json(65535)}}), "Royalty percentage cannot be more than 100%"},
      {no_uris, "Data URIs is required"},
      {request({{"uris", Json("https://one")}}), "Data URIs must be a list"},
      {request({{"meta_uris", Json("m")}}), "Metadata URIs must be a list"},
      {request({{"license_uris", Json("l")}}), "License URIs must be a list"},
      {request({{"wallet_id", Json(1)}}), "wallet id 1 is of type Wallet but type NFTWallet is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(error_of(*a, "nft_mint_nft", c.request), c.error);
  }
  // One more than 16 bits can hold. Only the fact of a refusal is checked here, not its text.
  EXPECT_NE(error_of(*a, "nft_mint_nft", request({{"royalty_percentage", Json(65536)}})), "");
  // None of the refused requests left an NFT behind.
  EXPECT_EQ(count(*a), 0);

  // 9999 is the highest royalty; "" mints with the ownership layer and no
  // owner.
  NftMintArgs m = mint_of("https://example.org/a.png", 9999);
  m.did_id = "";
  m.meta_uris = {"https://example.org/a.json"};
  m.meta_hash = std::string(64, 'b');
  const Json minted = run(a->mint_nft(plain, m));
  const std::string nft_id = minted.at("nft_id").as_string();
  EXPECT_TRUE(nft_id.starts_with("nft1"));
  EXPECT_EQ(id_of(minted), plain);
  ASSERT_TRUE(settle_after({SpendBundle::from_json_dict(minted.at("spend_bundle")).name()}));
  // The bundle being settled does not mean the wallet has taken in the new coin yet, so its own
  // count is polled separately.
  ASSERT_TRUE(wait_for([&] { return count(*a, plain) == 1; }));
  EXPECT_EQ(count(*a), 1);

  // A copy that later changes do not touch: `held` refers into it, and its coin id is the current
  // one only until the license URI is added.
  const JsonArray list = listed(*a, plain);
  ASSERT_EQ(list.size(), 1u);
  const Json& held = list.front();
  EXPECT_EQ(held.at("nft_id").as_string(), nft_id);
  EXPECT_EQ(held.at("royalty_percentage").as_int<uint16>().value(), 9999);
  // True together with a null owner is what the empty did_id asked for: the NFT can take an
  // identity later but has none now.
  EXPECT_TRUE(held.at("supports_did").as_bool());
  EXPECT_TRUE(held.at("owner_did").is_null());
  EXPECT_EQ(held.at("data_uris"), Json(JsonArray{Json("https://example.org/a.png")}));
  EXPECT_EQ(held.at("metadata_uris"), Json(JsonArray{Json("https://example.org/a.json")}));
  EXPECT_EQ(held.at("edition_number").as_int<uint64>().value(), 1u);

  // The chain's view, by NFT id and by the current coin's id, agrees with
  // what the wallet holds.
  const std::string coin_id = held.at("nft_coin_id").as_string();
  // Three spellings that must find the same NFT: the nft1 text, the coin id as bare hex, and the
  // coin id with the 0x that substr(2) cuts off.
  for (const std::string& id : {nft_id, coin_id.substr(2), coin_id}) {
    SCOPED_TRACE(id);
    const Json info = run(a->get_nft_info(id)).at("nft_info");
    EXPECT_EQ(info.at("launcher_id"), held.at("launcher_id"));
    EXPECT_EQ(info.at("nft_coin_id").as_string(), coin_id);
    EXPECT_EQ(info.at("p2_address"), held.at("p2_address"));
    EXPECT_EQ(info.at("royalty_puzzle_hash"), held.at("royalty_puzzle_hash"));
    EXPECT_EQ(info.at("chain_info"), held.at("chain_info"));
    EXPECT_GT(info.at("mint_height").as_int<uint32>().value(), 0u);
    // No identity took part in the mint, so there is no minter to report, just as there is no
    // owner.
    EXPECT_TRUE(info.at("minter_did").is_null());
  }
  const std::vector<Case> info_refusals = {
      {object_of({}), "Coin ID is required."},
      {object_of({{"coin_id", Json("not-hex")}}), "Invalid Coin ID format for 'coin_id': 'not-hex'"},
  };
  for (const Case& c : info_refusals) EXPECT_EQ(error_of(*a, "nft_get_info", c.request), c.error);

  // A URI in front of the license list; the chain shows it.
  const Json updated = run(a->add_uri_to_nft(plain, nft_id, "lu", "https://example.org/license"));
  ASSERT_TRUE(settle_after({SpendBundle::from_json_dict(updated.at("spend_bundle")).name()}));
  // Waits for the exact list as the chain shows it; the wait after this one is for the wallet's
  // own list, which can catch up at another time.
  ASSERT_TRUE(wait_for([&] {
    return run(a->get_nft_info(nft_id)).at("nft_info").at("license_uris") ==
           Json(JsonArray{Json("https://example.org/license")});
  }));
  ASSERT_TRUE(wait_for([&] { return listed(*a, plain).front().at("license_uris").as_array().size() == 1; }));

  // The pending mark, set and cleared by the caller.
  const std::string now_coin = listed(*a, plain).front().at("nft_coin_id").as_string();
  // Adding the URI spent the former coin, so the mark has to name the coin id read just now and
  // not the one in `held`.
  const Json mark = object_of({{"wallet_id", Json(plain)}, {"coin_id", Json(now_coin)}, {"in_transaction", Json(true)}});
  run(a->fetch("nft_set_nft_status", mark));
  // No transaction is under way here; the flag follows the request alone.
  EXPECT_TRUE(listed(*a, plain).front().at("pending_transaction").as_bool());
  run(a->fetch("nft_set_nft_status",
               object_of({{"wallet_id", Json(plain)}, {"coin_id", Json(now_coin)}, {"in_transaction", Json(false)}})));
  EXPECT_FALSE(listed(*a, plain).front().at("pending_transaction").as_bool());

  // Transfers need a text address; then the NFT goes to B.
  EXPECT_EQ(error_of(*a, "nft_transfer_nft", object_of({{"wallet_id", Json(plain)}, {"nft_coin_id", Json(nft_id)}})),
            "target_address parameter missing");
  // Well-formed hex that names no coin A holds, so the request passes parsing and fails at the
  // lookup.
  EXPECT_EQ(error_of(*a, "nft_transfer_nft",
                     object_of({{"wallet_id", Json(plain)},
                                {"nft_coin_id", Json(std::string(64, '7'))},
                                {"target_address", Json(run(b->get_next_address(1, true)))}})),
            "Couldn't find coin with id: " + std::string(64, '7'));
  // The NFT id is accepted where the route's field asks for a coin id, which saves looking up the
  // current coin.
  const Json sent = run(a->transfer_nft(plain, nft_id, run(b->get_next_address(1, true))));
  EXPECT_EQ(id_of(sent), plain);
  ASSERT_TRUE(settle_after({SpendBundle::from_json_dict(sent.at("spend_bundle")).name()}));
  // Both sides are awaited, since each wallet learns of the spend on its own.
  ASSERT_TRUE(wait_for([&] { return count(*b) == 1 && count(*a) == 0; }));
  const JsonArray at_b = listed(*b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b.front().at("nft_id").as_string(), nft_id);
  // The license URI added by A has to arrive with the NFT.
  EXPECT_EQ(at_b.front().at("license_uris").as_array().size(), 1u);

  // B signs with the NFT's owner key; A no longer holds it.
  const Json signed_ = run(b->sign_message_by_id(nft_id, "hello"));
  // The signing route gives the coin id without 0x and the list gives it with, so the prefix is
  // added before comparing.
  EXPECT_EQ("0x" + signed_.at("latest_coin_id").as_string(), at_b.front().at("nft_coin_id").as_string());
  // The signing mode is passed on as the signer reported it, so the signature is checked in the
  // mode it was made in.
  const Json verified = run(b->verify_signature("hello", signed_.at("pubkey").as_string(),
                                                signed_.at("signature").as_string(),
                                                signed_.at("signing_mode").as_string()));
  EXPECT_TRUE(verified.at("isValid").as_bool()) << verified.dump();
  // The refusal names the NFT by its 32 bytes in hex, which decoding the nft1 text yields.
  EXPECT_EQ(error_of(*a, "sign_message_by_id", object_of({{"id", Json(nft_id)}, {"message", Json("m")}})),
            "NFT for " + decode_puzzle_hash(nft_id).to_string() + " doesn't exist.");
}

// The counts to keep in mind, as bound/plain wallet: 1/0 after the identity's mint, 1/26 after the
// bulk and the bare one, 2/25 after one takes the identity, 26/1 after the bulk change, 1/1 once
// 25 are with B. The last step adds two more. A step inserted in between shifts every later
// number.
TEST_F(RpcNftsOnSimulator, IdentityBoundWalletsAndBulkMoves) {
  ASSERT_GT(fund_a(14), 10u);
  const Json made = run(a->create_new_did_wallet(1, 0, "Alice"));
  const std::uint32_t did_wallet = id_of(made);
  const std::string my_did = made.at("my_did").as_string();
  // The reply carries coin_id only once the identity has a coin to show; minting from it has to
  // wait for that.
  ASSERT_TRUE(settle_until([&] { return run(a->get_did_id(did_wallet)).find("coin_id") != nullptr; }));

  // The identity came with its NFT wallet.
  const std::uint32_t bound = id_of(run(a->fetch("nft_get_by_did", object_of({{"did_id", Json(my_did)}}))));
  const Json nft_wallets = run(a->get_wallets(WalletType::NFT));
  ASSERT_EQ(nft_wallets.as_array().size(), 1u);
  // The name comes from the one given to the identity's wallet, "Alice".
  EXPECT_EQ(nft_wallets.as_array().front().at("name").as_string(), "Alice NFT Wallet");
  EXPECT_EQ(run(a->get_nft_wallet_did(bound)).at("did_id").as_string(), my_did);
  // Asking for a wallet for an identity that already has one returns that wallet and makes no
  // second.
  EXPECT_EQ(id_of(run(a->create_new_nft_wallet(my_did))), bound);
  const Json with_dids = run(a->fetch("nft_get_wallets_with_dids", object_of({})));
  ASSERT_EQ(with_dids.at("nft_wallets").as_array().size(), 1u);
  const Json& entry = with_dids.at("nft_wallets").as_array().front();
  EXPECT_EQ(id_of(entry), bound);
  EXPECT_EQ(entry.at("did_id").as_string(), my_did);
  EXPECT_EQ(entry.at("did_wallet_id").as_int<uint32>().value(), did_wallet);
  // A missing did_id appears as "none" in the text.
  EXPECT_EQ(error_of(*a, "nft_get_by_did", object_of({})), "Cannot find a NFT wallet DID = none");

  // Minted from the identity: it owns the NFT and minted it.
  const Json from_did = run(a->mint_nft(bound, mint_of("https://example.org/did")));
  const std::string did_nft = from_did.at("nft_id").as_string();
  ASSERT_TRUE(settle_after({SpendBundle::from_json_dict(from_did.at("spend_bundle")).name()}));
  ASSERT_TRUE(wait_for([&] { return count(*a, bound) == 1; }));
  const Json did_info = run(a->get_nft_info(did_nft)).at("nft_info");
  // NFT records give identities as 0x hex, while my_did is the text address, so it is decoded to
  // its bytes first.
  EXPECT_EQ(did_info.at("owner_did").as_string(), "0x" + decode_puzzle_hash(my_did).to_string());
  EXPECT_EQ(did_info.at("minter_did").as_string(), "0x" + decode_puzzle_hash(my_did).to_string());

  // 25 NFTs without owner in a wallet without identity; one without the
  // ownership layer cannot take one.
  const std::uint32_t plain = id_of(run(a->create_new_nft_wallet(std::nullopt)));
  // Bulk mints refuse a royalty of the whole price and more, and minting
  // from an identity the wallet does not have.
  NftBulkMintArgs refused;
  // An entry without URIs and with a two-digit hash: the refusals below have to come back whatever
  // the metadata holds.
  refused.metadata_list = Json(JsonArray{object_of({{"uris", Json(JsonArray{})}, {"hash", Json("00")}})});
  for (const auto& [royalty, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {10000, "Royalty percentage cannot be 100%"}, {10001, "Royalty percentage cannot be more than 100%"}}) {
    refused.royalty_percentage = royalty;
    try {
      run(a->nft_mint_bulk(plain, refused));
      // Reached only if the call returned normally. The typed client throws on a refusal, so
      // without this line an accepted royalty would pass unnoticed.
      ADD_FAILURE() << royalty;
    } catch (const rpc::RpcCallError& e) {
      EXPECT_EQ(e.response().at("error").as_string(), text);
    }
  }
  refused.royalty_percentage = 0;
  refused.mint_from_did = true;
  EXPECT_EQ(error_of(*a, "nft_mint_bulk",
                     object_of({{"wallet_id", Json(plain)}, {"mint_from_did", Json(true)},
                                {"metadata_list", refused.metadata_list}})),
            "There is no DID associated with this NFT wallet");

  // 25 from plain coins in one bundle, with the ownership layer and no
  // owner.
  const std::vector<std::string> ids = mint_bulk(plain, kBulk, false);
  // Must stop the test when short: the code below indexes the list up to 24 and takes a remainder
  // by its size.
  ASSERT_EQ(ids.size(), kBulk);
  // Its did_id stays unset, so in this wallet it gets no ownership layer. It serves as the NFT
  // that cannot take an identity.
  const Json bare = run(a->mint_nft(plain, mint_of("https://example.org/bare")));
  // 25 from the bulk mint plus the bare one, 26 in all. The bare mint was not settled by name, so
  // the farming in this wait has to confirm it.
  ASSERT_TRUE(settle_until([&] { return count(*a, plain) == static_cast<std::int64_t>(kBulk + 1); }));
  std::string bare_coin;
  for (const Json& nft : listed(*a, plain)) {
    // Matched by NFT id, so the order of the list does not matter.
    if (nft.at("nft_id") == bare.at("nft_id")) bare_coin = nft.at("nft_coin_id").as_string();
  }
  EXPECT_EQ(error_of(*a, "nft_set_nft_did",
                     object_of({{"wallet_id", Json(plain)}, {"nft_coin_id", Json(bare_coin)}, {"did_id", Json(my_did)}})),
            "The NFT doesn't support setting a DID.");

  // Bulk limits and entries that name nothing.
  auto entries = [&](std::size_t n, bool with_wallet) {
    JsonArray list;
    for (std::size_t i = 0; i < n; ++i) {
      JsonObject e;
      // The remainder lets the list grow past the ids there are: entry 25 of 26 is ids[0] again,
      // as 25 % 25 is 0. The limit is on the number of entries.
      e.set("nft_coin_id", Json(ids[i % ids.size()]));
      // Without a wallet_id the entries find no NFT, though the ids themselves exist.
      if (with_wallet) e.set("wallet_id", Json(plain));
      list.push_back(Json(std::move(e)));
    }
    return Json(std::move(list));
  };
  const std::string b_address = run(b->get_next_address(1, true));
  struct Case {
    const char* route;
    Json request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nft_set_did_bulk", object_of({{"nft_coin_list", entries(26, true)}, {"did_id", Json(my_did)}}),
       "You can only set 25 NFTs at once"},
      {"nft_transfer_bulk", object_of({{"nft_coin_list", entries(26, true)}, {"target_address", Json(b_address)}}),
       "You can only transfer 25 NFTs at once"},
      {"nft_set_did_bulk", object_of({{"nft_coin_list", entries(3, false)}, {"did_id", Json(my_did)}}),
       "Couldn't set DID on given NFT"},
      {"nft_transfer_bulk", object_of({{"nft_coin_list", entries(3, false)}, {"target_address", Json(b_address)}}),
       "Couldn't transfer given NFTs"},
      {"nft_transfer_bulk", object_of({{"nft_coin_list", entries(3, true)}}), "target_address parameter missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + std::string(" ") + c.request.dump());
    EXPECT_EQ(error_of(*a, c.route, c.request), c.error);
  }
  // A refused bulk request must not leave any of the NFTs it named marked as pending.
  for (const Json& nft : listed(*a, plain)) EXPECT_FALSE(nft.at("pending_transaction").as_bool());

  // One NFT takes the identity alone; then the other 24 and the bare one in
  // one request (the bare one is skipped): all move to the identity's
  // wallet.
  std::string first_coin;
  for (const Json& nft : listed(*a, plain)) {
    if (nft.at("nft_id").as_string() == ids.front()) first_coin = nft.at("nft_coin_id").as_string();
  }
  const Json set_one = run(a->set_nft_did(plain, my_did, first_coin));
  ASSERT_TRUE(settle_after({SpendBundle::from_json_dict(set_one.at("spend_bundle")).name()}));
  // The NFT minted from the identity and the one just moved.
  ASSERT_TRUE(wait_for([&] { return count(*a, bound) == 2; }));
  JsonArray rest;
  // Starts at 1 because ids[0] has already moved to the identity's wallet.
  for (std::size_t i = 1; i < kBulk; ++i) rest.push_back(object_of({{"nft_coin_id", Json(ids[i])}, {"wallet_id", Json(plain)}}));
  // The 25th entry, which fills the request exactly to the limit without going over it.
  rest.push_back(object_of({{"nft_coin_id", Json(bare_coin)}, {"wallet_id", Json(plain)}}));
  const Json set_bulk = run(a->fetch("nft_set_did_bulk", object_of({{"nft_coin_list", Json(rest)}, {"did_id", Json(my_did)}})));
  // The wallet is listed once, though all 25 entries name it.
  EXPECT_EQ(set_bulk.at("wallet_id"), Json(JsonArray{Json(plain)}));
  // 24 and not 25: the bare NFT is passed over without failing the request.
  EXPECT_EQ(set_bulk.at("tx_num").as_int<uint32>().value(), kBulk - 1);
  const SpendBundle set_bundle = SpendBundle::from_json_dict(set_bulk.at("spend_bundle"));
  // 24 NFT spends and the identity's approval.
  EXPECT_EQ(set_bundle.coin_spends.size(), kBulk);
  ASSERT_TRUE(settle_after({set_bundle.name()}));
  // The 2 that were there and the 24 that moved make 26; the bare one stays behind in the other
  // wallet.
  ASSERT_TRUE(settle_until([&] { return count(*a, bound) == static_cast<std::int64_t>(kBulk + 1); }));
  EXPECT_EQ(count(*a, plain), 1);
  for (const Json& nft : listed(*a, bound)) {
    EXPECT_EQ(nft.at("owner_did").as_string(), "0x" + decode_puzzle_hash(my_did).to_string());
  }

  // All 25 go to B in one bundle, the identity cleared.
  JsonArray moving;
  // Their coins have changed since the mint but the NFT ids have not, so these still serve. The
  // wallet named is now the identity's, where all 25 are.
  for (const std::string& id : ids) moving.push_back(object_of({{"nft_coin_id", Json(id)}, {"wallet_id", Json(bound)}}));
  const Json sent = run(a->fetch("nft_transfer_bulk",
                                 object_of({{"nft_coin_list", Json(moving)}, {"target_address", Json(b_address)}})));
  EXPECT_EQ(sent.at("tx_num").as_int<uint32>().value(), kBulk);
  // Has to run before the bundle is settled: the marks are there as soon as the route answers, and
  // the NFTs leave the list once they are spent.
  for (const Json& nft : listed(*a, bound)) {
    if (nft.at("nft_id").as_string() != did_nft) { EXPECT_TRUE(nft.at("pending_transaction").as_bool()); }
  }
  ASSERT_TRUE(settle_after({SpendBundle::from_json_dict(sent.at("spend_bundle")).name()}));
  // B starts this test with no NFTs, as each test gets a fixture of its own, so 25 is exactly what
  // was sent.
  ASSERT_TRUE(settle_until([&] { return count(*b) == static_cast<std::int64_t>(kBulk); }));
  EXPECT_TRUE(wait_for([&] { return count(*a, bound) == 1; }));
  for (const Json& nft : listed(*b)) EXPECT_TRUE(nft.at("owner_did").is_null());

  // Two minted from the identity: it is their minter.
  const std::int64_t before = count(*a);
  const std::vector<std::string> from_identity = mint_bulk(bound, 2, true);
  ASSERT_EQ(from_identity.size(), 2u);
  // The total before was 2, the bare NFT and the one minted from the identity, so this waits for
  // 4.
  ASSERT_TRUE(settle_until([&] { return count(*a) == before + 2; }));
  for (const std::string& id : from_identity) {
    EXPECT_EQ(run(a->get_nft_info(id)).at("nft_info").at("minter_did").as_string(),
              "0x" + decode_puzzle_hash(my_did).to_string());
  }
}

// Pure arithmetic: the service gets no key and is not connected to the stub node.
TEST(WalletRpcNftTest, RoyaltiesSplitEquallyThenTakeTheirShare) {
  testing::RpcWallet w;
  // Each amount is divided among the NFTs before the percentage is taken, and 500 is 5%. The minus
  // sign of -1001 does not carry over into the result.
  const Json royalties = w.run(w.client->nft_calculate_royalties(
      {{"nft-a", {"addr-a", 500}}, {"nft-b", {"addr-b", 500}}},
      {{"zunt", -1001}, {"token", 1'000'000'000'000}}));
  // The client removes the success flag, so the members left are the assets alone.
  EXPECT_EQ(royalties.find("success"), nullptr);
  for (const char* asset : {"nft-a", "nft-b"}) {
    SCOPED_TRACE(asset);
    const JsonArray& entries = royalties.at(asset).as_array();
    ASSERT_EQ(entries.size(), 2u);
    // The order asked for is kept: zunt stays first although "token" would sort before it.
    EXPECT_EQ(entries[0].at("asset").as_string(), "zunt");
    // floor(floor(1001 / 2) * 500 / 10000) = floor(500 * 500 / 10000) = 25
    EXPECT_EQ(entries[0].at("amount").as_int<uint64>().value(), 25u);
    // 1,000,000,000,000 / 2 = 500,000,000,000, and 5% of that is 25,000,000,000.
    EXPECT_EQ(entries[1].at("amount").as_int<uint64>().value(), 25'000'000'000u);
  }
  EXPECT_EQ(royalties.at("nft-a").as_array()[0].at("address").as_string(), "addr-a");
  // The largest amount at the largest percentage does not wrap.
  const Json wide = w.run(w.client->fetch(
      "nft_calculate_royalties",
      testing::obj({{"royalty_assets", Json(JsonArray{testing::obj({{"asset", Json("n")},
                                                                   {"royalty_address", Json("r")},
                                                                   {"royalty_percentage", Json(65535)}})})},
                    {"fungible_assets", Json(JsonArray{testing::obj({{"asset", Json("zunt")},
                                                                    {"amount", Json::parse("18446744073709551615")}})})}})));
  // With a single NFT there is no division first. The result is about 1.2 * 10^20, more than 64
  // bits hold, so it is read as 128 bits, and the cast comes before the multiplication to keep the
  // expected value from wrapping too.
  EXPECT_EQ(wide.at("n").as_array()[0].at("amount").as_int<uint128>().value(),
            static_cast<u128>(18446744073709551615ull) * 65535 / 10000);
}

}  // namespace
}  // namespace morv::wallet
