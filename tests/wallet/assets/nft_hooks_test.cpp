// NFT coins classified from their parent spend, the minter DID of a
// launcher, spent NFT coins and the NFT store on a reorganisation, on a
// wallet state manager with a fake node.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/types/coin_spend.hpp"
#include "morv/wallet/assets/did_hooks.hpp"
#include "morv/wallet/assets/nft_hooks.hpp"
#include "morv/wallet/assets/nft_store.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/did_puzzle.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletFixture;

WalletHooks nft_hooks() {
  WalletHooks hooks;
  register_nft_wallets(hooks);
  register_did_wallets(hooks);
  return hooks;
}

Program list_of(std::vector<Program> items) { return Program::list(items); }

// An NFT coin and the spend of it that the test makes.
struct NftSpend {
  CoinState parent;
  CoinSpend spend;
  CoinState child;  // the odd coin the spend creates
};

struct NftHooksFixture : WalletFixture {
  NftHooksFixture() : WalletFixture(1, testing::test_config(), test_constants(), nft_hooks()) {}

  Program our_p2(std::uint32_t index = 0) { return puzzles::puzzle_for_pk(wsm().get_public_key_unhardened(index)); }
  static Program stranger_p2() {
    return puzzles::puzzle_for_pk(bls::AugSchemeMPL::key_gen(Bytes(32, 0x77)).get_g1());
  }

  // The NFT `nft_id` held by `p2` (with the ownership layer when
  // `owner_layer`, owned by `owner`) spent at `height` to `to`, with an
  // owner change to `new_owner` when given. The fake node knows both coins.
  NftSpend spend_nft(const bytes32& nft_id, const Program& p2, bool owner_layer, std::optional<bytes32> owner,
                     const bytes32& to, std::optional<Bytes> new_owner, std::uint32_t height,
                     std::optional<bytes32> parent_id = std::nullopt) {
    const Program metadata = list_of({Program::cons(Program::text("u"), list_of({Program::text("https://a")}))});
    const Program inner = owner_layer ? puzzles::construct_ownership_layer(
                                            owner, puzzles::create_royalty_transfer_program(nft_id, filled(0x66), 500), p2)
                                      : p2;
    const Program full =
        puzzles::create_full_puzzle(nft_id, metadata, puzzles::nft_metadata_updater_default_hash(), inner);
    const Coin coin{parent_id ? *parent_id : next_parent(), bytes32(full.get_tree_hash()), uint64(1)};
    std::vector<Program> conditions;
    if (new_owner) {
      conditions.push_back(list_of({Program::integer(puzzles::kChangeOwnerOpcode), Program::atom(*new_owner),
                                    Program(), Program()}));
    }
    const std::vector<Bytes> memo{to.to_bytes()};
    conditions.push_back(puzzles::make_create_coin_condition(to, 1, memo));
    const Program p2_solution = puzzles::solution_for_conditions(Program::list(conditions));
    const Program state_inner = owner_layer ? list_of({p2_solution}) : p2_solution;
    const Program solution = puzzles::solution_for_singleton(LineageProof{filled(7), filled(8), uint64(1)}, uint64(1),
                                                             list_of({state_inner}));
    NftSpend out;
    out.parent = CoinState{coin, uint32(height), uint32(height - 1)};
    out.spend = CoinSpend{coin, SerializedProgram::from_program(full), SerializedProgram::from_program(solution)};
    for (const Coin& c : compute_additions(out.spend)) {
      if (c.amount.value() % 2 == 1) out.child = CoinState{c, std::nullopt, uint32(height)};
    }
    node.add(out.parent);
    node.spends[coin.name()] = out.spend;
    node.add(out.child);
    return out;
  }

  std::optional<WalletIdentifier> classify(const NftSpend& s) {
    return run(wsm().determine_coin_type(peer, s.child, std::nullopt, nullptr));
  }

  std::vector<std::shared_ptr<NFTWallet>> nft_wallets() {
    std::vector<std::shared_ptr<NFTWallet>> out;
    for (const auto& [id, wallet] : wsm().wallets) {
      if (auto nft = std::dynamic_pointer_cast<NFTWallet>(wallet)) out.push_back(nft);
    }
    return out;
  }

