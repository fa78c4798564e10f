/*
 * Keeps the wallet's NFT coins in two SQLite tables: users_nfts has one row per NFT id with its
 * current coin, users_nfts_replaced the rows that later saves pushed out. A save copies the old
 * row aside before overwriting it, and a delete only stamps removed_height, so rollback_to_block
 * can bring both back. Every lookup, count and listing therefore skips rows whose removed_height
 * is set. Old history is purged during saves, which bounds how deep a rollback can restore. SQL
 * runs in lambdas given to db::read or db::write together with the caller's held scope.
 */
#include "morv/wallet/assets/nft_store.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "morv/db/db_run.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::wallet {

namespace {

const Logger& log() {
  static const Logger l("morv.wallet.nft_store");
  return l;
}

// These texts are what the status column holds, so changing one changes how rows already on disk
// are read.
constexpr std::string_view kInTransaction = "IN_TRANSACTION";
constexpr std::string_view kDefault = "DEFAULT";

// The columns a record is read from, in this order.
constexpr std::string_view kRecordColumns =
    "nft_id, coin, lineage_proof, mint_height, status, full_puzzle, latest_height, minter_did";
// Every column of a row, in this order (both tables).
constexpr std::string_view kRowColumns =
    "nft_id, nft_coin_id, wallet_id, did_id, coin, lineage_proof, mint_height, status, full_puzzle, minter_did, "
    "removed_height, latest_height";

// An absent value is bound as SQL NULL, which record_from_row tests with is_null before parsing
// the hex.
SqlValue optional_hex(const std::optional<bytes32>& value) {
  if (!value) return std::monostate{};
  return value->to_string();
}

// Column indexes here are positions in kRecordColumns, so the list and these reads must change
// together.
NFTCoinInfo record_from_row(const SqlRow& row) {
  NFTCoinInfo info;
  info.nft_id = bytes32::from_hexstr(row.get_text(0));
  info.coin = Coin::from_json_dict(Json::parse(row.get_text(1)));
  if (!row.is_null(2)) info.lineage_proof = LineageProof::from_json_dict(Json::parse(row.get_text(2)));
  info.mint_height = uint32(static_cast<std::uint32_t>(row.get_int(3)));
  // Any status other than the in-transaction text reads as not pending.
  info.pending_transaction = row.get_text(4) == kInTransaction;
  info.full_puzzle = Program::from_bytes(row.get_blob(5));
  // Rows written before the column was added hold NULL here and read as height 0.
  info.latest_height = uint32(row.is_null(6) ? 0u : static_cast<std::uint32_t>(row.get_int(6)));
  if (!row.is_null(7)) info.minter_did = bytes32::from_hexstr(row.get_text(7));
  return info;
}

std::vector<NFTCoinInfo> records_from_rows(const std::vector<SqlRow>& rows) {
  std::vector<NFTCoinInfo> out;
  out.reserve(rows.size());
  for (const SqlRow& row : rows) out.push_back(record_from_row(row));
  return out;
}

// A whole number of at least 0 from a request value: a JSON integer or a
// text of decimal digits.
std::optional<std::int64_t> whole_number(const Json& value) {
  std::string text;
  if (value.is_number()) {
    if (!value.as_number().is_integer()) return std::nullopt;
    // Numbers go through the same digit parser as texts, so both forms obey the same range rules.
    text = value.as_number().text();
  } else if (value.is_string()) {
    text = value.as_string();
  } else {
    return std::nullopt;
  }
  std::int64_t out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "12" gives 12, while "12a" stops early and is refused. Empty
  // text and values beyond 64 bits set an error, and "-5" parses but fails the sign test.
  if (error != std::errc() || end != text.data() + text.size() || out < 0) return std::nullopt;
  return out;
}

}  // namespace

// Missing or malformed values fall back to start 0 and count 50 instead of raising. A count of 0
// is valid, is kept, and yields an empty page.
NftPage NftPage::from_json(const Json& start_index, const Json& count) {
  NftPage page;
  page.start_index = whole_number(start_index).value_or(0);
  page.count = whole_number(count).value_or(50);
  return page;
}

