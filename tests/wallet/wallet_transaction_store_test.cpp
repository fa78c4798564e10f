/*
 * Checks the wallet's transaction store against a real database and a hand-driven clock: how rows
 * are stored, how peer answers change a record, when unsent records are offered again, and how
 * lists, pages and rollbacks select rows. The helpers build records from a one-byte id and turn
 * results back into those ids, so an expectation reads as a short list in the expected order.
 * Resend state depends on both the clock and the number of earlier calls, so the order of steps
 * within a test matters.
 */
#include "morv/wallet/wallet_transaction_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/util/errors.hpp"
#include "support/log_capture.hpp"
#include "wallet/wallet_db_fixture.hpp"
#include "wallet/filled_hash.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletDb;

// By default the record is unconfirmed at height 0, with a destination shared by all records made
// here. Tests override just the fields they are about.
TransactionRecord tx(std::uint8_t id, std::uint32_t wallet_id = 1, std::uint32_t height = 0, bool confirmed = false,
                     std::uint64_t created = 100, TransactionType type = TransactionType::OUTGOING_TX) {
  TransactionRecord r;
  r.confirmed_at_height = uint32(height);
  r.created_at_time = uint64(created);
  r.to_puzzle_hash = filled(0x70);
  r.amount = uint64(10);
  r.fee_amount = uint64(1);
  r.confirmed = confirmed;
  r.wallet_id = uint32(wallet_id);
  r.type = uint32(enum_value(type));
  // The id fills the whole name, which lets ids() recover it from the first byte.
  r.name = filled(id);
  return r;
}

// Member order matters: the store's initializer uses both the clock and the database, so they must
// be declared before it, and they are destroyed after it.
struct Store {
  async::ManualClock clock{1'000'000};
  WalletDb db;
  std::unique_ptr<WalletTransactionStore> store = db.run(WalletTransactionStore::create(db.db(), clock));

  void add(const TransactionRecord& r) { db.run(store->add_transaction_record(r)); }
  // Dereferences the result unchecked, so the record must exist. Tests for a missing record ask
  // the store directly.
  TransactionRecord get(std::uint8_t id) { return *db.run(store->get_transaction_record(filled(id))); }
  std::vector<std::uint8_t> ids(const std::vector<TransactionRecord>& records) {
    std::vector<std::uint8_t> out;
    for (const TransactionRecord& r : records) out.push_back(r.name[0]);
    return out;
  }
  // Not a plain read: a call uses up one of the sends allowed for the records it returns, so an
  // extra call in a test shifts later results.
  std::vector<std::uint8_t> not_sent(bool include_accepted = false) {
    return ids(db.run(store->get_not_sent(include_accepted)));
  }
};

TEST(WalletTransactionStore, RowsAndRawIds) {
  Store s;
  TransactionRecord r = tx(1);
  r.trade_id = filled(0x99);
  r.spend_bundle = SpendBundle{};
  s.add(r);
  const std::vector<SqlRow> rows = s.db.query(
      "SELECT typeof(bundle_id), length(bundle_id), typeof(trade_id), hex(amount), to_puzzle_hash FROM "
      "transaction_record");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text(0), "blob");
  EXPECT_EQ(rows[0].get_int(1), 32);
  EXPECT_EQ(rows[0].get_text(2), "blob");
  // The amount 10 is stored as eight big-endian bytes. A plain integer column would give 3130
  // here, the hex of the text "10".
  EXPECT_EQ(rows[0].get_text(3), "000000000000000A");
  // Unlike the two ids above, the puzzle hash is kept as hex text.
  EXPECT_EQ(rows[0].get_text(4), filled(0x70).to_string());

  s.db.reopen();
  s.store = s.db.run(WalletTransactionStore::create(s.db.db(), s.clock));
  EXPECT_EQ(s.get(1), r);
  EXPECT_EQ(s.ids(s.db.run(s.store->get_transactions_by_trade_id(filled(0x99)))), std::vector<std::uint8_t>{1});
  EXPECT_FALSE(s.db.run(s.store->get_transaction_record(filled(2))));

  s.db.run(s.store->set_confirmed(filled(1), uint32(12)));
  EXPECT_TRUE(s.get(1).confirmed);
  EXPECT_EQ(s.get(1).confirmed_at_height, uint32(12));
  s.db.run(s.store->set_confirmed(filled(7), uint32(12)));  // missing: nothing
  s.db.run(s.store->delete_transaction_record(filled(1)));
  EXPECT_FALSE(s.db.run(s.store->get_transaction_record(filled(1))));
}

