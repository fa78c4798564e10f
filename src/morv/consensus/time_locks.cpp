/*
 * Turns the locks into plain integer comparisons and returns the error of the first one that
 * fails, so the order of the checks decides which error is reported when several would fail.
 * Heights are compared in 64 bits and times in 128 bits, so adding a relative offset to a coin's
 * own height or time cannot wrap.
 */
#include "morv/consensus/time_locks.hpp"

#include <cstdint>

namespace morv {

std::optional<Err> mempool_check_time_locks(const std::map<bytes32, CoinRecord>& removal_coin_records,
                                            const SpendBundleConditions& bundle_conds,
                                            uint32 prev_transaction_block_height, uint64 timestamp) {
  using u128 = unsigned __int128;  // sums of a 64-bit time and a 64-bit offset
  const std::uint64_t h = prev_transaction_block_height.value();
  const u128 t = timestamp.value();
  if (h < bundle_conds.height_absolute.value()) return Err::ASSERT_HEIGHT_ABSOLUTE_FAILED;
  if (t < bundle_conds.seconds_absolute.value()) return Err::ASSERT_SECONDS_ABSOLUTE_FAILED;
  // Fails at equality, unlike the plain locks above: with a limit of 100, height 99 passes and
  // height 100 does not.
  if (bundle_conds.before_height_absolute && h >= bundle_conds.before_height_absolute->value()) {
    return Err::ASSERT_BEFORE_HEIGHT_ABSOLUTE_FAILED;
  }
  if (bundle_conds.before_seconds_absolute && t >= bundle_conds.before_seconds_absolute->value()) {
    return Err::ASSERT_BEFORE_SECONDS_ABSOLUTE_FAILED;
  }
  for (const Spend& spend : bundle_conds.spends) {
    const CoinRecord& rec = removal_coin_records.at(spend.coin_id);
    const std::uint64_t c = rec.confirmed_block_index.value();
    const u128 s = rec.timestamp.value();
    if (spend.birth_height && spend.birth_height->value() != c) return Err::ASSERT_MY_BIRTH_HEIGHT_FAILED;
    if (spend.birth_seconds && spend.birth_seconds->value() != s) return Err::ASSERT_MY_BIRTH_SECONDS_FAILED;
    // A coin confirmed at height 50 with a relative lock of 10 passes from h = 60 on, and a
    // relative before-lock of 10 refuses it from that same height.
    if (spend.height_relative && h < c + spend.height_relative->value()) return Err::ASSERT_HEIGHT_RELATIVE_FAILED;
    if (spend.seconds_relative && t < s + spend.seconds_relative->value()) {
      return Err::ASSERT_SECONDS_RELATIVE_FAILED;
    }
    if (spend.before_height_relative && h >= c + spend.before_height_relative->value()) {
      return Err::ASSERT_BEFORE_HEIGHT_RELATIVE_FAILED;
    }
    if (spend.before_seconds_relative && t >= s + spend.before_seconds_relative->value()) {
      return Err::ASSERT_BEFORE_SECONDS_RELATIVE_FAILED;
    }
  }
  return std::nullopt;
}

}  // namespace morv
