#pragma once
// `wallet check`: a read-only look at the per-key wallet databases of a root
// for structural problems (missing or unexpected wallets, gaps in the
// derivation records, records of the wrong type, used addresses after unused
// ones), and the small integer-range printer it reports gaps with.
// Blocking; never writes to a database.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/cmds/console.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// A run of consecutive integers.
struct Range {
  std::int64_t first;
  std::int64_t last;
};

// Sorted, duplicates dropped, consecutive values merged.
std::vector<Range> int_list_to_ranges(std::vector<std::int64_t> values);
// "[1 to 3, 5, 8 to 9]".
std::string print_compact_ranges(const std::vector<std::int64_t>& values);

// The problems of `values` against the range start..end: "Missing {plural}:
// {compact ranges}", "Unexpected {plural}: {set}" (values outside it) and
// "Duplicate {plural}: {set}". Nothing when start equals end and there is
// exactly one value. std::invalid_argument when start is above end.
std::vector<std::string> check_for_gaps(const std::vector<std::int64_t>& values, std::int64_t start,
                                        std::int64_t end, std::string_view plural);

// "STANDARD_WALLET (0)", or "INVALID_WALLET_TYPE (1)" for a number that
// names no wallet type.
std::string wallet_type_name(std::int64_t type);

// Checks one wallet database file and prints its warnings and errors;
// returns the number of errors.
int check_wallet_db(const std::filesystem::path& file, bool verbose, std::ostream& out);

// Checks `db_path`, or every "blockchain_wallet_*.sqlite" file in the
// directory "wallet/db" of `root`, printing "Reading {path}" before each.
// Returns 2 when any file had errors, else 0.
int scan_wallet_dbs(const std::filesystem::path& root, const std::optional<std::filesystem::path>& db_path,
                    bool verbose, std::ostream& out);

// Adds `check` to the `wallet` group.
void add_wallet_check_command(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                              std::function<int()>& action);

}  // namespace morv::cmds
