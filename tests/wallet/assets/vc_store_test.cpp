/*
 * Checks how a set of credential proofs becomes a program and a root hash, and how the store keeps
 * credential records and proof sets in SQLite. The first test needs no database: it turns proofs
 * into a program and back, and pins the resulting bytes and root. The others build a world of one
 * database and one store, drive each asynchronous store call to its end through the database
 * fixture, and compare what is read back with what was written. Records are keyed by launcher id
 * and proof sets by root, so the first can be replaced while the second can be added once.
 */
#include "morv/wallet/assets/vc_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/util/errors.hpp"
#include "morv/util/sqlite.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletDb;

TEST(VCProofs, ProgramFormRootAndReading) {
  // The entries are given out of order, so the pinned bytes hold only if the keys are sorted
  // before the tree is built.
  const VCProofs proofs({{"b", "1"}, {"a", "2"}, {"c", "3"}});
  // Greatest key first, as a balanced tree: (((c . 3) . (b . 1)) . (a . 2)).
  EXPECT_EQ(proofs.as_program().to_hex(), "ffffff6333ff6231ff6132");
  EXPECT_EQ(proofs.root().to_string(), "ad77300adc39a9435338335b3f5dc4cc17a756bf9e1fa286cb3a9f769ac6536e");
  EXPECT_EQ(VCProofs::from_program(proofs.as_program()), proofs);

  // Keys compare as unsigned bytes, as the VM compares strings: "é" (c3 a9)
  // sorts above "z", and a prefix below the longer key.
  const VCProofs wide({{"z", "1"}, {"\xc3\xa9", "2"}, {"zz", "3"}, {"", "4"}});
  // The four entries sort to é, zz, z and the empty key, giving ((é . zz) . (z . "")). Each path
  // below picks a half, then an entry in it, then that entry's key.
  EXPECT_EQ(wide.as_program().first().first().first(), Program::text("\xc3\xa9"));
  EXPECT_EQ(wide.as_program().first().rest().first(), Program::text("zz"));
  EXPECT_EQ(wide.as_program().rest().first().first(), Program::text("z"));
  EXPECT_EQ(VCProofs::from_program(wide.as_program()), wide);
  // A single entry is its bare key and value pair, with no tree around it.
  const VCProofs one(std::map<std::string, std::string>{{"k", "v"}});
  EXPECT_EQ(one.as_program(), Program::cons(Program::text("k"), Program::text("v")));

  EXPECT_THROW(VCProofs({}).as_program(), ValueError);
  // The left branch reads well here, so the error must come from the right one, an atom where an
  // entry is due.
  const Program pair_and_atom = Program::cons(Program::cons(Program::text("k"), Program::text("v")), Program::text("x"));
  // The byte ff occurs nowhere in valid UTF-8, so this value cannot become a string.
  const Program not_utf8 = Program::cons(Program::text("k"), Program::atom(Bytes{0xff}));
  for (const Program& bad : {Program::text("atom"), pair_and_atom, not_utf8}) {
    SCOPED_TRACE(bad.to_hex());
    try {
      VCProofs::from_program(bad);
      ADD_FAILURE() << "read a malformed program";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Malformatted VCProofs program");
    }
  }
}

// A credential told apart by `tag`, confirmed at `height`.
VCRecord record(std::uint8_t tag, std::uint32_t height, std::optional<bytes32> proof_hash = std::nullopt) {
  // The tag fills the coin's parent, tag + 1 its puzzle hash and tag + 2 the launcher id. Tags in
  // one test must differ, or one record would replace another. The bytes of the amount ascend, so
  // a wrong byte order would show in the stored blob.
  puzzles::VerifiedCredential vc{
      Coin{filled(tag), filled(static_cast<std::uint8_t>(tag + 1)), uint64(0x0102030405060701ull)},
      LineageProof{filled(0x31), filled(0x32), uint64(1)},
      puzzles::VCLineageProof{filled(0x33), std::nullopt, uint64(1), filled(0x34)},
      filled(static_cast<std::uint8_t>(tag + 2)),
      filled(0x35),
      filled(0x36),
      proof_hash};
  return VCRecord{vc, uint32(height)};
}

// The database must be declared before the store: members are initialized in this order, and
// destroyed in reverse, so the store goes first.
struct StoreWorld {
  WalletDb db;
  std::unique_ptr<VCStore> store = db.run(VCStore::create(db.db()));
};

