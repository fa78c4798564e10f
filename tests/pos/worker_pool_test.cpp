/*
 * Checks that a pool, reused for batch after batch, runs each task index exactly once and survives
 * a task that throws.
 */
#include "morv/pos/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace morv::pos::detail {
namespace {

TEST(WorkerPool, RunsEveryTaskOnceInEveryBatch) {
  for (unsigned threads : {1u, 3u, 8u}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    for (std::size_t count : {0u, 1u, 7u, 500u}) {
      std::vector<std::atomic<int>> runs(count);
      pool.run(count, [&](std::size_t i) { ++runs[i]; });
      // The counters are read straight after run returns, so run must wait for the whole batch,
      // including an empty one.
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, task " << i;
    }
  }
}

TEST(WorkerPool, RethrowsATaskFailureAndStaysUsable) {
  WorkerPool pool(4);
  EXPECT_THROW(pool.run(100, [](std::size_t i) { if (i == 42) throw std::runtime_error("task failed"); }),
               std::runtime_error);
  std::atomic<int> runs = 0;
  // A full batch on the same pool shows that the failure left no worker or state stuck.
  pool.run(100, [&](std::size_t) { ++runs; });
  EXPECT_EQ(runs.load(), 100);
}

}  // namespace
}  // namespace morv::pos::detail
