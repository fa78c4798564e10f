// DataStore on real SQLite files: mutations and their refusals, batches,
// reads, generation bookkeeping, the schema's own guards, subscriptions.

#include <gtest/gtest.h>

#include <functional>

#include "data_store_fixture.hpp"

namespace morv::data_layer {
namespace {

using testing::filled;
using testing::StoreFixture;
using testing::text;

// Drives a DataStore through its tasks and compares what comes back with hashes, pairs and
// generation numbers worked out by hand. Most tests work on one tree, kTree, which starts as
// generation 0 with an empty root; a committed change adds one generation, while a pending one
// leaves the committed root in place. Refusals are checked in two halves: the error text, and a
// dump of the tables taken before and after, so half-done work shows up as a difference. Raw SQL
// plants rows that contradict the store's rules, and each test opens its own store, so nothing
// carries over between tests.
const bytes32 kTree = filled(0x01);
constexpr auto kPending = Status::PENDING;
constexpr auto kCommitted = Status::COMMITTED;

// Short forms of the store's mutations, COMMITTED without hints unless said.
struct Store : StoreFixture {
  // The base constructor has already opened the store, so store() is usable here. The tree must
  // exist before anything is inserted: an unknown tree ID is refused with "No generations found".
  Store() { run(store().create_tree(kTree, kCommitted)); }

