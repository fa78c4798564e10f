// The peers file: a round trip through a saved file, refusal of corrupt and
// inconsistent files (an empty manager instead), the rebuild rules, the
// legacy database, and where the file lives.
#include "morv/discovery/peers_file.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <fstream>

#include "../rpc/test_certs.hpp"
#include "morv/discovery/peer_store_resolver.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace morv::discovery {
namespace {

// Whole seconds held in a double for the manual clock. Expressions such as kNow - i convert to the
// integer timestamps of tpi without loss.
constexpr double kNow = 1'700'000'000;

// The port is fixed at 8444, and filled() relies on that: mark_good has to name the same host and
// port that was added.
TimestampedPeerInfo tpi(const std::string& host, std::int64_t ts) {
  return TimestampedPeerInfo{host, uint16(8444), uint64(static_cast<std::uint64_t>(ts))};
}

// googletest builds a new fixture for each test, so no peers file carries over. `dir` must stay
// declared before `file`, whose initializer reads it. The "db" folder does not exist at the start.
class PeersFileTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  morv::testing::TempDir dir;
  async::ManualClock clock{kNow};
  std::filesystem::path file = dir.path() / "db" / "peers.dat";

  std::unique_ptr<AddressManager> filled() {
    auto am = std::make_unique<AddressManager>(clock, 3);
    for (int i = 0; i < 300; ++i) {
      am->add_to_new_table({tpi(fmt::format("1.{}.{}.1", i / 100, i % 100), kNow - i)},
                           PeerInfo(fmt::format("9.{}.0.1", i % 7), std::int64_t{1}));
    }
    // Every third address, 100 in all, is marked good to fill the tried table.
    for (int i = 0; i < 300; i += 3) am->mark_good(PeerInfo(fmt::format("1.{}.{}.1", i / 100, i % 100), std::int64_t{8444}));
    return am;
  }
  void save(const AddressManager& am) { rpc::testing::run_task(io, serialize(am, file)); }
  // The temporary stream is flushed and closed at the end of the statement, so a load right after
  // it sees all the bytes. An ofstream creates no directories, so the parent folder has to exist
  // first.
  void write_raw(const Bytes& b) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
};

TEST_F(PeersFileTest, RoundTripKeepsEveryEntryAndSlot) {
  auto am = filled();
  // Without tried entries the round trip would only exercise the new table.
  ASSERT_GT(am->tried_count(), 0);
  save(*am);
  // The mask keeps just the nine read, write and execute bits. 0644 is octal: the owner may write,
  // everyone may read.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  auto back = create_address_manager(file, clock);
  back->check_invariants();
  // Bucket positions are computed from the key, so entries can only return to their old slots if
  // it survives.
  EXPECT_EQ(back->key(), am->key());
  EXPECT_EQ(back->size(), am->size());
  EXPECT_EQ(back->new_count(), am->new_count());
  EXPECT_EQ(back->tried_count(), am->tried_count());
  // New entries are renumbered in id order, so a second save is the same file.
  const auto first = morv::testing::read_file(file);
  // This overwrites the file, which is why its first contents are read beforehand. Comparing bytes
  // also catches moved entries that equal counts would hide.
  save(*back);
  EXPECT_EQ(morv::testing::read_file(file), first);
  // A missing file: a fresh, empty manager.
  EXPECT_EQ(create_address_manager(dir.path() / "none.dat", clock)->size(), 0u);
}

