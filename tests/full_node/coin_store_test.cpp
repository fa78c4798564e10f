/*
 * Checks how CoinStore records, spends, queries and rolls back coins, with every case run on a
 * fresh fixture for schema version 1 and again for version 2. The helpers derive coins from small
 * numbers, so a test can rebuild an expected coin instead of keeping it. Writes usually go through
 * block(), which fills in the reward coins and the timestamp for a height, while reads call the
 * store directly through chain_.run. Some cases lower max_variables and reopen the store, so that
 * even short lists are cut across statements. Expected counts have to include the two reward coins
 * that block() adds above height 0.
 */
#include "morv/full_node/coin_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "full_node/chain_db_fixture.hpp"
#include "support/test_blocks.hpp"

namespace morv {
namespace {

using testing::ChainDb;
using testing::failure_of;
using testing::test_hash;

Coin coin(std::uint64_t n, const bytes32& puzzle_hash, std::uint64_t amount = 1000) {
  return Coin{test_hash(n, 1), puzzle_hash, amount};
}
Coin coin(std::uint64_t n) { return coin(n, test_hash(n, 2)); }

// The same height gives the same two coins, so a test can call this again to name what block()
// inserted. The second arguments 50 to 53 keep them apart from coin(n), which uses 1 and 2, even
// when n equals the height.
std::vector<Coin> rewards(std::uint32_t height) {
  return {Coin{test_hash(height, 50), test_hash(height, 51), 1'750'000'000'000},
          Coin{test_hash(height, 52), test_hash(height, 53), 250'000'000'000}};
}

// A set drops order and repeats, so a caller that cares about duplicates has to compare sizes as
// well.
std::set<bytes32> names_of(const std::vector<CoinRecord>& records) {
  std::set<bytes32> out;
  for (const auto& r : records) out.insert(r.name());
  return out;
}

std::set<bytes32> names_of(const std::vector<Coin>& coins) {
  std::set<bytes32> out;
  for (const auto& c : coins) out.insert(c.name());
  return out;
}

// Every case runs against both schema versions.
class CoinStoreTest : public ::testing::TestWithParam<int> {
 protected:
  // The store is created from chain_ and options_, which are declared before store_ and so exist
  // when this body runs. That order also destroys the store before the database it was created
  // from.
  CoinStoreTest() : chain_(GetParam()) { reopen_store(); }

  // Options are handed over at creation, so a test that changes options_ must call this for the
  // change to count. The database in chain_ is kept.
  void reopen_store() { store_ = chain_.run(CoinStore::create(chain_.db(), options_)); }

  std::vector<CoinRecord> block(std::uint32_t height, std::vector<Coin> additions,
                                std::vector<bytes32> removals = {}) {
    // Genesis takes no reward coins, while a later transaction block is refused with fewer than
    // two. The timestamp is 1000 + height, which is where 1003 comes from in records of block 3.
    const std::vector<Coin> reward = height == 0 ? std::vector<Coin>{} : rewards(height);
    return chain_.run(store_->new_block(height, 1000 + height, reward, std::move(additions), std::move(removals)));
  }

  CoinStoreOptions options_;
  ChainDb chain_;
  std::unique_ptr<CoinStore> store_;
};

INSTANTIATE_TEST_SUITE_P(Versions, CoinStoreTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST_P(CoinStoreTest, NewBlockRecordsAdditionsThenRewards) {
  // The amount has its top bit set, so it does not fit a signed 64-bit integer and would show any
  // loss in storage.
  const Coin a = coin(1, test_hash(9), 0xfedcba9876543210);
  const auto added = block(3, {a});
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], (CoinRecord{a, 3, 0, false, 1003}));
  EXPECT_EQ(added[1], (CoinRecord{rewards(3)[0], 3, 0, true, 1003}));
  EXPECT_EQ(added[2].coin, rewards(3)[1]);
  EXPECT_TRUE(added[2].coinbase);
  for (const auto& r : added) EXPECT_EQ(chain_.run(store_->get_coin_record(r.name())), r);
  EXPECT_FALSE(chain_.run(store_->get_coin_record(test_hash(404))));
  EXPECT_EQ(chain_.run(store_->num_unspent()), 3);

  block(4, {}, {a.name()});
  auto spent = chain_.run(store_->get_coin_record(a.name()));
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->spent_block_index, 4);
  // Three coins from block 3, plus two rewards of block 4, minus the one spent, leave 4.
  EXPECT_EQ(chain_.run(store_->num_unspent()), 4);
  EXPECT_EQ(chain_.run(store_->get_coins_removed_at_height(4)), std::vector<CoinRecord>{*spent});
  // A spent height of 0 marks an unspent coin, so asking for removals at height 0 must not return
  // all the unspent ones.
  EXPECT_TRUE(chain_.run(store_->get_coins_removed_at_height(0)).empty());
  // Only names are compared, because the record of a now carries spent height 4 and no longer
  // equals the one in added. Spending does not take a coin off the list of its own block.
  EXPECT_EQ(names_of(chain_.run(store_->get_coins_added_at_height(3))), names_of(added));
  EXPECT_EQ(chain_.run(store_->get_all_coins(true)).size(), 5u);
  EXPECT_EQ(chain_.run(store_->get_all_coins(false)).size(), 4u);

  // Version 1 keeps hashes as hex text and the spent flag beside the height.
  auto rows = chain_.query("SELECT * FROM coin_record WHERE confirmed_index=3 AND coinbase=0");
  ASSERT_EQ(rows.size(), 1u);
  if (GetParam() == 1) {
    EXPECT_EQ(rows[0].get_text("coin_name"), a.name().to_string());
    EXPECT_EQ(rows[0].get_text("puzzle_hash"), a.puzzle_hash.to_string());
    EXPECT_EQ(rows[0].get_int("spent"), 1);
  } else {
    EXPECT_EQ(rows[0].get_blob("coin_name"), a.name().to_bytes());
  }
  // Both versions store the amount as eight bytes, most significant first.
  EXPECT_EQ(rows[0].get_blob("amount"), (Bytes{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}));
}

TEST_P(CoinStoreTest, NewBlockRefusals) {
  const Coin a = coin(1);
  block(0, {a});
  struct Case {
    const char* name;
    std::uint32_t height;
    std::vector<Coin> rewards;
    std::vector<Coin> additions;
    std::vector<bytes32> removals;
    std::string message;  // empty: any failure
  };
  // The store compares the rows it updated with the removals it was given. Naming a twice changes
  // one row where two were expected, and an unknown name changes none where one was expected.
  const std::vector<Case> cases{
      {"spent twice", 2, rewards(2), {}, {a.name(), a.name()},
       "Invalid operation to set spent, total updates 1 expected 2"},
      {"unknown removal", 2, rewards(2), {}, {test_hash(404)},
       "Invalid operation to set spent, total updates 0 expected 1"},
      {"coin exists", 2, rewards(2), {a}, {}, ""},
      {"genesis spends", 0, {}, {}, {a.name()}, "the genesis block has no reward coins and spends nothing"},
      {"one reward coin", 2, {rewards(2)[0]}, {}, {},
       "a transaction block at height 2 has at least two reward coins, not 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure =
        failure_of([&] { chain_.run(store_->new_block(c.height, 5, c.rewards, c.additions, c.removals)); });
    // An empty message accepts any error text, but the call still has to fail.
    if (c.message.empty()) {
      EXPECT_NE(failure, "no failure");
    } else {
      EXPECT_EQ(failure, c.message);
    }
  }
  // Nothing of the failed blocks stayed.
  EXPECT_EQ(chain_.run(store_->get_all_coins(true)).size(), 1u);
  // The first case had already updated the row of a when its count came out wrong, so a being
  // unspent here shows that the update was undone along with the inserts.
  EXPECT_EQ(chain_.run(store_->num_unspent()), 1);
}

TEST_P(CoinStoreTest, SpendingManyCoinsCrossesChunks) {
  options_.max_variables = 3;
  reopen_store();
  std::vector<Coin> coins;
  for (int i = 0; i < 10; ++i) coins.push_back(coin(i));
  block(1, coins);
  std::vector<bytes32> names;
  for (const auto& c : coins) names.push_back(c.name());
  // Ten names do not fit in one statement of three variables, so the check on updated rows has to
  // add up the chunks: any single chunk would fall short of 10.
  block(2, {}, names);
  EXPECT_EQ(chain_.run(store_->get_coins_removed_at_height(2)).size(), 10u);
  EXPECT_EQ(names_of(chain_.run(store_->get_coin_records(names))), names_of(coins));
}

// Queries by puzzle hash, name and parent: start inclusive, end exclusive,
// spent coins only when asked, no repeats however the list repeats or is cut.
TEST_P(CoinStoreTest, RecordQueriesByList) {
  options_.max_variables = 4;  // two list items per statement
  reopen_store();
  const bytes32 ph = test_hash(100);
  // The three heights sit on both sides of the window edges at 100 and 101. The coin named other
  // shares block 100 but matches none of the queries, so it must not turn up.
  const Coin at99 = coin(1, ph), at100 = coin(2, ph), at101 = coin(3, ph), other = coin(4);
  block(99, {at99});
  block(100, {at100, other});
  block(101, {at101});
  block(102, {}, {at99.name()});

  using Query = std::function<std::vector<CoinRecord>(bool, std::uint32_t, std::uint32_t)>;
  const std::vector<std::pair<const char*, Query>> queries{
      {"puzzle hash", [&](bool s, std::uint32_t a, std::uint32_t b) {
         return chain_.run(store_->get_coin_records_by_puzzle_hash(s, ph, a, b));
       }},
      {"puzzle hashes", [&](bool s, std::uint32_t a, std::uint32_t b) {
         // Cut in order into pairs, this list has ph in all three chunks, so a plain concatenation
         // of the chunk results would return its coins three times.
         std::vector<bytes32> list{test_hash(7), ph, test_hash(8), ph, ph};
         return chain_.run(store_->get_coin_records_by_puzzle_hashes(s, list, a, b));
       }},
      {"names", [&](bool s, std::uint32_t a, std::uint32_t b) {
         std::vector<bytes32> list{at99.name(), at100.name(), at101.name(), at100.name(), test_hash(9)};
         return chain_.run(store_->get_coin_records_by_names(s, list, a, b));
       }},
      {"parents", [&](bool s, std::uint32_t a, std::uint32_t b) {
         std::vector<bytes32> list{at99.parent_coin_info, at100.parent_coin_info, at101.parent_coin_info,
                                   at99.parent_coin_info};
         return chain_.run(store_->get_coin_records_by_parent_ids(s, list, a, b));
       }},
  };
  struct Window {
    bool include_spent;
    std::uint32_t start, end;
    std::vector<Coin> expected;
  };
  // The window applies to the confirmed height, not the spent height: at99 is spent at 102, yet
  // the window starting at 102 is empty. With spent coins excluded, at99 is the one that drops
  // out.
  const std::vector<Window> windows{
      {true, 0, UINT32_MAX, {at99, at100, at101}},
      {false, 0, UINT32_MAX, {at100, at101}},
      {true, 0, 100, {at99}},
      {true, 100, 101, {at100}},
      {true, 101, 102, {at101}},
      {true, 102, UINT32_MAX, {}},
  };
  for (const auto& [name, query] : queries) {
    for (const Window& w : windows) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(w.start) + ".." + std::to_string(w.end));
      const auto records = query(w.include_spent, w.start, w.end);
      // The size catches repeated records, which the set comparison below would hide.
      EXPECT_EQ(records.size(), w.expected.size());
      EXPECT_EQ(names_of(records), names_of(w.expected));
    }
  }
  // An empty list matches nothing, rather than lifting the filter.
  EXPECT_TRUE(chain_.run(store_->get_coin_records_by_names(true, {})).empty());
}

TEST_P(CoinStoreTest, CoinStatesByPuzzleHashAndId) {
  const bytes32 ph = test_hash(100);
  const Coin early = coin(1, ph), spent_late = coin(2, ph), late = coin(3, ph);
  block(5, {early, spent_late});
  block(10, {late});
  block(12, {}, {spent_late.name()});

  std::vector<bytes32> phs{ph};
  auto all = chain_.run(store_->get_coin_states_by_puzzle_hashes(true, phs));
  ASSERT_EQ(all.size(), 3u);
  for (const auto& s : all) {
    ASSERT_TRUE(s.created_height);
    if (s.coin == spent_late) {
      EXPECT_EQ(s.spent_height, std::optional<uint32>(12));
      EXPECT_EQ(*s.created_height, 5);
    } else {
      // An unspent coin has no spent height in a coin state, unlike a CoinRecord, which holds 0.
      EXPECT_FALSE(s.spent_height);
    }
  }
  // Created or spent at or after the minimum height.
  auto recent = chain_.run(store_->get_coin_states_by_puzzle_hashes(true, phs, 11));
  // With a minimum of 11, the coins created at 5 and 10 drop out unless spent later. Only
  // spent_late qualifies, through its spend at 12.
  EXPECT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].coin, spent_late);
  EXPECT_TRUE(chain_.run(store_->get_coin_states_by_puzzle_hashes(false, phs, 11)).empty());
  auto unspent = chain_.run(store_->get_coin_states_by_ids(false, {early.name(), spent_late.name(), late.name()}));
  EXPECT_EQ(unspent.size(), 2u);
}

