// The pool on its own, with items made up of costs, fees, time locks and
// spent coins: priority order and its tie-break, eviction when full, the
// expiry-pressure rule, expiry at a new block, the minimum fee rate, block
// selection, and a random walk compared with a plain reference model.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "morv/full_node/mempool.hpp"

namespace morv {
namespace {

// Records what the pool reports, identified by cost and fee.
struct RecordingEstimator : FeeEstimatorInterface {
  // One report, in the order it arrived. pool_cost is the pool total that came with it, so
  // comparing two Call lists checks which items were reported, the sequence, and the total shown
  // at each moment.
  struct Call {
    char kind;  // 'a' added, 'r' removed
    std::uint64_t cost, fee;
    std::uint64_t pool_cost;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> calls;
  void new_block_height(uint32) override {}
  void new_block(const FeeBlockInfo&) override {}
  void add_mempool_item(const FeeMempoolInfo& info, const MempoolItemInfo& item) override {
    calls.push_back({'a', item.cost, item.fee, info.current_mempool_cost.value()});
  }
  void remove_mempool_item(const FeeMempoolInfo& info, const MempoolItemInfo& item) override {
    calls.push_back({'r', item.cost, item.fee, info.current_mempool_cost.value()});
  }
  // The queries return fixed empty or zero answers; the tests read only the recorded calls.
  FeeRateV2 estimate_fee_rate(std::uint64_t) const override { return {}; }
  ZOBUCost mempool_size() const override { return uint64(0); }
  ZOBUCost mempool_max_size() const override { return uint64(0); }
  FeeMempoolInfo get_mempool_info() const override { return EmptyFeeMempoolInfo(); }
  std::vector<Call> removed() const {
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.kind == 'r') out.push_back(c);
    }
    return out;
  }
};

// Writes n big-endian into the last four bytes and fills the other 28 with tag: n = 258 ends in 00
// 00 01 02. Item names use tag 0 and coins use 0xc0, so item 1 and coin 1 have different ids.
bytes32 id_of(std::uint32_t n, std::uint8_t tag = 0) {
  Bytes b(32, tag);
  b[28] = static_cast<std::uint8_t>(n >> 24);
  b[29] = static_cast<std::uint8_t>(n >> 16);
  b[30] = static_cast<std::uint8_t>(n >> 8);
  b[31] = static_cast<std::uint8_t>(n);
  return bytes32(b);
}

// Compact description of an item, written in braces by the tests. Field order matters: {9, 25, 25,
// std::nullopt, 5100} is item 9 with cost 25, fee 25, no height bound and time bound 5100.
struct ItemSpec {
  std::uint32_t n;  // names the item (id n) and, unless `coins` says otherwise, its coin
  std::uint64_t cost;
  std::uint64_t fee;
  std::optional<std::uint32_t> before_height = std::nullopt;
  std::optional<std::uint64_t> before_seconds = std::nullopt;
  std::vector<std::uint32_t> coins = {};
};

// Builds an item with just the fields these tests need. The cost goes into both the conditions and
// the NPCResult, so the two agree.
MempoolItem make_item(const ItemSpec& s) {
  SpendBundleConditions conds{};
  const std::vector<std::uint32_t> coins = s.coins.empty() ? std::vector<std::uint32_t>{s.n} : s.coins;
  for (std::uint32_t c : coins) {
    Spend spend{};
    spend.coin_id = id_of(c, 0xc0);
    conds.spends.push_back(spend);
  }
  conds.cost = uint64(s.cost);
  MempoolItem item{};
  item.fee = uint64(s.fee);
  item.npc_result = NPCResult{std::nullopt, conds, uint64(s.cost)};
  item.spend_bundle_name = id_of(s.n);
  item.height_added_to_mempool = uint32(0);
  item.assert_height = uint32(0);
  // The bounds stay unset when the spec has none, which is how an item that never expires is
  // expressed.
  if (s.before_height) item.assert_before_height = uint32(*s.before_height);
  if (s.before_seconds) item.assert_before_seconds = uint64(*s.before_seconds);
  return item;
}

struct PoolFixture {
  // Members are constructed in declaration order, so the estimator and clock must stay above the
  // pool, whose constructor receives them. They are also destroyed after it.
  RecordingEstimator estimator;
  async::ManualClock clock{1000};
  Mempool pool;
  // capacity bounds the summed cost of the whole pool, block the cost of one block.
  // max_coin_amount defaults to the largest value, so only a test that sets it meets the fee
  // bound.
  PoolFixture(std::uint64_t capacity, std::uint64_t block, std::uint64_t max_coin_amount = UINT64_MAX)
      : pool(MempoolInfo{uint64(capacity), FeeRate{uint64(5)}, uint64(block)}, estimator, clock, max_coin_amount) {}
  // An empty result means the item was accepted, so ASSERT_FALSE(f.add(...)) asserts success.
  std::optional<Err> add(const ItemSpec& s) { return pool.add_to_pool(make_item(s)); }
  std::vector<std::uint32_t> order() const {
    std::vector<std::uint32_t> out;
    // Turns an id back into n from its last two bytes, which holds for n up to 65535. One byte
    // would not do: the random test can name up to 300 items per seed.
    for (const bytes32& id : pool.ids_by_feerate()) out.push_back(id.span()[31] | id.span()[30] << 8);
    return out;
  }
};

TEST(Mempool, EmptyPool) {
  PoolFixture f(100, 50);
  EXPECT_EQ(f.pool.size(), 0u);
  EXPECT_EQ(f.pool.total_mempool_cost(), 0u);
  EXPECT_EQ(f.pool.total_mempool_fees(), 0u);
  EXPECT_EQ(f.pool.get_min_fee_rate(50), 0.0);
  // With nothing to select, the result is an empty optional rather than an empty bundle.
  EXPECT_FALSE(f.pool.create_bundle_from_mempool_items({}));
  EXPECT_TRUE(f.pool.all_items().empty());
}

TEST(Mempool, PriorityOrderWithArrivalBreakingTies) {
  PoolFixture f(1000, 100);
  // Rates 2, 3, 2, 3 (as fractions 4/2, 9/3, 6/3, 3/1), and 1.
  ASSERT_FALSE(f.add({1, 2, 4}));
  ASSERT_FALSE(f.add({2, 3, 9}));
  ASSERT_FALSE(f.add({3, 3, 6}));
  ASSERT_FALSE(f.add({4, 1, 3}));
  ASSERT_FALSE(f.add({5, 10, 10}));
  // Items 2 and 4 tie at rate 3 and items 1 and 3 at rate 2; in each pair the earlier arrival
  // leads. The sums are 2+3+3+1+10 = 19 for cost and 4+9+6+3+10 = 32 for fees.
  EXPECT_EQ(f.order(), (std::vector<std::uint32_t>{2, 4, 1, 3, 5}));
  EXPECT_EQ(f.pool.total_mempool_cost(), 19u);
  EXPECT_EQ(f.pool.total_mempool_fees(), 32u);
  // Table order is arrival order.
  std::vector<bytes32> arrival;
  for (std::uint32_t n : {1, 2, 3, 4, 5}) arrival.push_back(id_of(n));
  EXPECT_EQ(f.pool.all_item_ids(), arrival);
  // A block takes them in priority order.
  auto block = f.pool.create_bundle_from_mempool_items({});
  ASSERT_TRUE(block);
  std::vector<bytes32> spent;
  // Each item spends one coin of its own, so looking up all five coins must give back five items.
  for (const MempoolItem& item : f.pool.items_by_feerate()) spent.push_back(item.npc_result.conds->spends[0].coin_id);
  EXPECT_EQ(f.pool.get_items_by_coin_ids(spent).size(), 5u);
  EXPECT_EQ(f.estimator.calls.size(), 5u);
}

// The four items cost 120 together. A newcomer of cost 50 leaves 80 for the others: running costs
// in priority order are 30, 60, 90, 120, so the third and fourth go. At cost 10 the total is
// exactly 130 and nothing goes.
TEST(Mempool, EvictsExactlyTheLowestPrioritySuffixThatMakesRoom) {
  struct Case {
    std::string name;
    std::uint64_t new_cost;
    std::uint64_t new_fee;
    std::vector<std::uint32_t> kept;  // priority order after the add
  };
  // Costs 30 each at rates 3, 2, 2 (the later arrival last), 1; capacity 130.
  const Case cases[] = {
      {"fits without eviction", 10, 100, {9, 1, 2, 3, 4}},
      {"one over: the last goes", 20, 200, {9, 1, 2, 3}},
      {"the later of two equal rates goes before the earlier", 50, 500, {9, 1, 2}},
      {"a newcomer of low rate still evicts the tail", 50, 0, {1, 2, 9}},
      {"room for the newcomer alone", 130, 1300, {9}},
  };
  for (const Case& c : cases) {
    PoolFixture f(130, 130);
    ASSERT_FALSE(f.add({1, 30, 90}));
    ASSERT_FALSE(f.add({2, 30, 60}));
    ASSERT_FALSE(f.add({3, 30, 60}));
    ASSERT_FALSE(f.add({4, 30, 30}));
    // Forget the four setup adds, so that the counts below cover only what the newcomer caused.
    f.estimator.calls.clear();
    ASSERT_FALSE(f.add({9, c.new_cost, c.new_fee})) << c.name;
    EXPECT_EQ(f.order(), c.kept) << c.name;
    // The estimator hears of each eviction, then of the newcomer.
    const std::size_t evicted = 4 + 1 - c.kept.size();
    // Of five items, those not kept were evicted: three kept means two removals plus one add,
    // three calls.
    ASSERT_EQ(f.estimator.calls.size(), evicted + 1) << c.name;
    EXPECT_EQ(f.estimator.calls.back().kind, 'a') << c.name;
    EXPECT_LE(f.pool.total_mempool_cost(), 130u) << c.name;
  }
}

// The answer is the rate of the last item that has to go before the given cost fits. The total is
// 90: cost 31 still gives 101 after item 3 leaves (70 + 31), so item 2 must go too and its rate 3
// is returned. Cost 30 stops at exactly 100, with rate 1.
TEST(Mempool, MinimumFeeRateWalksTheEvictionOrder) {
  PoolFixture f(100, 100);
  ASSERT_FALSE(f.add({1, 40, 400}));  // rate 10
  ASSERT_FALSE(f.add({2, 30, 90}));   // rate 3
  ASSERT_FALSE(f.add({3, 20, 20}));   // rate 1
  EXPECT_EQ(f.pool.get_min_fee_rate(10), 0.0);  // 90 + 10 fits
  EXPECT_EQ(f.pool.get_min_fee_rate(11), 1.0);
  EXPECT_EQ(f.pool.get_min_fee_rate(30), 1.0);
  EXPECT_EQ(f.pool.get_min_fee_rate(31), 3.0);
  EXPECT_EQ(f.pool.get_min_fee_rate(60), 3.0);
  EXPECT_EQ(f.pool.get_min_fee_rate(100), 10.0);
  // A cost above the whole capacity cannot fit even in an empty pool, so it throws instead of
  // returning a rate.
  try {
    f.pool.get_min_fee_rate(101);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Transaction with cost 101 does not fit in mempool of max cost 100");
  }
}

// Soon means a bound below height 148 or time 5900. Newcomer of cost 35, rate 3: 63+35 and 41+35
// both pass 70, so items 3 and 2 go, and 20+35 fits. At rate 1 the same cost first marks item 3,
// then meets item 2 of higher rate and is refused, and item 3 stays in the pool.
TEST(Mempool, SoonExpiringItemsCompeteForOneBlock) {
  struct Case {
    std::string name;
    ItemSpec newcomer;
    std::optional<Err> result;
    std::vector<std::uint32_t> order;
    std::vector<std::uint64_t> expired_costs;  // removed with EXPIRED, by cost
  };
  // Pool horizon: height 100, time 5000. Block limit 70. Items 1 (rate 4,
  // cost 20) and 2 (rate 2, cost 21) expire within 48 blocks, 3 (rate 1,
  // cost 22) within 900 s: running costs 20, 41, 63. Item 4 expires at
  // the window's end (not soon) and 5 never.
  const Case cases[] = {
      {"a newcomer that expires late is not limited", {9, 30, 30, 149}, std::nullopt, {1, 2, 3, 9, 4, 5}, {}},
      {"room left in the block", {9, 5, 50, 120}, std::nullopt, {9, 1, 2, 3, 4, 5}, {}},
      {"pushes out lower-rate soon items", {9, 35, 105, 120}, std::nullopt, {1, 9, 4, 5}, {21, 22}},
      {"an equal rate is pushed out", {9, 25, 25, std::nullopt, 5100}, std::nullopt, {1, 2, 9, 4, 5}, {22}},
      {"refused when a higher-rate item would go", {9, 35, 35, std::nullopt, 5100}, Err::INVALID_FEE_LOW_FEE,
       {1, 2, 3, 4, 5}, {}},
      {"time bound alone counts", {9, 9, 90, std::nullopt, 5899}, std::nullopt, {9, 1, 2, 4, 5}, {22}},
  };
  for (const Case& c : cases) {
    PoolFixture f(1000, 70);
    // Set the horizon before adding, since add_to_pool judges what expires soon against the latest
    // block.
    f.pool.new_tx_block(uint32(100), uint64(5000));
    ASSERT_FALSE(f.add({1, 20, 80, 147}));
    ASSERT_FALSE(f.add({2, 21, 42, 120}));
    ASSERT_FALSE(f.add({3, 22, 22, std::nullopt, 5899}));
    ASSERT_FALSE(f.add({4, 10, 5, 148}));
    ASSERT_FALSE(f.add({5, 10, 1}));
    f.estimator.calls.clear();
    EXPECT_EQ(f.add(c.newcomer), c.result) << c.name;
    EXPECT_EQ(f.order(), c.order) << c.name;
    std::vector<std::uint64_t> expired;
    for (const auto& call : f.estimator.removed()) expired.push_back(call.cost);
    // Only the set of removed costs is compared here, so both lists are in ascending order.
    std::sort(expired.begin(), expired.end());
    EXPECT_EQ(expired, c.expired_costs) << c.name;
  }
}

// An item leaves once the new height or time reaches its bound, not just when it passes it. At 19
// and 499 all five stay; at 20 and 500 items 1 and 3 go, while bounds 21 and 501 survive.
TEST(Mempool, NewTxBlockDropsItemsAtTheirExclusiveBound) {
  PoolFixture f(1000, 100);
  ASSERT_FALSE(f.add({1, 10, 10, 20}));
  ASSERT_FALSE(f.add({2, 10, 10, 21}));
  ASSERT_FALSE(f.add({3, 10, 10, std::nullopt, 500}));
  ASSERT_FALSE(f.add({4, 10, 10, std::nullopt, 501}));
  ASSERT_FALSE(f.add({5, 10, 10}));
  f.pool.new_tx_block(uint32(19), uint64(499));
  EXPECT_EQ(f.pool.size(), 5u);
  f.pool.new_tx_block(uint32(20), uint64(500));
  EXPECT_EQ(f.order(), (std::vector<std::uint32_t>{2, 4, 5}));
  EXPECT_EQ(f.estimator.removed().size(), 2u);
  EXPECT_EQ(f.pool.height(), 20u);
  EXPECT_EQ(f.pool.timestamp(), 500u);
}

TEST(Mempool, RemovalTellsTheEstimatorUnlessByBlockInclusion) {
  PoolFixture f(1000, 100);
  for (std::uint32_t n = 1; n <= 4; ++n) ASSERT_FALSE(f.add({n, n, 10}));
  f.estimator.calls.clear();
  // Id 77 is not in the pool; removing an unknown id must be harmless.
  const std::vector<bytes32> first = {id_of(1), id_of(2), id_of(77)};
  f.pool.remove_from_pool(first, MempoolRemoveReason::BLOCK_INCLUSION);
  EXPECT_TRUE(f.estimator.calls.empty());
  const std::vector<bytes32> second = {id_of(3), id_of(4)};
  f.pool.remove_from_pool(second, MempoolRemoveReason::CONFLICT);
  // One snapshot, taken after the whole removal.
  EXPECT_EQ(f.estimator.calls,
            (std::vector<RecordingEstimator::Call>{{'r', 3, 10, 0}, {'r', 4, 10, 0}}));
  EXPECT_EQ(f.pool.size(), 0u);
}

// The filter sees an id before the fit check, so the offered ids show how far selection got. Item
// 2 is offered although 30 + 30 exceeds 50, and item 3 never is. When the filter refuses item 1,
// items 2 and 3 cost 40 together and both are reached.
TEST(Mempool, BlockSelectionStopsAtTheFirstItemThatDoesNotFit) {
  {
    PoolFixture f(1000, 50);
    ASSERT_FALSE(f.add({1, 30, 300}));
    ASSERT_FALSE(f.add({2, 30, 240}));  // would exceed 50: ends the selection
    ASSERT_FALSE(f.add({3, 10, 70}));   // would fit, but is not tried
    auto block = f.pool.create_bundle_from_mempool_items({});
    ASSERT_TRUE(block);
    // Only item 1 was taken; its bundle has no spends, so look at the filter.
    std::vector<bytes32> offered;
    f.pool.create_bundle_from_mempool_items([&](const bytes32& id) {
      offered.push_back(id);
      return true;
    });
    EXPECT_EQ(offered, (std::vector<bytes32>{id_of(1), id_of(2)}));
    // A refused item is skipped, not an end.
    offered.clear();
    f.pool.create_bundle_from_mempool_items([&](const bytes32& id) {
      offered.push_back(id);
      return id != id_of(1);
    });
    EXPECT_EQ(offered, (std::vector<bytes32>{id_of(1), id_of(2), id_of(3)}));
    // Refusing every item leaves nothing selected, which gives an empty result as an empty pool
    // does.
    EXPECT_FALSE(f.pool.create_bundle_from_mempool_items([](const bytes32&) { return false; }));
  }
  {
    // The block's fees may not pass the consensus bound on coin amounts.
    PoolFixture f(1000, 100, 1000);
    ASSERT_FALSE(f.add({1, 1, 600}));
    ASSERT_FALSE(f.add({2, 1, 500}));
    ASSERT_FALSE(f.add({3, 1, 400}));
    std::vector<bytes32> offered;
    f.pool.create_bundle_from_mempool_items([&](const bytes32& id) {
      offered.push_back(id);
      return true;
    });
    // 600 + 500 passes 1000, so selection ends at item 2. Item 3 would reach exactly 1000 but is
    // not offered, just as with the cost limit.
    EXPECT_EQ(offered, (std::vector<bytes32>{id_of(1), id_of(2)}));
  }
}

// The pool as plain rows, every question answered by sorting and summing,
// as a query over a table would.
class ReferencePool {
 public:
  struct Row {
    ItemSpec spec;
    double fpc;
    std::int64_t seq;
  };
  // The random test initialises this class by position, so rows, calls, capacity and block must
  // keep this order.
  std::vector<Row> rows;
  std::vector<RecordingEstimator::Call> calls;
  std::uint64_t capacity, block;
  std::uint32_t height = 0;
  std::uint64_t timestamp = 0;
  std::int64_t seq = 0;