TEST(VCStore, RecordsRoundTripReplaceAndDelete) {
  StoreWorld w;
  const VCRecord a = record(0x10, 5, filled(0x77));
  const VCRecord b = record(0x20, 0);
  w.db.run(w.store->add_or_replace_vc_record(a));
  w.db.run(w.store->add_or_replace_vc_record(b));
  EXPECT_EQ(w.db.run(w.store->get_vc_record(a.vc.launcher_id)), a);
  EXPECT_EQ(w.db.run(w.store->get_vc_record_by_coin_id(b.vc.coin.name())), b);
  EXPECT_FALSE(w.db.run(w.store->get_vc_record(filled(0x99))));

  // The row as stored: hex without prefix, the amount as 8 bytes big-endian,
  // NULL for no proof hash.
  const std::vector<SqlRow> rows = w.db.query("SELECT coin_id, amount, proof_hash, confirmed_height FROM vc_records "
                                              "WHERE launcher_id='" + b.vc.launcher_id.to_string() + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text(0), b.vc.coin.name().to_string());
  EXPECT_EQ(rows[0].get_blob(1), (Bytes{1, 2, 3, 4, 5, 6, 7, 1}));
  EXPECT_TRUE(rows[0].is_null(2));
  EXPECT_EQ(rows[0].get_int(3), 0);

  // The next coin of a credential replaces its row.
  VCRecord moved = a;
  moved.vc.coin = Coin{a.vc.coin.name(), filled(0x50), uint64(1)};
  moved.confirmed_at_height = uint32(9);
  w.db.run(w.store->add_or_replace_vc_record(moved));
  EXPECT_EQ(w.db.run(w.store->get_vc_record(a.vc.launcher_id)), moved);
  // Had the new coin been added as a second row, the old coin id would still find the old record.
  EXPECT_FALSE(w.db.run(w.store->get_vc_record_by_coin_id(a.vc.coin.name())));

  w.db.run(w.store->delete_vc_record(a.vc.launcher_id));
  EXPECT_FALSE(w.db.run(w.store->get_vc_record(a.vc.launcher_id)));
  EXPECT_EQ(w.db.run(w.store->get_vc_record_list()), std::vector<VCRecord>{b});

  // Indexes exist under their names.
  const std::vector<SqlRow> indexes =
      w.db.query("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='vc_records' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_EQ(indexes[0].get_text(0), "coin_id_index");
  EXPECT_EQ(indexes[1].get_text(0), "proof_provider_index");
}

TEST(VCStore, PagesAndRollback) {
  StoreWorld w;
  // Tags step by 4 to keep the ids of all twelve records apart, and the heights run from 10 to 21.
  // A rollback to 15 therefore removes 16 to 21, six records, and leaves six.
  for (std::uint8_t i = 0; i < 12; ++i) {
    w.db.run(w.store->add_or_replace_vc_record(record(static_cast<std::uint8_t>(0x10 + 4 * i), 10u + i)));
  }
  struct Case {
    std::int64_t start;
    std::int64_t count;
    std::size_t size;
  };
  // A page that starts at 10 has two of the twelve records left, and one that starts at 12 is
  // empty rather than an error.
  for (const Case& c : {Case{0, 50, 12}, Case{10, 5, 2}, Case{0, 5, 5}, Case{12, 5, 0}}) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(w.db.run(w.store->get_vc_record_list(c.start, c.count)).size(), c.size);
  }
  // Records confirmed above the fork go; those at or below it stay.
  EXPECT_EQ(w.db.run(w.store->rollback_to_block(15)), 6);
  for (const VCRecord& r : w.db.run(w.store->get_vc_record_list())) EXPECT_LE(r.confirmed_at_height.value(), 15u);
  EXPECT_EQ(w.db.run(w.store->get_vc_record_list()).size(), 6u);
}

TEST(VCStore, ProofsByRootOnce) {
  StoreWorld w;
  const VCProofs proofs({{"b", "1"}, {"a", "2"}, {"c", "3"}});
  w.db.run(w.store->add_vc_proofs(proofs));
  EXPECT_EQ(w.db.run(w.store->get_proofs_for_root(proofs.root())), proofs);
  EXPECT_FALSE(w.db.run(w.store->get_proofs_for_root(filled(0x01))));
  // Adding a set whose root is already stored raises the database's error, so a caller that may
  // repeat a set has to look it up first.
  EXPECT_THROW(w.db.run(w.store->add_vc_proofs(proofs)), SqliteError);
  // The set survives a reopen.
  w.db.reopen();
  // Creating a store must also work on a database that already has its tables and rows.
  std::unique_ptr<VCStore> again = w.db.run(VCStore::create(w.db.db()));
  EXPECT_EQ(w.db.run(again->get_proofs_for_root(proofs.root())), proofs);
}

}  // namespace
}  // namespace morv::wallet
