// NFTs on a simulator with wallet services (loopback TLS, real databases):
// minting with and without a DID, sending, setting the DID, adding a URI, a
// reorganisation below a self-send, restarts; bulk minting and royalty
// trades between three wallets.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "did_world.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"

namespace morv::wallet::testing {
namespace {

constexpr std::uint16_t kRoyalty = 500;  // 5 %

class NftWorld : public DidWorld {
 public:
  explicit NftWorld(int wallet_count = 2) : DidWorld(true, wallet_count) {}

  std::vector<std::shared_ptr<NFTWallet>> nft_wallets(WalletNodeScope& w) {
    std::vector<std::shared_ptr<NFTWallet>> out;
    for (const auto& [id, wallet] : wsm(w).wallets) {
      if (auto nft = std::dynamic_pointer_cast<NFTWallet>(wallet)) out.push_back(nft);
    }
    return out;
  }
  // The NFT wallet bound to `did` (none: the one without DID), or null.
  std::shared_ptr<NFTWallet> nft_wallet(WalletNodeScope& w, std::optional<bytes32> did) {
    for (const auto& nft : nft_wallets(w)) {
      if (nft->get_did() == did) return nft;
    }
    return nullptr;
  }
  std::shared_ptr<NFTWallet> new_nft_wallet(WalletNodeScope& w, std::optional<bytes32> did) {
    auto make = [](WalletStateManager* m, std::optional<bytes32> did) -> async::Task<std::shared_ptr<NFTWallet>> {
      const Guard guard = co_await m->lock.lock();
      const std::optional<std::string> name;
      std::shared_ptr<NFTWallet> made = co_await NFTWallet::create_new_nft_wallet(*m, m->main_wallet, did, name);
      co_return made;
    };
    return run_task(io, make(&wsm(w), did));
  }

  // The live record of an NFT in any NFT wallet of `w`.
  std::optional<NFTCoinInfo> held(WalletNodeScope& w, const bytes32& nft_id) {
    return run_task(io, wsm(w).nft_store->get_nft_by_id(nft_id, std::nullopt));
  }
  // The NFT is held at a coin no spend of ours waits on, in the wallet of
  // `did`.
  bool settled(WalletNodeScope& w, const bytes32& nft_id, std::optional<bytes32> did) {
    const std::optional<NFTCoinInfo> info = held(w, nft_id);
    const std::shared_ptr<NFTWallet> wallet = nft_wallet(w, did);
    if (!info || info->pending_transaction || !wallet) return false;
    return run_task(io, wsm(w).nft_store->get_nft_by_id(nft_id, wallet->id().value())).has_value();
  }
  // Whether the chain holds `coin` unspent.
  bool unspent_on_chain(const Coin& coin) {
    const auto record = run_task(io, world.simulator_scope(0).node().coin_store().get_coin_record(coin.name()));
    return record && !record->spent();
  }

  // Mints one NFT from `wallet` and farms it; its launcher id.
  bytes32 mint(WalletNodeScope& w, const std::shared_ptr<NFTWallet>& wallet, const Program& metadata,
               NftMintOptions options) {
    auto make = [](WalletStateManager* m, std::shared_ptr<NFTWallet> wallet, Program metadata,
                   NftMintOptions options) -> async::Task<std::optional<SpendBundle>> {
      const Guard guard = co_await m->lock.lock();
      std::optional<SpendBundle> bundle = co_await wallet->generate_new_nft(guard, std::move(metadata), std::move(options));
      co_return bundle;
    };
    const std::optional<SpendBundle> bundle = run_task(io, make(&wsm(w), wallet, metadata, std::move(options)));
    EXPECT_TRUE(bundle);
    if (!bundle) return bytes32();
    bytes32 launcher_id;
    for (const CoinSpend& spend : bundle->coin_spends) {
      if (spend.coin.puzzle_hash == puzzles::singleton_launcher_hash()) launcher_id = spend.coin.name();
    }
    confirm({bundle->name()});
    return launcher_id;
  }

