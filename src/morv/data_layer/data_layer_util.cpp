/*
 * Computes the hashes of a binary Merkle tree, turns database rows into its nodes and roots, and
 * builds and checks proofs of inclusion. Leaves and internal nodes go through the same prefixed
 * SHA-256 helpers. A proof starts at a leaf's hash and folds in one sibling per layer, so its
 * layers must run from the leaf up to the root. The side recorded in a layer is the sibling's, not
 * that of the hash being carried upward.
 */
#include "morv/data_layer/data_layer_util.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "morv/util/sha256.hpp"
#include "morv/vm/int_encoding.hpp"

namespace morv::data_layer {

namespace {

// The prefixes keep atoms and pairs apart: without them, a 64-byte atom made of two joined hashes
// would hash like the pair of those hashes.
constexpr std::uint8_t kAtomPrefix = 1;
constexpr std::uint8_t kPairPrefix = 2;

bytes32 pair_hash(ByteSpan left, ByteSpan right) {
  const std::uint8_t prefix[1] = {kPairPrefix};
  Sha256 h;
  h.update(prefix).update(left).update(right);
  return bytes32(h.finish());
}

bytes32 atom_hash(ByteSpan bytes) {
  const std::uint8_t prefix[1] = {kAtomPrefix};
  Sha256 h;
  h.update(prefix).update(bytes);
  return bytes32(h.finish());
}

std::string hash_list_message(std::string_view head, const std::vector<bytes32>& hashes) {
  std::string message(head);
  for (const auto& h : hashes) message += "\n    " + h.to_string();
  return message;
}

}  // namespace

// Key and value are hashed separately first, so the boundary between them counts: "ab" with "c"
// and "a" with "bc" give different leaves.
bytes32 leaf_hash(ByteSpan key, ByteSpan value) { return pair_hash(atom_hash(key), atom_hash(value)); }

bytes32 internal_hash(const bytes32& left, const bytes32& right) { return pair_hash(left, right); }

Side other_side(Side side) { return side == Side::LEFT ? Side::RIGHT : Side::LEFT; }

std::string_view side_name(Side side) { return side == Side::LEFT ? "LEFT" : "RIGHT"; }

std::string marshal_side(Side side) { return side == Side::LEFT ? "left" : "right"; }

Side unmarshal_side(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: passing a negative char to std::tolower is undefined. Any
  // letter case is accepted, and the error quotes the text as given.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "left") return Side::LEFT;
  if (lower == "right") return Side::RIGHT;
  throw ValueError("'" + std::string(text) + "' is not a Side");
}

// Order changes the hash, so a sibling on the LEFT goes first and the running hash second.
bytes32 calculate_internal_hash(const bytes32& hash, Side other_hash_side, const bytes32& other_hash) {
  return other_hash_side == Side::LEFT ? internal_hash(other_hash, hash) : internal_hash(hash, other_hash);
}

// The reference points into this node and lives no longer than it. If both children have the same
// hash, the right one is returned, which agrees with the RIGHT that other_child_side gives.
const bytes32& InternalNode::other_child_hash(const bytes32& hash) const {
  if (hash == left_hash) return right_hash;
  if (hash == right_hash) return left_hash;
  throw ValueError("provided hash not present");
}

Side InternalNode::other_child_side(const bytes32& hash) const {
  if (hash == left_hash) return Side::RIGHT;
  if (hash == right_hash) return Side::LEFT;
  throw ValueError("provided hash not present");
}

const bytes32& node_hash(const Node& node) {
  return std::visit([](const auto& n) -> const bytes32& { return n.hash; }, node);
}

// The hash is taken from the row, not recomputed. Only the columns belonging to the row's node
// type are read.
Node row_to_node(const SqlRow& row) {
  const bytes32 hash(row.get_blob("hash"));
  const std::int64_t type = row.get_int("node_type");
  if (type == static_cast<std::int64_t>(NodeType::INTERNAL)) {
    return InternalNode{hash, bytes32(row.get_blob("left")), bytes32(row.get_blob("right"))};
  }
  if (type == static_cast<std::int64_t>(NodeType::TERMINAL)) {
    return TerminalNode{hash, row.get_blob("key"), row.get_blob("value")};
  }
  throw ValueError("Unknown node type: " + std::to_string(type));
}

Root Root::from_row(const SqlRow& row) {
  Root root;
  root.tree_id = bytes32(row.get_blob("tree_id"));
  // A NULL node_hash is legal and leaves the field at its default.
  if (!row.is_null("node_hash")) root.node_hash = bytes32(row.get_blob("node_hash"));
  root.generation = row.get_int("generation");
  root.status = static_cast<Status>(row.get_int("status"));
  return root;
}

Json PluginStatus::marshal() const {
  JsonObject up;
  for (const auto& [url, status] : uploaders) up.append(url, status);
  JsonObject down;
  for (const auto& [url, status] : downloaders) down.append(url, status);
  JsonObject inner{{"uploaders", Json(std::move(up))}, {"downloaders", Json(std::move(down))}};
  return Json(JsonObject{{"plugin_status", Json(std::move(inner))}});
}

// Takes the node's stored hash as the combined hash, whereas from_hashes computes it. Throws
// ValueError when child_hash is neither child.
ProofOfInclusionLayer ProofOfInclusionLayer::from_internal_node(const InternalNode& node, const bytes32& child_hash) {
  return {node.other_child_side(child_hash), node.other_child_hash(child_hash), node.hash};
}

ProofOfInclusionLayer ProofOfInclusionLayer::from_hashes(const bytes32& primary_hash, Side other_hash_side,
                                                         const bytes32& other_hash) {
  return {other_hash_side, other_hash, calculate_internal_hash(primary_hash, other_hash_side, other_hash)};
}

// Without layers the leaf is itself the root.
bytes32 ProofOfInclusion::root_hash() const { return layers.empty() ? node_hash : layers.back().combined_hash; }

namespace {

// Bit i is set when the sibling in layer i is on the left: LEFT, RIGHT, LEFT sets bits 0 and 2,
// giving 5. A big integer leaves the depth free of a machine word's limit.
mpz_class sibling_sides(const std::vector<ProofOfInclusionLayer>& layers) {
  mpz_class value = 0;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].other_hash_side == Side::LEFT) mpz_setbit(value.get_mpz_t(), i);
  }
  return value;
}

}  // namespace

