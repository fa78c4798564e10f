#include "morv/async/task_identity.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace morv::async {

namespace {

std::atomic<bool> g_identities{false};
std::atomic<std::uint64_t> g_next_id{1};
thread_local const TaskIdentity* t_current = nullptr;

// The thread's current task for the life of one piece of work; the one
// before comes back after (work may run nested, when a task dispatches to
// another on the same thread).
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(const TaskIdentity* task) : before_(std::exchange(t_current, task)) {}
  ~CurrentTaskScope() { t_current = before_; }
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  const TaskIdentity* before_;
};

// An executor that runs everything it is given through `inner`, as the
// task `task`. Properties are those of `inner`; requiring or preferring one
// keeps the identity.
class TaskExecutor {
 public:
  TaskExecutor(Executor inner, std::shared_ptr<const TaskIdentity> task) noexcept
      : inner_(std::move(inner)), task_(std::move(task)) {}

  const Executor& inner() const noexcept { return inner_; }

  template <class F>
  void execute(F f) const {
    inner_.execute(Run<F>{task_, std::move(f)});
  }

  template <class Property>
    requires asio::can_query<const Executor&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }

  template <class Property>
    requires asio::can_require<const Executor&, const Property&>::value
  TaskExecutor require(const Property& p) const {
    return TaskExecutor(asio::require(inner_, p), task_);
  }

  template <class Property>
    requires asio::can_prefer<const Executor&, const Property&>::value
  TaskExecutor prefer(const Property& p) const {
    return TaskExecutor(asio::prefer(inner_, p), task_);
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.task_ == b.task_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Run {
    std::shared_ptr<const TaskIdentity> task;
    F f;
    void operator()() {
      const CurrentTaskScope current(task.get());
      f();
    }
  };

  Executor inner_;
  std::shared_ptr<const TaskIdentity> task_;
};

}  // namespace

void set_task_identities(bool on) { g_identities.store(on, std::memory_order_release); }

const TaskIdentity* current_task() { return t_current; }

Executor identify_task(const Executor& ex, std::string name) {
  if (!g_identities.load(std::memory_order_acquire)) return ex;
  const auto* tagged = ex.target<TaskExecutor>();
  auto task = std::make_shared<const TaskIdentity>(
      TaskIdentity{g_next_id.fetch_add(1, std::memory_order_relaxed), std::move(name)});
  return Executor(TaskExecutor(tagged ? tagged->inner() : ex, std::move(task)));
}

}  // namespace morv::async
