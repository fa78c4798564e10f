// Costs of the CPU profiler: reading a large slot file, adding it to a call
// graph, naming addresses, and the sampler's overhead on a busy thread.

#include <cmath>
#include <optional>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "morv/diagnostics/call_graph.hpp"
#include "morv/diagnostics/sampler.hpp"
#include "morv/diagnostics/slot_file.hpp"
#include "morv/diagnostics/symbolizer.hpp"

namespace morv::diagnostics {
namespace {

// A busy second of a large program: 2000 distinct stacks 30 deep over 500
// functions with long C++ names.
const CpuSlot& big_slot() {
  static const CpuSlot slot = [] {
    CpuSlot s;
    s.wall_seconds = 1;
    s.cpu_seconds = 1;
    s.period_us = 10000;
    for (int i = 0; i < 500; ++i)
      s.functions.push_back(fmt::format("morv::full_node::Something<std::vector<int>>::function_{}(int, char const*)", i));
    for (std::uint32_t k = 0; k < 2000; ++k) {
      SampledStack st{1 + k % 7, {}};
      for (std::uint32_t d = 0; d < 30; ++d) st.frames.push_back((k * 31 + d * 17) % 500);
      s.stacks.push_back(std::move(st));
    }
    return s;
  }();
  return slot;
}

void BM_DecodeSlot(benchmark::State& state) {
  const std::string text = encode_cpu_slot(big_slot());
  for (auto _ : state) benchmark::DoNotOptimize(decode_cpu_slot(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSlot);

void BM_AddToCallGraph(benchmark::State& state) {
  for (auto _ : state) {
    CallGraph g;
    add_to_call_graph(g, big_slot());
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_AddToCallGraph);

[[gnu::noinline]] double work(int n) {
  double x = 0;
  for (int i = 0; i < n; ++i) x += std::sqrt(static_cast<double>(i));
  return x;
}

// The first name from an object reads its symbol table; later ones are cached.
void BM_SymbolizeFirstAddress(benchmark::State& state) {
  for (auto _ : state) {
    Symbolizer s;
    benchmark::DoNotOptimize(s.name_of(reinterpret_cast<const void*>(&work), false));
  }
}
BENCHMARK(BM_SymbolizeFirstAddress)->Unit(benchmark::kMillisecond);

// Arg 0: no sampler; arg N: sampling every N microseconds of CPU time.
void BM_BusyThreadUnderSampler(benchmark::State& state) {
  std::optional<StackSampler> sampler;
  if (state.range(0) > 0) sampler.emplace(std::chrono::microseconds(state.range(0)));
  std::uint64_t samples = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(work(1'000'000));
    if (sampler) sampler->drain([&](std::span<void* const>) { ++samples; });
  }
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_BusyThreadUnderSampler)->Arg(0)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::diagnostics
