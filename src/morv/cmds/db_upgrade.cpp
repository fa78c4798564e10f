// `db upgrade`: a version-1 chain database copied into a new version-2 file.
// The main chain is walked from the peak down with two descending reads
// (block records and blocks), written in large transactions with journaling
// and synchronous writes off; coins are cut at the peak; indexes come last.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "morv/cmds/db.hpp"
#include "morv/cmds/db_rows.hpp"
#include "morv/full_node/stored_block.hpp"
#include "morv/util/config.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
namespace {

// Rows collected in memory before one transaction writes them. The last three are also the page
// sizes given to RowidRows, so there a full page read is exactly one batch written.
constexpr std::int64_t BLOCK_COMMIT_RATE = 10000;
constexpr std::int64_t SES_COMMIT_RATE = 2000;
constexpr std::int64_t HINT_COMMIT_RATE = 2000;
constexpr std::int64_t COIN_COMMIT_RATE = 30000;
// The free space below which the conversion needs --force, as a share of
// the input file's size.
constexpr double kFreeSpaceFactor = 0.6;

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a long conversion cannot make a
// duration negative.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows per second over a commit; a commit faster than the clock counts as
// one microsecond.
double rate_of(std::int64_t rows, Clock::time_point start) {
  return static_cast<double>(rows) / std::max(seconds_since(start), 1e-6);
}

void print_elapsed(std::ostream& out, Clock::time_point start) {
  // The carriage return goes back over the progress line, and the trailing spaces blank out what a
  // longer one left behind.
  out << fmt::format("\r      {:.2f} seconds                             \n", seconds_since(start));
  out.flush();
}

// Version 1 keeps hashes as hex text and version 2 as raw bytes. Null, a number or a blob throws a
// plain runtime_error rather than DbRefused, so db_upgrade reports it as a failure midway and
// mentions the incomplete output.
bytes32 hash_from_hex(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return bytes32::from_hexstr(*text);
  throw std::runtime_error("a stored hash is not hex text");
}

// Runs `insert` for `rows` in one transaction.
void write_batch(SqliteConnection& conn, std::string_view insert, std::vector<SqlParams>& rows) {
  // One transaction for the batch spares a commit per row. An empty batch is allowed and gives an
  // empty transaction, which happens in the final call when the row count is an exact multiple of
  // the batch size. The rows are cleared only after the commit, ready for the caller to refill.
  conn.execute("BEGIN TRANSACTION");
  for (const SqlParams& row : rows) conn.execute(insert, row);
  conn.execute("COMMIT");
  rows.clear();
}

// Follows the previous-hash links from the peak to height 0 and copies just the blocks on that
// path. The two readers advance independently, each skipping rows whose hash is not the expected
// one. Both run in descending height and each wanted block lies below the last, so neither ever
// has to step back.
void convert_blocks(SqliteConnection& in, SqliteConnection& out_db, const bytes32& peak_hash, std::int64_t peak_height,
                    std::ostream& out) {
  out << "[1/5] converting full_blocks\n";
  const Clock::time_point start = Clock::now();
  Clock::time_point commit_start = start;
  double rate = 1.0;
  constexpr std::string_view kInsert = "INSERT INTO full_blocks VALUES(?, ?, ?, ?, ?, ?, ?, ?)";

  // With a peak of 2500 the windows cover heights 2500 to 1501, 1500 to 501 and 500 to 0. Each
  // window is loaded whole, so the smaller one for the blocks limits how many full blocks are in
  // memory at a time.
  HeightWindowRows records(in,
                           "SELECT header_hash, prev_hash, block, sub_epoch_summary FROM block_records "
                           "WHERE height <= ? AND height > ? ORDER BY height DESC",
                           peak_height, 1000);
  HeightWindowRows blocks(in,
                          "SELECT header_hash, height, is_fully_compactified, block FROM full_blocks "
                          "WHERE height <= ? AND height > ? ORDER BY height DESC",
                          peak_height, 200);
  bytes32 expected = peak_hash;
  // Height of the block copied last, so it starts one above the peak. The loop ends once height 0
  // has been copied; the genesis block's own previous hash lands in `expected` but is never looked
  // up.
  std::int64_t height = peak_height + 1;
  std::vector<SqlParams> pending;
  while (height > 0) {
    const SqlRow* record = records.next();
    // Block records run out before the genesis block: the main chain's
    // record of `expected` is missing.
    if (record == nullptr) throw DbRefused(fmt::format("block {} not found", expected.to_string()));
    // A record of another branch, or one above the peak's path: move on to the next row without
    // touching the block reader.
    if (hash_from_hex((*record)[0]) != expected) continue;
    const SqlRow* block = nullptr;
    // Only `blocks` moves in this loop, so `record` still points at a valid row when the two are
    // combined below.
    for (;;) {
      block = blocks.next();
      if (block == nullptr) throw DbRefused(fmt::format("block {} not found", expected.to_string()));
      if (hash_from_hex((*block)[0]) == expected) break;
    }
    const std::int64_t block_height = block->get_int(1);
    // Heights along the chain must fall by exactly one: after block 100 only a block at 99 is
    // accepted. This catches a height in the table that disagrees with the links before the row is
    // queued.
    if (block_height != height - 1)
      throw std::runtime_error(fmt::format("block {} has height {}, expected {}", expected.to_string(), block_height,
                                           height - 1));
    height = block_height;
    const bytes32 prev_hash = hash_from_hex((*record)[1]);
    // The insert names no columns, so the values must keep the order of the full_blocks table
    // created in convert_v1_to_v2. The constant 1 is in_main_chain, true for each row that gets
    // here. The block is compressed for the new layout, while the record and the sub-epoch summary
    // are carried over as stored.
    pending.push_back({Bytes(expected.begin(), expected.end()), Bytes(prev_hash.begin(), prev_hash.end()), height,
                       (*record)[3], (*block)[2], std::int64_t{1}, compress_block(block->get_blob(3)),
                       (*record)[2]});
    expected = prev_hash;
    // With a peak of 4000, reaching height 1000 shows 75%. A chain of only the genesis block would
    // divide by zero, hence the special case. Until the first full batch is committed the rate is
    // a placeholder of 1, so the early estimate is simply the remaining height in seconds.
    if (height % 1000 == 0) {
      const double done =
          peak_height == 0 ? 100.0 : static_cast<double>(peak_height - height) * 100.0 / static_cast<double>(peak_height);
      out << fmt::format("\r{:10d} {:.2f}% {:.1f} blocks/s ETA: {} s    ", height, done, rate,
                         static_cast<std::int64_t>(static_cast<double>(height) / rate));
      out.flush();
    }
    if (static_cast<std::int64_t>(pending.size()) == BLOCK_COMMIT_RATE) {
      write_batch(out_db, kInsert, pending);
      // The interval covers reading, compressing and writing the batch, so the rate reflects the
      // whole step and not just the inserts.
      rate = rate_of(BLOCK_COMMIT_RATE, commit_start);
      commit_start = Clock::now();
    }
  }
  // Writes the rows left over after the last full batch; without it up to 9999 blocks at the low
  // end of the chain, genesis included, would be lost.
  write_batch(out_db, kInsert, pending);
  print_elapsed(out, start);
}

// Copies each row without checking that its block is on the main chain. Only the hash changes
// form, from hex text to bytes; the segments stay as stored.
void convert_segments(SqliteConnection& in, SqliteConnection& out_db, std::ostream& out) {
  out << "[2/5] converting sub_epoch_segments_v3\n";
  const Clock::time_point start = Clock::now();
  constexpr std::string_view kInsert = "INSERT INTO sub_epoch_segments_v3 VALUES(?, ?)";
  RowidRows rows(in,
                 "SELECT rowid, ses_block_hash, challenge_segments FROM sub_epoch_segments_v3 WHERE rowid > ? "
                 "ORDER BY rowid LIMIT ?",
                 {}, SES_COMMIT_RATE);
  std::vector<SqlParams> pending;
  std::int64_t count = 0;
  while (const SqlRow* row = rows.next()) {
    const bytes32 hash = hash_from_hex((*row)[1]);
    pending.push_back({Bytes(hash.begin(), hash.end()), (*row)[2]});
    ++count;
    if (count % 100 == 0) {
      out << fmt::format("\r{:10d}  ", count);
      out.flush();
    }
    // write_batch empties `pending`, so the size test starts again from zero for the next batch.
    if (static_cast<std::int64_t>(pending.size()) == SES_COMMIT_RATE) write_batch(out_db, kInsert, pending);
  }
  write_batch(out_db, kInsert, pending);
  print_elapsed(out, start);
}

void convert_hints(SqliteConnection& in, SqliteConnection& out_db, std::ostream& out) {
  out << "[3/5] converting hint_store\n";
  const Clock::time_point start = Clock::now();
  // Created before looking at the input, so the new file has the table even when the old one has
  // no hints.
  out_db.execute("CREATE TABLE hints(coin_id blob, hint blob, UNIQUE (coin_id, hint))");
  if (!has_table(in, "hints")) {
    out << "      no hints table, skipping\n";
  } else {
    // The old table may hold the same pair twice, which the UNIQUE constraint would reject; OR
    // IGNORE keeps the first and drops the repeats. The progress count therefore counts rows read,
    // not rows stored. Both values are copied as they are, with no hex conversion.
    constexpr std::string_view kInsert = "INSERT OR IGNORE INTO hints VALUES(?, ?)";
    RowidRows rows(in, "SELECT rowid, coin_id, hint FROM hints WHERE rowid > ? ORDER BY rowid LIMIT ?", {},
                   HINT_COMMIT_RATE);
    std::vector<SqlParams> pending;
    std::int64_t count = 0;
    while (const SqlRow* row = rows.next()) {
      pending.push_back({(*row)[1], (*row)[2]});
      ++count;
      if (count % 100 == 0) {
        out << fmt::format("\r{:10d}  ", count);
        out.flush();
      }
      if (static_cast<std::int64_t>(pending.size()) == HINT_COMMIT_RATE) write_batch(out_db, kInsert, pending);
    }
    write_batch(out_db, kInsert, pending);
  }
  print_elapsed(out, start);
}

// Rebuilds the coin table as it stood at the peak, so that it agrees with the blocks copied before
// it. Coins confirmed above the peak are left out by the query, and later spends are undone row by
// row.
void convert_coins(SqliteConnection& in, SqliteConnection& out_db, std::int64_t peak_height, std::ostream& out) {
  out << "[4/5] converting coin_store\n";
  const Clock::time_point start = Clock::now();
  Clock::time_point commit_start = start;
  double rate = 1.0;
  out_db.execute(
      "CREATE TABLE coin_record(coin_name blob PRIMARY KEY, confirmed_index bigint, spent_index bigint, "
      "coinbase int, puzzle_hash blob, coin_parent blob, amount blob, timestamp bigint)");
  constexpr std::string_view kInsert = "INSERT INTO coin_record VALUES(?, ?, ?, ?, ?, ?, ?, ?)";
  // RowidRows puts the last rowid first, then the given parameters, then the page size, so the
  // peak height binds to the second placeholder. Paging by rowid stays correct when the height
  // filter skips rows, because the next page starts after the last rowid returned.
  RowidRows rows(in,
                 "SELECT rowid, coin_name, confirmed_index, spent_index, coinbase, puzzle_hash, coin_parent, amount, "
                 "timestamp FROM coin_record WHERE rowid > ? AND confirmed_index <= ? ORDER BY rowid LIMIT ?",
                 {peak_height}, COIN_COMMIT_RATE);
  std::vector<SqlParams> pending;
  std::int64_t count = 0;
  const auto blob = [](const bytes32& h) { return Bytes(h.begin(), h.end()); };
  while (const SqlRow* row = rows.next()) {
    // A consistent state at the peak: a coin spent above it is unspent there.
    std::int64_t spent_index = row->get_int(3);
    // With a peak of 100, a coin spent at 105 is stored with 0, while one spent at exactly 100
    // keeps its spend.
    if (spent_index > peak_height) spent_index = 0;
    // Name, puzzle hash and parent turn from hex text into bytes; the amount, the coinbase flag
    // and the timestamp pass through. The order again has to match the columns of the table above.
    pending.push_back({blob(hash_from_hex((*row)[1])), (*row)[2], spent_index, (*row)[4],
                       blob(hash_from_hex((*row)[5])), blob(hash_from_hex((*row)[6])), (*row)[7], (*row)[8]});
    ++count;
    if (count % 2000 == 0) {
      out << fmt::format("\r{:4d}k coins {:.1f} coins/s  ", count / 1000, rate);
      out.flush();
    }
    if (static_cast<std::int64_t>(pending.size()) == COIN_COMMIT_RATE) {
      write_batch(out_db, kInsert, pending);
      rate = rate_of(COIN_COMMIT_RATE, commit_start);
      commit_start = Clock::now();
    }
  }
  write_batch(out_db, kInsert, pending);
  print_elapsed(out, start);
}

// Runs after the tables are filled, so the inserts only had to maintain the primary keys. Sorting
// a large table for an index can spill into SQLite's temporary files, which is why the failure
// text in db_upgrade speaks of the temporary directory.
void build_indexes(SqliteConnection& out_db, std::ostream& out) {
  out << "[5/5] build indices\n";
  const Clock::time_point start = Clock::now();
  out << "      block store\n";
  out.flush();
  // The two indexes with a WHERE clause are partial: they hold main-chain rows only, and SQLite
  // uses them just for queries whose condition implies in_main_chain=1.
  out_db.execute_script(
      "CREATE INDEX height ON full_blocks(height);"
      "CREATE INDEX is_fully_compactified ON full_blocks(is_fully_compactified, in_main_chain) "
      "WHERE in_main_chain=1;"
      "CREATE INDEX main_chain ON full_blocks(height, in_main_chain) WHERE in_main_chain=1;");
  out << "      coin store\n";
  out.flush();
  out_db.execute_script(
      "CREATE INDEX coin_confirmed_index ON coin_record(confirmed_index);"
      "CREATE INDEX coin_spent_index ON coin_record(spent_index);"
      "CREATE INDEX coin_puzzle_hash ON coin_record(puzzle_hash);"
      "CREATE INDEX coin_parent_index ON coin_record(coin_parent);");
  // The hint index is made by the node when it opens the file.
  out << "      hint store\n";
  print_elapsed(out, start);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Compares the files themselves, so a symbolic or hard link to the input is recognised. When
  // that gives no match, for instance because the output does not exist yet, the normalised paths
  // are compared instead.
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) && !ec;
}

}  // namespace

