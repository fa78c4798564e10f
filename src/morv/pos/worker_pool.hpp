#pragma once
// A fixed set of threads that runs batches of indexed tasks for the plotter.
// Starting threads is costly on some systems, and the plotter runs many
// small batches. run() is called by one thread at a time.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morv::pos::detail {

class WorkerPool {
 public:
  // `threads` >= 1 counts the calling thread, which works in every batch.
  explicit WorkerPool(unsigned threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

  // Runs task(i) for every i in [0, count) and returns when all have ended;
  // rethrows the first exception a task threw.
  void run(std::size_t count, const std::function<void(std::size_t)>& task);

 private:
  void work();           // takes tasks of the current batch until none is left
  void helper_loop();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0, next_ = 0, running_ = 0;
  std::size_t batch_ = 0;  // counts batches, so that helpers see a new one
  bool stop_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> helpers_;
};

}  // namespace morv::pos::detail
