#pragma once
// SharedResult<T>: one result that any number of tasks wait for, filled once
// by whoever produces it. The producer should hold a Filler: when it ends
// without setting a value (a failure, a cancellation), the waiters are
// released with nothing rather than left waiting.
//
// Loop-only: not thread-safe. Owned through shared_ptr by the producer and
// the waiters.

#include <memory>
#include <optional>
#include <utility>

#include "morv/async/event.hpp"
#include "morv/async/task.hpp"

namespace morv::wallet {

template <class T>
class SharedResult {
 public:
  // The value, waiting until it is set; nothing when the producer gave up.
  async::Task<std::optional<T>> wait() {
    co_await done_.wait();
    co_return value_;
  }
  void set(std::optional<T> value) {
    if (done_.is_set()) return;
    value_ = std::move(value);
    done_.set();
  }
  bool done() const { return done_.is_set(); }
  const std::optional<T>& value() const { return value_; }

  // Sets nothing on destruction unless a value was set first.
  class Filler {
   public:
    explicit Filler(std::shared_ptr<SharedResult> result) : result_(std::move(result)) {}
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;
    ~Filler() {
      if (result_) result_->set(std::nullopt);
    }

   private:
    std::shared_ptr<SharedResult> result_;
  };

 private:
  async::Event done_;
  std::optional<T> value_;
};

}  // namespace morv::wallet