// The cap holds across chunk boundaries: each chunk asks only for what is
// still missing, and the loop stops once the cap is reached.
TEST_P(CoinStoreTest, CoinStatesStopAtMaxItemsAcrossChunks) {
  options_.max_variables = 5;  // two list items per statement
  reopen_store();
  std::vector<Coin> coins;
  std::vector<bytes32> phs, ids;
  for (int i = 0; i < 9; ++i) {
    // Each coin has its own puzzle hash, so one list item yields one coin and the nine items make
    // chunks of 2, 2, 2, 2 and 1.
    coins.push_back(coin(i, test_hash(200 + i)));
    phs.push_back(coins.back().puzzle_hash);
    ids.push_back(coins.back().name());
  }
  block(1, coins);
  // Caps 1 and 3 end inside a chunk, 4 and 8 on a chunk boundary, 9 on the full count and 50
  // beyond it. For 3, the first chunk gives two coins and the second may add just one.
  for (std::uint32_t cap : {1u, 3u, 4u, 8u, 9u, 50u}) {
    SCOPED_TRACE(cap);
    const std::size_t expected = std::min<std::size_t>(cap, coins.size());
    auto by_ph = chain_.run(store_->get_coin_states_by_puzzle_hashes(true, phs, 0, cap));
    auto by_id = chain_.run(store_->get_coin_states_by_ids(true, ids, 0, cap));
    EXPECT_EQ(by_ph.size(), expected);
    EXPECT_EQ(by_id.size(), expected);
    std::set<bytes32> distinct;
    for (const auto& s : by_ph) distinct.insert(s.coin.name());
    EXPECT_EQ(distinct.size(), expected);
  }
}

