#pragma once
// An unbounded FIFO between tasks of one loop. `pop` waits for an item;
// after `close` nothing more goes in and `pop` returns nothing (items still
// queued are dropped). Loop-only: not thread-safe.

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "morv/async/task.hpp"
#include "morv/async/waiter_list.hpp"

namespace morv::async {

template <class T>
class Queue {
 public:
  // False (and the item dropped) when the queue is closed.
  bool push(T item) {
    if (closed_) return false;
    items_.push_back(std::move(item));
    waiters_.wake_one();
    return true;
  }

  // The oldest item, waiting for one; nothing once the queue is closed.
  // Throws `operation_aborted` when the waiting task is cancelled.
  Task<std::optional<T>> pop() {
    for (;;) {
      if (closed_) co_return std::nullopt;
      if (!items_.empty()) co_return take();
      bool woken = co_await waiters_.wait();
      if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  std::optional<T> try_pop() {
    if (closed_ || items_.empty()) return std::nullopt;
    return take();
  }

  void close() {
    closed_ = true;
    items_.clear();
    waiters_.wake_all();
  }

  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::optional<T> take() {
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    // A woken waiter may have found the queue already emptied by someone who
    // did not wait; pass the turn on while items remain.
    if (!items_.empty()) waiters_.wake_one();
    return item;
  }

  std::deque<T> items_;
  detail::WaiterList waiters_;
  bool closed_ = false;
};

}  // namespace morv::async
