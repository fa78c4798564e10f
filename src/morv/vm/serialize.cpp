#include "morv/vm/serialize.hpp"

#include <string>

#include "morv/vm/eval_error.hpp"
#include "morv/vm/reader_program.hpp"
#include "morv/vm/tree_hash.hpp"

namespace morv::vm {

namespace {

constexpr std::uint8_t kPairByte = 0xff;
constexpr std::uint8_t kNilByte = 0x80;

struct AtomHeader {
  std::size_t header_len;  // bytes before the atom's own bytes
  std::size_t atom_len;
};

[[noreturn]] void fail(const char* what, std::size_t pos) {
  throw EvalError(std::string(what) + " at offset " + std::to_string(pos));
}

// The prefixes of two or more bytes: long atoms, rare in real values.
[[gnu::noinline]] AtomHeader read_long_atom_header(ByteSpan b, std::size_t pos) {
  const std::uint8_t p = b[pos];
  std::size_t header = 0;
  std::size_t min_len = 0;
  if (p < 0xe0) {
    header = 2;
    min_len = 64;
  } else if (p < 0xf0) {
    header = 3;
    min_len = std::size_t{1} << 13;
  } else if (p < 0xf8) {
    header = 4;
    min_len = std::size_t{1} << 20;
  } else {
    fail("invalid prefix byte", pos);
  }
  if (b.size() - pos < header) fail("truncated atom length", pos);
  std::size_t n = p & (0xff >> (header + 1));
  for (std::size_t i = 1; i < header; ++i) n = (n << 8) | b[pos + i];
  if (n < min_len) fail("non-canonical atom length", pos);
  if (b.size() - pos - header < n) fail("truncated atom", pos);
  return {header, n};
}

// Reads an atom's prefix at `pos` (not a pair byte) and checks that the atom
// fits and is written canonically. The one-byte prefixes, nearly every atom
// of a real value, are read inline.
inline AtomHeader read_atom_header(ByteSpan b, std::size_t pos) {
  const std::uint8_t p = b[pos];
  if (p < 0x80) return {0, 1};
  if (p >= 0xc0) return read_long_atom_header(b, pos);
  const std::size_t n = p - 0x80u;
  if (b.size() - pos - 1 < n) fail("truncated atom", pos);
  if (n == 1 && b[pos + 1] < 0x80) fail("non-canonical one-byte atom", pos);
  return {1, n};
}

}  // namespace

std::size_t serialized_length(ByteSpan b) {
  // Values still to be read: a pair byte replaces one by two.
  std::size_t pending = 1;
  std::size_t pos = 0;
  while (pending > 0) {
    if (pos >= b.size()) fail("truncated value", pos);
    if (b[pos] == kPairByte) {
      ++pending;
      ++pos;
      continue;
    }
    const AtomHeader h = read_atom_header(b, pos);
    pos += h.header_len + h.atom_len;
    --pending;
  }
  return pos;
}

namespace {

// Builds the first value of `b`, making each atom of the bytes at an offset
// with `make_atom(offset, length)`; checks everything as it goes. Returns
// the value and its length.
template <class MakeAtom>
std::pair<NodePtr, std::size_t> build(Allocator& a, ByteSpan b, MakeAtom make_atom) {
  // One entry per pair being read: its first value once read, before that
  // kAwaitingFirst (a handle no Allocator reaches).
  constexpr NodePtr kAwaitingFirst = NodePtr::pair_at(0x7fff'ffffu);
  std::vector<NodePtr> stack;
  std::size_t pos = 0;
  for (;;) {
    if (pos >= b.size()) fail("truncated value", pos);
    if (b[pos] == kPairByte) {
      stack.push_back(kAwaitingFirst);
      ++pos;
      continue;
    }
    const AtomHeader h = read_atom_header(b, pos);
    NodePtr node = h.atom_len == 0 ? kNil
                                   : make_atom(static_cast<std::uint32_t>(pos + h.header_len),
                                               static_cast<std::uint32_t>(h.atom_len));
    pos += h.header_len + h.atom_len;
    // Each finished value completes the pairs whose rest it is.
    while (!stack.empty() && stack.back() != kAwaitingFirst) {
      node = a.new_pair(stack.back(), node);
      stack.pop_back();
    }
    if (stack.empty()) return {node, pos};
    stack.back() = node;
  }
}

// Builds a value from bytes copied into the arena at `base`.
std::pair<NodePtr, std::size_t> build_stored(Allocator& a, ByteSpan b, std::uint32_t base) {
  return build(a, b, [&a, base](std::uint32_t offset, std::uint32_t len) { return a.new_atom_ref(base + offset, len); });
}

}  // namespace

std::pair<NodePtr, std::size_t> node_from_stream(Allocator& a, ByteSpan b) {
  // Only the value's own bytes go into the arena, so find its length first.
  const std::size_t len = serialized_length(b);
  return build_stored(a, b.first(len), a.store_bytes(b.first(len)));
}

NodePtr node_from_bytes(Allocator& a, ByteSpan b) {
  if (b.empty()) fail("truncated value", 0);
  auto [node, len] = build_stored(a, b, a.store_bytes(b));
  if (len != b.size()) fail("trailing bytes after the value", len);
  return node;
}

NodePtr detail::node_from_atom(Allocator& a, NodePtr blob) {
  const ByteSpan b = a.atom(blob);
  if (b.empty()) fail("truncated value", 0);
  auto [node, len] = build(a, b, [&a, blob](std::uint32_t offset, std::uint32_t n) {
    return a.new_substr(blob, offset, offset + n);
  });
  if (len != b.size()) fail("trailing bytes after the value", len);
  return node;
}

void write_atom_prefix(std::size_t n, std::uint8_t first, std::vector<std::uint8_t>& out) {
  if (n == 0) {
    out.push_back(kNilByte);
  } else if (n == 1 && first < 0x80) {
    // The byte stands for itself.
  } else if (n < 64) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n < (std::size_t{1} << 13)) {
    out.push_back(static_cast<std::uint8_t>(0xc0 | (n >> 8)));
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < (std::size_t{1} << 20)) {
    out.push_back(static_cast<std::uint8_t>(0xe0 | (n >> 16)));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= kMaxAtomLength) {
    out.push_back(static_cast<std::uint8_t>(0xf0 | (n >> 24)));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    throw EvalError("atom too long to serialize");
  }
}

void node_to_stream(const Allocator& a, NodePtr node, std::vector<std::uint8_t>& out) {
  std::vector<NodePtr> stack{node};
  while (!stack.empty()) {
    const NodePtr n = stack.back();
    stack.pop_back();
    if (n.is_pair()) {
      out.push_back(kPairByte);
      stack.push_back(a.rest(n));
      stack.push_back(a.first(n));
      continue;
    }
    const ByteSpan bytes = a.atom(n);
    write_atom_prefix(bytes.size(), bytes.empty() ? 0 : bytes[0], out);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
}

std::vector<std::uint8_t> node_to_bytes(const Allocator& a, NodePtr node) {
  std::vector<std::uint8_t> out;
  node_to_stream(a, node, out);
  return out;
}

Digest32 tree_hash_from_bytes(ByteSpan b) {
  serialized_length(b);  // validates the whole value first
  struct Frame {
    Digest32 first;
    bool have_first = false;
  };
  std::vector<Frame> stack;
  std::size_t pos = 0;
  for (;;) {
    if (b[pos] == kPairByte) {
      stack.push_back({});
      ++pos;
      continue;
    }
    const AtomHeader h = read_atom_header(b, pos);
    Digest32 hash = tree_hash_atom(b.subspan(pos + h.header_len, h.atom_len));
    pos += h.header_len + h.atom_len;
    for (;;) {
      if (stack.empty()) return hash;
      Frame& top = stack.back();
      if (!top.have_first) {
        top.first = hash;
        top.have_first = true;
        break;
      }
      hash = tree_hash_pair(top.first, hash);
      stack.pop_back();
    }
  }
}

}  // namespace morv::vm
