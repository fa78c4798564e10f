#pragma once
// Starting tasks on the loop and keeping hold of them.
//
// `spawn_logged` is the only way to start a task that nobody awaits: an
// exception that escapes the task is logged (cancellation excepted) instead of
// being dropped. The returned `TaskHandle` may be kept to cancel the task or
// wait for its end, or thrown away. A `TaskGroup` owns the handles of many
// tasks (the handlers of a connection, the API tasks of a service).
//
// Loop-only: handles and groups are used on the loop the task runs on.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/async/task.hpp"

namespace morv {
class Logger;
}

namespace morv::async {

class TaskHandle {
 public:
  struct State;

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const std::string& name() const;
  bool valid() const { return state_ != nullptr; }
  bool done() const;
  // True when the task ended through cancellation.
  bool cancelled() const;
  // The exception the task ended with (null while running, after success
  // and after cancellation).
  std::exception_ptr exception() const;

  // Asks the task to stop (terminal cancellation); it ends at its next
  // cancellation-aware await. Does nothing once the task is done.
  void cancel() const;
  // Returns once the task has ended, however it ended. Throws
  // `operation_aborted` only when the waiting task itself is cancelled.
  Task<void> wait() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts `task` on `ex`; an escaping exception is logged as "Task {name}
// failed: ..." on the "morv.async" logger.
TaskHandle spawn_logged(const Executor& ex, std::string name, Task<void> task);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels what is still running; the tasks end on their own later.
  ~TaskGroup() { cancel_all(); }

  TaskHandle spawn(const Executor& ex, std::string name, Task<void> task);
  void cancel_all();
  // Returns once every task of the group, including ones added meanwhile,
  // has ended.
  Task<void> wait_all();
  // The tasks still running (finished ones are forgotten).
  std::size_t size();

 private:
  void prune();
  std::vector<TaskHandle> tasks_;
};

// Cancels `task` when there is one. Failures are logged as "Error while
// canceling task.{e} {task}" on `log` (or the "morv.async" logger).
void cancel_task_safe(const std::optional<TaskHandle>& task, const Logger* log = nullptr);

}  // namespace morv::async
