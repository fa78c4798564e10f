#pragma once
// DataStore: the data layer's SQLite database of merkle-tree stores (one
// shared table of content-addressed nodes, roots by store and generation,
// parent links per generation, and subscriptions with their servers).
// Schema and meanings: docs/data-layer.md.
//
// Every operation is a task of the loop that owns the store. Reads take the
// scope the caller holds (`held`, null for none) and read through it, seeing
// its uncommitted rows; writes take the caller's writer and run in a
// savepoint inside it (a transaction of their own when null): an operation
// that fails leaves the database as it was before it. `transaction()` hands
// out the writer that callers pass down to make several operations one.
//
// Hints: a key-value map that holds exactly the pairs of the store's current
// root; inserts and deletes that are given one consult it instead of
// scanning the tree and keep it up to date.
//
// Not thread-safe: one loop; the SQL runs on the connections' own threads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/data_layer/data_layer_util.hpp"
#include "morv/db/db_wrapper.hpp"

namespace morv::data_layer {

using KeyValueMap = std::map<Bytes, Bytes>;

// One change of a batch update: "insert" (key, value, and optionally both a
// reference node and a side) or "delete" (key).
struct BatchChange {
  std::string action;
  Bytes key;
  Bytes value;
  std::optional<bytes32> reference_node_hash;
  std::optional<Side> side;
  // JSON-like text for messages.
  std::string describe() const;
};

class DataStore {
 public:
  using Scope = DBWrapper2::Scope;
  using Writer = DBWrapper2::Writer;

  // Opens (creating when missing) `database`, a file path or, with `uri`,
  // an SQLite URI: WAL journal, synchronous FULL, foreign keys; creates the
  // tables in one transaction.
  static async::Task<std::unique_ptr<DataStore>> create(std::string database, bool uri);
  static async::Task<std::unique_ptr<DataStore>> create(std::string database) {
    return create(std::move(database), false);
  }

  // A writer to pass to several operations that must be one (nested in
  // `held` when given).
  async::Task<Writer> transaction(Writer* held = nullptr);
  async::Task<void> close();
  DBWrapper2& db() { return *db_; }

  // ---- Roots and generations ----
  async::Task<std::int64_t> get_tree_generation(bytes32 tree_id, const Scope* held = nullptr);
  // The COMMITTED root at `generation` (the current one when absent).
  async::Task<Root> get_tree_root(bytes32 tree_id, std::optional<std::int64_t> generation,
                                  const Scope* held = nullptr);
  async::Task<std::optional<Root>> get_pending_root(bytes32 tree_id, const Scope* held = nullptr);
  async::Task<bool> tree_id_exists(bytes32 tree_id, const Scope* held = nullptr);
  async::Task<bool> table_is_empty(bytes32 tree_id, const Scope* held = nullptr);
  // Stores with any root row, in byte order.
  async::Task<std::vector<bytes32>> get_tree_ids(const Scope* held = nullptr);
  // Roots of any status with begin <= generation < end, ascending.
  async::Task<std::vector<Root>> get_roots_between(bytes32 tree_id, std::int64_t begin, std::int64_t end,
                                                   const Scope* held = nullptr);
  async::Task<std::optional<Root>> get_last_tree_root_by_hash(bytes32 tree_id, std::optional<bytes32> hash,
                                                              std::optional<std::int64_t> max_generation,
                                                              const Scope* held = nullptr);
  async::Task<bool> create_tree(bytes32 tree_id, Status status, Writer* held = nullptr);
  async::Task<void> change_root_status(Root root, Status status, Writer* held = nullptr);
  async::Task<void> clear_pending_roots(bytes32 tree_id, Writer* held = nullptr);
  async::Task<void> shift_root_generations(bytes32 tree_id, std::int64_t shift_size, Writer* held = nullptr);
  async::Task<void> rollback_to_generation(bytes32 tree_id, std::int64_t target_generation, Writer* held = nullptr);
  async::Task<void> insert_root_with_ancestor_table(bytes32 tree_id, std::optional<bytes32> node_hash,
                                                    Status status, Writer* held = nullptr);
  async::Task<void> build_ancestor_table_for_latest_root(bytes32 tree_id, Writer* held = nullptr);

  // ---- Nodes ----
  // A node from a tree-file record: INTERNAL takes 32-byte left and right
  // hashes, TERMINAL key and value. Returns its hash.
  async::Task<bytes32> insert_node(NodeType node_type, Bytes value1, Bytes value2, Writer* held = nullptr);
  async::Task<Node> get_node(bytes32 node_hash, const Scope* held = nullptr);
  async::Task<NodeType> get_node_type(bytes32 node_hash, const Scope* held = nullptr);

