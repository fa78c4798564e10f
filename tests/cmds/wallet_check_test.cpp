// `morv wallet check` on hand-made wallet databases, and its range printer
// and gap check.

#include <gtest/gtest.h>

#include "cmds/morv_runner.hpp"
#include "morv/cmds/wallet_check.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::cmds::testing {
namespace {

namespace fs = std::filesystem;
using morv::testing::read_file;
using Lines = std::vector<std::string>;

// Calls the helpers directly, without a database, so a failure here points at the range or gap
// logic and not at how the command reads its tables.
TEST(WalletCheckRanges, CompactRangesAndGaps) {
  // The input is unsorted and holds 3 twice. The printer sorts and drops repeats, giving 1 2 3 5 8
  // 9, and joins even a run of two, so 8 and 9 become "8 to 9".
  EXPECT_EQ(print_compact_ranges({9, 1, 2, 3, 5, 8, 3}), "[1 to 3, 5, 8 to 9]");
  EXPECT_EQ(print_compact_ranges({}), "[]");
  struct Case {
    std::vector<std::int64_t> values;
    std::int64_t start, end;
    Lines expected;
  };
  // Missing values come in square brackets and may be joined into ranges, while duplicates and
  // unexpected values come in braces, one by one. With 1, 2, 9, 12 checked against 1 to 4, the
  // values 3 and 4 are missing, and 9 and 12 lie above the end.
  const std::vector<Case> cases = {
      {{0, 1, 3, 3}, 0, 4, {"Missing Xs: [2, 4]", "Duplicate Xs: {3}"}},
      {{0, 1, 2}, 0, 2, {}},
      {{5}, 5, 5, {}},
      {{7}, 5, 5, {}},  // one value where start equals end: nothing to say
      {{1, 2, 9, 12}, 1, 4, {"Missing Xs: [3 to 4]", "Unexpected Xs: {9, 12}"}},
      {{}, 0, 2, {"Missing Xs: [0 to 2]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(check_for_gaps(c.values, c.start, c.end, "Xs"), c.expected);
  // A start above the end is a caller's mistake and throws, unlike an empty list of values, which
  // is reported as one missing range.
  EXPECT_THROW(check_for_gaps({1}, 3, 2, "Xs"), std::invalid_argument);
  // A number without a known type still yields a printable name with the number in it, so messages
  // about bad rows can show what was stored.
  EXPECT_EQ(wallet_type_name(6), "TUXA (6)");
  EXPECT_EQ(wallet_type_name(1), "INVALID_WALLET_TYPE (1)");
}

// The tests fill this by position and all five fields are plain integers, so a changed field order
// would still compile and silently swap columns. The order is index, type, wallet, used, hardened.
struct Derivation {
  std::int64_t index, wallet_type, wallet_id, used, hardened;
};

// A wallet database as the wallet writes its two tables.
void make_wallet_db(const fs::path& file, const std::vector<std::pair<std::int64_t, std::int64_t>>& wallets,
                    const std::vector<Derivation>& derivations) {
  SqliteConnection conn(file.string());
  // The verbose test below reads these column names and types back, so changing the schema means
  // changing its expected text as well.
  conn.execute_script(
      "CREATE TABLE users_wallets(id INTEGER PRIMARY KEY AUTOINCREMENT, name text, wallet_type int, data text);"
      "CREATE TABLE derivation_paths(derivation_index int, pubkey text, puzzle_hash text PRIMARY KEY, "
      "wallet_type int, wallet_id int, used tinyint, hardened tinyint);");
  // Each pair is id and type. The id is inserted explicitly instead of being left to
  // AUTOINCREMENT, which lets a case leave holes such as 1, 3, 4, 5. Names follow from the id, so
  // wallet 1 is "w1".
  for (const auto& [id, type] : wallets)
    conn.execute("INSERT INTO users_wallets VALUES(?, ?, ?, ?)", {id, std::string("w") + std::to_string(id), type, std::string("")});
  // The puzzle hash is the primary key, so each row gets its own "ph0", "ph1" and so on. Without
  // the counter a case could not insert the same derivation index twice.
  int n = 0;
  for (const Derivation& d : derivations)
    conn.execute("INSERT INTO derivation_paths VALUES(?, ?, ?, ?, ?, ?, ?)",
                 {d.index, std::string("pk"), "ph" + std::to_string(n++), d.wallet_type, d.wallet_id, d.used, d.hardened});
}

// Builds indexes 0 to count - 1, all used and unhardened, so the run by itself has neither a gap
// nor a used address behind an unused one. A count of 0 gives no rows.
std::vector<Derivation> used_run(std::int64_t wallet_id, std::int64_t count, std::int64_t type = 0) {
  std::vector<Derivation> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back({i, type, wallet_id, 1, 0});
  return out;
}

TEST(WalletCheck, ReportsWarningsAndErrorsOfHandMadeDatabases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> wallets;
    std::vector<Derivation> derivations;
    Lines warnings;
    Lines errors;
  };
  // Unhardened indexes are 0, 1, 3, 3, so 2 is missing and 3 is doubled. Index 1 is unused while 3
  // is used, which breaks the order of use. The hardened rows are 0 and 2, so 1 is missing there,
  // and that set is judged separately.
  std::vector<Derivation> gappy = {{0, 0, 1, 1, 0}, {1, 0, 1, 0, 0}, {3, 0, 1, 1, 0}, {3, 0, 1, 1, 0},
                                   {0, 0, 1, 1, 1}, {2, 0, 1, 0, 1}};
  // Indexes 0 to 2 are in order until the extra rows arrive. The type 99 row repeats index 0 and
  // is unused, so the used index 1 now follows an unused one. The last row has 2 in its used
  // column.
  std::vector<Derivation> mixed = used_run(1, 3);
  mixed.push_back({0, 99, 1, 0, 0});
  mixed.push_back({0, 6, 1, 0, 1});
  mixed.push_back({1, 6, 1, 0, 1});
  mixed.push_back({0, 0, 7, 0, 0});
  mixed.push_back({3, 0, 1, 2, 0});
  // Messages are listed in the order the command must print them. In "wallets", ids 3 and 5 are
  // reported for having no derivations but id 4, of type 9, is not, so whether rows are required
  // depends on the wallet's type.
  const std::vector<Case> cases = {
      {"clean", {{1, 0}}, used_run(1, 10), {}, {}},
      {"wallets",
       {{1, 6}, {3, 0}, {4, 9}, {5, 42}},
       used_run(1, 2, 6),
       {"We expect wallet 1 to have type STANDARD_WALLET (0), but it has TUXA (6)", "Missing Wallet IDs: [2]",
        "Invalid Wallet Types found in table users_wallets: {42}"},
       {"Wallet IDs with no derivations that require them: [3, 5]"}},
      {"no wallets", {}, {}, {"There is no wallet with ID 1 in table users_wallets",
                              "Error fetching max wallet ID from table users_wallets. No wallets ?!?"}, {}},
      {"derivation gaps",
       {{1, 0}},
       gappy,
       {},
       {"Missing DerivationPath indexes for unhardened wallet_id=1: [2]",
        "Duplicate DerivationPath indexes for unhardened wallet_id=1: {3}",
        "Missing DerivationPath indexes for   hardened wallet_id=1: [1]",
        "Wallet 1: Used address after unused address at derivation index 3"}},
      {"unexpected entries",
       {{1, 0}},
       mixed,
       {},
       {"Invalid wallet_types in derivation_paths table: [99]",
        "Wallet IDs found in derivation_paths table, but not in users_wallets table: [7]",
        "unhardened Wallet ID 1 uses type INVALID_WALLET_TYPE (99) in derivation_paths, but type STANDARD_WALLET (0) "
        "in wallet table at these derivation indices: [0]",
        "  hardened Wallet ID 1 uses type TUXA (6) in derivation_paths, but type STANDARD_WALLET (0) in wallet table "
        "at these derivation indices: [0, 1]",
        "Duplicate DerivationPath indexes for unhardened wallet_id=1: {0}",
        "Wallet 1: Bad values in 'used' column: {2}", "Wallet 1: Used address after unused address at derivation index 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MorvRoot r;
    const fs::path file = r.dir() / "wallet.sqlite";
    make_wallet_db(file, c.wallets, c.derivations);
    const std::string before = read_file(file);
    const MorvRun run = r.morv({"wallet", "check", "--db-path", file.string()});
    // The whole output is rebuilt and compared, so an extra, absent or reordered line fails the
    // case. The two headings differ: the warning one has a space before its closing dashes and the
    // error one has none.
    std::string expected = "Reading " + file.string() + "\n";
    if (!c.warnings.empty()) expected += "    ---- Warnings Found for wallet.sqlite ----\n";
    for (const std::string& w : c.warnings) expected += w + "\n";
    if (!c.errors.empty()) expected += "    ---- Errors Found for wallet.sqlite----\n";
    for (const std::string& e : c.errors) expected += e + "\n";
    EXPECT_EQ(run.out, expected) << run.err;
    // Warnings alone leave the status at 0, as in "no wallets". A single error makes it 2.
    EXPECT_EQ(run.status, c.errors.empty() ? 0 : 2);
    // Read only: not a byte of the file changed.
    EXPECT_EQ(read_file(file), before);
  }
}

TEST(WalletCheck, ScansTheRootsWalletDatabasesAndIsVerboseOnRequest) {
  MorvRoot r;
  const fs::path dir = r.root() / "wallet" / "db";
  fs::create_directories(dir);
  // The first database is in order. The second has a wallet 2 of type 6 without derivation rows,
  // which is an error, so the scan covers both outcomes in one run.
  make_wallet_db(dir / "blockchain_wallet_v2_mainnet_1.sqlite", {{1, 0}}, used_run(1, 3));
  make_wallet_db(dir / "blockchain_wallet_v2_mainnet_2.sqlite", {{1, 0}, {2, 6}}, used_run(1, 2));
  // This one has no wallets and would print warnings if it were read. The exact comparison below
  // therefore shows that a scan passes over a file with another kind of name.
  make_wallet_db(dir / "other.sqlite", {}, {});
  const MorvRun scan = r.morv({"wallet", "check"});
  // One database with errors is enough to make the whole scan end with 2, although the other one
  // had nothing to report.
  EXPECT_EQ(scan.status, 2);
  EXPECT_EQ(scan.out, "Reading " + (dir / "blockchain_wallet_v2_mainnet_1.sqlite").string() + "\nReading " +
                          (dir / "blockchain_wallet_v2_mainnet_2.sqlite").string() +
                          "\n    ---- Errors Found for blockchain_wallet_v2_mainnet_2.sqlite----\n"
                          "Wallet IDs with no derivations that require them: [2]\n");

  // Naming one file limits the run to it, so the faulty neighbour in the same directory no longer
  // affects the status.
  const MorvRun verbose =
      r.morv({"wallet", "check", "-v", "--db-path", (dir / "blockchain_wallet_v2_mainnet_1.sqlite").string()});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_NE(verbose.out.find("\nWallet DB Tables:\nusers_wallets,\n"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("\nWallet Schema:\n(0, 'id', 'INTEGER', 0, NULL, 1),\n"), std::string::npos);
  EXPECT_NE(verbose.out.find("\nDerivationPath Schema:\n(0, 'derivation_index', 'INT', 0, NULL, 0),\n"),
            std::string::npos);
  // used_run(1, 3) wrote indexes 0, 1 and 2, hence min 0, max 2 and count 3.
  EXPECT_NE(verbose.out.find("Min, Max, Count of derivations for each wallet:\n"
                             "Wallet ID  1 derivation index min: 0 max: 2 count: 3\n"),
            std::string::npos);
  EXPECT_NE(verbose.out.find("\nWallets:\nWallet(id=1, name='w1', wallet_type=STANDARD_WALLET (0), data='')\n"),
            std::string::npos);
}

}  // namespace
}  // namespace morv::cmds::testing
