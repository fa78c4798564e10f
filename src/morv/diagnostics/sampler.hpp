#pragma once
// The stack sampler: while one exists, every `period` of the process's CPU
// time a SIGPROF handler records the call stack of the thread it interrupted
// into a preallocated lock-free ring, from which drain() takes them.
// Mechanism and limits: docs/diagnostics.md ("How stacks are sampled").
//
// One sampler per process: constructing a second one, or one while SIGPROF
// already has a handler, throws SamplerUnavailable. drain() is for one
// thread at a time (the profiler's writer); the handler may run on any
// thread concurrently with it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>

namespace morv::diagnostics {

class SamplerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 100 samples a CPU second rank the hot functions of one slot at well under
// 1 % overhead.
inline constexpr std::chrono::microseconds kDefaultSamplingPeriod{10'000};
// Cells of the ring: a writer draining every 100 ms keeps up with 400
// busy threads at the default period.
inline constexpr std::size_t kSampleRingCells = 4096;

struct SampleRing;

class StackSampler {
 public:
  explicit StackSampler(std::chrono::microseconds period = kDefaultSamplingPeriod);
  ~StackSampler();  // stops the timer; no handler runs on the ring after this
  StackSampler(const StackSampler&) = delete;
  StackSampler& operator=(const StackSampler&) = delete;

  // Calls `take` for each sample recorded since the last drain, oldest
  // first: the interrupted instruction's address, then the return addresses
  // of its callers, outermost last.
  void drain(const std::function<void(std::span<void* const>)>& take);

  // Samples lost so far because the ring was full.
  std::uint64_t dropped() const;
  std::chrono::microseconds period() const { return period_; }

 private:
  std::chrono::microseconds period_;
  SampleRing* ring_ = nullptr;  // owned; shared with the handler
};

}  // namespace morv::diagnostics