  // seq is unique, so no two rows compare equal and the result is fully determined even though
  // std::sort is not stable.
  std::vector<Row> by_priority() const {
    std::vector<Row> r = rows;
    std::sort(r.begin(), r.end(), [](const Row& a, const Row& b) {
      return a.fpc != b.fpc ? a.fpc > b.fpc : a.seq < b.seq;
    });
    return r;
  }
  std::uint64_t total_cost() const {
    std::uint64_t t = 0;
    for (const Row& r : rows) t += r.spec.cost;
    return t;
  }
  // Rows are erased first and reported afterwards, so every call carries the total left after the
  // whole removal. Calls follow the order of ns, not of rows, so callers must pass ns in the order
  // the pool reports. With tell false, as for block inclusion, nothing is recorded.
  void remove(const std::vector<std::uint32_t>& ns, bool tell) {
    std::vector<Row> gone;
    std::erase_if(rows, [&](const Row& r) {
      if (std::find(ns.begin(), ns.end(), r.spec.n) == ns.end()) return false;
      gone.push_back(r);
      return true;
    });
    if (tell) {
      for (std::uint32_t n : ns) {
        for (const Row& r : gone) {
          if (r.spec.n == n) calls.push_back({'r', r.spec.cost, r.spec.fee, total_cost()});
        }
      }
    }
  }
  // Drops rows from the lowest priority up until cost fits. The -1 is reached only for a cost
  // above capacity, where the pool throws; the random test asks for at most 40 of 200.
  double min_fee_rate(std::uint64_t cost) const {
    if (total_cost() + cost <= capacity) return 0;
    std::vector<Row> r = by_priority();
    std::uint64_t current = total_cost();
    for (auto it = r.rbegin(); it != r.rend(); ++it) {
      current -= it->spec.cost;
      if (current + cost <= capacity) return it->fpc;
    }
    return -1;
  }
  void new_tx_block(std::uint32_t h, std::uint64_t t) {
    std::vector<std::uint32_t> gone;
    for (const Row& r : by_priority()) {
      if ((r.spec.before_height && *r.spec.before_height <= h) ||
          (r.spec.before_seconds && *r.spec.before_seconds <= t)) {
        gone.push_back(r.spec.n);
      }
    }
    // Expired rows are reported in priority order.
    remove(gone, true);
    height = h;
    timestamp = t;
  }
  // Mirrors admission in three steps: the one-block limit for soon-expiring items, eviction for
  // capacity, then the insert. The order matters, because items pushed out by the first step free
  // room that the second need not make.
  std::optional<Err> add(const ItemSpec& s) {
    const double fpc = static_cast<double>(s.fee) / static_cast<double>(s.cost);
    const std::uint64_t block_cutoff = height + 48, time_cutoff = timestamp + 900;
    auto soon = [&](const ItemSpec& x) {
      return (x.before_height && *x.before_height < block_cutoff) ||
             (x.before_seconds && *x.before_seconds < time_cutoff);
    };
    if (soon(s)) {
      std::vector<Row> expiring;
      for (const Row& r : by_priority()) {
        if (soon(r.spec)) expiring.push_back(r);
      }
      std::vector<std::uint32_t> marked;
      // Walks from the lowest-rate soon item upward. running is the cost of items 0 to i, so the
      // loop stops at the first prefix that fits in a block together with the newcomer; everything
      // after that prefix is marked.
      for (std::size_t i = expiring.size(); i-- > 0;) {
        std::uint64_t running = 0;
        for (std::size_t j = 0; j <= i; ++j) running += expiring[j].spec.cost;
        if (running + s.cost <= block) break;
        // Returning before any removal keeps a refusal free of side effects: marked rows stay and
        // no call is recorded. An equal rate does not refuse.
        if (expiring[i].fpc > fpc) return Err::INVALID_FEE_LOW_FEE;
        marked.push_back(expiring[i].spec.n);
      }
      remove(marked, true);
    }
    if (total_cost() + s.cost > capacity) {
      std::vector<std::uint32_t> evicted;
      std::uint64_t running = 0;
      for (const Row& r : by_priority()) {
        running += r.spec.cost;
        // Once running passes the limit it stays above it, so the evicted rows form a suffix. The
        // subtraction is unsigned and needs s.cost <= capacity; the random test adds costs of at
        // most 30.
        if (running > capacity - s.cost) evicted.push_back(r.spec.n);
      }
      // Removed in eviction order, as the pool reports them.
      std::reverse(evicted.begin(), evicted.end());
      remove(evicted, true);
    }
    rows.push_back({s, fpc, ++seq});
    // Reported after the insert, so the total includes the newcomer.
    calls.push_back({'a', s.cost, s.fee, total_cost()});
    return std::nullopt;
  }
};

// Applies the same random operations to the pool and the model and compares them after each step.
// Capacity 200 and block 40 are small against item costs of up to 30, so eviction and the
// one-block limit come into play.
TEST(Mempool, RandomOperationsMatchTheReferenceModel) {
  constexpr std::uint64_t kCapacity = 200, kBlock = 40;
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
      return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    PoolFixture f(kCapacity, kBlock);
    ReferencePool ref{{}, {}, kCapacity, kBlock};
    std::uint32_t next = 1;
    for (int step = 0; step < 300; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const std::uint64_t op = pick(0, 9);
      if (op < 6) {
        // A zero first factor makes about one fee in five zero, giving many ties at rate 0 that
        // only arrival order can break.
        ItemSpec s{next++, pick(1, 30), pick(0, 4) * pick(1, 30)};
        // Bounds lie 1 to 80 blocks or 1 to 1500 seconds ahead, on both sides of the 48-block and
        // 900-second windows, and no item is already expired when added.
        if (pick(0, 2) == 0) s.before_height = static_cast<std::uint32_t>(ref.height + pick(1, 80));
        if (pick(0, 3) == 0) s.before_seconds = ref.timestamp + pick(1, 1500);
        s.coins = {static_cast<std::uint32_t>(pick(0, 15)), static_cast<std::uint32_t>(pick(0, 15))};
        // The two draws may name the same coin; sorting and unique leave it once. With only 16
        // coins, different items often share one, which the lookup below relies on to find several
        // spenders.
        std::sort(s.coins.begin(), s.coins.end());
        s.coins.erase(std::unique(s.coins.begin(), s.coins.end()), s.coins.end());
        // A refusal must match too, error code included.
        ASSERT_EQ(f.add(s), ref.add(s)) << where;
      } else if (op < 8 && !ref.rows.empty()) {
        std::vector<std::uint32_t> ns;
        std::vector<bytes32> ids;
        for (int k = static_cast<int>(pick(1, 3)); k > 0; --k) {
          const std::uint32_t n = ref.rows[pick(0, ref.rows.size() - 1)].spec.n;
          // Repeated picks are skipped, so ns and ids name the same one to three distinct items in
          // the same order.
          if (std::find(ns.begin(), ns.end(), n) != ns.end()) continue;
          ns.push_back(n);
          ids.push_back(id_of(n));
        }
        const bool inclusion = pick(0, 1) == 0;
        f.pool.remove_from_pool(ids, inclusion ? MempoolRemoveReason::BLOCK_INCLUSION : MempoolRemoveReason::POOL_FULL);
        ref.remove(ns, !inclusion);
      } else {
        // An advance of zero is possible, so a block may repeat the current height or time.
        const auto h = static_cast<std::uint32_t>(ref.height + pick(0, 6));
        const std::uint64_t t = ref.timestamp + pick(0, 300);
        f.pool.new_tx_block(uint32(h), uint64(t));
        ref.new_tx_block(h, t);
      }
      std::vector<std::uint32_t> expected;
      for (const auto& r : ref.by_priority()) expected.push_back(r.spec.n);
      ASSERT_EQ(f.order(), expected) << where;
      ASSERT_EQ(f.pool.total_mempool_cost(), ref.total_cost()) << where;
      // Compares the whole history for this seed, including the pool total in each call, so a
      // wrong report order fails even when the final contents agree.
      ASSERT_EQ(f.estimator.calls, ref.calls) << where;
      for (std::uint64_t cost : {1, 15, 40}) ASSERT_EQ(f.pool.get_min_fee_rate(cost), ref.min_fee_rate(cost)) << where;
      const std::uint32_t coin = static_cast<std::uint32_t>(pick(0, 15));
      std::vector<std::uint32_t> spenders, expected_spenders;
      for (const MempoolItem& item : f.pool.get_items_by_coin_id(id_of(coin, 0xc0))) {
        spenders.push_back(item.spend_bundle_name.span()[31] | item.spend_bundle_name.span()[30] << 8);
      }
      for (const auto& r : ref.by_priority()) {
        if (std::find(r.spec.coins.begin(), r.spec.coins.end(), coin) != r.spec.coins.end()) {
          expected_spenders.push_back(r.spec.n);
        }
      }
      // Spenders of one coin must come back in priority order, not arrival order.
      ASSERT_EQ(spenders, expected_spenders) << where;
    }
  }
}

}  // namespace
}  // namespace morv
