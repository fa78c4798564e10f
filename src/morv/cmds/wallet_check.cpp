/*
 * Checks the structure of wallet databases and prints what it finds. For each file, a coroutine
 * run to its end on a private event loop copies the needed rows into memory and closes the
 * database; the checks then work on that copy alone. Findings are collected as text in two lists:
 * warnings about the wallet table and errors about the derivation records. Just the errors affect
 * the exit status. The gap and range helpers are shared by the wallet ID check and the derivation
 * index check.
 */
#include "morv/cmds/wallet_check.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/db/db_wrapper.hpp"
#include "morv/util/collections.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;

namespace {

// A row of `users_wallets`.
struct Wallet {
  std::int64_t id = 0;
  std::string name;
  // Kept as the raw integer, not the enum, so that a value outside the known types can be loaded
  // and reported.
  std::int64_t wallet_type = 0;
  std::string data;
};

// A row of `derivation_paths`.
struct DerivationPath {
  std::int64_t derivation_index = 0;
  std::string pubkey;
  std::string puzzle_hash;
  std::int64_t wallet_type = 0;
  std::int64_t wallet_id = 0;
  // Expected to be 0 or 1; other values are kept as they are so that the check can name them.
  std::int64_t used = 0;
  // Zero means unhardened and any other value hardened; grouping of mismatched records still
  // compares the exact number.
  std::int64_t hardened = 0;
};

// A type is valid exactly when the name table has an entry for it, so a new type needs its name
// there or its wallets are reported as invalid.
bool is_wallet_type(std::int64_t type) {
  for (const auto& [value, name] : wallet::kWalletTypeNames)
    if (static_cast<std::int64_t>(value) == type) return true;
  return false;
}

// Wallets whose coins are found without derivation records of their own.
bool needs_derivations(std::int64_t type) {
  return type != static_cast<std::int64_t>(wallet::WalletType::POOLING_WALLET) &&
         type != static_cast<std::int64_t>(wallet::WalletType::NFT);
}

// The doubled braces are fmt's escape for literal ones: 1 and 3 give "{1, 3}". Callers pass sets,
// so values come out sorted and once each.
template <class Values>
std::string set_text(const Values& values) {
  return fmt::format("{{{}}}", fmt::join(values, ", "));
}
template <class Values>
std::string list_text(const Values& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

// Text for messages and schema dumps. Blobs show just their size, and quotes inside a string are
// not escaped, so the result is not meant to be used as SQL.
std::string value_text(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* s = std::get_if<std::string>(&v)) return "'" + *s + "'";
  return fmt::format("<{} bytes>", std::get<Bytes>(v).size());
}

// Reads a column as plain text whether it was stored as text or as a blob, whose bytes are taken
// over unchanged. NULL becomes empty text, and numbers fall through to their printed form.
std::string text_of(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  if (std::holds_alternative<std::monostate>(v)) return "";
  return value_text(v);
}

// NULL counts as 0, so a missing index, type or flag is checked as if it were zero. Text, blobs
// and floating-point values throw, which ends the reading of this database.
std::int64_t int_of(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (std::holds_alternative<std::monostate>(v)) return 0;
  throw std::runtime_error("expected an integer, found " + value_text(v));
}

std::string rows_text(const std::vector<SqlRow>& rows) {
  std::vector<std::string> lines;
  for (const SqlRow& row : rows) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i < row.size(); ++i) values.push_back(value_text(row[i]));
    lines.push_back(fmt::format("({})", fmt::join(values, ", ")));
  }
  return fmt::format("{}", fmt::join(lines, ",\n"));
}

