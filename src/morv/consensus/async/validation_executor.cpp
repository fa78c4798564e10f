/*
 * Runs jobs on a thread pool, or at once in submit when there are no workers, and gives both the
 * same handle. A job's value or exception is written to the handle before its event is set, and
 * get waits for that event before reading either. With a pool, the write is posted back to the
 * loop, so the handle needs no lock.
 */
#include "morv/consensus/async/validation_executor.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace morv {

async::Task<std::vector<Bytes>> ValidationExecutor::Pending::get() {
  co_await done_.wait();
  if (error_) std::rethrow_exception(error_);
  co_return *value_;
}

ValidationExecutor::ValidationExecutor(async::Executor loop, std::size_t workers)
    : loop_(std::move(loop)), workers_(workers) {
  if (workers_ > 0) pool_ = std::make_unique<boost::asio::thread_pool>(workers_);
}

ValidationExecutor::~ValidationExecutor() { shut_down(); }

std::shared_ptr<ValidationExecutor::Pending> ValidationExecutor::submit(Job job) {
  if (closed_) throw std::runtime_error("executor shutting down");
  auto pending = std::make_shared<Pending>();
  if (!pool_) {
    try {
      pending->value_ = job();
    } catch (...) {
      pending->error_ = std::current_exception();
    }
    pending->done_.set();
    return pending;
  }
  // The work guard keeps the loop from running out of work and stopping while a job has yet to
  // post its answer.
  boost::asio::post(*pool_, [pending, job = std::move(job), loop = loop_,
                             guard = boost::asio::make_work_guard(loop_)]() mutable {
    std::optional<std::vector<Bytes>> value;
    std::exception_ptr error;
    try {
      value = job();
    } catch (...) {
      error = std::current_exception();
    }
    // The handle is the loop's: hand the answer over there.
    boost::asio::post(loop, [pending, value = std::move(value), error]() mutable {
      pending->value_ = std::move(value);
      pending->error_ = error;
      pending->done_.set();
    });
  });
  return pending;
}

// Closing comes first so that no job can join the queue during the wait. Answers the jobs posted
// may still be waiting on the loop when this returns.
void ValidationExecutor::shut_down() {
  closed_ = true;
  if (pool_) pool_->join();
}

}  // namespace morv
