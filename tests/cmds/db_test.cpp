// `morv db upgrade|validate|backup`, run as the real program against a
// temporary root whose version-1 chain database the tests write from
// hand-built chains.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cmds/morv_runner.hpp"
#include "morv/cmds/db.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/full_node/stored_block.hpp"
#include "morv/util/config.hpp"
#include "morv/util/sqlite.hpp"
#include "support/test_blocks.hpp"

namespace morv::cmds::testing {
namespace {

namespace fs = std::filesystem;
using morv::testing::make_block;
using morv::testing::make_chain;
using morv::testing::read_file;
using morv::testing::test_hash;
using morv::testing::TestBlock;
using morv::testing::TestBlockOptions;

// Writes version-1 chain databases by hand, converts, validates and backs them up with the `db`
// commands, and then reads the resulting files straight through SQLite. V1Chain describes the
// chain and write_v1 turns it into a file. DbCommands keeps one root directory and configuration
// for its whole suite, so a test that changes the configuration or leaves files behind has to undo
// that itself. DbValidate adds a converted file that its tests only copy or read, and damages the
// copies. Most runs start the real program; the free-space tests and one backup test call the
// functions in this process.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Version-2 tables hold hashes as raw bytes, while the version-1 tables, apart from hints, hold
// the hex text of to_string(). Binding the wrong form raises no error in SQLite; the comparison
// simply finds no row.
Bytes blob(const bytes32& h) { return h.to_bytes(); }

// The genesis challenge the tests' network uses (an override in the
// configuration, so that the constants of the selected network are the ones
// checked).
const bytes32& genesis_challenge() {
  static const bytes32 g = test_hash(0x9e7e);
  return g;
}

// One row of coin_record. Only the name and the two heights matter to the tests; write_v1 fills
// the other columns with the same values for each coin.
struct V1Coin {
  bytes32 name;
  std::int64_t confirmed;
  std::int64_t spent;  // 0: unspent
};

// A version-1 chain: blocks 0..11 on the main chain with the peak at 9
// (10 and 11 stored above it), an orphan at height 5, coins confirmed and
// spent on both sides of the peak, a hint stored twice and two weight-proof
// segments.
struct V1Chain {
  // The options give blocks with and without a sub-epoch summary and with and without
  // transactions, so that the columns for these are written in more than one form.
  std::vector<TestBlock> chain = make_chain(12, {.ses_every = 4, .tx_every = 3}, 0, genesis_challenge());
  // Shares its parent, block 4, with the main chain's block 5; the fork value makes it a different
  // block at the same height. It reads `chain`, so it has to stay declared after it.
  TestBlock orphan = make_block(chain[4].hash(), 5, TestBlockOptions{.fork = 7});
  // An index into `chain`, which is also the height. It decides which block_records row is marked
  // as the peak; the blocks above it are still written.
  std::uint32_t peak = 9;
  std::vector<V1Coin> coins{{test_hash(1, 1), 1, 0},    // unspent
                            {test_hash(1, 2), 2, 4},    // spent below the peak
                            {test_hash(1, 3), 3, 11},   // spent above the peak: unspent at it
                            {test_hash(1, 4), 10, 0},   // confirmed above the peak: dropped
                            {test_hash(1, 5), 9, 9}};   // at the peak
  // False leaves the hints table out altogether, rather than making an empty one.
  bool hints = true;
};

// Expects a path with no database yet, since all but one of the CREATE statements fail on a table
// or index that exists. The version table is created but gets no row, so nothing in the file says
// version 1.
void write_v1(const fs::path& path, const V1Chain& c) {
  SqliteConnection db(path.string());
  db.execute_script(
      "CREATE TABLE IF NOT EXISTS database_version(version int);"
      "CREATE TABLE full_blocks(header_hash text PRIMARY KEY, height bigint, is_block tinyint, "
      "is_fully_compactified tinyint, block blob);"
      "CREATE TABLE block_records(header_hash text PRIMARY KEY, prev_hash text, height bigint, block blob, "
      "sub_epoch_summary blob, is_peak tinyint, is_block tinyint);"
      "CREATE TABLE sub_epoch_segments_v3(ses_block_hash text PRIMARY KEY, challenge_segments blob);"
      "CREATE TABLE coin_record(coin_name text PRIMARY KEY, confirmed_index bigint, spent_index bigint, spent int, "
      "coinbase int, puzzle_hash text, coin_parent text, amount blob, timestamp bigint);"
      "CREATE INDEX full_block_height ON full_blocks(height);"
      "CREATE INDEX height ON block_records(height);"
      "CREATE INDEX peak ON block_records(is_peak);");
  // One transaction for all the rows; otherwise SQLite would commit, and sync to disk, after every
  // insert.
  db.execute("BEGIN");
  // The orphan goes into the same tables as the main chain, and no version-1 column tells them
  // apart. A converter has to find the main chain by following prev_hash down from the peak.
  std::vector<const TestBlock*> blocks;
  for (const TestBlock& b : c.chain) blocks.push_back(&b);
  blocks.push_back(&c.orphan);
  for (const TestBlock* b : blocks) {
    const std::int64_t height = b->record.height.value();
    const std::int64_t is_block = b->block->is_transaction_block() ? 1 : 0;
    // The compactified flag alternates with the height (0 for block 4, 1 for block 5), so a
    // conversion that dropped it or wrote a constant would show. The block is stored uncompressed
    // here, unlike in version 2.
    db.execute("INSERT INTO full_blocks VALUES(?, ?, ?, ?, ?)",
               {b->hash().to_string(), height, is_block, height % 2, b->block->to_bytes()});
    // Stays NULL for a block without a summary, and the upgrade has to carry that NULL over.
    SqlValue ses;
    if (b->record.sub_epoch_summary_included) ses = b->record.sub_epoch_summary_included->to_bytes();
    // `blocks` holds pointers into c.chain, so comparing addresses marks exactly one row as the
    // peak.
    db.execute("INSERT INTO block_records VALUES(?, ?, ?, ?, ?, ?, ?)",
               {b->hash().to_string(), b->record.prev_hash.to_string(), height, b->record.to_bytes(), ses,
                std::int64_t{b == &c.chain[c.peak] ? 1 : 0}, is_block});
  }
  // Both segments hang on blocks at or below height 8, under the default peak of 9.
  db.execute("INSERT INTO sub_epoch_segments_v3 VALUES(?, ?)", {c.chain[4].hash().to_string(), Bytes{1, 2, 3}});
  db.execute("INSERT INTO sub_epoch_segments_v3 VALUES(?, ?)", {c.chain[8].hash().to_string(), Bytes{4, 5}});
  // The `spent` flag follows from the spent height alone, whatever the peak. The coin spent at 11
  // is therefore flagged as spent, although it counts as unspent at peak 9.
  for (const V1Coin& coin : c.coins)
    db.execute("INSERT INTO coin_record VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {coin.name.to_string(), coin.confirmed, coin.spent, std::int64_t{coin.spent > 0 ? 1 : 0},
                std::int64_t{0}, test_hash(2, 1).to_string(), test_hash(2, 2).to_string(),
                Bytes{0, 0, 0, 0, 0, 0, 0x03, 0xe8}, std::int64_t{1'700'000'000}});
  if (c.hints) {
    db.execute("CREATE TABLE hints(id INTEGER PRIMARY KEY AUTOINCREMENT, coin_id blob, hint blob)");
    // The first two rows differ only in their id. AUTOINCREMENT also makes SQLite keep its own
    // sqlite_sequence table, which the backup test relies on.
    for (const bytes32& hint : {test_hash(3, 1), test_hash(3, 1), test_hash(3, 2)})
      db.execute("INSERT INTO hints(coin_id, hint) VALUES(?, ?)", {blob(test_hash(1, 1)), blob(hint)});
  }
  db.execute("COMMIT");
}

// A root (made once) whose configuration names a version-1 database holding
// V1Chain, on a network whose genesis challenge is genesis_challenge().
class DbCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once because `init` runs the whole program. Everything the tests of a suite write lands
    // under this one root.
    root_ = new MorvRoot();
    const MorvRun init = root_->morv({"init", "--v1-db"});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    // Has to follow `init`, which writes the configuration being edited. Without this override,
    // validation would compare block 0 with the challenge of the real network.
    root_->edit_config([](YAML::Node& config) {
      config["full_node"]["network_overrides"]["constants"]["mainnet"]["GENESIS_CHALLENGE"] =
          genesis_challenge().to_string();
    });
  }
  static void TearDownTestSuite() {
    delete root_;
    // DbValidate uses the same static pointer through inheritance. Suites run one after the other,
    // so each finds it null and makes a root of its own.
    root_ = nullptr;
  }

  static const MorvRoot& root() { return *root_; }
  // The configuration says blockchain_v1_CHALLENGE.sqlite; on disk the word CHALLENGE is replaced
  // by the name of the selected network.
  static fs::path v1_path() { return root().root() / "db" / "blockchain_v1_mainnet.sqlite"; }
  static fs::path scratch(const std::string& name) { return root().dir() / name; }

  // A version-2 file converted from `chain` at `path` (through the command,
  // with explicit paths).
  static void upgraded(const V1Chain& chain, const fs::path& path) {
    const fs::path in = path.string() + ".v1";
    write_v1(in, chain);
    const MorvRun run = root().morv({"db", "upgrade", "--input", in.string(), "--output", path.string()});
    // A failing ASSERT returns only from this helper, not from its caller, which would go on with
    // a missing or partial file.
    ASSERT_EQ(run.status, 0) << run.out;
    fs::remove(in);
  }

  static MorvRoot* root_;
};
MorvRoot* DbCommands::root_ = nullptr;

// Splits at newlines only. A progress line keeps its leading carriage return, by which the caller
// recognises it, and the final newline adds no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(DbCommands, UpgradeCopiesTheMainChainUpToThePeakAndUpdatesTheConfig) {
  const V1Chain c;
  write_v1(v1_path(), c);
  // Kept to show that the conversion leaves its input unchanged, byte for byte.
  const std::string v1_bytes = read_file(v1_path());
  const MorvRun run = root().morv({"db", "upgrade"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path v2 = root().root() / "db" / "blockchain_v2_mainnet.sqlite";
  // The progress of the walk reaches height 0 with every block done.
  EXPECT_TRUE(contains(run.out, "\r         0 100.00% 1.0 blocks/s ETA: 0 s")) << run.out;
  // The configuration receives the path with CHALLENGE in it, while the file is opened under the
  // network's name. The two empty entries are the blank lines before the closing note.
  const std::vector<std::string> expected_in_order{
      "opening file for reading: " + v1_path().string(),
      "opening file for writing: " + v2.string(),
      "initializing v2 version",
      "initializing v2 block store",
      "peak: " + c.chain[9].hash().to_string() + " height: 9",
      "[1/5] converting full_blocks",
      "[2/5] converting sub_epoch_segments_v3",
      "[3/5] converting hint_store",
      "[4/5] converting coin_store",
      "[5/5] build indices",
      "      block store",
      "      coin store",
      "      hint store",
      "updating config.yaml",
      "database_path: db/blockchain_v2_CHALLENGE.sqlite",
      "",
      "",
      "LEAVING PREVIOUS DB FILE UNTOUCHED " + v1_path().string()};
  std::vector<std::string> seen;
  // Progress updates start with a carriage return and are left out, so that only the fixed
  // messages and their order are compared.
  for (const std::string& line : lines_of(run.out))
    if (!line.starts_with("\r")) seen.push_back(line);
  EXPECT_EQ(seen, expected_in_order) << run.out;
  EXPECT_EQ(root().config()["full_node"]["database_path"].as<std::string>(), "db/blockchain_v2_CHALLENGE.sqlite");
  EXPECT_EQ(read_file(v1_path()), v1_bytes);

  SqliteConnection db(v2.string());
  EXPECT_EQ(lookup_db_version(db), 2);
  // The peak has a table of its own in version 2, with a single row under key 0, in place of the
  // is_peak column.
  EXPECT_EQ(db.fetch_one("SELECT hash FROM current_peak WHERE key=0")->get_blob(0), blob(c.chain[9].hash()));
  const std::vector<SqlRow> blocks = db.fetch_all(
      "SELECT header_hash, prev_hash, height, sub_epoch_summary, is_fully_compactified, in_main_chain, block, "
      "block_record FROM full_blocks ORDER BY height");
  ASSERT_EQ(blocks.size(), 10u);  // no orphan, nothing above the peak
  // With the orphan gone and the rows sorted by height, the row number is the height and also the
  // index into c.chain.
  for (std::size_t h = 0; h < blocks.size(); ++h) {
    const TestBlock& b = c.chain[h];
    const SqlRow& row = blocks[h];
    EXPECT_EQ(row.get_blob(0), blob(b.hash()));
    EXPECT_EQ(row.get_blob(1), blob(b.record.prev_hash));
    EXPECT_EQ(row.get_int(2), static_cast<std::int64_t>(h));
    EXPECT_EQ(row.is_null(3), !b.record.sub_epoch_summary_included.has_value());
    EXPECT_EQ(row.get_int(4), static_cast<std::int64_t>(h % 2));
    EXPECT_EQ(row.get_int(5), 1);
    // Version 2 stores the block compressed, so it is unpacked before comparing; the block record
    // in the next column is stored as it is.
    EXPECT_EQ(decompress_block(row.get_blob(6)), b.block->to_bytes());
    EXPECT_EQ(row.get_blob(7), b.record.to_bytes());
  }
  // A map by coin name, so that the order in which SQLite returns the rows does not matter.
  std::map<Bytes, std::int64_t> spent;
  for (const SqlRow& row : db.fetch_all("SELECT coin_name, spent_index, puzzle_hash FROM coin_record")) {
    spent[row.get_blob(0)] = row.get_int(1);
    EXPECT_EQ(row.get_blob(2), blob(test_hash(2, 1)));
  }
  // Traced with the peak at 9: a spend at 11 lies above it and becomes 0, a spend at 9 is kept,
  // and the coin confirmed at 10 has no row at all. The peak's own height is thus included.
  const std::map<Bytes, std::int64_t> expected_spent{{blob(test_hash(1, 1)), 0},
                                                     {blob(test_hash(1, 2)), 4},
                                                     {blob(test_hash(1, 3)), 0},
                                                     {blob(test_hash(1, 5)), 9}};
  EXPECT_EQ(spent, expected_spent);
  // Three rows were written, two of them the same coin and hint, and the repeated pair is stored
  // once.
  EXPECT_EQ(db.fetch_one("SELECT count(*) FROM hints")->get_int(0), 2);
  // .at(0) throws if the segment is absent, which fails the test instead of reading past an empty
  // result.
  EXPECT_EQ(db.fetch_all("SELECT * FROM sub_epoch_segments_v3 WHERE ses_block_hash=?", {blob(c.chain[8].hash())})
                .at(0)
                .get_blob(1),
            (Bytes{4, 5}));
  // Indexes that SQLite makes by itself for a key or a unique constraint have no SQL text, so the
  // condition leaves only those created by name.
  std::vector<std::string> indexes;
  for (const SqlRow& row : db.fetch_all("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                                        "ORDER BY name"))
    indexes.push_back(row.get_text(0));
  EXPECT_EQ(indexes, (std::vector<std::string>{"coin_confirmed_index", "coin_parent_index", "coin_puzzle_hash",
                                               "coin_spent_index", "height", "is_fully_compactified", "main_chain"}));
  // Closed before other processes open the file and before it is removed.
  db.close();

  // The converted file is valid on the configured network, with and
  // without the block checks.
  for (const bool blocks_too : {false, true}) {
    // No --db is given, so this also checks that the path the upgrade wrote to the configuration
    // leads to the new file.
    std::vector<std::string> args{"db", "validate"};
    if (blocks_too) args.push_back("--validate-blocks");
    const MorvRun valid = root().morv(args);
    EXPECT_EQ(valid.status, 0) << valid.out;
    EXPECT_TRUE(contains(valid.out, "peak height: 9\ntraversing the full chain\n"));
    EXPECT_TRUE(contains(valid.out, "\n\n\nDATABASE IS VALID: " + v2.string() + "\n")) << valid.out;
  }
  // The root is shared by the suite, so the configuration goes back to naming the version-1
  // database and the converted file is removed.
  fs::remove(v2);
  root().edit_config([](YAML::Node& config) {
    config["full_node"]["database_path"] = "db/blockchain_v1_CHALLENGE.sqlite";
  });
}

// Also a chain whose peak is its genesis block.
TEST_F(DbCommands, UpgradeWithoutHintsTableAndExplicitPathsLeavesTheConfig) {
  V1Chain c;
  c.hints = false;
  // The walk down from the peak is a single step here, and the other eleven blocks lie above it.
  c.peak = 0;
  const fs::path in = scratch("nohints_v1.sqlite");
  // Neither `sub` nor `sub/dir` exists, so the upgrade has to create the directories itself.
  const fs::path out = scratch("sub/dir/nohints_v2.sqlite");
  write_v1(in, c);
  // The configuration is rewritten only when the configured database is converted. With explicit
  // paths it must stay the same, byte for byte.
  const std::string config_before = read_file(root().root() / "config" / "config.yaml");
  const MorvRun run = root().morv({"db", "upgrade", "--input", in.string(), "--output", out.string()});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(contains(run.out, "\r         0 100.00% 1.0 blocks/s ETA: 0 s")) << run.out;
  EXPECT_TRUE(contains(run.out, "[3/5] converting hint_store\n      no hints table, skipping\n"));
  EXPECT_FALSE(contains(run.out, "updating config.yaml"));
  EXPECT_EQ(read_file(root().root() / "config" / "config.yaml"), config_before);
  SqliteConnection db(out.string());
  // The hints table is created even when the source had none, so queries on it work and find
  // nothing.
  EXPECT_EQ(db.fetch_one("SELECT count(*) FROM hints")->get_int(0), 0);
  EXPECT_EQ(db.fetch_one("SELECT count(*) FROM full_blocks")->get_int(0), 1);
  // The lowest confirmation height among the coins is 1, above a peak of 0, so none is carried
  // over.
  EXPECT_EQ(db.fetch_one("SELECT count(*) FROM coin_record")->get_int(0), 0);
  db.close();
  const MorvRun valid = root().morv({"db", "validate", "--db", out.string(), "--validate-blocks"});
  EXPECT_EQ(valid.status, 0) << valid.out;
  fs::remove(in);
  fs::remove_all(scratch("sub"));
}

TEST_F(DbCommands, UpgradeRefusals) {
  const fs::path v1 = scratch("refusal_v1.sqlite");
  write_v1(v1, V1Chain{});
  const fs::path existing = scratch("existing.sqlite");
  {
    // The braces end the stream's life here, so the text is on disk before the upgrade looks at
    // the file.
    std::ofstream(existing) << "keep me";
  }
  const fs::path v2 = scratch("already_v2.sqlite");
  {
    SqliteConnection db(v2.string());
    // Holds nothing but the version, which shows that the version is checked before any block is
    // looked for.
    set_db_version(db, 2);
  }
  const fs::path no_peak = scratch("no_peak_v1.sqlite");
  {
    write_v1(no_peak, V1Chain{});
    SqliteConnection db(no_peak.string());
    // The blocks stay in place; only the mark that tells where to start walking is gone.
    db.execute("UPDATE block_records SET is_peak=0");
  }
  // The main chain's block 5 or its record missing, or the block stored
  // under another height.
  const V1Chain chain;
  const std::string h5 = chain.chain[5].hash().to_string();
  const fs::path lost_block = scratch("lost_block_v1.sqlite");
  const fs::path lost_record = scratch("lost_record_v1.sqlite");
  const fs::path gap = scratch("gap_v1.sqlite");
  // Block 5 lies in the middle of the walk from 9 down to 0, so the conversion has already begun
  // when it meets the damage. In the last file only full_blocks is changed, and the height in the
  // block record is still 5.
  for (const auto& [file, sql] : {std::pair{lost_block, "DELETE FROM full_blocks WHERE header_hash=?"},
                                  std::pair{lost_record, "DELETE FROM block_records WHERE header_hash=?"},
                                  std::pair{gap, "UPDATE full_blocks SET height=3 WHERE header_hash=?"}}) {
    write_v1(file, chain);
    SqliteConnection db(file.string());
    db.execute(sql, {h5});
  }
  // The text that follows the reason when a conversion breaks off. It is spelled out for one case
  // only; the others stop comparing after the reason.
  const std::string advice =
      ".\nThe target v2 database is left in place (possibly in an incomplete state)\n  " +
      scratch("fresh_out.sqlite").string() +
      "\nIf the failure was caused by a full disk, ensure the volumes of your\n"
      "temporary- and target directory have sufficient free space.\n"
      "you can specify the \"SQLITE_TMPDIR\" environment variable to control the temporary directory to be used\n";
  const fs::path missing = scratch("missing.sqlite");
  const fs::path fresh = scratch("fresh_out.sqlite");
  struct Case {
    fs::path in, out;
    std::string text;
    // Whether the closing note about the untouched input is expected.
    bool leaves_note;
  };
  // A missing input is refused before a conversion starts, so there is no previous file to speak
  // of and no note. The other cases fail inside the conversion and print it. A lost block and a
  // lost record give the same message.
  const std::vector<Case> cases{
      {missing, fresh, "FAILED: input file doesn't exist. " + missing.string() + "\n", false},
      {v1, v1, "conversion failed with error: output file is the same as the input " + v1.string() + ".\n", true},
      {v1, existing, "conversion failed with error: output file already exists. " + existing.string() + ".\n", true},
      {v2, fresh, "conversion failed with error: blockchain database already version 2. Won't convert.\n", true},
      {no_peak, fresh,
       "conversion failed with error: v1 database does not have a peak block, there is no blockchain to convert.\n",
       true},
      {lost_block, fresh, "conversion failed with error: block " + h5 + " not found.\n", true},
      {lost_record, fresh, "conversion failed with error: block " + h5 + " not found.\n", true},
      {gap, fresh, "conversion failed with error: block " + h5 + " has height 3, expected 5" + advice, true},
  };
  for (const Case& c : cases) {
    const MorvRun run = root().morv({"db", "upgrade", "--input", c.in.string(), "--output", c.out.string()});
    EXPECT_EQ(run.status, 1) << c.text << run.out;
    EXPECT_TRUE(contains(run.out, c.text)) << run.out;
    EXPECT_EQ(contains(run.out, "\n\nLEAVING PREVIOUS DB FILE UNTOUCHED " + c.in.string() + "\n"), c.leaves_note)
        << run.out;
    // A conversion that breaks off leaves its target in place, and the next case would then be
    // refused because the output already exists.
    fs::remove(fresh);
  }
  EXPECT_EQ(read_file(existing), "keep me");
  for (const fs::path& p : {v1, existing, v2, no_peak, lost_block, lost_record, gap}) fs::remove(p);
}

// The free-space check, with the probe answering for the file system.
TEST_F(DbCommands, UpgradeFreeSpaceCheck) {
  const fs::path in = scratch("space_v1.sqlite");
  write_v1(in, V1Chain{});
  // The cases are fractions of this size, so they hold however large the written database turns
  // out.
  const std::uintmax_t size = fs::file_size(in);
  const fs::path out = scratch("space_v2.sqlite");
  struct Case {
    std::uintmax_t free;
    bool force;
    std::string strength;
    bool converts;
  };
  // With half the input's size free the upgrade refuses, unless forced, in which case it still
  // warns. At seven tenths it warns and goes on, and at the full size it says nothing.
  const std::vector<Case> cases{
      {size * 5 / 10, false, "probably not enough", false},
      {size * 5 / 10, true, "probably not enough", true},
      {size * 7 / 10, false, "very little", true},
      {size, false, "", true},
  };
  for (const Case& c : cases) {
    std::ostringstream text;
    DbUpgradeOptions options{.input = in, .output = out, .force = c.force};
    fs::path probed;
    // Stands in for asking the file system. It captures by reference, which holds because
    // db_upgrade is called before this round of the loop ends.
    options.free_space = [&](const fs::path& dir) {
      probed = dir;
      return c.free;
    };
    const int status = db_upgrade(root().root(), options, text);
    // The directory is probed rather than the output itself, which does not exist yet.
    EXPECT_EQ(probed, out.parent_path());
    EXPECT_EQ(status, c.converts ? 0 : 1) << text.str();
    // A refusal must come before the output file is created.
    EXPECT_EQ(fs::exists(out), c.converts);
    const std::string warning = "there is " + c.strength +
                                " free space on the volume where the output database will be written:\n   " +
                                out.string() + "\nfree space: ";
    EXPECT_EQ(contains(text.str(), warning), !c.strength.empty()) << text.str();
    // The advice to pass --force appears only when the check stops the run, so a forced run does
    // not repeat it.
    EXPECT_EQ(contains(text.str(), "to override this check and convert anyway, pass --force\n"), !c.converts);
    // Needed for the next case, since an existing output is refused.
    fs::remove(out);
  }
  fs::remove(in);
}

TEST_F(DbCommands, UpgradeFreeSpaceFiguresInGib) {
  const fs::path in = scratch("sparse_v1.sqlite");
  write_v1(in, V1Chain{});
  fs::resize_file(in, std::uintmax_t{3} << 30);  // sparse: 3 GiB
  std::ostringstream text;
  DbUpgradeOptions options{.input = in, .output = scratch("sparse_v2.sqlite")};
  // One GiB free against three is about a third, below the half that is refused above, so the
  // sparse file is never converted and the test stays quick.
  options.free_space = [](const fs::path&) { return std::uintmax_t{1} << 30; };
  EXPECT_EQ(db_upgrade(root().root(), options, text), 1);
  EXPECT_TRUE(contains(text.str(), "free space: 1.00 GiB expected about 3.00 GiB\n")) << text.str();
  fs::remove(in);
}

// A converted file with an orphan at height 5 added (the upgrade drops
// orphans), and its rows by height.
class DbValidate : public DbCommands {
 protected:
  static void SetUpTestSuite() {
    // This function hides the one of the base class, and googletest calls only this one, so the
    // root has to be made here explicitly and before scratch() is used.
    DbCommands::SetUpTestSuite();
    pristine_ = new fs::path(scratch("pristine_v2.sqlite"));
    upgraded(chain(), *pristine_);
    SqliteConnection db(pristine_->string());
    const TestBlock& o = chain().orphan;
    // The NULL and the two zeros are the summary, the compactified flag and in_main_chain. A
    // correct in_main_chain of 0 is what makes this row a valid orphan rather than an
    // inconsistency.
    db.execute("INSERT INTO full_blocks VALUES(?, ?, ?, NULL, 0, 0, ?, ?)",
               {blob(o.hash()), blob(o.record.prev_hash), std::int64_t{5}, compress_block(o.block->to_bytes()),
                o.record.to_bytes()});
  }
  static void TearDownTestSuite() {
    delete pristine_;
    DbCommands::TearDownTestSuite();
  }
  // Built once and shared, so the hashes expected by the tests are those of the blocks in the
  // file.
  static const V1Chain& chain() {
    static const V1Chain c;
    return c;
  }
  static std::string hash_at(std::uint32_t height) { return chain().chain[height].hash().to_string(); }
  // A block in the form the version-2 column holds, so a row given another block's bytes still
  // unpacks and decodes and fails only on its contents.
  static SqlValue block_bytes_at(std::uint32_t height) { return compress_block(chain().chain[height].block->to_bytes()); }

  static fs::path* pristine_;
};
fs::path* DbValidate::pristine_ = nullptr;

TEST_F(DbValidate, ValidFileCountsItsOrphans) {
  const MorvRun run = root().morv({"db", "validate", "--db", pristine_->string(), "--validate-blocks"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(contains(run.out, "opening file for reading: " + pristine_->string() + "\npeak hash: " + hash_at(9) +
                                    "\npeak height: 9\ntraversing the full chain\n"))
      << run.out;
  // Orphans are counted, not refused: the running count appears in the progress line and the total
  // on a line of its own.
  EXPECT_TRUE(contains(run.out, "\r0 orphaned blocks: 1 \n1 orphaned blocks\n\n\nDATABASE IS VALID: ")) << run.out;
}

TEST_F(DbValidate, EachInconsistencyIsReported) {
  const std::string g = genesis_challenge().to_string();
  // The altered records keep block 7's own header hash, so they pass the hash comparison and reach
  // the check of the single field that was changed.
  BlockRecord other_iters = chain().chain[7].record;
  other_iters.total_iters = uint128(123);
  BlockRecord other_prev = chain().chain[7].record;
  other_prev.prev_hash = test_hash(5, 5);
  // Selecting by hash touches this one row, whatever height it is stored under.
  const Bytes h7 = blob(chain().chain[7].hash());
  struct Case {
    std::string sql;
    SqlParams params;
    // Set for damage that shows only when the stored block or record is decoded. The other cases
    // must be found from the plain columns, without --validate-blocks.
    bool blocks;
    std::string text;
  };
  // Each case makes one kind of damage and names the first message it must lead to. The walk goes
  // from the peak down, which is why a gap is noticed from a neighbouring height. For the
  // duplicate block the table is rebuilt with CREATE TABLE AS, which carries over no keys or
  // constraints, so that a second row with the same hash can be inserted.
  const std::vector<Case> cases{
      {"DROP TABLE database_version", {}, false, "Database is missing version table"},
      {"DELETE FROM database_version", {}, false, "Database is missing version field"},
      {"UPDATE database_version SET version=1", {}, false, "Database has the wrong version (1 expected 2)"},
      {"DROP TABLE current_peak", {}, false, "Database is missing current_peak table"},
      {"DELETE FROM current_peak", {}, false, "Database is missing current_peak field"},
      {"UPDATE current_peak SET hash=zeroblob(32)", {}, false, "Database is missing the peak block"},
      // Only the orphan left at height 5: found missing on reaching height 4.
      // (The refusal starts a line of its own.)
      {"DELETE FROM full_blocks WHERE height=5 AND in_main_chain=1", {}, false,
       "Database is missing the block with hash " + hash_at(5) + " at height 5"},
      // Nothing at height 6: the main chain's block 5 looks orphaned.
      {"DELETE FROM full_blocks WHERE height=6", {}, false,
       "block " + hash_at(5) + " (height: 5) is orphaned, but in_main_chain is set"},
      {"UPDATE full_blocks SET in_main_chain=0 WHERE height=7", {}, false,
       "block " + hash_at(7) + " (height: 7) is part of the main chain, but in_main_chain is not set"},
      {"UPDATE full_blocks SET in_main_chain=1 WHERE header_hash=?", {blob(chain().orphan.hash())}, false,
       "block " + chain().orphan.hash().to_string() + " (height: 5) is orphaned, but in_main_chain is set"},
      {"CREATE TABLE copy AS SELECT * FROM full_blocks; INSERT INTO copy SELECT * FROM full_blocks WHERE height=4; "
       "DROP TABLE full_blocks; ALTER TABLE copy RENAME TO full_blocks",
       {}, false, "Database has multiple blocks with hash " + hash_at(4) + ", at height 4"},
      {"DELETE FROM full_blocks WHERE height<3", {}, false, "Database is missing blocks below height 3"},
      {"UPDATE full_blocks SET prev_hash=zeroblob(32) WHERE height=0", {}, false,
       "Blockchain has invalid genesis challenge " + std::string(64, '0') + ", expected " + g},
      {"UPDATE full_blocks SET block=? WHERE height=7", {block_bytes_at(6)}, true,
       "Block " + hash_at(7) + " has a blob with mismatching hash: " + hash_at(6)},
      {"UPDATE full_blocks SET block_record=? WHERE height=7", {chain().chain[6].record.to_bytes()}, true,
       "Block " + hash_at(7) + " has a block record with mismatching hash: " + hash_at(6)},
      {"UPDATE full_blocks SET block_record=? WHERE header_hash=?", {other_iters.to_bytes(), h7}, true,
       "Block " + hash_at(7) + " has a block record with mismatching total iters: 123 expected 7000"},
      {"UPDATE full_blocks SET block_record=? WHERE header_hash=?", {other_prev.to_bytes(), h7}, true,
       "Block " + hash_at(7) + " has a block record with mismatching prev_hash: " + test_hash(5, 5).to_string() +
           " expected " + hash_at(6)},
      {"UPDATE full_blocks SET height=8 WHERE header_hash=?", {h7}, true,
       "Block " + hash_at(7) + " has a mismatching height: 7 expected 8"},
      {"UPDATE full_blocks SET prev_hash=zeroblob(32) WHERE header_hash=?", {h7}, true,
       "Block " + hash_at(7) + " has a blob with mismatching prev-hash: " + hash_at(6) + ", expected " +
           std::string(64, '0')},
      {"UPDATE full_blocks SET block=x'00' WHERE header_hash=?", {h7}, true,
       "Block " + hash_at(7) + " has a blob that does not decode: "},
  };
  const fs::path file = scratch("corrupt.sqlite");
  for (const Case& c : cases) {
    // Starts from the undamaged file each time, so that damage from one case never reaches the
    // next.
    fs::copy_file(*pristine_, file, fs::copy_options::overwrite_existing);
    {
      SqliteConnection db(file.string());
      // A script may hold several statements but takes no values, so the cases with parameters,
      // each a single statement, go through execute.
      if (c.params.empty())
        db.execute_script(c.sql);
      else
        db.execute(c.sql, c.params);
    }
    std::vector<std::string> args{"db", "validate", "--db", file.string()};
    if (c.blocks) args.push_back("--validate-blocks");
    const MorvRun run = root().morv(args);
    EXPECT_EQ(run.status, 1) << c.text;
    // The leading newline is part of the check: the refusal must not be glued to a progress line
    // that was still being rewritten.
    EXPECT_TRUE(contains(run.out, "\nFAILED: " + c.text)) << "expected: " << c.text << "\ngot: " << run.out;
    EXPECT_FALSE(contains(run.out, "DATABASE IS VALID"));
  }
  fs::remove(file);

  const fs::path missing = scratch("no_such.sqlite");
  const MorvRun run = root().morv({"db", "validate", "--db", missing.string()});
  EXPECT_EQ(run.status, 1);
  // Comparing the whole output shows that nothing else was printed and that the file was not
  // opened first.
  EXPECT_EQ(run.out, "input file doesn't exist. " + missing.string() + "\nFAILED: can't find " + missing.string() + "\n");
}

TEST_F(DbValidate, BackupsInBothModesValidate) {
  const fs::path db_dir = root().root() / "db";
  // The configuration of this root still names the version-1 file, so the version-2 database is
  // put under that name. The commands go by the version stored in the file, not by its name.
  const fs::path configured = db_dir / "blockchain_v1_mainnet.sqlite";
  fs::copy_file(*pristine_, configured, fs::copy_options::overwrite_existing);
  const fs::path explicit_backup = scratch("backup_no_indexes.sqlite");
  for (const bool no_indexes : {false, true}) {
    std::vector<std::string> args{"db", "backup"};
    // The default target: the source's own name with a prefix, in the same directory.
    fs::path backup = db_dir / "vacuumed_blockchain_v1_mainnet.sqlite";
    if (no_indexes) {
      args.insert(args.end(), {"--no_indexes", "--backup_file", explicit_backup.string()});
      backup = explicit_backup;
    }
    const MorvRun run = root().morv(args);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "reading from blockchain database: " + configured.string() +
                           "\nwriting to backup file: " + backup.string() + "\n\n\nDatabase backup finished : " +
                           backup.string() + "\n\n");
    // A backup without indexes must be as valid as a full one, since indexes only speed up lookups
    // and hold no data of their own.
    const MorvRun valid = root().morv({"db", "validate", "--db", backup.string(), "--validate-blocks"});
    EXPECT_EQ(valid.status, 0) << valid.out;
    SqliteConnection db(backup.string());
    const std::int64_t indexes =
        db.fetch_one("SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL")->get_int(0);
    // Seven are the named indexes listed in the upgrade test. Automatic ones are not counted,
    // because their SQL text is NULL.
    EXPECT_EQ(indexes, no_indexes ? 0 : 7);
    db.close();
  }
  // A second backup onto an existing file fails and says so.
  const MorvRun again = root().morv({"db", "backup"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.out, "FAILED: backup failed with error: '")) << again.out;
  EXPECT_TRUE(contains(again.out, "'\n\tYour backup file " + (db_dir / "vacuumed_blockchain_v1_mainnet.sqlite").string() +
                                      " is probably left over in an insconsistent state.\n"));
  // The destination directory must exist.
  const fs::path nowhere = scratch("nowhere") / "b.sqlite";
  const MorvRun refused = root().morv({"db", "backup", "--backup_file", nowhere.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "backup destination path doesn't exist. " + nowhere.parent_path().string() +
                             "\nFAILED: can't find " + nowhere.string() + "\n");
  // The configured database is removed as well, since it was only a copy made for this test.
  fs::remove(configured);
  fs::remove(db_dir / "vacuumed_blockchain_v1_mainnet.sqlite");
  fs::remove(explicit_backup);
}

// The copy without indexes takes tables of any name, and those SQLite makes
// by itself (the version-1 hints table's AUTOINCREMENT counter).
TEST_F(DbCommands, BackupWithoutIndexesCopiesEveryTable) {
  const fs::path source = scratch("odd_v1.sqlite");
  write_v1(source, V1Chain{});
  {
    SqliteConnection db(source.string());
    // The name contains quotes, a semicolon and a space, and quotes inside an identifier are
    // doubled in SQL. A backup that pasted names into its statements unquoted would fail on it or
    // run something else.
    db.execute_script(
        "CREATE TABLE \"odd \"\"name\"\"; x\"(v int);"
        "INSERT INTO \"odd \"\"name\"\"; x\" VALUES(42);");
  }
  const fs::path backup = scratch("odd_backup.sqlite");
  // Taken after the extra table is added, so that any later change could only come from the
  // backup.
  const std::string before = read_file(source);
  std::ostringstream text;
  backup_db(source, backup, true, text);
  EXPECT_EQ(read_file(source), before);
  SqliteConnection in(source.string()), out(backup.string());
  for (const std::string& table :
       {"full_blocks", "block_records", "coin_record", "hints", "sqlite_sequence", "\"odd \"\"name\"\"; x\""}) {
    // Ordering by rowid lines up the rows of both files even for tables without a key of their
    // own. The table names above are already quoted where they need it.
    const std::string sql = "SELECT * FROM " + table + " ORDER BY rowid";
    const std::vector<SqlRow> a = in.fetch_all(sql), b = out.fetch_all(sql);
    // Has to be an ASSERT, because the loops below index `b` by the size of `a`.
    ASSERT_EQ(a.size(), b.size()) << table;
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t k = 0; k < a[i].size(); ++k) EXPECT_TRUE(a[i][k] == b[i][k]) << table;
  }
  in.close();
  out.close();
  fs::remove(source);
  fs::remove(backup);
}

}  // namespace
}  // namespace morv::cmds::testing
