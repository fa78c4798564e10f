#pragma once
// Where validation work runs: a pool of worker threads, or inline in the
// caller when the node is single-threaded. Jobs take and give encoded bytes
// only (they share nothing with the loop), so that they could move into
// worker processes unchanged.
//
// `submit` starts a job at once and returns a handle to await later, so
// that a caller can start several before awaiting any. Loop-only: submit
// and await from the loop the executor belongs to; the jobs themselves run
// on the workers.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "morv/async/event.hpp"
#include "morv/async/task.hpp"
#include "morv/util/hex.hpp"

namespace boost::asio {
class thread_pool;
}

namespace morv {

class ValidationExecutor {
 public:
  using Job = std::function<std::vector<Bytes>()>;

  // A submitted job.
  class Pending {
   public:
    // The job's answer, or what it threw. Throws operation_aborted when the
    // awaiting task is cancelled; the job runs on regardless.
    async::Task<std::vector<Bytes>> get();

   private:
    friend class ValidationExecutor;
    async::Event done_;
    std::optional<std::vector<Bytes>> value_;
    std::exception_ptr error_;
  };

  // `workers` threads; none runs every job inline, at submission.
  ValidationExecutor(async::Executor loop, std::size_t workers);
  // Waits for the running jobs.
  ~ValidationExecutor();
  ValidationExecutor(const ValidationExecutor&) = delete;
  ValidationExecutor& operator=(const ValidationExecutor&) = delete;

  std::size_t workers() const { return workers_; }

  // Throws std::runtime_error "executor shutting down" after shut_down.
  std::shared_ptr<Pending> submit(Job job);
  // Takes no more jobs and waits for the running ones.
  void shut_down();

 private:
  async::Executor loop_;
  std::size_t workers_;
  std::unique_ptr<boost::asio::thread_pool> pool_;  // none when inline
  bool closed_ = false;
};

}  // namespace morv
