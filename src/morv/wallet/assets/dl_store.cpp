/*
 * Keeps the data-layer wallet's state in three SQLite tables: the generations of each store
 * singleton, the launcher coins, and the mirrors. Methods pack their arguments into a closure and
 * hand it to db::write or db::read together with the caller's optional `held` scope. Every read
 * queries the tables, so no cached copy can go stale after a rollback. A singleton record is
 * added, marked by set_confirmed, and deleted by rollback_to_block when its height is undone.
 * DataLayerStore::create must finish first, since the other methods expect the tables to exist.
 */
#include "morv/wallet/assets/dl_store.hpp"

#include <fmt/format.h>

#include "morv/db/db_run.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::wallet {

namespace {

// The order here is a contract: record_from_row reads these columns by position and
// add_singleton_record binds its values in the same sequence. A new or moved column must change
// all three, and the number of placeholders in the insert.
constexpr const char* kRecordColumns =
    "coin_id, launcher_id, root, inner_puzzle_hash, confirmed, confirmed_at_height, proof, generation, timestamp";

Bytes blob(const bytes32& b) { return b.to_bytes(); }

SingletonRecord record_from_row(const SqlRow& row) {
  SingletonRecord r;
  r.coin_id = bytes32::from_bytes(row.get_blob(0));
  r.launcher_id = bytes32::from_bytes(row.get_blob(1));
  r.root = bytes32::from_bytes(row.get_blob(2));
  r.inner_puzzle_hash = bytes32::from_bytes(row.get_blob(3));
  r.confirmed = row.get_int(4) != 0;
  r.confirmed_at_height = uint32(row.get_int(5));
  r.lineage_proof = LineageProof::from_bytes(row.get_blob(6));
  r.generation = uint32(row.get_int(7));
  r.timestamp = uint64(row.get_int(8));
  return r;
}

std::vector<SingletonRecord> records_from_rows(const std::vector<SqlRow>& rows) {
  std::vector<SingletonRecord> out;
  out.reserve(rows.size());
  for (const SqlRow& row : rows) out.push_back(record_from_row(row));
  return out;
}

// SQLite keeps integers signed: a timestamp above 2^63 is stored as its
// two's complement and read back the same way.
std::int64_t as_sql(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Big-endian in exactly 8 bytes, so the full unsigned range fits without SQLite's signed integers.
// For 258 (0x0102), i=0 writes 2 into out[7] and i=1 writes 1 into out[6]; the rest stay 0.
Bytes amount_blob(const uint64& amount) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<std::uint8_t>(amount.value() >> (8 * i));
  return out;
}

// Expects the columns in the order coin_id, launcher_id, amount, urls, ours, which both mirror
// queries spell out.
Mirror mirror_from_row(const SqlRow& row) {
  Mirror m;
  m.coin_id = bytes32::from_bytes(row.get_blob(0));
  m.launcher_id = bytes32::from_bytes(row.get_blob(1));
  const Bytes& amount = row.get_blob(2);
  // The loop below would quietly accept a shorter blob and shift the top bytes out of a longer
  // one, so any other size is refused.
  if (amount.size() != 8) throw ValueError(fmt::format("Mirror {} has a corrupt amount", m.coin_id.to_string()));
  std::uint64_t v = 0;
  // Undoes amount_blob: each byte pushes the earlier ones up by 8 bits, so a tail of 1, 2 gives 1
  // and then 1*256+2 = 258.
  for (std::uint8_t b : amount) v = (v << 8) | b;
  m.amount = uint64(v);
  // The decoder's ValueError is replaced by one that names the mirror, so the bad row can be
  // found.
  try {
    m.urls = urls_from_blob(row.get_blob(3));
  } catch (const ValueError&) {
    throw ValueError(fmt::format("Mirror {} has a corrupt URL list", m.coin_id.to_string()));
  }
  m.ours = row.get_int(4) != 0;
  return m;
}

}  // namespace