TEST_F(PeersFileTest, CorruptFilesGiveAnEmptyManager) {
  auto am = filled();
  const PeerDataSerialization good = to_serialization(am->to_tables());
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    const char* name;
    std::function<void(PeerDataSerialization&)> spoil;
  };
  // Each case spoils one field. In metadata, entry 0 is the key and entry 1 is new_count; in nodes
  // and new_table, the tuple starts with the index. The "node text" case has four fields, while a
  // full entry has five, ending in the source's port.
  const std::vector<Case> cases = {
      {"bucket out of range", [](auto& d) { std::get<1>(d.new_table[0]) = uint64(1024); }},
      {"huge bucket", [](auto& d) { std::get<1>(d.new_table[0]) = uint64(UINT64_MAX); }},
      {"repeated index", [](auto& d) { std::get<0>(d.nodes[1]) = std::get<0>(d.nodes[0]); }},
      {"new_count beyond the nodes", [](auto& d) { std::get<1>(d.metadata[1]) = "100000"; }},
      {"negative new_count", [](auto& d) { std::get<1>(d.metadata[1]) = "-1"; }},
      {"no key", [](auto& d) { d.metadata.erase(d.metadata.begin()); }},
      {"key not a number", [](auto& d) { std::get<1>(d.metadata[0]) = "0x12"; }},
      {"node text", [](auto& d) { std::get<1>(d.nodes[0]) = "1.2.3.4 8444 0 1.2.3.4"; }},
      {"one address twice", [](auto& d) { std::get<1>(d.nodes[1]) = std::get<1>(d.nodes[0]); }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so that each refusal is down to one fault alone.
    PeerDataSerialization bad = good;
    c.spoil(bad);
    write_raw(bad.to_bytes());
    auto loaded = create_address_manager(file, clock);
    EXPECT_EQ(loaded->size(), 0u) << c.name;
    loaded->check_invariants();
  }
  // Bytes that do not decode at all, and a truncated file.
  write_raw(Bytes{1, 2, 3});
  EXPECT_EQ(create_address_manager(file, clock)->size(), 0u);
  Bytes cut = good.to_bytes();
  // Half the bytes leave a valid beginning that ends too early, unlike the three stray bytes
  // above.
  cut.resize(cut.size() / 2);
  write_raw(cut);
  auto rebuilt = create_address_manager(file, clock);
  EXPECT_EQ(rebuilt->size(), 0u);
  // The empty manager is written over the bad file and loads again.
  rebuilt->add_to_new_table({tpi("1.2.3.4", kNow)});
  save(*rebuilt);
  EXPECT_EQ(create_address_manager(file, clock)->size(), 1u);
}

TEST_F(PeersFileTest, RebuildDropsPairsWhoseSlotIsTakenAndEntriesLeftWithoutOne) {
  AddressManager am(clock, 5);
  am.add_to_new_table({tpi("1.2.3.4", kNow), tpi("2.3.4.5", kNow)});
  PeerTables t = am.to_tables();
  // The code below indexes nodes 0 and 1 directly.
  ASSERT_EQ(t.nodes.size(), 2u);
  // Both entries claim the same slot: the second loses it and is gone.
  const ExtendedPeerInfo e0 = ExtendedPeerInfo::from_string(t.nodes[0].second);
  const int bucket = e0.get_new_bucket(am.key());
  // Find a second address that falls into the same slot of that bucket.
  std::string mate;
  for (int i = 0; i < 65536 && mate.empty(); ++i) {
    const std::string host = fmt::format("3.{}.{}.7", i / 256, i % 256);
    ExtendedPeerInfo e(PeerInfo(host, std::int64_t{8444}), 0, std::nullopt);
    if (e.get_bucket_position(am.key(), true, bucket) == e0.get_bucket_position(am.key(), true, bucket)) mate = host;
  }
  ASSERT_FALSE(mate.empty());
  // Fields are host, port, timestamp, source host and source port; the mate is its own source. The
  // cast has the timestamp written as an integer.
  t.nodes[1].second = fmt::format("{} 8444 {} {} 8444", mate, static_cast<std::int64_t>(kNow), mate);
  // Pairs are node index and bucket. Node 0 comes first and keeps the slot, so node 1 has no place
  // left. The metadata still describes two new entries, yet the rebuilt count must be 1.
  t.new_table = {{0, static_cast<std::uint64_t>(bucket)}, {1, static_cast<std::uint64_t>(bucket)}};
  auto m = AddressManager::from_tables(t, clock);
  m->check_invariants();
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->new_count(), 1);
  EXPECT_TRUE(m->find(e0.peer_info));
}

