/*
 * Builds the command tree of the program, parses the arguments against it and runs the chosen
 * command. Parsing and running are separate steps: the parser callbacks registered here only store
 * a closure in the shared `action`, and run_morv calls it once the parse has succeeded, the root
 * paths are settled and prepare_root has let the run go on. The closures reach the paths by
 * reference to the one RootContext, so they see the final values and not the defaults of
 * registration time. Option values sit in shared_ptr holders copied into the closures, because the
 * registering functions have returned before the parser writes to them.
 */
#include "morv/cmds/cli.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/beta.hpp"
#include "morv/cmds/completion.hpp"
#include "morv/cmds/configure.hpp"
#include "morv/cmds/context.hpp"
#include "morv/cmds/data_cmds.hpp"
#include "morv/cmds/db.hpp"
#include "morv/cmds/farm.hpp"
#include "morv/cmds/init.hpp"
#include "morv/cmds/keys.hpp"
#include "morv/cmds/option_aliases.hpp"
#include "morv/cmds/passphrase_cmds.hpp"
#include "morv/cmds/peer.hpp"
#include "morv/cmds/plotnft_cmds.hpp"
#include "morv/cmds/plots.hpp"
#include "morv/cmds/rpc_cmds.hpp"
#include "morv/cmds/show.hpp"
#include "morv/cmds/sim.hpp"
#include "morv/cmds/start_stop.hpp"
#include "morv/cmds/wallet_check.hpp"
#include "morv/cmds/wallet_cmds.hpp"
#include "morv/cmds/wallet_group.hpp"
#include "morv/daemon/server/daemon_server.hpp"
#include "morv/daemon/server/service_groups.hpp"
#include "morv/plotters/plotters.hpp"
#include "morv/ssl/ssl_permissions.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/keychain/passphrase_prompt.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/version.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;

// Follows the link Linux keeps for the running executable, so the result does not depend on
// argv[0], PATH or the working directory. `start` hands it to async_start.
fs::path this_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot find the running program");
  return self;
}

