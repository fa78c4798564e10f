#pragma once
// Prioritised access to one mutex, the full node's blockchain lock. Clients
// queue with a priority (lower goes first; equal priorities in arrival
// order) and the queue's run task hands the mutex to the most urgent client
// whenever it is free, so a low-priority client waits while any
// high-priority client is queued. The mutex changes hands only through the
// run task, one holder at a time; the holder releases it from its own task.
//
// A client cancelled while it waits leaves no trace: when its turn comes
// and nobody waits on it, the run task releases the mutex at once and goes
// on. Once the queue is closed, waiting clients and new ones fail with
// `operation_aborted` instead of waiting for a turn that never comes (a
// node shutting down must not keep a request handler waiting forever).
// Loop-only: not thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

#include "morv/async/event.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/spawn.hpp"

namespace morv {

// A queued wake-up: `af` wakes the waiting client and answers whether one
// still waits; `refuse` wakes it with the news that the queue closed.
// Ordered by priority, then by arrival.
struct PrioritizedCallable {
  int priority;
  std::uint64_t seq;
  std::function<bool()> af;
  std::function<void()> refuse;
};

class LockQueue {
 public:
  // Starts the run task on `ex`. `inner_lock` must outlive the queue. The
  // owner closes the queue and awaits `await_closed` before destroying it.
  LockQueue(const async::Executor& ex, async::Mutex& inner_lock);
  LockQueue(const LockQueue&) = delete;
  LockQueue& operator=(const LockQueue&) = delete;
  ~LockQueue();

  // On a closed queue `refuse` runs at once.
  void put(int priority, std::function<bool()> af, std::function<void()> refuse);
  // Frees the mutex held for the current client and lets the run task go on.
  void release();
  // Cancels the run task and refuses every waiting client; a client holding
  // the mutex keeps it until it releases.
  void close();
  bool closed() const { return closed_; }
  async::Task<void> await_closed();

 private:
  struct Later {
    bool operator()(const PrioritizedCallable& a, const PrioritizedCallable& b) const {
      return a.priority != b.priority ? a.priority > b.priority : a.seq > b.seq;
    }
  };

  async::Task<void> run();

  async::Mutex& inner_lock_;
  std::priority_queue<PrioritizedCallable, std::vector<PrioritizedCallable>, Later> queue_;
  std::uint64_t next_seq_ = 0;
  bool closed_ = false;
  async::Event not_empty_;
  std::shared_ptr<async::Event> release_event_;
  async::Mutex::Guard held_;
  async::TaskHandle task_;
};

// One priority's way into a LockQueue (the full node has two: 0 for block
// work, 1 for mempool admission). Used as a scoped lock:
//   auto held = co_await client.acquire();
// waits for its turn; destroying `held` (normally, by an error or by
// cancellation of the body) releases.
class LockClient {
 public:
  class Held {
   public:
    Held() = default;
    explicit Held(LockQueue* queue) : queue_(queue) {}
    Held(Held&& o) noexcept : queue_(std::exchange(o.queue_, nullptr)) {}
    Held& operator=(Held&& o) noexcept {
      if (this != &o) {
        release();
        queue_ = std::exchange(o.queue_, nullptr);
      }
      return *this;
    }
    ~Held() { release(); }
    void release() {
      if (queue_) std::exchange(queue_, nullptr)->release();
    }
    bool owns_lock() const { return queue_ != nullptr; }

   private:
    LockQueue* queue_ = nullptr;
  };

  LockClient(int priority, LockQueue& queue) : priority_(priority), queue_(&queue) {}

  // Throws `operation_aborted` when the waiting task is cancelled first or
  // the queue is closed.
  async::Task<Held> acquire();

 private:
  int priority_;
  LockQueue* queue_;
};

}  // namespace morv
