/*
 * Checks three small SQLite-backed wallet stores: wallets by id, coins and puzzle hashes being
 * watched, and coin states waiting for a retry. A test opens its own database, creates the store
 * on it and runs the store's tasks to completion through the fixture, so the calls happen strictly
 * in sequence. Later expectations build on rows left by earlier steps, so reordering steps changes
 * the expected ids and lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/wallet/wallet_interested_store.hpp"
#include "morv/wallet/wallet_retry_store.hpp"
#include "morv/wallet/wallet_user_store.hpp"
#include "wallet/wallet_db_fixture.hpp"
#include "wallet/filled_hash.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletDb;

TEST(WalletUserStore, SeededStandardWalletAndExplicitIds) {
  WalletDb db;
  auto store = db.run(WalletUserStore::create(db.db()));
  const WalletInfo standard{uint32(1), "Morv Wallet", uint8(0), ""};
  EXPECT_EQ(db.run(store->get_all_wallet_info_entries(std::nullopt)), std::vector<WalletInfo>{standard});

  const WalletInfo tux = db.run(store->create_wallet("Tux", WalletType::TUXA, "{}", std::nullopt));
  EXPECT_EQ(tux, (WalletInfo{uint32(2), "Tux", uint8(6), "{}"}));
  EXPECT_EQ(db.run(store->create_wallet("NFT", WalletType::NFT, "", 10u)).id, uint32(10));
  // Below the largest id: the answer is the row just made.
  EXPECT_EQ(db.run(store->create_wallet("DID", WalletType::DECENTRALIZED_ID, "x", 5u)),
            (WalletInfo{uint32(5), "DID", uint8(8), "x"}));
  // An explicit id already in use is an error, not an overwrite: row 5 keeps its DID entry and
  // still counts in the total below.
  EXPECT_THROW(db.run(store->create_wallet("again", WalletType::NFT, "", 5u)), SqliteError);
  // Automatic ids follow the largest one, not the latest insert: after 10 and then 5 the next is
  // 11, not 6.
  EXPECT_EQ(db.run(store->create_wallet("next", WalletType::NFT, "", std::nullopt)).id, uint32(11));
  EXPECT_EQ(db.run(store->get_last_wallet())->id, uint32(11));

  db.run(store->update_wallet(WalletInfo{uint32(2), "Renamed", uint8(6), "{1}"}));
  db.run(store->delete_wallet(11));
  // Reopening shows that the rename and the deletion reached the database, since the store is then
  // built anew from it.
  db.reopen();
  store = db.run(WalletUserStore::create(db.db()));  // no second standard wallet
  EXPECT_EQ(db.run(store->get_wallet_by_id(2)), (WalletInfo{uint32(2), "Renamed", uint8(6), "{1}"}));
  EXPECT_FALSE(db.run(store->get_wallet_by_id(11)));
  std::vector<std::uint32_t> nft_ids;
  for (const WalletInfo& w : db.run(store->get_all_wallet_info_entries(WalletType::NFT))) nft_ids.push_back(w.id.value());
  EXPECT_EQ(nft_ids, std::vector<std::uint32_t>{10});
  // Ids 1, 2, 5 and 10 are left; 11 was deleted, and creating the store again added nothing.
  EXPECT_EQ(db.run(store->get_all_wallet_info_entries(std::nullopt)).size(), 4u);
  // The id after a deleted largest one is not given again.
  EXPECT_EQ(db.run(store->create_wallet("later", WalletType::VC, "", std::nullopt)).id, uint32(12));
}

TEST(WalletInterestedStore, CoinsPuzzleHashesAndUnacknowledgedTokens) {
  WalletDb db;
  auto store = db.run(WalletInterestedStore::create(db.db()));
  db.run(store->add_interested_coin_id(filled(1)));
  db.run(store->add_interested_coin_id(filled(2)));
  // Adding a coin id twice is harmless and leaves one entry.
  db.run(store->add_interested_coin_id(filled(1)));
  db.run(store->remove_interested_coin_id(filled(2)));
  EXPECT_EQ(db.run(store->get_interested_coin_ids()), std::vector<bytes32>{filled(1)});

  db.run(store->add_interested_puzzle_hash(filled(3), 4));
  db.run(store->add_interested_puzzle_hash(filled(5), 6));
  // Unlike the tokens below, a repeated puzzle hash takes the newer value: wallet 7 replaces
  // wallet 4, still in a single row.
  db.run(store->add_interested_puzzle_hash(filled(3), 7));
  EXPECT_EQ(db.run(store->get_interested_puzzle_hash_wallet_id(filled(3))), 7u);
  db.run(store->remove_interested_puzzle_hash(filled(5)));
  EXPECT_FALSE(db.run(store->get_interested_puzzle_hash_wallet_id(filled(5))));
  EXPECT_EQ(db.run(store->get_interested_puzzle_hashes()),
            (std::vector<std::pair<bytes32, std::uint32_t>>{{filled(3), 7}}));

  // The first sighting of a token stays.
  db.run(store->add_unacknowledged_token(filled(8), "first", 12u, filled(9)));
  db.run(store->add_unacknowledged_token(filled(8), "second", 15u, filled(10)));
  db.run(store->add_unacknowledged_token(filled(11), "unknown height", std::nullopt, filled(12)));
  const std::vector<Json> tokens = db.run(store->get_unacknowledged_tokens());
  // A fatal check, because the lines below index both elements.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].dump(), R"({"asset_id":")" + filled(8).to_string() +
                                  R"(","name":"first","first_seen_height":12,"sender_puzzle_hash":")" +
                                  filled(9).to_string() + "\"}");
  // A token stored without a height reads back as 0, not as null.
  EXPECT_EQ(tokens[1].at("first_seen_height").dump(), "0");
}

TEST(WalletRetryStore, EachStateOnce) {
  WalletDb db;
  auto store = db.run(WalletRetryStore::create(db.db()));
  const CoinState spent{Coin{filled(1), filled(2), uint64(3)}, uint32(9), uint32(4)};
  // Differs from the other state only in its second field, none instead of 9. Both get stored, so
  // a duplicate is judged by more than the coin.
  const CoinState created{Coin{filled(1), filled(2), uint64(3)}, std::nullopt, uint32(4)};
  db.run(store->add_state(spent, filled(7), uint32(8)));
  db.run(store->add_state(spent, filled(6), std::nullopt));  // already stored: kept as first given
  db.run(store->add_state(created, filled(6), std::nullopt));
  using Row = std::tuple<CoinState, bytes32, uint32>;
  // The peer and height of the first insert survive the repeat, and a missing height comes back as
  // 0.
  EXPECT_EQ(db.run(store->get_all_states_to_retry()),
            (std::vector<Row>{{spent, filled(7), uint32(8)}, {created, filled(6), uint32(0)}}));
  db.run(store->remove_state(spent));
  EXPECT_EQ(db.run(store->get_all_states_to_retry()), (std::vector<Row>{{created, filled(6), uint32(0)}}));
}

}  // namespace
}  // namespace morv::wallet
