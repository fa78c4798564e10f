// The new-peak queue's order and counter, the per-peer request cache, the
// header windows, and the additions and removals proof checks.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async/run_loop.hpp"
#include "morv/async/spawn.hpp"
#include "morv/types/coin_ids.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/merkle_set.hpp"
#include "morv/wallet/node/new_peak_queue.hpp"
#include "morv/wallet/node/peer_request_cache.hpp"
#include "morv/wallet/node/wallet_sync_utils.hpp"
#include "wallet/filled_hash.hpp"

namespace morv::wallet {
namespace {

// Builds coins, coin states and peaks from one-byte tags, feeds them to the queue, the cache and
// the validators, and compares the results with values worked out by hand. The queue tests push
// items out of order and pop them, the cache tests fill, trim and probe a cache, and the proof
// tests commit hashes to a MerkleSet and pass its root and proofs on. Each test builds its own
// objects, so their order does not matter. Peers and block requests are null throughout, as only
// ordering and bookkeeping are under test.
bytes32 h(std::uint8_t n) { return testing::filled(n); }

// Tests vary the parent tag to keep coin ids apart even where puzzle hash and amount agree.
Coin coin(std::uint8_t parent, std::uint8_t puzzle, std::uint64_t amount) {
  return Coin{h(parent), h(puzzle), uint64(amount)};
}

// A missing height stays nullopt instead of becoming 0, so a coin with no known creation differs
// from one created at height 0.
CoinState state(const Coin& c, std::optional<std::uint32_t> created, std::optional<std::uint32_t> spent) {
  CoinState s{c, std::nullopt, std::nullopt};
  if (created) s.created_height = uint32(*created);
  if (spent) s.spent_height = uint32(*spent);
  return s;
}

// Weight equals height, so a higher peak is also the heavier one. The header hash is the same for
// all peaks, which leaves height to tell them apart.
NewPeakWallet peak(std::uint32_t height) { return NewPeakWallet{h(1), uint32(height), uint128(height), uint32(0)}; }
CoinStateUpdate update(std::uint32_t height) { return CoinStateUpdate{uint32(height), uint32(0), h(2), {}}; }

TEST(NewPeakQueueTest, ServesSubscriptionsThenUpdatesAndPeaksByHeight) {
  NewPeakQueue q;
  // The pushes mix kinds and run against height order (5 before 3, 9 before 4), so neither arrival
  // order nor height alone could give the expected sequence.
  q.new_peak_wallet(peak(5), nullptr);
  q.full_node_state_updated(update(9), nullptr);
  q.new_peak_wallet(peak(3), nullptr);
  q.subscribe_to_puzzle_hashes({h(20)});
  q.full_node_state_updated(update(4), nullptr);
  q.subscribe_to_coin_ids({h(30)});
  q.subscribe_to_puzzle_hashes({h(21)});
  EXPECT_TRUE(q.has_pending_data_process_items());

  using T = NewPeakQueueTypes;
  // Kind outranks height: the update at 9 leaves before the peak at 3. Subscriptions report height
  // 0, and the coin-id one comes first although it was pushed between the two for puzzle hashes.
  const std::vector<std::pair<T, std::uint32_t>> expected = {
      {T::COIN_ID_SUBSCRIPTION, 0},    {T::PUZZLE_HASH_SUBSCRIPTION, 0}, {T::PUZZLE_HASH_SUBSCRIPTION, 0},
      {T::FULL_NODE_STATE_UPDATED, 4}, {T::FULL_NODE_STATE_UPDATED, 9},  {T::NEW_PEAK_WALLET, 3},
      {T::NEW_PEAK_WALLET, 5}};
  std::vector<bytes32> ph_order;
  for (const auto& [type, height] : expected) {
    std::optional<NewPeakItem> item = q.try_get();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->item_type, type);
    EXPECT_EQ(item->height().value(), height);
    if (type == T::PUZZLE_HASH_SUBSCRIPTION) ph_order.push_back(item->hashes.at(0));
    // Only the peaks are left once the updates are taken.
    if (type == T::FULL_NODE_STATE_UPDATED && height == 9) {
      // This is the fifth pop and the last item that counts as pending data. A counter not lowered
      // on every pop would still report some here.
      EXPECT_FALSE(q.has_pending_data_process_items());
    }
  }
  // Equal subscriptions in arrival order.
  EXPECT_EQ(ph_order, (std::vector<bytes32>{h(20), h(21)}));
  // All seven items are gone, and try_get answers with an empty optional instead of waiting.
  EXPECT_FALSE(q.try_get());
}

// Suspends in get() until there is an item, then stores it through `out`. Both pointers must
// outlive the coroutine, so the caller keeps the queue and the slot alive until the loop has run
// out.
async::Task<void> take_one(NewPeakQueue* queue, std::optional<NewPeakItem>* out) {
  NewPeakItem item = co_await queue->get();
  *out = std::move(item);
}

TEST(NewPeakQueueTest, PeaksAloneAreNotPendingDataAndGetWaitsForAnItem) {
  boost::asio::io_context io{1};
  NewPeakQueue q;
  q.new_peak_wallet(peak(1), nullptr);
  EXPECT_FALSE(q.has_pending_data_process_items());
  // get() completes at once because an item is already queued. It also empties the queue, so the
  // consumer started next really has to wait.
  EXPECT_EQ(async::testing::run_loop(io, q.get()).item_type, NewPeakQueueTypes::NEW_PEAK_WALLET);
  // A waiting consumer is woken by a producer.
  std::optional<NewPeakItem> got;
  async::spawn_logged(io.get_executor(), "take", take_one(&q, &got));
  // A stopped io_context returns from poll() and run() without doing any work, so it is restarted
  // before each use.
  io.restart();
  // poll() runs just the handlers that are ready and then returns, leaving the consumer suspended
  // in get().
  io.poll();
  EXPECT_FALSE(got);
  q.subscribe_to_coin_ids({h(3)});
  io.restart();
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->item_type, NewPeakQueueTypes::COIN_ID_SUBSCRIPTION);
  // The count also drops when the item goes to a waiting consumer instead of through try_get.
  EXPECT_FALSE(q.has_pending_data_process_items());
}