  // ---- Tree reads (an absent root hash means the current root) ----
  // Leaves shallow first, then left to right.
  async::Task<std::vector<TerminalNode>> get_keys_values(bytes32 tree_id, std::optional<bytes32> root_hash,
                                                         const Scope* held = nullptr);
  async::Task<std::vector<Bytes>> get_keys(bytes32 tree_id, std::optional<bytes32> root_hash,
                                           const Scope* held = nullptr);
  async::Task<KeyValueMap> get_keys_values_dict(bytes32 tree_id, const Scope* held = nullptr);
  async::Task<std::vector<InternalNode>> get_internal_nodes(bytes32 tree_id, std::optional<bytes32> root_hash,
                                                            const Scope* held = nullptr);
  async::Task<TerminalNode> get_node_by_key(Bytes key, bytes32 tree_id, std::optional<bytes32> root_hash,
                                            const Scope* held = nullptr);
  // The path from the node's parent up to the root, by a recursive query.
  async::Task<std::vector<InternalNode>> get_ancestors(bytes32 node_hash, bytes32 tree_id,
                                                       std::optional<bytes32> root_hash,
                                                       const Scope* held = nullptr);
  // The same path from the parent links at `generation` (current when absent).
  async::Task<std::vector<InternalNode>> get_ancestors_optimized(bytes32 node_hash, bytes32 tree_id,
                                                                 std::optional<std::int64_t> generation,
                                                                 const Scope* held = nullptr);
  async::Task<std::int64_t> get_first_generation(bytes32 node_hash, bytes32 tree_id, const Scope* held = nullptr);
  async::Task<std::optional<bytes32>> get_terminal_node_for_seed(bytes32 tree_id, bytes32 seed,
                                                                 const Scope* held = nullptr);
  static Side get_side_for_seed(const bytes32& seed);
  async::Task<ProofOfInclusion> get_proof_of_inclusion_by_hash(bytes32 node_hash, bytes32 tree_id,
                                                               std::optional<bytes32> root_hash,
                                                               const Scope* held = nullptr);
  async::Task<ProofOfInclusion> get_proof_of_inclusion_by_key(Bytes key, bytes32 tree_id,
                                                              const Scope* held = nullptr);
  // The current tree as nested pairs: its tree hash is the root hash (nil
  // for an empty store).
  async::Task<Program> get_tree_as_program(bytes32 tree_id, const Scope* held = nullptr);
  // INSERT for leaves only under hash_2, DELETE for leaves only under
  // hash_1; 32 zero bytes stand for the empty tree.
  async::Task<std::unordered_set<DiffData>> get_kv_diff(bytes32 tree_id, bytes32 hash_1, bytes32 hash_2,
                                                        const Scope* held = nullptr);

  // ---- Mutations (each adds one generation) ----
  // Returns the new leaf's hash.
  async::Task<bytes32> insert(Bytes key, Bytes value, bytes32 tree_id, std::optional<bytes32> reference_node_hash,
                              std::optional<Side> side, KeyValueMap* hints, bool use_optimized, Status status,
                              Writer* held = nullptr);
  async::Task<bytes32> autoinsert(Bytes key, Bytes value, bytes32 tree_id, KeyValueMap* hints, bool use_optimized,
                                  Status status, Writer* held = nullptr);
  async::Task<void> delete_key(Bytes key, bytes32 tree_id, KeyValueMap* hints, bool use_optimized, Status status,
                               Writer* held = nullptr);
  // The changes as one new generation; returns its root (none: empty).
  async::Task<std::optional<bytes32>> insert_batch(bytes32 tree_id, std::vector<BatchChange> changelist,
                                                   Status status, Writer* held = nullptr);

  // ---- Tree files ----
  // Hands `writer` the records of the subtree of `node_hash` in post-order
  // (children before parents), each as its 4-byte big-endian length and its
  // SerializedNode bytes. With `deltas_only`, only nodes whose first
  // generation in the store is `root`'s, and nothing below the others.
  // 32 zero bytes write nothing. `writer` runs on the connection's thread
  // while the caller waits; what it throws ends the walk.
  async::Task<void> write_tree_to_file(Root root, bytes32 node_hash, bytes32 tree_id, bool deltas_only,
                                       std::function<void(ByteSpan)> writer, const Scope* held = nullptr);
  // Stores tree-file records as nodes (insert_node for each).
  async::Task<void> insert_nodes(std::vector<SerializedNode> nodes, Writer* held = nullptr);

  // ---- Subscriptions and servers (times are Unix seconds) ----
  async::Task<void> subscribe(Subscription subscription, Writer* held = nullptr);
  async::Task<void> remove_subscriptions(bytes32 tree_id, std::vector<std::string> urls, Writer* held = nullptr);
  async::Task<void> unsubscribe(bytes32 tree_id, Writer* held = nullptr);
  async::Task<void> update_subscriptions_from_wallet(bytes32 tree_id, std::vector<std::string> new_urls,
                                                     Writer* held = nullptr);
  async::Task<std::vector<Subscription>> get_subscriptions(const Scope* held = nullptr);
  async::Task<std::vector<ServerInfo>> get_available_servers_for_store(bytes32 tree_id, std::int64_t timestamp,
                                                                       const Scope* held = nullptr);
  async::Task<void> update_server_info(bytes32 tree_id, ServerInfo server_info, Writer* held = nullptr);
  async::Task<void> received_correct_file(bytes32 tree_id, ServerInfo server_info, Writer* held = nullptr);
  async::Task<void> received_incorrect_file(bytes32 tree_id, ServerInfo server_info, std::int64_t timestamp,
                                            Writer* held = nullptr);
  async::Task<void> server_misses_file(bytes32 tree_id, ServerInfo server_info, std::int64_t timestamp,
                                       Writer* held = nullptr);

  // ---- Integrity and debugging ----
  // Generations 0..n of every store, then every node's hash; throws
  // TreeGenerationIncrementingError or NodeHashError.
  async::Task<void> check(const Scope* held = nullptr);
  // Every table's name and rows.
  async::Task<std::string> dump_tables(const Scope* held = nullptr);
  // Graphviz "digraph" text of one root's tree.
  async::Task<std::string> dump_graphviz(bytes32 tree_id, std::optional<bytes32> root_hash,
                                         const Scope* held = nullptr);

 private:
  explicit DataStore(std::unique_ptr<DBWrapper2> db) : db_(std::move(db)) {}

  template <class F>
  async::Task<std::invoke_result_t<F&, SqliteConnection&>> read(const Scope* held, F fn);
  template <class F>
  async::Task<std::invoke_result_t<F&, SqliteConnection&>> write(Writer* held, F fn);

  std::unique_ptr<DBWrapper2> db_;
};

}  // namespace morv::data_layer
