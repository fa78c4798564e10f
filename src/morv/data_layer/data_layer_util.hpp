#pragma once
// The data layer's value types: node hashes (equal to the puzzle tree hash
// of the same tree), nodes, roots, subscriptions, differences, the tree-file
// node record, proofs of inclusion and the data layer's errors. Formats and
// meanings: docs/data-layer.md.
//
// Values; immutable once built, share const values freely between threads.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morv/types/program.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/util/streamable.hpp"

namespace morv::data_layer {

// ---- Hashes ----

// SHA-256(02 || SHA-256(01 || key) || SHA-256(01 || value)): the tree hash
// of the pair (key . value).
bytes32 leaf_hash(ByteSpan key, ByteSpan value);
// SHA-256(02 || left || right): the tree hash of a pair of hashed children.
bytes32 internal_hash(const bytes32& left, const bytes32& right);

// ---- Enumerations (stored and compared as integers) ----

enum class Status : std::uint8_t { PENDING = 1, COMMITTED = 2 };
// The data layer's node kinds (not the service kinds of the peer protocol).
enum class NodeType : std::uint8_t { INTERNAL = 1, TERMINAL = 2 };
enum class Side : std::uint8_t { LEFT = 0, RIGHT = 1 };
enum class OperationType : std::uint8_t { INSERT = 0, DELETE = 1 };

Side other_side(Side side);
// "LEFT" or "RIGHT".
std::string_view side_name(Side side);
// JSON form: "left" or "right"; read in any case ("Left", "RIGHT").
std::string marshal_side(Side side);
Side unmarshal_side(std::string_view text);  // ValueError for anything else

// The hash of a node with one child `hash` and the other child `other_hash`
// lying on `other_side`.
bytes32 calculate_internal_hash(const bytes32& hash, Side other_side, const bytes32& other_hash);

// ---- Nodes ----

struct TerminalNode {
  bytes32 hash;
  Bytes key;
  Bytes value;
  friend bool operator==(const TerminalNode&, const TerminalNode&) = default;
};

struct InternalNode {
  bytes32 hash;
  bytes32 left_hash;
  bytes32 right_hash;

  // The child opposite `hash` and its side; ValueError "provided hash not
  // present" when `hash` is neither child.
  const bytes32& other_child_hash(const bytes32& hash) const;
  Side other_child_side(const bytes32& hash) const;
  friend bool operator==(const InternalNode&, const InternalNode&) = default;
};

using Node = std::variant<TerminalNode, InternalNode>;

const bytes32& node_hash(const Node& node);
// A row of the `node` table (columns by name), by its node_type.
Node row_to_node(const SqlRow& row);

// ---- Roots, servers, subscriptions, differences ----

struct Root {
  bytes32 tree_id;
  std::optional<bytes32> node_hash;  // absent: the store is empty
  std::int64_t generation = 0;
  Status status = Status::PENDING;

  static Root from_row(const SqlRow& row);
  friend bool operator==(const Root&, const Root&) = default;
};

struct ServerInfo {
  std::string url;  // no trailing "/"
  std::int64_t num_consecutive_failures = 0;
  std::int64_t ignore_till = 0;  // Unix seconds; skipped until the time is past it
  // A mirror read from the chain (anyone may publish one), not a server the
  // user added. Read from the store; writes go by URL and ignore it.
  bool from_wallet = false;
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

struct Subscription {
  bytes32 tree_id;
  std::vector<ServerInfo> servers_info;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct DiffData {
  OperationType type = OperationType::INSERT;
  Bytes key;
  Bytes value;
  friend bool operator==(const DiffData&, const DiffData&) = default;
};

struct SyncStatus {
  bytes32 root_hash;  // the local root, or 32 zero bytes
  std::int64_t generation = 0;
  bytes32 target_root_hash;  // the root on chain
  std::int64_t target_generation = 0;
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

struct PluginStatus {
  std::map<std::string, Json> uploaders;    // plugin URL -> its status object
  std::map<std::string, Json> downloaders;
  // {"plugin_status": {"uploaders": ..., "downloaders": ...}}
  Json marshal() const;
  friend bool operator==(const PluginStatus&, const PluginStatus&) = default;
};

// ---- The tree-file node record ----

// A terminal node: key and value; an internal node: the 32-byte left and
// right hashes (73 bytes in all).
struct SerializedNode {
  bool is_terminal = false;
  Bytes value1;
  Bytes value2;
  MORV_STREAMABLE(SerializedNode, is_terminal, value1, value2)
};

// ---- Proofs of inclusion ----

struct ProofOfInclusionLayer {
  Side other_hash_side = Side::LEFT;
  bytes32 other_hash;
  bytes32 combined_hash;

  // The layer above `child_hash`, whose parent is `node`.
  static ProofOfInclusionLayer from_internal_node(const InternalNode& node, const bytes32& child_hash);
  static ProofOfInclusionLayer from_hashes(const bytes32& primary_hash, Side other_hash_side,
                                           const bytes32& other_hash);
  friend bool operator==(const ProofOfInclusionLayer&, const ProofOfInclusionLayer&) = default;
};

struct ProofOfInclusion {
  bytes32 node_hash;
  std::vector<ProofOfInclusionLayer> layers;  // the node's parent first, the root last

  // The last layer's combined hash, or the node hash without layers.
  bytes32 root_hash() const;
  // Bit i set when layer i's sibling is on the LEFT, as decimal text: proofs
  // from another party may have any number of layers.
  std::string sibling_sides_integer() const;
  std::vector<bytes32> sibling_hashes() const;
  // (sibling_sides_integer (sibling_hash ...))
  Program as_program() const;
  // Every layer's combined hash follows from the running hash.
  bool valid() const;
  friend bool operator==(const ProofOfInclusion&, const ProofOfInclusion&) = default;
};

// ---- Errors ----

class IntegrityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TreeGenerationIncrementingError : public IntegrityError {
 public:
  explicit TreeGenerationIncrementingError(const std::vector<bytes32>& tree_ids);
};

class NodeHashError : public IntegrityError {
 public:
  explicit NodeHashError(const std::vector<bytes32>& node_hashes);
};

class KeyNotFoundError : public std::runtime_error {
 public:
  explicit KeyNotFoundError(ByteSpan key);
};

class OfferIntegrityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LauncherCoinNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace morv::data_layer

template <>
struct std::hash<morv::data_layer::DiffData> {
  std::size_t operator()(const morv::data_layer::DiffData& d) const;
};

namespace morv {
MORV_STREAMABLE_EXTERN(data_layer::SerializedNode)
}  // namespace morv
