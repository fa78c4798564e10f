// `db validate` and `db backup`.

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "morv/cmds/db.hpp"
#include "morv/cmds/db_rows.hpp"
#include "morv/consensus/block_record.hpp"
#include "morv/full_node/stored_block.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
namespace {

// Takes just a blob of exactly 32 bytes. Text, a number, NULL or a blob of another length ends the
// validation with a refusal, so the hash comparisons further down work on real 32-byte values.
bytes32 hash_of(const SqlValue& value) {
  if (const auto* blob = std::get_if<Bytes>(&value); blob != nullptr && blob->size() == 32) return bytes32(*blob);
  throw DbRefused("Database holds a hash that is not 32 bytes");
}

// Tests the alternatives one after another and gives "None" for a value that is none of the four,
// such as a NULL. The version check uses it to show what was found in place of 2.
std::string value_text(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Bytes>(&v)) return to_hex(*b);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return "None";
}

// A name in double quotes, inner quotes doubled: a safe identifier in SQL.
std::string quoted(const std::string& name) {
  // For example, the name a"b comes out as "a""b", which SQLite reads back as the one identifier
  // a"b. backup_db needs this because table names cannot be bound as parameters.
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The checks of one row's stored block and record against each other and
// the row; the block's previous hash.
bytes32 check_block_row(const SqlRow& row, const bytes32& hash, std::int64_t height) {
  // Columns 4 and 5 exist just in the longer query of validate_v2, so this may be called only when
  // blocks are being validated. Both blobs are decoded before the first comparison, which lets the
  // later checks use block and record freely.
  FullBlock block;
  try {
    block = FullBlock::from_bytes(decompress_block(row.get_blob(4)));
  } catch (const std::exception& e) {
    // Decoding errors are turned into DbRefused, naming the block, so that they take the same way
    // out through validate_v2 as a failed check, including the line break after the progress text.
    throw DbRefused(fmt::format("Block {} has a blob that does not decode: {}", hash.to_string(), e.what()));
  }
  BlockRecord record;
  try {
    record = BlockRecord::from_bytes(row.get_blob(5));
  } catch (const std::exception& e) {
    throw DbRefused(fmt::format("Block {} has a block record that does not decode: {}", hash.to_string(), e.what()));
  }
  // The hash is taken from the decoded block itself and compared with the row's key. Once it
  // matches, the block serves as the reference for the record's total iterations and previous
  // hash.
  const bytes32 actual = block.header_hash();
  if (actual != hash)
    throw DbRefused(fmt::format("Block {} has a blob with mismatching hash: {}", hash.to_string(), actual.to_string()));
  if (record.header_hash != hash)
    throw DbRefused(fmt::format("Block {} has a block record with mismatching hash: {}", hash.to_string(),
                                record.header_hash.to_string()));
  if (record.total_iters != block.total_iters())
    throw DbRefused(fmt::format("Block {} has a block record with mismatching total iters: {} expected {}",
                                hash.to_string(), record.total_iters, block.total_iters()));
  if (record.prev_hash != block.prev_header_hash())
    throw DbRefused(fmt::format("Block {} has a block record with mismatching prev_hash: {} expected {}",
                                hash.to_string(), record.prev_hash.to_string(), block.prev_header_hash().to_string()));
  // The block's height is widened to 64 bits, not the row's height cut down. A row height of
  // 4294967301 therefore stays different from a block height of 5, though the two agree in their
  // low 32 bits.
  if (std::int64_t{block.height().value()} != height)
    throw DbRefused(
        fmt::format("Block {} has a mismatching height: {} expected {}", hash.to_string(), block.height(), height));
  // This comes from the block, not from the row's prev_hash column. The caller compares the two,
  // and does so just for blocks on the main chain.
  return block.prev_header_hash();
}

}  // namespace

