/*
 * Stores versioned Merkle trees of key/value pairs in SQLite. Nodes are rows keyed by their own
 * hash and are not changed once written, so a change writes new nodes from the affected leaf up to
 * a new root and shares the rest with older trees. A root row names the top hash of one store at
 * one generation, and the `ancestors` table records child-to-parent links from the generation in
 * which they arose, so that a walk upwards need not read the whole tree. Mutations read the latest
 * committed root, write nodes, then the root, then the links. No statement here begins or ends a
 * transaction, so a change of several steps is atomic only inside one the caller holds.
 */
#include "morv/data_layer/tree_sql.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "morv/util/hex.hpp"
#include "morv/util/log.hpp"
#include "morv/vm/allocator.hpp"

namespace morv::data_layer {

namespace {

// Leaves below this depth have no place in the 62-bit left-to-right key.
constexpr std::int64_t kMaxTreeDepth = 62;

// The enum values as SQLite integers, ready for binding. They must agree with the CHECK
// constraints in `create_tables`: node_type 1 is the row with two children, 2 the row with key and
// value, and a root's status is 1 or 2.
constexpr std::int64_t kPending = static_cast<std::int64_t>(Status::PENDING);
constexpr std::int64_t kCommitted = static_cast<std::int64_t>(Status::COMMITTED);
constexpr std::int64_t kInternal = static_cast<std::int64_t>(NodeType::INTERNAL);
constexpr std::int64_t kTerminal = static_cast<std::int64_t>(NodeType::TERMINAL);

// The logger is built on first use, so it does not depend on the order in which static objects of
// different source files are initialized.
const Logger& logger() {
  static const Logger log("morv.data_layer.data_store");
  return log;
}

// Hashes are bound as 32 raw bytes, not as hex text; the length checks in the schema would refuse
// the latter. In the optional overload an absent hash becomes SQL NULL, which marks an empty tree
// in `root` and a top node in `ancestors`.
SqlValue blob(const bytes32& h) { return h.to_bytes(); }
SqlValue blob(const std::optional<bytes32>& h) { return h ? SqlValue(h->to_bytes()) : SqlValue(); }

std::string hex(const bytes32& h) { return h.to_string(); }

// The nodes under a root (bound first): hash, node_type, left, right, key,
// value, depth (the root 0) and the left-to-right key (the sum of
// 2^(62 - parent depth) over steps to a right child). Past depth 62 the shift
// is negative, which SQLite takes as a right shift: nothing is added, and
// the reads refuse such leaves.
constexpr const char* kTreeCte =
    "WITH RECURSIVE tree_from_root_hash(hash, node_type, left, right, key, value, depth, rights) AS ("
    " SELECT node.hash, node.node_type, node.left, node.right, node.key, node.value, 0, 0"
    " FROM node WHERE node.hash = ?"
    " UNION ALL"
    " SELECT node.hash, node.node_type, node.left, node.right, node.key, node.value, t.depth + 1,"
    " CASE WHEN node.hash = t.right THEN t.rights + (1 << (62 - t.depth)) ELSE t.rights END"
    " FROM node, tree_from_root_hash AS t WHERE node.hash = t.left OR node.hash = t.right) ";

// `tail` is the SELECT that reads from `tree_from_root_hash`. The first bound parameter is the
// root hash, and the placeholders of `tail` follow it. The recursion uses UNION ALL, so a subtree
// that hangs in two places yields its rows twice.
std::string tree_query(std::string_view tail) { return std::string(kTreeCte) + std::string(tail); }

// The ban after the n-th consecutive missed file (n capped at the last).
constexpr std::int64_t kMissBanSeconds[] = {300, 300, 300, 900, 900, 900, 3600, 3600, 14400};
// The ban after a server handed out a file that did not match.
constexpr std::int64_t kBadFileBanSeconds = 7 * 24 * 60 * 60;

}  // namespace

// Renders the change as JSON for error messages. A delete shows no value, and the reference and
// side appear only when they are set.
std::string BatchChange::describe() const {
  JsonObject o{{"action", action}, {"key", to_hex(key)}};
  if (action != "delete") o.append("value", to_hex(value));
  if (reference_node_hash) o.append("reference_node_hash", reference_node_hash->to_string());
  if (side) o.append("side", marshal_side(*side));
  return Json(std::move(o)).dump();
}

void TreeSql::create_tables(SqliteConnection& c) {
  // The constraints carry rules the methods build on. The trigger refuses updates to `node`, so
  // inserts there must skip existing rows and not overwrite them. The key of `root` gives each
  // store one row per generation, whether pending or committed. The key of `ancestors` gives a
  // node at most one parent per store and generation.
  c.execute_script(
      "CREATE TABLE IF NOT EXISTS node("
      " hash BLOB PRIMARY KEY NOT NULL CHECK(length(hash) == 32),"
      " node_type INTEGER NOT NULL CHECK("
      "  (node_type == 1 AND left IS NOT NULL AND right IS NOT NULL AND key IS NULL AND value IS NULL)"
      "  OR (node_type == 2 AND left IS NULL AND right IS NULL AND key IS NOT NULL AND value IS NOT NULL)),"
      " left BLOB REFERENCES node,"
      " right BLOB REFERENCES node,"
      " key BLOB,"
      " value BLOB);"
      "CREATE TRIGGER IF NOT EXISTS no_node_updates BEFORE UPDATE ON node"
      " BEGIN SELECT RAISE(FAIL, 'updates not allowed to the node table'); END;"
      "CREATE TABLE IF NOT EXISTS root("
      " tree_id BLOB NOT NULL CHECK(length(tree_id) == 32),"
      " generation INTEGER NOT NULL CHECK(generation >= 0),"
      " node_hash BLOB,"
      " status INTEGER NOT NULL CHECK(status == 1 OR status == 2),"
      " PRIMARY KEY(tree_id, generation),"
      " FOREIGN KEY(node_hash) REFERENCES node(hash));"
      "CREATE TABLE IF NOT EXISTS ancestors("
      " hash BLOB NOT NULL REFERENCES node,"
      " ancestor BLOB CHECK(length(ancestor) == 32),"
      " tree_id BLOB NOT NULL CHECK(length(tree_id) == 32),"
      " generation INTEGER NOT NULL,"
      " PRIMARY KEY(hash, tree_id, generation),"
      " FOREIGN KEY(ancestor) REFERENCES node(hash));"
      "CREATE TABLE IF NOT EXISTS subscriptions("
      " tree_id BLOB NOT NULL CHECK(length(tree_id) == 32),"
      " url TEXT,"
      " ignore_till INTEGER,"
      " num_consecutive_failures INTEGER,"
      " from_wallet tinyint CHECK(from_wallet == 0 OR from_wallet == 1),"
      " PRIMARY KEY(tree_id, url));"
      "CREATE INDEX IF NOT EXISTS node_hash ON root(node_hash);");
}

// ---- Roots and generations ----

std::optional<std::int64_t> TreeSql::latest_committed_generation(const bytes32& tree_id) {
  // Walks the primary key backwards to the first COMMITTED row.
  auto row = c_.fetch_one("SELECT generation FROM root WHERE tree_id = ? AND status = ? ORDER BY generation DESC LIMIT 1",
                          {blob(tree_id), kCommitted});
  // A store whose only root is pending has no committed generation and yields nullopt, like an
  // unknown store. `insert_root` turns that into generation 0.
  if (!row) return std::nullopt;
  return row->get_int(0);
}

// For callers that need a generation to exist: throws where `latest_committed_generation` gives
// nullopt.
std::int64_t TreeSql::get_tree_generation(const bytes32& tree_id) {
  const auto generation = latest_committed_generation(tree_id);
  if (!generation) throw std::runtime_error("No generations found for tree ID: " + hex(tree_id));
  return *generation;
}

// Without a generation the latest committed one is used. A pending root is not found even when its
// generation is named. An empty tree does have a row here: it returns a Root without `node_hash`,
// whereas an unknown store or generation throws.
Root TreeSql::get_tree_root(const bytes32& tree_id, std::optional<std::int64_t> generation) {
  const std::int64_t g = generation ? *generation : get_tree_generation(tree_id);
  auto row = c_.fetch_one("SELECT * FROM root WHERE tree_id = ? AND generation = ? AND status = ?",
                          {blob(tree_id), g, kCommitted});
  if (!row) {
    throw std::runtime_error("unable to find root for id, generation: " + hex(tree_id) + ", " + std::to_string(g));
  }
  return Root::from_row(*row);
}

std::optional<Root> TreeSql::get_pending_root(const bytes32& tree_id) {
  // The schema allows pending rows at several generations, so two rows are fetched: enough to tell
  // a single pending root from an ambiguous state without reading more.
  auto rows = c_.fetch_all("SELECT * FROM root WHERE tree_id = ? AND status = ? LIMIT 2", {blob(tree_id), kPending});
  if (rows.empty()) return std::nullopt;
  if (rows.size() > 1) throw std::runtime_error("multiple pending roots found for id: " + hex(tree_id));
  return Root::from_row(rows[0]);
}

// Only a committed root makes a store exist here. `get_tree_ids` applies no such filter and also
// lists stores that have just a pending root.
bool TreeSql::tree_id_exists(const bytes32& tree_id) {
  return c_.fetch_one("SELECT 1 FROM root WHERE tree_id = ? AND status = ? LIMIT 1", {blob(tree_id), kCommitted})
      .has_value();
}

std::vector<bytes32> TreeSql::get_tree_ids() {
  std::vector<bytes32> ids;
  for (const auto& row : c_.fetch_all("SELECT DISTINCT tree_id FROM root ORDER BY tree_id")) {
    ids.emplace_back(row.get_blob(0));
  }
  return ids;
}

// The range is half-open: begin 2 and end 5 give generations 2, 3 and 4. Generations without a row
// are skipped silently, and a pending root inside the range is returned too.
std::vector<Root> TreeSql::get_roots_between(const bytes32& tree_id, std::int64_t begin, std::int64_t end) {
  std::vector<Root> roots;
  for (const auto& row : c_.fetch_all(
           "SELECT * FROM root WHERE tree_id = ? AND generation >= ? AND generation < ? ORDER BY generation ASC",
           {blob(tree_id), begin, end})) {
    roots.push_back(Root::from_row(row));
  }
  return roots;
}

std::optional<Root> TreeSql::get_last_tree_root_by_hash(const bytes32& tree_id, const std::optional<bytes32>& hash,
                                                        std::optional<std::int64_t> max_generation) {
  // The bound is exclusive: with `max_generation` 7 the newest candidate is generation 6. The
  // query compares with `IS`, since a null hash asks for the last empty tree and `=` matches no
  // NULL.
  const std::int64_t bound = max_generation ? *max_generation : SQLITE_INT_MAX;
  auto row = c_.fetch_one(
      "SELECT * FROM root WHERE tree_id = ? AND node_hash IS ? AND generation < ? ORDER BY generation DESC LIMIT 1",
      {blob(tree_id), blob(hash), bound});
  if (!row) return std::nullopt;
  return Root::from_row(*row);
}

// Without an explicit generation the root goes one above the latest committed one, or to 0 for a
// new store: after generations 0 to 3 it gets 4. A pending root is not counted but does occupy its
// generation, so it must be cleared or committed before another root can take that number.
std::int64_t TreeSql::insert_root(const bytes32& tree_id, const std::optional<bytes32>& node_hash, Status status,
                                  std::optional<std::int64_t> generation) {
  std::int64_t g = 0;
  if (generation) {
    g = *generation;
  } else if (const auto latest = latest_committed_generation(tree_id)) {
    g = *latest + 1;
  }
  c_.execute("INSERT INTO root(tree_id, generation, node_hash, status) VALUES(?, ?, ?, ?)",
             {blob(tree_id), g, blob(node_hash), static_cast<std::int64_t>(status)});
  // A null parent marks this node as the top from this generation on. It is needed because the
  // same hash may have been a child earlier, for example a leaf that became the root when its
  // sibling was deleted; without the row, an upward walk would follow the old link.
  if (status == Status::COMMITTED && node_hash) insert_ancestor(*node_hash, std::nullopt, tree_id, g);
  return g;
}

// Updates the stored row, not the Root passed in. On commit only the root's own null-parent row is
// added. The links below it are not, as inserts with a pending status skip them;
// `build_ancestor_table_for_latest_root` writes those once the root is committed.
void TreeSql::change_root_status(const Root& root, Status status) {
  c_.execute("UPDATE root SET status = ? WHERE tree_id = ? AND generation = ?",
             {static_cast<std::int64_t>(status), blob(root.tree_id), root.generation});
  if (status == Status::COMMITTED && root.node_hash) {
    insert_ancestor(*root.node_hash, std::nullopt, root.tree_id, root.generation);
  }
}

// Also frees the generation number that the pending root held, so that the next `insert_root` can
// use it.
void TreeSql::clear_pending_roots(const bytes32& tree_id) {
  c_.execute("DELETE FROM root WHERE tree_id = ? AND status = ?", {blob(tree_id), kPending});
}

// Repeats the current root as new committed generations: at generation 3 a shift of 2 adds 4 and 5
// with the same hash. No other links are needed, because lookups take the newest link at or below
// the generation asked for. A shift of zero or less adds nothing.
void TreeSql::shift_root_generations(const bytes32& tree_id, std::int64_t shift_size) {
  const Root root = get_tree_root(tree_id);
  for (std::int64_t i = 0; i < shift_size; ++i) insert_root(tree_id, root.node_hash, Status::COMMITTED);
}

// The target generation itself stays; all later roots of the store go, pending ones included. Node
// rows are left alone, as other generations or stores may share them, and `insert_batch` depends
// on that to keep the tree it has just built.
void TreeSql::rollback_to_generation(const bytes32& tree_id, std::int64_t target_generation) {
  c_.execute("DELETE FROM ancestors WHERE tree_id = ? AND generation > ?", {blob(tree_id), target_generation});
  c_.execute("DELETE FROM root WHERE tree_id = ? AND generation > ?", {blob(tree_id), target_generation});
}

void TreeSql::insert_root_with_ancestor_table(const bytes32& tree_id, const std::optional<bytes32>& node_hash,
                                              Status status) {
  // The root must be stored first, since building the links reads it back as the latest committed
  // root. A pending root gets no links yet, because lookups go through committed generations.
  insert_root(tree_id, node_hash, status);
  if (status == Status::COMMITTED) build_ancestor_table_for_latest_root(tree_id);
}

// Writes the links that are new in the latest committed generation, by walking down from its root
// and stopping at every subtree the previous generation already held. The work therefore follows
// the size of the change and not that of the tree.
void TreeSql::build_ancestor_table_for_latest_root(const bytes32& tree_id) {
  const Root root = get_tree_root(tree_id);
  if (!root.node_hash) return;
  // The clamp keeps generation 0 from asking for generation -1, for which `get_tree_root` would
  // throw.
  const Root previous = get_tree_root(tree_id, std::max<std::int64_t>(root.generation - 1, 0));
  // Whether a node is in the previous generation's tree, found from that
  // generation's links rather than by reading both trees whole: a node is
  // there when it is that root or its parent there is (a parent holds its
  // child by content, so a chain of links that reaches the root proves it).
  // Every node met on a walk shares its answer.
  std::unordered_map<bytes32, bool> in_previous;
  // The known answer from which the others follow: a walk that reaches the previous root proves
  // its whole trail was in that tree.
  if (previous.node_hash) in_previous.emplace(*previous.node_hash, true);
  const auto held_before = [&](const bytes32& start) {
    if (!previous.node_hash) return false;
    std::vector<bytes32> walked;
    bytes32 hash = start;
    bool held = false;
    while (true) {
      if (auto it = in_previous.find(hash); it != in_previous.end()) {
        held = it->second;
        break;
      }
      walked.push_back(hash);
      // The bound is the previous generation, not the new one. The loop below adds links at the
      // new generation while it runs, and reading those would lead the walk into the new tree and
      // give wrong answers.
      auto row = c_.fetch_one(
          "SELECT ancestor FROM ancestors WHERE hash = ? AND tree_id = ? AND generation <= ?"
          " ORDER BY generation DESC LIMIT 1",
          {blob(hash), blob(tree_id), previous.generation});
      if (!row || row->is_null(0)) break;  // a root, and not the previous one
      hash = bytes32(row->get_blob(0));
    }
    for (const bytes32& h : walked) in_previous.emplace(h, held);
    return held;
  };
  // The internal nodes of the new tree that the previous one lacks lie on
  // paths from the root: below a node the previous tree held, all is held.
  std::vector<bytes32> stack{*root.node_hash};
  // Depth-first with an explicit stack, so a deep tree costs heap memory and not call stack.
  while (!stack.empty()) {
    const bytes32 hash = stack.back();
    stack.pop_back();
    const Node node = get_node(hash);
    const auto* internal = std::get_if<InternalNode>(&node);
    // A leaf has no children to link; its own link was written when its parent was visited. A node
    // held before already has valid links everywhere below it.
    if (!internal || held_before(hash)) continue;
    // Both children are linked, including one that was held before, since its parent is new. Say
    // leaf x changes under P(x, y): y is an old node, but it needs a link to the new parent P', or
    // a walk from y would end at the old root.
    insert_ancestor(internal->left_hash, hash, tree_id, root.generation);
    insert_ancestor(internal->right_hash, hash, tree_id, root.generation);
    stack.push_back(internal->left_hash);
    stack.push_back(internal->right_hash);
  }
}

// ---- Nodes ----

namespace {

// The node row's six columns as stored.
SqlParams node_columns(const bytes32& hash, NodeType type, const std::optional<bytes32>& left,
                       const std::optional<bytes32>& right, const std::optional<Bytes>& key,
                       const std::optional<Bytes>& value) {
  // The order must match the column lists of both statements in `store_node`, which compares
  // stored rows with these values by position.
  return {blob(hash), static_cast<std::int64_t>(type), blob(left), blob(right),
          key ? SqlValue(*key) : SqlValue(), value ? SqlValue(*value) : SqlValue()};
}

}  // namespace

// The two values mean different things by type: left and right child hash for an internal node,
// key and value for a leaf. The sizes are checked before the conversion to `bytes32`, so that the
// error can name both lengths.
bytes32 TreeSql::insert_node(NodeType node_type, const Bytes& value1, const Bytes& value2) {
  if (node_type == NodeType::INTERNAL) {
    if (value1.size() != 32 || value2.size() != 32) {
      throw ValueError("Internal node children must be 32-byte hashes, got " + std::to_string(value1.size()) +
                       " and " + std::to_string(value2.size()) + " bytes");
    }
    return insert_internal(bytes32(value1), bytes32(value2));
  }
  return insert_terminal(value1, value2);
}

namespace {

// Inserts a node unless its hash is already present, which is normal: trees of other generations
// or stores share nodes. An existing row must match in every column, or the call throws.
void store_node(SqliteConnection& c, const SqlParams& columns) {
  c.execute(
      "INSERT INTO node(hash, node_type, left, right, key, value) VALUES(?, ?, ?, ?, ?, ?)"
      " ON CONFLICT(hash) DO NOTHING",
      columns);
  // The change count belongs to the latest data-changing statement, so it has to be read right
  // after the insert. Zero means the hash was there already and the comparison below is needed.
  if (c.changes() > 0) return;
  auto row = c.fetch_one("SELECT hash, node_type, left, right, key, value FROM node WHERE hash = ?", {columns[0]});
  bool same = row.has_value();
  for (std::size_t i = 0; same && i < columns.size(); ++i) same = (*row)[i] == columns[i];
  if (!same) {
    throw std::runtime_error("Requested insertion of node with matching hash but other values differ: " +
                             to_hex(std::get<Bytes>(columns[0])));
  }
}

}  // namespace

// The hash is derived from key and value, so inserting the same pair again returns the same hash
// and adds no row.
bytes32 TreeSql::insert_terminal(const Bytes& key, const Bytes& value) {
  const bytes32 hash = leaf_hash(key, value);
  store_node(c_, node_columns(hash, NodeType::TERMINAL, std::nullopt, std::nullopt, key, value));
  return hash;
}

// The order of the children is part of the node: swapping them is a different node. Both child
// rows should exist already, as the columns reference `node`; the mutations ensure this by
// building from the leaf upwards.
bytes32 TreeSql::insert_internal(const bytes32& left, const bytes32& right) {
  const bytes32 hash = internal_hash(left, right);
  store_node(c_, node_columns(hash, NodeType::INTERNAL, left, right, std::nullopt, std::nullopt));
  return hash;
}

// A hash without a row is an error and not an empty result, so tree walks can follow child hashes
// without checking each one.
Node TreeSql::get_node(const bytes32& hash) {
  auto row = c_.fetch_one("SELECT * FROM node WHERE hash = ?", {blob(hash)});
  if (!row) throw std::runtime_error("Node not found for requested hash: " + hex(hash));
  return row_to_node(*row);
}

// Reads the type column alone, which spares building a full Node when only the kind matters.
NodeType TreeSql::get_node_type(const bytes32& hash) {
  auto row = c_.fetch_one("SELECT node_type FROM node WHERE hash = ?", {blob(hash)});
  if (!row) throw std::runtime_error("No node found for specified hash: " + hex(hash));
  return static_cast<NodeType>(row->get_int(0));
}

// ---- Tree reads ----

std::optional<bytes32> TreeSql::resolve_root(const bytes32& tree_id, const std::optional<bytes32>& root_hash) {
  // A given root hash is taken as it is, so `tree_id` matters only when none is given. That lets
  // callers read a root that is not the latest committed one. An empty result means the tree is
  // empty; an unknown store throws from `get_tree_root`.
  if (root_hash) return root_hash;
  return get_tree_root(tree_id).node_hash;
}

std::vector<TerminalNode> TreeSql::get_keys_values(const bytes32& tree_id, const std::optional<bytes32>& root_hash) {
  const auto root = resolve_root(tree_id, root_hash);
  std::vector<TerminalNode> leaves;
  if (!root) return leaves;
  // Sorted by depth first and from left to right only within a depth. Take a root with a leaf c on
  // its right and an internal node (a, b) on its left: c has depth 1, while a and b have depth 2
  // with `rights` 0 and 2^61. The result is c, a, b.
  for (const auto& row : c_.fetch_all(tree_query("SELECT hash, key, value, depth FROM tree_from_root_hash"
                                                 " WHERE node_type = ? ORDER BY depth ASC, rights ASC"),
                                      {blob(*root), kTerminal})) {
    // Depth 62 is still accepted and 63 is refused. Failing is preferable to returning an order
    // that looks valid but isn't.
    if (row.get_int(3) > kMaxTreeDepth) {
      throw std::runtime_error("Tree depth exceeded 62, unable to guarantee left-to-right node order.");
    }
    leaves.push_back(TerminalNode{bytes32(row.get_blob(0)), row.get_blob(1), row.get_blob(2)});
  }
  return leaves;
}

// No order is asked of the query, so callers must not rely on one; for the same reason the depth
// limit of `get_keys_values` does not apply here.
std::vector<Bytes> TreeSql::get_keys(const bytes32& tree_id, const std::optional<bytes32>& root_hash) {
  const auto root = resolve_root(tree_id, root_hash);
  std::vector<Bytes> keys;
  if (!root) return keys;
  for (const auto& row :
       c_.fetch_all(tree_query("SELECT key FROM tree_from_root_hash WHERE node_type = ?"), {blob(*root), kTerminal})) {
    keys.push_back(row.get_blob(0));
  }
  return keys;
}

// Reads the latest committed tree only. `insert_batch` uses the map as its picture of the present
// keys, then keeps it up to date itself.
KeyValueMap TreeSql::get_keys_values_dict(const bytes32& tree_id) {
  KeyValueMap pairs;
  const auto root = resolve_root(tree_id, std::nullopt);
  if (!root) return pairs;
  for (const auto& row : c_.fetch_all(tree_query("SELECT key, value FROM tree_from_root_hash WHERE node_type = ?"),
                                      {blob(*root), kTerminal})) {
    pairs.emplace(row.get_blob(0), row.get_blob(1));
  }
  return pairs;
}

// In no particular order. A tree that consists of a single leaf has no internal nodes and gives an
// empty vector, just as an empty tree does.
std::vector<InternalNode> TreeSql::get_internal_nodes(const bytes32& tree_id,
                                                      const std::optional<bytes32>& root_hash) {
  const auto root = resolve_root(tree_id, root_hash);
  std::vector<InternalNode> nodes;
  if (!root) return nodes;
  for (const auto& row : c_.fetch_all(tree_query("SELECT hash, left, right FROM tree_from_root_hash WHERE node_type = ?"),
                                      {blob(*root), kInternal})) {
    nodes.push_back(InternalNode{bytes32(row.get_blob(0)), bytes32(row.get_blob(1)), bytes32(row.get_blob(2))});
  }
  return nodes;
}

// The search runs within the tree under the root and not over the `node` table, where the same key
// may occur with values from other generations or stores. An empty tree and a missing key both end
// in `KeyNotFoundError`.
TerminalNode TreeSql::get_node_by_key(const Bytes& key, const bytes32& tree_id,
                                      const std::optional<bytes32>& root_hash) {
  const auto root = resolve_root(tree_id, root_hash);
  if (root) {
    auto row = c_.fetch_one(tree_query("SELECT hash, key, value FROM tree_from_root_hash"
                                       " WHERE node_type = ? AND key = ? LIMIT 1"),
                            {blob(*root), kTerminal, key});
    if (row) return TerminalNode{bytes32(row->get_blob(0)), row->get_blob(1), row->get_blob(2)};
  }
  throw KeyNotFoundError(key);
}

// Finds the path without the `ancestors` table, by reading the tree itself, so it is slower than
// `get_ancestors_optimized` but works for any root, committed or not. The result runs from the
// parent up: for a leaf under P under root R it is P, R. The root itself has no ancestors, and
// neither has a node outside the tree.
std::vector<InternalNode> TreeSql::get_ancestors(const bytes32& node_hash, const bytes32& tree_id,
                                                 const std::optional<bytes32>& root_hash) {
  const auto root = resolve_root(tree_id, root_hash);
  if (!root) throw std::runtime_error("Root hash is unspecified for tree ID: " + hex(tree_id));
  // The nodes under the root met with every node above the reference.
  const auto rows = c_.fetch_all(
      "WITH RECURSIVE"
      " tree_from_root_hash(hash, node_type, left, right) AS ("
      "  SELECT node.hash, node.node_type, node.left, node.right FROM node WHERE node.hash = ?"
      "  UNION ALL"
      "  SELECT node.hash, node.node_type, node.left, node.right FROM node, tree_from_root_hash AS t"
      "  WHERE node.hash = t.left OR node.hash = t.right),"
      " ancestors(hash, left, right, depth) AS ("
      "  SELECT node.hash, node.left, node.right, 1 FROM node WHERE node.left = ? OR node.right = ?"
      "  UNION ALL"
      "  SELECT node.hash, node.left, node.right, a.depth + 1 FROM node, ancestors AS a"
      "  WHERE node.left = a.hash OR node.right = a.hash)"
      " SELECT a.hash, a.left, a.right FROM tree_from_root_hash AS t INNER JOIN ancestors AS a"
      " ON t.hash = a.hash ORDER BY a.depth ASC",
      {blob(*root), blob(node_hash), blob(node_hash)});
  std::vector<InternalNode> path;
  path.reserve(rows.size());
  for (const auto& row : rows) {
    path.push_back(InternalNode{bytes32(row.get_blob(0)), bytes32(row.get_blob(1)), bytes32(row.get_blob(2))});
  }
  return path;
}

// Climbs one link per query, giving the same parent-to-root order as `get_ancestors`. An empty
// path is ambiguous: the tree may be empty, the node may be the root, or it may be unknown;
// `checked_ancestors` settles that for the mutations.
std::vector<InternalNode> TreeSql::get_ancestors_optimized(const bytes32& node_hash, const bytes32& tree_id,
                                                           std::optional<std::int64_t> generation) {
  const Root root = get_tree_root(tree_id, generation);
  std::vector<InternalNode> path;
  if (!root.node_hash) return path;
  // The newest link at or below the generation decides; a null parent
  // there marks a root and ends the walk even when older rows name one.
  bytes32 walked = node_hash;
  while (true) {
    // The LEFT JOIN matters: a null parent has no matching node, and an inner join would drop that
    // row. The LIMIT would then pick an older row that does name a parent, and the walk would
    // carry on past the root.
    auto row = c_.fetch_one(
        "SELECT a.ancestor, n.left, n.right FROM ancestors AS a LEFT JOIN node AS n ON n.hash = a.ancestor"
        " WHERE a.hash = ? AND a.tree_id = ? AND a.generation <= ? ORDER BY a.generation DESC LIMIT 1",
        {blob(walked), blob(tree_id), root.generation});
    if (!row || row->is_null(0)) break;
    path.push_back(InternalNode{bytes32(row->get_blob(0)), bytes32(row->get_blob(1)), bytes32(row->get_blob(2))});
    walked = path.back().hash;
  }
  // A chain that ends anywhere but at this generation's root belongs to some other tree, so it
  // must not be used to rebuild nodes.
  if (!path.empty() && path.back().hash != *root.node_hash) {
    throw std::runtime_error("Ancestors list didn't produce the root as top result.");
  }
  return path;
}

// The earliest generation in which the store linked this node, either to a parent or as a root. A
// node that was removed and later came back still reports its first appearance. Nodes seen only in
// a pending tree have no links and make this throw.
std::int64_t TreeSql::get_first_generation(const bytes32& node_hash, const bytes32& tree_id) {
  auto row = c_.fetch_one("SELECT MIN(generation) FROM ancestors WHERE hash = ? AND tree_id = ?",
                          {blob(node_hash), blob(tree_id)});
  if (!row || row->is_null(0)) {
    throw std::runtime_error("Cannot find first generation of node " + hex(node_hash) + " in tree ID: " +
                             hex(tree_id));
  }
  return row->get_int(0);
}

// Picks a leaf by walking from the root and letting one seed bit decide at each internal node. The
// same seed on the same tree thus leads to the same leaf. Only an empty tree gives nullopt.
std::optional<bytes32> TreeSql::get_terminal_node_for_seed(const bytes32& tree_id, const bytes32& seed) {
  const auto root = resolve_root(tree_id, std::nullopt);
  if (!root) return std::nullopt;
  // The seed is a big-endian number read from its least significant bit up;
  // past its 256 bits the path is all zeros (left).
  bytes32 hash = *root;
  for (std::size_t i = 0;; ++i) {
    const Node node = get_node(hash);
    const auto* internal = std::get_if<InternalNode>(&node);
    if (!internal) return hash;
    // Bit i sits in byte 31 - i / 8, so the last byte is used first. A seed ending in 0x05 (binary
    // 101) goes right, left, right; bit 8 is the lowest bit of byte 30.
    const bool right = i < 256 && ((seed.data()[31 - i / 8] >> (i % 8)) & 1) != 0;
    hash = right ? internal->right_hash : internal->left_hash;
  }
}

// Builds the proof from the leaf side up, with one layer per ancestor that combines the node
// reached so far with its sibling. It needs no `ancestors` links, so it also serves roots that are
// not committed.
ProofOfInclusion TreeSql::get_proof_of_inclusion_by_hash(const bytes32& node_hash, const bytes32& tree_id,
                                                         const std::optional<bytes32>& root_hash) {
  const auto root = resolve_root(tree_id, root_hash);
  // Throws for an empty tree, so `root` does hold a value where it is dereferenced below.
  const std::vector<InternalNode> ancestors = get_ancestors(node_hash, tree_id, root);
  ProofOfInclusion proof{node_hash, {}};
  bytes32 walked = node_hash;
  for (const InternalNode& ancestor : ancestors) {
    proof.layers.push_back(ProofOfInclusionLayer::from_internal_node(ancestor, walked));
    // The next layer's child is this ancestor; `from_internal_node` needs it to tell which side
    // the path came from.
    walked = ancestor.hash;
  }
  // A node that is not under the root has no ancestors there: its "proof"
  // would prove only itself.
  if (proof.root_hash() != *root) {
    throw std::runtime_error("Incorrect root, expected: " + hex(*root) + " has: " + hex(proof.root_hash()));
  }
  return proof;
}

// The root is read once and its hash passed to both lookups, so the leaf and its proof refer to
// the same tree. A missing key, or an empty tree, throws `KeyNotFoundError`.
ProofOfInclusion TreeSql::get_proof_of_inclusion_by_key(const Bytes& key, const bytes32& tree_id) {
  const Root root = get_tree_root(tree_id);
  const TerminalNode leaf = get_node_by_key(key, tree_id, root.node_hash);
  return get_proof_of_inclusion_by_hash(leaf.hash, tree_id, root.node_hash);
}

// A leaf becomes the pair (key . value) and an internal node the pair (left . right), so the
// result mirrors the tree's shape. An empty tree gives a default Program.
Program TreeSql::get_tree_as_program(const bytes32& tree_id) {
  const auto root = resolve_root(tree_id, std::nullopt);
  if (!root) return Program();
  struct Row {
    bool terminal;
    Bytes a;  // key, or left hash
    Bytes b;  // value, or right hash
  };
  // All rows are fetched by one query and indexed by hash, so the build below makes no further
  // lookups in the database. A node that occurs twice is kept once, its content being fixed by its
  // hash.
  std::unordered_map<bytes32, Row> rows;
  for (const auto& row : c_.fetch_all(tree_query("SELECT hash, node_type, left, right, key, value FROM tree_from_root_hash"),
                                      {blob(*root)})) {
    const bool terminal = row.get_int(1) == kTerminal;
    rows.emplace(bytes32(row.get_blob(0)), terminal ? Row{true, row.get_blob(4), row.get_blob(5)}
                                                    : Row{false, row.get_blob(2), row.get_blob(3)});
  }
  // Built bottom-up in one arena with an explicit stack: a tree from a file
  // may be deeper than any recursion should go.
  auto arena = std::make_shared<vm::Allocator>();
  std::unordered_map<bytes32, vm::NodePtr> built;
  // The flag tells the two visits of an internal node apart: false on the way down, true once both
  // children are in `built`.
  std::vector<std::pair<bytes32, bool>> stack{{*root, false}};
  while (!stack.empty()) {
    auto [hash, children_done] = stack.back();
    stack.pop_back();
    const Row& row = rows.at(hash);
    if (row.terminal) {
      built[hash] = arena->new_pair(arena->new_atom(row.a), arena->new_atom(row.b));
    } else if (children_done) {
      built[hash] = arena->new_pair(built.at(bytes32(row.a)), built.at(bytes32(row.b)));
    } else {
      // The node goes back below its children on the stack, so they are popped and built first.
      // Pushed in any other order, `built.at` would be asked for a child that does not exist yet.
      stack.emplace_back(hash, true);
      stack.emplace_back(bytes32(row.b), false);
      stack.emplace_back(bytes32(row.a), false);
    }
  }
  // Node pointers refer into the arena, so the arena has to travel with the top node; the Program
  // takes over the shared pointer.
  const vm::NodePtr top = built.at(*root);
  return Program(std::move(arena), top);
}

// Compares two trees by leaf hash. As that hash covers key and value, a changed value shows up as
// two entries: k going from 1 to 2 gives a DELETE of (k, 1) and an INSERT of (k, 2). Leaves that
// merely moved within the tree do not appear.
std::unordered_set<DiffData> TreeSql::get_kv_diff(const bytes32& tree_id, const bytes32& hash_1,
                                                  const bytes32& hash_2) {
  // A default-constructed hash stands for the empty tree, whose leaves are an empty list and not
  // an error. This makes a diff against nothing possible: all leaves of the other tree are then
  // inserts or deletes.
  const bytes32 empty{};
  auto leaves = [&](const bytes32& hash) {
    std::vector<TerminalNode> found;
    if (hash == empty) return found;
    found = get_keys_values(tree_id, hash);
    // An unknown root is an error, not "no differences".
    if (found.empty()) throw std::runtime_error("Can't find keys and values for " + hex(hash));
    return found;
  };
  const auto old_leaves = leaves(hash_1);
  const auto new_leaves = leaves(hash_2);
  std::unordered_set<bytes32> old_hashes;
  std::unordered_set<bytes32> new_hashes;
  for (const auto& leaf : old_leaves) old_hashes.insert(leaf.hash);
  for (const auto& leaf : new_leaves) new_hashes.insert(leaf.hash);
  std::unordered_set<DiffData> diff;
  for (const auto& leaf : new_leaves) {
    if (!old_hashes.contains(leaf.hash)) diff.insert(DiffData{OperationType::INSERT, leaf.key, leaf.value});
  }
  for (const auto& leaf : old_leaves) {
    if (!new_hashes.contains(leaf.hash)) diff.insert(DiffData{OperationType::DELETE, leaf.key, leaf.value});
  }
  return diff;
}

// ---- Mutations ----

void TreeSql::insert_ancestor(const bytes32& hash, const std::optional<bytes32>& ancestor, const bytes32& tree_id,
                              std::int64_t generation) {
  // Writing the same link again is harmless, but a second, different parent for the same node,
  // store and generation is refused: upward walks need one answer per generation.
  c_.execute(
      "INSERT INTO ancestors(hash, ancestor, tree_id, generation) VALUES(?, ?, ?, ?)"
      " ON CONFLICT(hash, tree_id, generation) DO NOTHING",
      {blob(hash), blob(ancestor), blob(tree_id), generation});
  if (c_.changes() > 0) return;
  auto row = c_.fetch_one("SELECT ancestor FROM ancestors WHERE hash = ? AND tree_id = ? AND generation = ?",
                          {blob(hash), blob(tree_id), generation});
  // Compares the bound forms, so a null parent equals a stored NULL.
  if (row && (*row)[0] == blob(ancestor)) return;
  throw std::runtime_error("Requested insertion of ancestor, where ancestor differ, but other values are identical: " +
                           hex(hash) + " " + std::to_string(generation) + " " + hex(tree_id));
}

// Links the children of the given nodes to them. The top node's own row, with its null parent,
// comes from `insert_root`, so both are needed for a complete walk.
void TreeSql::insert_links(const std::vector<InternalNode>& nodes, const bytes32& tree_id, std::int64_t generation) {
  for (const InternalNode& node : nodes) {
    insert_ancestor(node.left_hash, node.hash, tree_id, generation);
    insert_ancestor(node.right_hash, node.hash, tree_id, generation);
  }
}

// The path a mutation rebuilds, verified before use. The optimized path is the one returned in
// either case; with `use_optimized` false the slow walk runs as well, purely to compare the two.
std::vector<InternalNode> TreeSql::checked_ancestors(const bytes32& node_hash, const bytes32& tree_id,
                                                     const Root& root, bool use_optimized) {
  std::vector<InternalNode> ancestors = get_ancestors_optimized(node_hash, tree_id, root.generation);
  if (!use_optimized && ancestors != get_ancestors(node_hash, tree_id, root.node_hash)) {
    throw std::runtime_error("Ancestors optimized didn't produce the expected result.");
  }
  // Without a parent the node must be the root itself, not a stranger.
  if (ancestors.empty() && node_hash != root.node_hash) {
    throw std::runtime_error("Ancestors list didn't produce the root as top result.");
  }
  return ancestors;
}

// Puts the new leaf next to an existing leaf. A new internal node holding both takes the reference
// leaf's place, and each ancestor is written anew up to a new root; the old nodes stay for older
// generations. The reference and side must be absent for an empty tree and present otherwise. When
// `hints` is given it must hold exactly the current tree's pairs, because it replaces the query
// for duplicate keys.
bytes32 TreeSql::insert(const Bytes& key, const Bytes& value, const bytes32& tree_id,
                        const std::optional<bytes32>& reference_node_hash, std::optional<Side> side,
                        const KeyValueMap* hints, bool use_optimized, Status status) {
  const Root root = get_tree_root(tree_id);
  const bool was_empty = !root.node_hash;
  if (!was_empty) {
    // With hints this is a lookup in memory; without them the whole tree under the root may have
    // to be read.
    const bool present = hints ? hints->contains(key)
                               : c_.fetch_one(tree_query("SELECT 1 FROM tree_from_root_hash"
                                                         " WHERE node_type = ? AND key = ? LIMIT 1"),
                                              {blob(*root.node_hash), kTerminal, key})
                                     .has_value();
    if (present) throw std::runtime_error("Key already present: " + to_hex(key));
  }
  // The reference must be a leaf, since the new pair splits that leaf's place in two. A reference
  // hash that has no node row throws inside `get_node_type`.
  if (!reference_node_hash) {
    if (!was_empty) {
      throw std::runtime_error("Reference node hash must be specified for non-empty tree: " + hex(tree_id));
    }
  } else if (get_node_type(*reference_node_hash) == NodeType::INTERNAL) {
    throw std::runtime_error("can not insert a new key/value on an internal node");
  }

  const bytes32 new_leaf = insert_terminal(key, value);

  if (was_empty) {
    if (side) {
      throw std::runtime_error("Tree was empty so side must be unspecified, got: " + std::string(side_name(*side)));
    }
    // The single leaf is itself the root. `insert_root` writes its null-parent row when committed,
    // so there are no further links to add.
    insert_root(tree_id, new_leaf, status);
    return new_leaf;
  }
  if (!side) throw std::runtime_error("Tree was not empty, side must be specified.");

  const std::vector<InternalNode> ancestors = checked_ancestors(*reference_node_hash, tree_id, root, use_optimized);
  // The number of ancestors is the reference's depth, and both leaves end up one level deeper. A
  // reference at depth 61 therefore passes and puts them at 62, the deepest level
  // `get_keys_values` accepts; depth 62 is refused.
  if (ancestors.size() >= static_cast<std::size_t>(kMaxTreeDepth)) {
    throw std::runtime_error("Tree exceeds max height of 62.");
  }

  // Filled from the bottom up. With reference r under P(r, x) under R(P, y) and the new leaf n on
  // the right, it becomes N(r, n), P'(N, x), R'(P', y), and the last entry is the new root.
  std::vector<InternalNode> built;
  const bytes32 left = *side == Side::LEFT ? new_leaf : *reference_node_hash;
  const bytes32 right = *side == Side::LEFT ? *reference_node_hash : new_leaf;
  built.push_back(InternalNode{insert_internal(left, right), left, right});
  bytes32 walked = *reference_node_hash;
  for (const InternalNode& ancestor : ancestors) {
    const bytes32 replacement = built.back().hash;
    // `walked` is the old child's hash and tells which side to replace; the other child is kept as
    // it was. The hash field stays empty until `insert_internal` has computed it on the next line.
    InternalNode next = ancestor.left_hash == walked ? InternalNode{{}, replacement, ancestor.right_hash}
                                                     : InternalNode{{}, ancestor.left_hash, replacement};
    next.hash = insert_internal(next.left_hash, next.right_hash);
    built.push_back(next);
    walked = ancestor.hash;
  }

  // The links must carry the generation `insert_root` chose. For a pending root they are left out,
  // since upward walks start from committed roots.
  const std::int64_t generation = insert_root(tree_id, built.back().hash, status);
  if (status == Status::COMMITTED) insert_links(built, tree_id, generation);
  return new_leaf;
}

// The top bit of the first byte decides: 127 is left, 128 is right. The walk in
// `get_terminal_node_for_seed` starts from the last byte, so within the permitted depth the side
// and the path use different bits of the seed.
Side DataStore::get_side_for_seed(const bytes32& seed) { return seed.data()[0] < 128 ? Side::LEFT : Side::RIGHT; }

// Chooses the place from the pair itself: the leaf hash serves as the seed for both the reference
// leaf and the side. The same pair added to the same tree thus gives the same root, with no
// randomness involved. An empty tree needs neither reference nor side.
bytes32 TreeSql::autoinsert(const Bytes& key, const Bytes& value, const bytes32& tree_id, const KeyValueMap* hints,
                            bool use_optimized, Status status) {
  const Root root = get_tree_root(tree_id);
  if (!root.node_hash) {
    return insert(key, value, tree_id, std::nullopt, std::nullopt, hints, use_optimized, status);
  }
  const bytes32 seed = leaf_hash(key, value);
  const auto reference = get_terminal_node_for_seed(tree_id, seed);
  return insert(key, value, tree_id, reference, DataStore::get_side_for_seed(seed), hints, use_optimized, status);
}

// Removes a leaf by moving its sibling up into the parent's place and rebuilding the ancestors
// above. `hinted_value` must be the value now stored for the key, because the leaf's hash is
// computed from it without a search. Without the hint the leaf is looked up in the tree, and a
// missing key throws.
void TreeSql::delete_key(const Bytes& key, const bytes32& tree_id, const std::optional<Bytes>& hinted_value,
                         bool use_optimized, Status status) {
  const Root root = get_tree_root(tree_id);
  const bytes32 leaf =
      hinted_value ? leaf_hash(key, *hinted_value) : get_node_by_key(key, tree_id, root.node_hash).hash;

  const std::vector<InternalNode> ancestors = checked_ancestors(leaf, tree_id, root, use_optimized);
  // The limit is one looser than in `insert`: nothing gets deeper here, so a leaf at depth 62 may
  // still be removed.
  if (ancestors.size() > static_cast<std::size_t>(kMaxTreeDepth)) {
    throw std::runtime_error("Tree exceeded max height of 62.");
  }
  // `checked_ancestors` has made sure that a leaf without ancestors is the root, so removing it
  // leaves an empty tree. That is stored as a new generation with a null hash.
  if (ancestors.empty()) {
    insert_root(tree_id, std::nullopt, status);
    return;
  }
  const InternalNode& parent = ancestors.front();
  const bytes32 sibling = parent.other_child_hash(leaf);
  // The parent was the root, so the sibling, whether a leaf or a whole subtree, becomes the root
  // unchanged. No node is written; the null-parent row from `insert_root` overrides the sibling's
  // older link.
  if (ancestors.size() == 1) {
    insert_root(tree_id, sibling, status);
    return;
  }

  std::vector<InternalNode> built;
  bytes32 old_child = parent.hash;
  bytes32 new_child = sibling;
  // Starts at the grandparent, as the parent disappears. Deleting a from P(a, b) under Q(P, c)
  // under R(Q, d) writes Q'(b, c) and then R'(Q', d).
  for (std::size_t i = 1; i < ancestors.size(); ++i) {
    const InternalNode& ancestor = ancestors[i];
    InternalNode next;
    if (ancestor.left_hash == old_child) {
      next = InternalNode{{}, new_child, ancestor.right_hash};
    } else if (ancestor.right_hash == old_child) {
      next = InternalNode{{}, ancestor.left_hash, new_child};
    } else {
      // Reached only if an ancestor holds the old child on neither side, which means the chain is
      // inconsistent and rebuilding from it would produce a wrong tree.
      throw std::runtime_error("Internal error.");
    }
    next.hash = insert_internal(next.left_hash, next.right_hash);
    built.push_back(next);
    old_child = ancestor.hash;
    new_child = next.hash;
  }
  // After the loop `new_child` is the rebuilt root. Its links cover the moved sibling too, since
  // the first rebuilt node has it as a child.
  const std::int64_t generation = insert_root(tree_id, new_child, status);
  if (status == Status::COMMITTED) insert_links(built, tree_id, generation);
}

// Applies the changes one by one as committed generations, then replaces them all by a single root
// with the requested status. Starting at generation 5, three changes make 6, 7 and 8; these are
// rolled back and the final tree is stored as 6. The store must not have a pending root at the
// next generation, as the first change needs that number.
std::optional<bytes32> TreeSql::insert_batch(const bytes32& tree_id, const std::vector<BatchChange>& changelist,
                                             Status status) {
  const Root old_root = get_tree_root(tree_id);
  // Loaded once and updated along with the tree, so the check for duplicate keys and the value for
  // a delete cost no query per change.
  KeyValueMap hints = get_keys_values_dict(tree_id);
  // Each change is a committed generation of its own, so that the next one
  // walks the links of the tree this one left.
  for (const BatchChange& change : changelist) {
    if (change.action == "insert") {
      // One without the other could not be placed: a reference needs a side, and a side alone has
      // no leaf to refer to. With neither, `autoinsert` picks both.
      if (change.reference_node_hash.has_value() != change.side.has_value()) {
        throw ValueError("Provide both reference_node_hash and side or neither.");
      }
      if (change.reference_node_hash) {
        insert(change.key, change.value, tree_id, change.reference_node_hash, change.side, &hints, true,
               Status::COMMITTED);
      } else {
        autoinsert(change.key, change.value, tree_id, &hints, true, Status::COMMITTED);
      }
      // Must follow the insert, which throws on a key that is already in the map. From here on a
      // later change in the same batch can delete this key.
      hints[change.key] = change.value;
    } else if (change.action == "delete") {
      auto it = hints.find(change.key);
      if (it == hints.end()) {
        // Deleting a key that isn't there is skipped and makes no generation, so a batch made up
        // only of such deletes ends in the "no change" error below.
        logger().debug("Request to delete an unknown key ignored: {}", to_hex(change.key));
        continue;
      }
      // The map supplies the value, so the leaf's hash is computed and not searched for. The entry
      // is erased only afterwards, because the value is read from it.
      delete_key(change.key, tree_id, it->second, true, Status::COMMITTED);
      hints.erase(it);
    } else {
      throw ValueError("Operation in batch is not insert or delete: " + change.describe());
    }
  }

  const Root new_root = get_tree_root(tree_id);
  // The hash stands for the whole tree, so equality means nothing changed, for example when a key
  // is inserted and deleted again within the batch. Such a batch is refused and does not become a
  // generation.
  if (new_root.node_hash == old_root.node_hash) throw ValueError("Changelist resulted in no change to tree data");

  // The temporary generations must go before the final root is inserted, or it would land after
  // them. Their node rows survive the rollback, so the final hash still has its tree.
  rollback_to_generation(tree_id, old_root.generation);
  insert_root_with_ancestor_table(tree_id, new_root.node_hash, status);

  // The status decides where to read back: a pending root is invisible to `get_tree_root`, which
  // would return the old committed one.
  const std::optional<Root> stored =
      status == Status::PENDING ? get_pending_root(tree_id) : std::optional<Root>(get_tree_root(tree_id));
  const auto describe = [](const std::optional<bytes32>& h) { return h ? hex(*h) : std::string("None"); };
  const std::optional<bytes32> stored_hash = stored ? stored->node_hash : std::nullopt;
  // `stored` is tested separately because a missing row and a stored empty tree would otherwise
  // look alike: both give a null hash.
  if (!stored || stored_hash != new_root.node_hash) {
    throw std::runtime_error("Tree root mismatches after batch update: Expected: " + describe(new_root.node_hash) +
                             ". Got: " + describe(stored_hash));
  }
  // Confirms that the batch counts as exactly one generation, whatever the number of changes in
  // it.
  if (stored->generation != old_root.generation + 1) {
    throw std::runtime_error("Didn't get the expected generation after batch update: Expected: " +
                             std::to_string(old_root.generation + 1) + ". Got: " + std::to_string(stored->generation));
  }
  return new_root.node_hash;
}

// ---- Tree files ----

void TreeSql::write_tree_to_file(const Root& root, const bytes32& node_hash, const bytes32& tree_id, bool deltas_only,
                                 const std::function<void(ByteSpan)>& writer) {
  // A default-constructed hash means an empty tree: the writer is not called at all.
  if (node_hash == bytes32()) return;
  // Writes one record as a four-byte big-endian length followed by the body, handed to the writer
  // in a single call.
  const auto emit = [&](const SerializedNode& record) {
    const Bytes body = record.to_bytes();
    Bytes out;
    out.reserve(4 + body.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    // Most significant byte first: a body of 300 bytes gets the prefix 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), body.begin(), body.end());
    writer(out);
  };
  // Post-order without recursion: an internal node is pushed back above its
  // children and written once they are.
  struct Step {
    // `children_written` is empty on the first visit. It carries the node itself on the second,
    // which saves reading it from the database again.
    bytes32 hash;
    std::optional<InternalNode> children_written;
  };
  std::vector<Step> stack{Step{node_hash, std::nullopt}};
  while (!stack.empty()) {
    Step step = std::move(stack.back());
    stack.pop_back();
    if (step.children_written) {
      const InternalNode& n = *step.children_written;
      emit(SerializedNode{false, n.left_hash.to_bytes(), n.right_hash.to_bytes()});
      continue;
    }
    // A delta holds only nodes that first appeared in this generation. An older node is skipped
    // with everything below it, since its whole subtree existed in the same earlier tree. A node
    // without links makes `get_first_generation` throw, so the links must be built before a delta
    // is written.
    if (deltas_only && get_first_generation(step.hash, tree_id) != root.generation) continue;
    const Node node = get_node(step.hash);
    if (const auto* leaf = std::get_if<TerminalNode>(&node)) {
      emit(SerializedNode{true, leaf->key, leaf->value});
      continue;
    }
    const auto& internal = std::get<InternalNode>(node);
    // Pushed in reverse of the output order: left comes off first, then right, then the node. A
    // reader thus meets both children before the parent that names them.
    stack.push_back(Step{step.hash, internal});
    stack.push_back(Step{internal.right_hash, std::nullopt});
    stack.push_back(Step{internal.left_hash, std::nullopt});
  }
}

// ---- Subscriptions and servers ----

void TreeSql::subscribe(const Subscription& subscription) {
  const SqlValue tree_id = blob(subscription.tree_id);
  // One placeholder row per store: NULL URLs never collide in the key, so
  // storing one on every call would add a row each time.
  if (!c_.fetch_one("SELECT 1 FROM subscriptions WHERE tree_id = ? AND url IS NULL", {tree_id})) {
    c_.execute("INSERT INTO subscriptions(tree_id, url, ignore_till, num_consecutive_failures, from_wallet)"
               " VALUES(?, NULL, NULL, NULL, 0)",
               {tree_id});
  }
  for (const ServerInfo& server : subscription.servers_info) {
    // A URL already stored is left as it is, so subscribing again neither resets its ban and
    // failure count nor changes whether it came from the wallet.
    if (c_.fetch_one("SELECT 1 FROM subscriptions WHERE tree_id = ? AND url = ?", {tree_id, server.url})) continue;
    c_.execute("INSERT INTO subscriptions(tree_id, url, ignore_till, num_consecutive_failures, from_wallet)"
               " VALUES(?, ?, ?, ?, 0)",
               {tree_id, server.url, server.ignore_till, server.num_consecutive_failures});
  }
}

// Removes the URLs whatever their origin. The placeholder row has a NULL URL and is not matched,
// so the store stays subscribed even when its last URL is gone.
void TreeSql::remove_subscriptions(const bytes32& tree_id, const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    c_.execute("DELETE FROM subscriptions WHERE tree_id = ? AND url = ?", {blob(tree_id), url});
  }
}

// Drops every row of the store, placeholder included, which is what ends the subscription; its
// tree data is not touched.
void TreeSql::unsubscribe(const bytes32& tree_id) {
  c_.execute("DELETE FROM subscriptions WHERE tree_id = ?", {blob(tree_id)});
}

// Brings the wallet's URLs in line with `new_urls` and leaves the user's own alone. With a and b
// from the wallet, c from the user and a new list b, c, d, the call deletes a, adds d and keeps b
// and c as they are.
void TreeSql::update_subscriptions_from_wallet(const bytes32& tree_id, const std::vector<std::string>& new_urls) {
  // Despite its name `old_urls` holds only the rows marked as from the wallet; the user's rows go
  // into the other set.
  std::unordered_set<std::string> old_urls;
  std::unordered_set<std::string> user_urls;
  for (const auto& row : c_.fetch_all("SELECT url, from_wallet FROM subscriptions WHERE tree_id = ? AND url IS NOT NULL",
                                      {blob(tree_id)})) {
    (row.get_int(1) == 1 ? old_urls : user_urls).insert(row.get_text(0));
  }
  const std::unordered_set<std::string> wanted(new_urls.begin(), new_urls.end());
  for (const std::string& url : old_urls) {
    if (wanted.contains(url)) continue;
    c_.execute("DELETE FROM subscriptions WHERE tree_id = ? AND url = ? AND from_wallet = 1", {blob(tree_id), url});
  }
  for (const std::string& url : new_urls) {
    // Keeping known rows preserves their bans and failure counts. A URL the user entered stays the
    // user's, so a later list without it won't remove it.
    if (old_urls.contains(url) || user_urls.contains(url)) continue;
    // Zeros and not NULLs: the readers below skip rows with NULL counters, and a ban ending at 0
    // is long over. The conflict clause absorbs a URL that occurs twice in `new_urls`.
    c_.execute("INSERT INTO subscriptions(tree_id, url, ignore_till, num_consecutive_failures, from_wallet)"
               " VALUES(?, ?, 0, 0, 1) ON CONFLICT(tree_id, url) DO NOTHING",
               {blob(tree_id), url});
  }
}

// Groups the rows by store. A store with nothing but its placeholder is still listed, with no
// servers, so a subscription without URLs is not lost.
std::vector<Subscription> TreeSql::get_subscriptions() {
  std::vector<Subscription> subscriptions;
  std::unordered_map<bytes32, std::size_t> index;
  for (const auto& row : c_.fetch_all(
           "SELECT tree_id, url, ignore_till, num_consecutive_failures, from_wallet FROM subscriptions"
           " ORDER BY tree_id, url")) {
    const bytes32 tree_id(row.get_blob(0));
    // The size before the push is the position the new entry will have, so the index stays valid
    // as the vector grows.
    auto [it, added] = index.emplace(tree_id, subscriptions.size());
    if (added) subscriptions.push_back(Subscription{tree_id, {}});
    if (row.is_null(1) || row.is_null(2) || row.is_null(3)) continue;
    // ServerInfo takes the failure count before the ban time, the reverse of the column order;
    // both are integers, so a swap would compile unnoticed.
    subscriptions[it->second].servers_info.push_back(
        ServerInfo{row.get_text(1), row.get_int(3), row.get_int(2), !row.is_null(4) && row.get_int(4) == 1});
  }
  return subscriptions;
}

std::vector<ServerInfo> TreeSql::get_available_servers_for_store(const bytes32& tree_id, std::int64_t timestamp) {
  std::vector<ServerInfo> servers;
  for (const auto& row : c_.fetch_all(
           "SELECT url, ignore_till, num_consecutive_failures, from_wallet FROM subscriptions"
           " WHERE tree_id = ? AND url IS NOT NULL AND ignore_till IS NOT NULL AND num_consecutive_failures IS NOT NULL"
           " ORDER BY url",
           {blob(tree_id)})) {
    ServerInfo server{row.get_text(0), row.get_int(2), row.get_int(1), !row.is_null(3) && row.get_int(3) == 1};
    // A ban covers its last second: with `ignore_till` 1000 the server is left out at 1000 and
    // offered again from 1001.
    if (server.ignore_till < timestamp) servers.push_back(std::move(server));
  }
  return servers;
}

// Saves only the ban and the failure count; the row's origin is kept. If the URL has been removed
// in the meantime the update matches nothing and does not bring it back.
void TreeSql::update_server_info(const bytes32& tree_id, const ServerInfo& server_info) {
  c_.execute("UPDATE subscriptions SET ignore_till = ?, num_consecutive_failures = ? WHERE tree_id = ? AND url = ?",
             {server_info.ignore_till, server_info.num_consecutive_failures, blob(tree_id), server_info.url});
}

// The current stored counters, with NULL read as 0. The origin is not loaded, which does no harm
// because `update_server_info` does not write it.
std::optional<ServerInfo> TreeSql::server_row(const bytes32& tree_id, const std::string& url) {
  auto row = c_.fetch_one(
      "SELECT ignore_till, num_consecutive_failures FROM subscriptions WHERE tree_id = ? AND url = ?",
      {blob(tree_id), url});
  if (!row) return std::nullopt;
  return ServerInfo{url, row->is_null(1) ? 0 : row->get_int(1), row->is_null(0) ? 0 : row->get_int(0)};
}

void TreeSql::received_correct_file(const bytes32& tree_id, const ServerInfo& server_info) {
  // The three methods that follow start from the stored row and take only the URL from the
  // argument, as the caller's copy may be out of date. An unknown URL is ignored.
  auto stored = server_row(tree_id, server_info.url);
  if (!stored) return;
  // Only the failure count is reset. A ban already set is left to run out by itself.
  stored->num_consecutive_failures = 0;
  update_server_info(tree_id, *stored);
}

void TreeSql::received_incorrect_file(const bytes32& tree_id, const ServerInfo& server_info, std::int64_t timestamp) {
  auto stored = server_row(tree_id, server_info.url);
  if (!stored) return;
  // Counts towards the same total as a missed file, so the next miss gets a longer ban from the
  // table.
  stored->num_consecutive_failures += 1;
  // Seven days are 604800 seconds, so a bad file at time 1000000 bans the server until 1604800.
  // The maximum keeps a longer ban that is already in place from being shortened.
  stored->ignore_till = std::max(stored->ignore_till, timestamp + kBadFileBanSeconds);
  update_server_info(tree_id, *stored);
}

void TreeSql::server_misses_file(const bytes32& tree_id, const ServerInfo& server_info, std::int64_t timestamp) {
  auto stored = server_row(tree_id, server_info.url);
  if (!stored) return;
  constexpr std::int64_t last = std::size(kMissBanSeconds) - 1;
  // Uses the count before this miss: 0 gives 300 seconds, the fourth miss 900, the seventh 3600,
  // and the ninth and all later ones 14400. The clamp keeps the index inside the table for larger
  // or negative stored counts.
  const std::int64_t index = std::clamp<std::int64_t>(stored->num_consecutive_failures, 0, last);
  stored->num_consecutive_failures += 1;
  stored->ignore_till = std::max(stored->ignore_till, timestamp + kMissBanSeconds[index]);
  update_server_info(tree_id, *stored);
}

// ---- Integrity and debugging ----

void TreeSql::check() {
  // First pass: each store's generations must run 0, 1, 2 and so on without gaps, pending roots
  // included. The rows arrive sorted by store and generation, so one expected counter suffices and
  // restarts with each store.
  std::vector<bytes32> bad_trees;
  std::optional<bytes32> current;
  std::int64_t expected = 0;
  bool current_bad = false;
  for (const auto& row : c_.fetch_all("SELECT tree_id, generation FROM root ORDER BY tree_id, generation")) {
    const bytes32 tree_id(row.get_blob(0));
    if (tree_id != current) {
      current = tree_id;
      expected = 0;
      current_bad = false;
    }
    // With generations 0, 1, 3 the row 3 meets an expected 2 and the store is reported. The flag
    // keeps it from being listed again for the rows that follow.
    if (row.get_int(1) != expected && !current_bad) {
      bad_trees.push_back(tree_id);
      current_bad = true;
    }
    ++expected;
  }
  // All faulty stores are collected before throwing. The node check below is reached only when the
  // generations are in order.
  if (!bad_trees.empty()) throw TreeGenerationIncrementingError(bad_trees);

  // Second pass: each node's hash is computed again from its content and compared with the stored
  // one. This reads the entire `node` table, so its cost grows with all stores together.
  std::vector<bytes32> bad_nodes;
  for (const auto& row : c_.fetch_all("SELECT * FROM node")) {
    const Node node = row_to_node(row);
    bytes32 computed;
    if (const auto* leaf = std::get_if<TerminalNode>(&node)) {
      computed = leaf_hash(leaf->key, leaf->value);
    } else {
      const auto& internal = std::get<InternalNode>(node);
      computed = internal_hash(internal.left_hash, internal.right_hash);
    }
    if (computed != node_hash(node)) bad_nodes.push_back(node_hash(node));
  }
  if (!bad_nodes.empty()) throw NodeHashError(bad_nodes);
}

namespace {

// Formats a value for reading, not for use in SQL: text is quoted without escaping and blobs
// appear as hex. The visitor needs one overload per alternative of SqlValue, so a new alternative
// has to be added here before it compiles.
std::string sql_text(const SqlValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const Bytes& b) const { return to_hex(b); }
  } visitor;
  return std::visit(visitor, v);
}

}  // namespace

