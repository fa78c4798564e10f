#include "morv/vm/tree_hash.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace morv::vm {

namespace {
constexpr std::uint8_t kAtomTag = 1;

// Hashes of nil and of every one-byte atom: opcodes and small numbers make
// up most atoms of real programs.
struct SmallAtomHashes {
  Digest32 nil;
  std::array<Digest32, 256> one_byte;
  SmallAtomHashes() {
    nil = Sha256().update({&kAtomTag, 1}).finish();
    for (unsigned b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      one_byte[b] = Sha256().update({&kAtomTag, 1}).update({&byte, 1}).finish();
    }
  }
};

const SmallAtomHashes& small_atom_hashes() {
  static const SmallAtomHashes table;
  return table;
}
}  // namespace

Digest32 tree_hash_atom(ByteSpan bytes) {
  if (bytes.size() <= 1) {
    const SmallAtomHashes& t = small_atom_hashes();
    return bytes.empty() ? t.nil : t.one_byte[bytes[0]];
  }
  return Sha256().update({&kAtomTag, 1}).update(bytes).finish();
}

Digest32 tree_hash_pair(const Digest32& first, const Digest32& rest) {
  static constexpr std::uint8_t kPairTag = 2;
  // The incremental form: the one-shot call goes through a slower dispatch.
  return Sha256().update({&kPairTag, 1}).update(first).update(rest).finish();
}

Digest32 tree_hash_precalc(const Allocator& a, NodePtr root, std::span<const Digest32> precalculated) {
  // Each entry is a node to hash, or (visited) a pair whose two child hashes
  // are the top of `hashes`.
  struct Entry {
    NodePtr node;
    bool visited;
  };
  std::vector<Entry> todo{{root, false}};
  std::vector<Digest32> hashes;
  while (!todo.empty()) {
    const Entry e = todo.back();
    todo.pop_back();
    if (e.node.is_atom()) {
      const ByteSpan bytes = a.atom(e.node);
      Digest32 h;
      if (bytes.size() == 32 && std::any_of(precalculated.begin(), precalculated.end(), [&](const Digest32& p) {
            return std::equal(p.begin(), p.end(), bytes.begin());
          })) {
        std::memcpy(h.data(), bytes.data(), 32);
      } else {
        h = tree_hash_atom(bytes);
      }
      hashes.push_back(h);
    } else if (!e.visited) {
      todo.push_back({e.node, true});
      todo.push_back({a.rest(e.node), false});
      todo.push_back({a.first(e.node), false});
    } else {
      const Digest32 rest = hashes.back();
      hashes.pop_back();
      hashes.back() = tree_hash_pair(hashes.back(), rest);
    }
  }
  return hashes.back();
}

Digest32 tree_hash(const Allocator& a, NodePtr node) { return tree_hash_precalc(a, node, {}); }

}  // namespace morv::vm
