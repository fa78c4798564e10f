#include "morv/vm/reader_program.hpp"

#include <atomic>
#include <unordered_map>

#include "morv/util/hex.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/serialize.hpp"

namespace morv::vm {

namespace {

// The tree hash of the one reader program whose runs the native reading
// stands for.
constexpr const char* kReaderTreeHash = "7ef7ccfa689c7c1ce166a8b77d3079f6868fb6c976e29ce756826ba9980719de";

std::atomic<bool> g_registered{false};
std::atomic<bool> g_enabled{true};

// Most shapes a thread remembers: a block's compressed spends share a few.
constexpr std::size_t kMaxShapes = 256;

}  // namespace

bool register_reader_program(ByteSpan serialized) {
  bool known = false;
  try {
    known = serialized_length(serialized) == serialized.size() &&
            to_hex(tree_hash_from_bytes(serialized)) == kReaderTreeHash;
  } catch (const EvalError&) {
  }
  if (known) g_registered.store(true, std::memory_order_release);
  return known;
}

void set_native_reader(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

bool native_reader_enabled() {
  return g_enabled.load(std::memory_order_relaxed) && g_registered.load(std::memory_order_acquire);
}

namespace detail {

bool reader_shape(ByteSpan b, ReaderShape& out) {
  if (b.empty() || b.size() > kNativeReaderMaxBlob) return false;
  try {
    if (serialized_length(b) != b.size()) return false;
  } catch (const EvalError&) {
    return false;
  }
  // The blob is one canonical value: walk it without checks. Each token is
  // written so that the key reads back unambiguously: a pair byte; a
  // one-byte atom; nil; or an atom's prefix bytes (their count is in the
  // first) and the class of its first byte, which the reader examines.
  out.key.clear();
  out.key.reserve(b.size() / 2);
  out.atoms = 0;
  out.pairs = 0;
  std::size_t pos = 0;
  while (pos < b.size()) {
    const std::uint8_t p = b[pos];
    out.key.push_back(static_cast<char>(p));
    if (p == 0xff) {
      ++out.pairs;
      ++pos;
      continue;
    }
    if (p <= 0x80) {
      if (p != 0x80) ++out.atoms;
      ++pos;
      continue;
    }
    const std::size_t header = p < 0xc0 ? 1 : p < 0xe0 ? 2 : p < 0xf0 ? 3 : 4;
    std::size_t n = header == 1 ? p - 0x80u : p & (0xffu >> (header + 1));
    for (std::size_t i = 1; i < header; ++i) {
      out.key.push_back(static_cast<char>(b[pos + i]));
      n = (n << 8) | b[pos + i];
    }
    const std::uint8_t first = b[pos + header];
    out.key.push_back(static_cast<char>(first == 0 ? 0 : first == 1 ? 1 : first < 0x80 ? 2 : 3));
    ++out.atoms;
    pos += header + n;
  }
  return true;
}

namespace {
std::unordered_map<std::string, ReaderRun>& shapes() {
  thread_local std::unordered_map<std::string, ReaderRun> map;
  return map;
}
}  // namespace

const ReaderRun* measured_reader_run(const std::string& key) {
  const auto& map = shapes();
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

void remember_reader_run(const std::string& key, const ReaderRun& run) {
  auto& map = shapes();
  if (map.size() >= kMaxShapes) map.clear();
  map.emplace(key, run);
}

}  // namespace detail
}  // namespace morv::vm
