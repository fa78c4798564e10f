// The transaction queue: local entries first, peers round-robin, the
// per-connection bound, and wallet connections taking turns with relayed
// transactions.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/async/spawn.hpp"

#include "morv/full_node/tx_queue.hpp"

namespace morv {
namespace {

// Repeats one byte 32 times, so that pop_into can get the number back from the first byte.
bytes32 id(std::uint8_t b) { return bytes32(Bytes(32, b)); }

// Tests tell entries apart by the spend name alone; the bundle stays empty.
TransactionQueueEntry entry(std::uint8_t name) {
  return TransactionQueueEntry{SpendBundle{}, std::nullopt, id(name), nullptr, false};
}

// Suspends in pop() while the queue is empty. It works through pointers, so the queue and the
// vector must outlive the task.
async::Task<void> pop_into(TransactionQueue* q, std::vector<int>* out, int n) {
  for (int i = 0; i < n; ++i) {
    TransactionQueueEntry e = co_await q->pop();
    out->push_back(e.spend_name.span()[0]);
  }
}

std::vector<int> pop_all(TransactionQueue& q) {
  boost::asio::io_context io{1};
  std::vector<int> out;
  // Taken before the first pop, so each pop finds an entry waiting and the task can finish within
  // run().
  const int n = static_cast<int>(q.size());
  auto t = async::spawn_logged(io.get_executor(), "pop", pop_into(&q, &out, n));
  io.run();
  return out;
}

// An empty peer marks a local entry; high puts a connection's entry on the high-priority side.
struct Put {
  std::uint8_t name;
  std::optional<std::uint8_t> peer;
  bool high = false;
};

TEST(TransactionQueue, PopOrder) {
  struct Case {
    std::string name;
    std::vector<Put> puts;
    std::vector<int> order;
  };
  // In the second case peers 1 and 3 run out after one entry each, so 11, 21, 31 is a full round
  // and peer 2 then supplies 22 and 23. When both sides hold entries, the high-priority one goes
  // first.
  const Case cases[] = {
      {"local entry first, then the peers alternate",
       {{11, 1}, {12, 1}, {13, 1}, {21, 2}, {22, 2}, {23, 2}, {90, std::nullopt}},
       {90, 11, 21, 12, 22, 13, 23}},
      {"a peer with more entries keeps its turn alone at the end",
       {{11, 1}, {21, 2}, {22, 2}, {23, 2}, {31, 3}},
       {11, 21, 31, 22, 23}},
      {"local entries in arrival order ahead of everything",
       {{11, 1}, {90, std::nullopt}, {91, std::nullopt}, {50, 5, true}},
       {90, 91, 50, 11}},
      {"wallet connections and relayed peers take turns",
       {{11, 1}, {12, 1}, {13, 1}, {51, 5, true}, {52, 5, true}, {53, 5, true}},
       {51, 11, 52, 12, 53, 13}},
      {"wallet connections round-robin among themselves",
       {{51, 5, true}, {52, 5, true}, {61, 6, true}},
       {51, 61, 52}},
  };
  for (const Case& c : cases) {
    // A new queue for each case keeps the turn reached in one from shifting the order in the next.
    TransactionQueue q(1000, Logger("test.tx_queue"));
    for (const Put& p : c.puts) {
      q.put(entry(p.name), p.peer ? std::optional<bytes32>(id(*p.peer)) : std::nullopt, p.high);
    }
    EXPECT_EQ(pop_all(q), c.order) << c.name;
  }
}

TEST(TransactionQueue, DroppedPeerRejoinsAtTheEnd) {
  TransactionQueue q(1000, Logger("test.tx_queue"));
  boost::asio::io_context io{1};
  std::vector<int> out;
  q.put(entry(11), id(1));
  q.put(entry(21), id(2));
  q.put(entry(22), id(2));
  auto first = async::spawn_logged(io.get_executor(), "pop", pop_into(&q, &out, 2));
  io.run();
  // run() leaves the context stopped once its work is done, and it would return at once without
  // this restart.
  io.restart();
  // Peer 1 was emptied and dropped at the wrap-around; it comes back after 3.
  q.put(entry(31), id(3));
  q.put(entry(12), id(1));
  auto rest = async::spawn_logged(io.get_executor(), "pop", pop_into(&q, &out, 3));
  io.run();
  // Peer 2 still holds 22, peer 3 joined next and peer 1 last. Had peer 1 kept its old place, 12
  // would come before 31.
  EXPECT_EQ(out, (std::vector<int>{11, 21, 22, 31, 12}));
}

TEST(TransactionQueue, EachConnectionHoldsAtMostTheLimit) {
  TransactionQueue q(1000, Logger("test.tx_queue"));
  // All entries share one name, so the bound counts entries and not distinct transactions.
  for (int i = 0; i < 1000; ++i) q.put(entry(1), id(1));
  try {
    q.put(entry(1), id(1));
    FAIL() << "the 1001st entry was queued";
  } catch (const TransactionQueueFull& e) {
    EXPECT_EQ(std::string(e.what()), "Transaction queue full for peer " + id(1).to_string());
  }
  // Other peers, the same connection's high-priority side and local
  // entries are still taken.
  q.put(entry(2), id(2));
  for (int i = 0; i < 1000; ++i) q.put(entry(3), id(1), true);
  EXPECT_THROW(q.put(entry(3), id(1), true), TransactionQueueFull);
  q.put(entry(4), std::nullopt);
  // 1000 normal and 1000 high-priority entries of peer 1, one of peer 2 and one local; the two
  // refused puts added nothing.
  EXPECT_EQ(q.size(), 2002u);
}

TEST(TransactionQueue, PopWaitsForAnEntryAndCanBeCancelled) {
  TransactionQueue q(10, Logger("test.tx_queue"));
  boost::asio::io_context io{1};
  std::vector<int> out;
  auto waiting = async::spawn_logged(io.get_executor(), "pop", pop_into(&q, &out, 1));
  // poll() runs what is ready and returns, which leaves the pop suspended on the empty queue.
  io.poll();
  EXPECT_FALSE(waiting.done());
  q.put(entry(7), id(1));
  io.poll();
  EXPECT_EQ(out, std::vector<int>{7});
  io.restart();  // the loop ran out of work
  auto cancelled = async::spawn_logged(io.get_executor(), "pop", pop_into(&q, &out, 1));
  io.poll();
  // The loop has to turn once more after the request, so that the suspended pop can unwind before
  // its state is checked.
  cancelled.cancel();
  io.poll();
  EXPECT_TRUE(cancelled.done());
  EXPECT_TRUE(cancelled.cancelled());
  // Cancellation shows through cancelled() and is not reported as an exception.
  EXPECT_EQ(cancelled.exception(), nullptr);
}

}  // namespace
}  // namespace morv
