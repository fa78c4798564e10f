#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/util/errors.hpp"
#include "morv/wallet/assets/nft_store.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletDb;

// NFT `nft` at a coin told apart by `coin_tag`, created at `latest`.
NFTCoinInfo nft_at(std::uint8_t nft, std::uint8_t coin_tag, std::uint32_t latest) {
  NFTCoinInfo info;
  info.nft_id = filled(nft);
  info.coin = Coin{filled(coin_tag), filled(static_cast<std::uint8_t>(coin_tag + 1)), uint64(1)};
  info.lineage_proof = LineageProof{filled(0x31), filled(0x32), uint64(1)};
  info.full_puzzle = Program::integer(std::int64_t{nft} * 1000 + coin_tag);
  info.mint_height = uint32(7);
  info.latest_height = uint32(latest);
  return info;
}

struct StoreWorld {
  WalletDb db;
  std::unique_ptr<WalletNftStore> store = db.run(WalletNftStore::create(db.db()));

  void save(const NFTCoinInfo& info, std::uint32_t wallet = 2, std::optional<bytes32> did = std::nullopt) {
    db.run(store->save_nft(wallet, did, info));
  }
  // Rows of the table, removed ones included.
  std::int64_t rows_of(const bytes32& nft_id) {
    return db.query("SELECT nft_id FROM users_nfts WHERE nft_id='" + nft_id.to_string() + "'").size();
  }
  std::optional<NFTCoinInfo> held(std::uint8_t nft) { return db.run(store->get_nft_by_id(filled(nft), std::nullopt)); }
};

TEST(WalletNftStore, RecordsRoundTripAndLookups) {
  StoreWorld w;
  NFTCoinInfo a = nft_at(1, 0x10, 100);
  a.minter_did = filled(0x44);
  a.pending_transaction = true;
  NFTCoinInfo b = nft_at(2, 0x20, 101);
  b.lineage_proof.reset();
  const NFTCoinInfo c = nft_at(3, 0x30, 102);
  w.save(a, 2, filled(0x55));
  w.save(b, 2);
  w.save(c, 3, filled(0x55));

  EXPECT_EQ(w.db.run(w.store->get_nft_by_coin_id(a.coin.name())), a);
  EXPECT_EQ(w.db.run(w.store->get_nft_by_coin_id(b.coin.name())), b);
  EXPECT_FALSE(w.db.run(w.store->get_nft_by_coin_id(filled(0x99))).has_value());
  EXPECT_TRUE(w.db.run(w.store->exists(c.coin.name())));
  EXPECT_FALSE(w.db.run(w.store->exists(filled(0x99))));

  // By id: a wallet id of 0 or none does not restrict.
  EXPECT_EQ(w.db.run(w.store->get_nft_by_id(filled(3), std::nullopt)), c);
  EXPECT_EQ(w.db.run(w.store->get_nft_by_id(filled(3), 0u)), c);
  EXPECT_EQ(w.db.run(w.store->get_nft_by_id(filled(3), 3u)), c);
  EXPECT_FALSE(w.db.run(w.store->get_nft_by_id(filled(3), 2u)).has_value());

  EXPECT_EQ(w.db.run(w.store->count(std::nullopt)), 3);
  EXPECT_EQ(w.db.run(w.store->count(2u)), 2);
  EXPECT_FALSE(w.db.run(w.store->is_empty(3u)));
  EXPECT_TRUE(w.db.run(w.store->is_empty(4u)));

  // Pending flag follows the status text.
  EXPECT_TRUE(w.db.run(w.store->update_pending_transaction(a.coin.name(), false)));
  EXPECT_FALSE(w.db.run(w.store->get_nft_by_coin_id(a.coin.name()))->pending_transaction);
  EXPECT_EQ(w.db.query("SELECT status FROM users_nfts WHERE nft_id='" + a.nft_id.to_string() + "'")[0].get_text(0),
            "DEFAULT");
  EXPECT_FALSE(w.db.run(w.store->update_pending_transaction(filled(0x99), true)));

  // Soft delete: gone from every read, still a row.
  EXPECT_TRUE(w.db.run(w.store->delete_nft_by_coin_id(a.coin.name(), 150)));
  EXPECT_FALSE(w.db.run(w.store->delete_nft_by_coin_id(filled(0x99), 150)));
  EXPECT_FALSE(w.db.run(w.store->exists(a.coin.name())));
  EXPECT_FALSE(w.db.run(w.store->get_nft_by_coin_id(a.coin.name())).has_value());
  EXPECT_FALSE(w.held(1).has_value());
  EXPECT_EQ(w.rows_of(a.nft_id), 1);
  EXPECT_EQ(w.db.run(w.store->count(2u)), 1);

  // Two live rows with one coin id are refused, not picked from.
  NFTCoinInfo twin = nft_at(9, 0x20, 103);
  w.save(twin);
  EXPECT_THROW(w.db.run(w.store->get_nft_by_coin_id(b.coin.name())), ValueError);
}

