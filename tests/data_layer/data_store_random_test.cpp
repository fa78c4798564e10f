// A long random run of inserts, autoinserts, deletes and batches, checked
// after every step against a reference map; at the end every generation is
// read back and its parent links checked against the recursive query.

#include <gtest/gtest.h>

#include <random>

#include "data_store_fixture.hpp"

namespace morv::data_layer {
namespace {

using testing::filled;
using testing::StoreFixture;

const bytes32 kTree = filled(0x0a);
// The recursive query walks up through every node that ever held a leaf, so
// its cost grows with the store's whole history: the run stays short.
constexpr int kSteps = 70;
constexpr std::size_t kPairs = 16;

struct Generation {
  std::int64_t generation;
  std::optional<bytes32> root;
  KeyValueMap pairs;
};

void expect_links_agree(StoreFixture& s, const Generation& g) {
  DataStore& st = s.store();
  if (!g.root) {
    EXPECT_TRUE(g.pairs.empty()) << "generation " << g.generation;
    return;
  }
  const auto leaves = s.run(st.get_keys_values(kTree, g.root));
  ASSERT_EQ(leaves.size(), g.pairs.size()) << "generation " << g.generation;
  for (const auto& leaf : leaves) {
    EXPECT_EQ(g.pairs.at(leaf.key), leaf.value);
    EXPECT_EQ(s.run(st.get_ancestors_optimized(leaf.hash, kTree, g.generation)),
              s.run(st.get_ancestors(leaf.hash, kTree, g.root)))
        << "generation " << g.generation << " leaf " << leaf.hash;
  }
}

TEST(DataStoreRandom, EveryStepMatchesAReferenceMap) {
  StoreFixture s;
  DataStore& st = s.store();
  s.run(st.create_tree(kTree, Status::COMMITTED));
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto random_bytes = [&](int max_len) {
    Bytes b(pick(max_len + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  int counter = 0;
  // Fresh keys, the empty key first.
  auto new_key = [&] {
    Bytes k = counter == 0 ? Bytes{} : random_bytes(3);
    const std::string n = counter == 0 ? "" : std::to_string(counter);
    k.insert(k.end(), n.begin(), n.end());
    ++counter;
    return k;
  };
  auto any_key = [&](const KeyValueMap& m) {
    auto it = m.begin();
    std::advance(it, pick(static_cast<int>(m.size())));
    return *it;
  };

  KeyValueMap reference;
  KeyValueMap hints;
  std::vector<Generation> history;
  for (int step = 0; step < kSteps; ++step) {
    const int op = pick(10);
    const bool use_hints = pick(2) == 0;
    const bool optimized = pick(2) == 0;
    KeyValueMap* h = use_hints ? &hints : nullptr;
    // Keep the store near kPairs pairs: grow below, shrink above.
    const bool grow = reference.size() < kPairs ? op < 7 : op < 3;
    if (reference.empty() || (grow && op < 3)) {
      const Bytes key = new_key(), value = random_bytes(6);
      std::optional<bytes32> ref;
      std::optional<Side> side;
      if (!reference.empty()) {
        const auto [k, v] = any_key(reference);
        ref = leaf_hash(k, v);
        side = pick(2) == 0 ? Side::LEFT : Side::RIGHT;
      }
      s.run(st.insert(key, value, kTree, ref, side, h, optimized, Status::COMMITTED));
      reference[key] = value;
    } else if (grow) {
      const Bytes key = new_key(), value = random_bytes(6);
      s.run(st.autoinsert(key, value, kTree, h, optimized, Status::COMMITTED));
      reference[key] = value;
    } else if (op < 9) {
      const Bytes key = any_key(reference).first;
      s.run(st.delete_key(key, kTree, h, optimized, Status::COMMITTED));
      reference.erase(key);
    } else {
      std::vector<BatchChange> changes;
      KeyValueMap working = reference;
      for (int i = 0, n = 1 + pick(6); i < n; ++i) {
        const int kind = pick(4);
        if (kind == 0 && !working.empty()) {
          const Bytes key = any_key(working).first;
          changes.push_back({"delete", key, {}, std::nullopt, std::nullopt});
          working.erase(key);
        } else if (kind == 1) {
          changes.push_back({"delete", Bytes{0xff, 0xfe}, {}, std::nullopt, std::nullopt});  // never a key
        } else if (kind == 2 && !working.empty()) {
          const auto [k, v] = any_key(working);
          const Bytes key = new_key(), value = random_bytes(6);
          changes.push_back({"insert", key, value, leaf_hash(k, v), pick(2) == 0 ? Side::LEFT : Side::RIGHT});
          working[key] = value;
        } else {
          const Bytes key = new_key(), value = random_bytes(6);
          changes.push_back({"insert", key, value, std::nullopt, std::nullopt});
          working[key] = value;
        }
      }
      if (working == reference) {
        const std::string before = s.snapshot();
        EXPECT_EQ(s.error_of(st.insert_batch(kTree, changes, Status::COMMITTED)),
                  "Changelist resulted in no change to tree data");
        EXPECT_EQ(s.snapshot(), before);
        continue;
      }
      s.run(st.insert_batch(kTree, changes, Status::COMMITTED));
      reference = working;
      hints = working;
    }
    if (!use_hints) hints = reference;

    ASSERT_EQ(s.run(st.get_keys_values_dict(kTree)), reference) << "step " << step;
    ASSERT_EQ(hints, reference) << "step " << step;
    s.run(st.check());
    const Root root = s.run(st.get_tree_root(kTree, std::nullopt));
    // The store as a program hashes to its root.
    const Program program = s.run(st.get_tree_as_program(kTree));
    if (root.node_hash) { EXPECT_EQ(bytes32(program.get_tree_hash()), *root.node_hash); }
    history.push_back({root.generation, root.node_hash, reference});
    expect_links_agree(s, history.back());
    if (::testing::Test::HasFailure()) return;
  }
  // Later generations (and the batches' rollbacks) left every earlier
  // generation's links intact.
  for (const Generation& g : history) expect_links_agree(s, g);
}

}  // namespace
}  // namespace morv::data_layer