TEST(WalletTransactionStore, PeerAnswers) {
  Store s;
  s.add(tx(1));
  s.add(tx(2));
  // An unknown record is reported by a false result, not by an exception.
  EXPECT_FALSE(s.db.run(s.store->increment_sent(filled(9), "peer", MempoolInclusionStatus::SUCCESS, std::nullopt)));

  // The same peer twice: counted once, both answers kept.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(s.db.run(s.store->increment_sent(filled(1), "aa", MempoolInclusionStatus::PENDING, std::nullopt)));
  EXPECT_EQ(s.get(1).sent, uint32(1));
  EXPECT_EQ(s.get(1).sent_to.size(), 2u);
  EXPECT_EQ(s.get(1).sent_to[0], (SentTo{"aa", uint8(2), std::nullopt}));

  // Six refusals: given up, unless one was for a low fee.
  morv::testing::LogCapture logs(LogLevel::INFO);
  // The sixth answer is the low-fee one, so this record stays unconfirmed and can still be sent,
  // despite having as many refusals as it takes to give up.
  for (int i = 0; i < 6; ++i) {
    const Err error = i == 5 ? Err::INVALID_FEE_LOW_FEE : Err::DOUBLE_SPEND;
    s.db.run(s.store->increment_sent(filled(2), "p" + std::to_string(i), MempoolInclusionStatus::FAILED, error));
  }
  EXPECT_FALSE(s.get(2).confirmed);
  EXPECT_EQ(s.get(2).sent_to[5], (SentTo{"p5", uint8(3), std::string("INVALID_FEE_LOW_FEE")}));
  // These four join the two answers from "aa", making six entries from five different peers. That
  // is why sent ends at 1 + 4 = 5.
  for (int i = 0; i < 4; ++i)
    s.db.run(s.store->increment_sent(filled(1), "q" + std::to_string(i), MempoolInclusionStatus::FAILED,
                                     Err::DOUBLE_SPEND));
  const TransactionRecord failed = s.get(1);
  // Giving up is stored as confirmed at height 0, and is_failed() is what tells it apart from a
  // real confirmation.
  EXPECT_TRUE(failed.confirmed);
  EXPECT_EQ(failed.confirmed_at_height, uint32(0));
  EXPECT_TRUE(failed.is_failed());
  EXPECT_EQ(failed.sent, uint32(5));
  // Exactly one message, so the record with the low-fee answer logged nothing at this level.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Marking tx=" + filled(1).to_string() +
                                                      " as confirmed but failed, since it is not spendable due to "
                                                      "errors"});

  // A reorganised record starts over.
  s.db.run(s.store->tx_reorged(failed));
  const TransactionRecord reorged = s.get(1);
  EXPECT_FALSE(reorged.confirmed);
  EXPECT_EQ(reorged.sent, uint32(0));
  EXPECT_TRUE(reorged.sent_to.empty());
}

