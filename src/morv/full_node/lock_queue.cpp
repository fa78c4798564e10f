#include "morv/full_node/lock_queue.hpp"

#include <exception>

namespace morv {

LockQueue::LockQueue(const async::Executor& ex, async::Mutex& inner_lock) : inner_lock_(inner_lock) {
  task_ = async::spawn_logged(ex, "lock queue", run());
}

LockQueue::~LockQueue() { close(); }

void LockQueue::put(int priority, std::function<bool()> af) {
  queue_.push(PrioritizedCallable{priority, next_seq_++, std::move(af)});
  not_empty_.set();
}

void LockQueue::release() {
  held_.unlock();
  if (release_event_) release_event_->set();
}

void LockQueue::close() { task_.cancel(); }

async::Task<void> LockQueue::await_closed() { co_await task_.wait(); }

async::Task<void> LockQueue::run() {
  for (;;) {
    while (queue_.empty()) {
      not_empty_.clear();
      co_await not_empty_.wait();
    }
    PrioritizedCallable entry = queue_.top();
    queue_.pop();
    auto release_event = std::make_shared<async::Event>();
    release_event_ = release_event;
    held_ = co_await inner_lock_.lock();
    if (!entry.af()) {
      release();  // the client gave up while it waited
      continue;
    }
    co_await release_event->wait();
  }
}

async::Task<LockClient::Held> LockClient::acquire() {
  struct Wait {
    async::Event ready;
    bool waiting = true;
    bool granted = false;
  };
  auto wait = std::make_shared<Wait>();
  queue_->put(priority_, [wait] {
    if (!wait->waiting) return false;
    wait->granted = true;
    wait->ready.set();
    return true;
  });
  std::exception_ptr error;
  try {
    co_await wait->ready.wait();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    wait->waiting = false;
    if (wait->granted) queue_->release();
    std::rethrow_exception(error);
  }
  co_return Held(queue_);
}

}  // namespace morv
