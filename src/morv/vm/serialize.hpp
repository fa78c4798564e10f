#pragma once
// The serialized form of values (docs/puzzle-vm.md, "Serialized form").
// Only the canonical form is read; every reader and writer is iterative, so
// nesting depth is bounded by input size only, never by the call stack.
// Malformed input throws EvalError. Thread-safe as far as the Allocator
// passed in is used by one thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "morv/util/sha256.hpp"
#include "morv/vm/allocator.hpp"

namespace morv::vm {

// Reads one value that must fill `bytes` exactly.
NodePtr node_from_bytes(Allocator& a, ByteSpan bytes);
// Reads the first value of `bytes`; returns it and the number of bytes read.
std::pair<NodePtr, std::size_t> node_from_stream(Allocator& a, ByteSpan bytes);

std::vector<std::uint8_t> node_to_bytes(const Allocator& a, NodePtr node);
void node_to_stream(const Allocator& a, NodePtr node, std::vector<std::uint8_t>& out);

// Writes the serialized prefix of an atom of `len` bytes whose first byte is
// `first` (one-byte atoms 00..7F need none).
void write_atom_prefix(std::size_t len, std::uint8_t first, std::vector<std::uint8_t>& out);

// The length of the first serialized value in `bytes`.
std::size_t serialized_length(ByteSpan bytes);
// The tree hash of the first serialized value in `bytes`.
Digest32 tree_hash_from_bytes(ByteSpan bytes);

}  // namespace morv::vm