TEST(WalletTransactionStore, ResendWindows) {
  Store s;
  s.add(tx(1));
  s.add(tx(2, 1, 5, true));  // confirmed: never sent again
  // A window allows five sends without the clock moving; the sixth call returns nothing.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.not_sent(), std::vector<std::uint8_t>{1}) << i;
  EXPECT_TRUE(s.not_sent().empty());
  s.clock.advance(600);
  EXPECT_TRUE(s.not_sent().empty());  // the window lasts 600 s
  // At exactly 600 s the record is still held back; at 601 s a new window opens, and the call
  // below is its first send.
  s.clock.advance(1);
  EXPECT_EQ(s.not_sent(), std::vector<std::uint8_t>{1});

  // A new record has its own window.
  s.add(tx(3));
  EXPECT_EQ(s.not_sent(), (std::vector<std::uint8_t>{1, 3}));

  // Sending again to peers that took it: only refusals stay on record.
  TransactionRecord answered = tx(4);
  answered.sent = uint32(3);
  answered.sent_to = {{"a", uint8(1), std::nullopt}, {"b", uint8(3), std::string("DOUBLE_SPEND")},
                      {"c", uint8(2), std::nullopt}};
  s.add(answered);
  // With the two calls above, these three use up all five sends of record 1.
  for (int i = 0; i < 3; ++i) s.not_sent();
  // Asking for accepted ones too ignores the used-up window, so record 1 comes back as well.
  EXPECT_EQ(s.not_sent(true), (std::vector<std::uint8_t>{1, 3, 4}));
  // The count falls from 3 to 1, and the change is written to the database, not just to the
  // returned copy.
  EXPECT_EQ(s.get(4).sent, uint32(1));
  EXPECT_EQ(s.get(4).sent_to, (std::vector<SentTo>{{"b", uint8(3), std::string("DOUBLE_SPEND")}}));
  // ... and each starts a new window.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.not_sent(), (std::vector<std::uint8_t>{1, 3, 4})) << i;
  // The call with accepted ones counted as the first send, so four more fill the window.
  EXPECT_TRUE(s.not_sent().empty());

  // A rollback forgets the windows.
  s.db.run(s.store->rollback_to_block(100));
  EXPECT_EQ(s.not_sent(), (std::vector<std::uint8_t>{1, 3, 4}));
}

