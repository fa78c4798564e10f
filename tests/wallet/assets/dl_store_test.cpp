/*
 * Tests the SQLite store for data-layer singletons, launchers and mirrors, using a real database
 * file. Singleton records are made by generation_of, which derives id, height and timestamp from
 * the launcher and generation, so a test can build the same record again to look it up. StoreWorld
 * owns the database and the store, and its history helper reduces query results to generation
 * numbers. Some tests also read the tables with plain SQL, which fixes the stored byte layout as
 * well as what the methods return.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/util/errors.hpp"
#include "morv/wallet/assets/dl_store.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletDb;

// Generation `generation` of the store `launcher`.
SingletonRecord generation_of(std::uint8_t launcher, std::uint32_t generation, bool confirmed = true,
                              std::uint8_t root = 0x70) {
  // The id byte is launcher + 0x10 + generation: launcher 1 at generation 2 gives 0x13. The root
  // plays no part in it, so the same generation with another root has the same coin id. Launcher 2
  // at generation 1 would also give 0x13, so records of two stores held together need numbers that
  // do not meet.
  SingletonRecord r;
  r.coin_id = filled(static_cast<std::uint8_t>(launcher + 0x10 + generation));
  r.launcher_id = filled(launcher);
  r.root = filled(root);
  r.inner_puzzle_hash = filled(0x60);
  r.confirmed = confirmed;
  // Confirmed records get height 100 + generation; unconfirmed ones have height and timestamp 0.
  r.confirmed_at_height = uint32(confirmed ? 100 + generation : 0);
  r.lineage_proof = LineageProof{filled(0x50), filled(0x51), uint64(1)};
  r.generation = uint32(generation);
  r.timestamp = uint64(confirmed ? 1000 + generation : 0);
  return r;
}

std::vector<std::uint32_t> generations(const std::vector<SingletonRecord>& records) {
  std::vector<std::uint32_t> out;
  for (const SingletonRecord& r : records) out.push_back(r.generation.value());
  return out;
}

// The database is declared before the store because the store's initializer uses it; it is also
// destroyed after the store.
struct StoreWorld {
  WalletDb db;
  std::unique_ptr<DataLayerStore> store = db.run(DataLayerStore::create(db.db()));

  void add(const SingletonRecord& r) { db.run(store->add_singleton_record(r)); }
  // Queries launcher 1 in all cases, so records of other launchers must not appear in the result.
  std::vector<std::uint32_t> history(std::optional<std::uint32_t> min, std::optional<std::uint32_t> max,
                                     std::optional<std::uint32_t> count) {
    return generations(db.run(store->get_all_singletons_for_launcher(filled(1), min, max, count)));
  }
};

TEST(DataLayerStore, TablesAndIndexesOnTheFile) {
  StoreWorld w;
  std::vector<std::string> names;
  // Names starting with sqlite_ are left out because SQLite makes those itself, for example for
  // primary keys.
  for (const SqlRow& row : w.db.query("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name")) {
    names.push_back(row.get_text(0));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"launchers", "mirrors", "mirrors_launcher_id_index", "singleton_records",
                                             "singleton_records_confirmed_at_height_index",
                                             "singleton_records_generation_index",
                                             "singleton_records_launcher_id_index", "singleton_records_root_index"}));
  // Opening again over the same file keeps what is there.
  w.add(generation_of(1, 0));
  // Creating a store over the reopened file meets tables that already exist, so the setup must
  // accept them and leave their rows alone. The old w.store is not used after this.
  w.db.reopen();
  const auto again = w.db.run(DataLayerStore::create(w.db.db()));
  EXPECT_EQ(w.db.run(again->get_singleton_record(generation_of(1, 0).coin_id)), generation_of(1, 0));
}

TEST(DataLayerStore, GenerationBoundsAndOrder) {
  StoreWorld w;
  // Added out of order, so the descending results below come from the query and not from
  // insertion. Generation 6 is the unconfirmed one.
  for (std::uint32_t g : {3u, 0u, 5u, 1u, 4u, 2u, 6u}) w.add(generation_of(1, g, g < 6));
  w.add(generation_of(2, 9));  // another store

  struct Case {
    std::optional<std::uint32_t> min, max, count;
    std::vector<std::uint32_t> expected;
  };
  // Both bounds are inclusive, and the count cuts the list after sorting: 3 to 5 with a count of 2
  // gives 5 and 4. A count of 0 means no records, while a missing count means no limit.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {6, 5, 4, 3, 2, 1, 0}},
      {3, 5, std::nullopt, {5, 4, 3}},
      {3, 5, 2, {5, 4}},
      {std::nullopt, 1, std::nullopt, {1, 0}},
      {5, std::nullopt, std::nullopt, {6, 5}},
      {7, std::nullopt, std::nullopt, {}},
      {std::nullopt, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(w.history(c.min, c.max, c.count), c.expected);

  // With false the pending generation 6 counts as latest; with true the answer is 5, the highest
  // confirmed one.
  EXPECT_EQ(w.db.run(w.store->get_latest_singleton(filled(1), false))->generation, uint32(6));
  EXPECT_EQ(w.db.run(w.store->get_latest_singleton(filled(1), true))->generation, uint32(5));
  EXPECT_FALSE(w.db.run(w.store->get_latest_singleton(filled(3), false)));
  EXPECT_EQ(generations(w.db.run(w.store->get_unconfirmed_singletons(filled(1)))), std::vector<std::uint32_t>{6});

  // By root, highest generation first.
  w.add(generation_of(1, 2, true, 0x71));
  // Generations 2 and 4 already exist with the same coin ids, so these adds replace their rows and
  // give them the new root.
  w.add(generation_of(1, 4, true, 0x71));
  EXPECT_EQ(generations(w.db.run(w.store->get_singletons_by_root(filled(1), filled(0x71)))),
            (std::vector<std::uint32_t>{4, 2}));
  // The launcher limits the search too: the root exists, but under another store.
  EXPECT_TRUE(w.db.run(w.store->get_singletons_by_root(filled(2), filled(0x71))).empty());
}

TEST(DataLayerStore, ConfirmingDeletingAndRollingBack) {
  StoreWorld w;
  const SingletonRecord pending = generation_of(1, 1, false);
  w.add(generation_of(1, 0));
  w.add(pending);

  // Confirming updates the pending row in place, setting the flag, the height and the timestamp
  // together.
  w.db.run(w.store->set_confirmed(pending.coin_id, 200, 5000));
  SingletonRecord confirmed = *w.db.run(w.store->get_singleton_record(pending.coin_id));
  EXPECT_TRUE(confirmed.confirmed);
  EXPECT_EQ(confirmed.confirmed_at_height, uint32(200));
  EXPECT_EQ(confirmed.timestamp, uint64(5000));
  // The same height again keeps the timestamp; another height moves both.
  w.db.run(w.store->set_confirmed(pending.coin_id, 200, 6000));
  EXPECT_EQ(w.db.run(w.store->get_singleton_record(pending.coin_id))->timestamp, uint64(5000));
  w.db.run(w.store->set_confirmed(pending.coin_id, 201, 6000));
  EXPECT_EQ(w.db.run(w.store->get_singleton_record(pending.coin_id))->timestamp, uint64(6000));
  // An unknown coin id is neither an error nor a reason to create a row.
  w.db.run(w.store->set_confirmed(filled(0x99), 1, 1));  // missing: nothing
  EXPECT_FALSE(w.db.run(w.store->get_singleton_record(filled(0x99))));

  // A rollback below 201 drops that generation, keeps the older one and
  // pending ones.
  w.add(generation_of(1, 2, false));
  // Generation 1 was confirmed at 201, above 200, and goes. Generation 0 at height 100 stays, and
  // so does generation 2, whose height 0 means pending.
  w.db.run(w.store->rollback_to_block(200));
  EXPECT_EQ(w.history(std::nullopt, std::nullopt, std::nullopt), (std::vector<std::uint32_t>{2, 0}));

  w.db.run(w.store->delete_singleton_record(generation_of(1, 2).coin_id));
  EXPECT_EQ(w.history(std::nullopt, std::nullopt, std::nullopt), std::vector<std::uint32_t>{0});
  // This record has the coin id that generation 1 of launcher 1 had, which is free again since the
  // rollback.
  w.add(generation_of(2, 0));
  w.db.run(w.store->delete_singleton_records_by_launcher_id(filled(1)));
  EXPECT_TRUE(w.history(std::nullopt, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(w.db.run(w.store->get_singleton_record(generation_of(2, 0).coin_id)));
}

TEST(DataLayerStore, LaunchersAndTracking) {
  StoreWorld w;
  // The amount has eight different bytes, so the blob check below shows their order as well as
  // their number.
  const Coin launcher{filled(0x21), filled(0x22), uint64(0x0102030405060708)};
  const bytes32 id = launcher.name();
  w.db.run(w.store->add_launcher(launcher));
  EXPECT_EQ(w.db.run(w.store->get_launcher(id)), launcher);
  const std::vector<SqlRow> rows = w.db.query("SELECT coin FROM launchers");
  ASSERT_EQ(rows.size(), 1u);
  // Parent id, puzzle hash and the amount as eight big-endian bytes, with nothing in between.
  EXPECT_EQ(to_hex(rows[0].get_blob(0)), filled(0x21).to_string() + filled(0x22).to_string() + "0102030405060708");
  EXPECT_EQ(w.db.run(w.store->get_all_launchers()), std::vector<bytes32>{id});
  // A stored launcher without records is not tracked.
  EXPECT_FALSE(w.db.run(w.store->is_launcher_tracked(id)));
  // Tracking depends on a singleton record with this launcher id, so the generated launcher id is
  // replaced by the real one.
  SingletonRecord r = generation_of(1, 0);
  r.launcher_id = id;
  w.add(r);
  EXPECT_TRUE(w.db.run(w.store->is_launcher_tracked(id)));
  w.db.run(w.store->delete_launcher(id));
  EXPECT_FALSE(w.db.run(w.store->get_launcher(id)));
  EXPECT_TRUE(w.db.run(w.store->get_all_launchers()).empty());
}

TEST(DataLayerStore, MirrorsAndTheirUrlBlobs) {
  StoreWorld w;
  const Bytes a{'a'};
  // One URL is empty, which shows that it is stored as an entry of its own and not dropped.
  const Mirror mirror{filled(0x31), filled(1), uint64(0x0102), {a, Bytes{}}, true};
  const Mirror other{filled(0x32), filled(1), uint64(5), {}, false};
  w.db.run(w.store->add_mirror(mirror));
  w.db.run(w.store->add_mirror(other));
  const std::vector<SqlRow> rows = w.db.query("SELECT amount, urls FROM mirrors WHERE ours=1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(to_hex(rows[0].get_blob(0)), "0000000000000102");
  // Each URL is a two-byte big-endian length followed by its bytes: 0001 and 61 for "a", then 0000
  // for the empty one.
  EXPECT_EQ(to_hex(rows[0].get_blob(1)), "0001610000");
  EXPECT_EQ(w.db.run(w.store->get_mirror(mirror.coin_id)), mirror);
  EXPECT_EQ(w.db.run(w.store->get_mirrors(filled(1))).size(), 2u);
  EXPECT_TRUE(w.db.run(w.store->get_mirrors(filled(2))).empty());

  // A corrupt row names its mirror instead of reading past its blob.
  w.db.execute("UPDATE mirrors SET urls=x'000561' WHERE ours=0");
  // The blob announces five bytes but holds one. The update hit the row with ours=0, so the error
  // must name that mirror even though the query covers both.
  try {
    w.db.run(w.store->get_mirrors(filled(1)));
    ADD_FAILURE() << "a truncated blob was read";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Mirror " + other.coin_id.to_string() + " has a corrupt URL list");
  }
  // A URL too long for its length field is refused, and nothing is stored.
  const Mirror too_long{filled(0x33), filled(1), uint64(1), {Bytes(0x10000, 'x')}, false};
  // 0x10000 bytes is one more than two bytes can count; a length cut to 16 bits would be stored as
  // 0.
  EXPECT_THROW(w.db.run(w.store->add_mirror(too_long)), ValueError);
  // A missing mirror is reported by an exception, unlike a missing singleton or launcher, so the
  // throw here shows that no row was written.
  EXPECT_THROW(w.db.run(w.store->get_mirror(too_long.coin_id)), ValueError);

  w.db.run(w.store->delete_mirror(mirror.coin_id));
  EXPECT_THROW(w.db.run(w.store->get_mirror(mirror.coin_id)), ValueError);
}

}  // namespace
}  // namespace morv::wallet