TEST_P(CoinStoreTest, RollbackReturnsWhatChanged) {
  // Rolling back to 4 meets three situations: at3 is untouched, at5 is both created and spent
  // above the target, and spent_at6 is created below it but spent above.
  const Coin at3 = coin(1), at5 = coin(2), spent_at6 = coin(3);
  block(3, {at3, spent_at6});
  block(5, {at5});
  block(6, {}, {spent_at6.name(), at5.name()});
  EXPECT_EQ(chain_.run(store_->get_coins_added_at_height(5)).size(), 3u);  // fills the cache

  const auto changed = chain_.run(store_->rollback_to_block(4));
  std::map<bytes32, CoinRecord> by_name;
  // Both changes to at5 lie above the target, so it could be reported once as created and once as
  // spent. A failed emplace reveals that.
  for (const auto& r : changed) EXPECT_TRUE(by_name.emplace(r.name(), r).second) << "returned twice";
  const std::set<bytes32> expected_names{at5.name(), spent_at6.name(), rewards(5)[0].name(), rewards(5)[1].name(),
                                         rewards(6)[0].name(), rewards(6)[1].name()};
  std::set<bytes32> got_names;
  for (const auto& entry : by_name) got_names.insert(entry.first);
  EXPECT_EQ(got_names, expected_names);
  // Created above: confirmed height and timestamp 0, spent height kept.
  EXPECT_EQ(by_name.at(at5.name()), (CoinRecord{at5, 0, 6, false, 0}));
  EXPECT_EQ(by_name.at(rewards(6)[0].name()), (CoinRecord{rewards(6)[0], 0, 0, true, 0}));
  // Spent above: spent height 0.
  EXPECT_EQ(by_name.at(spent_at6.name()), (CoinRecord{spent_at6, 3, 0, false, 1003}));

  EXPECT_FALSE(chain_.run(store_->get_coin_record(at5.name())));
  EXPECT_EQ(chain_.run(store_->get_coin_record(spent_at6.name())), (CoinRecord{spent_at6, 3, 0, false, 1003}));
  // This height was read before the rollback, so a cached list that outlived it would still show
  // three coins.
  EXPECT_TRUE(chain_.run(store_->get_coins_added_at_height(5)).empty());
  EXPECT_TRUE(chain_.run(store_->get_coins_removed_at_height(6)).empty());
  // Version 1 has a separate spent flag, which the rollback must clear together with the spent
  // height.
  if (GetParam() == 1) {
    EXPECT_EQ(chain_.query("SELECT count(*) FROM coin_record WHERE spent=1")[0].get_int(0), 0);
  }

  // Nothing above: nothing changes. Negative: everything goes.
  EXPECT_TRUE(chain_.run(store_->rollback_to_block(4)).empty());
  // What is left is block 3: at3, spent_at6 and its two rewards. The target -1 lies below genesis,
  // so height 0 would go as well.
  EXPECT_EQ(chain_.run(store_->rollback_to_block(-1)).size(), 4u);
  EXPECT_TRUE(chain_.run(store_->get_all_coins(true)).empty());
}

