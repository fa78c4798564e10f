/*
 * Builds NFT coins by hand, lets the NFT wallet receive, spend, mint, sign for or drop them, and
 * checks the outcome by uncurrying puzzles and by running whole bundles with their signatures. The
 * fixtures stack: one opens a wallet with an unbound NFT wallet, the next adds a DID with a
 * spendable coin, and the last adds an NFT wallet bound to that DID. A typical path makes an eve
 * coin, sends it, picks its spend out of the bundle and derives the child coin, which can then be
 * fed back through the test node. Wallet calls that build spends take a guard on the manager's
 * lock, so they run inside small coroutines which the fixture drives to their end.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/err.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/did_hooks.hpp"
#include "morv/wallet/assets/did_wallet.hpp"
#include "morv/wallet/assets/nft_store.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/did_puzzle.hpp"
#include "morv/wallet/puzzles/outer_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::expect_valid_bundle;
using testing::filled;
using testing::WalletFixture;

// The wallet takes and reports owners as Bytes, because an empty value means "no owner" and is a
// different answer from an absent optional. This turns a 32-byte id into that form.
Bytes bytes_of(const bytes32& h) { return Bytes(h.begin(), h.end()); }

// The minter DID every received NFT with ownership layer gets in these
// tests.
const bytes32& hook_minter() {
  // The function hands out a reference, so the value has to outlive the call; a function-local
  // static is built on first use and stays the same object afterwards.
  static const bytes32 minter = filled(0xd1);
  return minter;
}

// The DID registration runs first and the NFT parts are laid over it, so a manager opened with
// these hooks can hold both wallet kinds. The same function serves the first opening and a
// reopening.
WalletHooks nft_test_hooks() {
  WalletHooks hooks;
  register_did_wallets(hooks);
  // Appended rather than assigned, so that openers already registered are kept. The store is built
  // on the manager's own database wrapper and handed to the manager, which owns it from then on.
  hooks.open_stores.push_back([](WalletStateManager& wsm) -> async::Task<void> {
    std::unique_ptr<WalletNftStore> store = co_await WalletNftStore::create(*wsm.db_wrapper);
    wsm.nft_store = std::move(store);
  });
  hooks.factories[WalletType::NFT] = make_nft_wallet;
  // The stub ignores the coin and the peer and gives one fixed id, so a record without a minter
  // shows that the wallet chose not to keep one, not that the lookup came back empty.
  hooks.get_minter_did = [](WalletStateManager&, Coin, PeerPtr) -> async::Task<std::optional<bytes32>> {
    co_return hook_minter();
  };
  return hooks;
}

// Only the data URIs differ between two results, as the hash is fixed at 32 equal bytes. Comparing
// two such programs therefore compares the URI lists, order included.
Program metadata_with(std::vector<std::string> uris) {
  puzzles::NftMetadataFields fields;
  fields.data_uris = std::move(uris);
  fields.data_hash = Bytes(32, 0xab);
  return puzzles::metadata_program(fields);
}

// What an eve NFT is built from.
struct EveSpec {
  std::uint32_t key_index = 0;  // the owner's key (wallet 1's derivation)
  // Owner and royalty are read only when this is true. True with no owner gives an ownership layer
  // whose owner is empty, which is not the same puzzle as having no ownership layer.
  bool ownership = false;
  std::optional<bytes32> owner;
  std::uint16_t royalty = 0;
};

// The hooks must go to the base constructor, because the body already needs the NFT store and the
// main wallet to create its own wallet. That wallet gets no DID, so it is the unbound one.
struct NftFixture : WalletFixture {
  NftFixture() : WalletFixture(1, testing::test_config(), test_constants(), nft_test_hooks()) {
    nft = run(NFTWallet::create_new_nft_wallet(wsm(), wsm().main_wallet, std::nullopt, std::nullopt));
  }

  // Returns the puzzle itself, not its hash, since callers curry it into the outer layers. The
  // index decides which of the wallet's keys must sign the spend.
  Program p2_at(std::uint32_t index) { return puzzles::puzzle_for_pk(wsm().get_public_key_unhardened(index)); }

  // An eve NFT coin of ours whose lineage is consistent with its launcher,
  // so that its spend runs as the chain runs it.
  NFTCoinInfo eve(const EveSpec& eve_spec, const Program& metadata = metadata_with({"https://a"})) {
    // The launcher's id becomes the NFT id, and it is a hash over this coin. Two NFTs with the
    // same spec get different ids only through a different parent here.
    const Coin launcher{next_parent(), puzzles::singleton_launcher_hash(), uint64(1)};
    const bytes32 launcher_id = launcher.name();
    Program inner = p2_at(eve_spec.key_index);
    if (eve_spec.ownership) {
      // The royalty is paid to the hash of the bare inner puzzle, so the transfer program has to
      // be made before `inner` is replaced by the ownership layer wrapped around it.
      const Program tp = puzzles::create_royalty_transfer_program(
          launcher_id, bytes32(inner.get_tree_hash()), eve_spec.royalty);
      inner = puzzles::construct_ownership_layer(eve_spec.owner, tp, inner);
    }
    const Program full =
        puzzles::create_full_puzzle(launcher_id, metadata, puzzles::nft_metadata_updater_default_hash(), inner);
    // The eve coin is the launcher's child and is locked to the full puzzle's hash. Any change to
    // metadata, owner or key changes that hash, so the coin must be made after all the layers are
    // in place.
    const Coin coin{launcher_id, bytes32(full.get_tree_hash()), uint64(1)};
    // An eve coin's lineage proof names the launcher's parent and amount and carries no inner
    // puzzle hash, because its parent is the launcher and not an earlier NFT coin. The heights are
    // 3 for the mint and 4 for the latest coin, matching what publish() tells the node.
    return NFTCoinInfo{launcher_id, coin, LineageProof{launcher.parent_coin_info, std::nullopt, uint64(1)}, full,
                       uint32(3), std::nullopt, uint32(4), false};
  }

  // The node learns the NFT: launcher spent at 3, coin created at 4.
  void publish(const NFTCoinInfo& info, std::optional<std::uint32_t> spent_at = std::nullopt) {
    // Rebuilds the launcher from the lineage proof, which works for an eve NFT only: the proof of
    // a later coin names its parent's parent instead. A missing proof breaks the precondition, and
    // value() throws when the parent name is absent.
    const Coin launcher{info.lineage_proof->parent_name.value(), puzzles::singleton_launcher_hash(), uint64(1)};
    node.add(CoinState{launcher, uint32(3), uint32(3)});
    std::optional<uint32> spent;
    if (spent_at) spent = uint32(*spent_at);
    // In a CoinState the spent height comes before the created height. With spent_at 5 the coin
    // reads as created at 4 and spent at 5; without it the coin stays unspent.
    node.add(CoinState{info.coin, spent, uint32(4)});
  }

  // The coin to spend comes from `info`, which overwrites whatever nft_coin_info the caller left
  // in the options. Records are returned to the caller and not pushed, so a test can send again
  // from the same wallet.
  std::vector<TransactionRecord> send(const NFTCoinInfo& info, const bytes32& to, NftSendOptions options = {}) {
    options.nft_coin_info = info;
    // The lambda captures by reference. That holds because the closure is a named local and run()
    // finishes the coroutine before this function returns.
    auto task = [&]() -> async::Task<std::vector<TransactionRecord>> {
      async::Mutex::Guard guard = co_await wsm().lock.lock();
      // An NFT moves whole, so the single payment has the amount of the coin itself, and the two
      // lists must be equally long.
      std::vector<uint64> amounts{info.coin.amount};
      std::vector<bytes32> phs{to};
      co_return co_await nft->generate_signed_transaction(guard, amounts, phs, options);
    };
    return run(task());
  }

  // The spend of `info` in a bundle.
  static CoinSpend spend_of(const SpendBundle& bundle, const NFTCoinInfo& info) {
    // Compares the whole coin, not just its puzzle hash. Throwing on a miss fails the test at this
    // point instead of letting it go on with a wrong spend.
    for (const CoinSpend& cs : bundle.coin_spends) {
      if (cs.coin == info.coin) return cs;
    }
    throw std::runtime_error("the bundle does not spend the NFT");
  }

  // The NFT's next coin, as the chain would create it.
  static Coin child_of(const CoinSpend& spend) {
    // A singleton recreates itself in a coin of odd amount, which tells its child from any
    // even-valued outputs. Here the amount is 1, and 1 % 2 == 1 selects it.
    for (const Coin& c : compute_additions(spend)) {
      if (c.amount.value() % 2 == 1) return c;
    }
    throw std::runtime_error("the spend creates no NFT coin");
  }

  std::int64_t live_rows() { return run(wsm().nft_store->count(std::nullopt)); }

  std::shared_ptr<NFTWallet> nft;
};

// NFTs have no divisible balance, so the amount queries answer zero, while the two calls that make
// no sense for this wallet, choosing coins by amount and deriving a puzzle hash from a key, throw
// ValueError.
TEST(NftWallet, KindAndBalances) {
  NftFixture w;
  EXPECT_EQ(w.nft->type(), WalletType::NFT);
  EXPECT_EQ(w.nft->get_name(), "NFT Wallet");
  EXPECT_FALSE(w.nft->require_derivation_paths());
  EXPECT_EQ(w.run(w.nft->get_confirmed_balance(std::nullopt)), uint128(0));
  EXPECT_EQ(w.run(w.nft->get_unconfirmed_balance(std::nullopt)), uint128(0));
  EXPECT_EQ(w.run(w.nft->get_spendable_balance(std::nullopt)), uint128(0));
  EXPECT_EQ(w.run(w.nft->get_max_send_amount(std::nullopt)), uint128(0));
  EXPECT_EQ(w.run(w.nft->get_pending_change_balance()), uint64(0));
  EXPECT_THROW(w.run(w.nft->select_coins(uint64(1), {})), ValueError);
  EXPECT_THROW((void)w.nft->puzzle_hash_for_pk(w.wsm().get_public_key_unhardened(0)), ValueError);

  // A DID-bound wallet comes back from its row after a restart.
  const std::shared_ptr<NFTWallet> bound =
      w.run(NFTWallet::create_new_nft_wallet(w.wsm(), w.wsm().main_wallet, filled(0x31), std::string("Mine")));
  // The id is taken before the restart, because it is the handle by which the reloaded wallet is
  // found; `bound` still points at the object from before it.
  const std::uint32_t bound_id = bound->id().value();
  // The hooks are given again because they hold the factory for NFT rows. The DID and the name
  // checked below must come from the stored row, as the new manager has no other source for them.
  w.reopen(nft_test_hooks());
  const auto reloaded = w.wsm().get_wallet<NFTWallet>(bound_id);
  EXPECT_EQ(reloaded->get_did(), filled(0x31));
  EXPECT_EQ(reloaded->get_name(), "Mine");
}

// Receiving: the parent's spend is read back into the child's record, for
// the NFT kinds and destinations that matter.
TEST(NftWallet, ReceivesWhatTheSpendSentToUs) {
  // `new_owner` has three states: absent leaves the decision to the wallet, empty bytes clear the
  // owner, and 32 bytes would set one. Sent to one of our own keys with it absent, the owner 0x44
  // stays; with empty bytes it is gone.
  const struct {
    const char* name;
    EveSpec eve_spec;
    bool to_us;
    std::optional<Bytes> new_owner;  // the send's owner change
    std::optional<bytes32> owner_after;
  } cases[] = {
      {"plain NFT to us", {0, false, std::nullopt, 0}, true, std::nullopt, std::nullopt},
      {"plain NFT elsewhere", {0, false, std::nullopt, 0}, false, std::nullopt, std::nullopt},
      {"DID-owned to us keeps the owner", {0, true, filled(0x44), 300}, true, std::nullopt, filled(0x44)},
      {"DID-owned, owner cleared", {0, true, filled(0x44), 300}, true, Bytes{}, std::nullopt},
      {"DID-owned elsewhere", {0, true, filled(0x44), 300}, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the row counts and the peer's request counter free of what
    // earlier cases did.
    NftFixture w;
    const NFTCoinInfo parent = w.eve(c.eve_spec);
    // puzzle_hash(2) belongs to this wallet, whereas the filled 0x99 is no key's hash, so the
    // wallet must see that the child went elsewhere and store nothing.
    const bytes32 to = c.to_us ? w.puzzle_hash(2) : filled(0x99);
    NftSendOptions options;
    options.new_owner = c.new_owner;
    const std::vector<TransactionRecord> records = w.send(parent, to, options);
    ASSERT_EQ(records.size(), 1u) << c.name;
    const CoinSpend spend = NftFixture::spend_of(*records.front().spend_bundle, parent);
    const Coin child = NftFixture::child_of(spend);
    w.publish(parent, 5);
    // The peer's spends are keyed by the id of the coin that was spent. The state and the spend of
    // the parent must both be in the node before coin_added runs, since it reads them to rebuild
    // the child's puzzle.
    w.node.spends[parent.coin.name()] = spend;
    w.node.add(CoinState{child, std::nullopt, uint32(5)});

    w.run(w.nft->coin_added(child, uint32(5), w.peer, nullptr));
    const std::optional<NFTCoinInfo> held = w.run(w.nft->get_nft(parent.nft_id));
    ASSERT_EQ(held.has_value(), c.to_us) << c.name;
    if (!held) {
      EXPECT_EQ(w.live_rows(), 0) << c.name;
      continue;
    }
    EXPECT_EQ(held->coin, child) << c.name;
    EXPECT_EQ(held->latest_height, uint32(5)) << c.name;
    EXPECT_EQ(held->mint_height, uint32(3)) << c.name;
    // For a child, the proof's inner hash is that of the parent's layer just inside the singleton,
    // so it has to be worked out from the parent's puzzle and not from the child's. Unlike the eve
    // proof, this one has all three fields filled.
    const puzzles::UncurriedNFT parent_nft = *puzzles::UncurriedNFT::uncurry(uncurry_puzzle(parent.full_puzzle));
    EXPECT_EQ(held->lineage_proof,
              (LineageProof{parent.coin.parent_coin_info, bytes32(parent_nft.nft_state_layer.get_tree_hash()),
                            uint64(1)}))
        << c.name;
    // The minter hook would answer for each NFT, yet a plain one must end up without a minter: it
    // is kept only when there is an ownership layer.
    EXPECT_EQ(held->minter_did, c.eve_spec.ownership ? std::optional<bytes32>(hook_minter()) : std::nullopt) << c.name;
    const puzzles::UncurriedNFT child_nft = *puzzles::UncurriedNFT::uncurry(uncurry_puzzle(held->full_puzzle));
    EXPECT_EQ(child_nft.owner_did, c.owner_after) << c.name;
    EXPECT_EQ(bytes32(child_nft.p2_puzzle.get_tree_hash()), to) << c.name;

    // Known already: the peer is not asked again.
    const int asked = w.node.peer_requests;
    w.run(w.nft->coin_added(child, uint32(5), w.peer, nullptr));
    EXPECT_EQ(w.node.peer_requests, asked) << c.name;
  }
}

// Two outcomes are kept apart here: a launcher state that contradicts a genuine child raises
// ValueError, while a coin that cannot be tied to its parent's spend is dropped without an error.
// Neither may leave a row behind.
TEST(NftWallet, ReceivingFailsLoudlyOnInconsistentAnswers) {
  NftFixture w;
  const NFTCoinInfo parent = w.eve({});
  const std::vector<TransactionRecord> records = w.send(parent, w.puzzle_hash(1));
  const CoinSpend spend = NftFixture::spend_of(*records.front().spend_bundle, parent);
  const Coin child = NftFixture::child_of(spend);
  // The peer knows the parent's spend but not the spent coin's state.
  w.node.add(CoinState{parent.coin, uint32(5), uint32(4)});
  w.node.spends[parent.coin.name()] = spend;
  const Coin launcher{parent.lineage_proof->parent_name.value(), puzzles::singleton_launcher_hash(), uint64(1)};
  // The child exists, so its launcher must have been spent at some point. A launcher without a
  // spent height contradicts that, and the wallet throws rather than store a half-known NFT.
  w.node.add(CoinState{launcher, std::nullopt, uint32(3)});  // launcher not spent
  EXPECT_THROW(w.run(w.nft->coin_added(child, uint32(5), w.peer, nullptr)), ValueError);
  EXPECT_EQ(w.live_rows(), 0);

  // A parent the peer does not know, or whose spend does not create the
  // coin, stops quietly.
  const Coin orphan{filled(0x5a), child.puzzle_hash, uint64(1)};
  // This coin's parent is known, but the recorded spend creates another puzzle hash. The launcher
  // is still reported unspent, so returning quietly also shows that the coin is turned away before
  // the launcher's state can matter.
  const Coin not_created{parent.coin.name(), filled(0x5b), uint64(1)};
  for (const Coin& coin : {orphan, not_created}) {
    EXPECT_NO_THROW(w.run(w.nft->coin_added(coin, uint32(5), w.peer, nullptr)));
    EXPECT_EQ(w.live_rows(), 0);
  }
}

// The spends the wallet builds run as the mempool runs them, with real
// signatures, and change the NFT as asked.
TEST(NftWallet, SpendsRunAndCarryTheirChange) {
  NftFixture w;
  // One funding coin serves both cases with a fee, though all cases share this fixture: send()
  // only returns records, so the coin is not used up between cases.
  w.receive(1'000'000, 2);
  const Program metadata = metadata_with({"https://a"});
  const struct {
    const char* name;
    EveSpec eve_spec;
    bool to_self;
    std::uint64_t fee;
    std::optional<NftMetadataUpdate> update;
    // Absent means that the solution holds no owner change at all, as in the URI updates, where
    // the DID-owned NFT stays as it is. Empty bytes are an explicit clearing, and 32 bytes name
    // the owner again.
    std::optional<Bytes> owner_condition;  // the -10's owner; none: no -10
  } cases[] = {
      {"plain transfer", {}, false, 0, std::nullopt, std::nullopt},
      {"plain transfer with fee", {}, false, 250, std::nullopt, std::nullopt},
      {"DID-owned to a stranger clears the owner", {0, true, filled(0x44), 500}, false, 0, std::nullopt, Bytes{}},
      {"DID-owned to self keeps the owner", {0, true, filled(0x44), 500}, true, 0, std::nullopt,
       bytes_of(filled(0x44))},
      {"URI update of a DID-owned NFT", {0, true, filled(0x44), 500}, true, 0, NftMetadataUpdate{"u", "https://b"},
       std::nullopt},
      {"URI update with fee", {}, true, 100, NftMetadataUpdate{"u", "https://b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const NFTCoinInfo info = w.eve(c.eve_spec, metadata);
    // Sending to self uses the key index the eve coin was built with, so the inner puzzle of the
    // next coin is the same as before and only the asked change differs.
    const bytes32 to = c.to_self ? w.puzzle_hash(c.eve_spec.key_index) : filled(0x99);
    NftSendOptions options;
    options.fee = uint64(c.fee);
    options.metadata_update = c.update;
    const std::vector<TransactionRecord> records = w.send(info, to, options);
    // A fee adds a second record. With a fee of 250 there is one record for the NFT and one for
    // the fee; without a fee there is just the first.
    ASSERT_EQ(records.size(), c.fee > 0 ? 2u : 1u) << c.name;
    ASSERT_TRUE(records.front().spend_bundle) << c.name;
    const SpendBundle& bundle = *records.front().spend_bundle;
    EXPECT_NO_THROW(expect_valid_bundle(bundle)) << c.name;
    EXPECT_EQ(records.front().to_puzzle_hash, to) << c.name;
    EXPECT_EQ(records.front().fee_amount, uint64(c.fee)) << c.name;
    // The record must be named after the finished bundle. With a fee, the standard coin's spend
    // has been merged in, so a name taken before the merge would not match.
    EXPECT_EQ(records.front().name, bundle.name()) << c.name;
    if (c.fee > 0) {
      EXPECT_FALSE(records.back().spend_bundle) << c.name;
      // The spend that pays the fee travels in the NFT's bundle: one NFT spend and one standard
      // coin make two. The fee record itself carries no bundle.
      EXPECT_EQ(bundle.coin_spends.size(), 2u) << c.name;
    }

    const CoinSpend spend = NftFixture::spend_of(bundle, info);
    const puzzles::UncurriedNFT nft = *puzzles::UncurriedNFT::uncurry(uncurry_puzzle(info.full_puzzle));
    const Program solution = spend.solution.to_program();
    // Runs the spent NFT's own puzzle layers on the solution, so destination and metadata are what
    // the spend really produces, not what the wallet's record claims.
    const puzzles::NftSpendResult result = puzzles::get_metadata_and_phs(nft, solution);
    EXPECT_EQ(result.destination, to) << c.name;
    const Program expected_metadata =
        c.update ? metadata_with({"https://b", "https://a"}) : metadata;
    EXPECT_EQ(result.metadata, expected_metadata) << c.name;
    EXPECT_EQ(puzzles::get_new_owner_did(nft, solution), c.owner_condition) << c.name;
  }
}

TEST(NftWallet, RefusedSpends) {
  NftFixture w;
  const NFTCoinInfo held = w.eve({});
  // Only `held` is stored in the wallet. `owned`, made just below, stays unknown to it, which the
  // untracked coin case depends on.
  w.run(w.nft->add_coin(held.coin, held.nft_id, held.full_puzzle, *held.lineage_proof, uint32(3), std::nullopt,
                        uint32(4)));
  const NFTCoinInfo owned = w.eve({0, true, std::nullopt, 0});

  // Stops before signing, so the checks on arguments are met without any signature work. The
  // parameters are local copies captured by reference, and run() ends the coroutine while they
  // still exist.
  auto unsigned_spend = [&](std::vector<Payment> payments, NftSendOptions options) {
    auto task = [&]() -> async::Task<void> {
      async::Mutex::Guard guard = co_await w.wsm().lock.lock();
      (void)co_await w.nft->generate_unsigned_spendbundle(guard, payments, options);
    };
    w.run(task());
  };
  const Payment one{filled(0x99), uint64(1), {}};
  const Payment two{filled(0x98), uint64(1), {}};
  NftSendOptions no_coin;
  NftSendOptions two_coins;
  two_coins.coins = std::vector<Coin>{held.coin, owned.coin};
  NftSendOptions by_coin;
  by_coin.coins = std::vector<Coin>{held.coin};
  NftSendOptions unknown_coin;
  unknown_coin.coins = std::vector<Coin>{owned.coin};
  NftSendOptions absent_key;
  absent_key.nft_coin_info = held;
  // The metadata made by the fixture has no "zz" entry to add a URI to, so the update itself has
  // to be refused.
  absent_key.metadata_update = NftMetadataUpdate{"zz", "https://b"};
  NftSendOptions no_lineage;
  no_lineage.nft_coin_info = held;
  // The options hold their own copy of the record, so dropping the proof here leaves `held`
  // complete for the cases that spend it.
  no_lineage.nft_coin_info->lineage_proof.reset();

  const struct {
    const char* name;
    std::vector<Payment> payments;
    NftSendOptions options;
    std::string text;
  } cases[] = {
      {"no coin", {one}, no_coin, "NFT spends require a single selected coin"},
      {"two coins", {one}, two_coins, "NFT spends require a single selected coin"},
      {"two parties", {one, two}, by_coin, "NFTs can only be sent to one party"},
      {"untracked coin", {one}, unknown_coin, "Couldn't find coin with id: " + owned.coin.name().to_string()},
      {"absent metadata key", {one}, absent_key, ""},
      {"no lineage", {one}, no_lineage, "Lineage proof is required for NFT spends"},
  };
  for (const auto& c : cases) {
    try {
      unsigned_spend(c.payments, c.options);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& e) {
      // An empty text means that only the type of the error counts. An exception of another type
      // is not caught here and fails the test.
      if (!c.text.empty()) { EXPECT_EQ(std::string(e.what()), c.text) << c.name; }
    }
  }

  // By coin: the stored record is spent.
  EXPECT_NO_THROW(unsigned_spend({one}, by_coin));

  NftSendOptions memos;
  // The list is present but empty, so zero memos stand against one puzzle hash and one amount.
  // Leaving memos unset is a different case, and the other sends do so without an error.
  memos.memos = std::vector<std::vector<Bytes>>{};
  try {
    (void)w.send(held, filled(0x99), memos);
    ADD_FAILURE() << "memo mismatch accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Memos, puzzle_hashes, and amounts must have the same length");
  }

  // A DID owner set without the DID's approval is refused by the chain.
  NftSendOptions unapproved;
  // The wallet builds and signs this without complaint. It fails only when the bundle is run,
  // because setting a DID as owner needs an approval from that DID and no spend in the bundle
  // gives it.
  unapproved.new_owner = bytes_of(filled(0x45));
  unapproved.new_did_inner_hash = filled(0x46);
  const std::vector<TransactionRecord> records = w.send(owned, filled(0x99), unapproved);
  EXPECT_THROW(expect_valid_bundle(*records.front().spend_bundle), std::runtime_error);

  // Nothing was stored or pushed by any of them.
  EXPECT_TRUE(w.run(w.wsm().tx_store->get_all_transactions()).empty());
}

// The DID option decides the shape of the minted puzzle: absent gives no ownership layer, empty
// gives one without an owner, and a full id needs a DID wallet that can approve.
TEST(NftWallet, MintsOne) {
  NftFixture w;
  w.receive(1'000'000, 2);
  // Counted after the funding coin has arrived, so anything recorded for that coin is part of the
  // baseline.
  const std::size_t stored = w.run(w.wsm().tx_store->get_all_transactions()).size();
  const Program metadata = metadata_with({"https://m"});
  const struct {
    const char* name;
    std::optional<Bytes> did;
    std::uint64_t fee;
    bool supports_did;
  } cases[] = {
      {"no DID", std::nullopt, 0, false},
      {"no DID, with fee", std::nullopt, 1000, false},
      {"empty DID: ownership layer without owner", Bytes{}, 0, true},
  };
  for (const auto& c : cases) {
    NftMintOptions options;
    options.did_id = c.did;
    options.fee = uint64(c.fee);
    // Counted in hundredths of a percent, so 250 is 2.5 percent. It shows up in the puzzle only
    // when there is an ownership layer to hold it.
    options.percentage = uint64(250);
    options.target_puzzle_hash = filled(0x77);
    options.push = false;
    auto task = [&]() -> async::Task<std::optional<SpendBundle>> {
      async::Mutex::Guard guard = co_await w.wsm().lock.lock();
      co_return co_await w.nft->generate_new_nft(guard, metadata, options);
    };
    const std::optional<SpendBundle> bundle = w.run(task());
    ASSERT_TRUE(bundle) << c.name;
    EXPECT_NO_THROW(expect_valid_bundle(*bundle)) << c.name;

    std::optional<CoinSpend> eve;
    for (const CoinSpend& cs : bundle->coin_spends) {
      // Of the spends in a mint only the eve coin's puzzle uncurries as an NFT. A second match
      // would overwrite the first, and the count of spends below leaves no room for one.
      if (puzzles::UncurriedNFT::uncurry(uncurry_puzzle(cs.puzzle_reveal.to_program()))) eve = cs;
    }
    ASSERT_TRUE(eve) << c.name;
    // The count stays at three even with the fee of 1000, because the standard coin that funds the
    // launcher pays the fee as well.
    EXPECT_EQ(bundle->coin_spends.size(), 3u) << c.name;  // standard coin, launcher, eve
    const puzzles::UncurriedNFT nft = *puzzles::UncurriedNFT::uncurry(uncurry_puzzle(eve->puzzle_reveal.to_program()));
    EXPECT_EQ(nft.supports_did, c.supports_did) << c.name;
    EXPECT_EQ(nft.owner_did, std::nullopt) << c.name;
    EXPECT_EQ(nft.metadata, metadata) << c.name;
    // The eve coin must be the direct child of the launcher whose id is curried into its puzzle;
    // otherwise the NFT id would not lead back to its own launcher.
    EXPECT_EQ(nft.singleton_launcher_id, eve->coin.parent_coin_info) << c.name;
    if (c.supports_did) { EXPECT_EQ(nft.trade_price_percentage, std::optional<std::uint16_t>(250)) << c.name; }
    const puzzles::NftSpendResult result = puzzles::get_metadata_and_phs(nft, eve->solution.to_program());
    // The eve coin is already spent within the mint bundle, so the NFT reaches the target address
    // in the same step that creates it.
    EXPECT_EQ(result.destination, filled(0x77)) << c.name;
  }
  EXPECT_EQ(w.run(w.wsm().tx_store->get_all_transactions()).size(), stored);  // nothing pushed

  NftMintOptions too_much;
  // The royalty is held in 16 bits, so 65535 is the largest value that fits and 65536, or 655.36
  // percent, is the first to be refused.
  too_much.percentage = uint64(65536);
  auto refused = [&]() -> async::Task<std::optional<SpendBundle>> {
    async::Mutex::Guard guard = co_await w.wsm().lock.lock();
    co_return co_await w.nft->generate_new_nft(guard, metadata, too_much);
  };
  try {
    (void)w.run(refused());
    ADD_FAILURE() << "percentage accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Percentage must be lower than 655%");
  }

  // A DID with no DID wallet behind it cannot approve.
  NftMintOptions foreign;
  foreign.did_id = bytes_of(filled(0x61));
  foreign.push = false;
  auto unapproved = [&]() -> async::Task<std::optional<SpendBundle>> {
    async::Mutex::Guard guard = co_await w.wsm().lock.lock();
    co_return co_await w.nft->generate_new_nft(guard, metadata, foreign);
  };
  try {
    (void)w.run(unapproved());
    ADD_FAILURE() << "foreign DID accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Missing DID Wallet for did_id: " + filled(0x61).to_string());
  }
}

// A DID of ours at key index 5, its eve coin unspent in the DID wallet:
// it approves NFT owner changes with a message spend.
struct DidNftFixture : NftFixture {
  DidNftFixture() {
    // A DID is identified by the id of its launcher coin. The launcher is made by hand here, so
    // the inner puzzle, the lineage entry and the coin below must all be derived from this same
    // value.
    const Coin launcher{filled(0x6c), puzzles::singleton_launcher_hash(), uint64(1)};
    did = launcher.name();
    DIDInfo info;
    info.origin_coin = launcher;
    info.current_inner = puzzles::create_innerpuz(p2_at(5), {}, uint64(0), did);
    info.metadata = "{}";
    // Lineage entries are keyed by the id of the parent coin. The eve coin's parent is the
    // launcher, whose id is the DID itself.
    info.parent_info.emplace_back(did, LineageProof{launcher.parent_coin_info, launcher.puzzle_hash, uint64(1)});
    const WalletInfo row = run(wsm().user_store->create_wallet("Profile", WalletType::DECENTRALIZED_ID,
                                                               did_info_to_text(info), std::nullopt));
    did_wallet = run(DIDWallet::create(wsm(), wsm().main_wallet, row));
    // NFT wallets look for the approving DID among the manager's wallets. Without this entry,
    // setting the DID as an owner would end in the missing DID wallet error.
    wsm().wallets[row.id.value()] = did_wallet;
    // The coin's puzzle hash must come from the same inner puzzle that went into `info`. If the
    // two differed, the puzzle revealed in the message spend would not hash to the coin.
    const Coin did_coin{did, puzzles::create_singleton_puzzle_hash(
                                 bytes32(info.current_inner->get_tree_hash()), did),
                        uint64(1)};
    // The coin record is what lets the DID wallet find its current coin as unspent. It carries the
    // id of the stored row, so the row has to be created first.
    run(wsm().coin_store->add_coin_record(WalletCoinRecord{did_coin, uint32(4), uint32(0), false, false,
                                                           WalletType::DECENTRALIZED_ID, row.id}));
    receive(1'000'000, 2);
  }

  bytes32 did;
  std::shared_ptr<DIDWallet> did_wallet;
};

// Owner changes to a DID carry the DID's approval and run as the chain
// runs them.
TEST(NftWallet, DidApprovedOwnerChanges) {
  const Program metadata = metadata_with({"https://d"});
  enum class Op { Mint, SetDid, BulkSetDid };
  const struct {
    const char* name;
    Op op;
  } cases[] = {{"mint with DID", Op::Mint}, {"set DID", Op::SetDid}, {"bulk set DID", Op::BulkSetDid}};
  for (const auto& c : cases) {
    // Each operation starts from a new fixture, as setting the DID stores transactions and marks
    // the NFT pending, which would carry over into the next case.
    DidNftFixture w;
    const std::size_t stored = w.run(w.wsm().tx_store->get_all_transactions()).size();
    // Both NFTs have an ownership layer, since an owner can be set only where one exists. They sit
    // on keys 0 and 1, so the bulk case needs signatures from two different keys.
    const NFTCoinInfo first = w.eve({0, true, std::nullopt, 0});
    const NFTCoinInfo second = w.eve({1, true, std::nullopt, 0});
    for (const NFTCoinInfo* info : {&first, &second}) {
      w.run(w.nft->add_coin(info->coin, info->nft_id, info->full_puzzle, *info->lineage_proof, uint32(3),
                            std::nullopt, uint32(4)));
    }
    std::optional<SpendBundle> bundle;
    auto task = [&]() -> async::Task<void> {
      async::Mutex::Guard guard = co_await w.wsm().lock.lock();
      if (c.op == Op::Mint) {
        NftMintOptions options;
        options.did_id = bytes_of(w.did);
        options.percentage = uint64(500);
        options.push = false;
        bundle = co_await w.nft->generate_new_nft(guard, metadata, options);
      } else if (c.op == Op::SetDid) {
        bundle = co_await w.nft->set_nft_did(guard, first, bytes_of(w.did), uint64(10));
      } else {
        std::vector<NFTCoinInfo> list{first, second};
        std::vector<bytes32> ids{first.nft_id, second.nft_id};
        const std::vector<TransactionRecord> records =
            co_await w.nft->set_bulk_nft_did(guard, list, bytes_of(w.did), uint64(10), ids);
        // Two NFT records and one fee record make three. The first record carries the joint
        // bundle, which is the one taken for the checks.
        EXPECT_EQ(records.size(), 3u);
        bundle = records.front().spend_bundle;
      }
    };
    w.run(task());
    ASSERT_TRUE(bundle) << c.name;
    EXPECT_NO_THROW(expect_valid_bundle(*bundle)) << c.name;
    // The approving DID spend travels with the NFT spends.
    const bool has_did_spend =
        std::any_of(bundle->coin_spends.begin(), bundle->coin_spends.end(),
                    [&](const CoinSpend& cs) { return cs.coin.parent_coin_info == w.did; });
    // The DID's current coin is still its eve coin, a child of the launcher whose id is the DID,
    // which is why the parent id is enough to recognise its spend.
    EXPECT_TRUE(has_did_spend) << c.name;

    for (const CoinSpend& cs : bundle->coin_spends) {
      const std::optional<puzzles::UncurriedNFT> nft =
          puzzles::UncurriedNFT::uncurry(uncurry_puzzle(cs.puzzle_reveal.to_program()));
      // Funding, launcher and DID spends do not uncurry as NFTs and are passed over. Each NFT
      // spend that remains must name the DID as its new owner.
      if (!nft) continue;
      EXPECT_EQ(puzzles::get_new_owner_did(*nft, cs.solution.to_program()), bytes_of(w.did)) << c.name;
    }
    if (c.op == Op::SetDid) {
      EXPECT_TRUE(w.run(w.nft->get_nft_coin_by_id(first.coin.name())).pending_transaction) << c.name;
      EXPECT_EQ(w.run(w.wsm().tx_store->get_all_transactions()).size(), stored + 2) << c.name;  // NFT and fee
    }
  }
}

// Mixes a plain NFT, a DID-owned one and one on another key, so a single joint bundle has to cope
// with different puzzle layers and several signers.
TEST(NftWallet, BulkTransferPutsTheFeeOnTheFirst) {
  NftFixture w;
  w.receive(1'000'000, 2);
  std::vector<NFTCoinInfo> list{w.eve({}), w.eve({0, true, filled(0x44), 0}), w.eve({1})};
  auto task = [&]() -> async::Task<std::vector<TransactionRecord>> {
    async::Mutex::Guard guard = co_await w.wsm().lock.lock();
    co_return co_await w.nft->bulk_transfer_nft(guard, list, filled(0x99), uint64(300));
  };
  const std::vector<TransactionRecord> records = w.run(task());
  // Three transfers and one fee record make four. The fee record comes second, right after the NFT
  // that carries the fee, which is why the fee of 300 appears in the first two records.
  ASSERT_EQ(records.size(), 4u);
  ASSERT_TRUE(records.front().spend_bundle);
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_FALSE(records[i].spend_bundle) << i;
  EXPECT_EQ(records[0].fee_amount, uint64(300));
  EXPECT_EQ(records[1].fee_amount, uint64(300));  // the fee transaction
  EXPECT_EQ(records[2].fee_amount, uint64(0));
  EXPECT_EQ(records[3].fee_amount, uint64(0));
  const SpendBundle& bundle = *records.front().spend_bundle;
  EXPECT_EQ(records.front().name, bundle.name());
  EXPECT_NO_THROW(expect_valid_bundle(bundle));
  // Three NFT spends and one standard coin paying the fee. Paying a fee for each NFT would raise
  // this number.
  EXPECT_EQ(bundle.coin_spends.size(), 4u);
  // The DID-owned one lost its owner.
  const CoinSpend owned = NftFixture::spend_of(bundle, list[1]);
  const puzzles::UncurriedNFT nft = *puzzles::UncurriedNFT::uncurry(uncurry_puzzle(list[1].full_puzzle));
  // Empty bytes, not an absent value: the transfer has to clear the owner openly, or the NFT would
  // go to the new holder with the old DID still set.
  EXPECT_EQ(puzzles::get_new_owner_did(nft, owned.solution.to_program()), Bytes{});
}

// No funding coin is received, because a zero fee needs none. The one stored transaction must bear
// the name of the returned bundle, so what was pushed and what the caller holds are the same.
TEST(NftWallet, UpdateMetadataPushesAndMarksPending) {
  NftFixture w;
  const NFTCoinInfo held = w.eve({});
  w.run(w.nft->add_coin(held.coin, held.nft_id, held.full_puzzle, *held.lineage_proof, uint32(3), std::nullopt,
                        uint32(4)));
  auto task = [&]() -> async::Task<SpendBundle> {
    async::Mutex::Guard guard = co_await w.wsm().lock.lock();
    co_return co_await w.nft->update_metadata(guard, held, "mu", "https://meta", uint64(0));
  };
  const SpendBundle bundle = w.run(task());
  EXPECT_NO_THROW(expect_valid_bundle(bundle));
  EXPECT_TRUE(w.run(w.nft->get_nft_coin_by_id(held.coin.name())).pending_transaction);
  const std::vector<TransactionRecord> pushed = w.run(w.wsm().tx_store->get_all_transactions());
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed.front().name, bundle.name());
}

// A wallet is deleted when three things hold together: it is bound to a DID, its last NFT has
// left, and no DID wallet holds that DID any more. Each surviving case breaks exactly one of them,
// except the unbound one, which has no DID to look for.
TEST(NftWallet, RemoveCoinDeletesAnEmptyDidWalletOnlyWithoutItsDid) {
  const struct {
    const char* name;
    bool bound;
    bool did_wallet_holds_it;
    bool second_nft;
    bool deleted;
  } cases[] = {
      {"bound, DID gone", true, false, false, true},
      {"bound, DID held", true, true, false, false},
      {"bound, another NFT left", true, false, true, false},
      {"unbound", false, false, false, false},
  };
  for (const auto& c : cases) {
    NftFixture w;
    const Coin did_launcher{filled(0x70), puzzles::singleton_launcher_hash(), uint64(1)};
    const bytes32 did = did_launcher.name();
    if (c.did_wallet_holds_it) {
      DIDInfo info;
      info.origin_coin = did_launcher;
      info.current_inner = puzzles::create_innerpuz(w.p2_at(0), {}, uint64(0), did);
      info.metadata = "{}";
      const WalletInfo row = w.run(w.wsm().user_store->create_wallet("Profile", WalletType::DECENTRALIZED_ID,
                                                                     did_info_to_text(info), std::nullopt));
      // Registering the DID wallet is enough for the DID to count as held; no coin record is made
      // for it here.
      w.wsm().wallets[row.id.value()] = w.run(DIDWallet::create(w.wsm(), w.wsm().main_wallet, row));
    }
    std::optional<bytes32> bound;
    if (c.bound) bound = did;
    const std::shared_ptr<NFTWallet> wallet =
        w.run(NFTWallet::create_new_nft_wallet(w.wsm(), w.wsm().main_wallet, bound, std::nullopt));
    const std::uint32_t wallet_id = wallet->id().value();
    std::vector<std::uint32_t> removed_ids;  // "wallet_removed" pushes
    // The callback writes into a local of this loop pass and keeps other kinds of notification out
    // of the list.
    w.wsm().set_callback([&removed_ids](const std::string& change, const Json& data) {
      if (change == "wallet_removed") removed_ids.push_back(data.at("wallet_id").as_int<uint32>().value());
    });
    const NFTCoinInfo first = w.eve({0, true, did, 0});
    w.run(wallet->add_coin(first.coin, first.nft_id, first.full_puzzle, *first.lineage_proof, uint32(3),
                           std::nullopt, uint32(4)));
    if (c.second_nft) {
      const NFTCoinInfo second = w.eve({0, true, did, 0});
      w.run(wallet->add_coin(second.coin, second.nft_id, second.full_puzzle, *second.lineage_proof, uint32(3),
                             std::nullopt, uint32(4)));
    }
    // A coin the wallet never held changes nothing.
    w.run(wallet->remove_coin(Coin{filled(0x01), filled(0x02), uint64(1)}, uint32(9)));
    // The first NFT is still held at this point, so a wallet missing here would have been deleted
    // on account of a coin it did not own.
    EXPECT_TRUE(w.wsm().wallets.count(wallet_id)) << c.name;

    w.run(wallet->remove_coin(first.coin, uint32(9)));
    // Asked through the unbound wallet, which stays registered whether or not the bound one was
    // deleted.
    EXPECT_FALSE(w.run(w.nft->get_nft(first.nft_id))) << c.name;
    EXPECT_EQ(w.wsm().wallets.count(wallet_id) == 0, c.deleted) << c.name;
    // The stored row has to go together with the entry in memory. A row left behind would bring
    // the wallet back at the next start.
    EXPECT_EQ(!w.run(w.wsm().user_store->get_wallet_by_id(wallet_id)), c.deleted) << c.name;
    // Comparing whole lists also catches a notification sent twice or one sent for the wrong
    // wallet.
    EXPECT_EQ(removed_ids, c.deleted ? std::vector<std::uint32_t>{wallet_id} : std::vector<std::uint32_t>{})
        << c.name;
    // The callback refers to removed_ids, which is destroyed before the fixture because it was
    // declared later. Unsetting it keeps the manager from calling into a dead vector while it
    // shuts down.
    w.wsm().set_callback(nullptr);
  }
}

// The signer has to find the key by looking through the NFT's outer layers to the inner puzzle.
// Key index 3 and an ownership layer make sure that neither a default key nor a plain layout would
// pass.
TEST(NftWallet, SignsMessagesWithTheOwnersKey) {
  NftFixture w;
  const NFTCoinInfo held = w.eve({3, true, filled(0x44), 0});
  const auto [pk, signature] = w.run(w.nft->sign_message("hello", held, false));
  // The standard puzzle commits to the synthetic key, that is, the derived key shifted by the
  // default hidden puzzle, so that is the key a verifier needs and not the wallet's raw one.
  EXPECT_EQ(pk, puzzles::calculate_synthetic_public_key(w.wsm().get_public_key_unhardened(3),
                                                        puzzles::default_hidden_puzzle_hash()));
  const std::vector<Program> pair{Program::text(FENK_0002_SIGN_MESSAGE_PREFIX), Program::text("hello")};
  // What is signed is the tree hash of the pair (prefix . "hello"), not a hash of the joined text.
  // The prefix keeps such a signature from passing as one over something else.
  const bytes32 digest(Program::cons(pair[0], pair[1]).get_tree_hash());
  EXPECT_TRUE(bls::AugSchemeMPL::verify(pk, ByteSpan(digest.begin(), digest.end()), signature));

  NFTCoinInfo not_nft = held;
  not_nft.full_puzzle = w.p2_at(0);
  try {
    (void)w.run(w.nft->sign_message("hello", not_nft, false));
    ADD_FAILURE() << "signed for a puzzle that is no NFT";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid NFT puzzle.");
  }
}

// For an offer, the wallet describes an NFT by its outer layers alone, and the other side puts its
// own inner puzzle back in.
TEST(NftWallet, TradingHooks) {
  NftFixture w;
  const NFTCoinInfo plain = w.eve({});
  const NFTCoinInfo owned = w.eve({0, true, filled(0x44), 200});
  for (const NFTCoinInfo* info : {&plain, &owned}) {
    w.run(w.nft->add_coin(info->coin, info->nft_id, info->full_puzzle, *info->lineage_proof, uint32(3),
                          std::nullopt, uint32(4)));
  }
  for (const NFTCoinInfo* info : {&plain, &owned}) {
    const puzzles::PuzzleInfo description = w.run(w.nft->get_puzzle_info(info->nft_id));
    const Program p2 = w.p2_at(0);
    // A round trip: the description joined with the owner's inner puzzle must give the very same
    // full puzzle, royalty and owner included. A layer lost in the description would change the
    // result.
    EXPECT_EQ(puzzles::construct_puzzle(description, p2), info->full_puzzle);
    EXPECT_EQ(w.run(w.nft->get_coins_to_offer(info->nft_id)), std::vector<Coin>{info->coin});
  }
  EXPECT_TRUE(w.run(w.nft->match_puzzle_info(w.run(w.nft->get_puzzle_info(plain.nft_id)))));
  // The ownership layer below the metadata layer is not this form.
  EXPECT_FALSE(w.run(w.nft->match_puzzle_info(w.run(w.nft->get_puzzle_info(owned.nft_id)))));
  // An NFT the key does not hold.
  const NFTCoinInfo foreign = w.eve({});
  // The description is taken straight from the puzzle, as the wallet will not describe an NFT it
  // does not track. Its form is the same as that of the plain NFT, so the refusal below comes from
  // not holding it.
  const std::optional<puzzles::PuzzleInfo> foreign_info = puzzles::match_puzzle(uncurry_puzzle(foreign.full_puzzle));
  ASSERT_TRUE(foreign_info);
  EXPECT_FALSE(w.run(w.nft->match_puzzle_info(*foreign_info)));

  try {
    (void)w.run(w.nft->get_puzzle_info(foreign.nft_id));
    ADD_FAILURE() << "untracked id described";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "An asset ID was specified that this wallet doesn't track");
  }
  EXPECT_THROW(w.run(w.nft->get_coins_to_offer(foreign.nft_id)), ValueError);
}

// One NFT with bad metadata still lists: every value is read on its own.
TEST(NftInfo, BadMetadataIsReadLossily) {
  NftFixture w;
  // Each entry is wrong in its own way: a URI with bytes that are not UTF-8, a hash that is a pair
  // and not an atom, a 20-byte number too wide for 64 bits, and a negative total.
  const Program bad = Program::list(std::vector<Program>{
      Program::cons(Program::text("u"), Program::list(std::vector<Program>{Program::atom(Bytes{0xff, 0xfe, 0x41}),
                                                                           Program::text("https://ok")})),
      Program::cons(Program::text("h"), Program::cons(Program::text("x"), Program::text("y"))),
      Program::cons(Program::text("sn"), Program::atom(Bytes(20, 0x7f))),
      Program::cons(Program::text("st"), Program::integer(std::int64_t{-3})),
  });
  const NFTCoinInfo info = w.eve({0, true, filled(0x44), 123}, bad);
  const NFTInfo shown = get_nft_info_from_puzzle(info);
  // The unreadable URI still takes its place in the list, so the good one stays at index 1. The
  // pair reads as an empty hash, and the two bad numbers read as 0.
  ASSERT_EQ(shown.data_uris.size(), 2u);
  EXPECT_EQ(shown.data_uris[1], "https://ok");
  EXPECT_EQ(shown.data_hash, Bytes{});
  EXPECT_EQ(shown.edition_number, uint64(0));
  EXPECT_EQ(shown.edition_total, uint64(0));
  EXPECT_EQ(shown.launcher_id, info.nft_id);
  EXPECT_EQ(shown.nft_coin_id, info.coin.name());
  EXPECT_EQ(shown.nft_coin_confirmation_height, info.latest_height);
  EXPECT_EQ(shown.owner_did, filled(0x44));
  EXPECT_EQ(shown.royalty_percentage, std::optional<uint16>(uint16(123)));
  EXPECT_EQ(shown.p2_address, bytes32(w.p2_at(0).get_tree_hash()));
  EXPECT_EQ(shown.launcher_puzhash, puzzles::singleton_launcher_hash());
  EXPECT_TRUE(shown.supports_did);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the text starts with "nft1".
  EXPECT_EQ(shown.nft_id.rfind("nft1", 0), 0u);

  NFTCoinInfo broken = info;
  // Lossy reading stops at the metadata values. A puzzle that is no NFT at all has nothing to show
  // and throws.
  broken.full_puzzle = w.p2_at(0);
  EXPECT_THROW((void)get_nft_info_from_puzzle(broken), ValueError);
}

// ---- bulk minting ----

// The error a node meets running the bundle; none when it runs.
std::optional<std::uint16_t> run_error(const SpendBundle& bundle) {
  const ConsensusConstants& constants = test_constants();
  // Only the coin spends go into the generator, so the bundle's signature plays no part in the
  // answer. That lets a test remove a spend and still see the error its conditions cause.
  const NPCResult result = get_name_puzzle_conditions(simple_solution_generator(bundle.coin_spends),
                                                      static_cast<std::uint64_t>(constants.MAX_BLOCK_COST_ZOBU.value()),
                                                      true, uint32(0), constants);
  if (!result.error) return std::nullopt;
  return result.error->value();
}

std::vector<NftMintEntry> mint_entries(std::size_t count, std::uint64_t first_number, std::uint64_t total) {
  std::vector<NftMintEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    puzzles::NftMetadataFields fields;
    fields.data_uris = {"https://m/" + std::to_string(i)};
    fields.data_hash = Bytes(32, 0xab);
    // Editions run upwards from the first number: three entries from 1 are numbered 1, 2 and 3.
    // The royalty and its address are the same for each entry, so tests can check them against
    // fixed values.
    fields.edition_number = first_number + i;
    fields.edition_total = total;
    entries.push_back(NftMintEntry{puzzles::metadata_program(fields), uint64(250), filled(0xe1)});
  }
  return entries;
}

// The conditions a spend's puzzle returns.
std::vector<Program> conditions_of(const CoinSpend& spend) {
  const Program out = spend.puzzle_reveal.to_program().run(spend.solution.to_program());
  std::vector<Program> items;
  // Walks the list pair by pair and stops at the first value that is not a pair, which is the
  // list's terminator. An empty output gives an empty vector.
  for (Program p = out; p.listp(); p = p.rest()) items.push_back(p.first());
  return items;
}

bool has_condition(const CoinSpend& spend, std::int64_t opcode, const Bytes& argument) {
  for (const Program& c : conditions_of(spend)) {
    if (c.first() == Program::integer(opcode) && c.rest().listp() && !c.rest().first().listp() &&
        Bytes(c.rest().first().as_atom().begin(), c.rest().first().as_atom().end()) == argument) {
      return true;
    }
  }
  return false;
}

// Keeps two NFT wallets side by side: the inherited one without a DID, for the refusal, and this
// one bound to the fixture's DID, for the mints.
struct BulkMintFixture : DidNftFixture {
  BulkMintFixture() {
    did_nft = run(NFTWallet::create_new_nft_wallet(wsm(), wsm().main_wallet, did, std::nullopt));
  }

  SpendBundle mint(const std::shared_ptr<NFTWallet>& wallet, bool from_did, std::vector<NftMintEntry> entries,
                   NftBulkMintOptions options) {
    // The lambda captures nothing and takes all it needs as parameters, so the wallet handle,
    // entries and options live in the coroutine's own frame.
    auto task = [](std::shared_ptr<NFTWallet> wallet, WalletStateManager* wsm, bool from_did,
                   std::vector<NftMintEntry> entries, NftBulkMintOptions options) -> async::Task<SpendBundle> {
      async::Mutex::Guard guard = co_await wsm->lock.lock();
      if (from_did) co_return co_await wallet->mint_from_did(guard, std::move(entries), std::move(options));
      co_return co_await wallet->mint_from_zunt(guard, std::move(entries), std::move(options));
    };
    return run(task(wallet, &wsm(), from_did, std::move(entries), std::move(options)));
  }

  std::shared_ptr<NFTWallet> did_nft;
};

// Which mints are built, and what the built ones are: the intermediates
// carry the numbers asked for, the funding coins pay and announce M as
// they should, and the bundle runs with valid signatures.
TEST(NftBulkMint, ArgumentsNumbersAndFunding) {
  enum class Kind { Did, NoDid, Zunt };
  struct Case {
    std::string name;
    Kind kind;
    std::size_t count;
    std::uint64_t first;
    // When this is absent, the wallet must use the number of NFTs in the call as the total, which
    // is the value the check on the intermediates expects.
    std::optional<std::uint64_t> total;
    std::size_t funding_coins;  // 0: selected by the wallet
    std::uint64_t fee;
    std::string error;  // empty: built
  };
  // The last number is first + count - 1 and may not pass the total. Five from 3 end at 7 and fit
  // into 7; six from 3 end at 8 and are refused, as are seven from 2.
  const std::vector<Case> cases = {
      {"five numbered from 3 of 7", Kind::Did, 5, 3, 7, 0, 0, ""},
      {"six numbered from 3 of 7", Kind::Did, 6, 3, 7, 0, 0,
       "Cannot mint 6 NFTs numbered from 3 with a mint total of 7"},
      {"numbers from 0", Kind::Did, 2, 0, 7, 0, 0, "Mint numbers start at 1"},
      {"no DID", Kind::NoDid, 2, 1, std::nullopt, 0, 0, "There is no DID associated with this NFT wallet"},
      {"DID, one funding coin and a fee", Kind::Did, 2, 1, std::nullopt, 1, 100, ""},
      {"DID, two funding coins", Kind::Did, 2, 1, std::nullopt, 2, 0, ""},
      {"zunt, three of the default total", Kind::Zunt, 3, 1, std::nullopt, 0, 0, ""},
      {"zunt, two funding coins and a fee", Kind::Zunt, 2, 1, std::nullopt, 2, 10, ""},
      {"zunt, seven numbered from 2 of 7", Kind::Zunt, 7, 2, 7, 0, 0,
       "Cannot mint 7 NFTs numbered from 2 with a mint total of 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BulkMintFixture w;
    NftBulkMintOptions options;
    options.mint_number_start = uint64(c.first);
    if (c.total) options.mint_total = uint64(*c.total);
    options.fee = uint64(c.fee);
    if (c.funding_coins > 0) {
      std::vector<Coin> coins;
      for (std::size_t i = 0; i < c.funding_coins; ++i) coins.push_back(w.receive(300, 3, static_cast<std::uint32_t>(1 + i)));
      options.funding_coins = coins;
    }
    // The case without a DID still goes through the DID mint, only on the unbound wallet, so it is
    // the missing DID that causes the refusal.
    const std::shared_ptr<NFTWallet> wallet = c.kind == Kind::NoDid ? w.nft : w.did_nft;
    const std::uint64_t total = c.total.value_or(c.count);
    if (!c.error.empty()) {
      try {
        w.mint(wallet, c.kind != Kind::Zunt, mint_entries(c.count, c.first, total), options);
        ADD_FAILURE() << "built";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const SpendBundle bundle = w.mint(wallet, c.kind != Kind::Zunt, mint_entries(c.count, c.first, total), options);
    EXPECT_NO_THROW(expect_valid_bundle(bundle));

    // One intermediate per NFT with the numbers asked for, of amount 0 from
    // the DID or 1 from the first funding coin.
    std::vector<std::uint64_t> numbers;
    std::optional<bytes32> creator;
    for (const CoinSpend& cs : bundle.coin_spends) {
      const UncurriedPuzzle uncurried = uncurry_puzzle(cs.puzzle_reveal.to_program());
      if (!puzzles::is_intermediate_launcher(uncurried)) continue;
      EXPECT_EQ(cs.coin.amount, uint64(c.kind == Kind::Zunt ? 1 : 0));
      // The mint number and the total are the second and third arguments curried into the
      // intermediate, hence one and two steps along the list.
      numbers.push_back(static_cast<std::uint64_t>(uncurried.args.rest().first().as_int64()));
      EXPECT_EQ(uncurried.args.rest().rest().first(), Program::integer(total));
      creator = cs.coin.parent_coin_info;
    }
    std::vector<std::uint64_t> expected_numbers;
    for (std::size_t i = 0; i < c.count; ++i) expected_numbers.push_back(c.first + i);
    // Sorted because the check is about which numbers occur, not about the order of the spends. A
    // repeated or skipped number still shows up in the comparison.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, expected_numbers);
    if (c.kind == Kind::Did) {
      ASSERT_TRUE(creator);
      const auto did_spend = std::find_if(bundle.coin_spends.begin(), bundle.coin_spends.end(),
                                          [&](const CoinSpend& cs) { return cs.coin.parent_coin_info == w.did; });
      ASSERT_NE(did_spend, bundle.coin_spends.end());
      // The intermediates must be children of the DID coin spent in this same bundle, which ties
      // the minted NFTs to the DID.
      EXPECT_EQ(*creator, did_spend->coin.name());
    }

    // The funding coins: the first announces M only when there are several,
    // the others assert it.
    std::vector<CoinSpend> funding;
    for (const CoinSpend& cs : bundle.coin_spends) {
      const std::optional<DerivationRecord> ours =
          w.run(w.wsm().puzzle_store->get_derivation_record_for_puzzle_hash(cs.coin.puzzle_hash));
      // A funding coin is locked to one of the wallet's own derived puzzle hashes. The limit on
      // the amount leaves out the coins of 0 and 1 that belong to the mint itself.
      if (ours && cs.coin.amount.value() > 1) funding.push_back(cs);
    }
    // When no coins are passed in, the wallet should manage with one, as the fixture's coin of
    // 1,000,000 covers these mints alone.
    ASSERT_EQ(funding.size(), std::max<std::size_t>(c.funding_coins, 1));
    std::size_t announcing = 0;
    for (const CoinSpend& cs : funding) {
      for (const Program& condition : conditions_of(cs)) {
        if (condition.first() == Program::integer(60)) ++announcing;
      }
    }
    EXPECT_EQ(announcing, funding.size() > 1 ? 1u : 0u);
    // `funding` keeps the order of the bundle, so this relies on the coin that creates the
    // intermediates being spent ahead of the other funding coins.
    if (c.kind == Kind::Zunt) { EXPECT_EQ(*creator, funding.front().coin.name()); }
  }
}

// A DID mint of three runs with real signatures only whole: the DID asserts
// what every intermediate, launcher and eve spend announces, and the funding
// coin asserts the DID's M.
TEST(NftBulkMint, DidMintRunsOnlyWhole) {
  BulkMintFixture w;
  NftBulkMintOptions options;
  options.fee = uint64(7);
  const SpendBundle bundle = w.mint(w.did_nft, true, mint_entries(3, 1, 3), options);
  EXPECT_NO_THROW(expect_valid_bundle(bundle));
  EXPECT_EQ(bundle.coin_spends.size(), 1u + 3 * 3 + 1);  // DID, (intermediate, launcher, eve) x 3, funding

  // The eve spends go out of the DID's reach: the owner is cleared.
  std::size_t eves = 0;
  for (const CoinSpend& cs : bundle.coin_spends) {
    const std::optional<puzzles::UncurriedNFT> nft =
        puzzles::UncurriedNFT::uncurry(uncurry_puzzle(cs.puzzle_reveal.to_program()));
    if (!nft) continue;
    ++eves;
    EXPECT_EQ(puzzles::get_new_owner_did(*nft, cs.solution.to_program()), Bytes{});
    EXPECT_EQ(nft->trade_price_percentage, std::optional<std::uint16_t>(250));
    EXPECT_EQ(nft->royalty_address, filled(0xe1));
  }
  EXPECT_EQ(eves, 3u);

  const auto is_did = [&](const CoinSpend& cs) { return cs.coin.parent_coin_info == w.did; };
  const auto is_intermediate = [](const CoinSpend& cs) {
    return puzzles::is_intermediate_launcher(uncurry_puzzle(cs.puzzle_reveal.to_program()));
  };
  const auto is_launcher = [](const CoinSpend& cs) { return cs.coin.puzzle_hash == puzzles::singleton_launcher_hash(); };
  const auto is_eve = [](const CoinSpend& cs) {
    return puzzles::UncurriedNFT::uncurry(uncurry_puzzle(cs.puzzle_reveal.to_program())).has_value();
  };
  // The predicates are lambdas of different types, and std::function lets them share one table.
  // Each picks out one kind of spend that the others assert something about.
  const struct {
    const char* name;
    std::function<bool(const CoinSpend&)> dropped;
  } removals[] = {
      {"without the DID spend", is_did},
      {"without an intermediate", is_intermediate},
      {"without a launcher", is_launcher},
      {"without an eve spend", is_eve},
  };
  for (const auto& r : removals) {
    SCOPED_TRACE(r.name);
    // Each removal works on a new copy, and only the first matching spend is dropped. One
    // intermediate, launcher or eve spend missing out of three is therefore enough to make the
    // whole mint fail.
    SpendBundle partial = bundle;
    const auto it = std::find_if(partial.coin_spends.begin(), partial.coin_spends.end(), r.dropped);
    ASSERT_NE(it, partial.coin_spends.end());
    partial.coin_spends.erase(it);
    EXPECT_EQ(run_error(partial), std::optional<std::uint16_t>(
                                      static_cast<std::uint16_t>(Err::ASSERT_ANNOUNCE_CONSUMED_FAILED)));
  }
}

}  // namespace
}  // namespace morv::wallet