// The schema statements run on each open, so they must tolerate tables and indexes that already
// exist. The store object is made only after they have succeeded.
async::Task<std::unique_ptr<WalletNftStore>> WalletNftStore::create(DBWrapper2& db, Writer* held) {
  auto work = [](SqliteConnection& c) {
    // The primary key on nft_id is what lets INSERT OR REPLACE in save_nft and rollback_to_block
    // swap an NFT's row for another.
    c.execute(
        "CREATE TABLE IF NOT EXISTS users_nfts(nft_id text PRIMARY KEY, nft_coin_id text, wallet_id int, did_id "
        "text, coin text, lineage_proof text, mint_height bigint, status text, full_puzzle blob)");
    c.execute("CREATE INDEX IF NOT EXISTS nft_coin_id on users_nfts(nft_coin_id)");
    c.execute("CREATE INDEX IF NOT EXISTS nft_wallet_id on users_nfts(wallet_id)");
    c.execute("CREATE INDEX IF NOT EXISTS nft_did_id on users_nfts(did_id)");
    // Older tables lack these; on a table that has them the first statement
    // fails and the rest is there already.
    try {
      c.execute("ALTER TABLE users_nfts ADD COLUMN minter_did text");
      c.execute("ALTER TABLE users_nfts ADD COLUMN removed_height bigint");
      c.execute("ALTER TABLE users_nfts ADD COLUMN latest_height bigint");
      c.execute("CREATE INDEX IF NOT EXISTS removed_nft_height on users_nfts(removed_height)");
      c.execute("CREATE INDEX IF NOT EXISTS latest_nft_height on users_nfts(latest_height)");
    } catch (const SqliteError&) {
    }
    // Here the key is the coin id, not the NFT id, so one NFT can have several earlier coins on
    // record. replaced_height is the height of the save that pushed the row out.
    c.execute(
        "CREATE TABLE IF NOT EXISTS users_nfts_replaced(nft_id text, nft_coin_id text PRIMARY KEY, wallet_id int, "
        "did_id text, coin text, lineage_proof text, mint_height bigint, status text, full_puzzle blob, minter_did "
        "text, removed_height bigint, latest_height bigint, replaced_height bigint)");
    c.execute("CREATE INDEX IF NOT EXISTS replaced_nft_id on users_nfts_replaced(nft_id)");
    c.execute("CREATE INDEX IF NOT EXISTS replaced_nft_height on users_nfts_replaced(replaced_height)");
  };
  co_await db::write(db, held, std::move(work));
  co_return std::unique_ptr<WalletNftStore>(new WalletNftStore(db));
}

