/*
 * Stores a tree as indices into two append-only tables, one for atoms and one for pairs, with atom
 * bytes kept apart in an arena addressed by 32-bit offsets. A new atom first reserves its bytes,
 * then gets a table entry, and is then filled in; substrings and references add only an entry.
 * Offsets are turned into addresses through a slot map, so the arena can grow without moving bytes
 * already written.
 */
#include "morv/vm/allocator.hpp"

#include <algorithm>
#include <cstring>

#include "morv/vm/eval_error.hpp"
#include "morv/vm/run_allocator.hpp"

namespace morv::vm {

namespace {
// The virtual space is addressed by 32-bit offsets.
constexpr std::uint64_t kVirtualSpace = std::uint64_t{1} << 32;

// Set while new_run_allocator constructs its Allocator.
thread_local bool t_making_run_allocator = false;
}  // namespace

Allocator::Allocator(AllocatorLimits limits)
    : limits_(limits), atoms_(limits.max_atoms), pairs_(limits.max_pairs) {
  if (t_making_run_allocator) {
    // The tables move into their regions now, and the first bytes already
    // open the large region instead of a small chunk.
    atoms_.reserve(limits.max_atoms);
    pairs_.reserve(limits.max_pairs);
    next_chunk_size_ = kSlotSize;
  }
  // Nil and one must be the first two entries, in this order, because kNil and kOne are fixed
  // handles. Nil is pushed directly since new_atom answers kNil for empty input without adding an
  // entry.
  atoms_.push_back({0, 0});  // kNil
  const std::uint8_t one = 1;
  new_atom({&one, 1});  // kOne
}

// Moving hands over the chunks without relocating their bytes, so the addresses in slot_base_
// still hold.
Allocator::Allocator(Allocator&&) noexcept = default;
Allocator& Allocator::operator=(Allocator&&) noexcept = default;
Allocator::~Allocator() = default;

std::uint32_t Allocator::reserve_bytes(std::size_t len) {
  if (heap_used_ + len > limits_.max_heap_bytes) throw EvalError("out of memory: atom bytes");
  // A request never straddles two chunks: the tail of the current one is skipped, and heap_used_
  // does not count it.
  if (next_offset_ + len > chunk_end_) {
    // A new chunk at the next slot boundary, large enough for this request.
    // Chunks start small and double up to a slot, so that a small tree's
    // arena stays small.
    const std::uint64_t start = (next_offset_ + kSlotSize - 1) & ~std::uint64_t{kSlotSize - 1};
    const std::size_t actual = len > next_chunk_size_ ? std::max<std::size_t>(len, next_chunk_size_) : next_chunk_size_;
    const std::uint64_t end_slot = (start + actual + kSlotSize - 1) >> kSlotBits;
    // Keeps every offset within 32 bits, which the cast at the end relies on.
    if ((end_slot << kSlotBits) > kVirtualSpace) throw EvalError("out of memory: atom bytes");
    std::uintptr_t base = 0;
    if (big_bytes_ || actual >= kSlotSize) {
      if (!big_bytes_) {
        // The region spans all the remaining virtual space, so every later chunk lies inside it
        // and shares one base.
        big_bytes_ = HugeRegion(kVirtualSpace - start);
        big_start_ = start;
      }
      base = reinterpret_cast<std::uintptr_t>(big_bytes_.data()) - static_cast<std::uintptr_t>(big_start_);
    } else {
      auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(actual);
      base = reinterpret_cast<std::uintptr_t>(chunk.get()) - static_cast<std::uintptr_t>(start);
      chunks_.push_back(std::move(chunk));
    }
    slot_base_.resize(end_slot, 0);
    // Every slot of a chunk gets the same base, so an atom crossing a slot boundary is still
    // contiguous in memory.
    for (std::uint64_t s = start >> kSlotBits; s < end_slot; ++s) slot_base_[s] = base;
    next_offset_ = start;
    chunk_end_ = start + actual;
    // Sizes run from 1024 up to 512 KiB as small chunks; reaching kSlotSize switches to the large
    // region.
    next_chunk_size_ = std::min<std::size_t>(next_chunk_size_ * 2, kSlotSize);
  }
  const auto offset = static_cast<std::uint32_t>(next_offset_);
  next_offset_ += len;
  heap_used_ += len;
  return offset;
}

void Allocator::too_many_pairs() { throw EvalError("too many pairs"); }
void Allocator::too_many_atoms() { throw EvalError("too many atoms"); }

NodePtr Allocator::new_atom(ByteSpan bytes) {
  if (bytes.empty()) return kNil;
  auto [node, out] = new_atom_uninit(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return node;
}

// The length check comes before the narrowing to 32 bits. The caller must fill the whole span, as
// small chunks start uninitialized.
std::pair<NodePtr, std::span<std::uint8_t>> Allocator::new_atom_uninit(std::size_t len) {
  if (len == 0) return {kNil, {}};
  if (len > kMaxAtomLength) throw EvalError("atom too long");
  const std::uint32_t offset = reserve_bytes(len);
  const NodePtr node = push_atom(offset, static_cast<std::uint32_t>(len));
  return {node, {const_cast<std::uint8_t*>(data_at(offset)), len}};
}

// Costs an atom entry but no heap bytes: [2, 5) of an atom at offset 100 becomes offset 102,
// length 3.
NodePtr Allocator::new_substr(NodePtr node, std::uint32_t start, std::uint32_t end) {
  const AtomEntry e = atoms_[node.index()];
  if (start > end || end > e.len) throw EvalError("invalid substring range", node);
  if (start == end) return kNil;
  return push_atom(e.offset + start, end - start);
}

NodePtr Allocator::new_number(std::uint64_t value) {
  if (value == 0) return kNil;
  if (value == 1) return kOne;
  std::uint8_t buf[9];
  int n = 0;
  for (std::uint64_t v = value; v != 0; v >>= 8) buf[8 - n++] = static_cast<std::uint8_t>(v);
  // A set top bit would read as negative, so a zero byte goes in front: 128 becomes 00 80. Hence
  // nine bytes for a 64-bit value.
  if (buf[9 - n] & 0x80) buf[8 - n++] = 0;
  return new_atom({buf + 9 - n, static_cast<std::size_t>(n)});
}

NodePtr Allocator::new_number(std::int64_t value) {
  if (value >= 0) return new_number(static_cast<std::uint64_t>(value));
  std::uint8_t buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (56 - 8 * i));
  // A leading ff is redundant only while the next byte keeps the sign bit: -128 shortens to 80,
  // but -129 stays ff 7f. Stopping at 7 leaves one byte for -1.
  int skip = 0;
  while (skip < 7 && buf[skip] == 0xff && (buf[skip + 1] & 0x80)) ++skip;
  return new_atom({buf + skip, static_cast<std::size_t>(8 - skip)});
}

// Adds no atom entry. Empty input answers 0, which is also a real offset, so it is meaningful only
// with length 0.
std::uint32_t Allocator::store_bytes(ByteSpan bytes) {
  if (bytes.empty()) return 0;
  const std::uint32_t offset = reserve_bytes(bytes.size());
  std::memcpy(const_cast<std::uint8_t*>(data_at(offset)), bytes.data(), bytes.size());
  return offset;
}

Allocator new_run_allocator(AllocatorLimits limits) {
  // The destructor clears the flag even if construction throws, and only after the returned
  // Allocator has been built.
  struct Making {
    Making() { t_making_run_allocator = true; }
    ~Making() { t_making_run_allocator = false; }
  } making;
  return Allocator(limits);
}

}  // namespace morv::vm
