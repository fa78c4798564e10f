#pragma once
// A semaphore that bounds both the work in progress (active slots) and the
// work allowed to wait for a slot, and refuses the rest at once. Used as a
// scoped lock:
//   auto slot = co_await semaphore.acquire();  // or LimitedSemaphoreFullError
// Loop-only: not thread-safe.

#include <stdexcept>
#include <utility>

#include "morv/async/mutex.hpp"

namespace morv {

class LimitedSemaphoreFullError : public std::runtime_error {
 public:
  LimitedSemaphoreFullError() : std::runtime_error("no waiting slot available") {}
};

class LimitedSemaphore {
 public:
  // Holds an active slot until destroyed; then the slot and the entry are
  // given back.
  class Held {
   public:
    Held() = default;
    Held(LimitedSemaphore* owner, async::Semaphore::Guard slot, int available)
        : owner_(owner), slot_(std::move(slot)), available_(available) {}
    Held(Held&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), slot_(std::move(o.slot_)), available_(o.available_) {}
    Held& operator=(Held&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        slot_ = std::move(o.slot_);
        available_ = o.available_;
      }
      return *this;
    }
    ~Held() { release(); }
    void release() {
      slot_.release();
      if (owner_) ++std::exchange(owner_, nullptr)->available_count_;
    }
    // The number of further callers that could still enter when this one did.
    int available() const { return available_; }

   private:
    LimitedSemaphore* owner_ = nullptr;
    async::Semaphore::Guard slot_;
    int available_ = 0;
  };

  LimitedSemaphore(int active_limit, int waiting_limit)
      : semaphore_(static_cast<std::size_t>(active_limit)), available_count_(active_limit + waiting_limit) {}
  static LimitedSemaphore create(int active_limit, int waiting_limit) {
    return LimitedSemaphore(active_limit, waiting_limit);
  }
  LimitedSemaphore(LimitedSemaphore&&) = delete;

  // Refuses at once with LimitedSemaphoreFullError when active and waiting
  // callers fill every place; else waits for an active slot. A cancelled
  // wait gives its place back and throws `operation_aborted`.
  async::Task<Held> acquire();

  int available_count() const { return available_count_; }

 private:
  async::Semaphore semaphore_;
  int available_count_;
};

}  // namespace morv
