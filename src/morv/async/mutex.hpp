#pragma once
// A FIFO mutex and a FIFO counting semaphore for tasks of one loop. Waiters
// are served strictly in arrival order: a release hands the lock (or the
// unit) straight to the oldest waiter, so a newcomer cannot overtake it.
// A waiting task that is cancelled leaves the line and gets
// `operation_aborted`. Loop-only: not thread-safe.

#include <cstddef>
#include <utility>

#include "morv/async/task.hpp"
#include "morv/async/waiter_list.hpp"

namespace morv::async {

class Mutex {
 public:
  // Holds the mutex until destroyed or `unlock`ed.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(Mutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    Mutex* m_ = nullptr;
  };

  Task<Guard> lock();
  // The guard owns nothing when the mutex is taken or others wait for it.
  Guard try_lock();
  bool locked() const { return locked_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  void unlock();

  bool locked_ = false;
  detail::WaiterList waiters_;
};

class Semaphore {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(Semaphore* s) : s_(s) {}
    Guard(Guard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->release();
    }
    bool owns_unit() const { return s_ != nullptr; }

   private:
    Semaphore* s_ = nullptr;
  };

  explicit Semaphore(std::size_t units) : available_(units) {}

  Task<Guard> acquire();
  // The guard owns nothing when no unit is free or others wait for one.
  Guard try_acquire();
  std::size_t available() const { return available_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  void release();

  std::size_t available_;
  detail::WaiterList waiters_;
};

}  // namespace morv::async
