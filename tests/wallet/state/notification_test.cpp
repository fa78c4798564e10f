/*
 * Tests how on-chain notifications are stored, filtered and sent. The store tests open
 * NotificationStore on a bare WalletDb and check ordering, paging, deletion and the upgrade of an
 * older table. The manager tests use WalletFixture: one builds a coin and its parent's spend by
 * hand and passes them straight to potentially_add_new_notification, while the other lets one
 * wallet make the bundle and feeds the resulting coin states to a second wallet.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "morv/util/sqlite.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/notification_puzzle.hpp"
#include "morv/wallet/state/notification_manager.hpp"
#include "morv/wallet/state/notification_store.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletDb;
using testing::WalletFixture;

// No config here sets a minimum, so the default applies. One accepted case pays exactly this
// amount and a refused one pays one less, which makes the limit inclusive.
constexpr std::uint64_t kAmount = kDefaultRequiredNotificationAmount;

// Keeps the order the store returned. The amounts in the paging test all differ, so each one
// identifies its notification.
std::vector<std::uint64_t> amounts_of(const std::vector<Notification>& notifications) {
  std::vector<std::uint64_t> out;
  for (const Notification& n : notifications) out.push_back(n.amount.value());
  return out;
}

TEST(NotificationStore, OrderPagingAndDeletion) {
  WalletDb db;
  auto store = db.run(NotificationStore::create(db.db()));
  // 2^63 sorts above the others only when amounts compare as 8-byte
  // big-endian blobs.
  const std::uint64_t big = std::uint64_t{1} << 63;
  const std::vector<std::uint64_t> amounts = {1, 300, big, 50, 4000};
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    // Index i gives id filled(i + 1) and height 10 + i, so filled(3) has amount 2^63 and height
    // 12, which the lookup by id below relies on.
    db.run(store->add_notification(Notification{filled(static_cast<std::uint8_t>(i + 1)), Bytes(3, 'm'),
                                                uint64(amounts[i]), uint32(10 + i)}));
  }
  using Page = std::vector<std::uint64_t>;
  struct Case {
    std::optional<std::uint32_t> start, end;
    Page expected;
  };
  // Rows come back by falling amount, and start and end are positions in that order with end left
  // out: {1, 3} skips 2^63 and gives 4000 and 300. An end past the last row is cut to what exists,
  // while an empty or reversed range, or a start beyond the last row, gives an empty page and no
  // error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {big, 4000, 300, 50, 1}},
      {2, std::nullopt, {300, 50, 1}},
      {std::nullopt, 2, {big, 4000}},
      {1, 3, {4000, 300}},
      {0, 100, {big, 4000, 300, 50, 1}},
      {3, 3, {}},
      {4, 2, {}},
      {7, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << (c.start ? std::to_string(*c.start) : "none") << ", end "
                                      << (c.end ? std::to_string(*c.end) : "none"));
    EXPECT_EQ(amounts_of(db.run(store->get_all_notifications(c.start, c.end))), c.expected);
  }
  // The result follows the amounts and not the order of the ids: filled(1) holds 1 and filled(5)
  // holds 4000, yet 4000 comes first. The unknown id filled(0x99) is left out without an error.
  EXPECT_EQ(amounts_of(db.run(store->get_notifications({filled(1), filled(5), filled(0x99)}))), (Page{4000, 1}));
  const std::vector<Notification> one = db.run(store->get_notifications({filled(3)}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].message, Bytes(3, 'm'));
  EXPECT_EQ(one[0].height, uint32(12));

  // Deleting keeps the ids: a deleted notification still "exists".
  db.run(store->delete_notifications({filled(2)}));
  EXPECT_EQ(amounts_of(db.run(store->get_all_notifications())), (Page{big, 4000, 50, 1}));
  db.run(store->delete_all_notifications());
  EXPECT_TRUE(db.run(store->get_all_notifications()).empty());
  for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_TRUE(db.run(store->notification_exists(filled(i))));
  EXPECT_FALSE(db.run(store->notification_exists(filled(6))));
}

TEST(NotificationStore, UpgradesAnOlderTable) {
  WalletDb db;
  // The older layout has no height column, so the upgraded row must read back with height 0, and
  // its index must be gone after opening. The amount is an 8-byte big-endian blob, so the trailing
  // 0x64 reads as 100.
  db.execute(
      "CREATE TABLE notifications(coin_id blob PRIMARY KEY, msg blob, amount blob);"
      "CREATE INDEX coin_id_index ON notifications(coin_id);"
      "INSERT INTO notifications VALUES(x'" + filled(7).to_string() + "', x'6869', x'0000000000000064');");
  auto store = db.run(NotificationStore::create(db.db()));
  const std::vector<Notification> kept = db.run(store->get_all_notifications());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].coin_id, filled(7));
  EXPECT_EQ(kept[0].amount, uint64(100));
  EXPECT_EQ(kept[0].height, uint32(0));
  EXPECT_TRUE(db.query("SELECT name FROM sqlite_master WHERE name='coin_id_index'").empty());
  // Opening again finds the column there already.
  db.reopen();
  EXPECT_NO_THROW(db.run(NotificationStore::create(db.db())));
}

// A notification coin created by a parent whose puzzle returns its
// solution, with the given memos, spent at `height`.
struct NotificationCoin {
  Coin parent;
  Coin coin;
  CoinSpend parent_spend;
  CoinState state;
};

// Works from the parent down, since the coin's id depends on the parent's id. The seed feeds the
// parent's own parent id, so different seeds give different coins even for the same target and
// amount. A given puzzle_hash replaces the hash that is otherwise derived from target and amount.
NotificationCoin notification_coin(std::uint8_t seed, const bytes32& target, std::uint64_t amount,
                                   std::vector<Bytes> memos, std::optional<bytes32> puzzle_hash = std::nullopt,
                                   bool spent = true) {
  vm::Allocator a;
  const Program anyone = Program::copy_of(a, vm::assemble(a, "1"));
  const Coin parent{filled(seed), bytes32(anyone.get_tree_hash()), uint64(amount)};
  const bytes32 ph = puzzle_hash.value_or(bytes32(puzzles::construct_notification(target, uint64(amount)).get_tree_hash()));
  const Coin coin{parent.name(), ph, uint64(amount)};
  std::vector<Program> memo_atoms;
  for (const Bytes& m : memos) memo_atoms.push_back(Program::atom(m));
  std::vector<Program> create{Program::integer(51), Program::atom(ph), Program::integer(amount)};
  if (!memo_atoms.empty()) create.push_back(Program::list(memo_atoms));
  // The puzzle 1 returns its solution unchanged, so the solution must itself be a list of
  // conditions, here with one entry: (51 ph amount (memos)). Without memos that entry has three
  // items, not an empty fourth.
  const Program solution = Program::list(std::vector<Program>{Program::list(create)});
  const CoinSpend spend{parent, SerializedProgram::from_program(anyone), SerializedProgram::from_program(solution)};
  // Creation and spend share one height, as for a coin made and spent in the same block.
  const std::uint32_t height = 20;
  return {parent, coin, spend,
          CoinState{coin, spent ? std::optional<uint32>(uint32(height)) : std::nullopt, uint32(height)}};
}

TEST(NotificationManager, WhatIsStored) {
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    std::string name;
    bool stored;
    bool enabled = true;
    std::uint64_t amount = kAmount;
    std::optional<std::vector<Bytes>> memos;  // none: [target, hello]
    bool ours = true;
    bool right_puzzle = true;
    bool spent = true;
  };
  // Each refused case changes one thing from the accepted default, so a failure points at a single
  // rule. The 10000 and 10001 byte messages mark the two sides of the length limit.
  const Case cases[] = {
      {.name = "a notification to us", .stored = true},
      {.name = "a 10000-byte message", .stored = true, .memos = std::vector<Bytes>{{}, Bytes(10000, 'x')}},
      {.name = "a 10001-byte message", .stored = false, .memos = std::vector<Bytes>{{}, Bytes(10001, 'x')}},
      {.name = "not spent", .stored = false, .spent = false},
      {.name = "notifications disabled", .stored = false, .enabled = false},
      {.name = "below the required amount", .stored = false, .amount = kAmount - 1},
      {.name = "no memos", .stored = false, .memos = std::vector<Bytes>{}},
      {.name = "a first memo that is no puzzle hash", .stored = false, .memos = std::vector<Bytes>{Bytes(31, 1), hello}},
      {.name = "three memos", .stored = false, .memos = std::vector<Bytes>{{}, hello, hello}},
      {.name = "only the target", .stored = false, .memos = std::vector<Bytes>{{}}},
      {.name = "to someone else", .stored = false, .ours = false},
      {.name = "another puzzle", .stored = false, .right_puzzle = false},
  };
  std::uint8_t seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YAML::Node config = testing::test_config();
    config["enable_notifications"] = c.enabled;
    // A fresh wallet for each case, so the row and callback counts below start from zero.
    WalletFixture w(1, config);
    std::vector<std::string> changes;
    w.wsm().set_callback([&](const std::string& change, const Json&) { changes.push_back(change); });
    const bytes32 target = c.ours ? w.puzzle_hash(3) : filled(0x77);
    std::vector<Bytes> memos = c.memos.value_or(std::vector<Bytes>{{}, hello});
    if (!memos.empty() && memos[0].empty()) memos[0] = target.to_bytes();  // {} stands for the target
    // The wrong puzzle is still a notification puzzle for the same target, but built for amount +
    // 1, so this case fails if the amount is left out of the puzzle check.
    const std::optional<bytes32> ph =
        c.right_puzzle ? std::nullopt
                       : std::optional<bytes32>(puzzles::construct_notification(target, uint64(c.amount + 1)).get_tree_hash());
    const NotificationCoin n = notification_coin(seed++, target, c.amount, memos, ph, c.spent);
    NotificationManager& manager = *w.wsm().notification_manager;
    EXPECT_EQ(w.run(manager.potentially_add_new_notification(n.state, n.parent_spend)), c.stored);
    const std::vector<Notification> stored = w.run(manager.notification_store().get_all_notifications());
    EXPECT_EQ(stored.size(), c.stored ? 1u : 0u);
    EXPECT_EQ(std::count(changes.begin(), changes.end(), "new_on_chain_notification"), c.stored ? 1 : 0);
    if (!c.stored) continue;
    EXPECT_EQ(stored[0], (Notification{n.coin.name(), memos[1], uint64(c.amount), uint32(20)}));
    // Known, and still known once deleted: never stored again.
    EXPECT_FALSE(w.run(manager.potentially_add_new_notification(n.state, n.parent_spend)));
    w.run(manager.notification_store().delete_notifications({n.coin.name()}));
    EXPECT_FALSE(w.run(manager.potentially_add_new_notification(n.state, n.parent_spend)));
    EXPECT_TRUE(w.run(manager.notification_store().get_all_notifications()).empty());
  }
}

// Wallet A notifies wallet B: A's bundle is valid as sent, and B, applying
// the coin states a full node would send it, stores the message and
// receives the amount.
TEST(NotificationManager, SendAndReceive) {
  WalletFixture a(1);
  WalletFixture b(2);
  a.receive(3 * kAmount, 5);
  const bytes32 target = b.puzzle_hash(0);
  const Bytes message = {'g', 'm'};
  // The manager wants the guard of the held lock, so a coroutine takes the lock first. The lambda
  // must outlive that coroutine because the captures live in it; it does, as the temporary lasts
  // to the end of this statement and run finishes the task before that.
  const TransactionRecord tx = a.run([&]() -> async::Task<TransactionRecord> {
    async::Mutex::Guard guard = co_await a.wsm().lock.lock();
    TransactionRecord record = co_await a.wsm().notification_manager->send_new_notification(
        guard, target, message, uint64(kAmount), uint64(7));
    co_return record;
  }());
  ASSERT_TRUE(tx.spend_bundle);
  const SpendBundle& bundle = *tx.spend_bundle;
  testing::expect_valid_bundle(bundle);
  EXPECT_EQ(tx.name, bundle.name());
  EXPECT_EQ(tx.fee_amount, uint64(7));
  // Nothing is stored or sent.
  EXPECT_FALSE(a.run(a.wsm().get_transaction(tx.name)));

  // The notification coin is the last spend; its parent the first.
  ASSERT_EQ(bundle.coin_spends.size(), 2u);
  const CoinSpend& funding = bundle.coin_spends[0];
  const CoinSpend& notification = bundle.coin_spends[1];
  EXPECT_EQ(notification.coin.parent_coin_info, funding.coin.name());
  EXPECT_EQ(notification.coin.amount, uint64(kAmount));
  EXPECT_EQ(compute_memos_for_spend(funding).at(notification.coin.name()),
            (std::vector<Bytes>{target.to_bytes(), message}));

  const std::uint32_t height = 30;
  b.node.add(CoinState{funding.coin, uint32(height), uint32(5)});
  // The message sits in the parent's spend, not in the notification coin. Without this entry the
  // fake node throws when asked for that spend.
  b.node.spends[funding.coin.name()] = funding;
  // Spending the notification coin pays its whole amount on to the target, so B also sees an
  // unspent coin whose parent is the notification coin.
  const Coin paid{notification.coin.name(), target, uint64(kAmount)};
  ASSERT_TRUE(b.apply({CoinState{notification.coin, uint32(height), uint32(height)},
                       CoinState{paid, std::nullopt, uint32(height)}}));
  const std::vector<Notification> received =
      b.run(b.wsm().notification_manager->notification_store().get_all_notifications());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (Notification{notification.coin.name(), message, uint64(kAmount), uint32(height)}));
  // The notification coin has the same amount but must not count as B's money, so the balance is
  // kAmount once, not twice.
  EXPECT_EQ(b.run(b.wsm().get_confirmed_balance_for_wallet(1, std::nullopt)), uint128(kAmount));
}

}  // namespace
}  // namespace morv::wallet