  // Returns the hash of the new leaf, which later calls use as ref. Leave ref and side out for the
  // first pair only: a non-empty tree needs both, and an empty one refuses a side.
  bytes32 insert(std::string_view key, std::string_view value, std::optional<bytes32> ref = std::nullopt,
                 std::optional<Side> side = std::nullopt) {
    return run(store().insert(text(key), text(value), kTree, ref, side, nullptr, true, kCommitted));
  }
  bytes32 autoinsert(std::string_view key, std::string_view value) {
    return run(store().autoinsert(text(key), text(value), kTree, nullptr, true, kCommitted));
  }
  // Passes no hints, so removing a key that is not in the tree throws instead of being ignored.
  void remove(std::string_view key) { run(store().delete_key(text(key), kTree, nullptr, true, kCommitted)); }
  // With no generation given, this is the latest committed root; a pending one does not show here.
  Root root() { return run(store().get_tree_root(kTree, std::nullopt)); }
  KeyValueMap pairs() { return run(store().get_keys_values_dict(kTree)); }
};

// Builds a tree of three leaves and takes it down again, working out the root hash by hand after
// most steps.
TEST(DataStoreMutations, InsertAutoinsertDelete) {
  Store s;
  EXPECT_TRUE(s.run(s.store().table_is_empty(kTree)));
  // In an empty tree the new leaf is itself the root, so the root hash equals the leaf hash with
  // no internal node above it.
  const bytes32 a = s.insert("a", "1");
  EXPECT_EQ(s.root().node_hash, a);
  EXPECT_EQ(s.root().generation, 1);

  // The new pair's order follows the top bit of the seed's first byte.
  const bytes32 seed = leaf_hash(text("b"), text("2"));
  // With a single leaf in the tree the new one can only pair with a, so the side alone decides
  // between (b, a) and (a, b).
  const bytes32 b = s.autoinsert("b", "2");
  const bytes32 expected = DataStore::get_side_for_seed(seed) == Side::LEFT ? internal_hash(b, a) : internal_hash(a, b);
  EXPECT_EQ(s.root().node_hash, expected);

  // Puts an internal node (b, c) where b stood. Whichever side b took, a stays the other child of
  // the root, so the removals below have one possible outcome.
  const bytes32 c = s.insert("c", "3", b, Side::RIGHT);
  EXPECT_EQ(s.pairs(), (KeyValueMap{{text("a"), text("1")}, {text("b"), text("2")}, {text("c"), text("3")}}));
  EXPECT_EQ(s.run(s.store().get_node_by_key(text("c"), kTree, std::nullopt)).hash, c);

  // Deleting a child of the root makes its sibling the root.
  s.remove("a");
  EXPECT_EQ(s.root().node_hash, internal_hash(b, c));
  s.remove("b");
  EXPECT_EQ(s.root().node_hash, c);
  s.remove("c");
  // An emptied tree keeps a root row whose hash is null; it does not lose its root.
  EXPECT_EQ(s.root().node_hash, std::nullopt);
  // Creation is generation 0, then three inserts and three deletes make 1 to 6.
  EXPECT_EQ(s.root().generation, 6);
  s.run(s.store().check());
}

// The caller's map is both input and output: the store looks keys up in it and updates it after a
// change. The calls mix both values of the optimized flag, since the map must follow the tree on
// either path.
TEST(DataStoreMutations, HintsStandInForScansAndFollowTheTree) {
  Store s;
  // Starts empty because the tree is empty; hints have to mirror the tree's pairs from the first
  // call on.
  KeyValueMap hints;
  s.run(s.store().autoinsert(text("a"), text("1"), kTree, &hints, true, kCommitted));
  s.run(s.store().autoinsert(text("b"), text("2"), kTree, &hints, false, kCommitted));
  EXPECT_EQ(hints, s.pairs());
  // Keys appear in hex in the messages: "a" is byte 0x61.
  EXPECT_EQ(s.error_of(s.store().autoinsert(text("a"), text("9"), kTree, &hints, true, kCommitted)),
            "Key already present: 61");
  const std::string before = s.snapshot();
  // An unknown key is ignored with hints and refused without.
  s.run(s.store().delete_key(text("zz"), kTree, &hints, true, kCommitted));
  // The dump covers root rows too, so an ignored delete adds no generation either.
  EXPECT_EQ(s.snapshot(), before);
  EXPECT_EQ(s.error_of(s.store().delete_key(text("zz"), kTree, nullptr, true, kCommitted)), "Key not found: 7a7a");
  EXPECT_EQ(s.snapshot(), before);
  s.run(s.store().delete_key(text("a"), kTree, &hints, false, kCommitted));
  EXPECT_EQ(hints, s.pairs());
  EXPECT_EQ(hints.size(), 1u);
}

// Each case aims at one check of insert or autoinsert and pins its message. The setup leaves the
// tree as (a, b), with two leaves stored outside it.
TEST(DataStoreMutations, RefusalsLeaveTheStoreUnchanged) {
  Store s;
  const bytes32 other_tree = filled(0x02);
  s.run(s.store().create_tree(other_tree, kCommitted));
  // A leaf of another store, and one that left this store's tree.
  const bytes32 stranger =
      s.run(s.store().insert(text("x"), text("x"), other_tree, std::nullopt, std::nullopt, nullptr, true, kCommitted));
  const bytes32 a = s.insert("a", "1");
  // Inserted and removed so that its node row stays while no current root reaches it. That is why
  // this reference fails on its ancestors and not as an unknown hash.
  const bytes32 gone = s.insert("gone", "0", a, Side::LEFT);
  s.remove("gone");
  const bytes32 b = s.insert("b", "2", a, Side::RIGHT);
  // With two leaves the root is an internal node, which gives the cases a reference that exists
  // but is not a leaf.
  const bytes32 internal = *s.root().node_hash;
  ASSERT_NE(internal, b);

  struct Case {
    const char* what;
    // Builds the task when called, so the work begins after the loop has taken its snapshot.
    std::function<async::Task<bytes32>(DataStore&)> op;
    std::string error;
  };
  // Fixes key, reference, side and tree of one insert; the value is the same throughout because no
  // refusal here depends on it.
  const auto ins = [](std::string key, std::optional<bytes32> ref, std::optional<Side> side, bytes32 tree = kTree) {
    // Captures by copy because the returned function is run long after the arguments of ins are
    // gone.
    return [=](DataStore& st) { return st.insert(text(key), text("v"), tree, ref, side, nullptr, true, kCommitted); };
  };
  const std::vector<Case> cases = {
      {"present key", ins("a", b, Side::LEFT), "Key already present: 61"},
      {"no reference", ins("n", std::nullopt, Side::LEFT),
       "Reference node hash must be specified for non-empty tree: " + kTree.to_string()},
      {"internal reference", ins("n", internal, Side::LEFT), "can not insert a new key/value on an internal node"},
      {"unknown reference", ins("n", filled(0x77), Side::LEFT),
       "No node found for specified hash: " + filled(0x77).to_string()},
      {"no side", ins("n", b, std::nullopt), "Tree was not empty, side must be specified."},
      {"reference of another store", ins("n", stranger, Side::LEFT),
       "Ancestors list didn't produce the root as top result."},
      {"reference that left the tree", ins("n", gone, Side::RIGHT),
       "Ancestors list didn't produce the root as top result."},
      {"unknown store", ins("n", std::nullopt, std::nullopt, filled(0x03)),
       "No generations found for tree ID: " + filled(0x03).to_string()},
      {"autoinsert of a present key",
       [](DataStore& st) { return st.autoinsert(text("b"), text("2"), kTree, nullptr, false, kCommitted); },
       "Key already present: 62"},
  };
  // The snapshot is retaken for each case, so a failing case is reported under its own name and
  // does not upset the ones after it.
  for (const Case& c : cases) {
    const std::string before = s.snapshot();
    EXPECT_EQ(s.error_of(c.op(s.store())), c.error) << c.what;
    EXPECT_EQ(s.snapshot(), before) << c.what;
  }

  // Into an empty store a side must not be given.
  s.run(s.store().create_tree(filled(0x04), kCommitted));
  // Taken after create_tree, which itself adds a root row.
  const std::string before = s.snapshot();
  EXPECT_EQ(s.error_of(s.store().insert(text("n"), text("v"), filled(0x04), std::nullopt, Side::LEFT, nullptr, true,
                                        kCommitted)),
            "Tree was empty so side must be unspecified, got: LEFT");
  EXPECT_EQ(s.snapshot(), before);
}

// A caller may hold one writer over several mutations. Each mutation is then undone on its own if
// it fails, and nothing reaches other readers until the caller commits.
TEST(DataStoreMutations, FailureInsideAHeldTransactionRollsBackOnlyItself) {
  Store s;
  s.insert("a", "1");
  // The caller owns this transaction: the mutations given &writer do not commit it, so the commit
  // below is what publishes them.
  auto writer = s.run(s.store().transaction());
  s.run(s.store().autoinsert(text("b"), text("2"), kTree, nullptr, true, kCommitted, &writer));
  // The duplicate is noticed only because the check reads through the same writer; the committed
  // state holds just "a". Any error text will do here.
  EXPECT_NE(s.error_of(s.store().autoinsert(text("b"), text("3"), kTree, nullptr, true, kCommitted, &writer)), "");
  // The writer's own reads see the uncommitted leaf; others do not yet.
  EXPECT_EQ(s.run(s.store().get_keys_values_dict(kTree, &writer)).size(), 2u);
  // Has to run before the commit: pairs() reads without the writer and so still finds "a" alone.
  EXPECT_EQ(s.pairs().size(), 1u);
  s.run(writer.commit());
  // The first "b" survived the failed second call.
  EXPECT_EQ(s.pairs().size(), 2u);
  s.run(s.store().check());
}

// Changes apply in list order, each one seeing the result of those before it, yet together they
// make a single root.
TEST(DataStoreBatch, OneGenerationForManyChanges) {
  Store s;
  s.insert("a", "1");
  const std::int64_t before = s.root().generation;
  // The second change uses this leaf as its reference and the third deletes it. The order matters:
  // with the delete first, the reference would no longer be in the tree.
  const bytes32 a = leaf_hash(text("a"), text("1"));
  std::vector<BatchChange> changes = {
      {"insert", text("b"), text("2"), std::nullopt, std::nullopt},
      {"insert", text("c"), text("3"), a, Side::LEFT},
      {"delete", text("a"), {}, std::nullopt, std::nullopt},
      {"delete", text("never there"), {}, std::nullopt, std::nullopt},  // ignored in a batch
      {"insert", text("d"), text("4"), std::nullopt, std::nullopt},
  };
  const auto root_hash = s.run(s.store().insert_batch(kTree, changes, kCommitted));
  // Five changes, one of them ignored, move the generation from 1 to 2.
  EXPECT_EQ(s.root().generation, before + 1);
  EXPECT_EQ(s.root().node_hash, root_hash);
  EXPECT_EQ(s.pairs(), (KeyValueMap{{text("b"), text("2")}, {text("c"), text("3")}, {text("d"), text("4")}}));
  // The links of the one generation serve every leaf.
  for (const auto& leaf : s.run(s.store().get_keys_values(kTree, std::nullopt))) {
    // Compares the stored links of this generation with the recursive walk from the root. A link
    // left over from an intermediate step of the batch would make the two differ.
    EXPECT_EQ(s.run(s.store().get_ancestors_optimized(leaf.hash, kTree, std::nullopt)),
              s.run(s.store().get_ancestors(leaf.hash, kTree, std::nullopt)));
  }
  s.run(s.store().check());

  // A PENDING batch leaves the committed root alone.
  std::vector<BatchChange> more = {{"insert", text("e"), text("5"), std::nullopt, std::nullopt}};
  const auto pending_hash = s.run(s.store().insert_batch(kTree, more, kPending));
  const auto pending = s.run(s.store().get_pending_root(kTree));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->node_hash, pending_hash);
  // The committed batch took before + 1, so the pending root gets the next number, 3.
  EXPECT_EQ(pending->generation, before + 2);
  EXPECT_EQ(s.root().node_hash, root_hash);
}

// A batch is all or nothing, whether it fails part way or simply ends where it began.
TEST(DataStoreBatch, RefusedBatchesLeaveNothing) {
  Store s;
  s.insert("a", "1");
  struct Case {
    const char* what;
    std::vector<BatchChange> changes;
    std::string error;
  };
  // Two cases fail without a bad change: a batch that leaves the pairs as they were is refused,
  // not stored as an empty generation. In the others a change is rejected; "failure in the middle"
  // has already inserted "b" when "a" turns out to be present. The unknown action is reported as
  // JSON with key and value in hex, so "c" and "3" read 63 and 33.
  const std::vector<Case> cases = {
      {"insert then delete",
       {{"insert", text("b"), text("2"), std::nullopt, std::nullopt}, {"delete", text("b"), {}, std::nullopt, std::nullopt}},
       "Changelist resulted in no change to tree data"},
      {"only unknown deletes", {{"delete", text("zz"), {}, std::nullopt, std::nullopt}},
       "Changelist resulted in no change to tree data"},
      {"reference without side",
       {{"insert", text("b"), text("2"), leaf_hash(text("a"), text("1")), std::nullopt}},
       "Provide both reference_node_hash and side or neither."},
      {"unknown action",
       {{"insert", text("b"), text("2"), std::nullopt, std::nullopt}, {"upsert", text("c"), text("3"), std::nullopt, std::nullopt}},
       R"(Operation in batch is not insert or delete: {"action":"upsert","key":"63","value":"33"})"},
      {"failure in the middle",
       {{"insert", text("b"), text("2"), std::nullopt, std::nullopt},
        {"insert", text("a"), text("9"), std::nullopt, std::nullopt},
        {"insert", text("c"), text("3"), std::nullopt, std::nullopt}},
       "Key already present: 61"},
  };
  for (const Case& c : cases) {
    const std::string before = s.snapshot();
    EXPECT_EQ(s.error_of(s.store().insert_batch(kTree, c.changes, kCommitted)), c.error) << c.what;
    // The dump includes node rows, so leaves written before the failing change must be gone as
    // well.
    EXPECT_EQ(s.snapshot(), before) << c.what;
  }
}

// Leaves shallow first, then left to right, at every depth up to 62.
TEST(DataStoreReads, LeafOrderAndDepthLimits) {
  Store s;
  // A comb: each new leaf goes to the right of the newest one, so leaf i
  // sits at depth i (the last two share the deepest level).
  bytes32 newest = s.insert("k0", "v");
  // Each insert pushes the previous newest leaf one level down: (k0, k1), then (k0, (k1, k2)). At
  // the end k0 is at depth 1, k1 at depth 2, and k61 and k62 share depth 62.
  for (int i = 1; i <= 62; ++i) newest = s.insert("k" + std::to_string(i), "v", newest, Side::RIGHT);
  const auto leaves = s.run(s.store().get_keys_values(kTree, std::nullopt));
  ASSERT_EQ(leaves.size(), 63u);
  // Depth grows along the comb, so shallow-first order equals insertion order; k61 comes before
  // k62 because it is the left one.
  for (int i = 0; i < 63; ++i) EXPECT_EQ(leaves[i].key, text("k" + std::to_string(i))) << i;
  // The number of ancestors is the depth: 62 internal nodes from the leaf's parent up to the root.
  EXPECT_EQ(s.run(s.store().get_ancestors_optimized(newest, kTree, std::nullopt)).size(), 62u);

  const std::string before = s.snapshot();
  // Pairing with a leaf at depth 62 would put both leaves at 63.
  EXPECT_EQ(s.error_of(s.store().insert(text("deep"), text("v"), kTree, newest, Side::LEFT, nullptr, true, kCommitted)),
            "Tree exceeds max height of 62.");
  EXPECT_EQ(s.snapshot(), before);

  // A tree from elsewhere with a leaf at depth 63 cannot be ordered.
  bytes32 top = s.run(s.store().insert_node(NodeType::TERMINAL, text("deepest"), text("v")));
  // Writes bare nodes, which skips the height check of insert and adds no root row. Each round
  // puts a new internal node on top, so after 63 rounds the first leaf lies at depth 63.
  for (int i = 0; i < 63; ++i) {
    const bytes32 leaf = s.run(s.store().insert_node(NodeType::TERMINAL, text("d" + std::to_string(i)), text("v")));
    top = s.run(s.store().insert_node(NodeType::INTERNAL, leaf.to_bytes(), top.to_bytes()));
  }
  // A node hash can be passed as the root even though no generation of the tree names it.
  EXPECT_EQ(s.error_of(s.store().get_keys_values(kTree, top)),
            "Tree depth exceeded 62, unable to guarantee left-to-right node order.");
  // Keys alone come without a promised order, so the depth limit does not apply: 63 leaves from
  // the loop and the deepest one.
  EXPECT_EQ(s.run(s.store().get_keys(kTree, top)).size(), 64u);

  // Within a level, left before right.
  Store t;
  const bytes32 a = t.insert("a", "1");
  const bytes32 b = t.insert("b", "2", a, Side::LEFT);   // (b, a)
  t.insert("c", "3", a, Side::RIGHT);                     // (b, (a, c))
  t.insert("d", "4", b, Side::LEFT);                      // ((d, b), (a, c))
  // All four leaves end at depth 2, so only the left-to-right rule decides their order.
  std::vector<Bytes> keys;
  for (const auto& leaf : t.run(t.store().get_keys_values(kTree, std::nullopt))) keys.push_back(leaf.key);
  EXPECT_EQ(keys, (std::vector<Bytes>{text("d"), text("b"), text("a"), text("c")}));
}

// Three ways to look at the same tree, each tied back to the stored root hash, followed by the
// answers for an empty tree.
TEST(DataStoreReads, ProofsProgramsAndDiffs) {
  Store s;
  for (int i = 0; i < 20; ++i) s.autoinsert("key" + std::to_string(i), "value" + std::to_string(i));
  const Root root = s.root();
  for (const auto& leaf : s.run(s.store().get_keys_values(kTree, std::nullopt))) {
    // The proof carries the sibling hashes on the way up; root_hash() has to arrive at the stored
    // root from the leaf's side.
    const auto proof = s.run(s.store().get_proof_of_inclusion_by_key(leaf.key, kTree));
    EXPECT_EQ(proof.node_hash, leaf.hash);
    EXPECT_EQ(proof.root_hash(), *root.node_hash);
    EXPECT_TRUE(proof.valid());
  }
  // A node that is not under the root has no proof there.
  const bytes32 stranger = s.run(s.store().insert_node(NodeType::TERMINAL, text("x"), text("y")));
  EXPECT_EQ(s.error_of(s.store().get_proof_of_inclusion_by_hash(stranger, kTree, std::nullopt)),
            "Incorrect root, expected: " + root.node_hash->to_string() + " has: " + stranger.to_string());

  const Program program = s.run(s.store().get_tree_as_program(kTree));
  EXPECT_EQ(bytes32(program.get_tree_hash()), *root.node_hash);

  // Differences between roots; 32 zero bytes stand for the empty tree.
  s.remove("key3");
  s.autoinsert("new", "n");
  const bytes32 now = *s.root().node_hash;
  // Goes from the first root to the second: a pair found only in the old one is a DELETE carrying
  // its old value, a pair found only in the new one is an INSERT.
  const auto diff = s.run(s.store().get_kv_diff(kTree, *root.node_hash, now));
  EXPECT_EQ(diff, (std::unordered_set<DiffData>{{OperationType::DELETE, text("key3"), text("value3")},
                                                {OperationType::INSERT, text("new"), text("n")}}));
  EXPECT_TRUE(s.run(s.store().get_kv_diff(kTree, now, now)).empty());
  // Everything counts as inserted: 20 keys, less key3, plus "new".
  EXPECT_EQ(s.run(s.store().get_kv_diff(kTree, bytes32(), now)).size(), 20u);
  // A hash the store does not know is an error, so a mistyped root is not taken for an empty tree.
  EXPECT_EQ(s.error_of(s.store().get_kv_diff(kTree, filled(0x55), now)),
            "Can't find keys and values for " + filled(0x55).to_string());

  Store empty;
  // Reading an empty tree gives an empty answer for the program and the seed walk, but asking for
  // ancestors throws because there is no root to climb to.
  EXPECT_EQ(empty.run(empty.store().get_tree_as_program(kTree)), Program());
  EXPECT_EQ(empty.run(empty.store().get_terminal_node_for_seed(kTree, filled(0))), std::nullopt);
  EXPECT_EQ(empty.error_of(empty.store().get_ancestors(filled(1), kTree, std::nullopt)),
            "Root hash is unspecified for tree ID: " + kTree.to_string());
}

// Each level uses one bit of the seed, starting from the lowest bit of the last byte: 0 goes left,
// 1 goes right, until a leaf is reached.
TEST(DataStoreReads, SeedWalkReadsTheSeedFromItsLastByte) {
  Store s;
  const bytes32 a = s.insert("a", "1");
  const bytes32 b = s.insert("b", "2", a, Side::RIGHT);  // (a, b)
  const bytes32 c = s.insert("c", "3", b, Side::RIGHT);  // (a, (b, c))
  std::array<std::uint8_t, 32> seed{};
  EXPECT_EQ(s.run(s.store().get_terminal_node_for_seed(kTree, bytes32(seed))), a);
  // Bit 0 is 1, so the walk goes right to (b, c); bit 1 is 0, so it goes left to b.
  seed[31] = 0b01;  // right, then left
  EXPECT_EQ(s.run(s.store().get_terminal_node_for_seed(kTree, bytes32(seed))), b);
  seed[31] = 0b11;
  EXPECT_EQ(s.run(s.store().get_terminal_node_for_seed(kTree, bytes32(seed))), c);
  // Bit 0 is 0, so the walk stops at a after one step. The set bit 1 and the full first byte are
  // not reached.
  seed[31] = 0b10;  // the first byte's bits come last
  seed[0] = 0xff;
  EXPECT_EQ(s.run(s.store().get_terminal_node_for_seed(kTree, bytes32(seed))), a);
  // The side comes from the other end of the seed, the top bit of byte 0: set in 0xff, clear in
  // 0x7f.
  EXPECT_EQ(DataStore::get_side_for_seed(bytes32(seed)), Side::RIGHT);
  seed[0] = 0x7f;
  EXPECT_EQ(DataStore::get_side_for_seed(bytes32(seed)), Side::LEFT);
}

// Follows one tree through shifting, searching, rolling back and committing later, checking that
// the root rows and the ancestor links move together.
TEST(DataStoreGenerations, RootsBookkeeping) {
  Store s;
  EXPECT_EQ(s.error_of(s.store().get_tree_generation(filled(9))), "No generations found for tree ID: " + filled(9).to_string());
  EXPECT_EQ(s.error_of(s.store().get_tree_root(kTree, 5)), "unable to find root for id, generation: " + kTree.to_string() + ", 5");
  EXPECT_FALSE(s.run(s.store().tree_id_exists(filled(9))));
  const bytes32 a = s.insert("a", "1");
  const bytes32 b = s.insert("b", "2", a, Side::LEFT);
  const bytes32 two = *s.root().node_hash;
  // Repeats the latest root twice: generation 2 holds (b, a), and 3 and 4 now hold the same hash.
  s.run(s.store().shift_root_generations(kTree, 2));
  EXPECT_EQ(s.root().generation, 4);
  EXPECT_EQ(s.root().node_hash, two);
  // The new generations have links of their own; otherwise this lookup at generation 4 would find
  // no parent for b.
  EXPECT_EQ(s.run(s.store().get_ancestors_optimized(b, kTree, std::nullopt)).size(), 1u);

  // The upper bound is left out: from 1 to 3 gives generations 1 and 2.
  const auto between = s.run(s.store().get_roots_between(kTree, 1, 3));
  ASSERT_EQ(between.size(), 2u);
  EXPECT_EQ(between[0].generation, 1);
  EXPECT_EQ(between[1].node_hash, two);
  EXPECT_EQ(s.run(s.store().get_last_tree_root_by_hash(kTree, two, std::nullopt))->generation, 4);
  // The generation given is also an excluded upper bound, so the match at 4 is skipped and 3 is
  // found.
  EXPECT_EQ(s.run(s.store().get_last_tree_root_by_hash(kTree, two, 4))->generation, 3);
  // A null hash searches for an empty root, which here is only the one from creation.
  EXPECT_EQ(s.run(s.store().get_last_tree_root_by_hash(kTree, std::nullopt, std::nullopt))->generation, 0);
  EXPECT_EQ(s.run(s.store().get_last_tree_root_by_hash(kTree, filled(5), std::nullopt)), std::nullopt);
  EXPECT_EQ(s.run(s.store().get_first_generation(b, kTree)), 2);

  // Drops generations 2 to 4 together with their links. Links left behind would clash with the
  // ones written when those numbers are used again.
  s.run(s.store().rollback_to_generation(kTree, 1));
  EXPECT_EQ(s.root().generation, 1);
  EXPECT_EQ(s.root().node_hash, a);
  // At generation 1 the leaf a is the root, so it has no ancestors.
  EXPECT_TRUE(s.run(s.store().get_ancestors_optimized(a, kTree, std::nullopt)).empty());
  EXPECT_TRUE(s.query("SELECT * FROM ancestors WHERE generation > 1").empty());
  s.run(s.store().check());

  // A PENDING change, committed and given its links afterwards.
  s.run(s.store().insert(text("c"), text("3"), kTree, a, Side::RIGHT, nullptr, true, kPending));
  auto pending = s.run(s.store().get_pending_root(kTree));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(s.root().generation, 1);
  s.run(s.store().change_root_status(*pending, kCommitted));
  // After this step the stored links of generation 2 agree with the recursive walk; until then the
  // test makes no claim about them.
  s.run(s.store().build_ancestor_table_for_latest_root(kTree));
  EXPECT_EQ(s.root().generation, 2);
  const bytes32 c = leaf_hash(text("c"), text("3"));
  EXPECT_EQ(s.run(s.store().get_ancestors_optimized(c, kTree, std::nullopt)),
            s.run(s.store().get_ancestors(c, kTree, std::nullopt)));
  EXPECT_EQ(s.run(s.store().get_pending_root(kTree)), std::nullopt);

  s.run(s.store().insert(text("d"), text("4"), kTree, a, Side::RIGHT, nullptr, true, kPending));
  s.run(s.store().clear_pending_roots(kTree));
  EXPECT_EQ(s.run(s.store().get_pending_root(kTree)), std::nullopt);
  // Plants two pending rows at once, which get_pending_root reports as an error and does not
  // settle by picking one.
  s.execute("INSERT INTO root(tree_id, generation, node_hash, status) VALUES(?, 7, NULL, 1), (?, 8, NULL, 1)",
            {kTree.to_bytes(), kTree.to_bytes()});
  EXPECT_EQ(s.error_of(s.store().get_pending_root(kTree)), "multiple pending roots found for id: " + kTree.to_string());
  // The tree has several root rows by now, yet its ID is listed once.
  EXPECT_EQ(s.run(s.store().get_tree_ids()), std::vector<bytes32>{kTree});
}

// Plants bad rows through SQL to show which rules hold in the schema itself and which are kept by
// the store's own checks.
TEST(DataStoreSchema, GuardsOfTheTables) {
  Store s;
  const bytes32 a = s.insert("a", "1");
  // Nodes are never updated; an identical node may be stored again.
  try {
    // Reaches the next line only if the update goes through, so the failure recorded there marks a
    // missing guard.
    s.execute("UPDATE node SET value = x'00'");
    ADD_FAILURE() << "a node row was updated";
  } catch (const SqliteError& e) {
    // Looks for the text anywhere in the message, since the SQLite error may carry more around it.
    EXPECT_NE(std::string(e.what()).find("updates not allowed to the node table"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s.run(s.store().insert_node(NodeType::TERMINAL, text("a"), text("1"))), a);
  // Children are checked for length before they are stored: "short" has 5 bytes.
  EXPECT_EQ(s.error_of(s.store().insert_node(NodeType::INTERNAL, text("short"), a.to_bytes())),
            "Internal node children must be 32-byte hashes, got 5 and 32 bytes");

  // A row of the same hash with other contents is refused.
  const bytes32 q = leaf_hash(text("q"), text("1"));
  // The hash belongs to the pair q/1, but the row stores x'32', the text "2". The store has to
  // compare contents and not settle for an equal hash.
  s.execute("INSERT INTO node(hash, node_type, left, right, key, value) VALUES(?, 2, NULL, NULL, x'71', x'32')",
            {q.to_bytes()});
  EXPECT_EQ(s.error_of(s.store().insert_node(NodeType::TERMINAL, text("q"), text("1"))),
            "Requested insertion of node with matching hash but other values differ: " + q.to_string());

  // Links: the same parent again is a no-op, another parent is refused.
  s.run(s.store().insert(text("b"), text("2"), kTree, a, Side::LEFT, nullptr, true, kPending));
  // Kept as a value, so the same generation can be committed several times below.
  const Root pending = *s.run(s.store().get_pending_root(kTree));
  s.run(s.store().change_root_status(pending, kCommitted));
  // Committing writes a link row for the root's hash at this generation. The second call meets an
  // identical row and accepts it.
  s.run(s.store().change_root_status(pending, kCommitted));
  // Gives that row a different ancestor, so the next commit finds a conflict where it found a
  // match before.
  s.execute("UPDATE ancestors SET ancestor = ? WHERE hash = ? AND generation = ?",
            {a.to_bytes(), pending.node_hash->to_bytes(), pending.generation});
  EXPECT_EQ(s.error_of(s.store().change_root_status(pending, kCommitted)),
            "Requested insertion of ancestor, where ancestor differ, but other values are identical: " +
                pending.node_hash->to_string() + " " + std::to_string(pending.generation) + " " + kTree.to_string());

  // Foreign keys: a root naming a missing node is refused.
  EXPECT_THROW(s.execute("INSERT INTO root(tree_id, generation, node_hash, status) VALUES(?, 99, ?, 2)",
                         {kTree.to_bytes(), filled(0x42).to_bytes()}),
               SqliteError);
  // Only the left child is missing; a is a stored node, so one bad reference is enough for the
  // refusal.
  EXPECT_THROW(s.execute("INSERT INTO node(hash, node_type, left, right, key, value) VALUES(?, 1, ?, ?, NULL, NULL)",
                         {filled(0x43).to_bytes(), filled(0x44).to_bytes(), a.to_bytes()}),
               SqliteError);
  // A generation stored twice is refused.
  EXPECT_THROW(s.execute("INSERT INTO root(tree_id, generation, node_hash, status) VALUES(?, 0, NULL, 2)",
                         {kTree.to_bytes()}),
               SqliteError);
}

// check() is run on a good store first, then on two planted faults, one at a time.
TEST(DataStoreSchema, IntegrityCheck) {
  Store s;
  s.insert("a", "1");
  s.run(s.store().check());
  // Generations 0, 1 and 3.
  s.execute("INSERT INTO root(tree_id, generation, node_hash, status) VALUES(?, 0, NULL, 2), (?, 1, NULL, 2),"
            " (?, 3, NULL, 2)",
            {filled(7).to_bytes(), filled(7).to_bytes(), filled(7).to_bytes()});
  EXPECT_EQ(s.error_of(s.store().check()),
            "Found trees with generations not properly incrementing:\n    " + filled(7).to_string());
  // The gap has to go first, or the next check would stop at it again and not get to the node
  // hashes.
  s.execute("DELETE FROM root WHERE tree_id = ?", {filled(7).to_bytes()});
  // The row satisfies the schema, but its hash is not the one its key and value produce.
  s.execute("INSERT INTO node(hash, node_type, left, right, key, value) VALUES(?, 2, NULL, NULL, x'01', x'02')",
            {filled(0x66).to_bytes()});
  EXPECT_EQ(s.error_of(s.store().check()), "Found nodes with incorrect hashes:\n    " + filled(0x66).to_string());
}

// Uses the plain fixture, as subscriptions need no tree of that ID. The numbers in ServerInfo are
// the count of consecutive failures and the time until which the server is ignored.
TEST(DataStoreSubscriptions, ServersAndBans) {
  StoreFixture s;
  DataStore& st = s.store();
  const bytes32 t1 = filled(1), t2 = filled(2);
  s.run(st.subscribe(Subscription{t1, {ServerInfo{"http://a", 0, 0}, ServerInfo{"http://b", 2, 100}}}));
  // Subscribing again does not reset or overwrite the counters of a known server.
  s.run(st.subscribe(Subscription{t1, {ServerInfo{"http://a", 5, 5}}}));  // kept as it was
  s.run(st.subscribe(Subscription{t2, {}}));
  // Each subscription has one row without a url. It keeps t2 on record although it has no servers,
  // and it is not listed as a server.
  EXPECT_EQ(s.query("SELECT * FROM subscriptions WHERE url IS NULL").size(), 2u);
  auto subs = s.run(st.get_subscriptions());
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0], (Subscription{t1, {ServerInfo{"http://a", 0, 0}, ServerInfo{"http://b", 2, 100}}}));
  EXPECT_EQ(subs[1], (Subscription{t2, {}}));

  // Wallet mirrors: added beside the user's, removed when the wallet drops them.
  s.run(st.update_subscriptions_from_wallet(t1, {"http://a", "http://w1", "http://w2"}));
  s.run(st.update_subscriptions_from_wallet(t1, {"http://w2"}));
  std::vector<std::string> urls;
  const auto after_wallet = s.run(st.get_subscriptions());
  for (const auto& server : after_wallet[0].servers_info) urls.push_back(server.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a", "http://b", "http://w2"}));
  // Only the wallet's mirror is marked as read from the chain, wherever the
  // servers are listed.
  std::vector<bool> chain;
  for (const auto& server : after_wallet[0].servers_info) chain.push_back(server.from_wallet);
  EXPECT_EQ(chain, (std::vector<bool>{false, false, true}));
  // Time 101 is just past the 100 until which b is ignored, so all three servers are available.
  const auto listed = s.run(st.get_available_servers_for_store(t1, 101));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_FALSE(listed[0].from_wallet);
  EXPECT_TRUE(listed[2].from_wallet);

  // Bans, with times passed in.
  const std::int64_t now = 1'000'000;
  // One wrong file bans the server for a week, 604,800 seconds from the time passed in.
  s.run(st.received_incorrect_file(t1, ServerInfo{"http://a", 0, 0}, now));
  auto available = s.run(st.get_available_servers_for_store(t1, now + 1000));
  ASSERT_EQ(available.size(), 2u);
  EXPECT_EQ(available[0].url, "http://b");
  auto banned = s.query("SELECT ignore_till, num_consecutive_failures FROM subscriptions WHERE url = 'http://a'");
  EXPECT_EQ(banned[0].get_int(0), now + 7 * 24 * 3600);
  EXPECT_EQ(banned[0].get_int(1), 1);
  // A correct file clears the failure count only; the ban already set runs to its end.
  s.run(st.received_correct_file(t1, ServerInfo{"http://a", 0, 0}));
  banned = s.query("SELECT ignore_till, num_consecutive_failures FROM subscriptions WHERE url = 'http://a'");
  EXPECT_EQ(banned[0].get_int(0), now + 7 * 24 * 3600);
  EXPECT_EQ(banned[0].get_int(1), 0);

  // Missed files climb the ladder, capped at its last step.
  const std::vector<std::int64_t> ladder = {300, 300, 300, 900, 900, 900, 3600, 3600, 14400, 14400};
  std::int64_t t = 10'000'000;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    s.run(st.server_misses_file(t1, ServerInfo{"http://w2", 0, 0}, t));
    const auto row = s.query("SELECT ignore_till, num_consecutive_failures FROM subscriptions WHERE url = 'http://w2'");
    EXPECT_EQ(row[0].get_int(0), t + ladder[i]) << i;
    EXPECT_EQ(row[0].get_int(1), static_cast<std::int64_t>(i + 1));
    // Longer than the longest wait, so each miss comes after the previous ban has run out.
    t += 100'000;
  }
  // Writes the given values over the stored ones, which lifts the ban on w2. The server a is still
  // banned at time 101.
  s.run(st.update_server_info(t1, ServerInfo{"http://w2", 0, 0}));
  EXPECT_EQ(s.run(st.get_available_servers_for_store(t1, 101)).size(), 2u);  // b and w2

  s.run(st.remove_subscriptions(t1, {"http://b"}));
  // Subscriptions list banned servers too, so a is counted along with w2.
  EXPECT_EQ(s.run(st.get_subscriptions())[0].servers_info.size(), 2u);
  s.run(st.unsubscribe(t1));
  EXPECT_EQ(s.run(st.get_subscriptions()).size(), 1u);
  EXPECT_TRUE(s.run(st.get_available_servers_for_store(t1, now)).empty());
}

// Closes the store and opens the same path again, so what is compared after that must come from
// the file.
TEST(DataStoreFile, ReopenedFileGivesTheSameRoots) {
  Store s;
  for (int i = 0; i < 10; ++i) s.autoinsert("k" + std::to_string(i), "v");
  const Root root = s.root();
  // The range covers all 11 generations, 0 from creation and 1 to 10 from the inserts.
  const auto roots = s.run(s.store().get_roots_between(kTree, 0, 100));
  const std::string dump = s.snapshot();
  s.reopen();
  EXPECT_EQ(s.root(), root);
  EXPECT_EQ(s.run(s.store().get_roots_between(kTree, 0, 100)), roots);
  EXPECT_EQ(s.snapshot(), dump);
  const auto graph = s.run(s.store().dump_graphviz(kTree, std::nullopt));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(graph.rfind("digraph {", 0), 0u);
  EXPECT_NE(graph.find("[label=\"L\"]"), std::string::npos);
}

}  // namespace
}  // namespace morv::data_layer