TEST(WalletTransactionStore, PagesSortsAndFilters) {
  Store s;
  // id, wallet, height, confirmed, created, type
  s.add(tx(1, 1, 5, true, 100, TransactionType::INCOMING_TX));
  s.add(tx(2, 1, 0, false, 300, TransactionType::OUTGOING_TX));
  s.add(tx(3, 1, 9, true, 200, TransactionType::INCOMING_CLAWBACK_SEND));
  s.add(tx(4, 1, 5, true, 400, TransactionType::OUTGOING_TX));
  // Lies in another wallet, so no page or count for wallet 1 may contain it.
  s.add(tx(5, 2, 7, true, 100, TransactionType::OUTGOING_TX));
  TransactionRecord elsewhere = tx(6, 1, 0, false, 500, TransactionType::OUTGOING_TX);
  elsewhere.to_puzzle_hash = filled(0x71);
  s.add(elsewhere);

  using Selection = WalletTransactionStore::Selection;
  using I = std::vector<std::uint8_t>;
  const auto page = [&](std::uint32_t start, std::uint32_t end, std::optional<std::string> key, bool reverse,
                        Selection selection) {
    return s.ids(s.db.run(s.store->get_transactions_between(1, start, end, key, reverse, selection)));
  };
  // Start is included and end is not: 1 to 3 of the height order 2, 6, 1, 4, 3 gives 6 and 1.
  // Relevance puts unconfirmed records first, newest first (6 at 500, 2 at 300), then confirmed
  // ones by falling height (3 at 9), ties by newest (4 before 1). Its reverse is an exact mirror,
  // whereas the reversed height order keeps ties in insertion order: 1 before 4, 2 before 6.
  struct Case {
    const char* name;
    std::uint32_t start, end;
    std::optional<std::string> key;
    bool reverse;
    Selection selection;
    I expected;
  } cases[] = {
      {"by height, ties by insertion", 0, 10, std::nullopt, false, {}, {2, 6, 1, 4, 3}},
      {"by height, descending", 0, 10, "CONFIRMED_AT_HEIGHT", true, {}, {3, 1, 4, 2, 6}},
      {"relevance", 0, 10, "RELEVANCE", false, {}, {6, 2, 3, 4, 1}},
      {"relevance, descending", 0, 10, "RELEVANCE", true, {}, {1, 4, 3, 2, 6}},
      {"a page", 1, 3, std::nullopt, false, {}, {6, 1}},
      {"an empty page", 3, 3, std::nullopt, false, {}, {}},
      {"confirmed only", 0, 10, std::nullopt, false, {.confirmed = true}, {1, 4, 3}},
      {"unconfirmed only", 0, 10, std::nullopt, false, {.confirmed = false}, {2, 6}},
      {"destination", 0, 10, std::nullopt, false, {.to_puzzle_hash = filled(0x71)}, {6}},
      {"types included", 0, 10, std::nullopt, false,
       {.type_filter = TransactionTypeFilter::include({uint8(0), uint8(7)})}, {1, 3}},
      {"types excluded", 0, 10, std::nullopt, false,
       {.type_filter = TransactionTypeFilter::exclude({uint8(1)})}, {1, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(page(c.start, c.end, c.key, c.reverse, c.selection), c.expected) << c.name;

  // Caught by hand because the message is checked too. A record field's name is not accepted as a
  // sort key.
  try {
    page(0, 10, "created_at_time", false, {});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "There is no known sort created_at_time");
  }

  EXPECT_EQ(s.db.run(s.store->get_transaction_count_for_wallet(1, {})), 5);
  // Records 2 and 6.
  EXPECT_EQ(s.db.run(s.store->get_transaction_count_for_wallet(1, {.confirmed = false})), 2);
  // The count does not look at the destination.
  EXPECT_EQ(s.db.run(s.store->get_transaction_count_for_wallet(1, {.to_puzzle_hash = filled(0x71)})), 5);
  EXPECT_EQ(s.db.run(s.store->get_transaction_count_for_wallet(
                1, {.type_filter = TransactionTypeFilter::include({uint8(1)})})),
            3);
}

TEST(WalletTransactionStore, ListsAndRollback) {
  Store s;
  s.add(tx(1, 1, 4, true, 100, TransactionType::COINBASE_REWARD));
  s.add(tx(2, 1, 5, true, 100, TransactionType::FEE_REWARD));
  s.add(tx(3, 1, 0, false, 100, TransactionType::FEE_REWARD));
  s.add(tx(4, 2, 6, true, 100, TransactionType::INCOMING_TX));
  s.add(tx(5, 2, 0, false, 100, TransactionType::OUTGOING_TX));
  using I = std::vector<std::uint8_t>;
  auto& db = s.db;
  auto& store = *s.store;
  // Record 3 is a reward too but is unconfirmed, so it is left out.
  EXPECT_EQ(s.ids(db.run(store.get_farming_rewards())), (I{1, 2}));
  EXPECT_EQ(s.ids(db.run(store.get_all_unconfirmed())), (I{3, 5}));
  EXPECT_EQ(s.ids(db.run(store.get_unconfirmed_for_wallet(2))), (I{5}));
  EXPECT_EQ(s.ids(db.run(store.get_all_transactions())), (I{1, 2, 3, 4, 5}));
  EXPECT_EQ(s.ids(db.run(store.get_all_transactions_for_wallet(1, std::nullopt))), (I{1, 2, 3}));
  EXPECT_EQ(s.ids(db.run(store.get_all_transactions_for_wallet(1, TransactionType::FEE_REWARD))), (I{2, 3}));
  // Strictly above: record 1 at height 4 is not returned, and the search covers both wallets.
  EXPECT_EQ(s.ids(db.run(store.get_transaction_above(4))), (I{2, 4}));

  // The given height itself survives: record 2 at 5 stays and record 4 at 6 goes. Unconfirmed
  // records hold height 0 and stay as well.
  db.run(store.rollback_to_block(5));
  EXPECT_EQ(s.ids(db.run(store.get_all_transactions())), (I{1, 2, 3, 5}));
  // Limited to the given wallet: record 3 goes, while record 5, unconfirmed in wallet 2, stays.
  db.run(store.delete_unconfirmed_transactions(1));
  EXPECT_EQ(s.ids(db.run(store.get_all_transactions())), (I{1, 2, 5}));
  // With -1 even height 0 lies above the limit, so the unconfirmed record 5 is removed too and the
  // table ends up empty.
  db.run(store.rollback_to_block(-1));
  EXPECT_TRUE(db.run(store.get_all_transactions()).empty());
}

}  // namespace
}  // namespace morv::wallet
