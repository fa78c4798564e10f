// The `db` command group: options, the paths taken from the configuration,
// and how a refusal ends a command.

#include <memory>

#include <CLI/CLI.hpp>

#include "morv/cmds/db.hpp"
#include "morv/cmds/db_rows.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log.hpp"
#include "morv/util/paths.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
namespace {

// The configured chain database: `full_node.database_path` with
// "CHALLENGE" replaced by the selected network, as text (relative to the
// root when not absolute).
std::string configured_db_path(const YAML::Node& section) {
  // The placeholder is filled in each time the path is read, so one configured pattern serves
  // whichever network is selected: "db/blockchain_v2_CHALLENGE.sqlite" with "mainnet" gives
  // "db/blockchain_v2_mainnet.sqlite". A pattern without the placeholder comes back unchanged.
  return replace_all(config_require<std::string>(section, "database_path"), "CHALLENGE",
                     config_require<std::string>(section, "selected_network"));
}

// The genesis block's previous hash on the selected network (its constant
// overrides applied).
bytes32 network_genesis_challenge(const YAML::Node& section) {
  static const Logger log("morv.cmds.db");
  const std::string network = config_require<std::string>(section, "selected_network");
  YAML::Node overrides = section["network_overrides"]["constants"][network];
  // An entry that holds null is swapped for an empty map, so replace_str_to_bytes is handed a map
  // with nothing to override.
  if (!overrides || overrides.IsNull()) overrides = YAML::Node(YAML::NodeType::Map);
  return default_constants().replace_str_to_bytes(overrides, log).GENESIS_CHALLENGE;
}

// Runs a db command; a refusal prints "FAILED: {text}" and ends with 1.
int run_db_command(Console& console, const std::function<int()>& body) {
  // Only DbRefused is turned into a status here; any other exception passes through to the caller
  // of the action. A nonzero status returned by the body is passed on without the "FAILED" line,
  // as when db_upgrade has already printed its own explanation.
  try {
    const int status = body();
    console.out.flush();
    return status;
  } catch (const DbRefused& e) {
    console.out << "FAILED: " << e.what() << "\n";
    console.out.flush();
    return 1;
  }
}

}  // namespace

// Parsing only stores a closure in `action`; the work happens when the caller runs it later. The
// option values sit in shared pointers because this function has returned by the time the parser
// fills them in. `root`, `console` and `action` are captured by reference and must outlive both
// parsing and the run.
void add_db_commands(CLI::App& app, const fs::path& root, Console& console, std::function<int()>& action) {
  auto* db = app.add_subcommand("db", "Manage the blockchain database");
  db->require_subcommand(1);

  auto* upgrade = db->add_subcommand("upgrade", "Upgrade a v1 database to v2");
  auto upgrade_options = std::make_shared<DbUpgradeOptions>();
  auto input = std::make_shared<std::optional<std::string>>();
  auto output = std::make_shared<std::optional<std::string>>();
  upgrade->add_option("--input", *input, "Path to the v1 database to read");
  upgrade->add_option("--output", *output, "Path to write the v2 database to");
  upgrade->add_flag("--no-update-config", upgrade_options->no_update_config,
                    "Leave the configured database path unchanged (it is always left unchanged when --input or "
                    "--output is given)");
  upgrade->add_flag("--force", upgrade_options->force, "Convert despite the free-space warning");
  upgrade->callback([&, upgrade_options, input, output] {
    action = [&, upgrade_options, input, output] {
      return run_db_command(console, [&] {
        // Works on a copy, so the parsed options stay as they were. A path that was not given
        // stays empty, which is how db_upgrade knows to take it from the configuration, and the
        // unset probe selects the real free space.
        DbUpgradeOptions options = *upgrade_options;
        if (*input) options.input = fs::path(**input);
        if (*output) options.output = fs::path(**output);
        return db_upgrade(root, options, console.out);
      });
    };
  });

  auto* validate = db->add_subcommand("validate", "Validate the (v2) blockchain database");
  auto validate_db = std::make_shared<std::optional<std::string>>();
  auto validate_blocks = std::make_shared<bool>(false);
  validate->add_option("--db", *validate_db, "The database file to validate (default: the configured one)");
  validate->add_flag("--validate-blocks", *validate_blocks,
                     "Also decode every block and block record and check that they agree");
  validate->callback([&, validate_db, validate_blocks] {
    action = [&, validate_db, validate_blocks] {
      return run_db_command(console, [&] {
        // The configuration is needed even with --db, because the genesis challenge comes from the
        // selected network. A relative --db path is used as given, against the working directory,
        // while the configured path is resolved against the root.
        const YAML::Node section = load_config(root, kConfigFileName, std::string_view("full_node"));
        const fs::path path = *validate_db ? fs::path(**validate_db) : path_from_root(root, configured_db_path(section));
        validate_v2(path, *validate_blocks, network_genesis_challenge(section), console.out);
        // Reached only when validate_v2 returns, since it reports each inconsistency by throwing.
        console.out << "\n\nDATABASE IS VALID: " << path.string() << "\n";
        return 0;
      });
    };
  });

  auto* backup = db->add_subcommand("backup", "Backup the blockchain database using VACUUM INTO command");
  auto backup_file = std::make_shared<std::optional<std::string>>();
  auto no_indexes = std::make_shared<bool>(false);
  backup->add_option("--backup_file", *backup_file, "The backup file (default: beside the database)");
  backup->add_flag("--no_indexes", *no_indexes, "Create the backup without indexes");
  backup->callback([&, backup_file, no_indexes] {
    action = [&, backup_file, no_indexes] {
      return run_db_command(console, [&] {
        // The source is always the configured database; only the destination can be chosen.
        const YAML::Node section = load_config(root, kConfigFileName, std::string_view("full_node"));
        const fs::path db_path = path_from_root(root, configured_db_path(section));
        fs::path backup_path;
        if (*backup_file) {
          backup_path = fs::path(**backup_file);
        } else {
          std::string name = db_path.filename().string();
          // Only the file name is searched, so a directory called "blockchain_x" is left alone.
          // For example "blockchain_v2_mainnet.sqlite" becomes
          // "vacuumed_blockchain_v2_mainnet.sqlite" in the same directory.
          if (const std::size_t at = name.find("blockchain_"); at != std::string::npos)
            name.insert(at, "vacuumed_");
          backup_path = db_path.parent_path() / name;
        }
        backup_db(db_path, backup_path, *no_indexes, console.out);
        console.out << "\n\nDatabase backup finished : " << backup_path.string() << "\n\n";
        return 0;
      });
    };
  });
}

}  // namespace morv::cmds