  // Sends the NFT to `to` and farms the send.
  void send(WalletNodeScope& w, const std::shared_ptr<NFTWallet>& wallet, const NFTCoinInfo& info, const bytes32& to) {
    auto make = [](WalletStateManager* m, std::shared_ptr<NFTWallet> wallet, NFTCoinInfo info,
                   bytes32 to) -> async::Task<std::vector<TransactionRecord>> {
      const Guard guard = co_await m->lock.lock();
      NftSendOptions options;
      options.nft_coin_info = std::move(info);
      std::vector<uint64> amounts{uint64(1)};
      std::vector<bytes32> puzzle_hashes{to};
      std::vector<TransactionRecord> records = co_await wallet->generate_signed_transaction(
          guard, std::move(amounts), std::move(puzzle_hashes), std::move(options));
      co_return records;
    };
    const std::vector<TransactionRecord> records = run_task(io, make(&wsm(w), wallet, info, to));
    ASSERT_FALSE(records.empty());
    for (const TransactionRecord& record : records) run_task(io, main_wallet(w).push_transaction(record));
    confirm({records.front().name});
  }

  // Issues `amount` of a new token from `w`'s zunt and farms it.
  std::shared_ptr<TUXAWallet> issue_token(WalletNodeScope& w, std::uint64_t amount) {
    auto issue = [](WalletStateManager* m, std::uint64_t amount) -> async::Task<std::shared_ptr<TUXAWallet>> {
      const Guard guard = co_await m->lock.lock();
      JsonObject tail;
      tail.set("identifier", Json("genesis_by_id"));
      std::optional<std::string> name = "Royalty token";
      std::shared_ptr<TUXAWallet> made = co_await TUXAWallet::create_new_tuxa_wallet(
          guard, *m, m->main_wallet, Json(std::move(tail)), uint64(amount), std::move(name));
      co_return made;
    };
    std::shared_ptr<TUXAWallet> token = confirm_pushed(w, [&] { return run_task(io, issue(&wsm(w), amount)); });
    EXPECT_TRUE(wait_for(io, [&] {
      return run_task(io, token->get_confirmed_balance(std::nullopt)) == uint128(amount);
    }));
    return token;
  }

  // Mints `count` NFTs numbered from `first` of `total` in one bundle, from
  // the wallet's DID or from zunt, royalties to `royalty_ph`; pushes and
  // farms it. The launcher ids in mint order.
  std::vector<bytes32> bulk_mint(WalletNodeScope& w, const std::shared_ptr<NFTWallet>& wallet, bool from_did,
                                 std::size_t count, std::uint64_t first, std::uint64_t total,
                                 std::uint16_t percentage, const bytes32& royalty_ph) {
    std::vector<NftMintEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
      puzzles::NftMetadataFields fields;
      fields.data_uris = {"https://bulk/" + std::to_string(first + i)};
      fields.data_hash = Bytes(32, 0xab);
      fields.edition_number = first + i;
      fields.edition_total = total;
      entries.push_back(NftMintEntry{puzzles::metadata_program(fields), uint64(percentage), royalty_ph});
    }
    NftBulkMintOptions options;
    options.mint_number_start = uint64(first);
    options.mint_total = uint64(total);
    options.fee = uint64(kFee);
    auto make = [](WalletStateManager* m, std::shared_ptr<NFTWallet> wallet, bool from_did,
                   std::vector<NftMintEntry> entries, NftBulkMintOptions options) -> async::Task<SpendBundle> {
      const Guard guard = co_await m->lock.lock();
      if (from_did) co_return co_await wallet->mint_from_did(guard, std::move(entries), std::move(options));
      co_return co_await wallet->mint_from_zunt(guard, std::move(entries), std::move(options));
    };
    const SpendBundle bundle = run_task(io, make(&wsm(w), wallet, from_did, std::move(entries), options));
    // Launchers in the order their intermediates were numbered.
    std::vector<std::pair<std::uint64_t, bytes32>> numbered;
    for (const CoinSpend& spend : bundle.coin_spends) {
      const UncurriedPuzzle uncurried = uncurry_puzzle(spend.puzzle_reveal.to_program());
      if (!puzzles::is_intermediate_launcher(uncurried)) continue;
      const Coin launcher{spend.coin.name(), puzzles::singleton_launcher_hash(), uint64(1)};
      numbered.emplace_back(static_cast<std::uint64_t>(uncurried.args.rest().first().as_int64()), launcher.name());
    }
    std::sort(numbered.begin(), numbered.end());
    const TransactionRecord record = sent_transaction_record(bundle, wallet->id(), TransactionType::OUTGOING_TX,
                                                             bytes32(), uint64(0), options.fee, uint64(0));
    run_task(io, main_wallet(w).push_transaction(record));
    confirm({bundle.name()});
    // The next mint picks its coins from what the wallet has seen: wait for
    // it to see this one on chain, or it may spend the same coin again.
    EXPECT_TRUE(wait_for(io, [&] {
      const std::optional<TransactionRecord> t = run_task(io, wsm(w).tx_store->get_transaction_record(record.name));
      return t && t->confirmed;
    })) << record.name.to_string();
    std::vector<bytes32> ids;
    for (const auto& [number, id] : numbered) ids.push_back(id);
    return ids;
  }

