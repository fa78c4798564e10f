/*
 * Checks the wallet coin store on a real SQLite file: filtered and paged queries, cached total
 * counts, rollback, the upgrade of an old table, and lookups after reopening. Four of the tests
 * start from Filled, which stores five fixed coins in a known order. Query results are compared as
 * the names c1 to c5, so an expected list shows both the selection and the order. The last test
 * changes its rows step by step, so its later expectations depend on the earlier writes.
 */
#include "morv/wallet/wallet_coin_store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "morv/util/errors.hpp"
#include "wallet/wallet_db_fixture.hpp"
#include "wallet/filled_hash.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletDb;

// The first value that a signed 64-bit integer, the integer type of SQLite, cannot hold. A coin of
// this amount shows whether amounts are stored and compared as unsigned numbers.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// The spent flag follows from the spent height: 0 means unspent. Tests that need the two to
// disagree must change the record afterwards.
WalletCoinRecord record(std::uint8_t parent, std::uint8_t ph, std::uint64_t amount, std::uint32_t confirmed,
                        std::uint32_t spent, std::uint32_t wallet_id, WalletType type = WalletType::STANDARD_WALLET,
                        CoinType coin_type = CoinType::NORMAL) {
  WalletCoinRecord r;
  r.coin = Coin{filled(parent), filled(ph), uint64(amount)};
  r.confirmed_block_height = uint32(confirmed);
  r.spent_block_height = uint32(spent);
  r.spent = spent != 0;
  r.wallet_type = type;
  r.wallet_id = uint32(wallet_id);
  r.coin_type = coin_type;
  return r;
}

// Five coins, stored in this order:
//   c1 wallet 1, amount 10,    confirmed 1, unspent,    puzzle hash A, parent P1
//   c2 wallet 1, amount 2^63,  confirmed 3, spent at 5, puzzle hash B, parent P1
//   c3 wallet 2, amount 1000,  confirmed 2, spent at 4, puzzle hash A, parent P2 (token wallet)
//   c4 wallet 2, amount 10,    confirmed 2, unspent,    puzzle hash C, parent P2 (token wallet, clawback)
//   c5 wallet 1, amount 7,     confirmed 4, unspent,    puzzle hash B, parent P3
std::vector<WalletCoinRecord> five_coins() {
  // Built apart from the others because it also carries metadata. The 72 bytes are filler that the
  // store has to hand back unchanged; nothing here parses them.
  WalletCoinRecord c4 = record(0xb2, 0xac, 10, 2, 0, 2, WalletType::TUXA, CoinType::CLAWBACK);
  c4.metadata = VersionedBlob{uint16(1), Bytes(72, 1)};
  return {record(0xb1, 0xaa, 10, 1, 0, 1), record(0xb1, 0xab, kTwoTo63, 3, 5, 1),
          record(0xb2, 0xaa, 1000, 2, 4, 2, WalletType::TUXA), c4, record(0xb3, 0xab, 7, 4, 0, 1)};
}

// A database, a store on it and the five coins already added. The store is declared after the
// database, so it is destroyed first, while the database still exists. Insertion follows the order
// of the list, which decides ties between coins of equal height.
struct Filled {
  WalletDb db;
  std::unique_ptr<WalletCoinStore> store;
  std::vector<WalletCoinRecord> coins = five_coins();
  Filled() {
    store = db.run(WalletCoinStore::create(db.db()));
    for (const WalletCoinRecord& c : coins) db.run(store->add_coin_record(c));
  }
  // Runs the query and names its records in the order they come back. Whole records are compared,
  // not just coin ids, so a record that lost or changed a field on its way through the table gets
  // no name and the expected list no longer matches.
  std::vector<std::string> names(const GetCoinRecords& q) {
    std::vector<std::string> out;
    for (const WalletCoinRecord& r : db.run(store->get_coin_records(q)).records) {
      for (std::size_t i = 0; i < coins.size(); ++i) {
        if (coins[i] == r) out.push_back("c" + std::to_string(i + 1));
      }
    }
    return out;
  }
};

