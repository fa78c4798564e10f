/*
 * Runs one scenario on database versions 1 and 2: pairs of coin id and hint are added twice, then
 * counted and looked up by hint.
 */
#include "morv/full_node/hint_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "full_node/chain_db_fixture.hpp"
#include "support/test_blocks.hpp"

namespace morv {
namespace {

using testing::ChainDb;
using testing::test_hash;

class HintStoreTest : public ::testing::TestWithParam<int> {
 protected:
  HintStoreTest() : chain_(GetParam()) { store_ = chain_.run(HintStore::create(chain_.db())); }
  // Declared before store_, so the database is there when the store is created and outlives it.
  ChainDb chain_;
  std::unique_ptr<HintStore> store_;
};

INSTANTIATE_TEST_SUITE_P(Versions, HintStoreTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST_P(HintStoreTest, PairsAndLookups) {
  const Bytes hint{0xaa, 0xbb};
  const Bytes long_hint = test_hash(50).to_bytes();
  // Three coins share one hint and coin 1 has two, so neither half identifies a pair alone.
  std::vector<std::pair<bytes32, Bytes>> pairs{
      {test_hash(1), hint}, {test_hash(2), hint}, {test_hash(3), hint}, {test_hash(1), long_hint}};
  chain_.run(store_->add_hints(pairs));
  chain_.run(store_->add_hints(pairs));  // again
  // An empty list must succeed and leave the counts below unchanged.
  chain_.run(store_->add_hints({}));

  // Version 2 stores each pair once; version 1 as often as it was added.
  EXPECT_EQ(chain_.run(store_->count_hints()), GetParam() == 2 ? 4 : 8);
  auto ids = chain_.run(store_->get_coin_ids(long_hint));
  EXPECT_EQ(ids, std::vector<bytes32>(GetParam() == 2 ? 1 : 2, test_hash(1)));
  // The second argument caps the result: at least three rows match, two come back.
  EXPECT_EQ(chain_.run(store_->get_coin_ids(hint, 2)).size(), 2u);
  if (GetParam() == 2) {
    EXPECT_EQ(chain_.run(store_->get_coin_ids(hint)).size(), 3u);
  }
  EXPECT_TRUE(chain_.run(store_->get_coin_ids(Bytes{0x01})).empty());
}

}  // namespace
}  // namespace morv
