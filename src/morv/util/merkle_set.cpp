#include "morv/util/merkle_set.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace morv {
namespace {

// Type bytes of the node kinds, as they appear in hashes and proofs.
enum class NodeType : std::uint8_t { kEmpty = 0x00, kTerminal = 0x01, kMiddle = 0x02, kTruncated = 0x03 };

constexpr std::size_t kValueBits = 256;
// A middle node splits on the bit at its depth, so none can sit deeper than
// the last bit of a value.
constexpr std::size_t kMaxMiddleDepth = kValueBits - 1;
// Middle hashes take 30 zero bytes, two type bytes and two 32-byte values.
constexpr std::size_t kMiddlePadding = 30;

constexpr Digest32 kBlank{};

int bit_at(const Digest32& v, std::size_t i) { return (v[i / 8] >> (7 - i % 8)) & 1; }

void set_bit(Digest32& v, std::size_t i, int bit) {
  const auto mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
  v[i / 8] = static_cast<std::uint8_t>(bit ? (v[i / 8] | mask) : (v[i / 8] & ~mask));
}

// Whether the first `bits` bits of `a` and `b` agree.
bool same_prefix(const Digest32& a, const Digest32& b, std::size_t bits) {
  const std::size_t whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) return false;
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - bits % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Truncated subtrees stand for middle nodes, and hash as such.
std::uint8_t hash_type_byte(NodeType t) {
  return static_cast<std::uint8_t>(t == NodeType::kTruncated ? NodeType::kMiddle : t);
}

Digest32 middle_hash(NodeType t0, const Digest32& v0, NodeType t1, const Digest32& v1) {
  std::array<std::uint8_t, kMiddlePadding + 2 + 64> buf{};
  buf[kMiddlePadding] = hash_type_byte(t0);
  buf[kMiddlePadding + 1] = hash_type_byte(t1);
  std::copy(v0.begin(), v0.end(), buf.begin() + kMiddlePadding + 2);
  std::copy(v1.begin(), v1.end(), buf.begin() + kMiddlePadding + 2 + 32);
  return sha256(buf);
}

Digest32 terminal_root(const Digest32& v) {
  std::array<std::uint8_t, 33> buf{};
  buf[0] = static_cast<std::uint8_t>(NodeType::kTerminal);
  std::copy(v.begin(), v.end(), buf.begin() + 1);
  return sha256(buf);
}

// What a parent needs to know of a child to hash itself.
struct Summary {
  NodeType type;
  Digest32 value;  // BLANK, the terminal's value, or the middle hash
  bool is_double;
};

// A middle node's summary from its children's, with the collapse rule: an
// empty child beside a double lends the node the double's hash.
Summary middle_summary(const Summary& c0, const Summary& c1) {
  if (c0.type == NodeType::kEmpty && c1.is_double) return {NodeType::kMiddle, c1.value, true};
  if (c1.type == NodeType::kEmpty && c0.is_double) return {NodeType::kMiddle, c0.value, true};
  const bool both_terminals = c0.type == NodeType::kTerminal && c1.type == NodeType::kTerminal;
  return {NodeType::kMiddle, middle_hash(c0.type, c0.value, c1.type, c1.value), both_terminals};
}

Digest32 root_of(const Summary& s) {
  switch (s.type) {
    case NodeType::kEmpty: return kBlank;
    case NodeType::kTerminal: return terminal_root(s.value);
    default: return s.value;
  }
}

}  // namespace

struct MerkleSet::Node {
  Summary summary;
  std::shared_ptr<const Node> child[2];  // middle nodes only
};