// Walks from the peak down to height 0, following previous hashes, and checks that in_main_chain
// is set on the blocks of that path and unset on the others. A failed check throws DbRefused; a
// normal return means that the checks passed. With validate_blocks, the stored blobs of the rows
// read are decoded and compared too.
void validate_v2(const fs::path& in_path, bool validate_blocks, const bytes32& genesis_challenge, std::ostream& out) {
  if (!fs::exists(in_path)) {
    out << "input file doesn't exist. " << in_path.string() << "\n";
    throw DbRefused("can't find " + in_path.string());
  }
  out << "opening file for reading: " << in_path.string() << "\n";
  SqliteConnection db(sqlite_file_uri(in_path.string(), "mode=ro"), true);

  // The table is looked up before it is queried, so its absence gives this message instead of an
  // SQL error from the SELECT. The current_peak table is handled the same way.
  if (!has_table(db, "database_version")) throw DbRefused("Database is missing version table");
  const auto version = db.fetch_one("SELECT * FROM database_version");
  if (!version || version->size() == 0) throw DbRefused("Database is missing version field");
  // The type is tested first because std::get throws on the wrong alternative. A version stored as
  // the text "2" is refused, as is a NULL.
  if (const SqlValue& v = (*version)[0]; !std::holds_alternative<std::int64_t>(v) || std::get<std::int64_t>(v) != 2)
    throw DbRefused(fmt::format("Database has the wrong version ({} expected 2)", value_text(v)));

  if (!has_table(db, "current_peak")) throw DbRefused("Database is missing current_peak table");
  const auto peak_row = db.fetch_one("SELECT hash FROM current_peak WHERE key = 0");
  if (!peak_row) throw DbRefused("Database is missing current_peak field");
  const bytes32 peak = hash_of((*peak_row)[0]);
  out << "peak hash: " << peak.to_string() << "\n";
  const auto peak_block = db.fetch_one("SELECT height FROM full_blocks WHERE header_hash = ?", {peak.to_bytes()});
  if (!peak_block) throw DbRefused("Database is missing the peak block");
  const std::int64_t peak_height = peak_block->get_int(0);
  out << "peak height: " << peak_height << "\n";
  out << "traversing the full chain\n";
  out.flush();

  // These three variables carry the walk. current_height is the height being read, expect_hash the
  // hash its main chain block must have, and next_hash that block's previous hash once it has been
  // found. An empty next_hash therefore also means "not found yet at this height".
  std::int64_t current_height = peak_height;
  bytes32 expect_hash = peak;
  std::optional<bytes32> next_hash;
  std::int64_t orphans = 0;
  // The loop depends on the descending order: it takes a change of height as the end of the
  // previous height. Both queries keep columns 0 to 3 in the same places, and the longer one adds
  // the two blobs at 4 and 5. The window is smaller, 200 heights against 2000, when rows carry
  // blobs.
  HeightWindowRows rows(db,
                        validate_blocks
                            ? "SELECT header_hash, prev_hash, height, in_main_chain, block, block_record "
                              "FROM full_blocks WHERE height <= ? AND height > ? ORDER BY height DESC"
                            : "SELECT header_hash, prev_hash, height, in_main_chain "
                              "FROM full_blocks WHERE height <= ? AND height > ? ORDER BY height DESC",
                        peak_height, validate_blocks ? 200 : 2000);
  // A refusal starts a line of its own after the progress line.
  bool progress_shown = false;
  try {
    while (const SqlRow* row = rows.next()) {
      const bytes32 hash = hash_of((*row)[0]);
      const bytes32 prev_hash = hash_of((*row)[1]);
      const std::int64_t height = row->get_int(2);
      // A NULL flag counts as not set, so it is accepted on an orphan and refused on a main chain
      // block.
      const bool in_main_chain = !row->is_null(3) && row->get_int(3) != 0;
      // Runs before the row is known to be on the main chain, so orphans have their blobs checked
      // as well.
      const std::optional<bytes32> block_prev =
          validate_blocks ? std::optional<bytes32>(check_block_row(*row, hash, height)) : std::nullopt;

      // The previous height is finished and must have yielded its main chain block. Say the peak A
      // is at 100 with previous hash B: reading A sets next_hash to B, and the first row at 99
      // moves B into expect_hash. If 98 follows 100 directly, B is expected there, so a block with
      // another hash counts as an orphan and is refused if its in_main_chain is set.
      if (height != current_height) {
        if (!next_hash)
          throw DbRefused(fmt::format("Database is missing the block with hash {} at height {}",
                                      expect_hash.to_string(), current_height));
        expect_hash = *next_hash;
        next_hash.reset();
        current_height = height;
      }
      if (hash == expect_hash) {
        // next_hash is cleared at each change of height, so a value here means that a row with
        // this hash was already met at the same height.
        if (next_hash)
          throw DbRefused(fmt::format("Database has multiple blocks with hash {}, at height {}", hash.to_string(), height));
        if (!in_main_chain)
          throw DbRefused(fmt::format("block {} (height: {}) is part of the main chain, but in_main_chain is not set",
                                      hash.to_string(), height));
        if (block_prev && *block_prev != prev_hash)
          throw DbRefused(fmt::format("Block {} has a blob with mismatching prev-hash: {}, expected {}",
                                      hash.to_string(), block_prev->to_string(), prev_hash.to_string()));
        next_hash = prev_hash;
        // The carriage return makes each progress text overwrite the one before it on the same
        // terminal line.
        out << fmt::format("\r{} orphaned blocks: {} ", height, orphans);
        progress_shown = true;
      } else {
        if (in_main_chain)
          throw DbRefused(
              fmt::format("block {} (height: {}) is orphaned, but in_main_chain is set", hash.to_string(), height));
        ++orphans;
      }
    }
  } catch (const DbRefused&) {
    if (progress_shown) out << "\n";
    throw;
  }
  out << "\n";
  // The loop compares heights just when a new one begins, so the last height read is judged here.
  // A database whose lowest row is at height 7 leaves current_height at 7 and is refused.
  if (current_height != 0) throw DbRefused(fmt::format("Database is missing blocks below height {}", current_height));
  // The block at height 0 has the genesis challenge as its previous hash. An empty optional
  // compares unequal to a hash, so a height 0 without the expected block also ends here and is
  // reported as "None".
  if (next_hash != genesis_challenge)
    throw DbRefused(fmt::format("Blockchain has invalid genesis challenge {}, expected {}",
                                next_hash ? next_hash->to_string() : std::string("None"),
                                genesis_challenge.to_string()));
  if (orphans > 0) out << orphans << " orphaned blocks\n";
}

