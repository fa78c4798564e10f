// Event, Queue, Mutex and Semaphore on a real io_context: ordering, hand-over
// and cancellation of waiting tasks.

#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "morv/async/event.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/queue.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "run_loop.hpp"

namespace morv::async {
namespace {

using namespace std::chrono_literals;
using testing::run_loop;

Task<void> wait_and_note(Event* e, std::vector<std::string>* log, std::string who) {
  co_await e->wait();
  log->push_back(who);
}

// Waking is decided when set() is called, not when the waiter runs again. A waiter that checked
// the flag anew on resuming would find it cleared and sleep on.
TEST(Event, SetWakesEveryWaiterEvenIfClearedAtOnce) {
  boost::asio::io_context io;
  Event e;
  std::vector<std::string> log;
  auto a = spawn_logged(io.get_executor(), "a", wait_and_note(&e, &log, "a"));
  auto b = spawn_logged(io.get_executor(), "b", wait_and_note(&e, &log, "b"));
  // Runs what is ready and returns, which leaves both tasks parked in wait() before the event is
  // set.
  io.poll();
  EXPECT_TRUE(log.empty());
  e.set();
  e.clear();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(e.is_set());
}

TEST(Event, WaitOnSetEventReturnsAtOnceAndCancelledWaiterEnds) {
  boost::asio::io_context io;
  Event set_event;
  set_event.set();
  run_loop(io, set_event.wait());

  Event never;
  std::vector<std::string> log;
  auto h = spawn_logged(io.get_executor(), "waiter", wait_and_note(&never, &log, "w"));
  io.poll();
  h.cancel();
  io.run();
  EXPECT_TRUE(h.done());
  EXPECT_TRUE(h.cancelled());
  // A cancelled task counts as done and cancelled, but the handle holds no exception for it. A
  // failure is what fills exception().
  EXPECT_EQ(h.exception(), nullptr);
  EXPECT_TRUE(log.empty());
}

// Pops until the queue answers with an empty optional, which is how a consumer learns of the
// close. A cancelled pop leaves by an exception instead, so the handle can tell the two ends
// apart.
Task<void> drain(Queue<int>* q, std::vector<int>* out) {
  for (;;) {
    auto item = co_await q->pop();
    if (!item) co_return;
    out->push_back(*item);
  }
}

TEST(Queue, DeliversInOrderAndEndsConsumersOnClose) {
  boost::asio::io_context io;
  Queue<int> q;
  std::vector<int> got;
  auto consumer = spawn_logged(io.get_executor(), "consumer", drain(&q, &got));
  io.poll();
  EXPECT_TRUE(q.push(1));
  // This second push comes before the consumer has run again, so one wake-up has to lead to both
  // items being taken, in order.
  EXPECT_TRUE(q.push(2));
  io.poll();
  EXPECT_TRUE(q.push(3));
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(consumer.done());

  q.close();
  io.run();
  EXPECT_TRUE(consumer.done());
  EXPECT_FALSE(consumer.cancelled());
  EXPECT_FALSE(q.push(4));
  EXPECT_EQ(q.try_pop(), std::nullopt);
}

// Closing does not let consumers finish the backlog: the item pushed just before is gone, and
// pop() ends at once with an empty optional.
TEST(Queue, ItemsPushedBeforeCloseAreDroppedAndPopEndsAtOnce) {
  boost::asio::io_context io;
  Queue<std::string> q;
  q.push("left over");
  q.close();
  EXPECT_EQ(run_loop(io, q.pop()), std::nullopt);
  EXPECT_TRUE(q.empty());
}

TEST(Queue, CancelledConsumerLosesNoItem) {
  boost::asio::io_context io;
  Queue<int> q;
  std::vector<int> first, second;
  auto a = spawn_logged(io.get_executor(), "a", drain(&q, &first));
  auto b = spawn_logged(io.get_executor(), "b", drain(&q, &second));
  io.poll();
  // `a` was first in line. If its place stayed after the cancel, the 7 pushed next would go to a
  // task that no longer takes it; instead `b` gets both 7 and 8.
  a.cancel();
  io.poll();
  q.push(7);
  q.push(8);
  io.poll();
  EXPECT_TRUE(a.cancelled());
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, (std::vector<int>{7, 8}));
  q.close();
  io.run();
}

// Logs entry and exit around a sleep made while holding the guard. The sleep gives the other tasks
// a chance to run, so a mutex that let two in would show up as mixed entries such as "a+", "b+".
Task<void> hold(Mutex* m, std::vector<std::string>* log, std::string who) {
  auto guard = co_await m->lock();
  log->push_back(who + "+");
  co_await sleep(1ms);
  log->push_back(who + "-");
}

TEST(Mutex, ExcludesAndServesWaitersInArrivalOrder) {
  boost::asio::io_context io;
  Mutex m;
  std::vector<std::string> log;
  for (std::string who : {"a", "b", "c"}) spawn_logged(io.get_executor(), who, hold(&m, &log, who));
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(m.locked());
}

TEST(Mutex, ReleaseHandsOverSoNewcomerCannotOvertake) {
  boost::asio::io_context io;
  Mutex m;
  std::vector<std::string> log;
  auto g = m.try_lock();
  ASSERT_TRUE(g.owns_lock());
  spawn_logged(io.get_executor(), "waiter", hold(&m, &log, "waiter"));
  io.poll();
  // Unlocking with a waiter in line passes ownership straight on, so the mutex is at no time free
  // in between. That is why the try_lock below fails before the loop has run the waiter.
  g.unlock();
  // The waiter owns the mutex now although it has not run yet.
  EXPECT_TRUE(m.locked());
  EXPECT_FALSE(m.try_lock().owns_lock());
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"waiter+", "waiter-"}));
}

