/*
 * Keeps byte values under text keys in one SQLite table. Each method packs its arguments into a
 * closure and hands it to the database layer, along with the scope the caller holds, if any.
 * create must finish first, as it makes the table that the other methods use.
 */
#include "morv/wallet/key_val_store.hpp"

#include <utility>

#include "morv/db/db_run.hpp"

namespace morv::wallet {

// IF NOT EXISTS lets this run on every start and leaves stored rows alone. The constructor is
// private, which rules out std::make_unique, hence the plain `new`.
async::Task<std::unique_ptr<KeyValStore>> KeyValStore::create(DBWrapper2& db) {
  auto work = [](SqliteConnection& c) {
    c.execute_script(
        "CREATE TABLE IF NOT EXISTS key_val_store(key text PRIMARY KEY, value blob);"
        "CREATE INDEX IF NOT EXISTS key_val_name on key_val_store(key);");
  };
  co_await db::write(db, nullptr, std::move(work));
  co_return std::unique_ptr<KeyValStore>(new KeyValStore(db));
}

async::Task<std::optional<Bytes>> KeyValStore::get_bytes(std::string key, const Scope* held) {
  SqlParams params{std::move(key)};
  // The closure owns the parameters, so it does not refer back to the caller's strings while the
  // read is awaited.
  auto work = [params = std::move(params)](SqliteConnection& c) -> std::optional<Bytes> {
    std::optional<SqlRow> row = c.fetch_one("SELECT value FROM key_val_store WHERE key=?", params);
    if (!row) return std::nullopt;
    return row->get_blob(0);
  };
  std::optional<Bytes> value = co_await db::read(db_, held, std::move(work));
  co_return value;
}

async::Task<void> KeyValStore::set_bytes(std::string key, Bytes value, Writer* held) {
  SqlParams params{std::move(key), std::move(value)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // The primary key on `key` is what turns a second insert into a replacement, so a key has at
    // most one row. The parameters must follow the column order, key then value.
    c.execute("INSERT OR REPLACE INTO key_val_store VALUES(?, ?)", params);
  };
  co_await db::write(db_, held, std::move(work));
}

// Removing a key that is not stored matches no row and is not an error.
async::Task<void> KeyValStore::remove_object(std::string key, Writer* held) {
  SqlParams params{std::move(key)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("DELETE FROM key_val_store WHERE key=?", params);
  };
  co_await db::write(db_, held, std::move(work));
}

}  // namespace morv::wallet
