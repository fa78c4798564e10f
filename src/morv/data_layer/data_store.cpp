/*
 * Runs the store's operations as coroutines on the loop while the SQL itself runs on a
 * connection's thread. An operation packs its arguments into a closure that builds a TreeSql over
 * the connection it is given, and hands that closure to read() or write(), which pick the scope,
 * run it and pass its result or exception back to the caller. Reads share one snapshot for the
 * whole closure; writes go through a writer from transaction() and last only once that writer is
 * committed. The mutations also keep the caller's hint map in step with the database, touching it
 * before and after the SQL work but never during it. A store comes from create(), which has the
 * tables in place before anyone can use it.
 */
#include "morv/data_layer/data_store.hpp"

#include <type_traits>
#include <utility>

#include "morv/data_layer/tree_sql.hpp"
#include "morv/util/log.hpp"

namespace morv::data_layer {

namespace {

const Logger& logger() {
  // Built on first use, so code that runs during static initialisation can log too; the language
  // makes this first construction thread-safe.
  static const Logger log("morv.data_layer.data_store");
  return log;
}

}  // namespace

// The return type follows from what `fn` returns for a connection. The definition lives in this
// source file, so a call from another one would compile against the header and then fail to link.
// `reader` stays in the coroutine frame until the work has ended, which keeps the snapshot open
// for all of the closure's statements.
template <class F>
async::Task<std::invoke_result_t<F&, SqliteConnection&>> DataStore::read(const Scope* held, F fn) {
  // One snapshot: operations of several statements read one state.
  auto reader = co_await db_->reader(held);
  // A void result cannot be kept in a variable, so closures that return nothing need a branch of
  // their own, chosen at compile time.
  if constexpr (std::is_void_v<std::invoke_result_t<F&, SqliteConnection&>>) {
    co_await reader->run(std::move(fn));
  } else {
    auto result = co_await reader->run(std::move(fn));
    co_return result;
  }
}

// The counterpart of read() for closures that change rows. With `held` set, the commit below ends
// only the inner savepoint: the rows become durable when the caller commits its own writer, and
// vanish if the caller gives up. With `held` null the commit is final.
template <class F>
async::Task<std::invoke_result_t<F&, SqliteConnection&>> DataStore::write(Writer* held, F fn) {
  // A savepoint of its own even inside the caller's transaction: a failed
  // operation leaves nothing behind.
  Writer writer = co_await transaction(held);
  if constexpr (std::is_void_v<std::invoke_result_t<F&, SqliteConnection&>>) {
    // An exception from the closure is rethrown by this await, so the commit is skipped and
    // `writer` is destroyed uncommitted. That order is what undoes a half-done operation;
    // committing any earlier would keep its first statements.
    co_await writer->run(std::move(fn));
    co_await writer.commit();
  } else {
    auto result = co_await writer->run(std::move(fn));
    // The commit comes before the result is handed out, so a caller that receives, say, a new
    // leaf's hash knows that the operation's own savepoint or transaction has gone through. A
    // failing commit reaches the caller as an exception instead of a result.
    co_await writer.commit();
    co_return result;
  }
}

async::Task<std::unique_ptr<DataStore>> DataStore::create(std::string database, bool uri) {
  DbOptions options;
  options.uri = uri;
  // In WAL mode readers keep their snapshot while a writer appends to the log, so long reads such
  // as a tree walk do not block writes.
  options.journal_mode = "WAL";
  // In WAL mode FULL syncs the log at each commit, where NORMAL could lose the latest commits on a
  // power failure.
  options.synchronous = "FULL";
  // SQLite leaves foreign keys unenforced on a connection unless asked, so the schema's references
  // would otherwise go unchecked.
  options.foreign_keys = true;
  auto db = co_await DBWrapper2::create(std::move(database), std::move(options));
  // The constructor is private, so std::make_unique could not call it; the new object goes
  // straight into its owner.
  std::unique_ptr<DataStore> store(new DataStore(std::move(db)));
  auto work = [](SqliteConnection& c) { TreeSql::create_tables(c); };
  // Goes through write() like any other change. If creating the tables fails, the exception leaves
  // create() and the caller gets no store rather than one with part of its schema.
  co_await store->write(nullptr, std::move(work));
  co_return store;
}

// Gives out a writer that is still uncommitted: whoever receives it must call commit() once its
// operations have succeeded, as write() does. A caller already inside a transaction must pass its
// writer as `held`; null asks for a new outermost one, and work done there would not be part of
// the caller's transaction.
async::Task<DataStore::Writer> DataStore::transaction(Writer* held) {
  if (held) {
    Writer nested = co_await db_->writer(*held);
    co_return std::move(nested);
  }
  Writer outermost = co_await db_->writer();
  co_return std::move(outermost);
}

async::Task<void> DataStore::close() { co_await db_->close(); }

// ---- Roots and generations ----

async::Task<std::int64_t> DataStore::get_tree_generation(bytes32 tree_id, const Scope* held) {
  // Captures are by value here and in the other closures, and must stay so. The closure runs on
  // the connection's thread and may go on after a cancelled caller has resumed, when references
  // into this coroutine's frame would dangle.
  auto work = [tree_id](SqliteConnection& c) { return TreeSql(c).get_tree_generation(tree_id); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<Root> DataStore::get_tree_root(bytes32 tree_id, std::optional<std::int64_t> generation,
                                           const Scope* held) {
  auto work = [tree_id, generation](SqliteConnection& c) { return TreeSql(c).get_tree_root(tree_id, generation); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::optional<Root>> DataStore::get_pending_root(bytes32 tree_id, const Scope* held) {
  auto work = [tree_id](SqliteConnection& c) { return TreeSql(c).get_pending_root(tree_id); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<bool> DataStore::tree_id_exists(bytes32 tree_id, const Scope* held) {
  auto work = [tree_id](SqliteConnection& c) { return TreeSql(c).tree_id_exists(tree_id); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<bool> DataStore::table_is_empty(bytes32 tree_id, const Scope* held) {
  // Empty means that the current root carries no node hash. get_tree_root looks at committed
  // roots, so a pending root with data does not make the store count as filled.
  auto work = [tree_id](SqliteConnection& c) { return !TreeSql(c).get_tree_root(tree_id).node_hash.has_value(); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::vector<bytes32>> DataStore::get_tree_ids(const Scope* held) {
  auto work = [](SqliteConnection& c) { return TreeSql(c).get_tree_ids(); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::vector<Root>> DataStore::get_roots_between(bytes32 tree_id, std::int64_t begin, std::int64_t end,
                                                            const Scope* held) {
  // The range is half-open: begin 2 and end 5 give generations 2, 3 and 4. Consecutive ranges such
  // as 0 to 5 and 5 to 9 therefore join without a gap or a repeated root.
  auto work = [tree_id, begin, end](SqliteConnection& c) { return TreeSql(c).get_roots_between(tree_id, begin, end); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::optional<Root>> DataStore::get_last_tree_root_by_hash(bytes32 tree_id, std::optional<bytes32> hash,
                                                                       std::optional<std::int64_t> max_generation,
                                                                       const Scope* held) {
  auto work = [tree_id, hash, max_generation](SqliteConnection& c) {
    return TreeSql(c).get_last_tree_root_by_hash(tree_id, hash, max_generation);
  };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<bool> DataStore::create_tree(bytes32 tree_id, Status status, Writer* held) {
  // A store comes into being as a root row without a node hash, which stands for the empty tree.
  // There is no separate record of the store to create here.
  auto work = [tree_id, status](SqliteConnection& c) { TreeSql(c).insert_root(tree_id, std::nullopt, status); };
  co_await write(held, std::move(work));
  // The result is true whenever the method returns; failure shows only as an exception.
  co_return true;
}

async::Task<void> DataStore::change_root_status(Root root, Status status, Writer* held) {
  auto work = [root, status](SqliteConnection& c) { TreeSql(c).change_root_status(root, status); };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::clear_pending_roots(bytes32 tree_id, Writer* held) {
  auto work = [tree_id](SqliteConnection& c) { TreeSql(c).clear_pending_roots(tree_id); };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::shift_root_generations(bytes32 tree_id, std::int64_t shift_size, Writer* held) {
  auto work = [tree_id, shift_size](SqliteConnection& c) { TreeSql(c).shift_root_generations(tree_id, shift_size); };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::rollback_to_generation(bytes32 tree_id, std::int64_t target_generation, Writer* held) {
  auto work = [tree_id, target_generation](SqliteConnection& c) {
    TreeSql(c).rollback_to_generation(tree_id, target_generation);
  };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::insert_root_with_ancestor_table(bytes32 tree_id, std::optional<bytes32> node_hash,
                                                             Status status, Writer* held) {
  auto work = [tree_id, node_hash, status](SqliteConnection& c) {
    TreeSql(c).insert_root_with_ancestor_table(tree_id, node_hash, status);
  };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::build_ancestor_table_for_latest_root(bytes32 tree_id, Writer* held) {
  auto work = [tree_id](SqliteConnection& c) { TreeSql(c).build_ancestor_table_for_latest_root(tree_id); };
  co_await write(held, std::move(work));
}

// ---- Nodes ----

async::Task<bytes32> DataStore::insert_node(NodeType node_type, Bytes value1, Bytes value2, Writer* held) {
  // Keys and values may be large, so they are moved into the closure instead of copied. `value1`
  // and `value2` of this method are spent after this line and must not be read again.
  auto work = [node_type, value1 = std::move(value1), value2 = std::move(value2)](SqliteConnection& c) {
    return TreeSql(c).insert_node(node_type, value1, value2);
  };
  auto result = co_await write(held, std::move(work));
  co_return result;
}

async::Task<Node> DataStore::get_node(bytes32 node_hash, const Scope* held) {
  auto work = [node_hash](SqliteConnection& c) { return TreeSql(c).get_node(node_hash); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<NodeType> DataStore::get_node_type(bytes32 node_hash, const Scope* held) {
  auto work = [node_hash](SqliteConnection& c) { return TreeSql(c).get_node_type(node_hash); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

// ---- Tree reads ----

async::Task<std::vector<TerminalNode>> DataStore::get_keys_values(bytes32 tree_id, std::optional<bytes32> root_hash,
                                                                  const Scope* held) {
  auto work = [tree_id, root_hash](SqliteConnection& c) { return TreeSql(c).get_keys_values(tree_id, root_hash); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::vector<Bytes>> DataStore::get_keys(bytes32 tree_id, std::optional<bytes32> root_hash,
                                                    const Scope* held) {
  auto work = [tree_id, root_hash](SqliteConnection& c) { return TreeSql(c).get_keys(tree_id, root_hash); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<KeyValueMap> DataStore::get_keys_values_dict(bytes32 tree_id, const Scope* held) {
  // The result has the type that the mutations take as hints. It can serve as such only while it
  // matches the current root, so read it through the caller's scope when that scope has
  // uncommitted changes, and build it anew after a change that was made without it.
  auto work = [tree_id](SqliteConnection& c) { return TreeSql(c).get_keys_values_dict(tree_id); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::vector<InternalNode>> DataStore::get_internal_nodes(bytes32 tree_id,
                                                                     std::optional<bytes32> root_hash,
                                                                     const Scope* held) {
  auto work = [tree_id, root_hash](SqliteConnection& c) { return TreeSql(c).get_internal_nodes(tree_id, root_hash); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<TerminalNode> DataStore::get_node_by_key(Bytes key, bytes32 tree_id, std::optional<bytes32> root_hash,
                                                     const Scope* held) {
  auto work = [key = std::move(key), tree_id, root_hash](SqliteConnection& c) {
    return TreeSql(c).get_node_by_key(key, tree_id, root_hash);
  };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::vector<InternalNode>> DataStore::get_ancestors(bytes32 node_hash, bytes32 tree_id,
                                                                std::optional<bytes32> root_hash,
                                                                const Scope* held) {
  auto work = [node_hash, tree_id, root_hash](SqliteConnection& c) {
    return TreeSql(c).get_ancestors(node_hash, tree_id, root_hash);
  };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

// Names its tree by generation where get_ancestors uses a root hash. A caller that has only the
// hash can get the generation from the Root that get_last_tree_root_by_hash returns.
async::Task<std::vector<InternalNode>> DataStore::get_ancestors_optimized(bytes32 node_hash, bytes32 tree_id,
                                                                          std::optional<std::int64_t> generation,
                                                                          const Scope* held) {
  auto work = [node_hash, tree_id, generation](SqliteConnection& c) {
    return TreeSql(c).get_ancestors_optimized(node_hash, tree_id, generation);
  };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::int64_t> DataStore::get_first_generation(bytes32 node_hash, bytes32 tree_id, const Scope* held) {
  auto work = [node_hash, tree_id](SqliteConnection& c) { return TreeSql(c).get_first_generation(node_hash, tree_id); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::optional<bytes32>> DataStore::get_terminal_node_for_seed(bytes32 tree_id, bytes32 seed,
                                                                          const Scope* held) {
  auto work = [tree_id, seed](SqliteConnection& c) { return TreeSql(c).get_terminal_node_for_seed(tree_id, seed); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<ProofOfInclusion> DataStore::get_proof_of_inclusion_by_hash(bytes32 node_hash, bytes32 tree_id,
                                                                        std::optional<bytes32> root_hash,
                                                                        const Scope* held) {
  auto work = [node_hash, tree_id, root_hash](SqliteConnection& c) {
    return TreeSql(c).get_proof_of_inclusion_by_hash(node_hash, tree_id, root_hash);
  };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

// Takes no root hash. To prove a key under an older root, find its leaf with get_node_by_key at
// that root and pass the leaf's hash to get_proof_of_inclusion_by_hash.
async::Task<ProofOfInclusion> DataStore::get_proof_of_inclusion_by_key(Bytes key, bytes32 tree_id,
                                                                       const Scope* held) {
  auto work = [key = std::move(key), tree_id](SqliteConnection& c) {
    return TreeSql(c).get_proof_of_inclusion_by_key(key, tree_id);
  };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<Program> DataStore::get_tree_as_program(bytes32 tree_id, const Scope* held) {
  auto work = [tree_id](SqliteConnection& c) { return TreeSql(c).get_tree_as_program(tree_id); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::unordered_set<DiffData>> DataStore::get_kv_diff(bytes32 tree_id, bytes32 hash_1, bytes32 hash_2,
                                                                 const Scope* held) {
  // Leaves are compared whole, as a leaf's hash covers both key and value. A key 01 whose value
  // goes from 0a to 0b yields two entries, DELETE (01, 0a) and INSERT (01, 0b). The set has no
  // order, so code that replays it must apply the deletes before the inserts.
  auto work = [tree_id, hash_1, hash_2](SqliteConnection& c) { return TreeSql(c).get_kv_diff(tree_id, hash_1, hash_2); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

// ---- Mutations ----
//
// The caller's hints are read and updated here on the loop, never from the
// connection's thread: a cancelled caller resumes at once while the SQL
// work runs on, and the map must not be touched after that.

namespace {

// Stands for the caller's hints once they showed the key absent.
const KeyValueMap kCheckedAbsent;

}  // namespace

async::Task<bytes32> DataStore::insert(Bytes key, Bytes value, bytes32 tree_id,
                                       std::optional<bytes32> reference_node_hash, std::optional<Side> side,
                                       KeyValueMap* hints, bool use_optimized, Status status, Writer* held) {
  // Refused before any writer is taken, so a duplicate found in the hints costs no transaction and
  // leaves both database and map as they were.
  if (hints && hints->contains(key)) throw std::runtime_error("Key already present: " + to_hex(key));
  // The SQL side gets one of two signals: null means that nothing is known about the key, while a
  // pointer to the empty map means that hints were consulted and the key is absent. The constant
  // never changes and lives as long as the program, so the connection's thread can read it even
  // after the caller's own map is gone.
  const KeyValueMap* checked = hints ? &kCheckedAbsent : nullptr;
  // Key and value are copied, not moved, because the hint update after the write still needs them.
  auto work = [key, value, tree_id, reference_node_hash, side, checked, use_optimized, status](SqliteConnection& c) {
    return TreeSql(c).insert(key, value, tree_id, reference_node_hash, side, checked, use_optimized, status);
  };
  auto leaf = co_await write(held, std::move(work));
  // Reached only when the write has succeeded, so a failed insert leaves the map matching the
  // database. The map does not follow a later rollback of `held`: a caller that abandons its
  // transaction must discard the map as well. `hints` must stay valid until this task ends.
  if (hints) (*hints)[std::move(key)] = std::move(value);
  co_return leaf;
}

// Follows the same steps with the hints as insert(), but takes no reference node or side: the new
// leaf's place is left to TreeSql::autoinsert.
async::Task<bytes32> DataStore::autoinsert(Bytes key, Bytes value, bytes32 tree_id, KeyValueMap* hints,
                                           bool use_optimized, Status status, Writer* held) {
  if (hints && hints->contains(key)) throw std::runtime_error("Key already present: " + to_hex(key));
  const KeyValueMap* checked = hints ? &kCheckedAbsent : nullptr;
  auto work = [key, value, tree_id, checked, use_optimized, status](SqliteConnection& c) {
    return TreeSql(c).autoinsert(key, value, tree_id, checked, use_optimized, status);
  };
  auto leaf = co_await write(held, std::move(work));
  if (hints) (*hints)[std::move(key)] = std::move(value);
  co_return leaf;
}

async::Task<void> DataStore::delete_key(Bytes key, bytes32 tree_id, KeyValueMap* hints, bool use_optimized,
                                        Status status, Writer* held) {
  std::optional<Bytes> hinted_value;
  if (hints) {
    auto it = hints->find(key);
    // With hints, an unknown key ends the call here: no write, no new generation and no error.
    // Callers must not count on the generation going up by one for each delete. Without hints the
    // key goes on to TreeSql::delete_key.
    if (it == hints->end()) {
      logger().debug("Request to delete an unknown key ignored: {}", to_hex(key));
      co_return;
    }
    // Copies the value out on the loop, so the closure carries its own copy and never reaches into
    // the map. A stored empty value still counts as present; only a call without hints leaves the
    // optional unset.
    hinted_value = it->second;
  }
  auto work = [key, tree_id, hinted_value, use_optimized, status](SqliteConnection& c) {
    TreeSql(c).delete_key(key, tree_id, hinted_value, use_optimized, status);
  };
  co_await write(held, std::move(work));
  // Erases by key rather than by the iterator found earlier, since the method was suspended in
  // between and an iterator kept across that wait could have become invalid.
  if (hints) hints->erase(key);
}

async::Task<std::optional<bytes32>> DataStore::insert_batch(bytes32 tree_id, std::vector<BatchChange> changelist,
                                                            Status status, Writer* held) {
  // The whole list travels in one closure and so in one write: if the fifth change throws, the
  // first four are undone with it. No hint map is taken, so a caller that keeps one must rebuild
  // it afterwards, for instance with get_keys_values_dict.
  auto work = [tree_id, changelist = std::move(changelist), status](SqliteConnection& c) {
    return TreeSql(c).insert_batch(tree_id, changelist, status);
  };
  auto result = co_await write(held, std::move(work));
  co_return result;
}

// ---- Tree files ----

async::Task<void> DataStore::write_tree_to_file(Root root, bytes32 node_hash, bytes32 tree_id, bool deltas_only,
                                                std::function<void(ByteSpan)> writer, const Scope* held) {
  // The walk is a read, so the file describes one state of the tree even if writes commit
  // meanwhile. `writer` is called off the loop and must not touch loop-owned state; whatever it
  // refers to must outlive the closure, even when the caller is cancelled. An internal node takes
  // 77 bytes of output: the 4-byte length, then 1 + 4 + 32 + 4 + 32 = 73 bytes of record. As for
  // deltas, a node that first appeared in generation 3 is written for a root of generation 3 and
  // left out for one of generation 4.
  auto work = [root, node_hash, tree_id, deltas_only, writer = std::move(writer)](SqliteConnection& c) {
    TreeSql(c).write_tree_to_file(root, node_hash, tree_id, deltas_only, writer);
  };
  co_await read(held, std::move(work));
}

async::Task<void> DataStore::insert_nodes(std::vector<SerializedNode> nodes, Writer* held) {
  auto work = [nodes = std::move(nodes)](SqliteConnection& c) {
    TreeSql sql(c);
    // Records are stored in the order given, which for a tree file means children before their
    // parents. A failure on any record undoes the whole list. No root is recorded here, so the
    // caller has to add one before the nodes belong to a generation of a store.
    for (const SerializedNode& n : nodes) {
      // The flag is mapped by hand because the enumeration counts from 1: casting false and true
      // would give 0 and 1, where INTERNAL is 1 and TERMINAL is 2.
      sql.insert_node(n.is_terminal ? NodeType::TERMINAL : NodeType::INTERNAL, n.value1, n.value2);
    }
  };
  co_await write(held, std::move(work));
}

// ---- Subscriptions and servers ----

async::Task<void> DataStore::subscribe(Subscription subscription, Writer* held) {
  auto work = [subscription = std::move(subscription)](SqliteConnection& c) { TreeSql(c).subscribe(subscription); };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::remove_subscriptions(bytes32 tree_id, std::vector<std::string> urls, Writer* held) {
  auto work = [tree_id, urls = std::move(urls)](SqliteConnection& c) { TreeSql(c).remove_subscriptions(tree_id, urls); };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::unsubscribe(bytes32 tree_id, Writer* held) {
  auto work = [tree_id](SqliteConnection& c) { TreeSql(c).unsubscribe(tree_id); };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::update_subscriptions_from_wallet(bytes32 tree_id, std::vector<std::string> new_urls,
                                                              Writer* held) {
  auto work = [tree_id, new_urls = std::move(new_urls)](SqliteConnection& c) {
    TreeSql(c).update_subscriptions_from_wallet(tree_id, new_urls);
  };
  co_await write(held, std::move(work));
}

async::Task<std::vector<Subscription>> DataStore::get_subscriptions(const Scope* held) {
  auto work = [](SqliteConnection& c) { return TreeSql(c).get_subscriptions(); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::vector<ServerInfo>> DataStore::get_available_servers_for_store(bytes32 tree_id,
                                                                                std::int64_t timestamp,
                                                                                const Scope* held) {
  // The time comes from the caller, not from a clock read here. By the rule for ignore_till, a
  // server with the value 1000 is still skipped at 1000 and comes back at 1001.
  auto work = [tree_id, timestamp](SqliteConnection& c) {
    return TreeSql(c).get_available_servers_for_store(tree_id, timestamp);
  };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<void> DataStore::update_server_info(bytes32 tree_id, ServerInfo server_info, Writer* held) {
  auto work = [tree_id, server_info = std::move(server_info)](SqliteConnection& c) {
    TreeSql(c).update_server_info(tree_id, server_info);
  };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::received_correct_file(bytes32 tree_id, ServerInfo server_info, Writer* held) {
  auto work = [tree_id, server_info = std::move(server_info)](SqliteConnection& c) {
    TreeSql(c).received_correct_file(tree_id, server_info);
  };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::received_incorrect_file(bytes32 tree_id, ServerInfo server_info, std::int64_t timestamp,
                                                     Writer* held) {
  // `timestamp` must come from the same clock, in Unix seconds, as the one given to
  // get_available_servers_for_store, because a server's ignore_till is compared with that time
  // later.
  auto work = [tree_id, server_info = std::move(server_info), timestamp](SqliteConnection& c) {
    TreeSql(c).received_incorrect_file(tree_id, server_info, timestamp);
  };
  co_await write(held, std::move(work));
}

async::Task<void> DataStore::server_misses_file(bytes32 tree_id, ServerInfo server_info, std::int64_t timestamp,
                                                Writer* held) {
  auto work = [tree_id, server_info = std::move(server_info), timestamp](SqliteConnection& c) {
    TreeSql(c).server_misses_file(tree_id, server_info, timestamp);
  };
  co_await write(held, std::move(work));
}

// ---- Integrity and debugging ----

async::Task<void> DataStore::check(const Scope* held) {
  // Runs inside one snapshot, so a write that commits during the check cannot look like a gap in
  // the generations. Given the caller's scope, it also covers rows not yet committed, which lets a
  // caller check its changes before keeping them. Returning normally is the sign of success; a
  // problem arrives as an exception.
  auto work = [](SqliteConnection& c) { TreeSql(c).check(); };
  co_await read(held, std::move(work));
}

async::Task<std::string> DataStore::dump_tables(const Scope* held) {
  // The dump of all tables is built as one string in memory before it is returned, so its size
  // grows with the database.
  auto work = [](SqliteConnection& c) { return TreeSql(c).dump_tables(); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

async::Task<std::string> DataStore::dump_graphviz(bytes32 tree_id, std::optional<bytes32> root_hash,
                                                  const Scope* held) {
  auto work = [tree_id, root_hash](SqliteConnection& c) { return TreeSql(c).dump_graphviz(tree_id, root_hash); };
  auto result = co_await read(held, std::move(work));
  co_return result;
}

}  // namespace morv::data_layer
