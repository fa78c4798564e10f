/*
 * Pins down the arithmetic that places signage points and infusion points within a sub-slot, and
 * the conversion from proof quality to required iterations. The free functions are tested first
 * with round numbers, where each sub-slot has 64 equal intervals. BlockRecord is then checked to
 * reach the same positions from its stored total, working backwards to the start of the sub-slot.
 */
#include "morv/consensus/pot_iterations.hpp"

#include <gtest/gtest.h>

#include "morv/consensus/block_record.hpp"

namespace morv {
namespace {

const ConsensusConstants& C() { return default_constants(); }
constexpr std::uint64_t kSsi = 134217728;
// One 64th of kSsi: 2097152 * 64 = 134217728.
constexpr std::uint64_t kInterval = 2097152;

TEST(PotIterations, SignagePoints) {
  EXPECT_EQ(calculate_sp_interval_iters(C(), uint64(kSsi)), kInterval);
  EXPECT_EQ(calculate_sp_iters(C(), uint64(kSsi), uint8(0)), 0u);
  EXPECT_EQ(calculate_sp_iters(C(), uint64(kSsi), uint8(63)), 63 * kInterval);
  // One more iteration no longer divides evenly into 64 intervals, and this is refused, not
  // rounded.
  EXPECT_THROW(calculate_sp_interval_iters(C(), uint64(kSsi + 1)), ValueError);

  struct Case {
    int index;
    bool overflow;
  };
  // Infusion comes three intervals after the signage point. Index 60 still ends in interval 63 of
  // the same sub-slot, while 61 reaches 64 and spills into the next.
  for (const Case c : {Case{0, false}, Case{60, false}, Case{61, true}, Case{63, true}}) {
    EXPECT_EQ(is_overflow_block(C(), uint8(c.index)), c.overflow) << c.index;
  }
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type. Index 64 is the first invalid one, as indexes run from 0 to 63.
  for (auto f : {+[] { is_overflow_block(C(), uint8(64)); }, +[] { calculate_sp_iters(C(), uint64(kSsi), uint8(64)); }}) {
    try {
      f();
      ADD_FAILURE() << "no throw";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "SP index too high");
    }
  }
}

TEST(PotIterations, InfusionPoints) {
  // sp + 3 intervals + required, wrapping into the next sub-slot for overflow.
  EXPECT_EQ(calculate_ip_iters(C(), uint64(kSsi), uint8(0), uint64(5)), 3 * kInterval + 5);
  EXPECT_EQ(calculate_ip_iters(C(), uint64(kSsi), uint8(60), uint64(5)), 63 * kInterval + 5);
  // 61 + 3 = 64 intervals is exactly one sub-slot, so only the 5 required iterations remain after
  // wrapping.
  EXPECT_EQ(calculate_ip_iters(C(), uint64(kSsi), uint8(61), uint64(5)), 5u);
  // 63 + 3 = 66 wraps to 2 intervals, and the largest allowed requirement, one below an interval,
  // brings the result to 3 * kInterval - 1.
  EXPECT_EQ(calculate_ip_iters(C(), uint64(kSsi), uint8(63), uint64(kInterval - 1)), 3 * kInterval - 1);

  // Both ends of the range are excluded: the requirement must be above 0 and below one interval.
  for (std::uint64_t required : {std::uint64_t{0}, kInterval}) {
    try {
      calculate_ip_iters(C(), uint64(kSsi), uint8(1), uint64(required));
      ADD_FAILURE() << required;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Required iters " + std::to_string(required) +
                                           " is not below the sp interval iters 2097152 134217728 or not >0.");
    }
  }
}