namespace {

// The options of the root command, read by every command.
using RootContext = CommandContext;

// Catches nothing: what load_config throws ends in run_morv, which prints it and returns 1.
YAML::Node load_root_config(const fs::path& root) { return load_config(root, kConfigFileName); }

// Steps every command takes first: the keys root, a passphrase from a file,
// the TLS file permission check. Returns an exit status to end with, or
// nothing to go on.
std::optional<int> prepare_root(const RootContext& ctx, Console& console) {
  // Comes before the first Keychain below is built, so that the passphrase check works on the
  // keyring root the user chose.
  keychain::Keychain::set_keys_root_path(ctx.keys_root_path);
  if (ctx.passphrase_file) {
    try {
      const std::string passphrase = keychain::read_passphrase_from_file(*ctx.passphrase_file);
      keychain::Keychain keychain;
      // The passphrase is tested before it is cached. A wrong one ends the run with status 1 and
      // the command never starts.
      if (!keychain.master_passphrase_is_valid(passphrase)) {
        // Only a regular file is named in the message; for a descriptor or a pipe the path is left
        // out.
        if (fs::is_regular_file(*ctx.passphrase_file))
          console.out << "Invalid passphrase found in \"" << ctx.passphrase_file->string() << "\"\n";
        else
          console.out << "Invalid passphrase\n";
        return 1;
      }
      keychain::KeyringWrapper::get_shared_instance().set_cached_master_passphrase(passphrase, true);
    } catch (const std::exception& e) {
      // Unlike a wrong passphrase, one that cannot be read does not end the run: the text is
      // printed and the command goes on without a cached passphrase.
      console.out << "Failed to read passphrase: " << e.what() << "\n";
    }
  }
  // A root that has no configuration file yet, as before the first `init`, skips the permission
  // check.
  if (fs::exists(config_path_for_filename(ctx.root_path, kConfigFileName))) {
    try {
      const YAML::Node config = load_config(ctx.root_path, kConfigFileName, std::nullopt, false);
      ssl::check_ssl(ctx.root_path, ssl_config_lookup(config), console.out);
    } catch (const std::exception&) {
      // A configuration that cannot be read is reported by the command.
    }
  }
  return std::nullopt;
}

// When the output is a pipe (the launcher of `start`, which reads the first
// line only), everything after the "cert_path" line, errors included, goes
// to /dev/null: nobody reads the pipe any more, and a reader of the
// command's error output must not wait for the daemon's end.
void release_pipe_output() {
  struct stat st {};
  // A terminal or a regular file keeps receiving the output; only a FIFO is replaced.
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // The close-on-exec flag stays with this descriptor. The copies dup2 makes do not inherit it, so
  // programs started later still get an open standard output and error.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  // The buffers are emptied while the descriptors still lead to the pipe. Flushed after dup2, the
  // line the launcher waits for would go to /dev/null.
  std::cout.flush();
  std::fflush(stdout);
  std::cerr.flush();
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

// Registers `start` and `stop`. What the closures capture by reference belongs to run_morv and
// lives until the action has run; the holders made here are captured by value to keep them alive.
// Both actions load the configuration first, since the beta warning and the service calls need it.
void add_start_stop(CLI::App& app, RootContext& ctx, Console& console, std::function<int()>& action) {
  auto* start = app.add_subcommand("start", "Start service groups");
  auto groups = std::make_shared<std::vector<std::string>>();
  auto restart = std::make_shared<bool>(false);
  // The names are checked during the parse, so an unknown group is a usage error with status 2 and
  // no configuration is read for it.
  start->add_option("group", *groups, "Service groups")->required()->check(CLI::IsMember(daemon::all_groups()));
  start->add_flag("-r,--restart", *restart, "Restart running services");
  start->callback([&, groups, restart] {
    action = [&, groups, restart] {
      const YAML::Node config = load_root_config(ctx.root_path);
      warn_if_beta_enabled(config, console.out);
      return async_start(ctx.root_path, config, *groups, *restart, ctx.keys_root_path, this_program(), console);
    };
  });

  auto* stop = app.add_subcommand("stop", "Stop services");
  auto stop_groups = std::make_shared<std::vector<std::string>>();
  auto stop_daemon = std::make_shared<bool>(false);
  stop->add_option("group", *stop_groups, "Service groups")->required()->check(CLI::IsMember(daemon::all_groups()));
  stop->add_flag("-d,--daemon", *stop_daemon, "Stop daemon");
  stop->callback([&, stop_groups, stop_daemon] {
    action = [&, stop_groups, stop_daemon] {
      const YAML::Node config = load_root_config(ctx.root_path);
      warn_if_beta_enabled(config, console.out);
      return async_stop(ctx.root_path, config, *stop_groups, *stop_daemon, console);
    };
  });
}

void add_init_configure(CLI::App& app, RootContext& ctx, Console& console, std::function<int()>& action) {
  auto* init_cmd = app.add_subcommand("init", "Create or migrate the configuration");
  init_cmd->footer(
      "To create the certificates of a remote harvester: copy the farming machine's CA directory "
      "(config/ssl/ca under its root) to the harvester's machine, stop all services and the daemon there "
      "(morv stop all -d), and run morv init -c with the copied directory.");
  // The optional inside the holder tells an option not given from one that was. Without -c, `dir`
  // below stays empty and init receives no directory.
  auto certs = std::make_shared<std::optional<std::string>>();
  auto options = std::make_shared<MorvInitOptions>();
  auto set_passphrase = std::make_shared<bool>(false);
  init_cmd->add_option("-c,--create-certs", *certs, "Create new SSL certificates based on CA in [directory]");
  init_cmd->add_flag("--fix-ssl-permissions", options->fix_ssl_permissions,
                     "Attempt to fix SSL certificate/key file permissions");
  init_cmd->add_flag("--testnet", options->testnet, "Configure this morv install to connect to the testnet");
  init_cmd->add_flag("-s,--set-passphrase", *set_passphrase, "Protect your keyring with a passphrase");
  init_cmd->add_flag("--v1-db", options->v1_db, "Generate a v1 (version 1) blockchain database");
  init_cmd->callback([&, certs, options, set_passphrase] {
    action = [&, certs, options, set_passphrase] {
      // Runs before init, so an exception while the passphrase is being set leaves the
      // configuration untouched by init.
      if (*set_passphrase) initialize_passphrase(console);
      std::optional<fs::path> dir;
      // A shell may pass the tilde on unexpanded, as in --create-certs=~/ca, so it is expanded
      // here.
      if (*certs) dir = expand_user(**certs);
      init(dir, ctx.root_path, console, *options);
      return 0;
    };
  });

  auto* configure_cmd = app.add_subcommand("configure", "Modify configuration");
  auto o = std::make_shared<ConfigureOptions>();
  // The accepted spellings. The match is exact, so "True" or "yes" is a usage error.
  const std::vector<std::string> bool_texts{"true", "t", "false", "f"};
  configure_cmd->add_option("--set-node-introducer", o->set_node_introducer,
                            "Set the introducer for node - IP:Port");
  configure_cmd->add_option("--set-farmer-peer", o->set_farmer_peer, "Set the farmer peer for harvester - IP:Port");
  configure_cmd->add_option("--set-fullnode-port", o->set_fullnode_port,
                            "Set the port to use for the fullnode, useful for testing");
  configure_cmd->add_option("--set-harvester-port", o->set_harvester_port,
                            "Set the port to use for the harvester, useful for testing");
  configure_cmd->add_option("--set-log-level,--log-level,-l", o->set_log_level,
                            "Set the instance log level")
      ->check(CLI::IsMember({"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG", "NOTSET"}));
  configure_cmd->add_option("--enable-upnp,--upnp", o->enable_upnp, "Enable or disable uPnP")
      ->check(CLI::IsMember(bool_texts));
  configure_cmd->add_option("--set_outbound-peer-count", o->set_outbound_peer_count,
                            "Update the target outbound peer count (default 8)");
  configure_cmd->add_option("--set-peer-count", o->set_peer_count, "Update the target peer count (default 80)");
  configure_cmd->add_option("--testnet,-t", o->testnet, "configures for connection to testnet")
      ->check(CLI::IsMember(bool_texts));
  configure_cmd->add_option("--set-peer-connect-timeout", o->peer_connect_timeout,
                            "Update the peer connect timeout (default 30)");
  configure_cmd->add_option("--crawler-db-path", o->crawler_db_path, "configures the path to the crawler database");
  configure_cmd->add_option("--crawler-minimum-version-count", o->crawler_minimum_version_count,
                            "configures how many of a particular version must be seen to be reported in logs");
  configure_cmd->add_option("--seeder-domain-name", o->seeder_domain_name, "configures the seeder domain_name setting");
  configure_cmd->add_option("--seeder-nameserver", o->seeder_nameserver, "configures the seeder nameserver setting");
  // The raw pointer is copied into the closure. The command belongs to `app`, which outlives the
  // action.
  configure_cmd->callback([&, o, configure_cmd] {
    action = [&, o, configure_cmd] {
      // Without a single option there is nothing to change: the help is printed, the configuration
      // is not touched and the status is 0.
      if (!o->any()) {
        console.out << configure_cmd->help();
        return 0;
      }
      configure(ctx.root_path, *o, console);
      return 0;
    };
  });
}

void add_rpc(CLI::App& app, RootContext& ctx, Console& console, std::function<int()>& action) {
  auto* rpc = app.add_subcommand("rpc", "RPC Client");
  rpc->require_subcommand(1);
  // The same list feeds the check of `endpoints` and the loop that makes one subcommand per
  // service, so the two cannot drift apart.
  std::vector<std::string> services(rpc_services().begin(), rpc_services().end());
  auto* endpoints = rpc->add_subcommand("endpoints", "Print all endpoints of a service");
  auto endpoints_service = std::make_shared<std::string>();
  endpoints->add_option("service", *endpoints_service, "Service")->required()->check(CLI::IsMember(services));
  endpoints->callback([&, endpoints_service] {
    action = [&, endpoints_service] { return rpc_endpoints(*endpoints_service, ctx.root_path, console); };
  });
  auto* status = rpc->add_subcommand("status", "Print the status of all available RPC services");
  status->callback([&] {
    action = [&] { return rpc_status(ctx.root_path, console); };
  });
  // Each round makes its own holders, so the services do not share argument values. `service` has
  // to be captured by value: it refers into the local vector, which is gone when the action runs.
  for (const std::string& service : services) {
    auto* cmd = rpc->add_subcommand(service, fmt::format("RPC client for the {} RPC API", service));
    auto endpoint = std::make_shared<std::string>();
    auto request = std::make_shared<std::optional<std::string>>();
    auto json_file = std::make_shared<std::optional<std::string>>();
    cmd->add_option("endpoint", *endpoint, "Endpoint")->required();
    cmd->add_option("request", *request, "JSON request");
    cmd->add_option("-j,--json-file", *json_file, "Optionally instead of REQUEST you can provide a json file "
                                                  "containing the request data");
    cmd->callback([&, service, endpoint, request, json_file] {
      action = [&, service, endpoint, request, json_file] {
        // The request text and the file are both handed on as they came; no choice between them is
        // made here.
        std::optional<fs::path> file;
        if (*json_file) file = fs::path(**json_file);
        return rpc_call(service, *endpoint, *request, file, ctx.root_path, console);
      };
    });
  }
}

void add_beta(CLI::App& app, RootContext& ctx, Console& console, std::function<int()>& action) {
  // The empty group name keeps the command out of the help listing, but it can still be called by
  // name.
  auto* beta = app.add_subcommand("beta", "")->group("");
  beta->require_subcommand(1);
  auto* configure_cmd = beta->add_subcommand("configure", "Configure the beta test mode parameters");
  auto path = std::make_shared<std::optional<std::string>>();
  auto interval = std::make_shared<std::optional<int>>();
  configure_cmd->add_option("-p,--path", *path, "The beta mode root path");
  // The parser only demands an integer. A value such as 99 parses and reaches beta_configure,
  // which receives nothing when the option is absent.
  configure_cmd->add_option("-i,--interval", *interval, "System metrics will be logged based on this interval");
  configure_cmd->callback([&, path, interval] {
    action = [&, path, interval] {
      beta_configure(ctx.root_path, *path, *interval, console);
      return 0;
    };
  });
  auto* enable = beta->add_subcommand("enable", "Enable beta test mode");
  auto force = std::make_shared<bool>(false);
  auto enable_path = std::make_shared<std::optional<std::string>>();
  enable->add_flag("-f,--force", *force, "Force accept the beta program warning");
  enable->add_option("-p,--path", *enable_path, "The beta mode root path");
  enable->callback([&, force, enable_path] {
    action = [&, force, enable_path] {
      beta_enable(ctx.root_path, *force, *enable_path, console);
      return 0;
    };
  });
  // The beta functions return nothing, so the closures supply the status 0. A refusal leaves them
  // as an exception and becomes status 1 in run_morv.
  beta->add_subcommand("disable", "Disable beta test mode")->callback([&] {
    action = [&] {
      beta_disable(ctx.root_path, console);
      return 0;
    };
  });
  beta->add_subcommand("prepare_submission", "Prepare the collected log data for submission")->callback([&] {
    action = [&] {
      beta_prepare_submission(ctx.root_path, console);
      return 0;
    };
  });
  beta->add_subcommand("status", "Show the current beta configuration")->callback([&] {
    action = [&] {
      beta_status(ctx.root_path, console);
      return 0;
    };
  });
}

void add_run_daemon(CLI::App& app, RootContext& ctx, std::function<int()>& action) {
  auto* run_daemon = app.add_subcommand("run_daemon", "Runs morv daemon")->group("");
  auto wait_for_unlock = std::make_shared<bool>(false);
  run_daemon->add_flag("--wait-for-unlock", *wait_for_unlock,
                       "If the keyring is passphrase-protected, the daemon will wait for an unlock command before "
                       "accessing keys");
  run_daemon->callback([&, wait_for_unlock] {
    action = [&, wait_for_unlock] {
      // True only when the flag is given and the keyring is locked; with the flag and an unlocked
      // keyring the daemon is told not to wait. Without the flag the keyring is not even asked.
      const bool wait = *wait_for_unlock && keychain::Keychain().is_keyring_locked();
      daemon::RunDaemonOptions options;
      // Writes to std::cout, since this function is given no console. Once release_pipe_output has
      // replaced a pipe, text printed by this hook is discarded.
      options.server.check_keys = [](const fs::path& root, keychain::Keychain& keychain) {
        check_keys(root, std::cout, &keychain);
      };
      options.after_cert_path = release_pipe_output;
      // The daemon's own result is not this command's: it ends with 0.
      daemon::run_daemon(ctx.root_path, wait, std::move(options));
      return 0;
    };
  });
}

void add_completion(CLI::App& app, Console& console, std::function<int()>& action) {
  auto* completion = app.add_subcommand("completion", "Generate shell completion");
  completion->require_subcommand(1);
  auto* generate = completion->add_subcommand(
      "generate",
      "Generate shell completion code for the current, or specified (-s), shell.\n"
      "Evaluate the output in the shell (eval \"$(morv completion generate)\", slower), or save it to a file "
      "and source that file from the shell's start-up file.");
  auto shell = std::make_shared<std::string>();
  auto* option = generate->add_option("-s,--shell", *shell, "Shell type to generate for")
                     ->check(CLI::IsMember(completion_shells()));
  // With a recognised current shell the option may be left out. Otherwise it becomes required, and
  // leaving it out is a usage error.
  if (const std::optional<std::string> current = current_completion_shell())
    option->default_val(*current);
  else
    option->required();
  generate->callback([&, shell] {
    action = [&, shell] { return print_completion_via_program(*shell, console); };
  });
}

}  // namespace

// The order matters here: build the tree, answer a completion request, parse, settle the paths,
// prepare the root, run. A step moved ahead of one it depends on would see an incomplete tree or
// default paths.
int run_morv(int argc, char** argv, Console& console) {
  CLI::App app{fmt::format("Manage morv blockchain infrastructure ({})", morv_full_version_str()), "morv"};
  app.footer("Try 'morv start node', 'morv netspace -d 192', or 'morv show -s'");
  // Zero subcommands are allowed so that a bare `morv` gets as far as the help below instead of
  // failing as a usage error.
  app.require_subcommand(0, 1);
  RootContext ctx;
  // The options are bound to text copies of the default paths. The paths themselves are made from
  // these after the parse, when a tilde or a relative path can be resolved.
  std::string root_text = ctx.root_path.string();
  std::string keys_root_text = ctx.keys_root_path.string();
  std::optional<std::string> passphrase_file;
  app.add_option("--root-path", root_text, "Config file root")->capture_default_str();
  app.add_option("--keys-root-path", keys_root_text, "Keyring file root")->capture_default_str();
  app.add_option("--passphrase-file", passphrase_file, "File or descriptor to read the keyring passphrase from");
  // Stays empty unless the callback of a command has run, which is how a call without a command is
  // recognised later.
  std::function<int()> action;

  add_init_configure(app, ctx, console, action);
  add_rpc(app, ctx, console, action);
  add_start_stop(app, ctx, console, action);
  // The plotting front end takes everything after "plotters" as it is.
  auto* plotters = app.add_subcommand("plotters", "Advanced plotting options");
  // Stops the parser at the first argument it does not know and leaves the rest in remaining(),
  // which the action reads.
  plotters->prefix_command();
  // Called without a name this removes the help flag, so that -h reaches the plotting front end
  // like any other argument.
  plotters->set_help_flag();
  plotters->callback([&, plotters] {
    action = [&, plotters] { return plotters::call_plotters(ctx.root_path, plotters->remaining(), console.out); };
  });
  // ctx.root_path still holds the default at this point and is overwritten in place after the
  // parse. A command has to keep a reference to it; a copy taken now would ignore --root-path.
  add_db_commands(app, ctx.root_path, console, action);
  add_beta(app, ctx, console, action);
  add_show_command(app, ctx.root_path, console, action);
  add_farm_commands(app, ctx.root_path, console, action);
  add_peer_command(app, ctx.root_path, console, action);
  add_plots_commands(app, ctx.root_path, console, action);
  add_plotnft_commands(app, ctx.root_path, console, action);
  add_wallet_commands(wallet_group(app), ctx.root_path, console, action);
  add_completion(app, console, action);
  add_keys_commands(app, ctx, console, action);
  add_passphrase_commands(app, ctx, console, action);
  add_wallet_check_command(wallet_group(app), ctx.root_path, console, action);
  add_data_commands(app, ctx.root_path, console, action);
  app.add_subcommand("version", "Show morv version")->callback([&] {
    action = [&] {
      console.out << morv_full_version_str() << "\n";
      return 0;
    };
  });
  add_run_daemon(app, ctx, action);
  auto* dev = app.add_subcommand("dev", "Developer commands and tools");
  dev->require_subcommand(1);
  add_sim(*dev, ctx, console, action);

  // Needs the finished tree, hence its place after the last registration. It returns before the
  // arguments are parsed, so neither the configuration nor the keyring is opened.
  if (const char* complete = std::getenv("_MORV_COMPLETE"); complete != nullptr)
    return print_completion_script(app, complete, console);

  try {
    // The library's parse(argc, argv) would do the reversal itself but leave no room for the
    // expansion. For `morv start node` the list is start, node and is handed over as node, start.
    std::vector<std::string> args = expand_two_letter_options(std::vector<std::string>(argv + 1, argv + argc));
    std::reverse(args.begin(), args.end());  // the parser takes them last first
    app.parse(std::move(args));
  } catch (const CLI::CallForHelp&) {
    // The two help handlers stand before ParseError because their types derive from it, and the
    // first matching handler wins.
    console.out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    console.out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    // Help of a subcommand comes through here too.
    if (e.get_exit_code() == 0) {
      app.exit(e, console.out, console.err);
      return 0;
    }
    // Used for its printing only. The library's own exit code is dropped in favour of the fixed 2
    // for usage errors.
    app.exit(e, console.out, console.err);
    return 2;
  }
  if (!action) {
    console.out << app.help();
    return 0;
  }
  // Made absolute first, then normalised by text alone: from /home/u, "../x" becomes /home/u/../x
  // and then /home/x. Links are not followed and the path need not exist. This must precede
  // prepare_root and the action, which both read `ctx`.
  ctx.root_path = fs::absolute(expand_user(root_text)).lexically_normal();
  ctx.keys_root_path = fs::absolute(expand_user(keys_root_text)).lexically_normal();
  if (passphrase_file) ctx.passphrase_file = fs::path(*passphrase_file);
  if (const std::optional<int> status = prepare_root(ctx, console)) return *status;
  try {
    const int status = action();
    console.out.flush();
    return status;
  } catch (const CommandFailed& e) {
    console.out.flush();
    // The exception carries its own status and nothing more is printed for it.
    return e.status();
  } catch (const CommandRefused& e) {
    // Flushed before the error is written, so the command's output comes first when both streams
    // share a terminal.
    console.out.flush();
    // The view makes this a comparison of text; two char pointers would be compared by address.
    // This one message is shown without the "Error: " prefix.
    if (std::string_view(e.what()) == "Aborted!")
      console.err << "Aborted!\n";
    else
      console.err << "Error: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    console.out.flush();
    console.err << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace morv::cmds