  // `w`'s own offer of `dict`.
  trading::TradeRecord make_offer(WalletNodeScope& w, OfferDict dict, trading::DriverDict drivers) {
    auto make = [](WalletStateManager* m, OfferDict dict, trading::DriverDict drivers) -> async::Task<trading::TradeRecord> {
      const Guard guard = co_await m->lock.lock();
      OfferOptions options;
      options.driver_dict = std::move(drivers);
      trading::TradeRecord record = co_await trade_manager_of(*m)->create_offer_for_ids(guard, std::move(dict), options);
      co_return record;
    };
    return run_task(io, make(&wsm(w), std::move(dict), std::move(drivers)));
  }
  // `w` takes the offer (as text) and the completed bundle is farmed.
  void take(WalletNodeScope& w, const trading::TradeRecord& made) {
    const trading::OfferPtr offer = trading::Offer::from_bech32(trading::Offer::from_bytes(made.offer)->to_bech32());
    auto respond = [](WalletStateManager* m, trading::OfferPtr offer, PeerPtr peer) -> async::Task<bytes32> {
      const Guard guard = co_await m->lock.lock();
      TradeManager::TakeResult result = co_await trade_manager_of(*m)->respond_to_offer(guard, offer, peer, TakeOptions{});
      co_return result.transactions.front().name;
    };
    const bytes32 pushed = run_task(io, respond(&wsm(w), offer, w.node().get_full_node_peer()));
    confirm({pushed});
  }
};

Program test_metadata(const std::string& uri) {
  return puzzles::metadata_program(puzzles::NftMetadataFields{
      .data_uris = {uri}, .data_hash = Bytes(32, 0xab), .meta_uris = {uri + ".json"}});
}

TEST(NftSimulator, MintSendDidAndUris) {
  NftWorld w;
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  ASSERT_GT(w.fund_a(), 0u);

  // Without DID: minted by A's wallet without DID, sent to B, whose wallet
  // without DID appears holding it with its metadata.
  const std::shared_ptr<NFTWallet> a_plain = w.new_nft_wallet(w.a(), std::nullopt);
  const bytes32 plain_id = w.mint(w.a(), a_plain, test_metadata("https://a/1"), {});
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), plain_id, std::nullopt); }));
  w.send(w.a(), a_plain, *w.held(w.a(), plain_id), w.new_puzzle_hash(w.b()));
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.b(), plain_id, std::nullopt); }));
  EXPECT_TRUE(wait_for(w.io, [&] { return !w.held(w.a(), plain_id); }));
  const NFTInfo at_b = get_nft_info_from_puzzle(*w.held(w.b(), plain_id));
  EXPECT_EQ(at_b.data_uris, std::vector<std::string>{"https://a/1"});
  EXPECT_EQ(at_b.metadata_uris, std::vector<std::string>{"https://a/1.json"});
  EXPECT_EQ(at_b.data_hash, Bytes(32, 0xab));
  EXPECT_FALSE(at_b.supports_did);
  EXPECT_EQ(at_b.minter_did, std::nullopt);

  // A's DID, and its NFT wallet: minting with the DID at 5 % shows owner,
  // minter and royalty.
  const std::shared_ptr<DIDWallet> did_wallet = w.create_did(w.a(), {}, Json::parse("{}"));
  const bytes32 did = *did_wallet->launcher_id();
  const std::shared_ptr<NFTWallet> a_did = w.new_nft_wallet(w.a(), did);
  NftMintOptions with_did;
  with_did.percentage = uint64(kRoyalty);
  with_did.did_id = did.to_bytes();
  const bytes32 owned_id = w.mint(w.a(), a_did, test_metadata("https://a/2"), with_did);
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), owned_id, did); }));
  const NFTInfo owned = get_nft_info_from_puzzle(*w.held(w.a(), owned_id));
  EXPECT_EQ(owned.owner_did, did);
  EXPECT_EQ(owned.minter_did, did);
  EXPECT_EQ(owned.royalty_percentage, uint16(kRoyalty));
  EXPECT_TRUE(owned.supports_did);

  // An NFT minted with the ownership layer but no owner moves into the
  // DID's wallet when the DID is set on it.
  NftMintOptions no_owner;
  no_owner.did_id = Bytes{};
  const bytes32 later_id = w.mint(w.a(), a_plain, test_metadata("https://a/3"), no_owner);
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), later_id, std::nullopt); }));
  EXPECT_EQ(get_nft_info_from_puzzle(*w.held(w.a(), later_id)).owner_did, std::nullopt);
  auto set_did = [](WalletStateManager* m, std::shared_ptr<NFTWallet> wallet, NFTCoinInfo info,
                    Bytes did) -> async::Task<SpendBundle> {
    const Guard guard = co_await m->lock.lock();
    SpendBundle bundle = co_await wallet->set_nft_did(guard, std::move(info), std::move(did), uint64(0));
    co_return bundle;
  };
  const SpendBundle did_set = run_task(w.io, set_did(&w.wsm(w.a()), a_plain, *w.held(w.a(), later_id), did.to_bytes()));
  w.confirm({did_set.name()});
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), later_id, did); }));
  EXPECT_EQ(get_nft_info_from_puzzle(*w.held(w.a(), later_id)).owner_did, did);

  // A URI added to the DID-minted NFT; the owner stays.
  auto add_uri = [](WalletStateManager* m, std::shared_ptr<NFTWallet> wallet, NFTCoinInfo info) -> async::Task<SpendBundle> {
    const Guard guard = co_await m->lock.lock();
    SpendBundle bundle = co_await wallet->update_metadata(guard, std::move(info), "u", "https://b/2", uint64(0));
    co_return bundle;
  };
  const SpendBundle updated = run_task(w.io, add_uri(&w.wsm(w.a()), a_did, *w.held(w.a(), owned_id)));
  w.confirm({updated.name()});
  ASSERT_TRUE(wait_for(w.io, [&] {
    return w.settled(w.a(), owned_id, did) &&
           get_nft_info_from_puzzle(*w.held(w.a(), owned_id)).data_uris ==
               std::vector<std::string>{"https://b/2", "https://a/2"};
  }));
  EXPECT_EQ(get_nft_info_from_puzzle(*w.held(w.a(), owned_id)).owner_did, did);

  // Sent to A's own key the owner is kept; sent to B it is cleared, and B
  // holds it in its wallet without DID.
  const Coin before_self = w.held(w.a(), owned_id)->coin;
  w.send(w.a(), a_did, *w.held(w.a(), owned_id), w.new_puzzle_hash(w.a()));
  ASSERT_TRUE(wait_for(w.io, [&] {
    const auto info = w.held(w.a(), owned_id);
    return info && info->coin != before_self && w.settled(w.a(), owned_id, did);
  }));
  EXPECT_EQ(get_nft_info_from_puzzle(*w.held(w.a(), owned_id)).owner_did, did);
  w.send(w.a(), a_did, *w.held(w.a(), owned_id), w.new_puzzle_hash(w.b()));
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.b(), owned_id, std::nullopt); }));
  const NFTInfo at_b_owned = get_nft_info_from_puzzle(*w.held(w.b(), owned_id));
  EXPECT_EQ(at_b_owned.owner_did, std::nullopt);
  EXPECT_EQ(at_b_owned.minter_did, did);
  EXPECT_EQ(at_b_owned.royalty_percentage, uint16(kRoyalty));
  EXPECT_TRUE(wait_for(w.io, [&] { return !w.held(w.a(), owned_id); }));

  // NFT wallets hold no balance, and refuse what they cannot do.
  for (const auto& wallet : w.nft_wallets(w.a())) {
    EXPECT_EQ(run_task(w.io, wallet->get_confirmed_balance(std::nullopt)), uint128(0));
    EXPECT_EQ(run_task(w.io, wallet->get_unconfirmed_balance(std::nullopt)), uint128(0));
    EXPECT_EQ(run_task(w.io, wallet->get_spendable_balance(std::nullopt)), uint128(0));
    EXPECT_EQ(run_task(w.io, wallet->get_max_send_amount(std::nullopt)), uint128(0));
  }
  EXPECT_THROW(run_task(w.io, a_did->select_coins(uint64(1), CoinSelectionBounds{})), ValueError);
  auto too_much = [](WalletStateManager* m, std::shared_ptr<NFTWallet> wallet) -> async::Task<std::string> {
    const Guard guard = co_await m->lock.lock();
    std::string error;
    try {
      NftMintOptions options;
      options.percentage = uint64(70000);
      co_await wallet->generate_new_nft(guard, test_metadata("https://x"), std::move(options));
    } catch (const ValueError& e) {
      error = e.what();
    }
    co_return error;
  };
  EXPECT_EQ(run_task(w.io, too_much(&w.wsm(w.a()), a_plain)), "Percentage must be lower than 655%");
  auto two_parties = [](WalletStateManager* m, std::shared_ptr<NFTWallet> wallet,
                        NFTCoinInfo info) -> async::Task<std::string> {
    const Guard guard = co_await m->lock.lock();
    std::string error;
    try {
      NftSendOptions options;
      options.coins = std::vector<Coin>{info.coin};
      std::vector<uint64> amounts{uint64(1), uint64(1)};
      std::vector<bytes32> puzzle_hashes{bytes32(), bytes32()};
      co_await wallet->generate_signed_transaction(guard, std::move(amounts), std::move(puzzle_hashes),
                                                   std::move(options));
    } catch (const ValueError& e) {
      error = e.what();
    }
    co_return error;
  };
  EXPECT_EQ(run_task(w.io, two_parties(&w.wsm(w.a()), a_did, *w.held(w.a(), later_id))),
            "NFTs can only be sent to one party");

  // A restart keeps the wallets and what they hold, before any peer.
  w.a().restart();
  ASSERT_TRUE(w.a().node().logged_in());
  EXPECT_TRUE(w.settled(w.a(), later_id, did));
  EXPECT_TRUE(w.nft_wallet(w.a(), std::nullopt));
  EXPECT_FALSE(w.held(w.a(), plain_id));
  w.b().restart();
  EXPECT_TRUE(w.settled(w.b(), plain_id, std::nullopt));
  EXPECT_TRUE(w.settled(w.b(), owned_id, std::nullopt));
  EXPECT_EQ(get_nft_info_from_puzzle(*w.held(w.b(), owned_id)).minter_did, did);
}