// Safe to repeat on an existing database, as each statement does nothing when its table or index
// is already there. The same clause means a changed column list would not alter a table that
// already exists. The store object is built only after the write succeeded.
async::Task<std::unique_ptr<DataLayerStore>> DataLayerStore::create(DBWrapper2& db, Writer* held) {
  auto work = [](SqliteConnection& c) {
    c.execute(
        "CREATE TABLE IF NOT EXISTS singleton_records(coin_id blob PRIMARY KEY, launcher_id blob, root blob, "
        "inner_puzzle_hash blob, confirmed tinyint, confirmed_at_height int, proof blob, generation int, "
        "timestamp int)");
    c.execute(
        "CREATE TABLE IF NOT EXISTS mirrors(coin_id blob PRIMARY KEY, launcher_id blob, amount blob, urls blob, "
        "ours tinyint)");
    c.execute("CREATE TABLE IF NOT EXISTS launchers(id blob PRIMARY KEY, coin blob)");
    // Indexes follow their tables, which must exist first. They serve the filters used below:
    // launcher and root for lookups, confirmed_at_height for rollbacks, and generation for
    // ordering and ranges.
    c.execute("CREATE INDEX IF NOT EXISTS singleton_records_launcher_id_index ON singleton_records(launcher_id)");
    c.execute("CREATE INDEX IF NOT EXISTS singleton_records_root_index ON singleton_records(root)");
    c.execute(
        "CREATE INDEX IF NOT EXISTS singleton_records_confirmed_at_height_index ON "
        "singleton_records(confirmed_at_height)");
    c.execute("CREATE INDEX IF NOT EXISTS singleton_records_generation_index ON singleton_records(generation)");
    c.execute("CREATE INDEX IF NOT EXISTS mirrors_launcher_id_index ON mirrors(launcher_id)");
  };
  co_await db::write(db, held, std::move(work));
  co_return std::unique_ptr<DataLayerStore>(new DataLayerStore(db));
}

// ---- singleton records ----

async::Task<void> DataLayerStore::add_singleton_record(SingletonRecord record, Writer* held) {
  // Values follow kRecordColumns one for one. The coin id is the primary key, so adding a coin
  // again replaces its whole row, including the confirmed flag, height and timestamp.
  SqlParams params{blob(record.coin_id),
                   blob(record.launcher_id),
                   blob(record.root),
                   blob(record.inner_puzzle_hash),
                   std::int64_t{record.confirmed ? 1 : 0},
                   static_cast<std::int64_t>(record.confirmed_at_height.value()),
                   record.lineage_proof.to_bytes(),
                   static_cast<std::int64_t>(record.generation.value()),
                   as_sql(record.timestamp.value())};
  // The closure owns the parameters, so it does not depend on this coroutine's locals when it
  // runs.
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute(fmt::format("INSERT OR REPLACE INTO singleton_records ({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          kRecordColumns),
              params);
  };
  co_await db::write(db_, held, std::move(work));
}

