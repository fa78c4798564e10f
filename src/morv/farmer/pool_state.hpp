#pragma once
// What the farmer knows of one pool it farms for (a plot NFT's pool), keyed
// by the pay-to-singleton puzzle hash. Made when its entry first appears in
// the configuration and kept while the farmer runs. Loop-only.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/pools/pool_config.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::farmer {

// Seconds a `_24h` list keeps its entries.
inline constexpr std::uint32_t kPoolStatisticsSeconds = 86400;

// (Unix second, value) pairs in time order.
using TimedValues = std::vector<std::pair<std::uint32_t, Json>>;

struct PoolStatistic {
  std::uint64_t since_start = 0;
  TimedValues last_24h;
};

enum class PoolStat { points_found, points_acknowledged, pool_errors, valid_partials, invalid_partials,
                      stale_partials, missing_partials };

struct PoolState {
  bytes32 p2_singleton_puzzle_hash;
  PoolStatistic points_found;
  PoolStatistic points_acknowledged;
  double next_farmer_update = 0;
  double next_pool_info_update = 0;
  std::uint64_t current_points = 0;
  std::optional<std::uint64_t> current_difficulty;
  TimedValues pool_errors_24h;
  PoolStatistic valid_partials;
  PoolStatistic invalid_partials;
  PoolStatistic stale_partials;
  PoolStatistic missing_partials;
  std::optional<std::uint8_t> authentication_token_timeout;
  pools::PoolWalletConfig pool_config;

  // Adds `count` to the statistic's total (pool errors have none) and
  // (now, value) to its day list, then drops what is older than a day.
  // The value is the current difficulty when none is given.
  void record(PoolStat stat, std::uint32_t now, std::uint64_t count = 1, std::optional<Json> value = std::nullopt);
  // Drops the entries older than a day from every day list.
  void prune(std::uint32_t now);

  // The state as the RPC answers it, keys in their fixed order; absent
  // values (difficulty, token timeout) leave their key out.
  Json to_json(std::uint64_t plot_count) const;
};

// Keeps the entries not older than a day: everything from the first such
// entry on (the list is in time order).
void prune_day(TimedValues& values, std::uint32_t now);

}  // namespace morv::farmer
