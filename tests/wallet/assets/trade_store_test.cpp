/*
 * Exercises the trade store against a real wallet database, from the encoding of a single record
 * up to paging and the migration of old tables. Records come from one builder that derives their
 * contents from a small tag, so expected ids and coins can be worked out without reading them
 * back. Most tests write and read through the store's tasks, run to completion by the database
 * fixture, and then look at the tables with plain SQL to check that columns and coin rows agree
 * with the record. The migration tests reverse the order: they lay down old tables by hand first,
 * because creating the store is what migrates them.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/assets/trade_store.hpp"
#include "support/log_capture.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletDb;
using namespace trading;

// The tag alone decides the coin, so calling this again with the same tag gives a coin with the
// same name; the tests use that to look up or share a coin without keeping it.
Coin coin_of(std::uint8_t tag) { return Coin{filled(tag), filled(static_cast<std::uint8_t>(tag + 1)), uint64(tag)}; }

// A trade told apart by `tag`: its offer bytes, id and coins derive from it.
TradeRecord trade(std::uint8_t tag, TradeStatus status, bool mine = true, std::uint32_t confirmed = 0,
                  std::uint64_t created = 1000) {
  // Only a taken trade (mine is false) gets an accepted time and a taken offer, and the presence
  // of the taken offer decides which bytes offer_name() hashes. The second coin uses tag + 100,
  // which keeps it apart from other trades' coins while tags stay small: tag 1 gives coins 1 and
  // 101, tag 2 gives 2 and 102.
  TradeRecord r;
  r.confirmed_at_index = uint32(confirmed);
  if (!mine) r.accepted_at_time = uint64(created + 1);
  r.created_at_time = uint64(created);
  r.is_my_offer = mine;
  r.sent = uint32(0);
  r.offer = Bytes{tag, 0x01, 0x02};
  if (!mine) r.taken_offer = Bytes{tag, 0x03};
  r.coins_of_interest = {coin_of(tag), coin_of(static_cast<std::uint8_t>(tag + 100))};
  r.trade_id = filled(tag);
  r.status = uint32(static_cast<std::uint32_t>(status));
  return r;
}

// The database is declared before the store because the store's initializer uses it; members are
// also destroyed in reverse, so the store goes first.
struct TradeWorld {
  WalletDb db;
  std::unique_ptr<TradeStore> store = db.run(TradeStore::create(db.db()));

  // Passes the record's own offer name along, which is what the store compares when it refuses a
  // second trade for one offer.
  void add(const TradeRecord& r) { db.run(store->add_trade_record(r, r.offer_name())); }
  // Sorted because the callers compare sets of coins and the store's row order is not under test
  // here; the expected list must be sorted too.
  std::vector<bytes32> coins_with(std::vector<TradeStatus> statuses) {
    std::vector<bytes32> ids = db.run(store->get_coin_ids_of_interest_with_trade_statuses(std::move(statuses)));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Keeps the order the store returns, since the order is what the paging test checks.
  std::vector<bytes32> page(TradeQuery q) {
    std::vector<bytes32> ids;
    for (const TradeRecord& r : db.run(store->get_trades_between(q))) ids.push_back(r.trade_id);
    return ids;
  }
  // Counts lookup rows by plain SQL, so leftover rows show up even if the store's own queries
  // would not return them.
  std::int64_t coin_rows() { return static_cast<std::int64_t>(db.query("SELECT * FROM coin_of_interest_to_trade_record").size()); }
};

TEST(TradeRecord, EncodingStatusNamesAndOfferName) {
  // A taken trade has both optional fields filled, so the byte and JSON round trips cover them as
  // well.
  const TradeRecord taken = trade(7, TradeStatus::PENDING_CONFIRM, false);
  EXPECT_EQ(TradeRecord::from_bytes(taken.to_bytes()), taken);
  EXPECT_EQ(TradeRecord::from_json_dict(taken.to_json_dict()), taken);
  // The offer a trade is about: the taken one when there is one.
  EXPECT_EQ(taken.offer_name(), std_hash(ByteSpan(*taken.taken_offer)));
  const TradeRecord own = trade(8, TradeStatus::PENDING_ACCEPT);
  EXPECT_EQ(own.offer_name(), std_hash(ByteSpan(own.offer)));

  const std::vector<std::pair<TradeStatus, std::string>> names = {
      {TradeStatus::PENDING_ACCEPT, "PENDING_ACCEPT"}, {TradeStatus::PENDING_CONFIRM, "PENDING_CONFIRM"},
      {TradeStatus::PENDING_CANCEL, "PENDING_CANCEL"}, {TradeStatus::CANCELLED, "CANCELLED"},
      {TradeStatus::CONFIRMED, "CONFIRMED"},           {TradeStatus::FAILED, "FAILED"}};
  for (const auto& [status, name] : names) {
    EXPECT_EQ(trade_status_name(static_cast<std::uint32_t>(status)), name);
    EXPECT_EQ(trade_status_from_name(name), status);
    // Pending means a value below 3, so the numbering matters: inserting or reordering statuses
    // would change both this rule and the meaning of stored rows.
    EXPECT_EQ(trade_status_is_pending(static_cast<std::uint32_t>(status)), static_cast<std::uint32_t>(status) < 3);
  }
  // 6 is one past FAILED, which is stored as 5. An unknown number still gets a name, while an
  // unknown name throws, and names are case-sensitive.
  EXPECT_EQ(trade_status_name(6), "UNKNOWN");
  EXPECT_THROW(trade_status_from_name("pending_accept"), ValueError);
}

TEST(TradeStore, StoresReplacesAndRefusesASecondTradeForAnOffer) {
  TradeWorld w;
  TradeRecord a = trade(1, TradeStatus::PENDING_ACCEPT);
  w.add(a);
  EXPECT_EQ(w.db.run(w.store->get_trade_record(a.trade_id)), a);
  EXPECT_FALSE(w.db.run(w.store->get_trade_record(filled(0x99))).has_value());
  EXPECT_EQ(w.coin_rows(), 2);

  // The same trade again (a status change, fewer coins) replaces row and coin rows.
  a.status = uint32(static_cast<std::uint32_t>(TradeStatus::PENDING_CANCEL));
  // Dropping one of the two coins shows that the old coin rows are removed on replacement: the
  // count must fall from 2 to 1, where merely adding rows would leave the stale one behind.
  a.coins_of_interest.pop_back();
  w.add(a);
  EXPECT_EQ(w.db.run(w.store->get_trade_record(a.trade_id)), a);
  EXPECT_EQ(w.coin_rows(), 1);

  // Another trade id for the same offer (taking an offer twice) is refused
  // and writes nothing.
  TradeRecord again = trade(2, TradeStatus::PENDING_CONFIRM, false);
  try {
    // The second record has different offer bytes, so the first trade's offer name is passed
    // explicitly to create the clash.
    w.db.run(w.store->add_trade_record(again, a.offer_name()));
    FAIL() << "a second trade for one offer was stored";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Trade for this offer already exists.");
  }
  EXPECT_FALSE(w.db.run(w.store->get_trade_record(again.trade_id)).has_value());
  // Had the refused trade's two coins been written before the check, this would be 3.
  EXPECT_EQ(w.coin_rows(), 1);
  const TradeCounts counts = w.db.run(w.store->get_trades_count());
  EXPECT_EQ(counts.total, 1);
}

// A status change has to reach both the record that is read back and the separate columns, so both
// are checked after each kind of change.
TEST(TradeStore, StatusChangesMirrorTheRecord) {
  TradeWorld w;
  const TradeRecord taken = trade(3, TradeStatus::PENDING_CONFIRM, false);
  w.add(taken);
  w.db.run(w.store->set_status(taken.trade_id, TradeStatus::CONFIRMED, 77));
  const TradeRecord now = *w.db.run(w.store->get_trade_record(taken.trade_id));
  EXPECT_EQ(now.trade_status(), TradeStatus::CONFIRMED);
  EXPECT_EQ(now.confirmed_at_index, uint32(77));
  // A later change without an index keeps the height.
  w.db.run(w.store->set_status(taken.trade_id, TradeStatus::FAILED));
  EXPECT_EQ(w.db.run(w.store->get_trade_record(taken.trade_id))->confirmed_at_index, uint32(77));

  // The columns show the last change, FAILED (5), with the height 77 from the earlier one.
  // set_status is given no offer name, so the name column also shows that rewriting a row does not
  // lose it.
  const std::vector<SqlRow> rows =
      w.db.query("SELECT status, confirmed_at_index, is_my_offer, offer_name FROM trade_records");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_int(0), 5);
  EXPECT_EQ(rows[0].get_int(1), 77);
  EXPECT_EQ(rows[0].get_int(2), 0);
  // Without a given name, the taken offer's is kept.
  EXPECT_EQ(bytes32(rows[0].get_blob(3)), taken.offer_name());

  // An unknown trade id changes nothing.
  w.db.run(w.store->set_status(filled(0x42), TradeStatus::CANCELLED));
  EXPECT_EQ(w.db.run(w.store->get_trades_count()).total, 1);
}

TEST(TradeStore, CoinsOfInterestAndCounts) {
  TradeWorld w;
  // An empty table must count as 0, where a plain SQL SUM over no rows would give NULL.
  EXPECT_EQ(w.db.run(w.store->get_trades_count()).total, 0);
  EXPECT_EQ(w.db.run(w.store->get_trades_count()).my_offers, 0);
  const TradeRecord pending = trade(1, TradeStatus::PENDING_ACCEPT);
  const TradeRecord cancelling = trade(2, TradeStatus::PENDING_CANCEL);
  const TradeRecord cancelled = trade(3, TradeStatus::CANCELLED);
  const TradeRecord confirmed = trade(4, TradeStatus::CONFIRMED, false);
  for (const TradeRecord* r : {&pending, &cancelling, &cancelled, &confirmed}) w.add(*r);

  // Four coins are expected, 1, 101, 2 and 102, from the two pending trades. No trade here is
  // PENDING_CONFIRM, so asking for that status as well adds nothing.
  std::vector<bytes32> expected;
  for (const TradeRecord* r : {&pending, &cancelling}) {
    for (const Coin& c : r->coins_of_interest) expected.push_back(c.name());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(w.coins_with({TradeStatus::PENDING_ACCEPT, TradeStatus::PENDING_CONFIRM, TradeStatus::PENDING_CANCEL}),
            expected);
  // An empty status list selects nothing; it does not mean every status.
  EXPECT_TRUE(w.coins_with({}).empty());
  EXPECT_EQ(w.db.run(w.store->get_trade_record_with_status(TradeStatus::CANCELLED)),
            std::vector<TradeRecord>{cancelled});

  // A coin two trades list: both, in table order.
  TradeRecord sharing = trade(5, TradeStatus::PENDING_ACCEPT);
  // Coin 3 is the first coin of the cancelled trade, so two trades now list it.
  sharing.coins_of_interest.push_back(coin_of(3));
  w.add(sharing);
  const std::vector<TradeRecord> by_coin = w.db.run(w.store->get_trades_by_coin_id(coin_of(3).name()));
  ASSERT_EQ(by_coin.size(), 2u);
  EXPECT_EQ(by_coin[0].trade_id, cancelled.trade_id);
  EXPECT_EQ(by_coin[1].trade_id, sharing.trade_id);
  EXPECT_TRUE(w.db.run(w.store->get_trades_by_coin_id(filled(0x77))).empty());

  const TradeCounts counts = w.db.run(w.store->get_trades_count());
  // Trades 1, 2, 3 and 5 are own offers and 4 is a taken one.
  EXPECT_EQ(counts.total, 5);
  EXPECT_EQ(counts.my_offers, 4);
  EXPECT_EQ(counts.taken_offers, 1);
  EXPECT_EQ(w.db.run(w.store->get_all_trades()).size(), 5u);
}

// The records are chosen to force ties: 2 and 6 share height 20, and 1 and 3 share both height 0
// and creation time 500, so only the id can order them.
TEST(TradeStore, PagingSortsAndFilters) {
  TradeWorld w;
  // tag, status, mine, confirmed height, created time
  w.add(trade(1, TradeStatus::PENDING_ACCEPT, true, 0, 500));
  w.add(trade(2, TradeStatus::CONFIRMED, false, 20, 300));
  w.add(trade(3, TradeStatus::PENDING_CONFIRM, false, 0, 500));
  w.add(trade(4, TradeStatus::CANCELLED, true, 10, 900));
  w.add(trade(5, TradeStatus::PENDING_CANCEL, true, 0, 100));
  w.add(trade(6, TradeStatus::CONFIRMED, true, 20, 700));

  const auto ids = [](std::initializer_list<std::uint8_t> tags) {
    std::vector<bytes32> out;
    for (std::uint8_t t : tags) out.push_back(filled(t));
    return out;
  };
  struct Case {
    const char* what;
    TradeQuery query;
    std::vector<bytes32> expected;
  };
  // By height the full order is 2, 6 (20), 4 (10), then 1, 3, 5 (0). Relevance puts pending trades
  // first and compares creation time before height, so 4 (created 900, height 10) precedes 6 (700,
  // height 20). Reversing flips the whole order, ties included. A page is half open: start 1, end
  // 3 takes positions 1 and 2, which are 6 and 4. Unless completed trades are included, 4 and 6
  // are missing from the own offers.
  const std::vector<Case> cases = {
      {"default: pending only, height desc then id", {0, 10}, ids({1, 3, 5})},
      {"all by height", {.start = 0, .end = 10, .include_completed = true}, ids({2, 6, 4, 1, 3, 5})},
      {"all by height reversed",
       {.start = 0, .end = 10, .reverse = true, .include_completed = true},
       ids({5, 3, 1, 4, 6, 2})},
      {"relevance: pending first, newest first, then height, then id",
       {.start = 0, .end = 10, .sort_key = "RELEVANCE", .include_completed = true},
       ids({1, 3, 5, 4, 6, 2})},
      {"relevance reversed",
       {.start = 0, .end = 10, .sort_key = "RELEVANCE", .reverse = true, .include_completed = true},
       ids({2, 6, 4, 5, 3, 1})},
      {"a page", {.start = 1, .end = 3, .include_completed = true}, ids({6, 4})},
      {"past the end", {.start = 5, .end = 9, .include_completed = true}, ids({5})},
      {"empty page", {.start = 2, .end = 2, .include_completed = true}, ids({})},
      {"taken offers only", {.start = 0, .end = 10, .exclude_my_offers = true, .include_completed = true},
       ids({2, 3})},
      {"own offers only", {.start = 0, .end = 10, .exclude_taken_offers = true}, ids({1, 5})},
      {"excluding both", {.start = 0, .end = 10, .exclude_my_offers = true, .exclude_taken_offers = true}, ids({})},
  };
  for (const Case& c : cases) EXPECT_EQ(w.page(c.query), c.expected) << c.what;

  // Equal start and end is a valid empty page, so only a start beyond the end is refused. A sort
  // key has to match a known name and is echoed in the error.
  const std::vector<std::pair<TradeQuery, std::string>> refused = {
      {{.start = -1, .end = 3}, "start must be >= 0"},
      {{.start = 4, .end = 3}, "start must be less than or equal to end"},
      {{.start = 0, .end = 3, .sort_key = "trade_id; DROP TABLE trade_records"},
       "No known sort trade_id; DROP TABLE trade_records"},
  };
  for (const auto& [query, text] : refused) {
    try {
      w.page(query);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  // All six rows remain, so the refused sort key did not run as SQL.
  EXPECT_EQ(w.db.run(w.store->get_trades_count()).total, 6);
}

// Tables as databases from before the coin lookup table and the own-offer
// and offer-name columns held them.
void make_old_tables(WalletDb& db, const std::vector<TradeRecord>& records) {
  db.execute(
      "CREATE TABLE trade_records(trade_record blob, trade_id text PRIMARY KEY, status int, confirmed_at_index int, "
      "created_at_time bigint, sent int)");
  for (const TradeRecord& r : records) {
    // Whether an offer is the wallet's own, and which coins it lists, exist only inside the
    // encoded record here, so a migration has to decode each blob to fill the new column and
    // table. Height, time and sent are written as 0 whatever the record says.
    db.execute("INSERT INTO trade_records VALUES(x'" + to_hex(r.to_bytes()) + "', '" + r.trade_id.to_string() +
               "', " + std::to_string(r.status.value()) + ", 0, 0, 0)");
  }
}

TEST(TradeStore, MigratesOldTables) {
  WalletDb db;
  const TradeRecord own = trade(1, TradeStatus::PENDING_ACCEPT, true);
  const TradeRecord taken = trade(2, TradeStatus::CONFIRMED, false);
  make_old_tables(db, {own, taken});

  // Capture has to start before the store is created, since the migration logs during creation.
  morv::testing::LogCapture logs(LogLevel::INFO);
  auto store = db.run(TradeStore::create(db.db()));
  const auto logged = [&](const std::string& text) {
    return std::any_of(logs.messages().begin(), logs.messages().end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("Beginning migration of coin_of_interest_to_trade_record lookup table"));
  EXPECT_TRUE(logged("Beginning migration of is_my_offer property in trade_records"));

  const TradeCounts counts = db.run(store->get_trades_count());
  EXPECT_EQ(counts.my_offers, 1);
  EXPECT_EQ(counts.taken_offers, 1);
  // Two trades with two coins each give four rows; below, only the pending trade's two coins
  // match.
  EXPECT_EQ(db.query("SELECT * FROM coin_of_interest_to_trade_record").size(), 4u);
  EXPECT_EQ(db.run(store->get_coin_ids_of_interest_with_trade_statuses({TradeStatus::PENDING_ACCEPT})).size(), 2u);
  // The offer name column exists, empty for the old rows, with its index.
  EXPECT_EQ(db.query("SELECT * FROM trade_records WHERE offer_name IS NULL").size(), 2u);
  EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE type='index' AND name='trade_offer_name'").size(), 1u);

  // Opening again migrates nothing more.
  logs.clear();
  db.reopen();
  store = db.run(TradeStore::create(db.db()));
  // The shared prefix covers both migration messages, and the log was cleared before reopening, so
  // this sees only the second start.
  EXPECT_FALSE(logged("Beginning migration"));
  EXPECT_EQ(db.run(store->get_trades_count()).total, 2);
}

TEST(TradeStore, AFailedMigrationStopsTheStartAndKeepsTheOldTables) {
  WalletDb db;
  make_old_tables(db, {trade(1, TradeStatus::PENDING_ACCEPT)});
  // These two bytes do not decode as a trade record. The row sits beside a good one, so the
  // migration has valid work to undo when it fails.
  db.execute("INSERT INTO trade_records VALUES(x'00ff', 'bad', 0, 0, 0, 0)");

  morv::testing::LogCapture logs(LogLevel::ERROR);
  // The failure must reach the caller as well as the log; the exception type is left open.
  EXPECT_ANY_THROW(db.run(TradeStore::create(db.db())));
  EXPECT_TRUE(std::any_of(logs.messages().begin(), logs.messages().end(), [](const std::string& m) {
    return m.find("Failed to migrate coin_of_interest lookup table for trade_records") != std::string::npos;
  }));
  // Nothing of the attempt is kept: the old table has no new column.
  EXPECT_ANY_THROW(db.query("SELECT is_my_offer FROM trade_records"));
  // A query naming a missing table or column throws, which is how the absence of both is shown.
  EXPECT_ANY_THROW(db.query("SELECT * FROM coin_of_interest_to_trade_record"));
}

}  // namespace
}  // namespace morv::wallet
