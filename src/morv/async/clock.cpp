/*
 * Reads the system clock as fractional seconds since its epoch and the steady clock for intervals,
 * through one stateless object that every caller shares.
 */
#include "morv/async/clock.hpp"

namespace morv::async {

namespace {
class SystemClock final : public Clock {
 public:
  double unix_now() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace morv::async