TEST(WalletNftStore, ListingFiltersAndPages) {
  StoreWorld w;
  const bytes32 did = filled(0x55);
  for (std::uint8_t i = 1; i <= 6; ++i) {
    const bool bound = i % 2 == 0;
    w.save(nft_at(i, static_cast<std::uint8_t>(0x10 * i), 100 + i), i <= 3 ? 2 : 3,
           bound ? std::optional<bytes32>(did) : std::nullopt);
  }
  w.db.run(w.store->delete_nft_by_coin_id(nft_at(6, 0x60, 0).coin.name(), 200));

  auto ids = [&](std::optional<uint32_t> wallet, std::optional<bytes32> by_did, NftPage page) {
    std::vector<std::uint8_t> out;
    for (const NFTCoinInfo& info : w.db.run(w.store->get_nft_list(wallet, by_did, page))) out.push_back(info.nft_id[0]);
    return out;
  };
  using V = std::vector<std::uint8_t>;
  EXPECT_EQ(ids(std::nullopt, std::nullopt, {}), (V{1, 2, 3, 4, 5}));  // removed row 6 never shown
  EXPECT_EQ(ids(2u, std::nullopt, {}), (V{1, 2, 3}));
  EXPECT_EQ(ids(std::nullopt, did, {}), (V{2, 4}));
  EXPECT_EQ(ids(3u, did, {}), (V{4}));
  EXPECT_EQ(ids(std::nullopt, std::nullopt, {1, 2}), (V{2, 3}));
  EXPECT_EQ(ids(std::nullopt, std::nullopt, {4, 50}), (V{5}));

  // Page values as requests carry them.
  struct Case {
    Json start;
    Json count;
    std::int64_t want_start;
    std::int64_t want_count;
  };
  const std::vector<Case> cases = {
      {Json(3), Json(7), 3, 7},
      {Json("2"), Json("10"), 2, 10},
      {Json(1.5), Json("ten"), 0, 50},
      {Json(-1), Json(-5), 0, 50},  // SQLite would read a negative count as "no limit"
      {Json(), Json(true), 0, 50},
      {Json("1e3"), Json("99999999999999999999999"), 0, 50},
  };
  for (const Case& c : cases) {
    const NftPage page = NftPage::from_json(c.start, c.count);
    EXPECT_EQ(page.start_index, c.want_start) << c.start.dump();
    EXPECT_EQ(page.count, c.want_count) << c.count.dump();
  }
}

TEST(WalletNftStore, PurgeKeepsTheLastThousandBlocks) {
  struct Case {
    std::uint32_t saved_at;
    std::uint32_t removed_at;
    bool kept;
  };
  const std::vector<Case> cases = {
      {5000, 3999, false},
      {5000, 4000, true},
      {5000, 4999, true},
      // Below 1000 blocks nothing is old enough (no wrap to a huge bound).
      {500, 0, true},
      {999, 0, true},
      {1001, 0, false},
  };
  for (const Case& c : cases) {
    StoreWorld w;
    const NFTCoinInfo old = nft_at(1, 0x10, 0);
    w.save(old);
    w.db.run(w.store->delete_nft_by_coin_id(old.coin.name(), c.removed_at));
    w.save(nft_at(2, 0x20, c.saved_at));
    EXPECT_EQ(w.rows_of(old.nft_id), c.kept ? 1 : 0) << c.saved_at << " " << c.removed_at;
    EXPECT_EQ(w.rows_of(filled(2)), 1);
  }
}