// There are two ways to copy. The default lets SQLite write the whole database, indexes included,
// with VACUUM INTO; no_indexes creates the tables in an attached file and copies their rows.
// SQLite errors from either way are reported as DbRefused.
void backup_db(const fs::path& source, const fs::path& backup, bool no_indexes, std::ostream& out) {
  // SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so 3.27.0 is 3027000.
  // That release brought VACUUM INTO, which the copy without indexes does not use.
  if (!no_indexes && sqlite3_libversion_number() < 3027000)
    throw DbRefused(fmt::format(
        "SQLite {} not supported. Version needed is 3.27.0"
        "\n\tuse '--no_indexes' option to create a backup without indexes instead."
        "\n\tIn case of a restore, the missing indexes will be recreated during full node startup.",
        sqlite3_libversion()));
  // A bare file name such as backup.sqlite has an empty parent path, which would fail the
  // existence test; the current directory stands in for it.
  fs::path backup_dir = backup.parent_path();
  if (backup_dir.empty()) backup_dir = ".";
  if (!fs::exists(backup_dir)) {
    out << "backup destination path doesn't exist. " << backup_dir.string() << "\n";
    throw DbRefused("can't find " + backup.string());
  }
  // Opening a missing file would make an empty database and back it up.
  if (!fs::exists(source)) {
    out << "input file doesn't exist. " << source.string() << "\n";
    throw DbRefused("can't find " + source.string());
  }
  out << "reading from blockchain database: " << source.string() << "\n";
  out << "writing to backup file: " << backup.string() << "\n";
  out.flush();
  try {
    SqliteConnection db(sqlite_file_uri(source.string(), no_indexes ? "mode=rw" : "mode=ro"), true);
    if (no_indexes) {
      // The path is bound as a parameter, so quotes in it need no escaping.
      db.execute("ATTACH DATABASE ? AS backup", {backup.string()});
      // With the journal off, SQLite cannot roll back changes to the backup, so a failure midway
      // may leave a partial file. The error text at the end tells the user so.
      db.execute_script(
          "PRAGMA backup.journal_mode=OFF;"
          "PRAGMA backup.synchronous=OFF;"
          // Tables with SQLite's own names (sqlite_stat1, ...) can be made.
          "PRAGMA writable_schema=1;");
      // The type filter leaves out indexes, views and triggers. Rowid order recreates the tables
      // in the order of the source's schema.
      const std::vector<SqlRow> tables =
          db.fetch_all("SELECT name, sql FROM main.sqlite_master WHERE type='table' ORDER BY rowid");
      constexpr std::string_view kCreate = "CREATE TABLE ";
      std::vector<std::string> copied;
      for (const SqlRow& t : tables) {
        const std::string& name = t.get_text(0);
        const std::string sql = t.is_null(1) ? std::string() : t.get_text(1);
        // A NULL sql became an empty string and is skipped here. So is a virtual table, whose
        // statement starts with CREATE VIRTUAL TABLE.
        if (!sql.starts_with(kCreate)) continue;
        // Some tables (sqlite_sequence) come with the first table that needs
        // them.
        const bool exists = db.fetch_one("SELECT 1 FROM backup.sqlite_master WHERE type='table' AND name=?",
                                         {name}).has_value();
        // The schema name is put in behind the prefix: "CREATE TABLE t(a)" becomes "CREATE TABLE
        // backup.t(a)". Without it the statement would address the source database.
        if (!exists) db.execute(std::string(kCreate) + "backup." + sql.substr(kCreate.size()));
        copied.push_back(name);
      }
      // SQLite keeps the AUTOINCREMENT counters while rows are copied; the
      // source's counters (never below the largest key) replace them last.
      if (const auto seq = std::find(copied.begin(), copied.end(), "sqlite_sequence"); seq != copied.end()) {
        copied.erase(seq);
        copied.push_back("sqlite_sequence");
      }
      db.execute("BEGIN TRANSACTION");
      for (const std::string& name : copied) {
        // The inserts before this may have made counter rows of their own. They are removed first,
        // or the copied rows would stand beside them as duplicates.
        if (name == "sqlite_sequence") db.execute("DELETE FROM backup.sqlite_sequence");
        // SELECT * matches columns by position, which holds because both tables come from the same
        // CREATE statement.
        db.execute("INSERT INTO backup." + quoted(name) + " SELECT * FROM main." + quoted(name));
      }
      db.execute("COMMIT");
      // SQLite refuses to detach a database inside an open transaction, so this must come after
      // the COMMIT.
      db.execute("DETACH DATABASE backup");
    } else {
      // SQLite fails here if the target already exists and is not empty, so an earlier backup is
      // not overwritten.
      db.execute("VACUUM INTO ?", {backup.string()});
    }
  } catch (const SqliteError& e) {
    throw DbRefused(fmt::format(
        "backup failed with error: '{}'\n\tYour backup file {} is probably left over in an insconsistent state.",
        e.what(), backup.string()));
  }
}

}  // namespace morv::cmds
