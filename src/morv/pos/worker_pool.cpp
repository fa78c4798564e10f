/*
 * Runs batches on the calling thread plus helpers that sleep between them. run() publishes a batch
 * under the mutex and wakes the helpers; all then claim indexes from next_ until it reaches
 * count_.
 */
#include "morv/pos/worker_pool.hpp"

namespace morv::pos::detail {

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) helpers_.emplace_back([this] { helper_loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    error_ = nullptr;
    ++batch_;
  }
  wake_.notify_all();
  work();
  std::unique_lock lock(mutex_);
  // Waiting for running_ to drop to 0 keeps the caller's task alive while helpers still call it
  // through task_.
  done_.wait(lock, [this] { return next_ >= count_ && running_ == 0; });
  task_ = nullptr;
  if (error_) std::rethrow_exception(error_);
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (next_ < count_) {
    const std::size_t i = next_++;
    ++running_;
    lock.unlock();
    try {
      (*task_)(i);
    } catch (...) {
      std::lock_guard error_lock(mutex_);
      if (!error_) error_ = std::current_exception();
      next_ = count_;  // skip the rest of the batch
    }
    lock.lock();
    --running_;
  }
  if (running_ == 0) done_.notify_all();
}

void WorkerPool::helper_loop() {
  std::size_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || batch_ != seen; });
      if (stop_) return;
      // A helper that slept through several batches takes the latest number, then finds either
      // open indexes or none.
      seen = batch_;
    }
    work();
  }
}

}  // namespace morv::pos::detail