  // A row of the NFT store for the NFT at `coin` in `wallet`.
  void hold(const std::shared_ptr<NFTWallet>& wallet, const bytes32& nft_id, const Coin& coin,
            std::uint32_t height) {
    NFTCoinInfo info;
    info.nft_id = nft_id;
    info.coin = coin;
    info.lineage_proof = LineageProof{filled(7), filled(8), uint64(1)};
    info.full_puzzle = Program::integer(1);
    info.mint_height = uint32(1);
    info.latest_height = uint32(height);
    run(wsm().nft_store->save_nft(wallet->id().value(), wallet->get_did(), info));
  }
};

// Who gets an NFT coin, by the spend that made it: the wallet of the new
// owner DID (made when missing) when the destination is ours; the wallet of
// the old owner DID loses the spent coin, and goes when that leaves it
// empty, bound to a DID no DID wallet holds.
TEST(NftClassifier, WalletsFollowTheOwner) {
  NftHooksFixture w;
  const bytes32 ours = w.puzzle_hash(0);
  const bytes32 stranger(NftHooksFixture::stranger_p2().get_tree_hash());
  const bytes32 did = filled(0xd1);

  // Strangers' NFTs, moving between strangers: nothing.
  EXPECT_FALSE(w.classify(w.spend_nft(filled(0x11), NftHooksFixture::stranger_p2(), false, std::nullopt, filled(0x12),
                                      std::nullopt, 10)));
  EXPECT_TRUE(w.nft_wallets().empty());

  // An NFT without DID arrives: a wallet without DID, "NFT Wallet"; a
  // second one goes to the same wallet.
  const std::optional<WalletIdentifier> first =
      w.classify(w.spend_nft(filled(0x21), NftHooksFixture::stranger_p2(), false, std::nullopt, ours, std::nullopt, 11));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, WalletType::NFT);
  ASSERT_EQ(w.nft_wallets().size(), 1u);
  const std::shared_ptr<NFTWallet> plain = w.nft_wallets().front();
  EXPECT_EQ(plain->get_did(), std::nullopt);
  EXPECT_EQ(plain->get_name(), "NFT Wallet");
  EXPECT_EQ(w.classify(w.spend_nft(filled(0x22), NftHooksFixture::stranger_p2(), true, std::nullopt, ours, std::nullopt, 12)),
            first);

  // An NFT given to us with a DID as its new owner: the wallet of that DID.
  const std::optional<WalletIdentifier> owned =
      w.classify(w.spend_nft(filled(0x31), NftHooksFixture::stranger_p2(), true, std::nullopt, ours, did.to_bytes(), 13));
  ASSERT_TRUE(owned);
  EXPECT_NE(owned, first);
  const std::shared_ptr<NFTWallet> bound =
      std::dynamic_pointer_cast<NFTWallet>(w.wsm().wallets.at(owned->id.value()));
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->get_did(), did);

  // Our DID-owned NFTs: one moves to our other key with the owner kept (the
  // same wallet; the spent coin's row goes), then the other leaves for a
  // stranger with the owner cleared, which leaves the DID-bound wallet
  // empty; no DID wallet holds its DID, so it goes.
  const NftSpend away = w.spend_nft(filled(0x42), w.our_p2(2), true, did, stranger, Bytes{}, 15);
  w.hold(bound, filled(0x42), away.parent.coin, 13);
  const NftSpend self = w.spend_nft(filled(0x41), w.our_p2(0), true, did, w.puzzle_hash(1), std::nullopt, 14);
  w.hold(bound, filled(0x41), self.parent.coin, 13);
  EXPECT_EQ(w.classify(self), owned);
  EXPECT_FALSE(w.run(w.wsm().nft_store->exists(self.parent.coin.name())));
  EXPECT_EQ(w.wsm().wallets.count(owned->id.value()), 1u);

  EXPECT_FALSE(w.classify(away));
  EXPECT_FALSE(w.run(w.wsm().nft_store->exists(away.parent.coin.name())));
  EXPECT_EQ(w.wsm().wallets.count(owned->id.value()), 0u);
  EXPECT_FALSE(w.run(w.wsm().user_store->get_wallet_by_id(owned->id.value())));
  // The wallet without DID stays, even empty.
  EXPECT_EQ(w.wsm().wallets.count(first->id.value()), 1u);
}