TEST(PotIterations, ExpectedPlotSize) {
  // The size is (2k + 1) * 2^(k - 1): k = 32 gives 65 * 2^31 and k = 1 gives 3 * 1.
  EXPECT_EQ(expected_plot_size(uint8(32)), 65ull << 31);
  EXPECT_EQ(expected_plot_size(uint8(1)), 3u);
  EXPECT_EQ(expected_plot_size(uint8(50)), 101ull << 49);
  EXPECT_THROW(expected_plot_size(uint8(0)), ValueError);
  EXPECT_THROW(expected_plot_size(uint8(200)), ValueError);
}

TEST(PotIterations, IterationsFromQuality) {
  const bytes32 quality(Bytes(32, 1)), cc_sp(Bytes(32, 2));
  const uint128 factor = C().DIFFICULTY_CONSTANT_FACTOR;
  // Values computed independently from SHA-256 of the 64 bytes.
  EXPECT_EQ(calculate_iterations_quality(factor, quality, uint8(32), uint64(7), cc_sp), 7172079287u);
  // Iterations scale with difficulty and are rounded down: 1024582755317 / 1000 * 7 is about
  // 7172079287.2, which gives the value above.
  EXPECT_EQ(calculate_iterations_quality(factor, quality, uint8(32), uint64(1000), cc_sp), 1024582755317u);
  // A tiny product still requires one iteration.
  EXPECT_EQ(calculate_iterations_quality(uint128(1), quality, uint8(32), uint64(1), cc_sp), 1u);
  // A result past 64 bits is refused, not wrapped.
  EXPECT_THROW(calculate_iterations_quality(factor, quality, uint8(18), uint64(UINT64_MAX), cc_sp), ValueError);
}

TEST(BlockRecordIters, DerivedFromSubSlotIndexAndRequired) {
  BlockRecord r;
  r.sub_slot_iters = uint64(kSsi);
  r.required_iters = uint64(1000);
  r.total_iters = uint128(10 * kSsi + 5 * kInterval + 1000);  // infusion at index 2's ip
  r.signage_point_index = uint8(2);
  EXPECT_EQ(r.sp_iters(C()), 2 * kInterval);
  EXPECT_EQ(r.ip_iters(C()), 5 * kInterval + 1000);
  // The start of the sub-slot is the total less the infusion offset, so the 5 intervals and 1000
  // iterations cancel and 10 whole sub-slots remain.
  EXPECT_EQ(r.ip_sub_slot_total_iters(C()), 10 * kSsi);
  EXPECT_EQ(r.sp_sub_slot_total_iters(C()), 10 * kSsi);
  EXPECT_EQ(r.sp_total_iters(C()), 10 * kSsi + 2 * kInterval);

  // Overflow: the signage point lies in the sub-slot before the infusion's.
  r.signage_point_index = uint8(62);
  r.overflow = true;
  // Index 62 + 3 = 65 wraps to interval 1. The signage point at 9 sub-slots and 62 intervals is
  // still 3 intervals and 1000 iterations before the infusion.
  r.total_iters = uint128(10 * kSsi + 1 * kInterval + 1000);
  EXPECT_EQ(r.ip_iters(C()), kInterval + 1000);
  EXPECT_EQ(r.ip_sub_slot_total_iters(C()), 10 * kSsi);
  EXPECT_EQ(r.sp_sub_slot_total_iters(C()), 9 * kSsi);
  EXPECT_EQ(r.sp_total_iters(C()), 9 * kSsi + 62 * kInterval);

  r.deficit = uint8(15);
  EXPECT_TRUE(r.is_challenge_block(C()));
  r.deficit = uint8(16);
  EXPECT_FALSE(r.is_challenge_block(C()));
  EXPECT_FALSE(r.is_transaction_block());
  EXPECT_FALSE(r.first_in_sub_slot());
  r.timestamp = uint64(1);
  // Being present is what counts: even an empty list marks the block as first in its sub-slot.
  r.finished_challenge_slot_hashes = std::vector<bytes32>{};
  EXPECT_TRUE(r.is_transaction_block());
  EXPECT_TRUE(r.first_in_sub_slot());
}

}  // namespace
}  // namespace morv
