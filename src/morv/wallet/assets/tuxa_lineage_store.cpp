/*
 * Keeps one token's lineage proofs in a SQLite table whose quoted name is fixed when the store is
 * created and then formatted into the statements. The methods that touch the table pack SQL and
 * parameters into a callable, hand it to db::write or db::read with the caller's optional scope,
 * and await it. Coin ids are stored as text and proofs in binary form, so a read rebuilds both
 * from the row.
 */
#include "morv/wallet/assets/tuxa_lineage_store.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "morv/db/db_run.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::wallet {

std::string lineage_table_name(std::string_view asset_id_hex) {
  // SQL parameters cannot stand for a table name, so the id goes into the statement text itself;
  // 64 characters of 0-9 and a-f cannot close the quotes. Uppercase hex is refused too.
  const bool valid = asset_id_hex.size() == 64 && std::all_of(asset_id_hex.begin(), asset_id_hex.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  if (!valid) throw ValueError(fmt::format("Invalid asset id: {}", asset_id_hex));
  return fmt::format("\"lineage_proofs_{}\"", asset_id_hex);
}

async::Task<std::unique_ptr<TUXALineageStore>> TUXALineageStore::create(DBWrapper2& db, std::string asset_id_hex,
                                                                        Writer* held) {
  std::string table = lineage_table_name(asset_id_hex);
  // The name is captured by copy because the original is moved into the store after the write.
  auto work = [table](SqliteConnection& c) {
    c.execute(fmt::format("CREATE TABLE IF NOT EXISTS {}(coin_id text PRIMARY KEY, lineage blob)", table));
  };
  co_await db::write(db, held, std::move(work));
  co_return std::unique_ptr<TUXALineageStore>(new TUXALineageStore(db, std::move(table)));
}

async::Task<void> TUXALineageStore::add_lineage_proof(bytes32 coin_id, LineageProof lineage, Writer* held) {
  auto work = [this, params = SqlParams{coin_id.to_string(), lineage.to_bytes()}](SqliteConnection& c) {
    // Adding the same coin again is no error: the later proof replaces the earlier one.
    c.execute(fmt::format("INSERT OR REPLACE INTO {} (coin_id, lineage) VALUES(?, ?)", table_), params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> TUXALineageStore::remove_lineage_proof(bytes32 coin_id, Writer* held) {
  auto work = [this, params = SqlParams{coin_id.to_string()}](SqliteConnection& c) {
    c.execute(fmt::format("DELETE FROM {} WHERE coin_id=?", table_), params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<std::optional<LineageProof>> TUXALineageStore::get_lineage_proof(bytes32 coin_id, const Scope* held) {
  auto work = [this, params = SqlParams{coin_id.to_string()}](SqliteConnection& c) -> std::optional<LineageProof> {
    const std::optional<SqlRow> row = c.fetch_one(fmt::format("SELECT lineage FROM {} WHERE coin_id=?", table_), params);
    // No row gives nullopt, while a stored empty proof comes back as a value.
    if (!row) return std::nullopt;
    return LineageProof::from_bytes(row->get_blob(0));
  };
  std::optional<LineageProof> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

async::Task<std::map<bytes32, LineageProof>> TUXALineageStore::get_all_lineage_proofs(const Scope* held) {
  auto work = [this](SqliteConnection& c) {
    std::map<bytes32, LineageProof> out;
    for (const SqlRow& row : c.fetch_all(fmt::format("SELECT coin_id, lineage FROM {}", table_))) {
      out.emplace(bytes32::from_hexstr(row.get_text(0)), LineageProof::from_bytes(row.get_blob(1)));
    }
    return out;
  };
  std::map<bytes32, LineageProof> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

async::Task<bool> TUXALineageStore::is_empty(const Scope* held) {
  auto work = [this](SqliteConnection& c) {
    return !c.fetch_one(fmt::format("SELECT 1 FROM {} LIMIT 1", table_)).has_value();
  };
  const bool empty = co_await db::read(db_, held, std::move(work));
  co_return empty;
}

}  // namespace morv::wallet
