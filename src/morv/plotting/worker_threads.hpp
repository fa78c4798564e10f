#pragma once
// Runs a batch of independent tasks on a few threads made for the batch:
// opening the plot files of one refresh batch, testing one group of plots.
// Each batch is large work (file opens, proof lookups), so starting its
// threads costs little beside it.

#include <cstddef>
#include <functional>

namespace morv::plotting {

// Runs task(i) for every i in [0, count) on up to `threads` threads (at
// least one) and returns when all have ended. Rethrows the first exception
// a task threw, after every task has ended.
void run_on_threads(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

}  // namespace morv::plotting