TEST(WalletCoinStore, QueryFiltersOrdersAndPages) {
  Filled f;
  const auto& c = f.coins;
  using N = std::vector<std::string>;
  // Starts from a default query and applies one edit, so a table row shows only the criteria it is
  // about.
  const auto q = [](auto&& edit) {
    GetCoinRecords query;
    edit(query);
    return query;
  };
  // The confirmed heights are c1 1, c3 and c4 2, c2 3 and c5 4, which gives the default order c1
  // c3 c4 c2 c5. By spent height the unspent coins count as 0 and come first: c1, c4, c5, then c3
  // at 4 and c2 at 5. An empty include list matches nothing, while an empty exclude list drops
  // nothing.
  struct Case {
    const char* name;
    GetCoinRecords query;
    N expected;
  } cases[] = {
      {"everything by confirmed height, then insertion", {}, {"c1", "c3", "c4", "c2", "c5"}},
      {"reversed: ties keep insertion order", q([](auto& x) { x.reverse = true; }), {"c5", "c2", "c3", "c4", "c1"}},
      {"by spent height", q([](auto& x) { x.order = uint8(2); }), {"c1", "c4", "c5", "c3", "c2"}},
      {"wallet id", q([](auto& x) { x.wallet_id = uint32(2); }), {"c3", "c4"}},
      {"wallet type", q([](auto& x) { x.wallet_type = uint8(6); }), {"c3", "c4"}},
      {"coin type", q([](auto& x) { x.coin_type = uint8(1); }), {"c4"}},
      {"coin ids included", q([&](auto& x) { x.coin_id_filter = HashFilter::include({c[4].name(), c[1].name()}); }),
       {"c2", "c5"}},
      {"no coin ids included", q([](auto& x) { x.coin_id_filter = HashFilter::include({}); }), {}},
      {"no coin ids excluded", q([](auto& x) { x.coin_id_filter = HashFilter::exclude({}); }),
       {"c1", "c3", "c4", "c2", "c5"}},
      {"coin id excluded", q([&](auto& x) { x.coin_id_filter = HashFilter::exclude({c[0].name()}); }),
       {"c3", "c4", "c2", "c5"}},
      {"puzzle hash included", q([](auto& x) { x.puzzle_hash_filter = HashFilter::include({filled(0xaa)}); }),
       {"c1", "c3"}},
      {"puzzle hash excluded", q([](auto& x) { x.puzzle_hash_filter = HashFilter::exclude({filled(0xaa)}); }),
       {"c4", "c2", "c5"}},
      {"parent included", q([](auto& x) { x.parent_coin_id_filter = HashFilter::include({filled(0xb2)}); }),
       {"c3", "c4"}},
      {"parent excluded", q([](auto& x) { x.parent_coin_id_filter = HashFilter::exclude({filled(0xb2)}); }),
       {"c1", "c2", "c5"}},
      {"amount included", q([](auto& x) { x.amount_filter = AmountFilter::include({uint64(10)}); }), {"c1", "c4"}},
      {"amounts excluded", q([](auto& x) { x.amount_filter = AmountFilter::exclude({uint64(10), uint64(7)}); }),
       {"c3", "c2"}},
      {"2^63 lies above 1000", q([](auto& x) { x.amount_range = UInt64Range{uint64(1001), uint64(kTwoTo63)}; }),
       {"c2"}},
      {"amount range", q([](auto& x) { x.amount_range = UInt64Range{uint64(8), uint64(1000)}; }), {"c1", "c3", "c4"}},
      {"full amount range", q([](auto& x) { x.amount_range = UInt64Range{}; }), {"c1", "c3", "c4", "c2", "c5"}},
      {"confirmed range", q([](auto& x) { x.confirmed_range = UInt32Range{uint32(2), uint32(3)}; }),
       {"c3", "c4", "c2"}},
      {"full confirmed range", q([](auto& x) { x.confirmed_range = UInt32Range{}; }),
       {"c1", "c3", "c4", "c2", "c5"}},
      {"spent range", q([](auto& x) { x.spent_range = UInt32Range{uint32(1), uint32(10)}; }), {"c3", "c2"}},
      {"first page", q([](auto& x) { x.limit = uint32(2); }), {"c1", "c3"}},
      {"second page", q([](auto& x) {
         // The full order c1 c3 c4 c2 c5 is cut after sorting: skipping 2 and taking 2 leaves c4
         // and c2.
         x.offset = uint32(2);
         x.limit = uint32(2);
       }),
       {"c4", "c2"}},
      {"offset alone", q([](auto& x) { x.offset = uint32(4); }), {"c5"}},
      {"criteria together", q([](auto& x) {
         // Criteria must all hold. Wallet 1 has c1, c2 and c5, and the lower bound of 8 then drops
         // c5 with its amount of 7.
         x.wallet_id = uint32(1);
         x.amount_range = UInt64Range{uint64(8), uint64(std::numeric_limits<std::uint64_t>::max())};
       }),
       {"c1", "c2"}},
  };
  for (const Case& k : cases) EXPECT_EQ(f.names(k.query), k.expected) << k.name;

  // The total count ignores paging: it is 5 although the page holds only c3 and c4. The map by
  // coin id covers just the page.
  GetCoinRecords paged;
  paged.offset = uint32(1);
  paged.limit = uint32(2);
  paged.include_total_count = true;
  const GetCoinRecordsResult result = f.db.run(f.store->get_coin_records(paged));
  EXPECT_EQ(result.total_count, uint32(5));
  ASSERT_EQ(result.coin_id_to_record.size(), 2u);
  EXPECT_EQ(result.coin_id_to_record.at(c[2].name()), c[2]);
  // Without include_total_count the count is left empty rather than set to 0.
  EXPECT_FALSE(f.db.run(f.store->get_coin_records(GetCoinRecords{})).total_count);
}

