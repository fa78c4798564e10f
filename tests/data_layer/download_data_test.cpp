// Tree files: names, the body format byte for byte, writing (empty and
// repeated roots, exclusive and replacing), reading (cut and lying bodies)
// and a subscriber rebuilt from a full file and a later delta.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "data_store_fixture.hpp"
#include "morv/data_layer/download_data.hpp"
#include "morv/util/hex.hpp"

namespace morv::data_layer {
namespace {

using testing::filled;
using testing::StoreFixture;
using testing::text;

const bytes32 kTree = filled(0x01);
constexpr auto kCommitted = Status::COMMITTED;

std::string hex32(const bytes32& h) { return to_hex(h.to_bytes()); }

std::string file_bytes(const std::filesystem::path& p) { return morv::testing::read_file(p); }

void put_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One record as it stands in a file: 4-byte big-endian length, then the
// encoded node.
std::string terminal_record(std::string_view key, std::string_view value) {
  return as_string(hexstr_to_bytes("0000000b01000000")) + "\x01" + std::string(key) +
         as_string(hexstr_to_bytes("00000001")) + std::string(value);
}
std::string internal_record(const bytes32& left, const bytes32& right) {
  return as_string(hexstr_to_bytes("0000004900" "00000020" + hex32(left) + "00000020" + hex32(right)));
}

// A store with a folder for its files; mutations COMMITTED, one generation each.
struct Owner : StoreFixture {
  Owner() { run(store().create_tree(kTree, kCommitted)); }
  bytes32 insert(std::string_view key, std::string_view value, std::optional<bytes32> ref = std::nullopt,
                 std::optional<Side> side = std::nullopt) {
    return run(store().insert(text(key), text(value), kTree, ref, side, nullptr, true, kCommitted));
  }
  void remove(std::string_view key) { run(store().delete_key(text(key), kTree, nullptr, true, kCommitted)); }
  Root root(std::optional<std::int64_t> generation = std::nullopt) {
    return run(store().get_tree_root(kTree, generation));
  }
  WriteFilesResult write(const Root& r, bool overwrite = false) {
    return run(write_files_for_root(store(), kTree, r, folder.path(), overwrite));
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  morv::testing::TempDir folder;
};

TEST(TreeFileNames, BuiltAndCheckedByRebuilding) {
  const bytes32 s = filled(0xab);
  const bytes32 r = filled(0x0c);
  const std::string hs = hex32(s);
  const std::string hr = hex32(r);
  EXPECT_EQ(get_full_tree_filename(s, r, 5), hs + "-" + hr + "-full-5-v1.0.dat");
  EXPECT_EQ(get_delta_filename(s, r, 5), hs + "-" + hr + "-delta-5-v1.0.dat");
  EXPECT_EQ(get_full_tree_filename(s, bytes32(), 0), hs + "-" + std::string(64, '0') + "-full-0-v1.0.dat");

  std::string upper_s = hs;
  for (char& c : upper_s) c = static_cast<char>(std::toupper(c));
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {hs + "-" + hr + "-full-5-v1.0.dat", true},
      {hs + "-" + hr + "-delta-5-v1.0.dat", true},
      {hs + "-" + std::string(64, '0') + "-delta-0-v1.0.dat", true},
      {hs + "-" + hr + "-full-12345678901-v1.0.dat", true},
      {upper_s + "-" + hr + "-full-5-v1.0.dat", false},
      {hs + "-" + hr + "-full-05-v1.0.dat", false},
      {hs + "-" + hr + "-full-+5-v1.0.dat", false},
      {hs + "-" + hr + "-full- 5-v1.0.dat", false},
      {hs + "-" + hr + "-full--5-v1.0.dat", false},
      {hs + "-" + hr + "-full-5-v1.1.dat", false},
      {hs + "-" + hr + "-full-5-v1.0.dat-x", false},
      {hs + "-" + hr + "-partial-5-v1.0.dat", false},
      {"0x" + hs.substr(2) + "-" + hr + "-full-5-v1.0.dat", false},
      {hs.substr(2) + "-" + hr + "-full-5-v1.0.dat", false},
      {"../" + hs + "-" + hr + "-full-5-v1.0.dat", false},
      {hs + "-" + hr + "-full-5-v1.0.dat/..", false},
      {hs + "-" + hr + "-full-5-v1.0.dat.part-abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_filename_valid(c.name), c.valid) << c.name;

  EXPECT_TRUE(is_partial_filename(hs + "-" + hr + "-full-5-v1.0.dat.part-abc123"));
  EXPECT_FALSE(is_partial_filename(hs + "-" + hr + "-full-5-v1.0.dat"));
  EXPECT_FALSE(is_partial_filename("notes.part-abc123"));
}

TEST(TreeFileWriting, BodiesByteForByte) {
  Owner o;
  const bytes32 a = o.insert("a", "1");  // generation 1
  const bytes32 b = o.insert("b", "2", a, Side::RIGHT);  // generation 2: (a b)
  const bytes32 c = o.insert("c", "3", a, Side::LEFT);  // generation 3: ((c a) b)
  const bytes32 ca = internal_hash(c, a);
  ASSERT_EQ(o.root().node_hash, internal_hash(ca, b));

  const auto r1 = o.write(o.root(1));
  EXPECT_TRUE(r1.result);
  EXPECT_EQ(file_bytes(r1.full_tree), terminal_record("a", "1"));
  EXPECT_EQ(file_bytes(r1.diff_tree), terminal_record("a", "1"));

  // Post-order, the root last; the delta leaves out the subtrees of older
  // generations (here leaves a and b) but keeps every new node.
  const auto r3 = o.write(o.root(3));
  EXPECT_EQ(file_bytes(r3.full_tree), terminal_record("c", "3") + terminal_record("a", "1") + internal_record(c, a) +
                                          terminal_record("b", "2") + internal_record(ca, b));
  EXPECT_EQ(file_bytes(r3.diff_tree), terminal_record("c", "3") + internal_record(c, a) + internal_record(ca, b));
  EXPECT_EQ(r3.full_tree.filename(), get_full_tree_filename(kTree, internal_hash(ca, b), 3));
  EXPECT_EQ(r3.diff_tree.filename(), get_delta_filename(kTree, internal_hash(ca, b), 3));
}

TEST(TreeFileWriting, EmptyAndRepeatedRoots) {
  Owner o;
  // The empty root of generation 0: two empty files named with zeros.
  const auto r0 = o.write(o.root(0));
  EXPECT_TRUE(r0.result);
  EXPECT_EQ(r0.full_tree.filename(), get_full_tree_filename(kTree, bytes32(), 0));
  EXPECT_EQ(file_bytes(r0.full_tree), "");
  EXPECT_EQ(file_bytes(r0.diff_tree), "");

  const bytes32 a = o.insert("a", "1");
  o.insert("b", "2", a, Side::RIGHT);
  o.remove("b");  // generation 3 repeats generation 1's root
  ASSERT_EQ(o.root().node_hash, a);
  const auto r3 = o.write(o.root(3));
  EXPECT_EQ(file_bytes(r3.full_tree), terminal_record("a", "1"));
  EXPECT_EQ(file_bytes(r3.diff_tree), "");

  // Emptied again: both files empty.
  o.remove("a");
  const auto r4 = o.write(o.root(4));
  EXPECT_EQ(file_bytes(r4.full_tree), "");
  EXPECT_EQ(file_bytes(r4.diff_tree), "");
}

TEST(TreeFileWriting, ExclusiveUnlessReplacing) {
  Owner o;
  o.insert("a", "1");
  const Root root = o.root();
  const auto first = o.write(root);
  ASSERT_TRUE(first.result);
  const std::string body = terminal_record("a", "1");

  // Both present: nothing written, even over a wrong file.
  put_file(first.full_tree, "stale");
  EXPECT_FALSE(o.write(root).result);
  EXPECT_EQ(file_bytes(first.full_tree), "stale");
  EXPECT_EQ(file_bytes(first.diff_tree), body);

  // One missing: that one is written.
  std::filesystem::remove(first.diff_tree);
  EXPECT_TRUE(o.write(root).result);
  EXPECT_EQ(file_bytes(first.diff_tree), body);
  EXPECT_EQ(file_bytes(first.full_tree), "stale");

  // Replacing rewrites both.
  EXPECT_TRUE(o.write(root, true).result);
  EXPECT_EQ(file_bytes(first.full_tree), body);
  EXPECT_EQ(file_bytes(first.diff_tree), body);
  EXPECT_EQ(std::filesystem::status(first.full_tree).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);

  // No temporary file stays behind, whatever happened.
  EXPECT_EQ(o.folder_names(), (std::vector<std::string>{first.diff_tree.filename(), first.full_tree.filename()}));
}

TEST(TreeFileWriting, FailedWriteLeavesNoFile) {
  Owner o;
  o.insert("a", "1");
  // A root the store does not hold: the walk fails part-way.
  Root bogus = o.root();
  bogus.node_hash = filled(0x77);
  EXPECT_ANY_THROW(o.write(bogus));
  EXPECT_TRUE(o.folder_names().empty());

  // Leftovers of a killed writer are found and removed.
  const std::string left = get_full_tree_filename(kTree, filled(0x77), 1) + ".part-Ab12Cd";
  put_file(o.folder.path() / left, "half");
  put_file(o.folder.path() / "notes.txt", "mine");
  remove_partial_files(o.folder.path());
  EXPECT_EQ(o.folder_names(), (std::vector<std::string>{"notes.txt"}));
}

// A subscriber's store, fed from the owner's files.
struct Subscriber : StoreFixture {
  Subscriber() { run(store().create_tree(kTree, kCommitted)); }
  void insert_file(std::optional<bytes32> root, const std::filesystem::path& file) {
    run(insert_into_data_store_from_file(store(), kTree, root, file));
  }
  std::string error_inserting(std::optional<bytes32> root, const std::filesystem::path& file) {
    return error_of(insert_into_data_store_from_file(store(), kTree, root, file));
  }
};

TEST(TreeFileReading, FullThenDeltaRebuildsTheOwnersStore) {
  Owner o;
  const bytes32 a = o.insert("a", "1");
  o.insert("b", "2", a, Side::RIGHT);
  const Root g2 = o.root();
  o.insert("c", "3", a, Side::LEFT);
  o.remove("b");
  const Root g4 = o.root();
  const auto f2 = o.write(g2);
  o.write(o.root(3));
  const auto f4 = o.write(g4);

  // A fresh store at generation 0 takes generation 2's full file as its
  // generation 1, then the deltas of 3 and 4.
  Subscriber sub;
  sub.insert_file(g2.node_hash, f2.full_tree);
  sub.insert_file(o.root(3).node_hash, o.folder.path() / get_delta_filename(kTree, *o.root(3).node_hash, 3));
  sub.insert_file(g4.node_hash, f4.diff_tree);
  const Root mine = sub.run(sub.store().get_tree_root(kTree, std::nullopt));
  EXPECT_EQ(mine.node_hash, g4.node_hash);
  EXPECT_EQ(mine.generation, 3);
  EXPECT_EQ(mine.status, kCommitted);
  EXPECT_EQ(sub.run(sub.store().get_keys_values_dict(kTree)), o.run(o.store().get_keys_values_dict(kTree)));
  sub.run(sub.store().check());

  // The subscriber's own full file is the owner's, byte for byte, and its
  // links let it prove keys.
  morv::testing::TempDir mine_folder;
  const auto rewritten = sub.run(write_files_for_root(sub.store(), kTree, mine, mine_folder.path(), false));
  EXPECT_EQ(file_bytes(rewritten.full_tree), file_bytes(f4.full_tree));
  const auto proof = sub.run(sub.store().get_proof_of_inclusion_by_key(text("c"), kTree));
  EXPECT_TRUE(proof.valid());
  EXPECT_EQ(proof.root_hash(), *g4.node_hash);

  // An empty file commits the empty root.
  Subscriber empty;
  morv::testing::TempDir scratch;
  put_file(scratch.path() / "empty", "");
  empty.insert_file(std::nullopt, scratch.path() / "empty");
  EXPECT_EQ(empty.run(empty.store().get_tree_root(kTree, std::nullopt)).generation, 1);
}

TEST(TreeFileReading, BadBodiesLeaveTheStoreAsItWas) {
  Owner o;
  const bytes32 a = o.insert("a", "1");
  const bytes32 b = o.insert("b", "2", a, Side::RIGHT);
  const Root g2 = o.root();
  const auto f2 = o.write(g2);
  const std::string full = file_bytes(f2.full_tree);
  const std::string first_record = terminal_record("a", "1");
  const std::string root_record = internal_record(a, b);

  const struct {
    std::string what;
    std::string body;
    std::optional<bytes32> root;
    std::string error;  // "" for any failure
  } cases[] = {
      {"cut two bytes into a length", first_record + std::string("\x00\x00", 2), g2.node_hash, "Incomplete read of length."},
      {"cut inside a record", full.substr(0, full.size() - 5), g2.node_hash, "Incomplete read of blob."},
      {"length beyond the file", std::string("\xff\xff\xff\xf0", 4) + "x", g2.node_hash, "Incomplete read of blob."},
      {"a child missing", first_record + root_record, g2.node_hash, ""},
      {"the named root absent", full, filled(0x55), ""},
      {"a broken record", std::string("\x00\x00\x00\x01\x07", 5), g2.node_hash, ""},
      {"a node whose hash is taken by other contents", first_record, a, ""},
  };
  for (const auto& c : cases) {
    Subscriber sub;
    // Plants a node under a's hash with other contents for the last case.
    if (c.what.starts_with("a node whose")) {
      sub.execute("INSERT INTO node(hash, node_type, left, right, key, value) VALUES(?, 2, NULL, NULL, ?, ?)",
                  {a.to_bytes(), text("a"), text("9")});
    }
    const std::string before = sub.snapshot();
    morv::testing::TempDir scratch;
    put_file(scratch.path() / "body", c.body);
    const std::string error = sub.error_inserting(c.root, scratch.path() / "body");
    if (c.error.empty()) {
      EXPECT_NE(error, "") << c.what;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(sub.snapshot(), before) << c.what;
  }
}

}  // namespace
}  // namespace morv::data_layer