// A list read for a height before its block was added does not hide the
// block's coins afterwards.
TEST_P(CoinStoreTest, AddedAtHeightIsNotStaleAfterTheBlock) {
  EXPECT_TRUE(chain_.run(store_->get_coins_added_at_height(7)).empty());
  block(7, {coin(1)});
  EXPECT_EQ(chain_.run(store_->get_coins_added_at_height(7)).size(), 3u);
}

TEST_P(CoinStoreTest, WritesJoinTheCallersTransaction) {
  const Coin a = coin(1);
  {
    auto writer = chain_.run(chain_.db().writer());
    chain_.run(store_->new_block(0, 5, {}, {a}, {}, &writer));
    // The row is not committed yet, so the read is given the same writer in order to see it.
    EXPECT_TRUE(chain_.run(store_->get_coin_record(a.name(), &writer)));
    EXPECT_EQ(chain_.run(store_->rollback_to_block(-1, &writer)).size(), 1u);
    // The same coin can be inserted again only because the rollback removed it within this open
    // transaction. A leftover row would make this fail as an existing coin.
    chain_.run(store_->new_block(0, 5, {}, {a}, {}, &writer));
    chain_.run(writer.commit());
  }
  // Read without the writer, after its scope has ended, so the coin is found through the committed
  // data.
  EXPECT_TRUE(chain_.run(store_->get_coin_record(a.name())));
}

}  // namespace
}  // namespace morv
