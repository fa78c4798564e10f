/*
 * Counts a caller's place before it waits for a slot; Held gives the place back, or acquire does
 * if the wait fails.
 */
#include "morv/full_node/limited_semaphore.hpp"

#include <exception>

namespace morv {

async::Task<LimitedSemaphore::Held> LimitedSemaphore::acquire() {
  if (available_count_ < 1) throw LimitedSemaphoreFullError();
  // With limits 2 and 3, the first caller gets 4.
  const int available = --available_count_;
  std::exception_ptr error;
  async::Semaphore::Guard slot;
  try {
    slot = co_await semaphore_.acquire();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    ++available_count_;
    std::rethrow_exception(error);
  }
  co_return Held(this, std::move(slot), available);
}

}  // namespace morv