TEST(WalletCoinStore, QueriesOverTheVariableLimitAreRefused) {
  Filled f;
  GetCoinRecords query;
  // One hash more than SQLite allows bound variables in a statement. The hashes are all equal, so
  // it is the number of entries that counts, not the number of distinct ones.
  query.coin_id_filter = HashFilter::include(std::vector<bytes32>(SQLITE_MAX_VARIABLE_NUMBER + 1));
  // Caught by hand instead of with EXPECT_THROW, because the message must also name the limit.
  try {
    f.db.run(f.store->get_coin_records(query));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(SQLITE_MAX_VARIABLE_NUMBER)), std::string::npos) << e.what();
  }
  // 3 is no known order. The oversized filter is removed first, so this error can only come from
  // the order.
  query.order = uint8(3);
  query.coin_id_filter.reset();
  EXPECT_THROW(f.db.run(f.store->get_coin_records(query)), ValueError);
}

TEST(WalletCoinStore, TotalCountsAreCachedPerQueryUntilAWrite) {
  Filled f;
  // Asks for the count of one wallet. Dereferencing the count is fine here because the query
  // requests it.
  const auto count = [&](std::uint32_t wallet_id) {
    GetCoinRecords q;
    q.wallet_id = uint32(wallet_id);
    q.include_total_count = true;
    return f.db.run(f.store->get_coin_records(q)).total_count->value();
  };
  // The same conditions with other values are another count.
  EXPECT_EQ(count(1), 3u);
  EXPECT_EQ(count(2), 2u);
  // A row written behind the store's back is not seen: the counts are cached.
  f.db.execute(
      "INSERT INTO coin_record SELECT '" + std::string(64, 'f') +
      "', confirmed_height, spent_height, spent, coinbase, puzzle_hash, coin_parent, amount, wallet_type, wallet_id, "
      "coin_type, metadata FROM coin_record WHERE wallet_id=1 LIMIT 1");
  // The copied row makes four rows for wallet 1 in the table, so an answer of 3 can only come from
  // the cache.
  EXPECT_EQ(count(1), 3u);
  // Any write of the store empties the cache.
  f.db.run(f.store->set_spent(f.coins[0].name(), uint32(9)));
  // Marking c1 spent does not change how many coins wallet 1 has. The step from 3 to 4 is the
  // inserted row, seen now that the count is made afresh.
  EXPECT_EQ(count(1), 4u);
  EXPECT_EQ(count(2), 2u);
}

