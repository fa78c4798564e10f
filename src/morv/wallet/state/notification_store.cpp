/*
 * Keeps notifications in two SQLite tables. Each method packs its SQL into a closure over the
 * connection and hands it to db::read or db::write, along with the scope the caller holds. Adding
 * writes both the row and its id, while deleting removes just the row, so the existence check can
 * still answer from the id table afterwards. Lookups and deletions by id are cut into slices that
 * fit one statement, and fetched rows pass through one shared converter.
 */
#include "morv/wallet/state/notification_store.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "morv/db/db_run.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/wallet/wallet_db_sql.hpp"

namespace morv::wallet {
namespace {

// from_row reads these columns by position, so a change of order here must be made there too.
constexpr std::string_view kColumns = "SELECT coin_id, msg, amount, height FROM notifications";

Notification from_row(const SqlRow& row) {
  return Notification{sql::hash_from_raw(row[0]), row.get_blob(1), sql::amount_from(row[2]), sql::uint32_from(row[3])};
}

// `each(sql_values)` over slices of the ids small enough for one statement.
template <class F>
void for_each_slice(const std::vector<bytes32>& ids, F&& each) {
  // SQLite refuses a statement that binds more parameters than its limit. With a step of 2, five
  // ids would go out as slices of 2, 2 and 1. With no ids `each` is not called, so an empty IN
  // list is never built.
  const std::size_t step = static_cast<std::size_t>(SQLITE_MAX_VARIABLE_NUMBER);
  for (std::size_t i = 0; i < ids.size(); i += step) {
    SqlParams params;
    for (std::size_t j = i; j < std::min(ids.size(), i + step); ++j) params.push_back(sql::raw(ids[j]));
    each(params);
  }
}

}  // namespace

async::Task<std::unique_ptr<NotificationStore>> NotificationStore::create(DBWrapper2& db) {
  auto work = [](SqliteConnection& c) {
    c.execute(
        "CREATE TABLE IF NOT EXISTS notifications(coin_id blob PRIMARY KEY, msg blob, amount blob, height bigint "
        "DEFAULT 0)");
    // Tables made before notifications had a height.
    try {
      c.execute("ALTER TABLE notifications ADD COLUMN height bigint DEFAULT 0");
    } catch (const SqliteError& e) {
      // A table that already has the column, such as one just created above, fails with this
      // message, and that is expected. Other errors are passed on.
      if (std::string(e.what()).find("duplicate column") == std::string::npos) throw;
    }
    c.execute("DROP INDEX IF EXISTS coin_id_index");
    c.execute("CREATE TABLE IF NOT EXISTS all_notification_ids(coin_id blob PRIMARY KEY)");
  };
  co_await db::write(db, nullptr, std::move(work));
  // The constructor is private, so std::make_unique could not reach it.
  co_return std::unique_ptr<NotificationStore>(new NotificationStore(db));
}

async::Task<void> NotificationStore::add_notification(Notification notification, Writer* held) {
  SqlParams params{sql::raw(notification.coin_id), notification.message, sql::amount(notification.amount),
                   sql::integer(notification.height.value())};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("INSERT OR REPLACE INTO notifications (coin_id, msg, amount, height) VALUES(?, ?, ?, ?)", params);
    // params[0] is the raw coin id, so both tables get the same key. Both inserts run in one
    // write.
    c.execute("INSERT OR REPLACE INTO all_notification_ids (coin_id) VALUES(?)", SqlParams{params[0]});
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<std::vector<Notification>> NotificationStore::get_notifications(std::vector<bytes32> coin_ids,
                                                                            const Scope* held) {
  auto work = [ids = std::move(coin_ids)](SqliteConnection& c) {
    std::vector<Notification> out;
    for_each_slice(ids, [&](const SqlParams& params) {
      const std::string query =
          db::with_placeholders(std::string(kColumns) + " WHERE coin_id IN ({})", params.size());
      // The query itself names no order, so the sort after the loop decides it.
      for (const SqlRow& row : c.fetch_all(query, params)) out.push_back(from_row(row));
    });
    // Slices each come ordered; the answer as a whole must be.
    std::stable_sort(out.begin(), out.end(),
                     [](const Notification& a, const Notification& b) { return a.amount > b.amount; });
    return out;
  };
  std::vector<Notification> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

async::Task<std::vector<Notification>> NotificationStore::get_all_notifications(std::optional<std::uint32_t> start,
                                                                                std::optional<std::uint32_t> end,
                                                                                const Scope* held) {
  // Without this test, start 5 and end 3 would give a limit of -2, which SQLite treats as no limit
  // at all.
  if (start && end && *end <= *start) co_return std::vector<Notification>{};
  // LIMIT -1 is no limit in SQLite.
  const std::int64_t offset = start.value_or(0);
  // Start 10 and end 25 skip 10 rows and return at most 15.
  const std::int64_t limit = end ? static_cast<std::int64_t>(*end) - offset : -1;
  auto work = [offset, limit](SqliteConnection& c) {
    std::vector<Notification> out;
    // SQLite sorts on the stored form of the amount here, whereas get_notifications compares
    // decoded amounts.
    const std::string query = std::string(kColumns) + " ORDER BY amount DESC LIMIT ? OFFSET ?";
    for (const SqlRow& row : c.fetch_all(query, SqlParams{sql::integer(limit), sql::integer(offset)}))
      out.push_back(from_row(row));
    return out;
  };
  std::vector<Notification> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

async::Task<void> NotificationStore::delete_notifications(std::vector<bytes32> coin_ids, Writer* held) {
  auto work = [ids = std::move(coin_ids)](SqliteConnection& c) {
    for_each_slice(ids, [&](const SqlParams& params) {
      c.execute(db::with_placeholders("DELETE FROM notifications WHERE coin_id IN ({})", params.size()), params);
    });
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> NotificationStore::delete_all_notifications(Writer* held) {
  auto work = [](SqliteConnection& c) { c.execute("DELETE FROM notifications"); };
  co_await db::write(db_, held, std::move(work));
}

async::Task<bool> NotificationStore::notification_exists(bytes32 coin_id, const Scope* held) {
  auto work = [id = sql::raw(coin_id)](SqliteConnection& c) {
    // Asks the id table, which the delete methods leave alone.
    return c.fetch_one("SELECT 1 FROM all_notification_ids WHERE coin_id=?", SqlParams{id}).has_value();
  };
  const bool exists = co_await db::read(db_, held, std::move(work));
  co_return exists;
}

}  // namespace morv::wallet
