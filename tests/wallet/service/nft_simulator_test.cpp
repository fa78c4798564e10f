// NFTs on a simulator with two wallet services (loopback TLS, real
// databases): minting with and without a DID, sending, setting the DID,
// adding a URI, a reorganisation below a self-send, restarts.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "did_world.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"

namespace morv::wallet::testing {
namespace {

constexpr std::uint16_t kRoyalty = 500;  // 5 %

class NftWorld : public DidWorld {
 public:
  NftWorld() : DidWorld(true) {}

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

}  // namespace
}  // namespace morv::wallet::testing
