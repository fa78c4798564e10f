/*
 * Checks the deficit rule, the heights at which sub-epochs and epochs may end, the rounding to
 * significant bits, and the retargeting of difficulty and sub-slot iterations built on them.
 * make_chain supplies chains with a steady block time and iteration rate, so the expected new
 * values can be worked out by hand. The last test checks that ancestors are taken from the fork
 * that was asked for, not from the main chain.
 */
#include "morv/consensus/difficulty_adjustment.hpp"

#include <gtest/gtest.h>

#include "test_chain.hpp"

namespace morv {
namespace {

using test::ChainShape;
using test::make_chain;

const ConsensusConstants& C() { return default_constants(); }

TEST(Deficit, Table) {
  BlockRecord prev;
  struct Case {
    int prev_deficit;
    bool overflow;
    std::size_t finished;
    int expected;
  };
  // The deficit falls by one per block and stops at 0. A finished sub-slot brings a deficit of 0
  // back to 16, and the block then takes one off: 0 with one sub-slot gives 15. An overflow block
  // belongs to the sub-slot before, so at 16 it takes nothing off unless a sub-slot was finished,
  // and from 0 it needs two sub-slots to reach 15. A deficit of 5 is not reset by finished
  // sub-slots.
  const Case cases[] = {
      {16, true, 0, 16}, {16, true, 1, 15}, {16, false, 0, 15}, {16, false, 2, 15},
      {0, false, 0, 0},  {0, true, 0, 0},   {0, true, 1, 16},   {0, false, 1, 15},
      {0, true, 2, 15},  {5, false, 0, 4},  {5, true, 3, 4},    {1, false, 0, 0},
  };
  for (const Case& c : cases) {
    prev.deficit = uint8(c.prev_deficit);
    EXPECT_EQ(calculate_deficit(C(), uint32(7), &prev, c.overflow, c.finished), c.expected)
        << c.prev_deficit << " " << c.overflow << " " << c.finished;
  }
  // Genesis has no parent record; it counts as the first block of a full period, 16 - 1.
  EXPECT_EQ(calculate_deficit(C(), uint32(0), nullptr, false, 0), 15);
}

TEST(EpochBoundaries, FirstInEpoch) {
  struct Case {
    std::uint32_t height;
    bool first;
  };
  // A height qualifies when its sub-epoch, 384 blocks long, starts on a multiple of 4608. That
  // covers 0 to 383 and 4608 to 4991, because the first block after a boundary may arrive some
  // blocks late.
  for (const Case c : {Case{0, true}, Case{383, true}, Case{384, false}, Case{4607, false}, Case{4608, true},
                       Case{4991, true}, Case{4992, false}}) {
    EXPECT_EQ(height_can_be_first_in_epoch(C(), uint32(c.height)), c.first) << c.height;
  }
}

TEST(EpochBoundaries, CanFinishSubAndFullEpoch) {
  auto maps = make_chain(ChainShape{.length = 420}, C().GENESIS_CHALLENGE);
  auto parent = [](std::uint32_t h) { return test::fake_hash(1, h - 1); };
  {
    const BlockCache chain = maps.cache();
    using R = std::pair<bool, bool>;
    // The question is about the block after the given height. 382 asks about 383, still in the
    // first sub-epoch, while 383 asks about 384 and may end it. A deficit above 0 or a summary in
    // the block itself prevents that.
    EXPECT_EQ(can_finish_sub_and_full_epoch(C(), chain, uint32(382), parent(382), uint8(0), false), R(false, false));
    EXPECT_EQ(can_finish_sub_and_full_epoch(C(), chain, uint32(383), parent(383), uint8(0), false), R(true, false));
    EXPECT_EQ(can_finish_sub_and_full_epoch(C(), chain, uint32(383), parent(383), uint8(1), false), R(false, false));
    EXPECT_EQ(can_finish_sub_and_full_epoch(C(), chain, uint32(383), parent(383), uint8(0), true), R(false, false));
    // Height 400 is past the boundary at 384, but with no summary included since then the
    // sub-epoch is still waiting to end.
    EXPECT_EQ(can_finish_sub_and_full_epoch(C(), chain, uint32(400), parent(400), uint8(0), false), R(true, false));
  }
  // A summary included since the last multiple of the sub-epoch length, the
  // multiple itself included, means this sub-epoch already ended.
  for (std::uint32_t with_summary : {384u, 390u, 399u}) {
    // Works on a copy, so a summary set for one height is gone for the next.
    auto m = maps;
    m.blocks.at(test::fake_hash(1, with_summary)).sub_epoch_summary_included = SubEpochSummary{};
    const BlockCache chain = m.cache();
    EXPECT_EQ(can_finish_sub_and_full_epoch(C(), chain, uint32(400), parent(400), uint8(0), false),
              std::make_pair(false, false))
        << with_summary;
  }
}

TEST(SignificantBits, Table) {
  struct Case {
    long long x;
    int n;
    long long truncated;
  };
  // Keeps the n highest bits of the magnitude and clears the rest, so negatives move towards zero:
  // 245 is 11110101, its top two bits are 192, giving -192. 511 has nine bits, loses the lowest
  // and becomes 510.
  for (const Case c : {Case{1000, 8, 1000}, Case{150000000, 8, 149946368}, Case{-245, 2, -192}, Case{0, 8, 0},
                       Case{255, 8, 255}, Case{511, 8, 510}, Case{7, 0, 0}}) {
    EXPECT_EQ(static_cast<long long>(truncate_to_significant_bits(c.x, c.n)), c.truncated) << c.x;
  }
  struct Count {
    long long x;
    int bits;
  };
  // Counts from the highest set bit down to the lowest one: 96 is 1100000 and needs 2 bits, 1000
  // is 1111101000 and needs 7.
  for (const Count c : {Count{96, 2}, Count{0, 0}, Count{1, 1}, Count{-96, 2}, Count{1000, 7}, Count{255, 8}}) {
    EXPECT_EQ(count_significant_bits(c.x), c.bits) << c.x;
  }
}

// A chain one block short of the first epoch boundary: the block at 4607 is
// asked about the block at 4608. Its parent (4606) anchors against genesis.
struct Retarget {
  // The first four fields shape the chain, the last two are the values expected after the
  // boundary.
  std::uint64_t difficulty;
  std::uint64_t seconds_per_block;
  std::uint64_t iters_per_block;
  std::uint64_t sub_slot_iters;
  std::uint64_t next_difficulty;
  std::uint64_t next_sub_slot_iters;
};

TEST(Retarget, AtTheFirstEpochBoundary) {
  const uint128 sp_far(static_cast<unsigned __int128>(1) << 100);  // every block is before it
  // In the first row 3000 has 12 bits, so four are dropped: 187 * 16 = 2992. In the fourth and
  // fifth, the results fit a target of 18.75 seconds a block: 1000 * 18.75 / 18 = 1041.67 and 1000
  // * 18.75 / 20 = 937.5, both then cut to an even step.
  const Retarget cases[] = {
      // weight rate 10x too high: capped at 3x old, then 8 significant bits
      {1000, 1, 500, 960, 2992, 2880},
      // a tenth: raised to a third (floor), 333 -> 332 by truncation; ssi floor 960/3
      {1000, 200, 1, 960, 332, 320},
      // never below 1
      {1, 200, 1, 960, 1, 320},
      // inside the bounds: 1041 -> 1040; ssi 1000 -> 1000 -> 960 (a multiple of 64)
      {1000, 18, 30, 960, 1040, 960},
      {1000, 20, 1 << 22, 1 << 27, 936, 125829120},  // 937 -> 936
  };
  for (const Retarget& r : cases) {
    SCOPED_TRACE(r.difficulty * 1000 + r.seconds_per_block);
    const auto maps = make_chain(ChainShape{.length = 4608,
                                            .difficulty = r.difficulty,
                                            .seconds_per_block = r.seconds_per_block,
                                            .iters_per_block = r.iters_per_block,
                                            .sub_slot_iters = r.sub_slot_iters},
                                 C().GENESIS_CHALLENGE);
    const BlockCache chain = maps.cache();
    const bytes32 parent = test::fake_hash(1, 4606);
    EXPECT_EQ(get_next_difficulty(C(), chain, parent, uint32(4607), uint64(r.difficulty), uint8(0), false, true,
                                  sp_far),
              r.next_difficulty);
    EXPECT_EQ(get_next_sub_slot_iters(C(), chain, parent, uint32(4607), uint64(r.sub_slot_iters), uint8(0), false,
                                      true, sp_far),
              r.next_sub_slot_iters);
    // No new sub-slot, or a deficit left: the values stay.
    EXPECT_EQ(get_next_difficulty(C(), chain, parent, uint32(4607), uint64(r.difficulty), uint8(0), false, false,
                                  sp_far),
              r.difficulty);
    EXPECT_EQ(get_next_sub_slot_iters(C(), chain, parent, uint32(4607), uint64(r.sub_slot_iters), uint8(3), false,
                                      true, sp_far),
              r.sub_slot_iters);
  }
}

TEST(Retarget, StartingValuesBeforeTheFirstEpoch) {
  const auto maps = make_chain(ChainShape{.length = 4608, .seconds_per_block = 1}, C().GENESIS_CHALLENGE);
  const BlockCache chain = maps.cache();
  const uint128 sp(1);
  // The current value of 99 is ignored here: before the first retarget the starting value is
  // returned whatever the caller passes.
  for (std::uint32_t h : {1u, 1000u, 4222u}) {
    EXPECT_EQ(get_next_difficulty(C(), chain, test::fake_hash(1, h - 1), uint32(h), uint64(99), uint8(0), false,
                                  true, sp),
              C().DIFFICULTY_STARTING)
        << h;
  }
  // Sub-slot iterations keep the starting value longer than difficulty does, up to 4606, whose
  // next block is 4607, one short of the epoch.
  for (std::uint32_t h : {1u, 4223u, 4606u}) {
    EXPECT_EQ(get_next_sub_slot_iters(C(), chain, test::fake_hash(1, h - 1), uint32(h), uint64(64), uint8(0), false,
                                      true, sp),
              C().SUB_SLOT_ITERS_STARTING)
        << h;
  }
  // From 4224 on, difficulty needs the parent in the chain.
  try {
    get_next_difficulty(C(), chain, bytes32(), uint32(4223), uint64(99), uint8(0), false, true, sp);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Header hash " + bytes32().to_string() + " not in blocks");
  }
  // At 4224 the epoch cannot end yet (4224 is not the first height of an epoch): kept.
  EXPECT_EQ(get_next_difficulty(C(), chain, test::fake_hash(1, 4222), uint32(4223), uint64(99), uint8(0), false,
                                true, sp),
            99u);
}

TEST(Retarget, NextValuesForABlock) {
  const auto maps = make_chain(ChainShape{.length = 4608, .seconds_per_block = 1, .iters_per_block = 500,
                                          .sub_slot_iters = 960},
                               C().GENESIS_CHALLENGE);
  const BlockCache chain = maps.cache();
  using P = std::pair<uint64, uint64>;
  EXPECT_EQ(get_next_sub_slot_iters_and_difficulty(C(), true, nullptr, chain),
            P(C().SUB_SLOT_ITERS_STARTING, C().DIFFICULTY_STARTING));
  // A copy, so the summary set on it below does not reach the record in the chain.
  BlockRecord prev = chain.block_record(test::fake_hash(1, 4607));
  EXPECT_EQ(get_next_sub_slot_iters_and_difficulty(C(), true, &prev, chain), P(uint64(2880), uint64(2992)));
  EXPECT_EQ(get_next_sub_slot_iters_and_difficulty(C(), false, &prev, chain), P(uint64(960), uint64(1000)));
  // Values already changed at a block that included a summary.
  prev.sub_epoch_summary_included = SubEpochSummary{};
  // The parent already brought in the new values, so the next sub-slot must not retarget a second
  // time.
  EXPECT_EQ(get_next_sub_slot_iters_and_difficulty(C(), true, &prev, chain), P(uint64(960), uint64(1000)));
  const BlockRecord genesis = chain.height_to_block_record(uint32(0));
  EXPECT_EQ(get_next_sub_slot_iters_and_difficulty(C(), true, &genesis, chain).second, 7u);  // starting values
}

TEST(Ancestors, MainChainAndFork) {
  auto maps = make_chain(ChainShape{.length = 30}, C().GENESIS_CHALLENGE);
  // A fork from block 19: blocks 20..24 with other hashes.
  BlockRecord tip;
  for (std::uint32_t h = 20; h < 25; ++h) {
    BlockRecord r = test::make_record(ChainShape{.length = 0, .tag = 2}, h, C().GENESIS_CHALLENGE);
    if (h == 20) r.prev_hash = test::fake_hash(1, 19);
    maps.blocks.emplace(r.header_hash, r);
    tip = r;
  }
  const BlockCache chain = maps.cache();
  auto heights = [](const std::vector<BlockRecord>& v) {
    std::vector<std::uint32_t> out;
    for (const auto& r : v) out.push_back(r.height.value());
    return out;
  };
  const auto on_fork = get_blocks_at_height(chain, tip, uint32(18), 4);
  EXPECT_EQ(heights(on_fork), (std::vector<std::uint32_t>{18, 19, 20, 21}));
  // Height 20 exists on both branches. The tag 2 hash shows that the walk followed the tip's
  // parents rather than the height map.
  EXPECT_EQ(on_fork[2].header_hash, test::fake_hash(2, 20));
  const auto main = get_blocks_at_height(chain, chain.height_to_block_record(uint32(29)), uint32(18), 4);
  EXPECT_EQ(main[2].header_hash, test::fake_hash(1, 20));
  // Without a count, one block is returned.
  EXPECT_EQ(heights(get_blocks_at_height(chain, tip, uint32(0))), (std::vector<std::uint32_t>{0}));
}

}  // namespace
}  // namespace morv
