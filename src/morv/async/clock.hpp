#pragma once
// The time source every time-based rule reads, so that tests can set the
// time. Code takes a `const Clock&` and production passes `system_clock()`.

#include <chrono>

namespace morv::async {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Unix time in seconds.
  virtual double unix_now() const = 0;
  // Monotonic time for intervals and deadlines.
  virtual SteadyTime steady_now() const = 0;
};

// The operating system's clocks. Thread-safe.
const Clock& system_clock();

// A clock that moves only when told to. Not thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(double unix_start = 0.0) : unix_(unix_start) {}
  double unix_now() const override { return unix_; }
  SteadyTime steady_now() const override { return steady_; }
  // Moves both clocks forward by `seconds`.
  void advance(double seconds) {
    unix_ += seconds;
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
  void set_unix(double unix_seconds) { unix_ = unix_seconds; }

 private:
  double unix_;
  SteadyTime steady_{};
};

}  // namespace morv::async
