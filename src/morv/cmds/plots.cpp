/*
 * Turns the `plots` command line into calls of the plotting library. Parsing fills an options
 * object, and the callback of the chosen subcommand only stores a closure in `action`; the work
 * happens when the caller runs that closure. Each closure first calls prepare_plots_command, so
 * the root is checked and logging is set up before any plotting code runs. `root`, `console` and
 * `action` are captured by reference and must outlive both the parse and the run, while option
 * values are held by shared pointers.
 */
#include "morv/cmds/plots.hpp"

#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <yaml-cpp/yaml.h>

#include "morv/plotting/check_plots.hpp"
#include "morv/plotting/create_plots.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/plotting/plot_keys.hpp"
#include "morv/util/log.hpp"
#include "morv/util/log_setup.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
namespace {

// Values the `create` options are bound to; an option left out keeps the initialiser given here,
// which is thus the command's default. The std::optional fields stay empty instead, so the
// plotting code can tell an absent option from one given on the command line.
struct CreateOptions {
  int size = 32;
  bool override_k = false;
  int num = 1;
  std::uint32_t buffer = 3389;
  std::uint32_t num_threads = 2;
  std::uint32_t buckets = 128;
  std::optional<std::uint32_t> alt_fingerprint;
  std::optional<std::string> pool_contract_address;
  std::optional<std::string> farmer_public_key;
  std::optional<std::string> pool_public_key;
  std::string tmp_dir = ".";
  // Empty means that no second temporary directory was given; create() then leaves the parameter
  // untouched.
  std::string tmp2_dir;
  std::string final_dir = ".";
  std::optional<std::string> plotid;
  std::optional<std::string> memo;
  bool nobitfield = false;
  bool exclude_final_dir = false;
  bool connect_to_daemon = false;
};

// Bound to the `check` options. `num` has no default here, unlike in CreateOptions, so check_plots
// receives an empty optional when -n is left out.
struct CheckOptions {
  std::optional<int> num;
  std::optional<std::string> grep_string;
  bool list_duplicates = false;
  bool debug_show_memo = false;
  std::optional<std::uint64_t> challenge_start;
};

const Logger& plots_log() {
  static const Logger log("morv.plotting.create_plots");
  return log;
}

// Every `plots` command first: an initialised root, and the log at INFO on
// standard output so that plotting and checking show their progress.
void prepare_plots_command(const fs::path& root) {
  // Comes before the logging setup, so a root that is missing or is a regular file is refused
  // first.
  if (!fs::is_directory(root))
    throw CommandRefused("Please initialize (or migrate) your config directory with 'morv init'");
  YAML::Node logging(YAML::NodeType::Map);
  logging["log_stdout"] = true;
  logging["log_level"] = "INFO";
  initialize_logging("", logging, root);
}

// Copies the options into plotter parameters and hands over key resolution as a callable, so keys
// are looked up only when create_plots_command asks for them. The callable refers to `root` and
// `o` by reference and must not be kept after this function returns.
int create(const fs::path& root, const CreateOptions& o, Console& console) {
  plotting::Params params;
  params.size = o.size;
  params.num = o.num;
  params.buffer = o.buffer;
  params.num_threads = o.num_threads;
  params.buckets = o.buckets;
  params.tmp_dir = o.tmp_dir;
  // Assigning an empty string would store an empty path as if one had been chosen.
  if (!o.tmp2_dir.empty()) params.tmp2_dir = fs::path(o.tmp2_dir);
  params.final_dir = o.final_dir;
  params.plotid = o.plotid;
  params.memo = o.memo;
  params.nobitfield = o.nobitfield;
  return plotting::create_plots_command(root, params, o.override_k, o.exclude_final_dir, [&] {
    return plotting::resolve_plot_keys(o.farmer_public_key, o.alt_fingerprint, o.pool_public_key,
                                       o.pool_contract_address, root, plots_log(), o.connect_to_daemon);
  }, console.out);
}

}  // namespace