std::string sqlite_file_uri(const std::string& path, const std::string& query) {
  std::string uri = "file:";
  for (const char c : path) {
    // Left bare, '%' would start an escape, '?' the query and '#' a fragment, cutting the path
    // short. For example "a#1.sqlite" with "mode=ro" gives "file:a%231.sqlite?mode=ro".
    if (c == '%' || c == '?' || c == '#')
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      uri += c;
  }
  return uri + "?" + query;
}

void convert_v1_to_v2(const fs::path& in_path, const fs::path& out_path, std::ostream& out) {
  if (!fs::exists(in_path)) throw DbRefused(fmt::format("input file doesn't exist. {}", in_path.string()));
  // Tested before the check for an existing output, because the input does exist and would
  // otherwise be reported with the less helpful message.
  if (same_file(in_path, out_path))
    throw DbRefused(fmt::format("output file is the same as the input {}", in_path.string()));
  if (fs::exists(out_path)) throw DbRefused(fmt::format("output file already exists. {}", out_path.string()));

  out << "opening file for reading: " << in_path.string() << "\n";
  // Read-only mode makes SQLite reject writes through this connection, so the conversion cannot
  // alter the input.
  SqliteConnection in(sqlite_file_uri(in_path.string(), "mode=ro"), true);
  // A file without this table, or with an empty one, is taken as version 1. If there is a row, its
  // first value must be the integer 1; the text "1" is refused too. This comes before the output
  // is opened, so a refusal here creates no file.
  if (has_table(in, "database_version")) {
    if (const auto row = in.fetch_one("SELECT * FROM database_version"); row && row->size() > 0) {
      const SqlValue& v = (*row)[0];
      const std::int64_t* version = std::get_if<std::int64_t>(&v);
      if (version == nullptr || *version != 1) {
        const std::string text = version ? std::to_string(*version)
                                 : std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                                          : std::string("(not a number)");
        throw DbRefused(fmt::format("blockchain database already version {}. Won't convert", text));
      }
    }
  }

  out << "opening file for writing: " << out_path.string() << "\n";
  SqliteConnection out_db(out_path.string());
  // Without a rollback journal or syncs, a crash or failed write can leave the output unusable and
  // there is nothing to resume from. That fits only a file that is built from scratch, so do not
  // reuse these settings on a database that must survive. The cache size is in pages.
  out_db.execute_script(
      "PRAGMA journal_mode=OFF;"
      "PRAGMA synchronous=OFF;"
      "PRAGMA cache_size=131072;"
      "PRAGMA locking_mode=exclusive;");

  out << "initializing v2 version\n";
  // Written before any data, so this row tells the layout of the file and not that the conversion
  // finished.
  out_db.execute("CREATE TABLE database_version(version int)");
  out_db.execute("INSERT INTO database_version VALUES(?)", {std::int64_t{2}});

  out << "initializing v2 block store\n";
  out_db.execute_script(
      "CREATE TABLE full_blocks(header_hash blob PRIMARY KEY, prev_hash blob, height bigint, "
      "sub_epoch_summary blob, is_fully_compactified tinyint, in_main_chain tinyint, block blob, "
      "block_record blob);"
      "CREATE TABLE sub_epoch_segments_v3(ses_block_hash blob PRIMARY KEY, challenge_segments blob);"
      "CREATE TABLE current_peak(key int PRIMARY KEY, hash blob);");

  // The peak row fixes both where the block walk starts and the height at which coins are cut.
  const auto peak = in.fetch_one("SELECT header_hash, height FROM block_records WHERE is_peak = 1");
  if (!peak) throw DbRefused("v1 database does not have a peak block, there is no blockchain to convert");
  const bytes32 peak_hash = hash_from_hex((*peak)[0]);
  const std::int64_t peak_height = peak->get_int(1);
  out << fmt::format("peak: {} height: {}\n", peak_hash.to_string(), peak_height);
  // The table is meant for a single row, stored under key 0.
  out_db.execute("INSERT INTO current_peak VALUES(?, ?)", {std::int64_t{0}, Bytes(peak_hash.begin(), peak_hash.end())});

  // The indexes must come last: besides the cost of maintaining them during the inserts,
  // coin_record does not exist until convert_coins has created it.
  convert_blocks(in, out_db, peak_hash, peak_height, out);
  convert_segments(in, out_db, out);
  convert_hints(in, out_db, out);
  convert_coins(in, out_db, peak_height, out);
  build_indexes(out_db, out);
}