std::string TreeSql::dump_tables() {
  std::string out;
  for (const auto& [name, select] : {std::pair{"node", "SELECT * FROM node"}, std::pair{"root", "SELECT * FROM root"},
                                     std::pair{"ancestors", "SELECT * FROM ancestors"},
                                     std::pair{"subscriptions", "SELECT * FROM subscriptions"}}) {
    out += std::string(name) + ":\n";
    // The column names come from SQLite in table order, which is also the order of `SELECT *`, so
    // they match the values by position and follow the schema without a list here.
    const auto columns = c_.fetch_all("SELECT name FROM pragma_table_info(?)", {std::string(name)});
    for (const auto& row : c_.fetch_all(select)) {
      out += "    {";
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += ", ";
        out += (i < columns.size() ? columns[i].get_text(0) : std::to_string(i)) + ": " + sql_text(row[i]);
      }
      out += "}\n";
    }
  }
  return out;
}

// Renders the tree as Graphviz text, boxes for leaves and labelled edges for left and right. An
// empty tree gives a graph without nodes.
std::string TreeSql::dump_graphviz(const bytes32& tree_id, const std::optional<bytes32>& root_hash) {
  const auto root = resolve_root(tree_id, root_hash);
  std::string out = "digraph {\n";
  if (root) {
    for (const auto& row : c_.fetch_all(tree_query("SELECT hash, node_type, left, right, key, value FROM tree_from_root_hash"),
                                        {blob(*root)})) {
      const std::string hash = to_hex(row.get_blob(0));
      // The first eight hex digits are enough for reading; the node's identifier uses the full
      // hash, so two nodes with the same prefix stay apart.
      const std::string label = hash.substr(0, 8);
      if (row.get_int(1) == kTerminal) {
        out += "node_" + hash + " [shape=box, label=\"" + label + "\\nkey: " + to_hex(row.get_blob(4)) +
               "\\nvalue: " + to_hex(row.get_blob(5)) + "\"];\n";
      } else {
        const std::string left = to_hex(row.get_blob(2));
        const std::string right = to_hex(row.get_blob(3));
        // The `node_` prefix is needed because an unquoted Graphviz identifier may not begin with
        // a digit, as a hex hash can.
        out += "node_" + hash + " [label=\"" + label + "\"];\n";
        out += "node_" + hash + " -> node_" + left + " [label=\"L\"];\n";
        out += "node_" + hash + " -> node_" + right + " [label=\"R\"];\n";
        // The invisible edge together with the equal rank makes the layout draw the left child to
        // the left of the right one; Graphviz would otherwise be free to swap them.
        out += "node_" + left + " -> node_" + right + " [style=invis];\n";
        out += "{rank = same; node_" + left + "; node_" + right + "}\n";
      }
    }
  }
  out += "}\n";
  return out;
}

}  // namespace morv::data_layer