namespace {

using NodePtr = std::shared_ptr<const MerkleSet::Node>;

const NodePtr& empty_node() {
  static const NodePtr node = std::make_shared<const MerkleSet::Node>(
      MerkleSet::Node{Summary{NodeType::kEmpty, kBlank, false}, {}});
  return node;
}

NodePtr make_terminal(const Digest32& v) {
  return std::make_shared<const MerkleSet::Node>(MerkleSet::Node{Summary{NodeType::kTerminal, v, false}, {}});
}

NodePtr make_truncated(const Digest32& h) {
  return std::make_shared<const MerkleSet::Node>(MerkleSet::Node{Summary{NodeType::kTruncated, h, false}, {}});
}

NodePtr make_middle(NodePtr c0, NodePtr c1) {
  const NodeType t0 = c0->summary.type;
  const NodeType t1 = c1->summary.type;
  if (t0 == NodeType::kEmpty && (t1 == NodeType::kEmpty || t1 == NodeType::kTerminal))
    throw SetError("middle node with an empty child 0 beside an empty or terminal child 1");
  if (t1 == NodeType::kEmpty && t0 == NodeType::kTerminal)
    throw SetError("middle node with a terminal child 0 beside an empty child 1");
  if (t0 == NodeType::kTerminal && t1 == NodeType::kTerminal && !(c0->summary.value < c1->summary.value))
    throw SetError("middle node with terminals out of order");
  const Summary s = middle_summary(c0->summary, c1->summary);
  return std::make_shared<const MerkleSet::Node>(MerkleSet::Node{s, {std::move(c0), std::move(c1)}});
}

// Joins two distinct terminals below depth `depth`: a middle node where
// their bits first differ, under a chain of one-sided middle nodes.
NodePtr join(NodePtr a, NodePtr b, std::size_t depth) {
  if (b->summary.value < a->summary.value) std::swap(a, b);
  const Digest32& va = a->summary.value;
  const Digest32& vb = b->summary.value;
  std::size_t split = depth;
  while (bit_at(va, split) == bit_at(vb, split)) ++split;  // they differ, so split < 256
  NodePtr node = make_middle(std::move(a), std::move(b));
  while (split-- > depth) node = bit_at(va, split) ? make_middle(empty_node(), node) : make_middle(node, empty_node());
  return node;
}

// Depth is bounded by the value's bits: middle nodes never sit below bit 255.
NodePtr add(const NodePtr& node, const Digest32& v, std::size_t depth) {
  switch (node->summary.type) {
    case NodeType::kEmpty: return make_terminal(v);
    case NodeType::kTerminal:
      if (node->summary.value == v) return node;
      return join(node, make_terminal(v), depth);
    case NodeType::kMiddle: {
      const int b = bit_at(v, depth);
      NodePtr changed = add(node->child[b], v, depth + 1);
      if (changed == node->child[b]) return node;
      return b ? make_middle(node->child[0], std::move(changed)) : make_middle(std::move(changed), node->child[1]);
    }
    case NodeType::kTruncated: return node;
  }
  return node;
}

void emit(Bytes& out, NodeType t, const Digest32* value) {
  out.push_back(static_cast<std::uint8_t>(t));
  if (value) out.insert(out.end(), value->begin(), value->end());
}

// The whole subtree in pre-order; used for doubles, whose hash a verifier
// must be able to recompute.
void emit_expanded(const MerkleSet::Node& node, Bytes& out) {
  switch (node.summary.type) {
    case NodeType::kEmpty: emit(out, NodeType::kEmpty, nullptr); return;
    case NodeType::kTerminal: emit(out, NodeType::kTerminal, &node.summary.value); return;
    case NodeType::kTruncated: emit(out, NodeType::kTruncated, &node.summary.value); return;
    case NodeType::kMiddle:
      emit(out, NodeType::kMiddle, nullptr);
      emit_expanded(*node.child[0], out);
      emit_expanded(*node.child[1], out);
      return;
  }
}

void emit_sibling(const MerkleSet::Node& node, bool collapse, Bytes& out) {
  switch (node.summary.type) {
    case NodeType::kEmpty: emit(out, NodeType::kEmpty, nullptr); return;
    case NodeType::kTerminal: emit(out, NodeType::kTerminal, &node.summary.value); return;
    case NodeType::kTruncated: emit(out, NodeType::kTruncated, &node.summary.value); return;
    case NodeType::kMiddle:
      if (collapse || !node.summary.is_double) {
        emit(out, NodeType::kTruncated, &node.summary.value);
      } else {
        emit_expanded(node, out);
      }
      return;
  }
}

bool prove(const MerkleSet::Node& node, const Digest32& v, std::size_t depth, Bytes& out) {
  switch (node.summary.type) {
    case NodeType::kEmpty: emit(out, NodeType::kEmpty, nullptr); return false;
    case NodeType::kTerminal: emit(out, NodeType::kTerminal, &node.summary.value); return node.summary.value == v;
    case NodeType::kTruncated: throw SetError("value's path meets a truncated subtree");
    case NodeType::kMiddle: {
      emit(out, NodeType::kMiddle, nullptr);
      const int b = bit_at(v, depth);
      const bool collapse = node.child[b]->summary.type != NodeType::kEmpty;
      bool included = false;
      for (int i = 0; i < 2; ++i) {
        if (i == b) {
          included = prove(*node.child[i], v, depth + 1, out);
        } else {
          emit_sibling(*node.child[i], collapse, out);
        }
      }
      return included;
    }
  }
  return false;
}

// Root summary of sorted, distinct values that share their first `depth` bits.
Summary summarize_sorted(std::span<const Digest32> values, std::size_t depth) {
  if (values.empty()) return {NodeType::kEmpty, kBlank, false};
  if (values.size() == 1) return {NodeType::kTerminal, values.front(), false};
  const auto mid = std::partition_point(values.begin(), values.end(),
                                        [depth](const Digest32& v) { return bit_at(v, depth) == 0; });
  const auto split = static_cast<std::size_t>(mid - values.begin());
  return middle_summary(summarize_sorted(values.first(split), depth + 1),
                        summarize_sorted(values.subspan(split), depth + 1));
}

}  // namespace