TEST(WalletNftStore, RollbackKeepsNftsThatMovedInsideTheWallet) {
  StoreWorld w;
  // NFT 1 moves inside the wallet twice (a self-send at 200, a URI update
  // at 300); NFT 2 leaves at 180; NFT 3 arrives at 250.
  const NFTCoinInfo a = nft_at(1, 0x10, 100);
  const NFTCoinInfo b = nft_at(1, 0x12, 200);
  const NFTCoinInfo c = nft_at(1, 0x14, 300);
  const NFTCoinInfo sent = nft_at(2, 0x20, 50);
  w.save(a);
  w.save(sent);
  w.db.run(w.store->delete_nft_by_coin_id(sent.coin.name(), 180));
  w.db.run(w.store->delete_nft_by_coin_id(a.coin.name(), 200));
  w.save(b);
  w.save(nft_at(3, 0x30, 250));
  w.db.run(w.store->delete_nft_by_coin_id(b.coin.name(), 300));
  w.save(c);

  // Nothing above 300: nothing changes.
  EXPECT_FALSE(w.db.run(w.store->rollback_to_block(300)));
  EXPECT_EQ(w.held(1), c);

  // Below the URI update: held at the self-send's coin.
  EXPECT_TRUE(w.db.run(w.store->rollback_to_block(260)));
  EXPECT_EQ(w.held(1), b);
  EXPECT_TRUE(w.held(3).has_value());

  // Below the self-send: held at the first coin again; the NFT that arrived
  // above is gone, the one that left above is back.
  EXPECT_TRUE(w.db.run(w.store->rollback_to_block(170)));
  EXPECT_EQ(w.held(1), a);
  EXPECT_EQ(w.rows_of(filled(3)), 0);
  EXPECT_EQ(w.held(2), sent);
  EXPECT_TRUE(w.db.query("SELECT 1 FROM users_nfts_replaced").empty());

  // The chain moves it again: the new child replaces the restored row.
  const NFTCoinInfo again = nft_at(1, 0x16, 190);
  w.db.run(w.store->delete_nft_by_coin_id(a.coin.name(), 190));
  w.save(again);
  EXPECT_EQ(w.held(1), again);

  // Below the first sight the NFT is not the wallet's.
  w.db.run(w.store->rollback_to_block(99));
  EXPECT_EQ(w.rows_of(filled(1)), 0);
  EXPECT_TRUE(w.held(2).has_value());
}

TEST(WalletNftStore, RollbackKeepsAnNftThatLeftAndCameBack) {
  StoreWorld w;
  const NFTCoinInfo first = nft_at(1, 0x10, 100);
  w.save(first);
  w.db.run(w.store->delete_nft_by_coin_id(first.coin.name(), 200));
  w.save(nft_at(1, 0x40, 300));  // came back at another coin

  w.db.run(w.store->rollback_to_block(250));  // still away at 250
  EXPECT_FALSE(w.held(1).has_value());
  EXPECT_EQ(w.rows_of(filled(1)), 1);
  w.db.run(w.store->rollback_to_block(150));  // held at 150
  EXPECT_EQ(w.held(1), first);
}

TEST(WalletNftStore, ReplacedRowsArePurgedWithTheRest) {
  StoreWorld w;
  w.save(nft_at(1, 0x10, 100));
  w.save(nft_at(1, 0x12, 200));
  EXPECT_EQ(w.db.query("SELECT 1 FROM users_nfts_replaced").size(), 1u);
  w.save(nft_at(2, 0x20, 1199));
  EXPECT_EQ(w.db.query("SELECT 1 FROM users_nfts_replaced").size(), 1u);
  w.save(nft_at(2, 0x22, 1201));  // replaced at 200 < 1201 - 1000
  const std::vector<SqlRow> left = w.db.query("SELECT nft_id FROM users_nfts_replaced");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].get_text(0), filled(2).to_string());
}

TEST(WalletNftStore, MigratesAnOlderTable) {
  WalletDb db;
  const NFTCoinInfo info = nft_at(1, 0x10, 0);
  db.execute(
      "CREATE TABLE users_nfts(nft_id text PRIMARY KEY, nft_coin_id text, wallet_id int, did_id text, coin text, "
      "lineage_proof text, mint_height bigint, status text, full_puzzle blob);"
      "INSERT INTO users_nfts VALUES('" +
      info.nft_id.to_string() + "', '" + info.coin.name().to_string() + "', 2, NULL, '" +
      info.coin.to_json_dict().dump() + "', '" + info.lineage_proof->to_json_dict().dump() + "', 7, 'DEFAULT', X'" +
      info.full_puzzle.to_hex() + "');");
  auto store = db.run(WalletNftStore::create(db.db()));
  // The old row reads with a latest height of 0 and no minter.
  EXPECT_EQ(db.run(store->get_nft_by_id(info.nft_id, std::nullopt)), info);
  for (const char* column : {"minter_did", "removed_height", "latest_height"}) {
    EXPECT_EQ(db.query(std::string("SELECT COUNT(*) FROM pragma_table_info('users_nfts') WHERE name='") + column +
                       "'")[0]
                  .get_int(0),
              1)
        << column;
  }
  EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE type='index' AND name IN ('removed_nft_height', "
                     "'latest_nft_height')")
                .size(),
            2u);

  // Opening again finds everything in place and keeps the row.
  db.reopen();
  store = db.run(WalletNftStore::create(db.db()));
  EXPECT_EQ(db.run(store->count(std::nullopt)), 1);
  NFTCoinInfo later = nft_at(2, 0x20, 10);
  later.minter_did = filled(0x66);
  db.run(store->save_nft(2, filled(0x55), later));
  EXPECT_EQ(db.run(store->get_nft_by_id(later.nft_id, 2u)), later);
}

}  // namespace
}  // namespace morv::wallet
