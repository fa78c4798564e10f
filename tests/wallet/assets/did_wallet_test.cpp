/*
 * Runs DID wallets against a wallet state manager with a test database and a scripted peer. The
 * tests cover when a coin that has left the wallet's control removes the DID wallet, how a coin
 * added in an open transaction survives a concurrent reload, and how puzzle hashes are formed
 * before and after the launch. They share held_did, which writes a row, loads a DIDWallet from it
 * and enters it in the manager's wallet map. Outcomes are read from both that map and the stored
 * rows, because the two have to agree.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/wallet/assets/did_hooks.hpp"
#include "morv/wallet/assets/did_wallet.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletFixture;

// Registers the DID handlers before the fixture builds its state manager, which takes the hooks in
// its constructor.
WalletHooks did_hooks() {
  WalletHooks hooks;
  register_did_wallets(hooks);
  return hooks;
}

// A DID the wallet holds around its key at index 0, loaded from its row.
struct DidFixture : WalletFixture {
  DidFixture() : WalletFixture(1, testing::test_config(), test_constants(), did_hooks()) {}

  // The seed becomes the launcher's parent id, so different seeds give different launcher ids and
  // thus separate DIDs. The row comes first because the wallet is loaded from it and the map is
  // keyed by the id the database assigned.
  std::shared_ptr<DIDWallet> held_did(std::uint8_t seed, bool sent_recovery) {
    const bls::G1Element pk = wsm().get_public_key_unhardened(0);
    const Coin launcher{filled(seed), puzzles::singleton_launcher_hash(), uint64(1)};
    DIDInfo info;
    info.origin_coin = launcher;
    info.current_inner = puzzles::create_innerpuz(puzzles::puzzle_for_pk(pk), {}, uint64(0), launcher.name());
    info.sent_recovery_transaction = sent_recovery;
    info.metadata = "{}";
    const WalletInfo row = run(wsm().user_store->create_wallet("Profile", WalletType::DECENTRALIZED_ID,
                                                               did_info_to_text(info), std::nullopt));
    std::shared_ptr<DIDWallet> did = run(DIDWallet::create(wsm(), wsm().main_wallet, row));
    wsm().wallets[row.id.value()] = did;
    return did;
  }
};

// The DID's coin is spent with a solution that hints a stranger: when that
// solution came from an untrusted peer and the coin it "creates" is still
// at our own DID puzzle hash, the wallet stays.
TEST(DidClassifier, ForgedHintDeletesOnlyWhatItMay) {
  DidFixture w;
  // The wallet goes if the recovery flag is unset and the spend is either from a trusted peer or
  // really moved the coin away. The last row has both a trusted peer and a moved coin, yet stays
  // because a recovery was sent.
  const struct {
    const char* name;
    bool trusted;
    bool at_own_puzzle_hash;
    bool sent_recovery;
    bool removed;
  } cases[] = {
      {"untrusted, still ours", false, true, false, false},
      {"untrusted, moved away", false, false, false, true},
      {"trusted", true, true, false, true},
      {"recovery sent", true, false, true, false},
  };
  std::uint8_t seed = 0x40;
  for (const auto& c : cases) {
    const std::shared_ptr<DIDWallet> did = w.held_did(seed++, c.sent_recovery);
    const bytes32 launcher = *did->launcher_id();
    // The same puzzle gives the spent coin its hash and is revealed in its spend, so the parent
    // spend is consistent in itself.
    const Program full = puzzles::create_singleton_puzzle(*did->did_info().current_inner, launcher);
    const Coin spent{filled(0x01), bytes32(full.get_tree_hash()), uint64(1)};
    const std::vector<Bytes> stranger_hint{Bytes(32, 0x99)};
    // The solution claims a coin at 0x98, while the child reported below sits at our own hash or
    // at 0x97. This mismatch is what makes the hint a forgery.
    const Program forged = puzzles::did_spend_solution(puzzles::solution_for_conditions(Program::list(
        std::vector<Program>{puzzles::make_create_coin_condition(filled(0x98), 1, stranger_hint)})));
    const Program solution = puzzles::solution_for_singleton(LineageProof{filled(2), filled(3), uint64(1)},
                                                             uint64(1), forged);
    ParentSpend parent;
    parent.spend = CoinSpend{spent, SerializedProgram::from_program(full), SerializedProgram::from_program(solution)};
    parent.uncurried = uncurry_puzzle(full);
    parent.trusted = c.trusted;
    const bytes32 child_ph = c.at_own_puzzle_hash ? spent.puzzle_hash : filled(0x97);
    const CoinState child{Coin{spent.name(), child_ph, uint64(1)}, std::nullopt, uint32(5)};
    const std::optional<puzzles::DidInnerArgs> args = puzzles::match_did_puzzle(parent.uncurried);
    ASSERT_TRUE(args) << c.name;

    // The answer is empty whether the wallet stays or goes, so the outcome has to be read from the
    // map and the row.
    const std::optional<WalletIdentifier> answer =
        w.run(handle_did(w.wsm(), *args, parent, child, w.peer, nullptr));
    EXPECT_FALSE(answer) << c.name;
    EXPECT_EQ(w.wsm().wallets.count(did->id().value()) == 0, c.removed) << c.name;
    const std::optional<WalletInfo> row = w.run(w.wsm().user_store->get_wallet_by_id(did->id().value()));
    EXPECT_EQ(!row, c.removed) << c.name;
  }
}

// Takes the pointer by value: the coroutine's frame then keeps the DID alive for as long as the
// reload is suspended.
async::Task<void> reload_of(std::shared_ptr<DIDWallet> did) { co_await did->reload(); }

// Both saves go through one writer and become visible to others at the commit. The parent is added
// first, so the transaction already holds an uncommitted change to the row when coin_added has to
// wait for the peer.
async::Task<void> add_coin_in_one_transaction(WalletStateManager* m, std::shared_ptr<DIDWallet> did, bytes32 earlier,
                                              Coin coin, PeerPtr peer) {
  DBWrapper2::Writer writer = co_await m->db_wrapper->writer();
  co_await did->add_parent(earlier, LineageProof{filled(0x63), filled(0x64), uint64(1)}, &writer);
  co_await did->coin_added(coin, uint32(7), peer, &writer);
  co_await writer.commit();
}

// A coin of the DID is added inside a transaction that saved to the DID's
// row before; while the wallet asks the peer for the coin's parent, another
// task reloads the DID from the last commit. The saved record keeps both.
TEST(DidWallet, CoinAddedKeepsItsTransactionsSavesWhileAnotherTaskReloads) {
  DidFixture w;
  const std::shared_ptr<DIDWallet> did = w.held_did(0x60, true);
  const bytes32 launcher = *did->launcher_id();
  const Program full = puzzles::create_singleton_puzzle(*did->did_info().current_inner, launcher);
  const Coin parent{launcher, bytes32(full.get_tree_hash()), uint64(1)};
  // The coin is the child of the DID's first coin after the launcher and has the same puzzle hash.
  // The peer reports the parent as created at 6 and spent at 7, the height at which the child is
  // added.
  const Coin coin{parent.name(), parent.puzzle_hash, uint64(1)};
  w.node.add(CoinState{parent, uint32(7), uint32(6)});
  w.node.spends[parent.name()] =
      CoinSpend{parent, SerializedProgram::from_program(full), SerializedProgram::from_program(Program::integer(0))};
  // Runs the reload at the point where coin_added is suspended on the peer, which makes the
  // interleaving repeatable instead of a matter of timing.
  w.node.while_answering = [did] { return reload_of(did); };

  const bytes32 earlier = filled(0x62);
  w.run(add_coin_in_one_transaction(&w.wsm(), did, earlier, coin, w.peer));
  // Detached so that no later request sets off another reload.
  w.node.while_answering = nullptr;

  // Reloading replaces the state in memory with the committed row, so the checks below see what
  // was saved.
  w.run(did->reload());
  const DIDInfo saved = did->did_info();
  const auto has_parent = [&](const bytes32& id) {
    return std::any_of(saved.parent_info.begin(), saved.parent_info.end(),
                       [&](const auto& entry) { return std::get<0>(entry) == id; });
  };
  EXPECT_TRUE(has_parent(earlier));
  EXPECT_TRUE(has_parent(parent.name()));
  EXPECT_TRUE(did->get_parent_for_coin(coin));
  // The DID started with this flag set; adding its coin clears it, and the cleared value must
  // reach the row too.
  EXPECT_FALSE(saved.sent_recovery_transaction);
  EXPECT_EQ(w.node.peer_requests, 2);  // the parent's state and spend
}

TEST(DidWallet, PuzzleHashesBeforeAndAfterTheLaunch) {
  DidFixture w;
  const bls::G1Element pk = w.wsm().get_public_key_unhardened(3);
  const std::shared_ptr<DIDWallet> did = w.held_did(0x50, false);
  const bytes32 launcher = *did->launcher_id();
  // The hash is worked out without building the puzzle in one method and from the full puzzle in
  // the other; if they differed, coins would be looked for at a hash the wallet could not reveal.
  // The next check spells out the layers: standard puzzle, DID puzzle with no recovery list,
  // singleton.
  EXPECT_EQ(did->puzzle_hash_for_pk(pk), bytes32(did->puzzle_for_pk(pk).get_tree_hash()));
  EXPECT_EQ(did->puzzle_hash_for_pk(pk),
            puzzles::create_singleton_puzzle_hash(
                puzzles::get_inner_puzhash_by_p2(puzzles::puzzle_hash_for_pk(pk), {}, uint64(0), launcher), launcher));

  // Not launched: standard puzzle hashes, and a puzzle no one can spend.
  DIDInfo empty;
  empty.metadata = "{}";
  // Built directly from an empty record, with neither an origin coin nor an inner puzzle.
  DIDWallet unlaunched(w.wsm(), w.wsm().main_wallet, WalletInfo{}, empty);
  EXPECT_EQ(unlaunched.puzzle_hash_for_pk(pk), puzzles::puzzle_hash_for_pk(pk));
  EXPECT_EQ(unlaunched.puzzle_for_pk(pk),
            puzzles::create_singleton_puzzle(Program::list(std::vector<Program>{Program::integer(8)}), bytes32()));
  // Signing needs a launched DID, so it fails with an error instead of signing with something
  // else.
  EXPECT_THROW(w.run(unlaunched.sign_message("x", false)), ValueError);
}

}  // namespace
}  // namespace morv::wallet