// A reorganisation below a self-send leaves the NFT held at the coin the
// chain now has, also when the row it replaced is no longer kept (a
// database of an older wallet): that coin comes back through the receive
// path.
TEST(NftSimulator, ReorgBelowASelfSendKeepsTheNft) {
  for (const bool drop_replaced : {false, true}) {
    SCOPED_TRACE(drop_replaced ? "replaced rows dropped" : "replaced rows kept");
    NftWorld w;
    ASSERT_TRUE(w.connect(w.a()));
    ASSERT_GT(w.fund_a(), 0u);
    const std::shared_ptr<NFTWallet> wallet = w.new_nft_wallet(w.a(), std::nullopt);
    const bytes32 nft_id = w.mint(w.a(), wallet, test_metadata("https://r/1"), {});
    ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), nft_id, std::nullopt); }));
    const Coin before = w.held(w.a(), nft_id)->coin;
    const std::uint32_t fork =
        run_task(w.io, w.world.simulator_scope(0).node().coin_store().get_coin_record(before.name()))
            ->confirmed_block_index.value();

    w.send(w.a(), wallet, *w.held(w.a(), nft_id), w.new_puzzle_hash(w.a()));
    ASSERT_TRUE(wait_for(w.io, [&] {
      const auto info = w.held(w.a(), nft_id);
      return info && info->coin != before && !info->pending_transaction;
    }));
    if (drop_replaced) {
      auto drop = [](WalletStateManager* m) -> async::Task<void> {
        auto writer = co_await m->db_wrapper->writer();
        co_await writer->execute("DELETE FROM users_nfts_replaced");
        co_await writer.commit();
      };
      run_task(w.io, drop(&w.wsm(w.a())));
    }

    const std::uint32_t peak = w.world.simulator_scope(0).node().blockchain().get_peak_height()->value();
    run_task(w.io, w.sim().reorg_from_index_to_new_index(ReorgProtocol{uint32(fork), uint32(peak + 3), bytes32(), {}}));
    // Whether the new branch took the self-send again or not, A holds the
    // NFT at a coin the chain has unspent.
    EXPECT_TRUE(wait_for(w.io, [&] {
      const auto info = w.held(w.a(), nft_id);
      return info && w.unspent_on_chain(info->coin);
    })) << (w.held(w.a(), nft_id) ? w.held(w.a(), nft_id)->coin.name().to_string() : "not held");
  }
}

