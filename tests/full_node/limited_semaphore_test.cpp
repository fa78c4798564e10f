// The limited semaphore: active and waiting places, refusal at once, and
// places given back however a caller leaves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/async/spawn.hpp"

#include "morv/async/event.hpp"
#include "morv/full_node/limited_semaphore.hpp"

namespace morv {
namespace {

struct SemaphoreRun {
  int entered = 0;
  int refused = 0;
  std::vector<int> seen_available;
  async::Event leave;
};

async::Task<void> enter(LimitedSemaphore* s, SemaphoreRun* run) {
  bool full = false;
  try {
    auto held = co_await s->acquire();
    ++run->entered;
    run->seen_available.push_back(held.available());
    co_await run->leave.wait();
  } catch (const LimitedSemaphoreFullError& e) {
    EXPECT_STREQ(e.what(), "no waiting slot available");
    full = true;
  }
  if (full) ++run->refused;
}

TEST(LimitedSemaphore, AdmitsActivePlusWaitingAndRefusesTheRest) {
  boost::asio::io_context io{1};
  LimitedSemaphore s = LimitedSemaphore::create(2, 20);
  SemaphoreRun run;
  std::vector<async::TaskHandle> tasks;
  for (int i = 0; i < 23; ++i) tasks.push_back(async::spawn_logged(io.get_executor(), "caller", enter(&s, &run)));
  io.poll();
  EXPECT_EQ(run.entered, 2);
  EXPECT_EQ(run.refused, 1);  // the 23rd
  EXPECT_EQ(run.seen_available, (std::vector<int>{21, 20}));
  EXPECT_EQ(s.available_count(), 0);

  // A cancelled waiter gives its place back: one more may enter.
  tasks[5].cancel();
  io.poll();
  EXPECT_TRUE(tasks[5].cancelled());
  EXPECT_EQ(s.available_count(), 1);
  auto extra = async::spawn_logged(io.get_executor(), "extra", enter(&s, &run));
  io.poll();
  EXPECT_EQ(s.available_count(), 0);
  EXPECT_EQ(run.refused, 1);

  // Cancelling an active caller frees its slot for the next waiter.
  tasks[0].cancel();
  io.poll();
  EXPECT_EQ(run.entered, 3);
  EXPECT_EQ(s.available_count(), 1);

  run.leave.set();
  io.run();
  EXPECT_EQ(run.entered, 22);  // 23 callers, one refused, one cancelled while waiting, one extra
  EXPECT_EQ(s.available_count(), 22);
  EXPECT_EQ(run.refused, 1);
}

}  // namespace
}  // namespace morv