void add_plots_commands(CLI::App& app, const fs::path& root, Console& console, std::function<int()>& action) {
  auto* plots = app.add_subcommand("plots", "Manage your plots");
  // Exactly one subcommand must follow; a bare `plots` is a parse error, so no action is set for
  // it.
  plots->require_subcommand(1);

  auto* create_cmd = plots->add_subcommand("create", "Create plots");
  // CLI11 writes through references into this object while parsing, which happens after this
  // function has returned; a plain local would be gone by then.
  auto c = std::make_shared<CreateOptions>();
  create_cmd->add_option("-k,--size", c->size, "Plot size")->capture_default_str();
  create_cmd->add_flag("--override-k", c->override_k, "Force size smaller than 32");
  create_cmd->add_option("-n,--num", c->num, "Number of plots or challenges")->capture_default_str();
  create_cmd->add_option("-b,--buffer", c->buffer, "Megabytes for sort/plot buffer")->capture_default_str();
  create_cmd->add_option("-r,--num_threads", c->num_threads, "Number of threads to use")->capture_default_str();
  create_cmd->add_option("-u,--buckets", c->buckets, "Number of buckets")->capture_default_str();
  create_cmd->add_option("-a,--alt_fingerprint", c->alt_fingerprint,
                         "Enter the alternative fingerprint of the key you want to use");
  create_cmd->add_option("-c,--pool_contract_address", c->pool_contract_address,
                         "Address of where the pool reward will be sent to. Only used if alt_fingerprint and pool "
                         "public key are None");
  create_cmd->add_option("-f,--farmer_public_key", c->farmer_public_key, "Hex farmer public key");
  create_cmd->add_option("-p,--pool_public_key", c->pool_public_key, "Hex public key of pool");
  create_cmd->add_option("-t,--tmp_dir", c->tmp_dir, "Temporary directory for plotting files")
      ->capture_default_str();
  create_cmd->add_option("-2,--tmp2_dir", c->tmp2_dir, "Second temporary directory for plotting files");
  create_cmd->add_option("-d,--final_dir", c->final_dir, "Final directory for plots (relative or absolute)")
      ->capture_default_str();
  create_cmd->add_option("-i,--plotid", c->plotid, "PlotID in hex for reproducing plots (debugging only)");
  create_cmd->add_option("-m,--memo", c->memo, "Memo in hex for reproducing plots (debugging only)");
  create_cmd->add_flag("-e,--nobitfield", c->nobitfield, "Disable bitfield");
  create_cmd->add_flag("-x,--exclude_final_dir", c->exclude_final_dir,
                       "Skips adding [final dir] to harvester for farming");
  // The empty group name keeps the flag out of the help text; it is still parsed.
  create_cmd->add_flag("-D,--connect_to_daemon", c->connect_to_daemon, "Connects to the daemon for keychain operations")
      ->group("");
  // Both lambdas copy `c`: the outer one keeps the options alive until parsing is over, the inner
  // one until the action has run. With `plots create -k 33 -n 2`, parsing sets size to 33 and num
  // to 2, and the run later reads them through the same object.
  create_cmd->callback([&, c] {
    action = [&, c] {
      prepare_plots_command(root);
      return create(root, *c, console);
    };
  });

  auto* check_cmd = plots->add_subcommand("check", "Checks plots");
  auto k = std::make_shared<CheckOptions>();
  check_cmd->add_option("-n,--num", k->num, "Number of plots or challenges");
  check_cmd->add_option("-g,--grep_string", k->grep_string,
                        "Shows only plots that contain the string in the filename or directory name");
  check_cmd->add_flag("-l,--list_duplicates", k->list_duplicates, "List plots with duplicate IDs");
  check_cmd->add_flag("--debug-show-memo", k->debug_show_memo, "Shows memo to recreate the same exact plot");
  check_cmd->add_option("--challenge-start", k->challenge_start, "Begins at a different [start] for -n [challenges]");
  check_cmd->callback([&, k] {
    action = [&, k] {
      prepare_plots_command(root);
      plotting::check_plots(root, k->num, k->challenge_start, k->grep_string, k->list_duplicates,
                            k->debug_show_memo);
      return 0;
    };
  });

  auto* add_cmd = plots->add_subcommand("add", "Adds a directory of plots");
  auto add_dir = std::make_shared<std::string>(".");
  add_cmd->add_option("-d,--final_dir", *add_dir, "Final directory for plots (relative or absolute)")
      ->capture_default_str();
  add_cmd->callback([&, add_dir] {
    action = [&, add_dir] {
      prepare_plots_command(root);
      // A ValueError is shown as a plain message and the status stays 0; other exceptions leave
      // the action.
      try {
        // A relative directory is resolved against the working directory at the moment the action
        // runs: on POSIX, `-d plots` run in /data gives /data/plots. The message below repeats the
        // path as typed.
        plotting::add_plot_directory(root, fs::absolute(*add_dir).string());
        console.out << "Successfully added: " << *add_dir << "\n";
      } catch (const ValueError& e) {
        console.out << e.what() << "\n";
      }
      return 0;
    };
  });

  auto* remove_cmd = plots->add_subcommand("remove", "Removes a directory of plots from config.yaml");
  auto remove_dir = std::make_shared<std::string>(".");
  remove_cmd->add_option("-d,--final_dir", *remove_dir, "Final directory for plots (relative or absolute)")
      ->capture_default_str();
  remove_cmd->callback([&, remove_dir] {
    action = [&, remove_dir] {
      prepare_plots_command(root);
      plotting::remove_plot_directory(root, *remove_dir);
      return 0;
    };
  });

  // There are no options to keep alive, so the closures hold references only.
  plots->add_subcommand("show", "Shows the directory of current plots")->callback([&] {
    action = [&] {
      prepare_plots_command(root);
      console.out << "Directories where plots are being searched for:\n"
                  << "Note that subdirectories must be added manually\n"
                  << "Add with 'morv plots add -d [dir]' and remove with 'morv plots remove -d [dir]' Scan and "
                     "check plots with 'morv plots check'\n\n";
      for (const std::string& dir : plotting::get_plot_directories(root)) console.out << dir << "\n";
      return 0;
    };
  });
}

}  // namespace morv::cmds
