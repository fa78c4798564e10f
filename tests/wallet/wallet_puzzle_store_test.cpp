/*
 * Checks the store of derivation records, and after it the key-value store, on a real SQLite file.
 * Records are computed from wallet id, index and hardened flag alone, so a test can build the
 * expected record again instead of keeping it. The first test follows the used flags, which decide
 * the next unused index and a wallet's current record. The second covers lookups, deletion and the
 * largest index, including after the file is reopened.
 */
#include "morv/wallet/wallet_puzzle_store.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/ranges.hpp"
#include "morv/wallet/key_val_store.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::WalletDb;

// Derives a repeatable key from the three values. The id and the index keep only their low 8 bits,
// so they must stay below 256: index 256 would give the same key as index 0.
bls::G1Element key_of(std::uint32_t wallet_id, std::uint32_t index, bool hardened) {
  std::vector<std::uint8_t> seed(32, 0);
  seed[0] = static_cast<std::uint8_t>(wallet_id);
  seed[1] = static_cast<std::uint8_t>(index);
  seed[2] = hardened ? 1 : 0;
  return bls::AugSchemeMPL::key_gen(seed).get_g1();
}

// The puzzle hash is just the hash of the public key, not of a real puzzle. The store needs only a
// distinct 32-byte value for each record.
DerivationRecord derivation(std::uint32_t wallet_id, std::uint32_t index, bool hardened,
                            WalletType type = WalletType::STANDARD_WALLET) {
  const bls::G1Element pk = key_of(wallet_id, index, hardened);
  return DerivationRecord{uint32(index), std_hash(ByteSpan(pk.to_bytes())), pk, type, uint32(wallet_id), hardened};
}

// Indexes run from 0 to count - 1, so a count of 5 makes 4 the largest index.
std::vector<DerivationRecord> derivations(std::uint32_t wallet_id, std::uint32_t count, bool hardened,
                                          WalletType type = WalletType::STANDARD_WALLET) {
  std::vector<DerivationRecord> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(derivation(wallet_id, i, hardened, type));
  return out;
}

// Unwraps the index so that it compares with a plain number. No index stays empty and therefore
// differs from index 0.
std::optional<std::uint32_t> value_of(const std::optional<uint32>& v) {
  return v ? std::optional<std::uint32_t>(v->value()) : std::nullopt;
}

TEST(WalletPuzzleStore, UsedFlagsAndTheUnusedIndex) {
  WalletDb db;
  auto store = db.run(WalletPuzzleStore::create(db.db()));
  db.run(store->add_derivation_paths(derivations(1, 5, false)));
  db.run(store->add_derivation_paths(derivations(1, 5, true)));
  db.run(store->add_derivation_paths(derivations(2, 3, false, WalletType::TUXA)));
  EXPECT_EQ(value_of(db.run(store->get_unused_derivation_path())), 0u);
  // Without a used row, a wallet has no current record.
  EXPECT_FALSE(db.run(store->get_current_derivation_record_for_wallet(1)));

  // Up to index 2 in every wallet, hardened or not.
  db.run(store->set_used_up_to(2));
  // Indexes 0 to 2 are used three times over: wallet 1 unhardened, wallet 1 hardened and wallet 2,
  // so 3 * 3 = 9.
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM derivation_paths WHERE used=1").at(0).get_int(0), 9);
  // Wallet 2 has no unused row left, so the 3 comes from wallet 1.
  EXPECT_EQ(value_of(db.run(store->get_unused_derivation_path())), 3u);
  // The current record is the unhardened one with the largest used index.
  EXPECT_EQ(db.run(store->get_current_derivation_record_for_wallet(1)), derivation(1, 2, false));
  EXPECT_EQ(db.run(store->get_current_derivation_record_for_wallet(2)), derivation(2, 2, false, WalletType::TUXA));
  // Looked up by index, wallet and kind: a used record reads back as it was given.
  EXPECT_EQ(db.run(store->get_derivation_record(1, 1, false)), derivation(1, 1, false));
  EXPECT_EQ(db.run(store->get_derivation_record(1, 1, true)), derivation(1, 1, true));
  // The arguments are index, wallet and kind: index 7 was not added to wallet 1.
  EXPECT_FALSE(db.run(store->get_derivation_record(7, 1, false)));

  // Hardened rows never count as unused derivations.
  db.run(store->add_derivation_paths(derivations(3, 2, true)));
  // The new hardened rows have indexes 0 and 1, so counting them would have given 0.
  EXPECT_EQ(value_of(db.run(store->get_unused_derivation_path())), 3u);

  // A row added again is unused again.
  db.run(store->add_derivation_paths({derivation(1, 1, false)}));
  // Adding the row again cleared its used flag. The lowest unused index is now 1 although 2 is
  // still used, and the current record below stays at 2.
  EXPECT_EQ(value_of(db.run(store->get_unused_derivation_path())), 1u);
  EXPECT_EQ(db.run(store->get_current_derivation_record_for_wallet(1)), derivation(1, 2, false));
}

