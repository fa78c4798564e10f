/*
 * Drives a WalletStateManager through its stores, with a fake node and a settable clock in place
 * of the network and real time. The usual path is that WalletFixture builds the manager, a test
 * feeds it coins, peer answers or peaks, and then reads back stores, balances and the node's
 * subscriptions. Asynchronous calls run to completion through the fixture, so each step sees the
 * effects of the one before. OfferStub plays the trade hooks and has to be handed over when the
 * fixture is built, while Changes is attached afterwards and sees only later events.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/consensus/block_rewards.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletFixture;

// Offers that lock some coins, answer trades for some coins, and remember
// what they were asked to do.
class OfferStub final : public TradeHooks {
 public:
  // Returned whatever height is asked for. A test may change it after the manager is built, and
  // the next balance query sees the new lock.
  std::unordered_map<bytes32, Coin> locked;
  std::map<bytes32, TradeRef> trades;  // by coin id
  std::vector<bytes32> failed;

  async::Task<std::unordered_map<bytes32, Coin>> get_locked_coins(std::optional<uint32>) override { co_return locked; }
  async::Task<std::optional<TradeRef>> get_trade_by_coin(Coin coin) override {
    auto it = trades.find(coin.name());
    if (it == trades.end()) co_return std::nullopt;
    co_return it->second;
  }
  // Duplicates are kept, so a test can tell one failure of a trade from several.
  async::Task<void> fail_pending_offer(bytes32 trade_id) override {
    failed.push_back(trade_id);
    co_return;
  }
};

struct Changes {
  std::vector<std::pair<std::string, Json>> seen;
  void attach(WalletStateManager& wsm) {
    // The callback holds a pointer to this object, so the recorder must not be moved or destroyed
    // while events can still arrive.
    wsm.set_callback([this](const std::string& state, const Json& data) { seen.emplace_back(state, data); });
  }
  int count(const std::string& state) const {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == state; }));
  }
};

// Creation fails with a std::runtime_error when the configuration lacks the number of keys, and
// also when the database holds wallets but not wallet 1.
TEST(WalletStateManager, CreationNeedsItsSettings) {
  boost::asio::io_context io;
  morv::testing::TempDir dir;
  testing::FakeNode node;
  async::ManualClock clock;
  YAML::Node config;
  config["testing"] = true;
  // Captures by reference, so each call sees the configuration as it is then: first without
  // initial_num_public_keys, later with 10.
  auto create = [&] {
    return async::testing::run_loop(io, WalletStateManager::create(bls::AugSchemeMPL::key_gen(Bytes(32, 1)), config,
                                                                   dir.file("w.sqlite"), test_constants(), dir.path(),
                                                                   node, clock, WalletHooks{}));
  };
  EXPECT_THROW(create(), std::runtime_error);  // no initial_num_public_keys

  // A database whose wallet 1 is gone.
  config["initial_num_public_keys"] = 10;
  {
    auto db = async::testing::run_loop(io, DBWrapper2::create(dir.file("w.sqlite")));
    auto users = async::testing::run_loop(io, WalletUserStore::create(*db));
    // Wallet 2 goes in before wallet 1 is deleted, so the table still has a row but no wallet 1.
    async::testing::run_loop(io, users->create_wallet("other", WalletType::STANDARD_WALLET, "", 2u));
    async::testing::run_loop(io, users->delete_wallet(1));
    async::testing::run_loop(io, db->close());
  }
  try {
    create();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the wallet database has no wallet 1");
  }
}

// The configured 10 keys give way to 425 once testing is off, so the indexes run from 0 to 424.
TEST(WalletStateManager, DerivesAtLeast425KeysUnlessTesting) {
  YAML::Node config = testing::test_config(10);
  config["testing"] = false;
  WalletFixture w(1, config);
  EXPECT_EQ(w.wsm().initial_num_public_keys, 425u);
  EXPECT_EQ(w.run(w.wsm().puzzle_store->get_last_derivation_path_for_wallet(1)), 424);
  for (std::uint32_t index : {0u, 424u}) {
    for (bool hardened : {false, true}) {
      auto record = w.run(w.wsm().puzzle_store->get_derivation_record(index, 1, hardened));
      ASSERT_TRUE(record);
      EXPECT_EQ(record->puzzle_hash, puzzles::puzzle_hash_for_pk(record->pubkey));
    }
  }
  // One subscription item with every new puzzle hash.
  ASSERT_EQ(w.node.puzzle_hash_subscriptions.size(), 1u);
  // Each of the 425 indexes has a hardened and an unhardened key: 2 * 425 = 850.
  EXPECT_EQ(w.node.puzzle_hash_subscriptions[0].size(), 850u);
}

// The next unused index is shared by the wallets, while derivation records are kept per wallet.
// The steps build on each other: indexes used before the reopening decide the numbers expected
// after it.
TEST(WalletStateManager, DerivationAcrossWalletsAndReopening) {
  WalletFixture w;
  Changes changes;
  changes.attach(w.wsm());
  // Indexes 0 to 9, both kinds; the keys are those of the derivation paths.
  const auto hardened = w.run(w.wsm().puzzle_store->get_derivation_record(9, 1, true));
  ASSERT_TRUE(hardened);
  EXPECT_EQ(hardened->pubkey, master_sk_to_wallet_sk(w.wsm().private_key, 9).get_g1());
  EXPECT_EQ(w.wsm().get_public_key_unhardened(9), w.run(w.wsm().puzzle_store->get_derivation_record(9, 1, false))->pubkey);

  // A second standard wallet derives the same window when added.
  const WalletInfo second = w.run(w.wsm().user_store->create_wallet("Second", WalletType::STANDARD_WALLET, "", std::nullopt));
  w.run(w.wsm().add_new_wallet(std::make_shared<Wallet>(w.wsm(), second)));
  EXPECT_EQ(changes.count("wallet_created"), 1);
  EXPECT_EQ(w.run(w.wsm().puzzle_store->get_last_derivation_path_for_wallet(second.id.value())), 9);

  // A fresh address of wallet 2 uses its index for wallet 1 too.
  const DerivationRecord r2 = w.run(w.wsm().get_unused_derivation_record(second.id.value()));
  const DerivationRecord r1 = w.run(w.wsm().get_unused_derivation_record(1));
  EXPECT_EQ(r2.index, 0);
  EXPECT_EQ(r1.index, 1);
  EXPECT_EQ(r2.wallet_id, second.id);
  EXPECT_GE(changes.count("new_derivation_index"), 1);
  // Passing false takes no new index: the wallet gives the address of r1 again, and the first
  // unused index is still 2 after the reopening.
  EXPECT_EQ(w.run(w.wallet().get_puzzle_hash(false)), r1.puzzle_hash);

  // Reopened, the used prefix stays and wallet 2 is loaded again.
  w.reopen();
  EXPECT_EQ(w.wsm().wallets.size(), 2u);
  EXPECT_NO_THROW(w.wsm().get_wallet<Wallet>(second.id.value()));
  EXPECT_EQ(w.run(w.wsm().puzzle_store->get_unused_derivation_path()), 2);
  EXPECT_EQ(w.run(w.wsm().get_unused_derivation_record(1)).index, 2);

  // A coin at the last index pushes the window on.
  w.receive(10, 5, 11);
  // Use of index 11 makes 12 the first unused index, and ten keys from there reach 12 + 10 - 1 =
  // 21. Lower indexes count as used too, though no coin came to some of them.
  EXPECT_EQ(w.run(w.wsm().puzzle_store->get_last_derivation_path_for_wallet(1)), 21);
  EXPECT_EQ(w.run(w.wsm().puzzle_store->get_unused_derivation_path()), 12);
}

// A lookup that finds nothing answers in its own way: get_wallet, get_dl_wallet and
// get_private_key throw, get_wallet_for_asset_id gives null and
// get_wallet_identifier_for_puzzle_hash an empty optional.
TEST(WalletStateManager, WalletLookups) {
  WalletFixture w;
  EXPECT_THROW(w.wsm().get_wallet<Wallet>(7), std::out_of_range);
  EXPECT_EQ(w.wsm().get_wallet<Wallet>(1), w.wsm().main_wallet);
  EXPECT_THROW(w.wsm().get_dl_wallet(), ValueError);
  EXPECT_EQ(w.run(w.wsm().get_wallet_for_asset_id("00")), nullptr);
  EXPECT_THROW(w.run(w.wsm().get_private_key(filled(3))), ValueError);
  // The call is repeated to compare the message. This block alone would pass if nothing were
  // thrown, which the check before it rules out.
  try {
    w.run(w.wsm().get_private_key(filled(3)));
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "No key for puzzle hash: " + filled(3).to_string());
  }
  const bytes32 ph = w.puzzle_hash(4);
  EXPECT_EQ(w.run(w.wsm().get_private_key(ph)), master_sk_to_wallet_sk_unhardened(w.wsm().private_key, 4));
  auto id = w.run(w.wsm().get_wallet_identifier_for_puzzle_hash(ph));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->id, 1);
  // An interested puzzle hash of a wallet that is not loaded is nobody's.
  w.run(w.wsm().add_interested_puzzle_hashes({filled(5), filled(6)}, {1, 9}));
  EXPECT_EQ(w.run(w.wsm().get_wallet_identifier_for_puzzle_hash(filled(5))), (WalletIdentifier{uint32(1)}));
  EXPECT_FALSE(w.run(w.wsm().get_wallet_identifier_for_puzzle_hash(filled(6))));
  EXPECT_EQ(w.node.puzzle_hash_subscriptions.back(), (std::vector<bytes32>{filled(5), filled(6)}));
}

// Coin a (1000) pays 300 and coin b (2000) stays free. The send then goes from pending to accepted
// and b is locked for an offer, with the balances read after each step.
TEST(WalletStateManager, BalancesFollowPendingTransactionsAndOffers) {
  auto offers = std::make_shared<OfferStub>();
  WalletHooks hooks;
  hooks.trades = offers;
  WalletFixture w(1, testing::test_config(), test_constants(), hooks);
  const Coin a = w.receive(1000, 1, 0);
  const Coin b = w.receive(2000, 2, 1);
  SendOptions o;
  o.coins = std::vector<Coin>{a};
  const TransactionRecord tx = w.send_now(300, filled(0x11), o);
  w.run(w.wallet().push_transaction(tx));
  EXPECT_EQ(w.node.ui_updates, 1);

  struct Row {
    std::uint64_t confirmed, unconfirmed, spendable, pending_change;
  };
  auto balances = [&] {
    return Row{static_cast<std::uint64_t>(w.run(w.wallet().get_confirmed_balance(std::nullopt)).value()),
               static_cast<std::uint64_t>(w.run(w.wallet().get_unconfirmed_balance(std::nullopt)).value()),
               static_cast<std::uint64_t>(w.run(w.wallet().get_spendable_balance(std::nullopt)).value()),
               w.run(w.wallet().get_pending_change_balance()).value()};
  };
  // Confirmed is 1000 + 2000 and ignores the pending send. Unconfirmed loses just the 300 paid,
  // since 700 returns as change: 3000 - 300 = 2700. Spendable leaves out all of a, because its
  // change is not confirmed yet.
  Row r = balances();
  EXPECT_EQ(r.confirmed, 3000u);
  EXPECT_EQ(r.unconfirmed, 2700u);  // the change comes back
  EXPECT_EQ(r.spendable, 2000u);    // a is being spent
  EXPECT_EQ(r.pending_change, 0u);  // no mempool took it yet

  // One peer's SUCCESS is enough for the change to count as pending: 1000 - 300 = 700.
  w.run(w.wsm().remove_from_queue(tx.name, filled(1).to_string(), MempoolInclusionStatus::SUCCESS, std::nullopt));
  EXPECT_EQ(balances().pending_change, 700u);

  offers->locked[b.name()] = b;
  EXPECT_EQ(balances().spendable, 0u);
  // The pending transaction's coins are followed.
  ASSERT_FALSE(w.node.coin_subscriptions.empty());
  // Two outputs, the payment and the change, and one spent coin make 2 + 1 = 3 ids.
  EXPECT_EQ(w.node.coin_subscriptions.back().size(), tx.additions.size() + 1);
}

// Feeds one coin at a time to coin_added. A coin record is expected for each row, but a history
// entry, stored under the coin's name, only where recorded holds a type.
TEST(WalletStateManager, CoinAddedRecordsHistory) {
  const ConsensusConstants& c = test_constants();
  struct Case {
    std::string name;
    std::function<Coin(WalletFixture&, bytes32)> coin;
    bool pending_creates_it;
    std::optional<TransactionType> recorded;
    bool coinbase;
  };
  const std::uint32_t height = 40;
  const std::vector<Case> cases = {
      {"plain incoming", [](WalletFixture& w, bytes32 ph) { return Coin{w.next_parent(), ph, uint64(77)}; }, false,
       TransactionType::INCOMING_TX, false},
      {"zero amount: a coin but no history",
       [](WalletFixture& w, bytes32 ph) { return Coin{w.next_parent(), ph, uint64(0)}; }, false, std::nullopt, false},
      {"confirms the pending send that creates it",
       [](WalletFixture& w, bytes32 ph) { return Coin{w.next_parent(), ph, uint64(77)}; }, true, std::nullopt, false},
      {"pool reward",
       [&](WalletFixture&, bytes32 ph) {
         // The reward belongs to height 37 but is handed over at 40, so recognising it cannot
         // depend on the two heights being equal.
         return create_pool_coin(uint32(height - 3), ph, calculate_pool_reward(uint32(height - 3)), c.GENESIS_CHALLENGE);
       },
       false, TransactionType::COINBASE_REWARD, true},
      {"farmer reward with fees",
       [&](WalletFixture&, bytes32 ph) {
         // With 5 on top of the base reward the coin must still be taken for a farmer reward, so
         // its amount cannot be compared for equality.
         return create_farmer_coin(uint32(height), ph, uint64(calculate_base_farmer_reward(uint32(height)).value() + 5),
                                   c.GENESIS_CHALLENGE);
       },
       false, TransactionType::FEE_REWARD, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WalletFixture w;
    const Coin coin = k.coin(w, w.puzzle_hash(2));
    std::vector<TransactionRecord> unconfirmed;
    if (k.pending_creates_it) {
      TransactionRecord pending;
      pending.confirmed_at_height = uint32(0);
      pending.created_at_time = uint64(1);
      pending.to_puzzle_hash = coin.puzzle_hash;
      pending.amount = coin.amount;
      pending.fee_amount = uint64(0);
      pending.sent = uint32(0);
      pending.additions = {coin};
      pending.wallet_id = uint32(1);
      pending.type = uint32(enum_value(TransactionType::OUTGOING_TX));
      pending.name = filled(0x77);
      // The pending transaction must be in the store as well as in the list: coin_added is given
      // the list, and the check below reads the confirmed height from the store.
      w.run(w.wsm().tx_store->add_transaction_record(pending));
      unconfirmed.push_back(pending);
    }
    w.run(w.wsm().coin_added(coin, height, unconfirmed, 1, WalletType::STANDARD_WALLET, w.peer, coin.name()));
    auto record = w.run(w.wsm().coin_store->get_coin_record(coin.name()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->coinbase, k.coinbase);
    EXPECT_EQ(record->confirmed_block_height, height);
    auto history = w.run(w.wsm().tx_store->get_transaction_record(coin.name()));
    EXPECT_EQ(history.has_value(), k.recorded.has_value());
    if (history && k.recorded) {
      EXPECT_EQ(history->type, enum_value(*k.recorded));
      // The entry carries the node's timestamp for height 40, not the time at which the wallet
      // learned of the coin.
      EXPECT_EQ(history->created_at_time, testing::FakeNode::timestamp_of(height));
      EXPECT_TRUE(history->confirmed);
    }
    if (k.pending_creates_it) {
      EXPECT_EQ(w.run(w.wsm().tx_store->get_transaction_record(filled(0x77)))->confirmed_at_height, height);
    }
  }

  // A change coin (its parent is ours, of the same wallet kind) adds no
  // history either.
  WalletFixture w;
  const Coin parent = w.receive(500, 3, 0);
  // The parent is the coin of 500 just received, so 400 going from it to our index 1 is the wallet
  // paying itself.
  const Coin change{parent.name(), w.puzzle_hash(1), uint64(400)};
  w.run(w.wsm().coin_added(change, 9, {}, 1, WalletType::STANDARD_WALLET, w.peer, change.name()));
  EXPECT_FALSE(w.run(w.wsm().tx_store->get_transaction_record(change.name())));
}

// Stores one confirmed record of each listed kind at height 10 and rolls back to 5. Plain incoming
// and reward entries vanish with their blocks. The others, INCOMING_TRADE among them, stay as
// unconfirmed, with sent and sent_to cleared as if no peer had been given them.
TEST(WalletStateManager, RollbackKeepsOutgoingKindsAsUnconfirmed) {
  WalletFixture w;
  const std::vector<TransactionType> kinds = {
      TransactionType::INCOMING_TX,       TransactionType::OUTGOING_TX,     TransactionType::COINBASE_REWARD,
      TransactionType::FEE_REWARD,        TransactionType::INCOMING_TRADE,  TransactionType::OUTGOING_TRADE,
      TransactionType::INCOMING_CLAWBACK_RECEIVE, TransactionType::INCOMING_CLAWBACK_SEND,
      TransactionType::OUTGOING_CLAWBACK};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    TransactionRecord r;
    r.confirmed_at_height = uint32(10);
    r.created_at_time = uint64(1);
    r.to_puzzle_hash = filled(1);
    r.amount = uint64(5);
    r.fee_amount = uint64(0);
    r.confirmed = true;
    r.sent = uint32(2);
    r.sent_to = {SentTo{"peer", uint8(1), std::nullopt}};
    r.wallet_id = uint32(1);
    r.type = uint32(enum_value(kinds[i]));
    r.name = filled(static_cast<std::uint8_t>(0x40 + i));
    w.run(w.wsm().tx_store->add_transaction_record(r));
  }
  // Heights 4 and 8 lie on either side of the rollback height 5, so the first coin stays and the
  // second goes together with its history entry.
  const Coin kept = w.receive(100, 4);
  const Coin gone = w.receive(200, 8);
  // The rollback works inside the caller's writer, which the caller has to commit. The fixture
  // comes in as a parameter because parameters are copied into the coroutine frame, while captures
  // stay in the lambda object.
  auto rollback = [](WalletFixture* f) -> async::Task<std::vector<uint32_t>> {
    auto writer = co_await f->wsm().db_wrapper->writer();
    std::vector<uint32_t> removed = co_await f->wsm().reorg_rollback(5, &writer);
    co_await writer.commit();
    co_return removed;
  };
  EXPECT_TRUE(w.run(rollback(&w)).empty());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(enum_value(kinds[i]));
    auto r = w.run(w.wsm().tx_store->get_transaction_record(filled(static_cast<std::uint8_t>(0x40 + i))));
    const bool incoming = kinds[i] == TransactionType::INCOMING_TX || kinds[i] == TransactionType::COINBASE_REWARD ||
                          kinds[i] == TransactionType::FEE_REWARD;
    ASSERT_EQ(r.has_value(), !incoming);
    if (r) {
      EXPECT_FALSE(r->confirmed);
      EXPECT_EQ(r->confirmed_at_height, 0);
      EXPECT_EQ(r->sent, 0);
      EXPECT_TRUE(r->sent_to.empty());
    }
  }
  EXPECT_TRUE(w.run(w.wsm().coin_store->get_coin_record(kept.name())));
  EXPECT_FALSE(w.run(w.wsm().coin_store->get_coin_record(gone.name())));
  EXPECT_FALSE(w.run(w.wsm().tx_store->get_transaction_record(gone.name())));
}

// One DOUBLE_SPEND answer does not condemn a transaction: the offer is left alone and its coin is
// followed. After six such answers the offer is failed, once and not once per answer.
TEST(WalletStateManager, RefusedOfferSpendFailsOrFollowsTheOffer) {
  for (bool still_valid : {true, false}) {
    SCOPED_TRACE(still_valid);
    auto offers = std::make_shared<OfferStub>();
    WalletHooks hooks;
    hooks.trades = offers;
    WalletFixture w(1, testing::test_config(), test_constants(), hooks);
    Changes changes;
    changes.attach(w.wsm());
    const Coin offered = w.receive(1000, 1, 0);
    const Coin fee_coin = w.receive(2000, 2, 1);
    // The offer's coin is not the bundle's last removal.
    SendOptions o;
    o.coins = std::vector<Coin>{offered, fee_coin};
    // The origin is spent first, which puts fee_coin last. Only the offered coin leads to a trade,
    // so the search for it must not stop at a single removal.
    o.origin_id = offered.name();
    const TransactionRecord tx = w.send_now(100, filled(0x11), o);
    ASSERT_EQ(tx.spend_bundle->removals().back(), fee_coin);
    offers->trades[offered.name()] = TradeHooks::TradeRef{filled(0x99), TradeHooks::TradeStatus::PENDING_ACCEPT};
    w.run(w.wsm().add_pending_transaction(tx));
    const int answers = still_valid ? 1 : 6;
    for (int i = 0; i < answers; ++i) {
      // Each answer carries a different peer id, filled(0) up to filled(5), so none is a repeat
      // from the same peer.
      w.run(w.wsm().remove_from_queue(tx.name, filled(static_cast<std::uint8_t>(i)).to_string(),
                                      MempoolInclusionStatus::FAILED, Err::DOUBLE_SPEND));
    }
    if (still_valid) {
      EXPECT_TRUE(offers->failed.empty());
      EXPECT_EQ(w.node.coin_subscriptions.back(), std::vector<bytes32>{offered.name()});
    } else {
      EXPECT_EQ(offers->failed, std::vector<bytes32>{filled(0x99)});
    }
    ASSERT_GE(changes.count("tx_update"), 1);
    // The refusal has to be the last thing reported. FAILED arrives as the number 3, the error as
    // its name, and the transaction name with a 0x prefix that to_string leaves out.
    const Json& update = changes.seen.back().second;
    EXPECT_EQ(update.at("state").as_string(), "tx_update");
    EXPECT_EQ(update.at("wallet_id").as_int<uint32>(), 1);
    EXPECT_EQ(update.at("additional_data").at("error").as_string(), "DOUBLE_SPEND");
    EXPECT_EQ(update.at("additional_data").at("status").as_int<uint32>(), 3);
    EXPECT_EQ(update.at("additional_data").at("transaction").at("name").as_string(), "0x" + tx.name.to_string());
  }
}

TEST(WalletStateManager, Synced) {
  struct Case {
    std::string name;
    bool connected;
    std::optional<std::uint32_t> peak;
    std::string network;
    std::uint32_t synced_up_to;
    // Seconds between the node's latest timestamp and the clock, empty for no timestamp. 10 counts
    // as fresh and 301 does not, so the limit lies in between.
    std::optional<double> age;
    bool pending;
    bool expected;
  };
  // The simulator row is synced to 0 of 100, has no timestamp and has an item waiting, yet counts
  // as synced. On the other network one block behind is accepted and two are not.
  const std::vector<Case> cases = {
      {"no peer", false, 100, "testnet0", 100, 10, false, false},
      {"no peak", true, std::nullopt, "testnet0", 100, 10, false, false},
      {"simulator", true, 100, "simulator0", 0, std::nullopt, true, true},
      {"behind by two", true, 102, "testnet0", 100, 10, false, false},
      {"behind by one, fresh", true, 101, "testnet0", 100, 10, false, true},
      {"stale peak", true, 100, "testnet0", 100, 301, false, false},
      {"subscription waiting", true, 100, "testnet0", 100, 10, true, false},
  };
  // The rows share one fixture, so the loop has to set each input again, or a value would carry
  // over from the row before.
  WalletFixture w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.node.connected = c.connected;
    w.node.peak = c.peak;
    w.wsm().config["selected_network"] = c.network;
    w.node.synced_up_to = c.synced_up_to;
    w.node.latest = c.age ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(w.clock_.unix_now() - *c.age))
                          : std::nullopt;
    w.node.pending_items = c.pending;
    EXPECT_EQ(w.wsm().synced(), c.expected);
  }
}

// Notes what holds while a sync runs, then fails. Its arguments are copied into the coroutine
// frame, so the task does not depend on the lambda that starts it.
async::Task<void> failing_sync(WalletStateManager* wsm, std::vector<bool>* seen, std::uint32_t start) {
  seen->push_back(wsm->sync_mode());
  seen->push_back(wsm->lock.locked());
  seen->push_back(start == 7);
  throw std::runtime_error("the peer went away");
  // Not reached, but it makes this function a coroutine. Without it the call itself would throw,
  // not the task it returns.
  co_return;
}

TEST(WalletStateManager, SyncScope) {
  WalletFixture w;
  Changes changes;
  changes.attach(w.wsm());
  // This height becomes the start passed to the body, which is why failing_sync compares it with 7
  // and not with 20.
  w.node.synced_up_to = 7;
  std::vector<bool> seen;
  WalletStateManager* wsm = &w.wsm();
  std::vector<bool>* seen_ptr = &seen;
  WalletStateManager::SyncBody body = [wsm, seen_ptr](std::uint32_t start) { return failing_sync(wsm, seen_ptr, start); };
  // The body's exception must not get out, and the mode and the lock must be given up despite it.
  // Otherwise one lost peer would leave the wallet stuck in sync mode.
  EXPECT_NO_THROW(w.run(w.wsm().set_sync_mode(20, body)));
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(changes.count("sync_changed"), 2);
  EXPECT_FALSE(w.wsm().sync_mode());
  EXPECT_FALSE(w.wsm().lock.locked());
}

// The time since the last resend decides: 100 seconds is too soon and 2000 is due. The counter is
// not reset, so the final 1 comes from the second peak alone.
TEST(WalletStateManager, NewPeakResendsWhenDue) {
  WalletFixture w;
  int pending = 0;
  w.wsm().set_pending_callback([&] { ++pending; });
  w.node.last_resend = w.clock_.unix_now() - 100;
  const async::Mutex::Guard no_lock;  // no pool wallet needs it
  w.run(w.wsm().new_peak(NewPeakWallet{filled(1), uint32(5), uint128(5), uint32(4)}, no_lock));
  EXPECT_EQ(pending, 0);
  w.node.last_resend = w.clock_.unix_now() - 2000;
  w.run(w.wsm().new_peak(NewPeakWallet{filled(1), uint32(6), uint128(6), uint32(5)}, no_lock));
  EXPECT_EQ(pending, 1);
}

}  // namespace
}  // namespace morv::wallet
