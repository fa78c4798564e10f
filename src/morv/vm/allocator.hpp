#pragma once
// Allocator: the arena that owns every atom and pair of a run. Nodes are never
// freed one by one; the whole arena goes at once, so destroying a tree of any
// depth costs nothing. Atom bytes never move once written: spans returned by
// atom() stay valid for the Allocator's lifetime.
//
// Not thread-safe: one Allocator belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "morv/vm/big_array.hpp"
#include "morv/vm/node.hpp"

namespace morv::vm {

using ByteSpan = std::span<const std::uint8_t>;

// The per-run limits of docs/puzzle-vm.md ("Limits").
struct AllocatorLimits {
  std::uint32_t max_pairs = 62'500'000;
  std::uint32_t max_atoms = 62'500'000;
  std::uint64_t max_heap_bytes = std::uint64_t{1} << 30;
};

// Longest atom the serialized form can express.
inline constexpr std::uint32_t kMaxAtomLength = (std::uint32_t{1} << 27) - 1;

class Allocator {
 public:
  explicit Allocator(AllocatorLimits limits = {});
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;
  Allocator(Allocator&&) noexcept;
  Allocator& operator=(Allocator&&) noexcept;
  ~Allocator();

  // All throw EvalError when a limit would be passed.
  NodePtr new_atom(ByteSpan bytes);
  // A new atom of `len` bytes that the caller fills in through the span.
  std::pair<NodePtr, std::span<std::uint8_t>> new_atom_uninit(std::size_t len);
  // The bytes [start, end) of an atom, sharing its storage (no copy).
  NodePtr new_substr(NodePtr atom, std::uint32_t start, std::uint32_t end);
  NodePtr new_pair(NodePtr first, NodePtr rest) {
    if (pairs_.size() >= limits_.max_pairs) too_many_pairs();
    pairs_.push_back({first, rest});
    return NodePtr::pair_at(static_cast<std::uint32_t>(pairs_.size() - 1));
  }
  // The shortest signed form of a non-negative value (0 is nil).
  NodePtr new_number(std::uint64_t value);
  NodePtr new_number(std::int64_t value);

  // Copies bytes into the arena once, so that many atoms can point into them
  // (deserialization). Returns the arena offset of the first byte.
  std::uint32_t store_bytes(ByteSpan bytes);
  // An atom of bytes [offset, offset + len) previously given by store_bytes.
  NodePtr new_atom_ref(std::uint32_t offset, std::uint32_t len) { return len == 0 ? kNil : push_atom(offset, len); }

  ByteSpan atom(NodePtr node) const {
    const AtomEntry& e = atoms_[node.index()];
    if (e.len == 0) return {};
    return {data_at(e.offset), e.len};
  }
  std::uint32_t atom_len(NodePtr node) const { return atoms_[node.index()].len; }
  NodePtr first(NodePtr pair) const { return pairs_[pair.index()].first; }
  NodePtr rest(NodePtr pair) const { return pairs_[pair.index()].rest; }

  std::size_t pair_count() const { return pairs_.size(); }
  std::size_t atom_count() const { return atoms_.size(); }
  std::uint64_t heap_bytes() const { return heap_used_; }

 private:
  struct AtomEntry {
    std::uint32_t offset;
    std::uint32_t len;
  };
  struct PairEntry {
    NodePtr first;
    NodePtr rest;
  };

  // The arena's bytes live in chunks at fixed addresses; an offset is a
  // position in a virtual space cut into slots, each slot mapped to the
  // chunk that covers it.
  static constexpr unsigned kSlotBits = 20;
  static constexpr std::size_t kSlotSize = std::size_t{1} << kSlotBits;

  const std::uint8_t* data_at(std::uint32_t offset) const {
    return reinterpret_cast<const std::uint8_t*>(slot_base_[offset >> kSlotBits] + offset);
  }
  std::uint32_t reserve_bytes(std::size_t len);
  // Inline: deserializing and evaluating make one pair or atom per step.
  NodePtr push_atom(std::uint32_t offset, std::uint32_t len) {
    if (atoms_.size() >= limits_.max_atoms) too_many_atoms();
    atoms_.push_back({offset, len});
    return NodePtr::atom_at(static_cast<std::uint32_t>(atoms_.size() - 1));
  }
  // Out of line, so that the throws stay off the inlined paths.
  [[noreturn]] static void too_many_pairs();
  [[noreturn]] static void too_many_atoms();

  AllocatorLimits limits_;
  BigArray<AtomEntry> atoms_;
  BigArray<PairEntry> pairs_;
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
  // Once the bytes outgrow small chunks, the rest of the virtual space is
  // backed by one reservation starting at `big_start_`.
  HugeRegion big_bytes_;
  std::uint64_t big_start_ = 0;
  std::vector<std::uintptr_t> slot_base_;  // chunk address minus its first offset
  std::uint64_t next_offset_ = 0;          // next free virtual offset
  std::uint64_t chunk_end_ = 0;            // end of the current chunk's space
  std::uint64_t heap_used_ = 0;
  std::size_t next_chunk_size_ = kFirstChunkSize;
  static constexpr std::size_t kFirstChunkSize = 1024;
};

}  // namespace morv::vm