int db_upgrade(const fs::path& root, const DbUpgradeOptions& options, std::ostream& out) {
  const YAML::Node config = load_config(root, kConfigFileName, std::string_view("full_node"));
  const std::string db_pattern = config_require<std::string>(config, "database_path");
  const std::string network = config_require<std::string>(config, "selected_network");
  // The network name goes in first, then "_v1_" becomes "_v2_": "db/blockchain_v1_mainnet.sqlite"
  // is converted into "db/blockchain_v2_mainnet.sqlite". If the path has no "_v1_", input and
  // output are the same and convert_v1_to_v2 refuses.
  const std::string db_path_replaced = replace_all(db_pattern, "CHALLENGE", network);
  const fs::path in_path = options.input ? *options.input : path_from_root(root, db_path_replaced);
  const fs::path out_path =
      options.output ? *options.output : path_from_root(root, replace_all(db_path_replaced, "_v1_", "_v2_"));
  // The configuration is changed only when both paths came from it; with an explicit path the
  // converted file need not be the one the node uses.
  const bool update_config = !options.input && !options.output && !options.no_update_config;

  // Checked here as well as in the conversion because the file size is needed below. This refusal
  // leaves the function as an exception, while those of convert_v1_to_v2 are caught and become
  // status 1.
  if (!fs::exists(in_path)) throw DbRefused(fmt::format("input file doesn't exist. {}", in_path.string()));
  fs::path out_dir = out_path.parent_path();
  // A bare file name has an empty parent, which neither creating the directory nor asking for its
  // free space could use.
  if (out_dir.empty()) out_dir = ".";
  fs::create_directories(out_dir);
  const std::uintmax_t free = options.free_space ? options.free_space(out_dir) : fs::space(out_dir).available;
  const std::uintmax_t in_size = fs::file_size(in_path);
  // For a 100 GiB input, 120 GiB free passes silently, 80 GiB prints the warning and goes on, and
  // 50 GiB, being under 60, stops unless --force is given.
  if (free < in_size) {
    const bool not_enough = static_cast<double>(free) < static_cast<double>(in_size) * kFreeSpaceFactor;
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    out << "there is " << (not_enough ? "probably not enough" : "very little")
        << " free space on the volume where the output database will be written:\n";
    out << "   " << out_path.string() << "\n";
    out << fmt::format("free space: {:.2f} GiB expected about {:.2f} GiB\n", static_cast<double>(free) / kGiB,
                       static_cast<double>(in_size) / kGiB);
    if (not_enough && !options.force) {
      out << "to override this check and convert anyway, pass --force\n";
      return 1;
    }
  }

  int status = 0;
  try {
    convert_v1_to_v2(in_path, out_path, out);
    // Reached only after the conversion has returned, so a failed one leaves the configuration
    // pointing at the old database.
    if (update_config) {
      out << "updating config.yaml\n";
      // The file is loaded again under the lock because `config` holds only the full_node section
      // and may be out of date after a long conversion. `locked` stays in scope until the save is
      // done.
      LockedConfig locked = lock_and_load_config(root, kConfigFileName);
      // Starts from the configured pattern and not the resolved path, so a "CHALLENGE" placeholder
      // survives and the setting still follows the selected network.
      const std::string new_db_path = replace_all(db_pattern, "_v1_", "_v2_");
      locked.config["full_node"]["database_path"] = new_db_path;
      out << "database_path: " << new_db_path << "\n";
      save_config(root, kConfigFileName, locked.config);
    }
  } catch (const DbRefused& e) {
    // DbRefused is itself a std::exception, so its handler has to stand before the general one; a
    // refusal is then reported without the advice about disk space.
    out << "conversion failed with error: " << e.what() << ".\n";
    status = 1;
  } catch (const std::exception& e) {
    out << "conversion failed with error: " << e.what() << ".\n"
        << "The target v2 database is left in place (possibly in an incomplete state)\n"
        << "  " << out_path.string() << "\n"
        << "If the failure was caused by a full disk, ensure the volumes of your\n"
        << "temporary- and target directory have sufficient free space.\n"
        << "you can specify the \"SQLITE_TMPDIR\" environment variable to control the temporary directory to be "
           "used\n";
    status = 1;
  }
  // Printed after success and failure alike, since the input is only ever read.
  out << "\n\nLEAVING PREVIOUS DB FILE UNTOUCHED " << in_path.string() << "\n";
  out.flush();
  return status;
}

}  // namespace morv::cmds