TEST(PeerRequestCacheTest, ClearAfterHeightForgetsWhatLiesAbove) {
  PeerRequestCache cache;
  const CoinState at_50 = state(coin(1, 1, 1), 50, std::nullopt);
  // Created at 40 but spent at 51. Trimming to 50 must drop it, so the later height decides, not
  // the creation.
  const CoinState at_51 = state(coin(2, 1, 1), 40, 51);
  const CoinState no_height = state(coin(3, 1, 1), std::nullopt, std::nullopt);
  for (const CoinState& s : {at_50, at_51, no_height}) cache.add_to_states_validated(s);
  cache.add_to_blocks_validated(h(50), 50);
  cache.add_to_blocks_validated(h(51), 51);
  cache.add_to_additions_in_block(h(60), h(61), 50);
  cache.add_to_additions_in_block(h(62), h(63), 70);
  // Both ranges start at 32, so the end decides: 32-50 fits within the limit, while 32-63 reaches
  // past it and is dropped whole. A null request still counts as held, since the lookup is tested
  // with has_value().
  cache.add_to_block_requests(32, 50, nullptr);
  cache.add_to_block_requests(32, 63, nullptr);

  // Without height a state never counts as validated.
  EXPECT_FALSE(cache.in_states_validated(no_height.get_hash()));
  // Height 50 itself is kept; the entries sit on both sides of that limit.
  cache.clear_after_height(50);

  struct Case {
    const char* name;
    bool held;
  };
  // Lookups that must miss are negated, so `held` says that the expectation held, not that the
  // cache has the entry.
  const Case cases[] = {
      {"state at 50", cache.in_states_validated(at_50.get_hash())},
      {"state spent at 51", !cache.in_states_validated(at_51.get_hash())},
      {"block 50", cache.in_blocks_validated(h(50))},
      {"block 51", !cache.in_blocks_validated(h(51))},
      {"additions at 50", cache.in_additions_in_block(h(60), h(61))},
      {"additions at 70", !cache.in_additions_in_block(h(62), h(63))},
      {"range 32-50", cache.get_block_request(32, 50).has_value()},
      {"range 32-63", !cache.get_block_request(32, 63).has_value()},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.held) << c.name;

  // The cache proves a state at 50 unless a fork lies below it.
  EXPECT_TRUE(can_use_peer_request_cache(at_50, cache, std::nullopt));
  // With a fork at 50, height 50 is still common to both branches. A fork at 49 puts it on the
  // replaced part, so the cached entry no longer counts.
  EXPECT_TRUE(can_use_peer_request_cache(at_50, cache, 50u));
  EXPECT_FALSE(can_use_peer_request_cache(at_50, cache, 49u));
  EXPECT_FALSE(can_use_peer_request_cache(at_51, cache, std::nullopt));
}

