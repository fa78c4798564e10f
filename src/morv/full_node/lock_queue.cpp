/*
 * Hands one mutex to queued clients by priority. LockClient::acquire queues a grant and a refuse
 * callback and then waits; run takes the mutex, calls the chosen entry's grant callback and sleeps
 * until release. Closing cancels run and refuses what is still queued.
 */
#include "morv/full_node/lock_queue.hpp"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace morv {

LockQueue::LockQueue(const async::Executor& ex, async::Mutex& inner_lock) : inner_lock_(inner_lock) {
  task_ = async::spawn_logged(ex, "lock queue", run());
}

LockQueue::~LockQueue() { close(); }

void LockQueue::put(int priority, std::function<bool()> af, std::function<void()> refuse) {
  if (closed_) {
    refuse();
    return;
  }
  queue_.push(PrioritizedCallable{priority, next_seq_++, std::move(af), std::move(refuse)});
  not_empty_.set();
}

void LockQueue::release() {
  held_.unlock();
  if (release_event_) release_event_->set();
}

void LockQueue::close() {
  if (closed_) return;
  closed_ = true;
  task_.cancel();
  // The run task takes no entry before it holds the mutex, so every client
  // not yet granted is still queued here.
  while (!queue_.empty()) {
    PrioritizedCallable entry = queue_.top();
    queue_.pop();
    entry.refuse();
  }
}

async::Task<void> LockQueue::await_closed() { co_await task_.wait(); }

async::Task<void> LockQueue::run() {
  for (;;) {
    while (queue_.empty()) {
      // Cleared only while the queue is empty, and the loop tests the queue again after waking.
      not_empty_.clear();
      co_await not_empty_.wait();
    }
    // The mutex first, then the most urgent client of that moment.
    held_ = co_await inner_lock_.lock();
    PrioritizedCallable entry = queue_.top();
    queue_.pop();
    // The local reference keeps this event alive for the wait below, whatever happens to the
    // member.
    auto release_event = std::make_shared<async::Event>();
    release_event_ = release_event;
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
    bool refused = false;
  };
  // Shared with the callbacks, because a queued entry can outlast this coroutine when its wait is
  // cancelled.
  auto wait = std::make_shared<Wait>();
  queue_->put(
      priority_,
      [wait] {
        if (!wait->waiting) return false;
        wait->granted = true;
        wait->ready.set();
        return true;
      },
      [wait] {
        wait->refused = true;
        wait->ready.set();
      });
  std::exception_ptr error;
  try {
    co_await wait->ready.wait();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // A later grant attempt now returns false and run moves on. If the grant came first, no Held
    // exists to give the mutex back, so it is released here.
    wait->waiting = false;
    if (wait->granted) queue_->release();
    std::rethrow_exception(error);
  }
  // A refusal by close reaches the caller as an ordinary cancellation.
  if (wait->refused) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return Held(queue_);
}

}  // namespace morv
