/*
 * Records what happens with a pool and renders the state as JSON. Recording adds to a running
 * total and to a list of timed values, and each addition also prunes that list, while prune does
 * the same for all lists when nothing new arrives. Pruning relies on the lists being in time
 * order, so record must be called with times that do not go backwards.
 */
#include "morv/farmer/pool_state.hpp"

#include <algorithm>

namespace morv::farmer {

namespace {

// Each pair becomes a two-element array, [time, value].
Json timed_json(const TimedValues& values) {
  JsonArray out;
  for (const auto& [time, value] : values) out.push_back(Json(JsonArray{Json(time), value}));
  return Json(std::move(out));
}

}  // namespace

void prune_day(TimedValues& values, std::uint32_t now) {
  const auto first_recent = std::find_if(values.begin(), values.end(), [&](const auto& entry) {
    // The sum is done in 64 bits so that it cannot wrap. An entry exactly a day old stays: with
    // now at 100000, time 13600 is kept and 13599 is dropped.
    return entry.first + std::uint64_t{kPoolStatisticsSeconds} >= now;
  });
  // With no recent entry, first_recent is the end and the whole list goes.
  values.erase(values.begin(), first_recent);
}

void PoolState::record(PoolStat stat, std::uint32_t now, std::uint64_t count, std::optional<Json> value) {
  // An explicit value wins, then the current difficulty, then JSON null while no difficulty is
  // known.
  Json v = value ? std::move(*value) : (current_difficulty ? Json(*current_difficulty) : Json(nullptr));
  // Errors have a day list but no total, so count is ignored for them.
  if (stat == PoolStat::pool_errors) {
    pool_errors_24h.emplace_back(now, std::move(v));
    prune_day(pool_errors_24h, now);
    return;
  }
  PoolStatistic& s = stat == PoolStat::points_found          ? points_found
                     : stat == PoolStat::points_acknowledged ? points_acknowledged
                     : stat == PoolStat::valid_partials      ? valid_partials
                     : stat == PoolStat::invalid_partials    ? invalid_partials
                     : stat == PoolStat::stale_partials      ? stale_partials
                                                             : missing_partials;
  // The total grows by count, but the list gains one entry whatever count is.
  s.since_start += count;
  s.last_24h.emplace_back(now, std::move(v));
  prune_day(s.last_24h, now);
}

void PoolState::prune(std::uint32_t now) {
  for (PoolStatistic* s : {&points_found, &points_acknowledged, &valid_partials, &invalid_partials, &stale_partials,
                           &missing_partials}) {
    prune_day(s->last_24h, now);
  }
  prune_day(pool_errors_24h, now);
}

Json PoolState::to_json(std::uint64_t plot_count) const {
  JsonObject out;
  out.append("p2_singleton_puzzle_hash", Json(p2_singleton_puzzle_hash.to_string()));
  out.append("points_found_since_start", Json(points_found.since_start));
  out.append("points_found_24h", timed_json(points_found.last_24h));
  out.append("points_acknowledged_since_start", Json(points_acknowledged.since_start));
  out.append("points_acknowledged_24h", timed_json(points_acknowledged.last_24h));
  out.append("next_farmer_update", Json(next_farmer_update));
  out.append("next_pool_info_update", Json(next_pool_info_update));
  out.append("current_points", Json(current_points));
  if (current_difficulty) out.append("current_difficulty", Json(*current_difficulty));
  out.append("pool_errors_24h", timed_json(pool_errors_24h));
  const std::pair<const char*, const PoolStatistic*> partials[] = {{"valid_partials", &valid_partials},
                                                                   {"invalid_partials", &invalid_partials},
                                                                   {"stale_partials", &stale_partials},
                                                                   {"missing_partials", &missing_partials}};
  // Each name gives two keys, for example valid_partials_since_start and valid_partials_24h.
  for (const auto& [name, stat] : partials) {
    out.append(std::string(name) + "_since_start", Json(stat->since_start));
    out.append(std::string(name) + "_24h", timed_json(stat->last_24h));
  }
  if (authentication_token_timeout) out.append("authentication_token_timeout", Json(*authentication_token_timeout));
  out.append("plot_count", Json(plot_count));
  out.append("pool_config", record_to_json_dict(pool_config));
  return Json(std::move(out));
}

}  // namespace morv::farmer