// Three wallets: A mints in bulk from its DID and from zunt, trades NFTs
// whose royalties go to C with B both ways, and C receives every royalty.
TEST(NftSimulator, BulkMintsAndRoyaltyTrades) {
  NftWorld w(3);
  WalletNodeScope& c = w.world.wallet(2);
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  ASSERT_TRUE(w.connect(c));
  ASSERT_GT(w.fund_a(), 0u);
  w.send_a_to_b();
  const bytes32 royalty_ph = w.new_puzzle_hash(c);

  // B issues the token A will ask for; A keeps a wallet for it.
  const std::shared_ptr<TUXAWallet> b_token = w.issue_token(w.b(), 1000);
  const bytes32 asset = b_token->asset_id();
  const std::shared_ptr<TUXAWallet> a_token = run_task(
      w.io, TUXAWallet::get_or_create_wallet_for_tuxa(w.wsm(w.a()), w.wsm(w.a()).main_wallet, asset.to_string(),
                                                      std::nullopt));

  // Five NFTs from A's DID, numbered 3 to 7 of 7, at 5 %; three from zunt
  // at 2.5 %. Both kinds land in A's wallet without DID (the mints clear
  // the owner), the first five naming the DID as minter.
  const std::shared_ptr<DIDWallet> did_wallet = w.create_did(w.a(), {}, Json::parse("{}"));
  const bytes32 did = *did_wallet->launcher_id();
  const std::shared_ptr<NFTWallet> a_did_nft = w.new_nft_wallet(w.a(), did);
  const std::vector<bytes32> from_did = w.bulk_mint(w.a(), a_did_nft, true, 5, 3, 7, 500, royalty_ph);
  const std::vector<bytes32> from_zunt = w.bulk_mint(w.a(), a_did_nft, false, 3, 1, 3, 250, royalty_ph);
  ASSERT_EQ(from_did.size(), 5u);
  ASSERT_EQ(from_zunt.size(), 3u);
  for (std::size_t i = 0; i < 8; ++i) {
    const bool minted_by_did = i < 5;
    const bytes32& id = minted_by_did ? from_did[i] : from_zunt[i - 5];
    ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), id, std::nullopt); })) << i;
    const NFTInfo info = get_nft_info_from_puzzle(*w.held(w.a(), id));
    EXPECT_EQ(info.edition_number, uint64(minted_by_did ? 3 + i : i - 4)) << i;
    EXPECT_EQ(info.edition_total, uint64(minted_by_did ? 7 : 3)) << i;
    EXPECT_EQ(info.minter_did, minted_by_did ? std::optional<bytes32>(did) : std::nullopt) << i;
    EXPECT_EQ(info.royalty_puzzle_hash, royalty_ph) << i;
    EXPECT_EQ(info.owner_did, std::nullopt) << i;
  }

  // A offers a 5 % NFT for 1000 grints and 500 tokens; B takes it: B holds
  // the NFT, C got 50 grints and 25 tokens.
  OfferDict sell;
  sell[OfferKey{from_did[0]}] = -1;
  sell[OfferKey{uint32(1)}] = 1000;
  sell[OfferKey{a_token->id()}] = 500;
  const trading::TradeRecord sold = w.make_offer(w.a(), sell, {});
  w.take(w.b(), sold);
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.b(), from_did[0], std::nullopt); }));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.on_chain(royalty_ph) == 50; })) << w.on_chain(royalty_ph);
  EXPECT_EQ(w.on_chain(puzzles::tuxa_puzzle_hash(asset, royalty_ph)), 25u);

  // B offers 1000 grints for two of A's NFTs, at 5 % and 2.5 %; A takes:
  // C's royalties are 25 and 12.
  OfferDict buy;
  buy[OfferKey{from_did[1]}] = 1;
  buy[OfferKey{from_zunt[0]}] = 1;
  buy[OfferKey{uint32(1)}] = -1000;
  trading::DriverDict drivers;
  auto describe = [](std::shared_ptr<NFTWallet> wallet, bytes32 id) -> async::Task<std::optional<puzzles::PuzzleInfo>> {
    puzzles::PuzzleInfo info = co_await wallet->get_puzzle_info(id);
    co_return info;
  };
  for (const bytes32& id : {from_did[1], from_zunt[0]}) {
    drivers.set(id, *run_task(w.io, describe(w.nft_wallet(w.a(), std::nullopt), id)));
  }
  const trading::TradeRecord bought = w.make_offer(w.b(), buy, drivers);
  w.take(w.a(), bought);
  for (const bytes32& id : {from_did[1], from_zunt[0]}) {
    EXPECT_TRUE(wait_for(w.io, [&] { return w.settled(w.b(), id, std::nullopt); }));
  }
  EXPECT_TRUE(wait_for(w.io, [&] { return w.on_chain(royalty_ph) == 50 + 25 + 12; })) << w.on_chain(royalty_ph);
}

}  // namespace
}  // namespace morv::wallet::testing