MerkleSet::MerkleSet() : root_(empty_node()) {}

MerkleSet::MerkleSet(std::shared_ptr<const Node> root) : root_(root ? std::move(root) : empty_node()) {}

bytes32 MerkleSet::get_root() const { return bytes32(root_of(root_->summary)); }

void MerkleSet::add_already_hashed(const bytes32& value) { root_ = add(root_, value.array(), 0); }

std::pair<bool, Bytes> MerkleSet::is_included_already_hashed(const bytes32& value) const {
  Bytes proof;
  const bool included = prove(*root_, value.array(), 0, proof);
  return {included, std::move(proof)};
}

MerkleSet deserialize_proof(ByteSpan proof) {
  // Pre-order decoding with an explicit stack of open middle nodes; the
  // stack's height is the depth of the next node, bounded by the bits of a
  // value, so hostile nesting costs neither stack nor unbounded memory.
  struct Open {
    NodePtr child0;  // null until child 0 is complete
  };
  std::vector<Open> open;
  Digest32 path{};  // bit d: which child of the open middle at depth d we are in
  std::size_t pos = 0;
  NodePtr root;

  auto read_value = [&]() {
    if (proof.size() - pos < 32) throw SetError("proof ends inside a node");
    Digest32 v;
    std::copy_n(proof.begin() + static_cast<std::ptrdiff_t>(pos), 32, v.begin());
    pos += 32;
    return v;
  };

  for (;;) {
    const std::size_t depth = open.size();
    if (pos >= proof.size()) throw SetError("proof ends before its tree is complete");
    const auto type = proof[pos++];
    NodePtr node;
    switch (type) {
      case static_cast<std::uint8_t>(NodeType::kEmpty): node = empty_node(); break;
      case static_cast<std::uint8_t>(NodeType::kTerminal): {
        const Digest32 v = read_value();
        if (!same_prefix(v, path, depth)) throw SetError("terminal off its path");
        node = make_terminal(v);
        break;
      }
      case static_cast<std::uint8_t>(NodeType::kTruncated): node = make_truncated(read_value()); break;
      case static_cast<std::uint8_t>(NodeType::kMiddle):
        if (depth > kMaxMiddleDepth) throw SetError("proof nests deeper than a value has bits");
        open.push_back({});
        set_bit(path, depth, 0);
        continue;
      default: throw SetError("unknown node type in proof");
    }
    // Close every middle node that this node completes.
    while (!open.empty() && open.back().child0) {
      node = make_middle(std::move(open.back().child0), std::move(node));
      open.pop_back();
    }
    if (open.empty()) {
      root = std::move(node);
      break;
    }
    open.back().child0 = std::move(node);
    set_bit(path, open.size() - 1, 1);
  }
  if (pos != proof.size()) throw SetError("bytes left over after the proof's tree");
  return MerkleSet(std::move(root));
}

namespace {

bool confirm(const bytes32& root, const bytes32& value, ByteSpan proof, bool want_included) {
  try {
    const MerkleSet partial = deserialize_proof(proof);
    if (partial.get_root() != root) return false;
    return partial.is_included_already_hashed(value).first == want_included;
  } catch (const SetError&) {
    return false;
  }
}

}  // namespace

bool confirm_included_already_hashed(const bytes32& root, const bytes32& value, ByteSpan proof) {
  return confirm(root, value, proof, true);
}

bool confirm_not_included_already_hashed(const bytes32& root, const bytes32& value, ByteSpan proof) {
  return confirm(root, value, proof, false);
}

bytes32 compute_merkle_set_root(std::span<const bytes32> values) {
  std::vector<Digest32> sorted;
  sorted.reserve(values.size());
  for (const auto& v : values) sorted.push_back(v.array());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Recursion depth is bounded by the bits of a value: distinct values part
  // by bit 255 at the latest.
  return bytes32(root_of(summarize_sorted(sorted, 0)));
}

}  // namespace morv
