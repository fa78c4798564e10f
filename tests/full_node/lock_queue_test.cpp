// The lock queue on one io_context driven step by step: who gets the lock
// next for interleavings of high- and low-priority clients, cancelled
// waiters, release when the holder's body fails, and closing with clients
// waiting.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/full_node/lock_queue.hpp"

namespace morv {
namespace {

struct LockRun {
  std::vector<std::string> order;  // who got the lock, in turn
  std::map<std::string, async::Event> release;
};

async::Task<void> hold_lock(LockClient client, std::string name, LockRun* run) {
  auto held = co_await client.acquire();
  run->order.push_back(name);
  co_await run->release[name].wait();
}

async::Task<void> hold_and_fail(LockClient client, LockRun* run) {
  auto held = co_await client.acquire();
  run->order.push_back("failing");
  throw std::runtime_error("body failed");
}

TEST(LockQueue, MostUrgentWaiterGetsTheLockNext) {
  struct Case {
    std::string name;
    // Clients queued, in this order, while "holder" (low) has the lock:
    // (name, priority); 0 is high, 1 low.
    std::vector<std::pair<std::string, int>> queued;
    std::set<std::string> cancelled;  // cancelled before their turn
    std::vector<std::string> order;   // the holders after "holder"
  };
  const Case cases[] = {
      {"high after two lows goes first", {{"low1", 1}, {"low2", 1}, {"high", 0}}, {}, {"high", "low1", "low2"}},
      {"equal priorities in arrival order", {{"a", 1}, {"b", 1}, {"c", 1}}, {}, {"a", "b", "c"}},
      {"highs before lows, each in arrival order",
       {{"l1", 1}, {"h1", 0}, {"l2", 1}, {"h2", 0}},
       {},
       {"h1", "h2", "l1", "l2"}},
      {"cancelled high is skipped", {{"low", 1}, {"high", 0}}, {"high"}, {"low"}},
      {"cancelled low in the middle", {{"l1", 1}, {"l2", 1}, {"l3", 1}}, {"l2"}, {"l1", "l3"}},
      {"everyone cancelled", {{"l1", 1}, {"h1", 0}}, {"l1", "h1"}, {}},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io{1};
    async::Mutex blockchain_lock;
    LockQueue queue(io.get_executor(), blockchain_lock);
    LockRun run;
    std::map<std::string, async::TaskHandle> tasks;
    tasks["holder"] = async::spawn_logged(io.get_executor(), "holder", hold_lock(LockClient(1, queue), "holder", &run));
    io.poll();
    ASSERT_EQ(run.order, std::vector<std::string>{"holder"}) << c.name;
    for (const auto& [name, priority] : c.queued) {
      tasks[name] = async::spawn_logged(io.get_executor(), name, hold_lock(LockClient(priority, queue), name, &run));
      io.poll();
    }
    for (const std::string& name : c.cancelled) tasks[name].cancel();
    io.poll();
    EXPECT_TRUE(blockchain_lock.locked()) << c.name;
    // Release holder after holder; each time exactly one more gets the lock.
    for (std::size_t i = 0; i <= c.order.size(); ++i) {
      run.release[run.order.back()].set();
      io.poll();
      const std::size_t expected = i < c.order.size() ? i + 2 : i + 1;
      ASSERT_EQ(run.order.size(), expected) << c.name;
    }
    EXPECT_EQ(std::vector<std::string>(run.order.begin() + 1, run.order.end()), c.order) << c.name;
    EXPECT_FALSE(blockchain_lock.locked()) << c.name;
    for (const std::string& name : c.cancelled) EXPECT_TRUE(tasks[name].cancelled()) << c.name << " " << name;
    queue.close();
    auto closed = async::spawn_logged(io.get_executor(), "close", queue.await_closed());
    io.run();
    EXPECT_TRUE(closed.done());
  }
}

TEST(LockQueue, ReleasesWhenTheHolderFailsOrIsCancelled) {
  boost::asio::io_context io{1};
  async::Mutex blockchain_lock;
  LockQueue queue(io.get_executor(), blockchain_lock);
  LockRun run;
  auto holder = async::spawn_logged(io.get_executor(), "holder", hold_lock(LockClient(0, queue), "holder", &run));
  io.poll();
  auto failing = async::spawn_logged(io.get_executor(), "failing", hold_and_fail(LockClient(0, queue), &run));
  auto next = async::spawn_logged(io.get_executor(), "next", hold_lock(LockClient(1, queue), "next", &run));
  io.poll();
  // Cancelling the holder's body releases the lock like a normal exit.
  holder.cancel();
  io.poll();
  EXPECT_TRUE(holder.cancelled());
  EXPECT_TRUE(failing.done());
  EXPECT_NE(failing.exception(), nullptr);
  EXPECT_EQ(run.order, (std::vector<std::string>{"holder", "failing", "next"}));
  run.release["next"].set();
  io.poll();
  EXPECT_FALSE(blockchain_lock.locked());
  queue.close();
  auto closed = async::spawn_logged(io.get_executor(), "close", queue.await_closed());
  io.run();
}

// Closing refuses the clients that wait and those that come later (a
// request handler of a stopping node must end), while the holder keeps the
// lock until it releases.
TEST(LockQueue, ClosingRefusesWaitingAndLaterClients) {
  boost::asio::io_context io{1};
  async::Mutex blockchain_lock;
  LockQueue queue(io.get_executor(), blockchain_lock);
  LockRun run;
  auto holder = async::spawn_logged(io.get_executor(), "holder", hold_lock(LockClient(1, queue), "holder", &run));
  io.poll();
  auto high = async::spawn_logged(io.get_executor(), "high", hold_lock(LockClient(0, queue), "high", &run));
  auto low = async::spawn_logged(io.get_executor(), "low", hold_lock(LockClient(1, queue), "low", &run));
  io.poll();
  queue.close();
  auto later = async::spawn_logged(io.get_executor(), "later", hold_lock(LockClient(0, queue), "later", &run));
  io.poll();
  for (const async::TaskHandle* refused : {&high, &low, &later}) {
    ASSERT_TRUE(refused->done()) << refused->name();
    EXPECT_TRUE(refused->cancelled()) << refused->name();  // operation_aborted
  }
  EXPECT_EQ(run.order, std::vector<std::string>{"holder"});
  EXPECT_TRUE(blockchain_lock.locked());
  run.release["holder"].set();
  auto closed = async::spawn_logged(io.get_executor(), "close", queue.await_closed());
  io.run();
  EXPECT_TRUE(holder.done());
  EXPECT_TRUE(closed.done());
  EXPECT_FALSE(blockchain_lock.locked());
}

}  // namespace
}  // namespace morv