// Returns the newest generation first. Both bounds are inclusive and each filter is optional. With
// generations 1 to 6 stored, a minimum of 3, a maximum of 5 and 2 results give generations 5 and
// 4. An unknown launcher gives an empty vector, and so does a limit of 0.
async::Task<std::vector<SingletonRecord>> DataLayerStore::get_all_singletons_for_launcher(
    bytes32 launcher_id, std::optional<std::uint32_t> min_generation, std::optional<std::uint32_t> max_generation,
    std::optional<std::uint32_t> num_results, const Scope* held) {
  std::string sql = fmt::format("SELECT {} FROM singleton_records WHERE launcher_id=?", kRecordColumns);
  SqlParams params{blob(launcher_id)};
  // Each clause is appended together with its parameter, because the placeholders are bound by
  // position; splitting or reordering the two would bind a value to the wrong test.
  if (min_generation) {
    sql += " AND generation>=?";
    params.emplace_back(static_cast<std::int64_t>(*min_generation));
  }
  if (max_generation) {
    sql += " AND generation<=?";
    params.emplace_back(static_cast<std::int64_t>(*max_generation));
  }
  sql += " ORDER BY generation DESC";
  if (num_results) {
    sql += " LIMIT ?";
    params.emplace_back(static_cast<std::int64_t>(*num_results));
  }
  auto work = [sql = std::move(sql), params = std::move(params)](SqliteConnection& c) {
    return records_from_rows(c.fetch_all(sql, params));
  };
  std::vector<SingletonRecord> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

async::Task<std::optional<SingletonRecord>> DataLayerStore::get_singleton_record(bytes32 coin_id, const Scope* held) {
  auto work = [coin_id](SqliteConnection& c) -> std::optional<SingletonRecord> {
    const std::optional<SqlRow> row = c.fetch_one(
        fmt::format("SELECT {} FROM singleton_records WHERE coin_id=?", kRecordColumns), SqlParams{blob(coin_id)});
    if (!row) return std::nullopt;
    return record_from_row(*row);
  };
  std::optional<SingletonRecord> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// Latest means the highest generation, not the highest block. With generation 4 confirmed and 5
// still unconfirmed, the answer is 5, or 4 when `only_confirmed` is set. None when no record
// qualifies.
async::Task<std::optional<SingletonRecord>> DataLayerStore::get_latest_singleton(bytes32 launcher_id,
                                                                                 bool only_confirmed,
                                                                                 const Scope* held) {
  auto work = [launcher_id, only_confirmed](SqliteConnection& c) -> std::optional<SingletonRecord> {
    const std::string sql =
        fmt::format("SELECT {} FROM singleton_records WHERE launcher_id=?{} ORDER BY generation DESC LIMIT 1",
                    kRecordColumns, only_confirmed ? " AND confirmed=1" : "");
    const std::optional<SqlRow> row = c.fetch_one(sql, SqlParams{blob(launcher_id)});
    if (!row) return std::nullopt;
    return record_from_row(*row);
  };
  std::optional<SingletonRecord> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// These are the records that rollback_to_block leaves alone, newest generation first.
async::Task<std::vector<SingletonRecord>> DataLayerStore::get_unconfirmed_singletons(bytes32 launcher_id,
                                                                                     const Scope* held) {
  auto work = [launcher_id](SqliteConnection& c) {
    return records_from_rows(c.fetch_all(
        fmt::format("SELECT {} FROM singleton_records WHERE launcher_id=? AND confirmed=0 ORDER BY generation DESC",
                    kRecordColumns),
        SqlParams{blob(launcher_id)}));
  };
  std::vector<SingletonRecord> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// A root can return in a later generation of the same store, hence a list, newest first. The
// launcher filter keeps out other stores that have the same root.
async::Task<std::vector<SingletonRecord>> DataLayerStore::get_singletons_by_root(bytes32 launcher_id, bytes32 root,
                                                                                 const Scope* held) {
  auto work = [launcher_id, root](SqliteConnection& c) {
    return records_from_rows(c.fetch_all(
        fmt::format("SELECT {} FROM singleton_records WHERE launcher_id=? AND root=? ORDER BY generation DESC",
                    kRecordColumns),
        SqlParams{blob(launcher_id), blob(root)}));
  };
  std::vector<SingletonRecord> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// Updates an existing record only; an unknown coin id changes nothing and raises no error. For a
// record confirmed at 100, a second call with 100 has no effect, while a call with 101 overwrites
// both height and timestamp.
async::Task<void> DataLayerStore::set_confirmed(bytes32 coin_id, std::uint32_t height, std::uint64_t timestamp,
                                                Writer* held) {
  auto work = [coin_id, height, timestamp](SqliteConnection& c) {
    // One statement: a record already confirmed at this height keeps its
    // timestamp.
    c.execute(
        "UPDATE singleton_records SET confirmed=1, confirmed_at_height=?, timestamp=? "
        "WHERE coin_id=? AND NOT (confirmed=1 AND confirmed_at_height=?)",
        SqlParams{static_cast<std::int64_t>(height), as_sql(timestamp), blob(coin_id),
                  static_cast<std::int64_t>(height)});
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> DataLayerStore::delete_singleton_record(bytes32 coin_id, Writer* held) {
  auto work = [coin_id](SqliteConnection& c) {
    c.execute("DELETE FROM singleton_records WHERE coin_id=?", SqlParams{blob(coin_id)});
  };
  co_await db::write(db_, held, std::move(work));
}

// Drops every generation, confirmed or not. The launcher's own row and its mirrors are separate
// and stay.
async::Task<void> DataLayerStore::delete_singleton_records_by_launcher_id(bytes32 launcher_id, Writer* held) {
  auto work = [launcher_id](SqliteConnection& c) {
    c.execute("DELETE FROM singleton_records WHERE launcher_id=?", SqlParams{blob(launcher_id)});
  };
  co_await db::write(db_, held, std::move(work));
}

// The given height itself survives: rolling back to 100 keeps a record confirmed at 100 and
// deletes one at 101. Unconfirmed records stay whatever height they carry. Stored heights are
// never negative, so a height of -1 deletes all confirmed records.
async::Task<void> DataLayerStore::rollback_to_block(std::int64_t height, Writer* held) {
  auto work = [height](SqliteConnection& c) {
    c.execute("DELETE FROM singleton_records WHERE confirmed=1 AND confirmed_at_height>?", SqlParams{height});
  };
  co_await db::write(db_, held, std::move(work));
}

// ---- launchers ----

async::Task<void> DataLayerStore::add_launcher(Coin launcher, Writer* held) {
  // The key is the coin's own name, which is the launcher id that get_launcher looks up, so key
  // and stored coin cannot disagree. Adding the same launcher again leaves one row.
  SqlParams params{blob(launcher.name()), launcher.to_bytes()};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("INSERT OR REPLACE INTO launchers (id, coin) VALUES(?, ?)", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<std::optional<Coin>> DataLayerStore::get_launcher(bytes32 launcher_id, const Scope* held) {
  auto work = [launcher_id](SqliteConnection& c) -> std::optional<Coin> {
    const std::optional<SqlRow> row = c.fetch_one("SELECT coin FROM launchers WHERE id=?", SqlParams{blob(launcher_id)});
    if (!row) return std::nullopt;
    return Coin::from_bytes(row->get_blob(0));
  };
  std::optional<Coin> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// The query sets no order, so callers must not rely on one.
async::Task<std::vector<bytes32>> DataLayerStore::get_all_launchers(const Scope* held) {
  auto work = [](SqliteConnection& c) {
    std::vector<bytes32> out;
    for (const SqlRow& row : c.fetch_all("SELECT id FROM launchers")) out.push_back(bytes32::from_bytes(row.get_blob(0)));
    return out;
  };
  std::vector<bytes32> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// Removes the launcher coin only. Its singleton records remain, so is_launcher_tracked can still
// answer true afterwards.
async::Task<void> DataLayerStore::delete_launcher(bytes32 launcher_id, Writer* held) {
  auto work = [launcher_id](SqliteConnection& c) {
    c.execute("DELETE FROM launchers WHERE id=?", SqlParams{blob(launcher_id)});
  };
  co_await db::write(db_, held, std::move(work));
}

// Tracked means that at least one singleton record exists, confirmed or not. The launchers table
// is not consulted: add_launcher alone does not make a launcher tracked, and deleting its last
// singleton record ends the tracking.
async::Task<bool> DataLayerStore::is_launcher_tracked(bytes32 launcher_id, const Scope* held) {
  auto work = [launcher_id](SqliteConnection& c) {
    return c.fetch_one("SELECT 1 FROM singleton_records WHERE launcher_id=? LIMIT 1", SqlParams{blob(launcher_id)})
        .has_value();
  };
  const bool tracked = co_await db::read(db_, held, std::move(work));
  co_return tracked;
}

// ---- mirrors ----

async::Task<void> DataLayerStore::add_mirror(Mirror mirror, Writer* held) {
  // The amount and URL list are stored as blobs that mirror_from_row decodes, so a change to
  // either encoding needs a matching change there. A mirror with the same coin id is replaced
  // whole.
  SqlParams params{blob(mirror.coin_id), blob(mirror.launcher_id), amount_blob(mirror.amount),
                   urls_to_blob(mirror.urls), std::int64_t{mirror.ours ? 1 : 0}};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("INSERT OR REPLACE INTO mirrors (coin_id, launcher_id, amount, urls, ours) VALUES(?, ?, ?, ?, ?)",
              params);
  };
  co_await db::write(db_, held, std::move(work));
}

// A single corrupt row makes the whole call throw the ValueError of mirror_from_row instead of
// returning the readable mirrors. No mirrors at all gives an empty vector.
async::Task<std::vector<Mirror>> DataLayerStore::get_mirrors(bytes32 launcher_id, const Scope* held) {
  auto work = [launcher_id](SqliteConnection& c) {
    std::vector<Mirror> out;
    for (const SqlRow& row : c.fetch_all("SELECT coin_id, launcher_id, amount, urls, ours FROM mirrors WHERE "
                                         "launcher_id=?",
                                         SqlParams{blob(launcher_id)})) {
      out.push_back(mirror_from_row(row));
    }
    return out;
  };
  std::vector<Mirror> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// Unlike the singleton and launcher lookups, a missing row is an error here, not an empty
// optional, so callers need an id they know to be stored or must handle the ValueError.
async::Task<Mirror> DataLayerStore::get_mirror(bytes32 coin_id, const Scope* held) {
  auto work = [coin_id](SqliteConnection& c) {
    const std::optional<SqlRow> row =
        c.fetch_one("SELECT coin_id, launcher_id, amount, urls, ours FROM mirrors WHERE coin_id=?",
                    SqlParams{blob(coin_id)});
    if (!row) throw ValueError(fmt::format("Mirror {} is not stored", coin_id.to_string()));
    return mirror_from_row(*row);
  };
  Mirror found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// Deleting a mirror that is not stored is no error; the statement just matches no row.
async::Task<void> DataLayerStore::delete_mirror(bytes32 coin_id, Writer* held) {
  auto work = [coin_id](SqliteConnection& c) {
    c.execute("DELETE FROM mirrors WHERE coin_id=?", SqlParams{blob(coin_id)});
  };
  co_await db::write(db_, held, std::move(work));
}

}  // namespace morv::wallet