// Spreads `i` over two bytes, so keys stay distinct up to 65535, where a single repeated byte
// would wrap after 255. For example, 300 gives 0x01, 0x2c.
bytes32 numbered(std::uint32_t i) {
  Digest32 key{};
  key[0] = static_cast<std::uint8_t>(i >> 8);
  key[1] = static_cast<std::uint8_t>(i);
  key[2] = 0xee;
  return bytes32(key);
}

TEST(PeerRequestCacheTest, ClearAfterHeightKeepsTheLruOrder) {
  PeerRequestCache cache;
  // Filling the cache exactly to capacity makes the next new key evict one, and the key that goes
  // reveals the order.
  const std::uint32_t n = PeerRequestCache::kBlocksValidated;
  for (std::uint32_t i = 0; i < n; ++i) cache.add_to_blocks_validated(numbered(i), i);
  // Key 0 used again: key 1 is now the least recently used.
  cache.add_to_blocks_validated(numbered(0), 0);
  // The highest stored height is n - 1, so this trim removes nothing. It must also leave the order
  // of use as it was.
  cache.clear_after_height(n);
  cache.add_to_blocks_validated(numbered(n), 1);
  EXPECT_TRUE(cache.in_blocks_validated(numbered(0)));
  EXPECT_FALSE(cache.in_blocks_validated(numbered(1)));
  // Key 2 was next in line, so its presence shows that one insertion evicts a single entry.
  EXPECT_TRUE(cache.in_blocks_validated(numbered(2)));
}

TEST(PeerRequestCacheTest, TransactionBlocksLeaveTheirTimestamp) {
  PeerRequestCache cache;
  HeaderBlock block;
  block.reward_chain_block.height = uint32(7);
  cache.add_to_blocks(block);
  EXPECT_FALSE(cache.get_height_timestamp(7));
  block.foliage_transaction_block.emplace();
  block.foliage_transaction_block->timestamp = uint64(1234);
  // The second add for height 7 must still record the timestamp and not be skipped as a duplicate.
  cache.add_to_blocks(block);
  EXPECT_EQ(cache.get_height_timestamp(7), uint64(1234));
  EXPECT_EQ(cache.get_block(7)->height().value(), 7u);
}

TEST(SyncUtilsTest, HeaderWindowsAreAlignedToThirtyTwo) {
  using W = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The first window starts at the multiple of 32 at or below the start (45 gives 32), but the
  // last one is cut at the requested end, 70 instead of 95.
  EXPECT_EQ(header_windows(45, 70), (W{{32, 63}, {64, 70}}));
  EXPECT_EQ(header_windows(0, 31), (W{{0, 31}}));
  EXPECT_EQ(header_windows(64, 64), (W{{64, 64}}));
  EXPECT_EQ(header_windows(31, 32), (W{{0, 31}, {32, 32}}));
}

TEST(SyncUtilsTest, CoinStatesSortByLastChange) {
  const CoinState a = state(coin(1, 1, 1), 10, 30);
  const CoinState b = state(coin(2, 1, 1), 20, std::nullopt);
  const CoinState c = state(coin(3, 1, 1), 5, 20);
  const CoinState d = state(coin(4, 1, 1), std::nullopt, std::nullopt);
  const std::vector<CoinState> sorted = sort_coin_states({a, b, c, d});
  // The last change is the spend height, else the creation height, else 0: d 0, c 20, b 20, a 30.
  // At the tie, spent c precedes unspent b although b came first in the input.
  EXPECT_EQ(sorted, (std::vector<CoinState>{d, c, b, a}));
  EXPECT_EQ(last_change_height_cs(a), 30u);
  EXPECT_EQ(last_change_height_cs(d), 0u);
}

// A block's additions as the full node commits to them: each puzzle hash and
// the hash of its coins' ids.
struct Additions {
  AdditionsCoins coins;
  MerkleSet set;
  bytes32 root;
  Additions(std::vector<std::pair<bytes32, std::vector<Coin>>> groups) {
    for (auto& [ph, list] : groups) {
      std::vector<bytes32> ids;
      for (const Coin& c : list) ids.push_back(c.name());
      set.add_already_hashed(ph);
      // The ids are hashed as one list, so leaving out a coin changes this leaf and with it the
      // root.
      set.add_already_hashed(hash_coin_ids(ids));
      coins.emplace_back(ph, list);
    }
    // Taken after the last group, because each new leaf changes the root.
    root = set.get_root();
  }
  // The answer for `ph` with proofs.
  std::pair<AdditionsCoins, AdditionsProofs> proved(const bytes32& ph) const {
    for (const auto& [p, list] : coins) {
      if (p != ph) continue;
      std::vector<bytes32> ids;
      for (const Coin& c : list) ids.push_back(c.name());
      return {{{ph, list}}, {{ph, set.is_included_already_hashed(ph).second,
                              set.is_included_already_hashed(hash_coin_ids(ids)).second}}};
    }
    // For an absent hash the same call yields a proof of exclusion. There is no coin list to
    // prove, hence the nullopt.
    return {{{ph, {}}}, {{ph, set.is_included_already_hashed(ph).second, std::nullopt}}};
  }
};

