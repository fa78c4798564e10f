/*
 * Feeds batches of coin states to a wallet state manager that talks to a fake node, then reads its
 * stores back to see which coins, transactions and retry entries came of them. A test that depends
 * on parents or children gives them to the node first, because applying a state may fetch them.
 * Two stubs join that path: a classifier, handed over in the hooks when the fixture is built,
 * answers or fails on foreign coins, and a token wallet, put into the wallet map, owns a watched
 * puzzle hash.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/consensus/block_rewards.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::FakeNode;
using testing::WalletFixture;

CoinState unspent(const Coin& c, std::uint32_t created) { return CoinState{c, std::nullopt, uint32(created)}; }
// Takes the heights in the order they happen, created first, while CoinState holds the spent
// height before the created one.
CoinState spent(const Coin& c, std::uint32_t created, std::uint32_t spent_at) {
  return CoinState{c, uint32(spent_at), uint32(created)};
}

std::size_t history_size(WalletFixture& w) { return w.run(w.wsm().tx_store->get_all_transactions()).size(); }
std::size_t retry_size(WalletFixture& w) { return w.run(w.wsm().retry_store->get_all_states_to_retry()).size(); }

// A classifier that remembers what it saw and answers, writes or fails as
// told.
class ClassifierStub final : public CoinClassifier {
 public:
  // The two quiet answers differ in the level of the optional: pass leaves the outer one empty,
  // while answer_none fills it with an empty inner one, an answer that names no wallet.
  enum class Then { answer_none, pass, throw_plain, throw_sqlite, write_then_throw };
  Then then = Then::answer_none;
  std::vector<ParentSpend> seen;

  async::Task<std::optional<std::optional<WalletIdentifier>>> classify(WalletStateManager& wsm, CoinState state,
                                                                        ParentSpend parent, PeerPtr,
                                                                        std::optional<uint32>,
                                                                        DBWrapper2::Writer* held) override {
    seen.push_back(parent);
    switch (then) {
      case Then::pass:
        co_return std::nullopt;
      case Then::throw_plain:
        throw std::runtime_error("unexpected puzzle");
      case Then::throw_sqlite:
        throw SqliteError(5, "database is locked");
      case Then::write_then_throw: {
        // This map lives in memory, where a database rollback does not reach; the entry has to be
        // undone separately when the state fails.
        wsm.wallets[42] = wsm.main_wallet;
        // Written through the caller's writer, so the record belongs to the caller's transaction
        // and goes when that is rolled back.
        co_await wsm.coin_store->add_coin_record(
            WalletCoinRecord{state.coin, uint32(1), uint32(0), false, false, WalletType::STANDARD_WALLET, uint32(1)},
            held);
        throw std::runtime_error("half done");
      }
      case Then::answer_none:
        break;
    }
    // The type has to be spelled out: a bare nullopt would empty the outer optional and mean pass.
    co_return std::optional<WalletIdentifier>();
  }
};

// A coin of someone else's, created by `parent` spent with the conditions
// "anyone can spend" returns from its solution.
struct ForeignCoin {
  Coin parent;
  Coin coin;
  CoinSpend parent_spend;
};

// The puzzle 1 returns its solution, so the solution's text is the list of conditions. With seed
// 0x30 and amount 50 the parent is worth 51 and the coin is 50 to filled(0x31). With
// spend_creates_it false the spend pays filled(0xee) instead, while the returned coin still names
// this parent, so its claim is false.
ForeignCoin foreign_coin(std::uint8_t seed, std::uint64_t amount, bool spend_creates_it = true) {
  vm::Allocator a;
  const Program puzzle = Program::copy_of(a, vm::assemble(a, "1"));
  const Coin parent{filled(seed), bytes32(puzzle.get_tree_hash()), uint64(amount + 1)};
  const bytes32 ph = filled(static_cast<std::uint8_t>(seed + 1));
  const Coin coin{parent.name(), ph, uint64(amount)};
  const std::string created_ph = "0x" + (spend_creates_it ? ph : filled(0xee)).to_string();
  const Program solution =
      Program::copy_of(a, vm::assemble(a, "((51 " + created_ph + " " + std::to_string(amount) + "))"));
  return {parent, coin,
          CoinSpend{parent, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)}};
}

// Gives the node the parent only, created one block before it is spent: height 10 means created at
// 9 and spent at 10. The height must be at least 1, or the unsigned subtraction wraps. The foreign
// coin itself is not added; the test passes its state to apply.
void publish(FakeNode& node, const ForeignCoin& f, std::uint32_t height) {
  node.add(spent(f.parent, height - 1, height));
  node.spends[f.parent.name()] = f.parent_spend;
}

TEST(CoinStateApplication, BatchAsAWhole) {
  WalletFixture w;
  const Coin a{w.next_parent(), w.puzzle_hash(0), uint64(100)};
  const Coin b{w.next_parent(), w.puzzle_hash(1), uint64(200)};

  // Out of order: nothing is applied.
  EXPECT_FALSE(w.apply({unspent(a, 5), unspent(b, 3)}));
  // The coin at height 5 came first, so its absence shows that the bad order costs the whole batch
  // and not just the states after the break.
  EXPECT_FALSE(w.run(w.wsm().coin_store->get_coin_record(a.name())));

  // In order both are recorded.
  EXPECT_TRUE(w.apply({unspent(b, 3), unspent(a, 5)}));
  EXPECT_EQ(w.run(w.wallet().get_confirmed_balance(std::nullopt)), 300);

  // The same states again change nothing and ask no peer.
  const int requests = w.node.peer_requests;
  const std::size_t history = history_size(w);
  EXPECT_TRUE(w.apply({unspent(b, 3), unspent(a, 5)}));
  EXPECT_EQ(w.node.peer_requests, requests);
  EXPECT_EQ(history_size(w), history);

  // A closed link stops the batch.
  const Coin c{w.next_parent(), w.puzzle_hash(2), uint64(300)};
  w.run(w.peer->close());
  EXPECT_FALSE(w.apply({unspent(c, 6)}));
  EXPECT_FALSE(w.run(w.wsm().coin_store->get_coin_record(c.name())));
}

TEST(CoinStateApplication, FailedStatesRollBackAndMayBeRetried) {
  struct Case {
    std::string name;
    ClassifierStub::Then then;
    int failing_peer_requests;
    // Set for failures that may pass by themselves, a silent peer or a busy database; a spend that
    // fails on its content would fail again, so it is not kept.
    bool kept_for_retry;
  };
  const std::vector<Case> cases = {
      {"the peer does not answer", ClassifierStub::Then::answer_none, 1, true},
      {"the database fails", ClassifierStub::Then::throw_sqlite, 0, true},
      {"a malformed spend", ClassifierStub::Then::throw_plain, 0, false},
      {"a half-done classification", ClassifierStub::Then::write_then_throw, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto classifier = std::make_shared<ClassifierStub>();
    classifier->then = k.then;
    WalletHooks hooks;
    hooks.classifiers.push_back(classifier);
    WalletFixture w(1, testing::test_config(), test_constants(), hooks);
    const ForeignCoin f = foreign_coin(0x30, 50);
    publish(w.node, f, 10);
    const CoinState state = unspent(f.coin, 10);
    // The single failure of the first case is used up by the first batch: the count is not reset,
    // and the second batch still has to succeed.
    w.node.fail_requests = k.failing_peer_requests;
    // The batch goes on after a failed state.
    const Coin ours{w.next_parent(), w.puzzle_hash(0), uint64(100)};
    // Heights 10 and 11 keep the batch in order, and the result is true although its first state
    // fails: the failure of a single state does not count against the batch.
    EXPECT_TRUE(w.apply({state, unspent(ours, 11)}));
    EXPECT_TRUE(w.run(w.wsm().coin_store->get_coin_record(ours.name())));
    EXPECT_FALSE(w.run(w.wsm().coin_store->get_coin_record(f.coin.name())));
    EXPECT_EQ(w.wsm().wallets.count(42), 0u);
    EXPECT_EQ(retry_size(w), k.kept_for_retry ? 1u : 0u);

    // Applied again without failure, the state leaves the retry table.
    classifier->then = ClassifierStub::Then::answer_none;
    // In the first two cases this takes the entry out of the table; in the other two the table was
    // empty and must stay so.
    EXPECT_TRUE(w.apply({state}));
    EXPECT_EQ(retry_size(w), 0u);
  }
}

TEST(CoinStateApplication, ClassifiersSeeOnlyParentsThatCreateTheCoin) {
  for (bool honest : {true, false}) {
    SCOPED_TRACE(honest);
    auto classifier = std::make_shared<ClassifierStub>();
    WalletHooks hooks;
    hooks.classifiers.push_back(classifier);
    WalletFixture w(1, testing::test_config(), test_constants(), hooks);
    w.node.trusted = false;
    const ForeignCoin f = foreign_coin(0x40, 60, honest);
    publish(w.node, f, 12);
    // True even for the spend that does not create the coin: the claim is dropped without a call
    // to the classifier and without a retry entry.
    EXPECT_TRUE(w.apply({unspent(f.coin, 12)}));
    if (honest) {
      ASSERT_EQ(classifier->seen.size(), 1u);
      EXPECT_FALSE(classifier->seen[0].trusted);
      EXPECT_EQ(classifier->seen[0].spend, f.parent_spend);
      EXPECT_EQ(classifier->seen[0].parent_state.spent_height, 12);
    } else {
      EXPECT_TRUE(classifier->seen.empty());
    }
    EXPECT_EQ(retry_size(w), 0u);
  }
  // Rewards are nobody's asset: no peer is asked.
  WalletFixture w;
  const Coin reward = create_pool_coin(uint32(20), filled(0x50), calculate_pool_reward(uint32(20)),
                                       test_constants().GENESIS_CHALLENGE);
  const int requests = w.node.peer_requests;
  // The null result names no wallet, and the unchanged request count shows the coin was settled
  // without fetching its parent.
  EXPECT_FALSE(w.run(w.wsm().determine_coin_type(w.peer, unspent(reward, 20), std::nullopt)));
  EXPECT_EQ(w.node.peer_requests, requests);
}

TEST(CoinStateApplication, SpentCoins) {
  struct Case {
    std::string name;
    bool stored_before;
    bool child_ours;
    bool pending_spends_it;
    std::uint64_t outgoing_amount;  // of the recorded outgoing transaction; none when 0 and !recorded
    bool outgoing_recorded;
  };
  // The coin of 100 splits into 70 and 30. When the 70 goes to others, the 30 is change and the
  // record counts 70; when both children are ours nothing was paid away, yet a record with amount
  // 0 is still written. A coin already stored gets no outgoing record at its spend, and a pending
  // send that covers the coin stands in for one.
  const std::vector<Case> cases = {
      {"first seen spent, paid to others", false, false, false, 70, true},
      {"first seen spent, all children ours", false, true, false, 0, true},
      {"first seen spent by our pending send", false, false, true, 0, false},
      {"stored, then spent", true, false, false, 0, false},
      {"stored, spent by our pending send", true, false, true, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WalletFixture w;
    const Coin coin{w.next_parent(), w.puzzle_hash(3), uint64(100)};
    if (k.stored_before) { ASSERT_TRUE(w.apply({unspent(coin, 4)})); }
    const bytes32 child_ph = k.child_ours ? w.puzzle_hash(5) : filled(0x61);
    const Coin child{coin.name(), child_ph, uint64(70)};
    const Coin change{coin.name(), w.puzzle_hash(6), uint64(30)};
    // The children are created at 8, the height at which the coin is spent below, and must be
    // known to the node before apply asks for them.
    w.node.add(unspent(child, 8));
    w.node.add(unspent(change, 8));
    TransactionRecord pending;
    if (k.pending_spends_it) {
      pending.confirmed_at_height = uint32(0);
      pending.created_at_time = uint64(1);
      pending.to_puzzle_hash = child_ph;
      pending.amount = uint64(70);
      pending.fee_amount = uint64(0);
      pending.sent = uint32(0);
      pending.additions = {child, change};
      pending.removals = {coin};
      pending.wallet_id = uint32(1);
      pending.type = uint32(enum_value(TransactionType::OUTGOING_TX));
      pending.name = filled(0x71);
      w.run(w.wsm().add_pending_transaction(pending));
    }
    ASSERT_TRUE(w.apply({spent(coin, 4, 8)}));
    auto record = w.run(w.wsm().coin_store->get_coin_record(coin.name()));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->spent);
    EXPECT_EQ(record->spent_block_height, 8);
    // The receipt is stored under the coin's name with its creation height 4, also when the wallet
    // first meets the coin already spent.
    auto incoming = w.run(w.wsm().tx_store->get_transaction_record(coin.name()));
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->type, enum_value(TransactionType::INCOMING_TX));
    EXPECT_EQ(incoming->confirmed_at_height, 4);

    std::vector<TransactionRecord> outgoing;
    for (const TransactionRecord& r : w.run(w.wsm().tx_store->get_all_transactions())) {
      // The pending send is an outgoing record too; its fixed name keeps it out, leaving just what
      // apply created.
      if (r.type == enum_value(TransactionType::OUTGOING_TX) && r.name != filled(0x71)) outgoing.push_back(r);
    }
    ASSERT_EQ(outgoing.size(), k.outgoing_recorded ? 1u : 0u);
    if (k.outgoing_recorded) {
      EXPECT_EQ(outgoing[0].amount, k.outgoing_amount);
      // Paid to others: their puzzle hash; all ours: the first child's.
      const bytes32 first_child = w.run(w.node.fetch_children(coin.name(), w.peer, std::nullopt)).front().coin.puzzle_hash;
      // With both children ours, the expected hash is that of whichever child the node lists
      // first, so it is read from the node and not assumed.
      EXPECT_EQ(outgoing[0].to_puzzle_hash, k.child_ours ? first_child : filled(0x61));
      EXPECT_EQ(outgoing[0].confirmed_at_height, 8);
      EXPECT_EQ(outgoing[0].removals, std::vector<Coin>{coin});
      EXPECT_EQ(outgoing[0].additions.size(), 2u);
    }
    if (k.pending_spends_it) {
      auto confirmed = w.run(w.wsm().tx_store->get_transaction_record(filled(0x71)));
      EXPECT_TRUE(confirmed->confirmed);
      EXPECT_EQ(confirmed->confirmed_at_height, 8);
    }
  }
}

TEST(CoinStateApplication, ResyncKeepsTheHistory) {
  WalletFixture w;
  const Coin kept{w.next_parent(), w.puzzle_hash(0), uint64(100)};
  const Coin gone{w.next_parent(), w.puzzle_hash(1), uint64(200)};
  const Coin paid{gone.name(), filled(0x81), uint64(150)};
  const Coin change{gone.name(), w.puzzle_hash(2), uint64(50)};
  w.node.add(unspent(paid, 9));
  w.node.add(unspent(change, 9));
  // The 200 of gone is paid out as 150 to others and 50 back to us; paid is known to the node but
  // is not among the states, as it is not the wallet's coin.
  const std::vector<CoinState> states = {unspent(kept, 3), spent(gone, 4, 9), unspent(change, 9)};
  ASSERT_TRUE(w.apply(states));
  const std::vector<TransactionRecord> before = w.run(w.wsm().tx_store->get_all_transactions());
  ASSERT_EQ(before.size(), 3u);  // two incoming, one outgoing; the change is no payment

  // A resync forgets the coins but keeps the transactions.
  w.run(w.wsm().coin_store->rollback_to_block(-1));
  // The coin store was rolled back to -1, below the first height, so the states are met as new
  // coins while their transactions already exist; a second record for one would show in the count.
  ASSERT_TRUE(w.apply(states));
  const std::vector<TransactionRecord> after = w.run(w.wsm().tx_store->get_all_transactions());
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].name, before[i].name);
  // The kept 100 plus 50 of change; the 200 is spent and the 150 belongs to someone else.
  EXPECT_EQ(w.run(w.wallet().get_confirmed_balance(std::nullopt)), 150);
}

// A wallet of another kind, for the puzzle hashes it watches.
class TokenWalletStub final : public WalletProtocol {
 public:
  // The balances are zero and arriving coins are ignored; the spam filter test needs this wallet
  // just as the owner of a watched puzzle hash.
  TokenWalletStub(WalletStateManager& wsm, std::uint32_t id) : wsm_(wsm), info_{uint32(id), "token", uint8(6), ""} {}
  WalletType type() const override { return WalletType::TUXA; }
  uint32 id() const override { return info_.id; }
  async::Task<void> coin_added(Coin, uint32, PeerPtr, DBWrapper2::Writer*) override { co_return; }
  async::Task<std::vector<Coin>> select_coins(uint64, CoinSelectionBounds) override { co_return std::vector<Coin>{}; }
  async::Task<uint128> get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>>) override { co_return uint128(0); }
  async::Task<uint128> get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>>) override {
    co_return uint128(0);
  }
  async::Task<uint128> get_spendable_balance(std::optional<std::vector<WalletCoinRecord>>) override { co_return uint128(0); }
  async::Task<uint64> get_pending_change_balance() override { co_return uint64(0); }
  async::Task<uint128> get_max_send_amount(std::optional<std::vector<WalletCoinRecord>>) override { co_return uint128(0); }
  bytes32 puzzle_hash_for_pk(const bls::G1Element& pk) const override { return puzzles::puzzle_hash_for_pk(pk); }
  bool require_derivation_paths() const override { return false; }
  std::string get_name() const override { return "token"; }
  const WalletInfo& wallet_info() const override { return info_; }
  WalletStateManager& wallet_state_manager() const override { return wsm_; }

 private:
  WalletStateManager& wsm_;
  WalletInfo info_;
};

TEST(CoinStateApplication, SpamFilter) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> spam_amount;
    int stored_dust;
    int passing_of_two_dust;  // of two new 1-grint coins to our standard puzzle hash
    bool token_dust_passes;
  };
  // The allowance is 200 small coins: with 199 stored the first new one takes the last place and
  // the second is dropped, with 200 stored both are dropped. Stored coins of 5 count as small
  // under the default threshold. With the threshold at 1 a coin of 1 is not below it, so the 200
  // stored ones do not matter.
  const std::vector<Case> cases = {
      {"under the allowance", std::nullopt, 10, 2, true},
      {"one place left", std::nullopt, 199, 1, true},
      {"allowance used up", std::nullopt, 200, 0, true},
      {"threshold 1 filters nothing", 1, 200, 2, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    YAML::Node config = testing::test_config();
    if (k.spam_amount) config["zunt_spam_amount"] = *k.spam_amount;
    WalletFixture w(1, config);
    w.wsm().wallets[2] = std::make_shared<TokenWalletStub>(w.wsm(), 2);
    w.run(w.wsm().add_interested_puzzle_hashes({filled(0x91)}, {2}));
    for (int i = 0; i < k.stored_dust; ++i) {
      w.run(w.wsm().coin_store->add_coin_record(WalletCoinRecord{Coin{w.next_parent(), w.puzzle_hash(0), uint64(5)},
                                                                 uint32(1), uint32(0), false, false,
                                                                 WalletType::STANDARD_WALLET, uint32(1)}));
    }
    const CoinState dust1 = unspent(Coin{w.next_parent(), w.puzzle_hash(1), uint64(1)}, 5);
    const CoinState dust2 = unspent(Coin{w.next_parent(), w.puzzle_hash(1), uint64(1)}, 5);
    const CoinState token_dust = unspent(Coin{w.next_parent(), filled(0x91), uint64(1)}, 5);
    const CoinState big = unspent(Coin{w.next_parent(), w.puzzle_hash(1), uint64(2'000'000)}, 5);
    const CoinState spent_dust = spent(Coin{w.next_parent(), w.puzzle_hash(1), uint64(1)}, 5, 6);
    // The order of the batch matters: dust1 stands before dust2 and so gets a single free place.
    // The token coin passes because its puzzle hash belongs to wallet 2, the big one for its
    // amount, and the spent one even when the allowance is used up.
    const std::vector<CoinState> kept = w.run(w.wsm().filter_spam({dust1, token_dust, dust2, big, spent_dust}));
    const auto has = [&](const CoinState& s) { return std::find(kept.begin(), kept.end(), s) != kept.end(); };
    EXPECT_EQ(static_cast<int>(has(dust1)) + static_cast<int>(has(dust2)), k.passing_of_two_dust);
    if (k.passing_of_two_dust == 1) { EXPECT_TRUE(has(dust1)); }
    EXPECT_EQ(has(token_dust), k.token_dust_passes);
    EXPECT_TRUE(has(big));
    EXPECT_TRUE(has(spent_dust));
  }
}

TEST(CoinStateApplication, RewardsAreRecordedByKind) {
  WalletFixture w;
  const ConsensusConstants& c = test_constants();
  const bytes32 ph = w.puzzle_hash(0);
  const Coin pool = create_pool_coin(uint32(30), ph, calculate_pool_reward(uint32(30)), c.GENESIS_CHALLENGE);
  const Coin farmer = create_farmer_coin(uint32(31), ph, calculate_base_farmer_reward(uint32(31)), c.GENESIS_CHALLENGE);
  // A reward parent more than 30 heights back is no reward of this height.
  const Coin late = create_pool_coin(uint32(2), ph, calculate_pool_reward(uint32(2)), c.GENESIS_CHALLENGE);
  // The two rewards show up one height after their block: pool 30 at 31, farmer 31 at 32. The late
  // coin carries a parent of height 2 but appears at 40, which is 38 apart and beyond the window
  // of 30, so it counts as plain income. The farmer coin is already spent and must still be filed
  // as a reward.
  ASSERT_TRUE(w.apply({unspent(pool, 31), spent(farmer, 32, 33), unspent(late, 40)}));
  EXPECT_EQ(w.run(w.wsm().tx_store->get_transaction_record(pool.name()))->type,
            enum_value(TransactionType::COINBASE_REWARD));
  EXPECT_EQ(w.run(w.wsm().tx_store->get_transaction_record(farmer.name()))->type,
            enum_value(TransactionType::FEE_REWARD));
  EXPECT_EQ(w.run(w.wsm().tx_store->get_transaction_record(late.name()))->type,
            enum_value(TransactionType::INCOMING_TX));
  EXPECT_TRUE(w.run(w.wsm().coin_store->get_coin_record(pool.name()))->coinbase);
  EXPECT_EQ(w.run(w.wsm().tx_store->get_farming_rewards()).size(), 2u);
}

// Two wallets fed the coin states a node would send: A pays B with a fee
// and takes its change back.
TEST(CoinStateApplication, SendBetweenTwoWallets) {
  WalletFixture a(1);
  WalletFixture b(2);
  const Coin funds1 = a.receive(3000, 2, 0);
  const Coin funds2 = a.receive(4000, 3, 1);
  const bytes32 to_b = b.puzzle_hash(0);
  SendOptions o;
  o.fee = uint64(25);
  // Neither 3000 nor 4000 covers 5000 plus the fee of 25, so both coins are spent and 7000 - 5025
  // = 1975 comes back as change.
  const TransactionRecord tx = a.send_now(5000, to_b, o);
  a.run(a.wallet().push_transaction(tx));
  testing::expect_valid_bundle(*tx.spend_bundle);
  // The pushed send counts at once: 1975 before any block holds it.
  EXPECT_EQ(a.run(a.wallet().get_unconfirmed_balance(std::nullopt)), 7000 - 5000 - 25);

  // The block at height 10 spends A's coins.
  std::vector<CoinState> created;
  for (const Coin& c : tx.additions) created.push_back(unspent(c, 10));
  std::vector<CoinState> for_a;
  // The creation heights repeat those given to receive, 2 for the first coin and 3 for the other,
  // which is enough because the send removes just these two.
  for (const Coin& c : tx.removals) for_a.push_back(spent(c, c == funds1 ? 2 : 3, 10));
  for (const CoinState& s : created) {
    a.node.add(s);
    b.node.add(s);
    if (s.coin.puzzle_hash != to_b) for_a.push_back(s);
  }
  ASSERT_TRUE(a.apply(for_a));
  // The payment is rebuilt as a child of the first spend's coin, so this relies on the first spend
  // being the one that creates it.
  ASSERT_TRUE(b.apply({unspent(Coin{tx.spend_bundle->coin_spends[0].coin.name(), to_b, uint64(5000)}, 10)}));

  EXPECT_EQ(a.run(a.wallet().get_confirmed_balance(std::nullopt)), 7000 - 5000 - 25);
  EXPECT_EQ(a.run(a.wallet().get_unconfirmed_balance(std::nullopt)), 7000 - 5000 - 25);
  EXPECT_EQ(a.run(a.wallet().get_spendable_balance(std::nullopt)), 7000 - 5000 - 25);
  EXPECT_EQ(b.run(b.wallet().get_confirmed_balance(std::nullopt)), 5000);
  const auto sent = a.run(a.wsm().get_transaction(tx.name));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->confirmed);
  EXPECT_EQ(sent->confirmed_at_height, 10);
  const auto received = b.run(b.wsm().get_all_transactions(1));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].amount, 5000);
  EXPECT_EQ(received[0].type, enum_value(TransactionType::INCOMING_TX));
  // A's history holds its two receipts and the send, no outgoing duplicate.
  EXPECT_EQ(a.run(a.wsm().get_all_transactions(1)).size(), 3u);
  (void)funds2;
}

}  // namespace
}  // namespace morv::wallet
