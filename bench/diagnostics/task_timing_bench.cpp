// Cost of a timed scope on an awaited coroutine: without a scope, with one
// while the recorder is off (what every run of the node pays), and with one
// while recording.

#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include "morv/async/spawn.hpp"
#include "morv/diagnostics/task_timing.hpp"

namespace morv::diagnostics {
namespace {

constexpr int kCalls = 1000;

async::Task<void> plain_callee() { co_return; }

async::Task<void> timed_callee() {
  MORV_TIMED_SCOPE();
  co_return;
}

async::Task<void> call_plain(int n) {
  for (int i = 0; i < n; ++i) co_await plain_callee();
}

async::Task<void> call_timed(int n) {
  for (int i = 0; i < n; ++i) co_await timed_callee();
}

enum Mode : int { kNoScope = 0, kScopeOff = 1, kScopeRecording = 2 };

// Per iteration: one task awaiting kCalls coroutines.
void BM_AwaitedCoroutine(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / fmt::format("bench-task-timing-{}", ::getpid());
  if (mode == kScopeRecording) TaskTimingRecorder::start();
  boost::asio::io_context io{1};
  for (auto _ : state) {
    async::spawn_logged(io.get_executor(), "bench", mode == kNoScope ? call_plain(kCalls) : call_timed(kCalls));
    io.restart();
    io.run();
  }
  if (mode == kScopeRecording) {
    TaskTimingRecorder::stop(out);
    std::filesystem::remove_all(out);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_AwaitedCoroutine)->ArgName("mode")->Arg(kNoScope)->Arg(kScopeOff)->Arg(kScopeRecording);

}  // namespace
}  // namespace morv::diagnostics