TEST(SyncUtilsTest, AdditionsProofs) {
  const Coin a1 = coin(1, 10, 5), a2 = coin(2, 10, 6), b1 = coin(3, 11, 7);
  const Additions block({{h(10), {a1, a2}}, {h(11), {b1}}});

  // The complete list without proofs.
  EXPECT_TRUE(validate_additions(block.coins, std::nullopt, block.root));
  // With no proofs the root has to be rebuilt from the list itself, so dropping a2 gives a
  // different root.
  AdditionsCoins missing_one = {{h(10), {a1}}, {h(11), {b1}}};
  EXPECT_FALSE(validate_additions(missing_one, std::nullopt, block.root));

  auto [coins, proofs] = block.proved(h(10));
  EXPECT_TRUE(validate_additions(coins, proofs, block.root));
  // A coin left out of the list breaks the coin-list proof.
  AdditionsCoins fewer = {{h(10), {a1}}};
  EXPECT_FALSE(validate_additions(fewer, proofs, block.root));
  // An absent puzzle hash is proved absent; claiming it absent when present
  // fails.
  auto [absent, absent_proofs] = block.proved(h(12));
  EXPECT_TRUE(validate_additions(absent, absent_proofs, block.root));
  AdditionsCoins hidden = {{h(10), {}}};
  EXPECT_FALSE(validate_additions(hidden, proofs, block.root));
  // Without the coin-list proof.
  AdditionsProofs no_list = {{h(10), std::get<1>(proofs[0]), std::nullopt}};
  // Proving that the puzzle hash is present says nothing about which coins it received.
  EXPECT_FALSE(validate_additions(coins, no_list, block.root));
  // Proofs that do not line up raise.
  AdditionsProofs other = {{h(11), std::get<1>(proofs[0]), std::get<2>(proofs[0])}};
  // The proof is genuine but labelled h(11) while the coins are under h(10). This throws instead
  // of returning false, so a caller has two kinds of failure to handle.
  EXPECT_THROW(validate_additions(coins, other, block.root), ValueError);
}

TEST(SyncUtilsTest, RemovalsProofs) {
  // `kept` never enters the set, so the proof made for it below is one of exclusion.
  const Coin r1 = coin(1, 10, 5), r2 = coin(2, 11, 6), kept = coin(3, 12, 7);
  MerkleSet set;
  set.add_already_hashed(r1.name());
  set.add_already_hashed(r2.name());
  const bytes32 root = set.get_root();

  EXPECT_TRUE(validate_removals({{r1.name(), r1}, {r2.name(), r2}}, std::nullopt, root));
  EXPECT_FALSE(validate_removals({{r1.name(), r1}}, std::nullopt, root));

  const Bytes p1 = set.is_included_already_hashed(r1.name()).second;
  const Bytes pk = set.is_included_already_hashed(kept.name()).second;
  struct Case {
    const char* name;
    RemovalsCoins coins;
    RemovalsProofs proofs;
    bool valid;
  };
  // Cases three and four pair a genuine proof with the opposite claim. The fifth has the right key
  // and proof but carries r2, so the coin's own id must be checked against its key. Unlike the
  // additions check, mismatched ids and unequal lengths return false here.
  const Case cases[] = {
      {"removed coin proved", {{r1.name(), r1}}, {{r1.name(), p1}}, true},
      {"kept coin proved absent", {{kept.name(), std::nullopt}}, {{kept.name(), pk}}, true},
      {"removed coin claimed absent", {{r1.name(), std::nullopt}}, {{r1.name(), p1}}, false},
      {"kept coin claimed removed", {{kept.name(), kept}}, {{kept.name(), pk}}, false},
      {"coin listed under another id", {{r1.name(), r2}}, {{r1.name(), p1}}, false},
      {"proof of another id", {{r1.name(), r1}}, {{kept.name(), pk}}, false},
      {"lengths differ", {{r1.name(), r1}}, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_removals(c.coins, c.proofs, root), c.valid) << c.name;
}

}  // namespace
}  // namespace morv::wallet
