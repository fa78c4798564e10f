/*
 * Starts coroutines on an executor and keeps a shared record of each one's outcome. The completion
 * handler fills in the record and then sets its event, which waiting handles await; cancellation
 * travels the other way, through the record's signal. A group stores handles and drops finished
 * ones whenever it spawns, counts or waits.
 */
#include "morv/async/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "morv/async/event.hpp"
#include "morv/async/task_identity.hpp"
#include "morv/util/log.hpp"

namespace morv::async {

// Shared by the handles and the completion handler, so the signal and the event outlive a handle
// that is thrown away while the task runs.
struct TaskHandle::State {
  std::string name;
  asio::cancellation_signal signal;
  Event finished;
  bool done = false;
  bool cancelled = false;
  std::exception_ptr error;
};

namespace {

const Logger& async_log() {
  static const Logger log("morv.async");
  return log;
}

}  // namespace

// Needs a valid handle, unlike the queries below, which treat an empty one as not done and without
// error.
const std::string& TaskHandle::name() const { return state_->name; }
bool TaskHandle::done() const { return state_ && state_->done; }
bool TaskHandle::cancelled() const { return state_ && state_->cancelled; }
std::exception_ptr TaskHandle::exception() const { return state_ ? state_->error : nullptr; }

void TaskHandle::cancel() const {
  if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

Task<void> TaskHandle::wait() const {
  if (!state_) co_return;
  // Keep the state alive while waiting, even if the handle goes away.
  auto state = state_;
  co_await state->finished.wait();
}

TaskHandle spawn_logged(const Executor& ex, std::string name, Task<void> task) {
  auto state = std::make_shared<TaskHandle::State>();
  state->name = std::move(name);
  // While tasks are being told apart (task timing), the task runs under an
  // identity carrying its name.
  asio::co_spawn(identify_task(ex, state->name), std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr e) {
                                                // The outcome is complete before `finished` is set,
                                                // so a woken waiter can read it straight away.
                                                state->done = true;
                                                // Cancellation is recorded as a flag only: it is not
                                                // logged, and `error` stays null.
                                                if (e && is_cancellation(e)) {
                                                  state->cancelled = true;
                                                } else if (e) {
                                                  state->error = e;
                                                  async_log().error("Task {} failed: {}",
                                                                    state->name, describe_exception(e));
                                                }
                                                state->finished.set();
                                              }));
  return TaskHandle(std::move(state));
}

TaskHandle TaskGroup::spawn(const Executor& ex, std::string name, Task<void> task) {
  // Dropping finished handles here keeps a long-lived group from growing with every task it ever
  // ran.
  prune();
  TaskHandle h = spawn_logged(ex, std::move(name), std::move(task));
  tasks_.push_back(h);
  return h;
}

void TaskGroup::cancel_all() {
  // Copy first: a cancelled task may finish synchronously and touch the group.
  auto tasks = tasks_;
  for (const auto& t : tasks) t.cancel();
}

Task<void> TaskGroup::wait_all() {
  for (;;) {
    prune();
    if (tasks_.empty()) co_return;
    // A copy, because `tasks_` may change while this task is suspended. Each round waits for one
    // task and looks again, which is how tasks added meanwhile are included.
    TaskHandle next = tasks_.front();
    co_await next.wait();
  }
}

std::size_t TaskGroup::size() {
  prune();
  return tasks_.size();
}

void TaskGroup::prune() {
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
}

void cancel_task_safe(const std::optional<TaskHandle>& task, const Logger* log) {
  if (!task) return;
  try {
    task->cancel();
  } catch (const std::exception& e) {
    (log ? *log : async_log()).error("Error while canceling task.{} {}", e.what(), task->name());
  }
}

}  // namespace morv::async