// The journal mode the file is in, so that opening it changes nothing: a
// database in write-ahead-log mode says so in bytes 18 and 19 of its header.
std::string journal_mode_of(const fs::path& file) {
  // The 20 bytes read end exactly with the two that matter. A file that is missing or shorter
  // leaves the stream failed, and the mode falls back to "DELETE".
  std::ifstream in(file, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  return in && header[18] == 2 && header[19] == 2 ? "WAL" : "DELETE";
}

// Everything the checks read, fetched at once.
struct WalletDbContent {
  std::vector<Wallet> wallets;
  std::vector<DerivationPath> derivations;
  // This list and the two schemas below are filled for a verbose run and stay empty otherwise.
  std::vector<std::string> tables;
  std::vector<SqlRow> wallet_schema;
  std::vector<SqlRow> derivation_schema;
};

// The path is taken by value because the coroutine keeps running after suspensions, when a
// referenced argument could be gone.
async::Task<WalletDbContent> read_wallet_db(std::string file, bool verbose) {
  DbOptions options;
  options.reader_count = 1;
  options.synchronous = "FULL";
  // Read from the file before it is opened, since asking for a different mode could convert the
  // database.
  options.journal_mode = journal_mode_of(file);
  std::unique_ptr<DBWrapper2> db = co_await DBWrapper2::create(file, options);
  WalletDbContent content;
  // A handler may not contain co_await, so the error is parked here, the database is closed below,
  // and the error is thrown again afterwards.
  std::exception_ptr failure;
  try {
    // Declared inside the try block so that the reader is gone before the database is closed, on
    // success and on failure alike.
    DBWrapper2::Reader reader = co_await db->reader_no_transaction();
    // Statements are named first: no temporaries inside a co_await expression.
    std::string sql = "SELECT id, name, wallet_type, data FROM users_wallets";
    const std::vector<SqlRow> wallets = co_await reader->execute_fetchall(std::move(sql));
    for (const SqlRow& row : wallets)
      content.wallets.push_back({int_of(row[0]), text_of(row[1]), int_of(row[2]), text_of(row[3])});
    // The column order must match the order of the fields filled below, which are picked by
    // position.
    sql = "SELECT derivation_index, pubkey, puzzle_hash, wallet_type, wallet_id, used, hardened FROM derivation_paths";
    const std::vector<SqlRow> derivations = co_await reader->execute_fetchall(std::move(sql));
    for (const SqlRow& row : derivations)
      content.derivations.push_back({int_of(row[0]), text_of(row[1]), text_of(row[2]), int_of(row[3]), int_of(row[4]),
                                     int_of(row[5]), int_of(row[6])});
    if (verbose) {
      sql = "SELECT name FROM sqlite_master WHERE type='table'";
      const std::vector<SqlRow> tables = co_await reader->execute_fetchall(std::move(sql));
      for (const SqlRow& row : tables) content.tables.push_back(text_of(row[0]));
      sql = "PRAGMA table_info(users_wallets)";
      std::vector<SqlRow> wallet_schema = co_await reader->execute_fetchall(std::move(sql));
      content.wallet_schema = std::move(wallet_schema);
      sql = "PRAGMA table_info(derivation_paths)";
      std::vector<SqlRow> derivation_schema = co_await reader->execute_fetchall(std::move(sql));
      content.derivation_schema = std::move(derivation_schema);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on both paths; returning or rethrowing any earlier would skip the close.
  co_await db->close();
  if (failure) std::rethrow_exception(failure);
  co_return content;
}

// Lets plain code call the coroutine: run() blocks until the work is done, which also makes it
// sound for the completion handler to write to locals by reference.
WalletDbContent read_wallet_db_blocking(const fs::path& file, bool verbose) {
  boost::asio::io_context io{1};
  std::exception_ptr failure;
  std::optional<WalletDbContent> content;
  boost::asio::co_spawn(io, read_wallet_db(file.string(), verbose), [&](std::exception_ptr e, WalletDbContent c) {
    // On failure the handler gets a default-built content beside the exception, so the content is
    // stored just when there is no exception.
    failure = e;
    if (!e) content = std::move(c);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  // With no failure the handler has stored a value, so the optional is filled here.
  return std::move(*content);
}

class WalletDBReader {
 public:
  WalletDBReader(WalletDbContent content, bool verbose, std::ostream& out)
      : c_(std::move(content)), verbose_(verbose), out_(out) {
    // Reads from `c_`, as the parameter has been moved from by now. Should an ID occur twice, the
    // later row's type stays in the map.
    for (const Wallet& w : c_.wallets) wallet_types_[w.id] = w.wallet_type;
    for (const DerivationPath& d : c_.derivations)
      if (std::find(derivation_wallet_ids_.begin(), derivation_wallet_ids_.end(), d.wallet_id) ==
          derivation_wallet_ids_.end())
        derivation_wallet_ids_.push_back(d.wallet_id);
  }

  // Meant for a verbose run: without one the table and schema lists were never read and would
  // print empty.
  void print_overview() {
    out_ << "\nWallet DB Tables:\n" << fmt::format("{}", fmt::join(c_.tables, ",\n")) << "\n";
    out_ << "\nWallet Schema:\n" << rows_text(c_.wallet_schema) << "\n";
    out_ << "\nDerivationPath Schema:\n" << rows_text(c_.derivation_schema) << "\n\n";
    out_ << "Min, Max, Count of derivations for each wallet:\n";
    for (std::int64_t id : derivation_wallet_ids_) {
      // The first matching record seeds both bounds, so these zeros never pass for an index.
      // Indexes 3 and 5 give min 3, max 5, count 2. Hardened and unhardened records are counted
      // together, so indexes 0 to 2 in both kinds give count 6.
      std::int64_t min = 0, max = 0, count = 0;
      for (const DerivationPath& d : c_.derivations) {
        if (d.wallet_id != id) continue;
        min = count == 0 ? d.derivation_index : std::min(min, d.derivation_index);
        max = count == 0 ? d.derivation_index : std::max(max, d.derivation_index);
        ++count;
      }
      out_ << fmt::format("Wallet ID {:>2} derivation index min: {} max: {} count: {}\n", id, min, max, count);
    }
  }

  // Findings here are warnings and do not change the exit status. A verbose run also prints the
  // wallets from here, ahead of the warnings, which the caller prints later.
  std::vector<std::string> check_wallets() {
    std::vector<std::string> warnings;
    constexpr std::int64_t kMainWalletId = 1;
    const auto main = std::find_if(c_.wallets.begin(), c_.wallets.end(),
                                   [](const Wallet& w) { return w.id == kMainWalletId; });
    if (main == c_.wallets.end()) {
      warnings.push_back(fmt::format("There is no wallet with ID {} in table users_wallets", kMainWalletId));
    } else if (main->wallet_type != static_cast<std::int64_t>(wallet::WalletType::STANDARD_WALLET)) {
      warnings.push_back(fmt::format("We expect wallet {} to have type {}, but it has {}", kMainWalletId,
                                     wallet_type_name(0), wallet_type_name(main->wallet_type)));
    }
    if (c_.wallets.empty()) {
      warnings.push_back("Error fetching max wallet ID from table users_wallets. No wallets ?!?");
    } else {
      std::vector<std::int64_t> ids;
      for (const Wallet& w : c_.wallets) ids.push_back(w.id);
      const std::int64_t max_id = *std::max_element(ids.begin(), ids.end());
      // The gap check throws when its start is above its end, so a highest ID below 1 must take
      // the other branch.
      if (max_id >= 1) {
        // IDs 1, 2 and 4 give the range 1 to 4 and "Missing Wallet IDs: [3]". Since the upper
        // bound is the highest ID itself, "Unexpected" can arise here just for IDs below 1.
        for (std::string& w : check_for_gaps(ids, 1, max_id, "Wallet IDs")) warnings.push_back(std::move(w));
      } else {
        warnings.push_back(fmt::format("Unexpected Wallet IDs: {}", set_text(std::set<std::int64_t>(ids.begin(), ids.end()))));
      }
    }
    if (verbose_) {
      std::vector<std::string> rows;
      for (const Wallet& w : c_.wallets)
        rows.push_back(fmt::format("Wallet(id={}, name='{}', wallet_type={}, data='{}')", w.id, w.name,
                                   wallet_type_name(w.wallet_type), w.data));
      out_ << "\nWallets:\n" << fmt::format("{}", fmt::join(rows, ",\n")) << "\n";
    }
    // A set, so a bad type shared by several wallets is named once.
    std::set<std::int64_t> invalid;
    for (const Wallet& w : c_.wallets)
      if (!is_wallet_type(w.wallet_type)) invalid.insert(w.wallet_type);
    if (!invalid.empty())
      warnings.push_back(fmt::format("Invalid Wallet Types found in table users_wallets: {}", set_text(invalid)));
    return warnings;
  }

  // Gathers the errors, whose number becomes the file's result. The order of the steps is the
  // order in which they are printed.
  std::vector<std::string> check_errors() {
    std::vector<std::string> errors;
    // Wallets that need derivation records and have none.
    std::vector<std::int64_t> without;
    for (const Wallet& w : c_.wallets)
      if (needs_derivations(w.wallet_type) &&
          std::find(derivation_wallet_ids_.begin(), derivation_wallet_ids_.end(), w.id) == derivation_wallet_ids_.end())
        without.push_back(w.id);
    if (!without.empty())
      errors.push_back(fmt::format("Wallet IDs with no derivations that require them: {}", list_text(without)));
    append(errors, check_unexpected_derivation_entries());
    append(errors, check_derivations_are_compact());
    append(errors, check_addresses_used_contiguous());
    return errors;
  }

 private:
  static void append(std::vector<std::string>& to, std::vector<std::string> more) {
    for (std::string& s : more) to.push_back(std::move(s));
  }

  // Compares the derivation records with the wallet table in three ways: types that do not exist,
  // wallet IDs that do not exist, and types that differ from the wallet's own.
  std::vector<std::string> check_unexpected_derivation_entries() {
    std::vector<std::string> errors;
    // One entry per record, so a bad type is repeated as often as it occurs.
    std::vector<std::int64_t> invalid_types;
    for (const DerivationPath& d : c_.derivations)
      if (!is_wallet_type(d.wallet_type)) invalid_types.push_back(d.wallet_type);
    if (!invalid_types.empty())
      errors.push_back(fmt::format("Invalid wallet_types in derivation_paths table: {}", list_text(invalid_types)));

    std::vector<std::int64_t> unknown_ids;
    for (std::int64_t id : derivation_wallet_ids_)
      if (!wallet_types_.contains(id)) unknown_ids.push_back(id);
    if (!unknown_ids.empty())
      errors.push_back(fmt::format("Wallet IDs found in derivation_paths table, but not in users_wallets table: {}",
                                   list_text(unknown_ids)));

    // Records whose type is not their wallet's, grouped in order of first
    // appearance.
    struct Group {
      std::int64_t hardened, wallet_id, record_type, wallet_type;
      std::vector<std::int64_t> indexes;
    };
    std::vector<Group> groups;
    for (const DerivationPath& d : c_.derivations) {
      const auto wallet = wallet_types_.find(d.wallet_id);
      // Records of an unknown wallet have no type to compare with and were reported above; those
      // with the matching type are in order.
      if (wallet == wallet_types_.end() || wallet->second == d.wallet_type) continue;
      const auto same = [&](const Group& g) {
        return g.hardened == d.hardened && g.wallet_id == d.wallet_id && g.record_type == d.wallet_type &&
               g.wallet_type == wallet->second;
      };
      // Grouping gives one message per kind of mismatch instead of one per record. A new group
      // goes to the end, and insert returns an iterator that is valid even if the vector had to
      // grow.
      auto it = std::find_if(groups.begin(), groups.end(), same);
      if (it == groups.end()) it = groups.insert(groups.end(), Group{d.hardened, d.wallet_id, d.wallet_type, wallet->second, {}});
      it->indexes.push_back(d.derivation_index);
    }
    // The prefix makes "  hardened" or "unhardened", both ten characters wide, so the messages
    // line up.
    for (const Group& g : groups)
      errors.push_back(fmt::format(
          "{}hardened Wallet ID {} uses type {} in derivation_paths, but type {} in wallet table at these derivation "
          "indices: {}",
          g.hardened != 0 ? "  " : "un", g.wallet_id, wallet_type_name(g.record_type), wallet_type_name(g.wallet_type),
          list_text(g.indexes)));
    return errors;
  }

  // Goes through the wallets of the wallet table, so records with an unknown wallet ID are not
  // looked at here.
  std::vector<std::string> check_derivations_are_compact() {
    std::vector<std::string> errors;
    for (const Wallet& w : c_.wallets) {
      // Hardened and unhardened indexes are two separate sequences, each expected to start at 0;
      // checked together, they would show up as duplicates.
      for (const bool hardened : {false, true}) {
        std::vector<std::int64_t> indexes;
        for (const DerivationPath& d : c_.derivations)
          if (d.wallet_id == w.id && (d.hardened != 0) == hardened) indexes.push_back(d.derivation_index);
        // Having no records of one kind is no error here; wallets that need records and have none
        // of either kind are reported by check_errors.
        if (indexes.empty()) continue;
        std::sort(indexes.begin(), indexes.end());
        // Keeps the end from falling below the start of 0, which the gap check would answer with
        // an exception if the indexes were all negative.
        const std::int64_t end = std::max<std::int64_t>(indexes.back(), 0);
        // Indexes 0, 1 and 4 make the range 0 to 4 and are reported as missing "[2 to 3]".
        append(errors, check_for_gaps(indexes, 0, end,
                                      fmt::format("DerivationPath indexes for {} wallet_id={}",
                                                  hardened ? "  hardened" : "unhardened", w.id)));
      }
    }
    return errors;
  }

  // Expects used addresses to come before unused ones. Walked by rising index, a record with used
  // = 1 after one with used = 0 is an error.
  std::vector<std::string> check_addresses_used_contiguous() {
    std::vector<std::string> errors;
    for (std::int64_t id : derivation_wallet_ids_) {
      // Pointers into `c_.derivations`, valid because that vector is not changed after
      // construction.
      std::vector<const DerivationPath*> records;
      for (const DerivationPath& d : c_.derivations)
        if (d.wallet_id == id) records.push_back(&d);
      // The rows come without a promised order, so they are sorted first; being stable, the sort
      // leaves records with equal indexes in the order they were read.
      std::stable_sort(records.begin(), records.end(), [](const DerivationPath* a, const DerivationPath* b) {
        return a->derivation_index < b->derivation_index;
      });
      std::set<std::int64_t> bad_values;
      std::optional<std::int64_t> used_after_unused;
      bool seen_unused = false;
      for (const DerivationPath* d : records) {
        // Such a value is reported by itself and counts neither as used nor as unused below.
        if (d->used != 0 && d->used != 1) bad_values.insert(d->used);
        if (d->used == 0) seen_unused = true;
        // Keeps the first offender alone: flags 1, 1, 0, 1, 0, 1 at indexes 0 to 5 report index 3
        // and not 5.
        if (d->used == 1 && seen_unused && !used_after_unused) used_after_unused = d->derivation_index;
      }
      if (!bad_values.empty())
        errors.push_back(fmt::format("Wallet {}: Bad values in 'used' column: {}", id, set_text(bad_values)));
      if (used_after_unused)
        errors.push_back(
            fmt::format("Wallet {}: Used address after unused address at derivation index {}", id, *used_after_unused));
    }
    return errors;
  }

  WalletDbContent c_;
  bool verbose_;
  // Held by reference, so the stream must outlive this object.
  std::ostream& out_;
  // From wallet ID to the type given in the wallet table.
  std::map<std::int64_t, std::int64_t> wallet_types_;
  std::vector<std::int64_t> derivation_wallet_ids_;  // in order of first appearance
};

}  // namespace

// Turns values in any order into ascending runs without gaps: 5, 1, 2, 2, 3 become 1 to 3 and 5 to
// 5. Takes its argument by value because it sorts it; no values give no ranges.
std::vector<Range> int_list_to_ranges(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  // Needed for the run test below: a repeated value is not last + 1 and would open a second range.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::vector<Range> ranges;
  for (std::int64_t v : values) {
    if (!ranges.empty() && ranges.back().last + 1 == v)
      ranges.back().last = v;
    else
      ranges.push_back({v, v});
  }
  return ranges;
}

// Runs are joined by "to" and lone values stand alone, so 1, 2, 3, 5 print as "[1 to 3, 5]".
std::string print_compact_ranges(const std::vector<std::int64_t>& values) {
  std::vector<std::string> parts;
  for (const Range& r : int_list_to_ranges(values))
    parts.push_back(r.first == r.last ? std::to_string(r.first) : fmt::format("{} to {}", r.first, r.last));
  return list_text(parts);
}

// Reports up to three messages, for missing, unexpected and duplicate values. With 1, 1, 3, 7 and
// the range 1 to 5 they name "[2, 4 to 5]" as missing, "{7}" as unexpected and "{1}" as duplicate.
// The values need not be sorted.
std::vector<std::string> check_for_gaps(const std::vector<std::int64_t>& values, std::int64_t start,
                                        std::int64_t end, std::string_view plural) {
  if (start > end) throw std::invalid_argument(fmt::format("start {} is above end {}", start, end));
  std::vector<std::string> errors;
  if (start == end && values.size() == 1) return errors;
  const std::set<std::int64_t> present(values.begin(), values.end());
  std::vector<std::int64_t> missing;
  // Visits every number in the range, so time and the size of `missing` follow the span from start
  // to end, not the number of values: one huge index makes this slow.
  for (std::int64_t v = start; v <= end; ++v)
    if (!present.contains(v)) missing.push_back(v);
  if (!missing.empty()) errors.push_back(fmt::format("Missing {}: {}", plural, print_compact_ranges(missing)));
  std::set<std::int64_t> outside;
  for (std::int64_t v : values)
    if (v < start || v > end) outside.insert(v);
  if (!outside.empty()) errors.push_back(fmt::format("Unexpected {}: {}", plural, set_text(outside)));
  // Works on the values as given, since the set above has already dropped repeats.
  const std::set<std::int64_t> duplicates = find_duplicates(values);
  if (!duplicates.empty()) errors.push_back(fmt::format("Duplicate {}: {}", plural, set_text(duplicates)));
  return errors;
}

// Has an answer for unknown types too, because the messages about invalid types are built with it.
std::string wallet_type_name(std::int64_t type) {
  for (const auto& [value, name] : wallet::kWalletTypeNames)
    if (static_cast<std::int64_t>(value) == type) return fmt::format("{} ({})", name, type);
  return fmt::format("INVALID_WALLET_TYPE ({})", type);
}

// Returns the number of error messages, not of faulty records, as one message can cover many.
// Warnings are printed but not counted, and a file with no findings prints nothing more unless
// verbose.
int check_wallet_db(const fs::path& file, bool verbose, std::ostream& out) {
  WalletDBReader reader(read_wallet_db_blocking(file, verbose), verbose, out);
  if (verbose) reader.print_overview();
  const std::vector<std::string> warnings = reader.check_wallets();
  const std::vector<std::string> errors = reader.check_errors();
  const std::string name = file.filename().string();
  if (!warnings.empty()) {
    out << "    ---- Warnings Found for " << name << " ----\n";
    for (const std::string& w : warnings) out << w << "\n";
  }
  if (!errors.empty()) {
    out << "    ---- Errors Found for " << name << "----\n";
    for (const std::string& e : errors) out << e << "\n";
  }
  return static_cast<int>(errors.size());
}

int scan_wallet_dbs(const fs::path& root, const std::optional<fs::path>& db_path, bool verbose, std::ostream& out) {
  std::vector<fs::path> files;
  if (db_path) {
    // A path given by the user skips the name filter below; whether it is a file is tested in the
    // loop.
    files.push_back(*db_path);
  } else {
    const fs::path dir = root / "wallet" / "db";
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty iteration instead of
    // an exception; nothing is scanned then and the status is 0.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      // The ending keeps out SQLite's "-wal" and "-shm" companions, which lie beside a database
      // but are not databases themselves.
      if (entry.is_regular_file() && name.starts_with("blockchain_wallet_") && name.ends_with(".sqlite"))
        files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the output repeatable.
    std::sort(files.begin(), files.end());
  }
  bool errors = false;
  for (const fs::path& file : files) {
    out << "Reading " << file.string() << "\n";
    // Ends the whole scan, so files later in the list are not read. Testing first also keeps a
    // wrong path from being opened as a database.
    if (!fs::is_regular_file(file)) throw CommandRefused(fmt::format("{} is not a file", file.string()));
    // The flag gathers results without stopping, so a damaged file does not hide the state of
    // those after it.
    errors |= check_wallet_db(file, verbose, out) > 0;
  }
  return errors ? 2 : 0;
}

void add_wallet_check_command(CLI::App& wallet_group, const fs::path& root, Console& console,
                              std::function<int()>& action) {
  auto* check = wallet_group.add_subcommand("check", "Check wallet DB integrity");
  check->footer(
      "Looks for structural problems in the per-key wallet databases of this root. A warning, such as missing "
      "wallet IDs (a wallet that was created and later deleted; IDs are never reused), is harmless by itself. "
      "Errors mean a damaged database structure, not wrong chain data or lost coins; for example, missing "
      "derivation path indexes can keep the wallet from noticing its transactions.");
  // The parser writes to these after this function has returned, so they live on the heap, with
  // the callbacks sharing ownership.
  auto db_path = std::make_shared<std::optional<std::string>>();
  auto verbose = std::make_shared<bool>(false);
  check->add_option("--db-path", *db_path, "The path to a wallet DB. Default is to scan all active wallet DBs.");
  check->add_flag("-v,--verbose", *verbose, "Print more information");
  // Parsing just stores the action; the scan starts when the caller invokes it. The root and the
  // console are captured by reference and must still exist then.
  check->callback([&, db_path, verbose] {
    action = [&, db_path, verbose] {
      std::optional<fs::path> path;
      // Without the option the path stays empty, which selects the directory scan.
      if (*db_path) path = fs::path(**db_path);
      return scan_wallet_dbs(root, path, *verbose, console.out);
    };
  });
}

}  // namespace morv::cmds
