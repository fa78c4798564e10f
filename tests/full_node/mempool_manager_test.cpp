// Admission with real spends of the standard puzzle, signed with our BLS
// library, over an in-memory coin store: every rule broken once,
// replacement, eviction when full, time locks released by new peaks,
// reorganisations, and block building.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mempool_fixture.hpp"
#include "morv/chain/pairing_cache.hpp"
#include "morv/chain/pkm_pairs.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/full_node/block_generator.hpp"

namespace morv {
namespace {

using testing::hex_atom;
using testing::MempoolFixture;
using testing::Submitted;
using Status = MempoolInclusionStatus;

// Sends signed spends through pre-validation and admission, then checks the status, the error and
// what the pool and its caches hold. A MempoolFixture supplies the coin records, the wallet and
// the manager; a test sets a peak before it expects anything to be admitted, since admission
// without one is refused. The rule tables give each case a fixture of its own, while the full-pool
// cases share one and depend on their order. Later tests move the peak to release, remove or
// readmit bundles, and then build blocks from the pool and run them again as generators.
constexpr std::uint32_t kPeak = 10;
constexpr std::uint64_t kCoin = 1'000'000'000'000;  // one zunt

// Gives one condition without the outer list, so callers can join several and must add the
// enclosing parentheses themselves.
std::string create(const bytes32& puzzle_hash, std::uint64_t amount) {
  return "(51 " + hex_atom(puzzle_hash) + " " + std::to_string(amount) + ")";
}

// Spends `coin` back to the wallet less `fee`, with extra conditions.
SpendBundle pay(MempoolFixture& f, const Coin& coin, std::uint64_t fee, const std::string& extra = "") {
  // The fee is whatever the output leaves over: a coin of 1,000,000,000,000 and a fee of 1000
  // create 999,999,999,000. The subtraction is unsigned, so the fee must not exceed the coin's
  // amount. Further conditions go inside the same list and are signed with it.
  return f.wallet.spend(coin, "(" + create(f.wallet.puzzle_hash, coin.amount.value() - fee) + extra + ")",
                        f.additional_data());
}

// Looks in the pool alone; a bundle waiting in the pending or conflict cache does not count.
bool in_pool(const MempoolFixture& f, const SpendBundle& b) { return f.manager.mempool().contains(b.name()); }

// One row of the rule table: an action on a new fixture whose peak is already at kPeak, and the
// outcome it must give.
struct AdmissionCase {
  std::string name;
  // Makes its own coins and returns the result of the one submission being judged.
  std::function<Submitted(MempoolFixture&)> run;
  Status status;
  std::optional<Err> error;
};

TEST(MempoolAdmission, EachRuleBrokenOnce) {
  // The peak's time, 1,700,000,000 + 10 * 20 = 1,700,000,200; the absolute time cases sit on it or
  // one second past it.
  const std::uint64_t ts = testing::timestamp_at(kPeak);
  // Pays a fee of 1000 from a coin confirmed at the given height, which matters only to the
  // relative and birth conditions. The arguments are captured by value because the returned
  // function runs after this call has ended.
  auto with = [](const std::string& extra, std::uint32_t coin_height = 1) {
    return [extra, coin_height](MempoolFixture& f) {
      return f.submit(pay(f, f.add_coin(kCoin, coin_height), 1000, " " + extra));
    };
  };
  // Pre-validates a good bundle, alters the result and hands it straight to admission. This
  // reaches checks on values that an honest run of the bundle would not produce, such as a cost of
  // 0.
  auto doctored = [](std::function<void(NPCResult&)> change) {
    return [change](MempoolFixture& f) {
      const SpendBundle b = pay(f, f.add_coin(kCoin), 1000);
      NPCResult npc = f.pre_validate(b);
      change(npc);
      return f.add(b, npc);
    };
  };
  // Limits are tested from both sides where possible. A coin of height 5 is 5 blocks and 100
  // seconds older than the peak, so a relative height of 5 and a relative time of 100 pass, while
  // 6 and 101 do not. The "before" conditions exclude their limit: 10 fails at height 10 and 11
  // passes. An unreached height leaves the bundle PENDING, whereas an unreached time is FAILED.
  const AdmissionCase cases[] = {
      {"pays a fee", with(""), Status::SUCCESS, std::nullopt},
      {"pays no fee while the pool has room",
       [](MempoolFixture& f) { return f.submit(pay(f, f.add_coin(kCoin), 0)); }, Status::SUCCESS, std::nullopt},
      {"no spends", [](MempoolFixture& f) { return f.submit(SpendBundle{}); }, Status::FAILED,
       Err::INVALID_SPEND_BUNDLE},
      {"signature over other conditions",
       [](MempoolFixture& f) {
         const Coin c = f.add_coin(kCoin);
         SpendBundle b = pay(f, c, 1000);
         // Both bundles spend the same coin, but the signature covers the conditions, and a fee of
         // 2000 means a different output.
         b.aggregated_signature = pay(f, c, 2000).aggregated_signature;
         return f.submit(b);
       },
       Status::FAILED, Err::BAD_AGGREGATE_SIGNATURE},
      {"unknown coin",
       [](MempoolFixture& f) {
         // This coin is not put in the store. Its spend is properly signed, so the refusal comes
         // from the lookup.
         const Coin c{bytes32(Bytes(32, 0x55)), f.wallet.puzzle_hash, uint64(kCoin)};
         return f.submit(pay(f, c, 1000));
       },
       Status::FAILED, Err::UNKNOWN_UNSPENT},
      {"spends a coin it creates",
       [](MempoolFixture& f) {
         const Coin c = f.add_coin(kCoin);
         // Parent, puzzle hash and amount must match the first spend's output exactly, or this
         // would be an unknown coin. It has no record in the store. The fees add up to 1000 + 2000
         // = 3000.
         const Coin child{c.name(), f.wallet.puzzle_hash, uint64(kCoin - 1000)};
         return f.submit(f.wallet.spend({{c, "(" + create(f.wallet.puzzle_hash, kCoin - 1000) + ")"},
                                         {child, "(" + create(f.wallet.puzzle_hash, kCoin - 3000) + ")"}},
                                        f.additional_data()));
       },
       Status::SUCCESS, std::nullopt},
      {"listed spends differ from the conditions' spends",
       [](MempoolFixture& f) {
         const SpendBundle one = pay(f, f.add_coin(kCoin), 1000);
         const SpendBundle two = pay(f, f.add_coin(kCoin), 1000);
         // The conditions cover one spend while the bundle handed to admission lists two.
         const NPCResult npc = f.pre_validate(one);
         const SpendBundle both = SpendBundle::aggregate(std::vector<SpendBundle>{one, two});
         return f.add(both, npc);
       },
       Status::FAILED, Err::INVALID_SPEND_BUNDLE},
      {"creates more than it spends", [](MempoolFixture& f) { return f.submit(pay(f, f.add_coin(kCoin), 0, " " + create(f.wallet.puzzle_hash, 1))); },
       Status::FAILED, Err::MINTING_COIN},
      {"creates amounts that wrap 64 bits",
       [](MempoolFixture& f) {
         // The outputs sum to 2^63 + 2^63 + 5, which is 5 in 64 bits and would look like a fee of
         // 5 from a coin of 10. The sum has to be taken in a wider type for the minting to show.
         // The two large outputs use different puzzle hashes so that they are distinct coins.
         const Coin c = f.add_coin(10);
         const std::string big = std::to_string(std::uint64_t{1} << 63);
         return f.submit(f.wallet.spend(c,
                                        "((51 " + hex_atom(f.wallet.puzzle_hash) + " " + big + ") (51 " +
                                            hex_atom(bytes32(Bytes(32, 1))) + " " + big + ") " +
                                            create(f.wallet.puzzle_hash, 5) + ")",
                                        f.additional_data()));
       },
       Status::FAILED, Err::MINTING_COIN},
      {"fee just below 2^50",
       [](MempoolFixture& f) { return f.submit(pay(f, f.add_coin(MEMPOOL_ITEM_FEE_LIMIT + 7), MEMPOOL_ITEM_FEE_LIMIT - 1)); },
       Status::SUCCESS, std::nullopt},
      {"fee of 2^50",
       [](MempoolFixture& f) { return f.submit(pay(f, f.add_coin(MEMPOOL_ITEM_FEE_LIMIT + 7), MEMPOOL_ITEM_FEE_LIMIT)); },
       Status::FAILED, Err::INVALID_BLOCK_FEE_AMOUNT},
      {"reserves more fee than it pays", with("(52 1001)"), Status::FAILED, Err::RESERVE_FEE_CONDITION_FAILED},
      {"reserves the fee it pays", with("(52 1000)"), Status::SUCCESS, std::nullopt},
      {"cost of 0", doctored([](NPCResult& n) { n.cost = uint64(0); }), Status::FAILED, Err::UNKNOWN},
      {"cost above the item limit",
       doctored([](NPCResult& n) { n.cost = uint64(testing::mempool_test_constants().MAX_BLOCK_COST_ZOBU.value() / 2 + 1); }),
       Status::FAILED, Err::BLOCK_COST_EXCEEDS_MAX},
      {"coin already spent",
       [](MempoolFixture& f) {
         const Coin c = f.add_coin(kCoin);
         // Changes only the stored record, to spent at height 9, one below the peak; the manager
         // hears of it through its lookup.
         f.mark_spent(c, 9);
         return f.submit(pay(f, c, 1000));
       },
       Status::FAILED, Err::DOUBLE_SPEND},
      {"coin recorded under another puzzle",
       [](MempoolFixture& f) {
         const Coin c = f.add_coin(kCoin);
         // The record stays under the coin's original name, so the lookup succeeds and only the
         // puzzle hash disagrees with the spend.
         f.store.records[c.name()].coin.puzzle_hash = bytes32(Bytes(32, 0x66));
         return f.submit(pay(f, c, 1000));
       },
       Status::FAILED, Err::WRONG_PUZZLE_HASH},
      // Time locks against the peak (height 10) and the coin (height 5).
      {"height reached", with("(83 10)"), Status::SUCCESS, std::nullopt},
      {"height not reached", with("(83 11)"), Status::PENDING, Err::ASSERT_HEIGHT_ABSOLUTE_FAILED},
      {"time not reached", with("(81 " + std::to_string(ts + 1) + ")"), Status::FAILED,
       Err::ASSERT_SECONDS_ABSOLUTE_FAILED},
      {"before a height passed", with("(87 10)"), Status::FAILED, Err::ASSERT_BEFORE_HEIGHT_ABSOLUTE_FAILED},
      {"before a height to come", with("(87 11)"), Status::SUCCESS, std::nullopt},
      {"before a time passed", with("(85 " + std::to_string(ts) + ")"), Status::FAILED,
       Err::ASSERT_BEFORE_SECONDS_ABSOLUTE_FAILED},
      {"relative height reached", with("(82 5)", 5), Status::SUCCESS, std::nullopt},
      {"relative height not reached", with("(82 6)", 5), Status::PENDING, Err::ASSERT_HEIGHT_RELATIVE_FAILED},
      {"relative time not reached", with("(80 101)", 5), Status::FAILED, Err::ASSERT_SECONDS_RELATIVE_FAILED},
      {"relative time reached", with("(80 100)", 5), Status::SUCCESS, std::nullopt},
      {"before a relative height passed", with("(86 5)", 5), Status::FAILED,
       Err::ASSERT_BEFORE_HEIGHT_RELATIVE_FAILED},
      {"before a relative time passed", with("(84 100)", 5), Status::FAILED,
       Err::ASSERT_BEFORE_SECONDS_RELATIVE_FAILED},
      {"wrong birth height", with("(75 4)", 5), Status::FAILED, Err::ASSERT_MY_BIRTH_HEIGHT_FAILED},
      {"right birth height", with("(75 5)", 5), Status::SUCCESS, std::nullopt},
      {"wrong birth time", with("(74 " + std::to_string(testing::timestamp_at(5) + 1) + ")", 5), Status::FAILED,
       Err::ASSERT_MY_BIRTH_SECONDS_FAILED},
  };
  for (const AdmissionCase& c : cases) {
    // A new fixture per case keeps coins, pool and caches of one rule from affecting the next.
    MempoolFixture f;
    f.farm(kPeak);
    const Submitted r = c.run(f);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name << ": " << (r.error ? err_name(*r.error) : "none");
    // A PENDING bundle must stay out of the pool just as a FAILED one does.
    EXPECT_EQ(f.manager.mempool().size(), c.status == Status::SUCCESS ? 1u : 0u) << c.name;
  }
}

TEST(MempoolAdmission, NothingBeforeTheFirstPeak) {
  MempoolFixture f;
  const SpendBundle b = pay(f, f.add_coin(kCoin), 1000);
  // submit turns a ValidationError into a result, so this holds whether pre-validation or
  // admission notices that there is no peak.
  EXPECT_EQ(f.submit(b).error, Err::MEMPOOL_NOT_INITIALIZED);
  // Calls admission directly with a made-up result, so that its own check is reached without
  // pre-validation.
  const Submitted r = f.add(b, NPCResult{std::nullopt, SpendBundleConditions{}, uint64(1)});
  EXPECT_EQ(r.status, Status::FAILED);
  EXPECT_EQ(r.error, Err::MEMPOOL_NOT_INITIALIZED);
  // Called without submit, which keeps the code but drops the message. An empty bundle is reported
  // as such even though there is no peak either.
  try {
    f.pre_validate(SpendBundle{});
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.code(), Err::INVALID_SPEND_BUNDLE);
    EXPECT_EQ(e.error_msg(), "Empty SpendBundle");
  }
}

// One row of the replacement table; the functions get the same two unspent coins, so that what
// they build can conflict.
struct ReplacementCase {
  std::string name;
  // Bundles put in the pool first, then the replacement, over coins X and Y.
  std::function<std::vector<SpendBundle>(MempoolFixture&, const Coin&, const Coin&)> originals;
  std::function<SpendBundle(MempoolFixture&, const Coin&, const Coin&)> replacement;
  // True means the replacement enters and the originals leave; false means the originals stay and
  // the replacement is PENDING with a conflict.
  bool replaces;
};

TEST(MempoolAdmission, ReplaceByFee) {
  constexpr std::uint64_t kFee = 1'000'000'000;
  // Puts a single bundle over X in the pool; Y is left unused.
  auto one = [](std::uint64_t fee, std::string extra = "") {
    return [fee, extra](MempoolFixture& f, const Coin& x, const Coin&) {
      return std::vector<SpendBundle>{pay(f, x, fee, extra)};
    };
  };
  auto paying = [](std::uint64_t fee, std::string extra = "") {
    return [fee, extra](MempoolFixture& f, const Coin& x, const Coin&) { return pay(f, x, fee, extra); };
  };
  // The time of height 1000 is 1,700,020,000, far past the peak's 1,700,000,200, so this lock does
  // not expire and cannot itself be the cause of a refusal.
  const std::string far_time = std::to_string(testing::timestamp_at(1000));
  // The first two rows fix the least increase in fee at 10,000,000. In the lock rows the fee is
  // raised by enough, so the outcome turns on the locks alone: they must equal those of the
  // replaced item, neither added nor dropped.
  const ReplacementCase cases[] = {
      {"pays 9,999,999 more", one(kFee), paying(kFee + 9'999'999), false},
      {"pays 10,000,000 more", one(kFee), paying(kFee + 10'000'000), true},
      {"pays more, but less per cost",
       one(10 * kFee),
       [](MempoolFixture& f, const Coin& x, const Coin&) {
         const bytes32 other(Bytes(32, 3));
         return f.wallet.spend(x,
                               "(" + create(f.wallet.puzzle_hash, x.amount.value() - 10 * kFee - 10'000'003) +
                                   create(other, 1) + create(other, 2) + create(other, 3) + ")",
                               f.additional_data());
       },
       false},
      {"leaves a conflicting coin unspent",
       [](MempoolFixture& f, const Coin& x, const Coin& y) {
         // One item holds both coins. A replacement spending only X would throw out the spend of Y
         // as well, so it is refused even at ten times the fee.
         return std::vector<SpendBundle>{f.wallet.spend({{x, "(" + create(f.wallet.puzzle_hash, kCoin - kFee) + ")"},
                                                         {y, "(" + create(f.wallet.puzzle_hash, kCoin) + ")"}},
                                                        f.additional_data())};
       },
       paying(10 * kFee), false},
      {"replaces two items at once",
       [](MempoolFixture& f, const Coin& x, const Coin& y) {
         return std::vector<SpendBundle>{pay(f, x, kFee), pay(f, y, kFee)};
       },
       [](MempoolFixture& f, const Coin& x, const Coin& y) {
         // The fee is measured against the sum of what it replaces: the originals pay 2 * kFee
         // together, and this pays 2 * kFee + 10,000,000.
         return f.wallet.spend({{x, "(" + create(f.wallet.puzzle_hash, kCoin - kFee) + ")"},
                                {y, "(" + create(f.wallet.puzzle_hash, kCoin - kFee - 10'000'000) + ")"}},
                               f.additional_data());
       },
       true},
      {"adds a height lock", one(kFee), paying(kFee + 10'000'000, " (83 5)"), false},
      {"adds a before-height", one(kFee), paying(kFee + 10'000'000, " (87 1000)"), false},
      {"adds a before-time", one(kFee), paying(kFee + 10'000'000, " (85 " + far_time + ")"), false},
      {"keeps the locks it replaces", one(kFee, " (87 1000)"), paying(kFee + 10'000'000, " (87 1000)"), true},
      {"drops a lock it replaces", one(kFee, " (87 1000)"), paying(kFee + 10'000'000), false},
  };
  for (const ReplacementCase& c : cases) {
    MempoolFixture f;
    f.farm(kPeak);
    const Coin x = f.add_coin(kCoin);
    const Coin y = f.add_coin(kCoin);
    const std::vector<SpendBundle> originals = c.originals(f, x, y);
    // Stops at once if an original is refused, since the replacement would then have nothing to
    // conflict with.
    for (const SpendBundle& b : originals) ASSERT_EQ(f.submit(b).status, Status::SUCCESS) << c.name;
    const SpendBundle replacement = c.replacement(f, x, y);
    const Submitted r = f.submit(replacement);
    // A losing replacement is PENDING and not FAILED because it is kept for a later try.
    EXPECT_EQ(r.status, c.replaces ? Status::SUCCESS : Status::PENDING) << c.name;
    EXPECT_EQ(r.error, c.replaces ? std::nullopt : std::optional<Err>(Err::MEMPOOL_CONFLICT)) << c.name;
    EXPECT_EQ(in_pool(f, replacement), c.replaces) << c.name;
    // The originals stay or go together; a partial replacement would fail here.
    for (const SpendBundle& b : originals) EXPECT_EQ(in_pool(f, b), !c.replaces) << c.name;
    // A refused replacement waits in the conflict cache.
    EXPECT_EQ(f.manager.get_mempool_item(replacement.name(), true).has_value(), true) << c.name;
    EXPECT_EQ(f.manager.conflict_cache().size(), c.replaces ? 0u : 1u) << c.name;
  }
}

TEST(MempoolAdmission, FullPoolFeeRulesAndEviction) {
  // Room for 6 one-output spends; each may cost up to 10M.
  MempoolFixture f(testing::mempool_test_constants(R"({"MAX_BLOCK_COST_ZOBU": 20000000, "MEMPOOL_BLOCK_BUFFER": 1})"));
  f.farm(kPeak);
  std::vector<SpendBundle> items;
  std::uint64_t cost = 0;
  // Fees run from 30,000,000 to 180,000,000 in steps of 30,000,000, so items[0] is the cheapest
  // and the first to be evicted.
  for (std::uint64_t rate = 10; rate <= 60; rate += 10) {
    items.push_back(pay(f, f.add_coin(kCoin), rate * 3'000'000));
    const Submitted r = f.submit(items.back());
    ASSERT_EQ(r.status, Status::SUCCESS) << rate;
    // The spends have the same shape, so the last one's cost stands for the others and for the
    // newcomers below.
    cost = *r.cost;
  }
  // The fee rules tested next apply only when another item of this cost no longer fits.
  ASSERT_TRUE(f.manager.mempool().at_full_capacity(cost));
  const std::uint64_t lowest_fee = 10 * 3'000'000;
  EXPECT_EQ(f.manager.mempool().get_min_fee_rate(cost), static_cast<double>(lowest_fee) / static_cast<double>(cost));

  struct Case {
    std::string name;
    std::uint64_t fee;
    Status status;
    std::optional<Err> error;
  };
  // The accepted case comes last because it changes the pool. The refusals rise through two
  // thresholds: first 5 per unit of cost, then the rate of the cheapest item, whose fee is
  // 30,000,000.
  const Case cases[] = {
      {"no fee", 0, Status::FAILED, Err::INVALID_FEE_TOO_CLOSE_TO_ZERO},
      {"below 5 per cost", 5 * cost - 1, Status::FAILED, Err::INVALID_FEE_TOO_CLOSE_TO_ZERO},
      {"below the rate of the cheapest item", lowest_fee - 1, Status::FAILED, Err::INVALID_FEE_LOW_FEE},
      {"above it", lowest_fee + 1, Status::SUCCESS, std::nullopt},
  };
  for (const Case& c : cases) {
    // The quick check must agree with real admission. It is asked first, while the pool is still
    // as the submission will find it.
    EXPECT_EQ(f.manager.is_fee_enough(c.fee, cost), c.status == Status::SUCCESS) << c.name;
    const Submitted r = f.submit(pay(f, f.add_coin(kCoin), c.fee));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // The newcomer pushed out exactly the cheapest item.
  EXPECT_FALSE(in_pool(f, items[0]));
  for (std::size_t i = 1; i < items.size(); ++i) EXPECT_TRUE(in_pool(f, items[i])) << i;
  // Five of the first six items and the newcomer.
  EXPECT_EQ(f.manager.mempool().size(), 6u);
  // A cost of 0 gives no fee rate to compare, so the answer is no whatever the fee.
  EXPECT_FALSE(f.manager.is_fee_enough(100, 0));
  // A peer may announce any cost: one no pool could take is not enough.
  EXPECT_FALSE(f.manager.is_fee_enough(UINT64_MAX, f.manager.mempool_max_total_cost() + 1));
}

TEST(MempoolNewPeak, HeightLocksAreReleasedByLaterPeaks) {
  MempoolFixture f;
  f.farm(kPeak);
  // The absolute lock is 15. The relative one counts from its coin's height, 8 + 5 = 13, and so is
  // released first although it was submitted second.
  const SpendBundle absolute = pay(f, f.add_coin(kCoin), 1000, " (83 15)");
  const SpendBundle relative = pay(f, f.add_coin(kCoin, 8), 1000, " (82 5)");  // height 13
  EXPECT_EQ(f.submit(absolute).error, Err::ASSERT_HEIGHT_ABSOLUTE_FAILED);
  EXPECT_EQ(f.submit(relative).error, Err::ASSERT_HEIGHT_RELATIVE_FAILED);
  EXPECT_EQ(f.manager.pending_cache().size(), 2u);
  // Keyed by height, so that a release one peak too early or too late shows up as a difference.
  std::map<std::uint32_t, std::vector<bytes32>> admitted_at;
  for (std::uint32_t h = 11; h <= 17; ++h) {
    // block links to the manager's current peak, so the blocks must be made one at a time as the
    // peak advances.
    for (const auto& item : f.new_peak(f.block(h))) admitted_at[h].push_back(item.spend_bundle_name);
  }
  // Each comes in with the first peak above its lock height.
  EXPECT_EQ(admitted_at, (std::map<std::uint32_t, std::vector<bytes32>>{{14, {relative.name()}}, {16, {absolute.name()}}}));
  EXPECT_TRUE(in_pool(f, absolute));
  EXPECT_TRUE(in_pool(f, relative));
  EXPECT_EQ(f.manager.pending_cache().size(), 0u);
}

TEST(MempoolNewPeak, ABlockRemovesWhatItSpent) {
  MempoolFixture f;
  f.farm(kPeak);
  const Coin x = f.add_coin(kCoin);
  const SpendBundle a = pay(f, x, 1000);
  const SpendBundle b = pay(f, f.add_coin(kCoin), 2000);
  for (const SpendBundle& s : {a, b}) {
    ASSERT_EQ(f.submit(s).status, Status::SUCCESS);
    // The fixture's submit does not record names as seen, so the test does it to have something
    // for the block to clear.
    f.manager.add_and_maybe_pop_seen(s.name());
  }
  // The same peak again changes nothing.
  f.new_peak(*f.manager.peak(), {x.name()});
  EXPECT_TRUE(in_pool(f, a));

  // The store's record of x is left unspent: on a plain extension the block's own conditions are
  // enough to remove a.
  f.farm(11, {x.name()});
  EXPECT_FALSE(in_pool(f, a));
  EXPECT_TRUE(in_pool(f, b));
  // A mined bundle is forgotten by the seen cache, while one still in the pool stays there.
  EXPECT_FALSE(f.manager.seen(a.name()));
  EXPECT_TRUE(f.manager.seen(b.name()));
  const auto& estimator = dynamic_cast<const BitcoinFeeEstimator&>(f.manager.fee_estimator());
  // The fee estimator was told of the mined item at height 11. The cast throws if the manager uses
  // another kind of estimator.
  EXPECT_EQ(estimator.tracker().first_recorded_height(), 11u);
  // A block that is no transaction block is ignored.
  BlockRecord foliage_only = f.block(12);
  // A block record without a timestamp is not a transaction block, so the peak stays at 11.
  foliage_only.timestamp.reset();
  f.new_peak(foliage_only);
  EXPECT_EQ(f.manager.peak()->height, 11u);
}

TEST(MempoolNewPeak, AReorganisationReadmitsThePool) {
  MempoolFixture f;
  f.farm(kPeak);
  const Coin y = f.add_coin(kCoin);
  const SpendBundle a = pay(f, f.add_coin(kCoin), 1000);
  const SpendBundle b = pay(f, y, 2000);
  const SpendBundle c = pay(f, f.add_coin(kCoin), 3000);
  for (const SpendBundle& s : {a, b, c}) ASSERT_EQ(f.submit(s).status, Status::SUCCESS);
  // Another branch, whose block 11 spent y.
  f.mark_spent(y, 11);
  // The parent hash is not the current peak's, which makes this a reorganisation; the branch byte
  // gives the block a different hash from height 11 on the first branch.
  f.new_peak(f.block(11, bytes32(Bytes(32, 0xbb)), 1));
  EXPECT_TRUE(in_pool(f, a));
  EXPECT_FALSE(in_pool(f, b));
  EXPECT_TRUE(in_pool(f, c));
  // Nothing in this test marked the names as seen. Readmission does so for a, and b, which was
  // refused, is left out.
  EXPECT_TRUE(f.manager.seen(a.name()));
  EXPECT_FALSE(f.manager.seen(b.name()));
  EXPECT_EQ(f.manager.mempool().height(), 11u);
  // b counts as mined by the new chain.
  const auto& estimator = dynamic_cast<const BitcoinFeeEstimator&>(f.manager.fee_estimator());
  EXPECT_EQ(estimator.tracker().first_recorded_height(), 11u);
}

TEST(MempoolNewPeak, ALosingConflictIsRetriedWhenTheWinnerLeaves) {
  MempoolFixture f;
  f.farm(kPeak);
  const Coin x = f.add_coin(kCoin);
  // Expires at height 12 and pays twice the loser's fee. It must go in first, so that the loser
  // meets it and lands in the conflict cache.
  const SpendBundle winner = pay(f, x, 2'000'000'000, " (87 12)");
  const SpendBundle loser = pay(f, x, 1'000'000'000);
  ASSERT_EQ(f.submit(winner).status, Status::SUCCESS);
  ASSERT_EQ(f.submit(loser).error, Err::MEMPOOL_CONFLICT);
  EXPECT_TRUE(f.new_peak(f.block(11)).empty());  // retried, still losing
  EXPECT_EQ(f.manager.conflict_cache().size(), 1u);
  // Two things happen at this peak: the expired winner is removed, and the loser is then tried
  // again with x free.
  const auto admitted = f.new_peak(f.block(12));  // the winner expires at 12
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].spend_bundle_name, loser.name());
  EXPECT_TRUE(in_pool(f, loser));
  EXPECT_FALSE(in_pool(f, winner));
}

// The bundle's spends run as one block generator and its signature holds.
void expect_valid_block_bundle(const MempoolFixture& f, const SpendBundle& bundle, const std::vector<Coin>& additions) {
  // Runs the spends at the height after the peak, where the block would stand, under the cost
  // limit of a whole block.
  const NPCResult npc = get_name_puzzle_conditions(simple_solution_generator(bundle.coin_spends),
                                                   static_cast<std::uint64_t>(f.constants().MAX_BLOCK_COST_ZOBU.value()),
                                                   false, uint32(kPeak + 1), f.constants());
  // A failure here leaves only this helper; the calling test goes on.
  ASSERT_FALSE(npc.error) << err_name(static_cast<Err>(npc.error->value()));
  // The order of the additions counts too, not just which coins they are.
  EXPECT_EQ(additions_for_npc(npc), additions);
  const auto [pks, msgs] = pkm_pairs(*npc.conds, f.constants().AGG_SIG_ME_ADDITIONAL_DATA);
  // An empty cache, so that pairings stored while the bundles were admitted play no part in this
  // check.
  PairingCache fresh(100);
  EXPECT_TRUE(aggregate_verify(pks, msgs, bundle.aggregated_signature, true, fresh));
}

TEST(MempoolBlock, TakesTheBestItemsUnderTheBlockCost) {
  // A block holds 10M of cost: three one-output spends.
  MempoolFixture f(testing::mempool_test_constants(R"({"MAX_BLOCK_COST_ZOBU": 20000000, "MEMPOOL_BLOCK_BUFFER": 2})"));
  f.farm(kPeak);
  std::vector<SpendBundle> by_fee;
  // Submitted out of order on purpose: despite its name, by_fee keeps the order of submission,
  // with fees 4000, 1000, 3000 and 2000 at indexes 0 to 3.
  for (std::uint64_t fee : {4000, 1000, 3000, 2000}) {
    by_fee.push_back(pay(f, f.add_coin(kCoin), fee));
    ASSERT_EQ(f.submit(by_fee.back()).status, Status::SUCCESS);
  }
  EXPECT_FALSE(f.manager.create_bundle_from_mempool(bytes32(Bytes(32, 1))));  // not our peak
  const auto block = f.manager.create_bundle_from_mempool(f.manager.peak()->header_hash);
  ASSERT_TRUE(block);
  const SpendBundle& bundle = block->first;
  ASSERT_EQ(bundle.coin_spends.size(), 3u);
  // The costs are alike, so the best rate is the highest fee: 4000, 3000, 2000 are taken from
  // indexes 0, 2 and 3, and 1000 does not fit.
  EXPECT_EQ(bundle.coin_spends[0], by_fee[0].coin_spends[0]);
  EXPECT_EQ(bundle.coin_spends[1], by_fee[2].coin_spends[0]);
  EXPECT_EQ(bundle.coin_spends[2], by_fee[3].coin_spends[0]);
  expect_valid_block_bundle(f, bundle, block->second);

  // A filter that refuses the best item lets the fourth in.
  const bytes32 best = by_fee[0].name();
  // Without the 4000 bundle the order is 3000, 2000, 1000, so index 1 comes last.
  const auto filtered = f.manager.create_bundle_from_mempool(f.manager.peak()->header_hash,
                                                             [best](const bytes32& id) { return id != best; });
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->first.coin_spends.size(), 3u);
  EXPECT_EQ(filtered->first.coin_spends[2], by_fee[1].coin_spends[0]);
  expect_valid_block_bundle(f, filtered->first, filtered->second);
}

TEST(MempoolBlock, IdenticalSpendsThatSignNothingAreIncludedOnce) {
  const bytes32 open_hash(testing::anyone_can_spend().get_tree_hash());
  struct Case {
    std::string name;
    bool same_solution;
  };
  for (const Case& c : {Case{"same solution", true}, Case{"different solution", false}}) {
    MempoolFixture f;
    f.farm(kPeak);
    // Locked with the open puzzle instead of the wallet's, so both bundles can spend it without a
    // signature.
    const Coin open = f.add_coin(100, 1, open_hash);
    // The amount is part of the solution: 100 in both bundles gives identical spends, 99 in the
    // second gives different ones.
    auto open_spend = [&](std::uint64_t amount) {
      return CoinSpend{open, SerializedProgram::from_program(testing::anyone_can_spend()),
                       SerializedProgram::from_program(testing::assemble("(" + create(f.wallet.puzzle_hash, amount) + ")"))};
    };
    // The open spend brings an empty signature, since it signs nothing, and is joined to a signed
    // one. It comes first, which puts the signed spend at index 1. With a fee of 3000 against
    // about 2000, a is chosen before b.
    const SpendBundle a = SpendBundle::aggregate(
        std::vector<SpendBundle>{SpendBundle{{open_spend(100)}, {}}, pay(f, f.add_coin(kCoin), 3000)});
    const SpendBundle b = SpendBundle::aggregate(std::vector<SpendBundle>{
        SpendBundle{{open_spend(c.same_solution ? 100 : 99)}, {}}, pay(f, f.add_coin(kCoin), 2000)});
    // Both get in: a coin eligible for deduplication never conflicts.
    ASSERT_EQ(f.submit(a).status, Status::SUCCESS) << c.name;
    ASSERT_EQ(f.submit(b).status, Status::SUCCESS) << c.name;
    const auto block = f.manager.create_bundle_from_mempool(f.manager.peak()->header_hash);
    ASSERT_TRUE(block) << c.name;
    // With equal solutions the block already has the open spend, so b adds only its signed one.
    // With different solutions the coin cannot be spent both ways, and b is left out whole.
    std::vector<CoinSpend> expected = a.coin_spends;
    if (c.same_solution) expected.push_back(b.coin_spends[1]);
    EXPECT_EQ(block->first.coin_spends, expected) << c.name;
    // Dropping the duplicate does not upset the aggregated signature, because that spend
    // contributed nothing to it.
    expect_valid_block_bundle(f, block->first, block->second);
    // The saved cost of the duplicate is kept with the second item.
    if (c.same_solution) {
      const auto item = f.manager.mempool().get_item_by_id(b.name());
      EXPECT_TRUE(item->bundle_coin_spends.at(open.name()).cost.has_value()) << c.name;
    }
  }
}

TEST(MempoolManagerQueries, FilterSeenCacheAndLookups) {
  MempoolFixture f;
  f.farm(kPeak);
  std::vector<SpendBundle> bundles;
  for (std::uint64_t fee : {1000, 3000, 2000}) {
    bundles.push_back(pay(f, f.add_coin(kCoin), fee));
    ASSERT_EQ(f.submit(bundles.back()).status, Status::SUCCESS);
  }
  const PyBIP158 all = PyBIP158::decode(f.manager.get_filter());
  // A filter may match an id it was not given, but it cannot fail to match one it was.
  for (const SpendBundle& b : bundles) EXPECT_TRUE(all.match(b.name().span()));
  const std::vector<bytes32> first_only = {bundles[0].name()};
  const PyBIP158 peer(first_only);
  // The peer's filter holds the first bundle, so the other two are offered. A limit of 1 cuts that
  // list after its first entry, and a limit of 0 is an error and not an empty answer.
  EXPECT_EQ(f.manager.get_items_not_in_filter(peer), (std::vector<SpendBundle>{bundles[1], bundles[2]}));
  EXPECT_EQ(f.manager.get_items_not_in_filter(peer, 1), std::vector<SpendBundle>{bundles[1]});
  EXPECT_THROW(f.manager.get_items_not_in_filter(peer, 0), ValueError);

  EXPECT_EQ(f.manager.get_spendbundle(bundles[0].name()), bundles[0]);
  EXPECT_FALSE(f.manager.get_spendbundle(bytes32()));

  // The seen cache keeps the newest 10000 ids.
  for (std::uint32_t i = 0; i <= 10000; ++i) f.manager.add_and_maybe_pop_seen(std_hash(Bytes{1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
  // The loop ran from 0 to 10000, which is 10,001 ids, one more than fits. The oldest, i = 0, is
  // dropped and i = 1 stays. Two bytes of i go into the hash because one would repeat after 256.
  EXPECT_EQ(f.manager.seen_size(), 10000u);
  EXPECT_FALSE(f.manager.seen(std_hash(Bytes{1, 0, 0})));
  EXPECT_TRUE(f.manager.seen(std_hash(Bytes{1, 1, 0})));
  f.manager.remove_seen(std_hash(Bytes{1, 1, 0}));
  EXPECT_FALSE(f.manager.seen(std_hash(Bytes{1, 1, 0})));
}

TEST(MempoolManagerWorkers, PreValidationOnWorkerThreadsFillsThePairingCache) {
  // The second argument turns off single-threaded mode, so pre-validation runs on workers.
  MempoolFixture f(testing::mempool_test_constants(), false);
  f.farm(kPeak);
  std::vector<SpendBundle> bundles;
  for (int i = 0; i < 4; ++i) bundles.push_back(pay(f, f.add_coin(kCoin), 1000 + i));
  for (const SpendBundle& b : bundles) EXPECT_EQ(f.submit(b).status, Status::SUCCESS);
  // The pairings the workers computed now serve the loop's own checks.
  const NPCResult npc = f.pre_validate(bundles[0]);
  const auto [pks, msgs] = pkm_pairs(*npc.conds, f.constants().AGG_SIG_ME_ADDITIONAL_DATA);
  // The standard puzzle asks for one signature per spend, so there is one pairing to look for.
  ASSERT_EQ(pks.size(), 1u);
  EXPECT_TRUE(local_pairing_cache().get(pairing_cache_key(pks[0], msgs[0])).has_value());
  // A bad signature is refused there too.
  SpendBundle forged = bundles[1];
  // A well-formed signature, but made over another coin's spend. The correct pairings of
  // bundles[1] are already cached and must not let it through.
  forged.aggregated_signature = bundles[2].aggregated_signature;
  EXPECT_EQ(f.submit(forged).error, Err::BAD_AGGREGATE_SIGNATURE);
  // Comes last, once no submission needs the workers.
  f.manager.shut_down();
}

}  // namespace
}  // namespace morv
