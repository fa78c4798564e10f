/*
 * Keeps the list of wallets in the users_wallets table and makes sure a newly opened one is never
 * empty. create() builds the table and adds the standard wallet if there is no row yet. After
 * that, reads share select(), which turns rows into WalletInfo through info_of, and create_wallet
 * uses the same conversion on the row it has just inserted.
 */
#include "morv/wallet/wallet_user_store.hpp"

#include <stdexcept>
#include <utility>

#include "morv/db/db_run.hpp"
#include "morv/wallet/wallet_db_sql.hpp"

namespace morv::wallet {
namespace {

// AUTOINCREMENT means that an id picked by SQLite is never one used before, even if that wallet
// was deleted. The inserts below bind by position and depend on this column order.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS users_wallets("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, name text, wallet_type int, data text);"
    "CREATE INDEX IF NOT EXISTS name on users_wallets(name);"
    "CREATE INDEX IF NOT EXISTS type on users_wallets(wallet_type);"
    "CREATE INDEX IF NOT EXISTS data on users_wallets(data);";

WalletInfo info_of(const SqlRow& row) {
  const std::int64_t type = row.get_int("wallet_type");
  // Checked before the cast, since 256 would wrap to 0 and read as a standard wallet. Only the
  // byte range is tested: 200 passes although no WalletType has it.
  if (type < 0 || type > 255) throw std::runtime_error("wallet database holds a malformed wallet type");
  return WalletInfo{sql::uint32_from(row["id"]), row.get_text("name"), uint8(static_cast<std::uint8_t>(type)),
                    row.get_text("data")};
}

// Inserts one row (SQLite picks the id when `id` is NULL) and answers its id.
std::int64_t insert_wallet(SqliteConnection& c, const SqlParams& params) {
  // A plain INSERT, so an explicit id that is already taken is a constraint error and does not
  // overwrite the wallet.
  c.execute("INSERT INTO users_wallets VALUES(?, ?, ?, ?)", params);
  // `id` is an INTEGER PRIMARY KEY and thus the rowid itself. It has to be read on the same
  // connection before another insert.
  return c.last_insert_rowid();
}

}  // namespace

async::Task<std::unique_ptr<WalletUserStore>> WalletUserStore::create(DBWrapper2& db) {
  auto work = [](SqliteConnection& c) {
    c.execute_script(kSchema);
    // Any row at all stops the insert, so reopening adds no second standard wallet. A table
    // emptied by delete_wallet gets one again at the next create().
    if (!c.fetch_one("SELECT id FROM users_wallets LIMIT 1")) {
      const SqlParams standard{SqlValue(), std::string(kStandardWalletName),
                               sql::integer(enum_value(WalletType::STANDARD_WALLET)), std::string()};
      insert_wallet(c, standard);
    }
  };
  co_await db::write(db, nullptr, std::move(work));
  co_return std::unique_ptr<WalletUserStore>(new WalletUserStore(db));
}

// `where` follows the table name directly and must begin with a space.
async::Task<std::vector<WalletInfo>> WalletUserStore::select(std::string where, SqlParams params, const Scope* held) {
  auto work = [sql = "SELECT * FROM users_wallets" + where, params = std::move(params)](SqliteConnection& c) {
    std::vector<WalletInfo> out;
    for (const SqlRow& row : c.fetch_all(sql, params)) out.push_back(info_of(row));
    return out;
  };
  std::vector<WalletInfo> rows = co_await db::read(db_, held, std::move(work));
  co_return rows;
}

async::Task<WalletInfo> WalletUserStore::create_wallet(std::string name, WalletType wallet_type, std::string data,
                                                       std::optional<std::uint32_t> id, Writer* held) {
  // Tests whether an id was given, not its value: 0 is stored as 0, and only nullopt binds NULL.
  SqlParams params{id ? sql::integer(*id) : SqlValue(), std::move(name), sql::integer(enum_value(wallet_type)),
                   std::move(data)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    const std::int64_t rowid = insert_wallet(c, params);
    // Read back inside the same write, so the answer holds the chosen id and the values as stored.
    std::optional<SqlRow> row = c.fetch_one("SELECT * FROM users_wallets WHERE id=?", SqlParams{rowid});
    if (!row) throw std::runtime_error("Failed to get the just-created wallet");
    return info_of(*row);
  };
  WalletInfo created = co_await db::write(db_, held, std::move(work));
  co_return created;
}

async::Task<void> WalletUserStore::update_wallet(WalletInfo wallet_info, Writer* held) {
  SqlParams params{sql::integer(wallet_info.id.value()), std::move(wallet_info.name),
                   sql::integer(wallet_info.type.value()), std::move(wallet_info.data)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // Inserts the wallet if its id is not there. As the id is the rowid, a replaced wallet keeps
    // its place in the listings.
    c.execute("INSERT OR REPLACE INTO users_wallets VALUES(?, ?, ?, ?)", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletUserStore::delete_wallet(std::uint32_t id, Writer* held) {
  SqlParams params{sql::integer(id)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("DELETE FROM users_wallets WHERE id=?", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<std::optional<WalletInfo>> WalletUserStore::get_last_wallet(const Scope* held) {
  // The highest id, which need not be the newest wallet when ids were given explicitly.
  std::string where = " ORDER BY id DESC LIMIT 1";
  SqlParams params;
  std::vector<WalletInfo> rows = co_await select(std::move(where), std::move(params), held);
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

async::Task<std::optional<WalletInfo>> WalletUserStore::get_wallet_by_id(std::uint32_t id, const Scope* held) {
  std::string where = " WHERE id=?";
  SqlParams params{sql::integer(id)};
  std::vector<WalletInfo> rows = co_await select(std::move(where), std::move(params), held);
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

async::Task<std::vector<WalletInfo>> WalletUserStore::get_all_wallet_info_entries(
    std::optional<WalletType> wallet_type, const Scope* held) {
  // The placeholder and its parameter depend on the same test and must be changed together.
  std::string where = wallet_type ? " WHERE wallet_type=? ORDER BY id" : " ORDER BY id";
  SqlParams params;
  if (wallet_type) params.push_back(sql::integer(enum_value(*wallet_type)));
  std::vector<WalletInfo> rows = co_await select(std::move(where), std::move(params), held);
  co_return rows;
}

}  // namespace morv::wallet