TEST(WalletPuzzleStore, LookupsCachesAndDeletion) {
  WalletDb db;
  auto store = db.run(WalletPuzzleStore::create(db.db()));
  db.run(store->add_derivation_paths(derivations(1, 4, false)));
  db.run(store->add_derivation_paths(derivations(2, 2, false, WalletType::TUXA)));
  // Index 1 of wallet 2. Each lookup below reaches this same record by a different route.
  const DerivationRecord r = derivation(2, 1, false, WalletType::TUXA);

  EXPECT_EQ(db.run(store->get_derivation_record_for_puzzle_hash(r.puzzle_hash)), r);
  EXPECT_EQ(db.run(store->record_for_puzzle_hash(r.puzzle_hash)), r);
  EXPECT_EQ(db.run(store->record_for_pubkey(r.pubkey)), r);
  EXPECT_EQ(value_of(db.run(store->index_for_pubkey(r.pubkey))), 1u);
  EXPECT_EQ(value_of(db.run(store->index_for_puzzle_hash(r.puzzle_hash))), 1u);
  EXPECT_EQ(value_of(db.run(store->index_for_puzzle_hash_and_wallet(r.puzzle_hash, 2))), 1u);
  // The puzzle hash is known but belongs to wallet 2, so asking for it in wallet 1 finds nothing.
  EXPECT_FALSE(db.run(store->index_for_puzzle_hash_and_wallet(r.puzzle_hash, 1)));
  EXPECT_TRUE(db.run(store->puzzle_hash_exists(r.puzzle_hash)));
  EXPECT_FALSE(db.run(store->puzzle_hash_exists(bytes32())));
  EXPECT_EQ(db.run(store->get_wallet_identifier_for_puzzle_hash(r.puzzle_hash)),
            (WalletIdentifier{uint32(2), WalletType::TUXA}));
  // Four from wallet 1 and two from wallet 2.
  EXPECT_EQ(db.run(store->get_all_puzzle_hashes()).size(), 6u);
  // Public keys are stored as the hex of their 48 bytes.
  EXPECT_EQ(db.query("SELECT pubkey FROM derivation_paths WHERE wallet_id=2 AND derivation_index=1").at(0).get_text(0),
            to_hex(r.pubkey.to_bytes()));

  EXPECT_EQ(value_of(db.run(store->get_last_derivation_path())), 3u);
  EXPECT_EQ(value_of(db.run(store->get_last_derivation_path_for_wallet(2))), 1u);
  // Index 9 leaves a gap after 1. The last path is the largest index present, not a count of rows.
  db.run(store->add_derivation_paths({derivation(2, 9, false, WalletType::TUXA)}));
  EXPECT_EQ(value_of(db.run(store->get_last_derivation_path())), 9u);
  EXPECT_EQ(value_of(db.run(store->get_last_derivation_path_for_wallet(2))), 9u);
  EXPECT_FALSE(db.run(store->get_last_derivation_path_for_wallet(5)));

  db.run(store->delete_wallet(2));
  // The same lookup succeeded above, so an answer still remembered from then would show up here.
  EXPECT_FALSE(db.run(store->get_wallet_identifier_for_puzzle_hash(r.puzzle_hash)));
  EXPECT_FALSE(db.run(store->get_last_derivation_path_for_wallet(2)));
  // The overall maximum has to fall from 9 back to wallet 1's 3 once its row is gone.
  EXPECT_EQ(value_of(db.run(store->get_last_derivation_path())), 3u);

  // A store opened on an existing table learns its largest index from the
  // table, even when it adds smaller ones first.
  db.reopen();
  store = db.run(WalletPuzzleStore::create(db.db()));
  // Adds index 0 before asking for the maximum: a store that started counting from its own
  // additions would answer 0 instead of 3.
  db.run(store->add_derivation_paths({derivation(4, 0, false)}));
  EXPECT_EQ(value_of(db.run(store->get_last_derivation_path())), 3u);
  EXPECT_EQ(db.run(store->get_derivation_record(3, 1, false)), derivation(1, 3, false));
}

TEST(KeyValStore, RecordsUnderTextKeys) {
  WalletDb db;
  auto store = db.run(KeyValStore::create(db.db()));
  EXPECT_FALSE(db.run(store->get_object<UInt32Range>("PEAK_BLOCK")));
  db.run(store->set_object("PEAK_BLOCK", UInt32Range{uint32(1), uint32(2)}));
  // A second write under the same key replaces the first value.
  db.run(store->set_object("PEAK_BLOCK", UInt32Range{uint32(3), uint32(4)}));
  db.reopen();
  store = db.run(KeyValStore::create(db.db()));
  EXPECT_EQ(db.run(store->get_object<UInt32Range>("PEAK_BLOCK")), (UInt32Range{uint32(3), uint32(4)}));
  // The stored range is two 4-byte numbers. Eight bytes cannot fill the two 8-byte numbers of the
  // other type, so reading it that way is an error and not an empty result.
  EXPECT_THROW(db.run(store->get_object<UInt64Range>("PEAK_BLOCK")), ValueError);
  db.run(store->remove_object("PEAK_BLOCK"));
  // A removed key reads like one that was never set: empty, without an error.
  EXPECT_FALSE(db.run(store->get_object<UInt32Range>("PEAK_BLOCK")));
}

}  // namespace
}  // namespace morv::wallet
