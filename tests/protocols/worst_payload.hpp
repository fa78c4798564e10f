#pragma once
// Worst-shaped payloads: for a record type, the encoding of about a given
// size that makes its decoded value take the most memory. The one list whose
// items take the most memory per encoded byte is filled with items of the
// smallest encoding; everything else is as small as it can be. The same list
// can be filled with full items instead (every optional present), the shape
// of real payloads. Also memory_of, the heap a decoded value holds. For the
// tests and benchmarks of decoding under a memory budget.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "morv/util/streamable.hpp"
#include "protocols/sample_values.hpp"

namespace morv::test {

// Lists nested deeper than this are not searched.
constexpr int kMaxDepth = 6;

// Every list reachable in a value, found by find_lists (which makes absent
// optionals present and gives empty lists one item on the way down): the
// in-memory size of an item per byte of its smallest encoding, and a way to
// fill the list with n sparse or full items, which returns the encoded size
// of one.
struct ListSlot {
  double memory_per_byte;
  std::function<std::size_t(std::size_t items, bool full)> fill;
};

template <class T>
void find_lists(T& v, std::vector<ListSlot>& out, int depth);

template <class T>
void find_lists_in(T&, std::vector<ListSlot>&, int) {}

template <class T>
void find_lists_in(std::optional<T>& v, std::vector<ListSlot>& out, int depth) {
  if (!v) v.emplace(test::SampleMaker(false).make<T>());
  find_lists(*v, out, depth + 1);
}

template <class... Ts>
void find_lists_in(std::tuple<Ts...>& v, std::vector<ListSlot>& out, int depth) {
  std::apply([&](Ts&... items) { (find_lists(items, out, depth + 1), ...); }, v);
}

// Variable bytes are a leaf, not a list.
void find_lists_in(Bytes&, std::vector<ListSlot>&, int) {}

template <class T>
void find_lists_in(std::vector<T>& v, std::vector<ListSlot>& out, int depth) {
  const T item = test::SampleMaker(false).make<T>();
  out.push_back({static_cast<double>(sizeof(T)) / static_cast<double>(to_bytes(item).size()),
                 [&v, item](std::size_t n, bool full) {
                   const T filler = full ? test::SampleMaker(true).make<T>() : item;
                   v.assign(n, filler);
                   return to_bytes(filler).size();
                 }});
  // Lists inside the items: one item, its lists searched in turn.
  if (v.empty()) v.push_back(item);
  find_lists(v.front(), out, depth + 1);
}

template <Streamable T>
void find_lists_in(T& v, std::vector<ListSlot>& out, int depth) {
  std::apply([&](auto... f) { (find_lists(v.*(f.member), out, depth + 1), ...); }, T::streamable_fields());
}

template <class T>
void find_lists(T& v, std::vector<ListSlot>& out, int depth) {
  if (depth <= kMaxDepth) find_lists_in(v, out, depth);
}

// The worst-shaped payload of P of about `size` bytes, its costliest list
// filled with sparse items or with `full` ones; none when P holds no list.
// Built as bytes, not as a value: the value would take the memory the
// benchmark measures.
template <class P>
std::optional<Bytes> worst_payload(std::size_t size, bool full = false) {
  std::size_t worst = 0;
  {
    P probe = test::SampleMaker(false).make<P>();
    std::vector<ListSlot> slots;
    find_lists(probe, slots, 0);
    if (slots.empty()) return std::nullopt;
    for (std::size_t i = 1; i < slots.size(); ++i) {
      if (slots[i].memory_per_byte > slots[worst].memory_per_byte) worst = i;
    }
  }
  // The value with that list empty and with one item: they differ in the
  // last byte of the list's count, and then by the item's bytes.
  auto encode_with = [worst, full](std::size_t items) {
    P value = test::SampleMaker(false).make<P>();
    std::vector<ListSlot> slots;
    find_lists(value, slots, 0);
    const std::size_t item_bytes = slots[worst].fill(items, full);
    return std::make_pair(to_bytes(value), item_bytes);
  };
  const auto [empty, item_bytes] = encode_with(0);
  const Bytes one = encode_with(1).first;
  std::size_t at = 0;
  while (empty[at] == one[at]) ++at;  // the count's last byte
  const std::size_t n = size > empty.size() ? (size - empty.size()) / item_bytes : 0;
  Bytes out(empty.begin(), empty.begin() + static_cast<std::ptrdiff_t>(at - 3));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  for (std::size_t i = 0; i < n; ++i) {
    out.insert(out.end(), one.begin() + static_cast<std::ptrdiff_t>(at + 1),
               one.begin() + static_cast<std::ptrdiff_t>(at + 1 + item_bytes));
  }
  out.insert(out.end(), empty.begin() + static_cast<std::ptrdiff_t>(at + 1), empty.end());
  return out;
}

// The heap a value holds: list and byte-string buffers, nested values
// included (what the decoder allocates; the value's own size aside).
template <class T>
std::size_t memory_of(const T&) {
  return 0;
}
inline std::size_t memory_of(const Bytes& v) { return v.capacity(); }
inline std::size_t memory_of(const std::string& v) { return v.capacity() > 15 ? v.capacity() + 1 : 0; }
template <class T>
std::size_t memory_of(const std::optional<T>& v) {
  return v ? memory_of(*v) : 0;
}
template <class... Ts>
std::size_t memory_of(const std::tuple<Ts...>& v) {
  return std::apply([](const Ts&... items) { return (std::size_t{0} + ... + memory_of(items)); }, v);
}
template <class T>
std::size_t memory_of(const std::vector<T>& v) {
  std::size_t n = v.capacity() * sizeof(T);
  for (const T& item : v) n += memory_of(item);
  return n;
}
template <Streamable T>
std::size_t memory_of(const T& v) {
  return std::apply([&](auto... f) { return (std::size_t{0} + ... + memory_of(v.*(f.member))); },
                    T::streamable_fields());
}

}  // namespace morv::test