// get_wallet_for_asset_id finds the NFT wallet holding an NFT id given in
// hex; anything else finds nothing.
TEST(NftAssetIds, TheWalletHoldingTheNft) {
  NftHooksFixture w;
  const std::shared_ptr<NFTWallet> plain =
      w.run(NFTWallet::create_new_nft_wallet(w.wsm(), w.wsm().main_wallet, std::nullopt, std::nullopt));
  const std::shared_ptr<NFTWallet> bound =
      w.run(NFTWallet::create_new_nft_wallet(w.wsm(), w.wsm().main_wallet, filled(0xd2), std::nullopt));
  w.hold(bound, filled(0x71), Coin{filled(0x72), filled(0x73), uint64(1)}, 5);
  const struct {
    std::string asset_id;
    std::shared_ptr<NFTWallet> wallet;
  } cases[] = {
      {filled(0x71).to_string(), bound},
      {filled(0x74).to_string(), nullptr},
      {"not hex", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset_id);
    const std::shared_ptr<WalletProtocol> found = w.run(w.wsm().get_wallet_for_asset_id(c.asset_id));
    EXPECT_EQ(found, std::static_pointer_cast<WalletProtocol>(c.wallet));
  }
  (void)plain;
}

// A spend whose p2 output cannot be read (no coin of amount 1 with a
// 32-byte memo) is no reason to fail the coin state: the coin is not ours
// to classify.
TEST(NftClassifier, UnreadableSpendIsNotClassified) {
  NftHooksFixture w;
  NftSpend s = w.spend_nft(filled(0x51), NftHooksFixture::stranger_p2(), false, std::nullopt, w.puzzle_hash(0),
                           std::nullopt, 10);
  // The same spend, but the CREATE_COIN carries no memo.
  const Program p2_solution = puzzles::solution_for_conditions(
      list_of({puzzles::make_create_coin_condition(w.puzzle_hash(0), 1)}));
  const Program solution = puzzles::solution_for_singleton(LineageProof{filled(7), filled(8), uint64(1)}, uint64(1),
                                                           list_of({p2_solution}));
  s.spend.solution = SerializedProgram::from_program(solution);
  w.node.spends[s.parent.coin.name()] = s.spend;
  for (const Coin& c : compute_additions(s.spend)) {
    if (c.amount.value() == 1) s.child = CoinState{c, std::nullopt, uint32(10)};
  }
  w.node.add(s.child);
  EXPECT_FALSE(w.classify(s));
  EXPECT_TRUE(w.nft_wallets().empty());
}