std::string ProofOfInclusion::sibling_sides_integer() const { return sibling_sides(layers).get_str(10); }

std::vector<bytes32> ProofOfInclusion::sibling_hashes() const {
  std::vector<bytes32> hashes;
  hashes.reserve(layers.size());
  for (const auto& layer : layers) hashes.push_back(layer.other_hash);
  return hashes;
}

Program ProofOfInclusion::as_program() const {
  auto arena = std::make_shared<vm::Allocator>();
  vm::NodePtr hashes = vm::NodePtr{};
  // Each pair is put in front of the list, so walking backwards leaves the sibling nearest the
  // leaf at the head.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    hashes = arena->new_pair(arena->new_atom(it->other_hash.span()), hashes);
  }
  const vm::NodePtr sides = vm::new_int(*arena, sibling_sides(layers));
  const vm::NodePtr list = arena->new_pair(sides, arena->new_pair(hashes, vm::NodePtr{}));
  return Program(std::move(arena), list);
}

// Recomputes every layer from the leaf and stops at the first mismatch. This shows only that the
// proof agrees with itself; whether root_hash() is the expected root is for the caller to compare.
bool ProofOfInclusion::valid() const {
  bytes32 running = node_hash;
  for (const auto& layer : layers) {
    const bytes32 computed = calculate_internal_hash(running, layer.other_hash_side, layer.other_hash);
    if (computed != layer.combined_hash) return false;
    running = computed;
  }
  return running == root_hash();
}

TreeGenerationIncrementingError::TreeGenerationIncrementingError(const std::vector<bytes32>& tree_ids)
    : IntegrityError(hash_list_message("Found trees with generations not properly incrementing:", tree_ids)) {}

NodeHashError::NodeHashError(const std::vector<bytes32>& node_hashes)
    : IntegrityError(hash_list_message("Found nodes with incorrect hashes:", node_hashes)) {}

KeyNotFoundError::KeyNotFoundError(ByteSpan key) : std::runtime_error("Key not found: " + to_hex(key)) {}

}  // namespace morv::data_layer

// The key's length is appended because keys and values may hold zero bytes: key "a\0b" with value
// "c" and key "a" with value "b\0c" join to the same bytes, and only the final 3 or 1 tells them
// apart.
std::size_t std::hash<morv::data_layer::DiffData>::operator()(const morv::data_layer::DiffData& d) const {
  std::string text(1, static_cast<char>(d.type));
  text.append(reinterpret_cast<const char*>(d.key.data()), d.key.size());
  text.push_back('\0');
  text.append(reinterpret_cast<const char*>(d.value.data()), d.value.size());
  text += std::to_string(d.key.size());
  return std::hash<std::string>{}(text);
}
