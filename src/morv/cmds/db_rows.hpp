#pragma once
// Reading tables of any size a piece at a time through one connection
// (internal to the db commands): rows in descending height order, a window
// of heights per query, or in rowid order, a page per query. Each query is
// a range of an index, so the whole walk costs one pass.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/util/sqlite.hpp"

namespace morv::cmds {

// `sql` takes the bounds "height <= ? AND height > ?" (in that order, first)
// and orders by height descending. Rows from `top` down to height 0.
class HeightWindowRows {
 public:
  HeightWindowRows(SqliteConnection& conn, std::string sql, std::int64_t top, std::int64_t window = 500)
      : conn_(conn), sql_(std::move(sql)), high_(top), window_(window) {}

  // The next row, or null after the last; valid until the next call.
  const SqlRow* next() {
    while (at_ == rows_.size()) {
      if (high_ < 0) return nullptr;
      const std::int64_t low = high_ - window_;
      rows_ = conn_.fetch_all(sql_, {high_, low});
      at_ = 0;
      high_ = low;
    }
    return &rows_[at_++];
  }

 private:
  SqliteConnection& conn_;
  std::string sql_;
  std::int64_t high_;
  std::int64_t window_;
  std::vector<SqlRow> rows_;
  std::size_t at_ = 0;
};

// `sql` selects the rowid first, takes "rowid > ?" as its first parameter,
// then `params`, and ends with "ORDER BY rowid LIMIT ?".
class RowidRows {
 public:
  RowidRows(SqliteConnection& conn, std::string sql, SqlParams params = {}, std::int64_t page = 2000)
      : conn_(conn), sql_(std::move(sql)), params_(std::move(params)), page_(page) {}

  const SqlRow* next() {
    if (at_ == rows_.size()) {
      if (done_) return nullptr;
      SqlParams p{last_};
      p.insert(p.end(), params_.begin(), params_.end());
      p.emplace_back(page_);
      rows_ = conn_.fetch_all(sql_, p);
      at_ = 0;
      done_ = static_cast<std::int64_t>(rows_.size()) < page_;
      if (rows_.empty()) return nullptr;
      last_ = rows_.back().get_int(0);
    }
    return &rows_[at_++];
  }

 private:
  SqliteConnection& conn_;
  std::string sql_;
  SqlParams params_;
  std::int64_t page_;
  std::int64_t last_ = INT64_MIN;
  bool done_ = false;
  std::vector<SqlRow> rows_;
  std::size_t at_ = 0;
};

// `text` with every `from` replaced by `to`.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Whether the file holds a table of that name.
inline bool has_table(SqliteConnection& conn, const std::string& name) {
  return conn.fetch_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {name}).has_value();
}

// An SQLite URI for `path` (characters with a meaning in URIs escaped) with
// the query `query`, e.g. "mode=ro".
std::string sqlite_file_uri(const std::string& path, const std::string& query);

}  // namespace morv::cmds
