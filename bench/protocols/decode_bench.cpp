// Memory and time to decode the worst-shaped payload of every message kind
// whose payload holds a list: the payload fills the one list whose items
// cost the most memory per encoded byte with items of the smallest encoding
// (sparse, second argument 0), everything else as small as it can be; and,
// for comparison, the same list filled with full items, every optional
// present (second argument 1). Counters, per payload byte:
// "peak_memory_per_byte", the most heap in use during the decode, and
// "held_memory_per_byte", what the decoded value holds; "refused" is 1 when
// the decoder refused the payload (its memory budget ran out). Payloads of
// 1 MiB and of the frame limit (50 MiB).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <optional>
#include <string>
#include <vector>

#include "morv/protocols/farmer_protocol.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/protocols/simulator_protocol.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "protocols/worst_payload.hpp"

namespace {

// Heap in use and its high-water mark, counted by the replaced global
// operator new and delete below.
std::atomic<std::size_t> g_heap_in_use{0};
std::atomic<std::size_t> g_heap_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_heap_in_use += malloc_usable_size(p);
  std::size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_heap_in_use -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace morv {
namespace {

using K = ProtocolMessageTypes;
using test::ListSlot;
using test::find_lists;
using test::worst_payload;
template <K Kind>
void BM_DecodeWorstShape(benchmark::State& state) {
  using P = PayloadOfT<Kind>;
  const std::optional<Bytes> payload =
      worst_payload<P>(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  if (!payload) {
    state.SkipWithError("no list");
    return;
  }
  double peak = 0;
  double held = 0;
  bool refused = false;
  for (auto _ : state) {
    const std::size_t before = g_heap_in_use.load();
    g_heap_peak = before;
    try {
      const P decoded = P::from_bytes(*payload);
      held = static_cast<double>(g_heap_in_use.load() - before);
      benchmark::DoNotOptimize(&decoded);
    } catch (const ValueError&) {
      refused = true;
      held = 0;
    }
    peak = static_cast<double>(g_heap_peak.load() - before);
  }
  const auto bytes = static_cast<double>(payload->size());
  state.counters["payload_bytes"] = bytes;
  state.counters["peak_memory_per_byte"] = peak / bytes;
  state.counters["held_memory_per_byte"] = held / bytes;
  state.counters["refused"] = refused ? 1 : 0;
}

// The largest payload a frame can carry: the frame limit less the frame's
// own fields (kind, absent id, length).
constexpr std::int64_t kFramePayloadLimit = static_cast<std::int64_t>(max_message_size) - 6;

// One benchmark per kind whose payload holds a list.
template <K Kind>
void register_kind() {
  using P = PayloadOfT<Kind>;
  P probe = test::SampleMaker(false).make<P>();
  std::vector<ListSlot> slots;
  find_lists(probe, slots, 0);
  if (slots.empty()) return;
  benchmark::RegisterBenchmark(("BM_DecodeWorstShape/" + std::string(message_type_name(Kind))).c_str(),
                               BM_DecodeWorstShape<Kind>)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->ArgsProduct({{std::int64_t{1} << 20, kFramePayloadLimit}, {0, 1}});
}

const bool kRegistered = [] {
#define MORV_MESSAGE_KIND(id, name, Payload, answered_by) register_kind<K::name>();
#include "morv/protocols/protocol_message_types.def"
#undef MORV_MESSAGE_KIND
  return true;
}();

}  // namespace
}  // namespace morv