// Rolling back to a height deletes coins confirmed above it and makes coins spent above it unspent
// again. At 4, z (confirmed 5) goes, x (spent 5) becomes unspent and y (confirmed 4) stays: the
// height itself is kept.
TEST(WalletCoinStore, RollbackDeletesAndUnspends) {
  // x confirmed 3 and spent 5, y confirmed 4, z confirmed 5.
  const WalletCoinRecord x = record(1, 1, 1, 3, 5, 1), y = record(2, 2, 2, 4, 0, 1), z = record(3, 3, 3, 5, 0, 1);
  // Undoing a spend must reset both the flag and the height, since the store refuses records in
  // which they disagree.
  WalletCoinRecord x_unspent = x;
  x_unspent.spent = false;
  x_unspent.spent_block_height = uint32(0);
  struct Case {
    // Signed, so that -1 can stand below height 0 and remove everything.
    std::int64_t height;
    std::vector<WalletCoinRecord> left;
  } cases[] = {
      {5, {x, y, z}},
      {4, {x_unspent, y}},
      {3, {x_unspent}},
      {2, {}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh database, because a rollback cannot be undone for the next one.
    WalletDb db;
    auto store = db.run(WalletCoinStore::create(db.db()));
    for (const WalletCoinRecord& r : {x, y, z}) db.run(store->add_coin_record(r));
    db.run(store->rollback_to_block(c.height));
    GetCoinRecords all;
    all.include_total_count = true;
    const GetCoinRecordsResult left = db.run(store->get_coin_records(all));
    EXPECT_EQ(left.records, c.left) << c.height;
    EXPECT_EQ(left.total_count, uint32(c.left.size())) << c.height;
  }
}

// The old table lacks the coin_type and metadata columns. Creating a store on it must add them and
// keep the existing row, whose amount blob ends in 0x64, that is 100.
TEST(WalletCoinStore, TableMadeBeforeCoinKindsIsUpgraded) {
  WalletDb db;
  db.execute(
      "CREATE TABLE coin_record(coin_name text PRIMARY KEY, confirmed_height bigint, spent_height bigint, spent int, "
      "coinbase int, puzzle_hash text, coin_parent text, amount blob, wallet_type int, wallet_id int);"
      "INSERT INTO coin_record VALUES('" + std::string(64, 'a') + "', 7, 0, 0, 1, '" + std::string(64, 'b') + "', '" +
      std::string(64, 'c') + "', x'0000000000000064', 0, 1);");
  auto store = db.run(WalletCoinStore::create(db.db()));
  const std::vector<WalletCoinRecord> all = db.run(store->get_all_unspent_coins());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].coin.amount, uint64(100));
  EXPECT_EQ(all[0].coin.parent_coin_info.to_string(), std::string(64, 'c'));
  EXPECT_TRUE(all[0].coinbase);
  // An old row has no kind of its own, so it reads back as a normal coin without metadata.
  EXPECT_EQ(all[0].coin_type, CoinType::NORMAL);
  EXPECT_FALSE(all[0].metadata);
  EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE name='coin_record_coin_type'").size(), 1u);
  // Opening the upgraded table again changes nothing.
  auto again = db.run(WalletCoinStore::create(db.db()));
  EXPECT_EQ(db.run(again->get_all_unspent_coins()), all);
  // The exact list shows that the two new columns come after the old ones and that opening the
  // table a second time did not add them again.
  std::vector<std::string> columns;
  for (const SqlRow& row : db.query("PRAGMA table_info(coin_record)")) columns.push_back(row.get_text("name"));
  EXPECT_EQ(columns, (std::vector<std::string>{"coin_name", "confirmed_height", "spent_height", "spent", "coinbase",
                                               "puzzle_hash", "coin_parent", "amount", "wallet_type", "wallet_id",
                                               "coin_type", "metadata"}));
}

