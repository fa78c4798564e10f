#pragma once
// The data store's work on one SQLite connection: every read and mutation of
// DataStore as plain synchronous code, so that an operation of many
// statements runs on the connection's thread in one hop. DataStore
// (data_store.hpp) is the interface; this header is for it alone.
//
// Used by one thread at a time, like the connection it wraps. Mutations
// expect the caller to hold a savepoint: a failure part-way leaves rows that
// only the caller's rollback removes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "morv/data_layer/data_layer_util.hpp"
#include "morv/data_layer/data_store.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::data_layer {

class TreeSql {
 public:
  explicit TreeSql(SqliteConnection& c) : c_(c) {}

  static void create_tables(SqliteConnection& c);

  // ---- Roots and generations ----
  std::int64_t get_tree_generation(const bytes32& tree_id);
  Root get_tree_root(const bytes32& tree_id, std::optional<std::int64_t> generation = std::nullopt);
  std::optional<Root> get_pending_root(const bytes32& tree_id);
  bool tree_id_exists(const bytes32& tree_id);
  std::vector<bytes32> get_tree_ids();
  std::vector<Root> get_roots_between(const bytes32& tree_id, std::int64_t begin, std::int64_t end);
  std::optional<Root> get_last_tree_root_by_hash(const bytes32& tree_id, const std::optional<bytes32>& hash,
                                                 std::optional<std::int64_t> max_generation);
  // Stores a root at `generation`, or the next one; returns the generation.
  std::int64_t insert_root(const bytes32& tree_id, const std::optional<bytes32>& node_hash, Status status,
                           std::optional<std::int64_t> generation = std::nullopt);
  void change_root_status(const Root& root, Status status);
  void clear_pending_roots(const bytes32& tree_id);
  void shift_root_generations(const bytes32& tree_id, std::int64_t shift_size);
  void rollback_to_generation(const bytes32& tree_id, std::int64_t target_generation);
  void insert_root_with_ancestor_table(const bytes32& tree_id, const std::optional<bytes32>& node_hash,
                                       Status status);
  void build_ancestor_table_for_latest_root(const bytes32& tree_id);

  // ---- Nodes ----
  bytes32 insert_node(NodeType node_type, const Bytes& value1, const Bytes& value2);
  bytes32 insert_terminal(const Bytes& key, const Bytes& value);
  bytes32 insert_internal(const bytes32& left, const bytes32& right);
  Node get_node(const bytes32& hash);
  NodeType get_node_type(const bytes32& hash);

  // ---- Tree reads (an absent root means the current root) ----
  std::vector<TerminalNode> get_keys_values(const bytes32& tree_id, const std::optional<bytes32>& root_hash);
  std::vector<Bytes> get_keys(const bytes32& tree_id, const std::optional<bytes32>& root_hash);
  KeyValueMap get_keys_values_dict(const bytes32& tree_id);
  std::vector<InternalNode> get_internal_nodes(const bytes32& tree_id, const std::optional<bytes32>& root_hash);
  TerminalNode get_node_by_key(const Bytes& key, const bytes32& tree_id, const std::optional<bytes32>& root_hash);
  std::vector<InternalNode> get_ancestors(const bytes32& node_hash, const bytes32& tree_id,
                                          const std::optional<bytes32>& root_hash);
  std::vector<InternalNode> get_ancestors_optimized(const bytes32& node_hash, const bytes32& tree_id,
                                                    std::optional<std::int64_t> generation);
  std::int64_t get_first_generation(const bytes32& node_hash, const bytes32& tree_id);
  std::optional<bytes32> get_terminal_node_for_seed(const bytes32& tree_id, const bytes32& seed);
  ProofOfInclusion get_proof_of_inclusion_by_hash(const bytes32& node_hash, const bytes32& tree_id,
                                                  const std::optional<bytes32>& root_hash);
  ProofOfInclusion get_proof_of_inclusion_by_key(const Bytes& key, const bytes32& tree_id);
  Program get_tree_as_program(const bytes32& tree_id);
  std::unordered_set<DiffData> get_kv_diff(const bytes32& tree_id, const bytes32& hash_1, const bytes32& hash_2);

  // ---- Mutations ----
  // `hints` (when given) stands for the current root's pairs in the check
  // for a present key; it is not changed here.
  bytes32 insert(const Bytes& key, const Bytes& value, const bytes32& tree_id,
                 const std::optional<bytes32>& reference_node_hash, std::optional<Side> side,
                 const KeyValueMap* hints, bool use_optimized, Status status);
  bytes32 autoinsert(const Bytes& key, const Bytes& value, const bytes32& tree_id, const KeyValueMap* hints,
                     bool use_optimized, Status status);
  // `hinted_value`: the key's value from the caller's hints (the leaf is not
  // looked up); absent: the key is looked up in the current root.
  void delete_key(const Bytes& key, const bytes32& tree_id, const std::optional<Bytes>& hinted_value,
                  bool use_optimized, Status status);
  std::optional<bytes32> insert_batch(const bytes32& tree_id, const std::vector<BatchChange>& changelist,
                                      Status status);

  // ---- Tree files ----
  void write_tree_to_file(const Root& root, const bytes32& node_hash, const bytes32& tree_id, bool deltas_only,
                          const std::function<void(ByteSpan)>& writer);

  // ---- Subscriptions and servers ----
  void subscribe(const Subscription& subscription);
  void remove_subscriptions(const bytes32& tree_id, const std::vector<std::string>& urls);
  void unsubscribe(const bytes32& tree_id);
  void update_subscriptions_from_wallet(const bytes32& tree_id, const std::vector<std::string>& new_urls);
  std::vector<Subscription> get_subscriptions();
  std::vector<ServerInfo> get_available_servers_for_store(const bytes32& tree_id, std::int64_t timestamp);
  void update_server_info(const bytes32& tree_id, const ServerInfo& server_info);
  void received_correct_file(const bytes32& tree_id, const ServerInfo& server_info);
  void received_incorrect_file(const bytes32& tree_id, const ServerInfo& server_info, std::int64_t timestamp);
  void server_misses_file(const bytes32& tree_id, const ServerInfo& server_info, std::int64_t timestamp);

  // ---- Integrity and debugging ----
  void check();
  std::string dump_tables();
  std::string dump_graphviz(const bytes32& tree_id, const std::optional<bytes32>& root_hash);

 private:
  // The root hash a read walks from: the given one, or the current root's
  // node (none for an empty store).
  std::optional<std::int64_t> latest_committed_generation(const bytes32& tree_id);
  std::optional<bytes32> resolve_root(const bytes32& tree_id, const std::optional<bytes32>& root_hash);
  std::vector<InternalNode> checked_ancestors(const bytes32& node_hash, const bytes32& tree_id, const Root& root,
                                              bool use_optimized);
  void insert_ancestor(const bytes32& hash, const std::optional<bytes32>& ancestor, const bytes32& tree_id,
                       std::int64_t generation);
  void insert_links(const std::vector<InternalNode>& nodes, const bytes32& tree_id, std::int64_t generation);
  std::optional<ServerInfo> server_row(const bytes32& tree_id, const std::string& url);

  SqliteConnection& c_;
};

}  // namespace morv::data_layer