async::Task<void> WalletNftStore::save_nft(uint32_t wallet_id, std::optional<bytes32> did_id, NFTCoinInfo info,
                                           Writer* held) {
  const std::int64_t latest = info.latest_height.value();
  SqlValue lineage = std::monostate{};
  if (info.lineage_proof) lineage = info.lineage_proof->to_json_dict().dump();
  // The values follow kRowColumns in order, and the work below uses row[0] as the NFT id and
  // row[1] as the coin id. removed_height is NULL, so saving an NFT makes it live again even if
  // its row was marked removed.
  SqlParams row{info.nft_id.to_string(),
                info.coin.name().to_string(),
                static_cast<std::int64_t>(wallet_id),
                optional_hex(did_id),
                info.coin.to_json_dict().dump(),
                std::move(lineage),
                static_cast<std::int64_t>(info.mint_height.value()),
                std::string(info.pending_transaction ? kInTransaction : kDefault),
                info.full_puzzle.to_bytes(),
                optional_hex(info.minter_did),
                std::monostate{},
                latest};
  auto work = [row = std::move(row), latest](SqliteConnection& c) {
    // The row of the NFT's previous coin is kept for a rollback below this
    // save.
    const std::string keep = fmt::format(
        "INSERT OR REPLACE INTO users_nfts_replaced ({0}, replaced_height) SELECT {0}, ? FROM users_nfts "
        "WHERE nft_id=? AND nft_coin_id IS NOT ?",
        kRowColumns);
    // This must precede the insert, which destroys the old row. If coin A was saved at 100 and
    // coin B is saved at 120, A's row is kept with latest_height 100 and replaced_height 120.
    c.execute(keep, SqlParams{latest, row[0], row[1]});
    c.execute(fmt::format("INSERT OR REPLACE INTO users_nfts ({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          kRowColumns),
              row);
    // Signed: a save below REMOVE_BUFF_BLOCKS purges nothing.
    const std::int64_t below = latest - REMOVE_BUFF_BLOCKS;
    // Both purges cover every NFT, not just the one saved. A rollback to a height below this limit
    // can no longer restore the purged rows.
    c.execute("DELETE FROM users_nfts WHERE removed_height IS NOT NULL AND removed_height < ?", SqlParams{below});
    c.execute("DELETE FROM users_nfts_replaced WHERE replaced_height < ?", SqlParams{below});
  };
  co_await db::write(db_, held, std::move(work));
}

// Marks the row instead of erasing it, so a rollback below the height can revive it; a later save
// purges it. The result is false when no row has this coin id.
async::Task<bool> WalletNftStore::delete_nft_by_coin_id(bytes32 coin_id, uint32_t height, Writer* held) {
  auto work = [params = SqlParams{static_cast<std::int64_t>(height), coin_id.to_string()}](SqliteConnection& c) {
    c.execute("UPDATE users_nfts SET removed_height=? WHERE nft_coin_id=?", params);
    return c.changes() > 0;
  };
  const bool deleted = co_await db::write(db_, held, std::move(work));
  if (deleted) {
    log().info("Deleted NFT with coin id: {}", coin_id.to_string());
  } else {
    log().warning("Couldn't find NFT with coin id to delete: {}", coin_id.to_string());
  }
  co_return deleted;
}

// SQLite counts matched rows as changed even when the value stays the same, so true means that the
// coin was found, not that its status differed.
async::Task<bool> WalletNftStore::update_pending_transaction(bytes32 coin_id, bool pending, Writer* held) {
  auto work = [params = SqlParams{std::string(pending ? kInTransaction : kDefault), coin_id.to_string()}](
                  SqliteConnection& c) {
    c.execute("UPDATE users_nfts SET status=? WHERE nft_coin_id=?", params);
    return c.changes() > 0;
  };
  const bool changed = co_await db::write(db_, held, std::move(work));
  co_return changed;
}

// Without a wallet id this counts live NFTs across all wallets. An id of 0 is an ordinary filter
// here, unlike in get_nft_by_id.
async::Task<std::int64_t> WalletNftStore::count(std::optional<uint32_t> wallet_id, const Scope* held) {
  auto work = [wallet_id](SqliteConnection& c) {
    std::optional<SqlRow> row;
    if (wallet_id) {
      row = c.fetch_one("SELECT COUNT(nft_id) FROM users_nfts WHERE removed_height IS NULL AND wallet_id=?",
                        SqlParams{static_cast<std::int64_t>(*wallet_id)});
    } else {
      row = c.fetch_one("SELECT COUNT(nft_id) FROM users_nfts WHERE removed_height IS NULL");
    }
    return row ? row->get_int(0) : std::int64_t{0};
  };
  const std::int64_t n = co_await db::read(db_, held, std::move(work));
  co_return n;
}

// Stops at the first live row instead of counting them. A wallet whose rows are all marked removed
// is empty, although the rows still exist.
async::Task<bool> WalletNftStore::is_empty(std::optional<uint32_t> wallet_id, const Scope* held) {
  auto work = [wallet_id](SqliteConnection& c) {
    if (wallet_id) {
      return !c.fetch_one("SELECT 1 FROM users_nfts WHERE removed_height IS NULL AND wallet_id=? LIMIT 1",
                          SqlParams{static_cast<std::int64_t>(*wallet_id)});
    }
    return !c.fetch_one("SELECT 1 FROM users_nfts WHERE removed_height IS NULL LIMIT 1");
  };
  const bool empty = co_await db::read(db_, held, std::move(work));
  co_return empty;
}

async::Task<std::vector<NFTCoinInfo>> WalletNftStore::get_nft_list(std::optional<uint32_t> wallet_id,
                                                                    std::optional<bytes32> did_id, NftPage page,
                                                                    const Scope* held) {
  // Each optional condition appends its placeholder and its parameter together, which keeps the
  // two in the same order.
  std::string sql = fmt::format("SELECT {} FROM users_nfts WHERE removed_height IS NULL", kRecordColumns);
  SqlParams params;
  if (wallet_id) {
    sql += " AND wallet_id=?";
    params.emplace_back(static_cast<std::int64_t>(*wallet_id));
  }
  if (did_id) {
    sql += " AND did_id=?";
    params.emplace_back(did_id->to_string());
  }
  sql += " LIMIT ? OFFSET ?";
  // LIMIT is bound before OFFSET: start 50 with count 25 skips 50 matching rows and returns up to
  // 25.
  params.emplace_back(page.count);
  params.emplace_back(page.start_index);
  auto work = [sql = std::move(sql), params = std::move(params)](SqliteConnection& c) {
    return records_from_rows(c.fetch_all(sql, params));
  };
  std::vector<NFTCoinInfo> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// The NFT chain follower asks this through has_nft_row. A coin already marked removed counts as
// absent.
async::Task<bool> WalletNftStore::exists(bytes32 coin_id, const Scope* held) {
  auto work = [params = SqlParams{coin_id.to_string()}](SqliteConnection& c) {
    return c.fetch_one("SELECT 1 FROM users_nfts WHERE removed_height IS NULL AND nft_coin_id=? LIMIT 1", params)
        .has_value();
  };
  const bool found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

async::Task<std::optional<NFTCoinInfo>> WalletNftStore::get_nft_by_coin_id(bytes32 coin_id, const Scope* held) {
  auto work = [params = SqlParams{coin_id.to_string()}](SqliteConnection& c) {
    // nft_coin_id is indexed but not unique in this table, so two rows are requested: enough to
    // detect a duplicate without reading more.
    return c.fetch_all(
        fmt::format("SELECT {} FROM users_nfts WHERE removed_height IS NULL AND nft_coin_id=? LIMIT 2",
                    kRecordColumns),
        params);
  };
  const std::vector<SqlRow> rows = co_await db::read(db_, held, std::move(work));
  if (rows.size() > 1) throw ValueError("Can only return one NFT, but found > 1 from given coin ids");
  if (rows.empty()) co_return std::nullopt;
  co_return record_from_row(rows.front());
}

// The NFT id is the primary key, so at most one row can match, and the wallet id only decides
// whether that row counts.
async::Task<std::optional<NFTCoinInfo>> WalletNftStore::get_nft_by_id(bytes32 nft_id,
                                                                     std::optional<uint32_t> wallet_id,
                                                                     const Scope* held) {
  std::string sql = fmt::format("SELECT {} FROM users_nfts WHERE removed_height IS NULL AND nft_id=?", kRecordColumns);
  SqlParams params{nft_id.to_string()};
  // Wallet id 0 means no filter, the same as none.
  if (wallet_id && *wallet_id != 0) {
    sql += " AND wallet_id=?";
    params.emplace_back(static_cast<std::int64_t>(*wallet_id));
  }
  auto work = [sql = std::move(sql), params = std::move(params)](SqliteConnection& c) -> std::optional<NFTCoinInfo> {
    const std::optional<SqlRow> row = c.fetch_one(sql, params);
    if (!row) return std::nullopt;
    return record_from_row(*row);
  };
  std::optional<NFTCoinInfo> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// Undoes saves and removals made above the height; rows at the height itself stay. The result is
// true when a row was restored or revived, and false when rows were only dropped.
async::Task<bool> WalletNftStore::rollback_to_block(std::int64_t height, Writer* held) {
  auto work = [height](SqliteConnection& c) {
    std::int64_t restored = 0;
    // NFTs whose current row was saved above the height: the latest row a
    // save above the height replaced comes back (live again when it was
    // removed above the height); with none, the NFT was first seen above it.
    const std::vector<SqlRow> moved =
        c.fetch_all("SELECT nft_id FROM users_nfts WHERE latest_height > ?", SqlParams{height});
    for (const SqlRow& row : moved) {
      const SqlParams key{row[0], height};
      // Takes the newest earlier coin that already existed at the height. With coins saved at 100,
      // 120 and 140, a rollback to 130 finds the rows of 100 and 120 and picks 120.
      const std::optional<SqlRow> previous = c.fetch_one(
          "SELECT nft_coin_id FROM users_nfts_replaced WHERE nft_id=? AND latest_height <= ? "
          "ORDER BY latest_height DESC LIMIT 1",
          key);
      if (!previous) continue;
      // Replaces the too-new row through the nft_id key. The restored row's latest_height is
      // within the limit, so the delete below spares it.
      c.execute(fmt::format("INSERT OR REPLACE INTO users_nfts ({0}) SELECT {0} FROM users_nfts_replaced "
                            "WHERE nft_coin_id=?",
                            kRowColumns),
                SqlParams{(*previous)[0]});
      ++restored;
    }
    // Runs after the loop, which needs these rows to know which NFTs to restore. What is left
    // above the height has no earlier coin to return to.
    c.execute("DELETE FROM users_nfts WHERE latest_height > ?", SqlParams{height});
    // Drops history that the rollback undid. In the example above, the row of 120, replaced at
    // 140, goes because it is current again, while the row of 100, replaced at 120, stays.
    c.execute("DELETE FROM users_nfts_replaced WHERE replaced_height > ? OR latest_height > ?",
              SqlParams{height, height});
    // Comes after the restore because a copied row can carry a removal height of its own, which
    // must also be cleared when it lies above the rollback height.
    c.execute("UPDATE users_nfts SET removed_height=NULL WHERE removed_height > ?", SqlParams{height});
    // An NFT both restored and revived is counted twice, which does no harm because only a total
    // above zero matters.
    restored += c.changes();
    return restored > 0;
  };
  const bool restored = co_await db::write(db_, held, std::move(work));
  co_return restored;
}

}  // namespace morv::wallet
