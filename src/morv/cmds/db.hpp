#pragma once
// `morv db`: offline maintenance of the chain database, run while the node
// is stopped. `upgrade` converts a version-1 file into the version-2 layout,
// `validate` walks a version-2 file's main chain from the peak down to the
// genesis block, `backup` writes a copy (docs/chain-database.md).
//
// Every command prints a refusal as "FAILED: {text}" and ends with status 1;
// status 0 means the work was done.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "morv/cmds/console.hpp"
#include "morv/util/sized_bytes.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Adds the `db` group. `root` is read when a command runs (after parsing).
void add_db_commands(CLI::App& app, const std::filesystem::path& root, Console& console,
                     std::function<int()>& action);

// A refusal of a db operation: the input was not what the operation needs.
// Printed as it is, nothing is written.
class DbRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes free for the output file in `directory`.
using FreeSpaceProbe = std::function<std::uintmax_t(const std::filesystem::path& directory)>;

struct DbUpgradeOptions {
  std::optional<std::filesystem::path> input;
  std::optional<std::filesystem::path> output;
  bool no_update_config = false;
  bool force = false;
  // The file system's free space when empty.
  FreeSpaceProbe free_space;
};

// `db upgrade`: resolves the paths from the root's configuration, checks the
// free space, converts and updates the configuration; prints every step.
// Returns the exit status. Throws DbRefused for a missing input file.
int db_upgrade(const std::filesystem::path& root, const DbUpgradeOptions& options, std::ostream& out);

// The conversion itself. Throws DbRefused when the files are not fit for
// it, anything else when it fails midway (the output is then left as it is).
void convert_v1_to_v2(const std::filesystem::path& in_path, const std::filesystem::path& out_path,
                      std::ostream& out);

// Walks the main chain of a version-2 file; throws DbRefused with the first
// inconsistency. `genesis_challenge` is the previous hash the genesis block
// must carry.
void validate_v2(const std::filesystem::path& in_path, bool validate_blocks, const bytes32& genesis_challenge,
                 std::ostream& out);

// Writes a copy of `source` to `backup`: VACUUM INTO, or with `no_indexes`
// the tables and their rows only. Throws DbRefused.
void backup_db(const std::filesystem::path& source, const std::filesystem::path& backup, bool no_indexes,
               std::ostream& out);

}  // namespace morv::cmds
