#include "morv/diagnostics/sampler.hpp"

#include <execinfo.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/core.h>

#include "morv/diagnostics/slot_file.hpp"

namespace morv::diagnostics {

// A bounded queue with one sequence number per cell. SampleCell i is free for the
// producer claiming position p when seq == p, holds that sample when
// seq == p + 1, and is free again for p + kSampleRingCells once drained.
struct SampleCell {
  std::atomic<std::uint64_t> seq{0};
  std::uint32_t depth = 0;
  std::array<void*, kMaxStackFrames> pcs{};
};

struct SampleRing {
  SampleRing() {
    for (std::size_t i = 0; i < kSampleRingCells; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
  }
  std::array<SampleCell, kSampleRingCells> cells;
  alignas(64) std::atomic<std::uint64_t> head{0};  // next position to claim (handlers)
  alignas(64) std::uint64_t tail = 0;              // next position to drain (drainer only)
  std::atomic<std::uint64_t> dropped{0};
};

namespace {

// The handler's own frames and the signal trampoline sit above the
// interrupted one; the interrupted address is searched for among this many.
constexpr std::size_t kHandlerFrames = 8;

static_assert((kSampleRingCells & (kSampleRingCells - 1)) == 0, "ring size must be a power of two");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the handler may use no locks");
static_assert(std::atomic<int>::is_always_lock_free, "the handler may use no locks");

std::atomic<SampleRing*> g_ring{nullptr};
// Handlers between their first and last touch of g_ring.
std::atomic<int> g_in_handler{0};

// Start and stop only; never taken by the handler.
std::mutex g_owner_mutex;
bool g_owned = false;
timer_t g_timer;
struct sigaction g_previous_action;

void* interrupted_pc(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

void push(SampleRing& ring, void* const* frames, std::size_t depth) {
  std::uint64_t pos = ring.head.load(std::memory_order_relaxed);
  for (;;) {
    SampleCell& cell = ring.cells[pos & (kSampleRingCells - 1)];
    const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::int64_t>(seq - pos);
    if (diff == 0) {
      if (ring.head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.depth = static_cast<std::uint32_t>(depth);
        for (std::size_t i = 0; i < depth; ++i) cell.pcs[i] = frames[i];
        cell.seq.store(pos + 1, std::memory_order_release);
        return;
      }
    } else if (diff < 0) {  // the drainer has not freed this cell yet
      ring.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    } else {
      pos = ring.head.load(std::memory_order_relaxed);
    }
  }
}

// Async-signal-safe: no allocation, no lock, errno kept.
void on_sigprof(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (SampleRing* ring = g_ring.load()) {
    std::array<void*, kMaxStackFrames + kHandlerFrames> raw;
    const int n = ::backtrace(raw.data(), static_cast<int>(raw.size()));
    void* pc = interrupted_pc(context);
    std::size_t first = raw.size();
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(n, 0)) && i <= kHandlerFrames; ++i) {
      if (raw[i] == pc) {
        first = i;
        break;
      }
    }
    if (first < raw.size()) {
      push(*ring, raw.data() + first, std::min<std::size_t>(n - first, kMaxStackFrames));
    } else if (pc != nullptr) {
      push(*ring, &pc, 1);  // the unwinder did not get through the signal frame
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

[[noreturn]] void unavailable(std::string_view what) {
  throw SamplerUnavailable(fmt::format("cannot start the stack sampler: {}: {}", what, std::strerror(errno)));
}

}  // namespace

StackSampler::StackSampler(std::chrono::microseconds period) : period_(period) {
  if (period.count() <= 0) throw std::invalid_argument("sampling period must be positive");
  std::lock_guard lock(g_owner_mutex);
  if (g_owned) throw SamplerUnavailable("a stack sampler is already running in this process");
  struct sigaction previous;
  if (::sigaction(SIGPROF, nullptr, &previous) != 0) unavailable("sigaction");
  if ((previous.sa_flags & SA_SIGINFO) != 0 ||
      (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN))
    throw SamplerUnavailable("another profiling hook already handles SIGPROF");

  // The first backtrace loads the unwinder (allocation, loader lock): never
  // in the handler.
  std::array<void*, 4> prime;
  ::backtrace(prime.data(), static_cast<int>(prime.size()));

  auto ring = std::make_unique<SampleRing>();
  g_ring.store(ring.get());
  // Undoes what is done so far, keeping the errno of the failed step.
  bool timer_made = false;
  auto fail = [&](std::string_view step) {
    const int e = errno;
    if (timer_made) ::timer_delete(g_timer);
    ::sigaction(SIGPROF, &previous, nullptr);
    g_ring.store(nullptr);
    while (g_in_handler.load() != 0) ::sched_yield();  // a stray SIGPROF may be in the handler
    errno = e;
    unavailable(step);
  };

  struct sigaction action {};
  action.sa_sigaction = on_sigprof;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPROF, &action, nullptr) != 0) fail("sigaction");
  struct sigevent event {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGPROF;
  if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &g_timer) != 0) fail("timer_create");
  timer_made = true;
  struct itimerspec interval {};
  interval.it_interval.tv_sec = static_cast<time_t>(period.count() / 1'000'000);
  interval.it_interval.tv_nsec = static_cast<long>(period.count() % 1'000'000) * 1000;
  interval.it_value = interval.it_interval;
  if (::timer_settime(g_timer, 0, &interval, nullptr) != 0) fail("timer_settime");
  g_previous_action = previous;
  g_owned = true;
  ring_ = ring.release();
}

StackSampler::~StackSampler() {
  std::lock_guard lock(g_owner_mutex);
  ::timer_delete(g_timer);
  // Ignoring SIGPROF discards one already raised and not yet delivered, so
  // restoring the previous action below cannot end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPROF, &ignore, nullptr);
  g_ring.store(nullptr);
  while (g_in_handler.load() != 0) ::sched_yield();
  ::sigaction(SIGPROF, &g_previous_action, nullptr);
  g_owned = false;
  delete ring_;
}

void StackSampler::drain(const std::function<void(std::span<void* const>)>& take) {
  SampleRing& ring = *ring_;
  std::array<void*, kMaxStackFrames> copy;
  for (;;) {
    SampleCell& cell = ring.cells[ring.tail & (kSampleRingCells - 1)];
    if (cell.seq.load(std::memory_order_acquire) != ring.tail + 1) return;
    const std::size_t depth = std::min<std::size_t>(cell.depth, kMaxStackFrames);
    std::copy_n(cell.pcs.begin(), depth, copy.begin());
    cell.seq.store(ring.tail + kSampleRingCells, std::memory_order_release);
    ++ring.tail;
    take(std::span<void* const>(copy.data(), depth));
  }
}

std::uint64_t StackSampler::dropped() const {
  return ring_->dropped.load(std::memory_order_relaxed);
}

}  // namespace morv::diagnostics