// The minter DID of a launcher: the DID singleton that made it, directly or
// through an intermediate launcher; else the owner the eve spend set; else
// none.
TEST(NftMinterDid, FromTheLauncherParentOrTheEveSpend) {
  NftHooksFixture w;
  const bytes32 did = filled(0xd5);
  const Program did_full = puzzles::create_singleton_puzzle(
      puzzles::create_innerpuz(NftHooksFixture::stranger_p2(), {}, uint64(0), did), did);
  const Program standard = NftHooksFixture::stranger_p2();
  // A spent coin of `puzzle` the node knows, and its spend.
  const auto spent_coin = [&](const Program& puzzle, std::uint64_t amount, const bytes32& parent) {
    const Coin coin{parent, bytes32(puzzle.get_tree_hash()), uint64(amount)};
    w.node.add(CoinState{coin, uint32(9), uint32(8)});
    w.node.spends[coin.name()] =
        CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(Program())};
    return coin;
  };
  const Program intermediate = puzzles::create_intermediate_launcher(1, 10);
  // Curried like an intermediate launcher, but another module.
  const Program look_alike = Program::integer(1).curry(std::vector<Program>{
      Program::atom(puzzles::singleton_launcher_hash()), Program::integer(1), Program::integer(10)});

  struct Case {
    std::string name;
    std::function<bytes32()> launcher_parent;
    bool eve_layer;                      // the eve has the ownership layer
    std::optional<Bytes> eve_new_owner;  // the eve spend's -10
    std::optional<bytes32> minter;
  };
  const std::vector<Case> cases = {
      {"made by the DID", [&] { return spent_coin(did_full, 1, w.next_parent()).name(); }, true, std::nullopt, did},
      {"through an intermediate launcher",
       [&] { return spent_coin(intermediate, 0, spent_coin(did_full, 1, w.next_parent()).name()).name(); }, true,
       std::nullopt, did},
      {"an intermediate shape a DID did not make",
       [&] { return spent_coin(intermediate, 0, spent_coin(standard, 1, w.next_parent()).name()).name(); }, true,
       std::nullopt, std::nullopt},
      {"a look-alike of another module, under a DID",
       [&] { return spent_coin(look_alike, 0, spent_coin(did_full, 1, w.next_parent()).name()).name(); },
       true, std::nullopt, std::nullopt},
      {"the eve spend names the owner", [&] { return spent_coin(standard, 1, w.next_parent()).name(); }, true,
       did.to_bytes(), did},
      {"the eve spend clears the owner", [&] { return spent_coin(standard, 1, w.next_parent()).name(); }, true,
       Bytes{}, std::nullopt},
      {"no ownership layer", [&] { return spent_coin(standard, 1, w.next_parent()).name(); }, false, std::nullopt,
       std::nullopt},
  };
  std::uint8_t tag = 0x60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Coin launcher{c.launcher_parent(), puzzles::singleton_launcher_hash(), uint64(1)};
    w.node.add(CoinState{launcher, uint32(9), uint32(9)});
    // The eve coin, created by the launcher and spent.
    w.spend_nft(launcher.name(), standard, c.eve_layer, std::nullopt, filled(++tag), c.eve_new_owner, 10,
                launcher.name());
    EXPECT_EQ(w.run(get_minter_did(w.wsm(), launcher, w.peer)), c.minter);
  }
}

// A rollback hands NFT coins unspent again without a live row back to the
// receive path: their records go and their ids are asked for again. Coins
// still spent, held, or made above the fork are left to the stores.
TEST(NftRollback, UnspentAgainWithoutRowIsReceivedAgain) {
  NftHooksFixture w;
  const std::shared_ptr<NFTWallet> wallet =
      w.run(NFTWallet::create_new_nft_wallet(w.wsm(), w.wsm().main_wallet, std::nullopt, std::nullopt));
  struct Case {
    std::string name;
    std::uint32_t confirmed;
    std::uint32_t spent;  // 0: unspent
    bool row;
    bool received_again;
  };
  const std::vector<Case> cases = {
      {"spent above the fork, no row", 5, 12, false, true},
      {"unspent, no row", 5, 0, false, true},
      {"spent above the fork, held", 5, 12, true, false},
      {"spent at the fork", 5, 10, false, false},
      {"made above the fork", 11, 12, false, false},
  };
  std::vector<bytes32> ids;
  std::uint8_t tag = 0x80;
  for (const Case& c : cases) {
    const Coin coin{filled(++tag), filled(++tag), uint64(1)};
    ids.push_back(coin.name());
    WalletCoinRecord record{coin,         uint32(c.confirmed), uint32(c.spent), c.spent != 0, false,
                            WalletType::NFT, wallet->id()};
    w.run(w.wsm().coin_store->add_coin_record(record));
    if (c.row) w.hold(wallet, filled(tag), coin, c.confirmed);
  }
  w.node.coin_subscriptions.clear();
  auto rollback = [](WalletStateManager* wsm) -> async::Task<void> {
    auto writer = co_await wsm->db_wrapper->writer();
    co_await wsm->reorg_rollback(10, &writer);
    co_await writer.commit();
  };
  w.run(rollback(&w.wsm()));

  std::vector<bytes32> asked;
  for (const auto& batch : w.node.coin_subscriptions) asked.insert(asked.end(), batch.begin(), batch.end());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool was_asked = std::find(asked.begin(), asked.end(), ids[i]) != asked.end();
    EXPECT_EQ(was_asked, cases[i].received_again);
    const std::optional<WalletCoinRecord> record = w.run(w.wsm().coin_store->get_coin_record(ids[i]));
    const bool kept = cases[i].confirmed <= 10 && !cases[i].received_again;
    EXPECT_EQ(record.has_value(), kept);
  }
}

}  // namespace
}  // namespace morv::wallet
