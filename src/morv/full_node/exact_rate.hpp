#pragma once
// Exact comparison of a rate given as a fraction of integers with one
// given as a double, as needed where fee rates held as doubles (bucket
// boundaries, the pool's minimum rate) meet fees and costs: dividing in
// doubles could round a rate onto the other side of the bound.

#include <compare>
#include <cstdint>

namespace morv {

// num / den <=> rate, exactly. den > 0; rate finite and not negative.
std::strong_ordering compare_rate(unsigned __int128 num, std::uint64_t den, double rate);

}  // namespace morv