TEST(Mutex, CancelledWaiterLeavesTheLine) {
  boost::asio::io_context io;
  Mutex m;
  std::vector<std::string> log;
  auto g = m.try_lock();
  auto a = spawn_logged(io.get_executor(), "a", hold(&m, &log, "a"));
  auto b = spawn_logged(io.get_executor(), "b", hold(&m, &log, "b"));
  io.poll();
  // The guard from try_lock is the holder and is not counted; the two waiters are `a` and `b`.
  EXPECT_EQ(m.waiting(), 2u);
  a.cancel();
  io.poll();
  EXPECT_EQ(m.waiting(), 1u);
  // Since `a` has left the line, the mutex goes to `b`. Handing it to the cancelled task would
  // leave it locked and `b` waiting.
  g.unlock();
  io.run();
  EXPECT_TRUE(a.cancelled());
  EXPECT_EQ(log, (std::vector<std::string>{"b+", "b-"}));
  EXPECT_FALSE(m.locked());
}

// Plain integers are enough for the counters because these tasks all run on the one thread that
// drives the loop. The unit goes back when the frame ends, after `active` has been lowered.
Task<void> use_unit(Semaphore* s, int* active, int* peak) {
  auto unit = co_await s->acquire();
  ++*active;
  *peak = std::max(*peak, *active);
  co_await sleep(1ms);
  --*active;
}

TEST(Semaphore, BoundsConcurrencyAndReturnsEveryUnit) {
  boost::asio::io_context io;
  Semaphore s(2);
  int active = 0, peak = 0;
  for (int i = 0; i < 6; ++i)
    spawn_logged(io.get_executor(), "user", use_unit(&s, &active, &peak));
  io.run();
  // Six users share two units and so go through in about three rounds. A peak of exactly 2 shows
  // that the limit holds and also that both units are used at once.
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(s.available(), 2u);
  EXPECT_EQ(s.waiting(), 0u);
}

TEST(Semaphore, TryAcquireRespectsWaiters) {
  boost::asio::io_context io;
  Semaphore s(1);
  int active = 0, peak = 0;
  auto first = s.try_acquire();
  ASSERT_TRUE(first.owns_unit());
  EXPECT_FALSE(s.try_acquire().owns_unit());
  spawn_logged(io.get_executor(), "user", use_unit(&s, &active, &peak));
  io.poll();
  // The released unit goes to the parked task directly, so available() does not pass through 1
  // here. The count returns to 1 after the task has slept and given the unit back.
  first.release();
  EXPECT_FALSE(s.try_acquire().owns_unit());  // handed to the waiter
  io.run();
  EXPECT_EQ(s.available(), 1u);
}

}  // namespace
}  // namespace morv::async