TEST_F(PeersFileTest, LegacyDatabase) {
  auto am = filled();
  const PeerTables t = am->to_tables();
  const auto db_path = dir.path() / "peer_table_node.sqlite";
  {
    // The block closes this connection before the final load below opens the database.
    SqliteConnection db(db_path.string());
    db.execute_script(
        "CREATE TABLE peer_metadata(key text, value text); CREATE TABLE peer_nodes(node_id int, value text);"
        "CREATE TABLE peer_new_table(node_id int, bucket int);");
    // Here the tables exist but hold no rows. The result is then null, unlike
    // create_address_manager, which returns an empty manager for a bad file.
    EXPECT_FALSE(create_address_manager_from_db(db_path, clock));  // no key: empty
    for (const auto& [k, v] : t.metadata) db.execute("INSERT INTO peer_metadata VALUES(?, ?)", {k, v});
    for (const auto& [i, v] : t.nodes) db.execute("INSERT INTO peer_nodes VALUES(?, ?)", {std::int64_t(i), v});
    for (const auto& [i, b] : t.new_table) {
      db.execute("INSERT INTO peer_new_table VALUES(?, ?)", {std::int64_t(i), std::int64_t(b)});
    }
  }
  auto m = create_address_manager_from_db(db_path, clock);
  ASSERT_TRUE(m);
  m->check_invariants();
  EXPECT_EQ(m->size(), am->size());
  EXPECT_EQ(m->tried_count(), am->tried_count());
}

TEST(PeerStoreResolverTest, PathRules) {
  struct Case {
    const char* name;
    const char* section;
    const char* network;
    const char* expected;
  };
  // A derived path takes its folder from the legacy path if there is one, and its file name from
  // the default: old/peers.sqlite on testnet10 gives old/peers_testnet10.dat. Mainnet gets no
  // suffix, and a path that is set is used unchanged.
  const Case cases[] = {
      {"mainnet default", "{}", "mainnet", "db/peers.dat"},
      {"network suffix", "{}", "testnet10", "db/peers_testnet10.dat"},
      {"legacy in db", "{peer_db_path: db/peer_table_node.sqlite}", "testnet10", "db/peers_testnet10.dat"},
      {"legacy elsewhere", "{peer_db_path: old/peers.sqlite}", "testnet10", "old/peers_testnet10.dat"},
      {"set wins", "{peers_file_path: x/y.dat, peer_db_path: old/p.sqlite}", "testnet10", "x/y.dat"},
  };
  for (const auto& c : cases) {
    // Loaded anew for each case because the resolver writes to it. Copies of a YAML::Node share
    // the same data, so that write is visible here.
    YAML::Node section = YAML::Load(c.section);
    PeerStoreResolver r("/root", section, c.network, "peers_file_path", "peer_db_path", "db/peers.dat");
    EXPECT_EQ(r.peers_file_path(), std::filesystem::path("/root") / c.expected) << c.name;
    // The derived path is remembered in the section.
    EXPECT_EQ(section["peers_file_path"].as<std::string>(), c.expected) << c.name;
  }
  YAML::Node section = YAML::Load("{peer_db_path: db/a.sqlite}");
  PeerStoreResolver r("/root", section, "mainnet", "peers_file_path", "peer_db_path", "db/peers.dat");
  EXPECT_EQ(r.legacy_peer_db_path(), std::filesystem::path("/root/db/a.sqlite"));
  // With no legacy path in the section there is no default to fall back on, and the result is
  // empty.
  PeerStoreResolver none("/root", YAML::Load("{}"), "mainnet", "peers_file_path", "peer_db_path", "db/peers.dat");
  EXPECT_FALSE(none.legacy_peer_db_path());
}

}  // namespace
}  // namespace morv::discovery
