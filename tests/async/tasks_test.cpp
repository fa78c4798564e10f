// Task handles and groups, time limits and blocking work on a real
// io_context: results, failures and cancellation.

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "morv/async/clock.hpp"
#include "morv/async/event.hpp"
#include "morv/async/run_blocking.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "run_loop.hpp"

namespace morv::async {
namespace {

using namespace std::chrono_literals;
using testing::run_loop;

Task<int> answer_after(Duration d, int v) {
  co_await sleep(d);
  co_return v;
}

Task<int> fail_after(Duration d) {
  co_await sleep(d);
  throw std::runtime_error("boom");
}

// The local object's destructor sets the flag, which tells a test that the coroutine's frame was
// really unwound and not just abandoned. The event is local and nobody sets it, so the task ends
// by cancellation alone.
Task<void> forever(bool* cleaned_up) {
  struct Cleanup {
    bool* flag;
    ~Cleanup() { *flag = true; }
  } cleanup{cleaned_up};
  Event never;
  co_await never.wait();
}

TEST(WithTimeout, ResultFailureAndExpiry) {
  boost::asio::io_context io;
  EXPECT_EQ(run_loop(io, with_timeout(answer_after(1ms, 42), 5s)), std::optional<int>(42));

  // A failure is passed on at once, not after the limit.
  auto start = std::chrono::steady_clock::now();
  // The task fails after 1 ms under a 60 s limit. The 30 s bound below leaves room for a slow
  // machine and still catches a wait that lasts until the limit.
  EXPECT_THROW(run_loop(io, with_timeout(fail_after(1ms), 60s)), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // On expiry the task is cancelled and has ended (its frame is gone).
  bool cleaned_up = false;
  // For a task without a result the answer is a plain true or false; for one with a result, as in
  // the last check, expiry gives an empty optional.
  EXPECT_FALSE(run_loop(io, with_timeout(forever(&cleaned_up), 5ms)));
  EXPECT_TRUE(cleaned_up);
  EXPECT_EQ(run_loop(io, with_timeout(answer_after(5s, 1), 5ms)), std::nullopt);
}

Task<void> outer_with_limit(bool* cleaned_up) {
  auto done = co_await with_timeout(forever(cleaned_up), 60s);
  (void)done;
}

// Cancelling the caller must not look like an expired limit. If with_timeout just returned false
// here, the outer task would end normally and its handle would not report a cancellation.
TEST(WithTimeout, CancellingTheCallerCancelsTheTaskAndThrows) {
  boost::asio::io_context io;
  bool cleaned_up = false;
  auto h = spawn_logged(io.get_executor(), "outer", outer_with_limit(&cleaned_up));
  io.poll();
  h.cancel();
  io.run();
  EXPECT_TRUE(h.cancelled());
  EXPECT_TRUE(cleaned_up);
}

// The zero sleep suspends once, so the exception is thrown when the loop resumes the task and not
// during its first step.
Task<void> fail_now() {
  co_await sleep(0ms);
  throw std::runtime_error("escaped");
}

TEST(TaskHandle, KeepsTheEscapedExceptionAndWaitEndsForEveryOutcome) {
  boost::asio::io_context io;
  auto failing = spawn_logged(io.get_executor(), "failing", fail_now());
  bool cleaned_up = false;
  auto waiting = spawn_logged(io.get_executor(), "waiting", forever(&cleaned_up));
  io.poll();
  EXPECT_TRUE(failing.done());
  // Stops the test on a null pointer, because rethrowing a null exception_ptr is undefined
  // behaviour.
  ASSERT_NE(failing.exception(), nullptr);
  EXPECT_THROW(std::rethrow_exception(failing.exception()), std::runtime_error);
  EXPECT_FALSE(failing.cancelled());

  // The lambda captures nothing and takes the handles as parameters, which are kept in the
  // coroutine's frame. Captures would belong to the lambda object, not to the frame.
  auto waiter = [](TaskHandle a, TaskHandle b) -> Task<void> {
    co_await a.wait();
    co_await b.wait();
  };
  auto joined = spawn_logged(io.get_executor(), "joined", waiter(failing, waiting));
  io.poll();
  EXPECT_FALSE(joined.done());
  waiting.cancel();
  io.run();
  EXPECT_TRUE(joined.done());
  // One awaited task failed and the other was cancelled, yet wait() returned normally for both. A
  // caller that wants the outcome has to ask the handle.
  EXPECT_EQ(joined.exception(), nullptr);
  EXPECT_TRUE(cleaned_up);
  waiting.cancel();  // no effect once done
}

TEST(TaskHandle, CancelBeforeTheTaskFirstRuns) {
  boost::asio::io_context io;
  bool cleaned_up = false;
  auto h = spawn_logged(io.get_executor(), "early", forever(&cleaned_up));
  h.cancel();
  io.run();
  // The cleanup flag is not checked, as a task cancelled this early need not have reached the
  // point where its cleanup object exists.
  EXPECT_TRUE(h.cancelled());
}

Task<void> count_until_cancelled(int* ticks) {
  for (;;) {
    co_await sleep(1ms);
    ++*ticks;
  }
}

TEST(TaskGroup, CancelAllThenWaitAll) {
  boost::asio::io_context io;
  TaskGroup group;
  int ticks[3] = {0, 0, 0};
  for (int& t : ticks) group.spawn(io.get_executor(), "ticker", count_until_cancelled(&t));
  group.spawn(io.get_executor(), "failing", fail_now());
  // A bounded run is needed because the tickers go on for ever. Four tasks were started and one of
  // them fails within this time, which leaves the group with three.
  io.run_for(20ms);
  EXPECT_EQ(group.size(), 3u);  // the failed one is forgotten
  group.cancel_all();
  bool all_done = false;
  auto waiter = [](TaskGroup* g, bool* flag) -> Task<void> {
    co_await g->wait_all();
    *flag = true;
  };
  // Cancelling comes first and waiting second: without the cancel, wait_all() would wait on
  // endless tickers and io.run() would not return.
  spawn_logged(io.get_executor(), "wait_all", waiter(&group, &all_done));
  io.run();
  EXPECT_TRUE(all_done);
  EXPECT_EQ(group.size(), 0u);
}

TEST(RunBlocking, ResultsExceptionsAndLoopThread) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  auto loop_thread = std::this_thread::get_id();

  auto body = [](boost::asio::thread_pool* p, std::thread::id loop) -> Task<void> {
    // Written on a pool thread and read here after the await, when the work has finished, so it
    // needs no lock.
    std::thread::id worker;
    auto compute = [&worker] {
      worker = std::this_thread::get_id();
      return 6 * 7;
    };
    int v = co_await run_blocking(*p, std::move(compute));
    EXPECT_EQ(v, 42);
    EXPECT_NE(worker, loop);
    EXPECT_EQ(std::this_thread::get_id(), loop);  // resumed on the loop

    bool ran = false;
    auto mark = [&ran] { ran = true; };
    co_await run_blocking(*p, std::move(mark));
    EXPECT_TRUE(ran);

    bool thrown = false;
    try {
      // An exception thrown on the pool thread is carried over and rethrown at the co_await, where
      // the ordinary catch gets it.
      auto fail = []() -> int { throw std::runtime_error("worker failed"); };
      co_await run_blocking(*p, std::move(fail));
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  };
  run_loop(io, body(&pool, loop_thread));
  pool.join();
}

TEST(RunBlocking, CancelledCallerResumesWithoutWaitingForTheWork) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  // The flag is shared because the job outlives its caller: once the cancelled coroutine's frame
  // is gone, the pool thread still reads it through the closure's own copy of the pointer.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto body = [](boost::asio::thread_pool* p, std::shared_ptr<std::atomic<bool>> r) -> Task<void> {
    // A named closure: g++ 12 destroys a closure temporary inside a co_await
    // expression twice when the await throws.
    auto job = [r] {
      while (!r->load()) std::this_thread::sleep_for(1ms);
    };
    co_await run_blocking(*p, std::move(job));
  };
  auto h = spawn_logged(io.get_executor(), "blocking", body(&pool, release));
  io.run_for(5ms);
  h.cancel();
  // The work still runs (and keeps the loop alive), yet the caller has ended.
  for (int i = 0; i < 100 && !h.done(); ++i) io.run_one_for(10ms);
  EXPECT_TRUE(h.cancelled());
  // Cancelling ends the caller but does not stop the job. Without this store the pool thread would
  // spin on, and neither io.run() nor pool.join() would return.
  release->store(true);
  io.run();
  pool.join();
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(1000.0);
  auto steady = clock.steady_now();
  EXPECT_EQ(clock.unix_now(), 1000.0);
  clock.advance(2.5);
  EXPECT_EQ(clock.unix_now(), 1002.5);
  // Both clocks move by the same step: 2.5 s takes the unix time from 1000.0 to 1002.5 and the
  // steady time on by 2500 ms.
  EXPECT_EQ(clock.steady_now() - steady, std::chrono::milliseconds(2500));
  // The real clock counts seconds since 1970, and 1.6e9 of them falls in September 2020, so a
  // clock that starts near zero would fail.
  EXPECT_GT(system_clock().unix_now(), 1.6e9);
}

}  // namespace
}  // namespace morv::async
