#pragma once
// Which task is running, for diagnostics that account per task.
//
// While identities are switched on (by the task timing recorder), every task
// started through `spawn_logged` or on an executor made by `identify_task`
// runs under an identity of its own: a number unique in the process and the
// task's name. The identity travels with the task's executor: each piece of
// the task that the loop runs (its start and every resumption) runs with the
// identity as the thread's current one. Children that a task starts on its
// own executor (those of `with_timeout`) run under the task's identity. No
// address takes part, so memory that the allocator hands out again (a
// coroutine frame, a cancellation state swapped by a task) can never make
// one task pass for another.
//
// Off, nothing changes: tasks keep the executor they were given.

#include <cstdint>
#include <string>

#include "morv/async/task.hpp"

namespace morv::async {

struct TaskIdentity {
  std::uint64_t id = 0;
  std::string name;
};

// Tasks started from now on get identities (or, off, no longer do).
void set_task_identities(bool on);

// The identity of the task running on this thread; null outside identified
// tasks. Valid while the running piece of that task runs.
const TaskIdentity* current_task();

// `ex` running its work as a new task called `name` while identities are
// on (an identity that `ex` carries is replaced); `ex` itself otherwise.
Executor identify_task(const Executor& ex, std::string name);

}  // namespace morv::async