TEST(WalletCoinStore, LookupsAndWritesSurviveReopening) {
  Filled f;
  const auto& c = f.coins;
  auto& db = f.db;
  // Amounts are 8-byte big-endian blobs; hashes lowercase hex.
  const std::vector<SqlRow> rows =
      db.query("SELECT hex(amount), puzzle_hash FROM coin_record WHERE coin_name='" + c[1].name().to_string() + "'");
  // 2^63 is the byte 80 followed by seven zero bytes. SQLite compares blobs byte by byte, so
  // big-endian values of equal width sort in numeric order, also above the signed range.
  EXPECT_EQ(rows.at(0).get_text(0), "8000000000000000");
  EXPECT_EQ(rows.at(0).get_text(1), filled(0xab).to_string());

  // A record may be kept under another name than its coin id.
  const WalletCoinRecord extra = record(9, 9, 1, 1, 0, 1);
  db.run(f.store->add_coin_record(extra, filled(0xee)));
  EXPECT_EQ(db.run(f.store->get_coin_record(filled(0xee))), extra);
  // The record is found only under the name it was stored with, not under its own coin id.
  EXPECT_FALSE(db.run(f.store->get_coin_record(extra.name())));
  db.run(f.store->delete_coin_record(filled(0xee)));
  // A spent height of 4 with the flag off contradicts itself, and the store refuses to write it.
  WalletCoinRecord bad = record(9, 9, 1, 1, 4, 1);
  bad.spent = false;
  EXPECT_THROW(db.run(f.store->add_coin_record(bad)), std::logic_error);

  db.run(f.store->set_spent(c[4].name(), uint32(8)));
  db.run(f.store->delete_coin_record(c[0].name()));
  // Reopening destroys the database object that the old store was made on, so the store has to be
  // replaced before it is used again. The reference to it is bound only after that.
  db.reopen();
  f.store = db.run(WalletCoinStore::create(db.db()));
  auto& store = *f.store;

  EXPECT_FALSE(db.run(store.get_coin_record(c[0].name())));
  const auto c5 = db.run(store.get_coin_record(c[4].name()));
  ASSERT_TRUE(c5);
  EXPECT_TRUE(c5->spent);
  EXPECT_EQ(c5->spent_block_height, uint32(8));
  EXPECT_EQ(db.run(store.get_coin_record(c[3].name())), c[3]);  // metadata and kind kept

  // What remains is c2, c3 and c5, all spent by now, and c4, the one unspent coin, which is a
  // clawback.
  EXPECT_EQ(db.run(store.get_unspent_coins_for_wallet(2, CoinType::CLAWBACK)), std::vector<WalletCoinRecord>{c[3]});
  EXPECT_TRUE(db.run(store.get_unspent_coins_for_wallet(1)).empty());
  // Empty although c4 is unspent: without a kind argument the lookup covers normal coins only.
  EXPECT_TRUE(db.run(store.get_all_unspent_coins()).empty());
  // The bound is exclusive: c4's amount of 10 counts below 11 but not below 10.
  EXPECT_EQ(db.run(store.count_small_unspent(uint64(11), CoinType::CLAWBACK)), 1);
  EXPECT_EQ(db.run(store.count_small_unspent(uint64(10), CoinType::CLAWBACK)), 0);
  // c1 had this puzzle hash too, but it was deleted before reopening.
  EXPECT_EQ(db.run(store.get_coin_records_by_puzzle_hash(filled(0xaa))), std::vector<WalletCoinRecord>{c[2]});
  EXPECT_EQ(db.run(store.get_coin_records_by_parent_id(filled(0xb2))), (std::vector<WalletCoinRecord>{c[2], c[3]}));
  // c1, confirmed at 1, is gone, so the lowest height left is the 2 of c3 and c4.
  EXPECT_EQ(db.run(store.get_first_coin_height()), uint32(2));

  // Positions of a wallet's coins of one kind.
  EXPECT_EQ(db.run(store.get_coin_records_between(2, 0, 5)), std::vector<WalletCoinRecord>{c[2]});
  // In reverse, wallet 1 lists c5 (confirmed 4) and then c2 (confirmed 3). Only the name is
  // compared here, because c5 was marked spent above and no longer equals the original record.
  EXPECT_EQ(db.run(store.get_coin_records_between(1, 0, 1, true)).at(0).name(), c[4].name());
  EXPECT_EQ(db.run(store.get_coin_records_between(1, 1, 2, true)).at(0), c[1]);
  // An empty range, and below one whose start lies past its end, give no coins and no error.
  EXPECT_TRUE(db.run(store.get_coin_records_between(1, 2, 2)).empty());
  EXPECT_TRUE(db.run(store.get_coin_records_between(1, 3, 1)).empty());

  // Deleting a wallet removes its coins of both kinds: c3 and c4 shared this parent.
  db.run(store.delete_wallet(2));
  EXPECT_TRUE(db.run(store.get_coin_records_by_parent_id(filled(0xb2))).empty());
  db.run(store.rollback_to_block(-1));
  // With no rows left there is no first height, which is not the same as height 0.
  EXPECT_FALSE(db.run(store.get_first_coin_height()));
}

}  // namespace
}  // namespace morv::wallet
