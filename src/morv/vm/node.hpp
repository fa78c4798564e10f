#pragma once
// Handles of puzzle values (atoms and pairs) held by an Allocator.
// A NodePtr is a 32-bit index and means nothing without its Allocator.

#include <cstdint>

namespace morv::vm {

class NodePtr {
 public:
  // The default handle is nil, the empty atom every Allocator starts with.
  constexpr NodePtr() = default;

  static constexpr NodePtr atom_at(std::uint32_t index) { return NodePtr(index); }
  static constexpr NodePtr pair_at(std::uint32_t index) { return NodePtr(index | kPairBit); }

  constexpr bool is_pair() const { return (raw_ & kPairBit) != 0; }
  constexpr bool is_atom() const { return !is_pair(); }
  constexpr std::uint32_t index() const { return raw_ & ~kPairBit; }
  constexpr std::uint32_t raw() const { return raw_; }

  friend constexpr bool operator==(NodePtr, NodePtr) = default;

 private:
  static constexpr std::uint32_t kPairBit = 0x8000'0000u;
  constexpr explicit NodePtr(std::uint32_t raw) : raw_(raw) {}
  std::uint32_t raw_ = 0;
};

// Atoms every Allocator holds from the start.
inline constexpr NodePtr kNil = NodePtr::atom_at(0);
inline constexpr NodePtr kOne = NodePtr::atom_at(1);

}  // namespace morv::vm
