/*
 * Builds the `data` command group, whose commands each make one data layer RPC call and print the
 * reply. Registrar::add creates a command with its own DataOptions and a build function. Parsing
 * fills the options and stores an action; running that action lets build decode the texts into a
 * Call, which run_call then makes over a service session. Splitting it this way means malformed
 * hex or JSON ends the command before a connection is opened. The options are shared between the
 * parser and the action, so they must live until the action has run.
 */
#include "morv/cmds/data_cmds.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "morv/cmds/service_access.hpp"
#include "morv/cmds/wallet_units.hpp"
#include "morv/rpc/data_layer/data_layer_rpc_client.hpp"
#include "morv/util/hex.hpp"

namespace morv::cmds {
namespace {

using data_layer::DataLayerRpcClient;
namespace fs = std::filesystem;

// One route call, made of arguments decoded before any connection.
using Call = std::function<async::Task<Json>(const DataLayerRpcClient&)>;

// How run_call prints the reply: on one line, or as JSON indented by four with sorted keys, which
// `plugins check` uses.
enum class ReplyForm { one_line, sorted_json };

// Everything the commands of the group take; each command registers the
// options it has.
struct DataOptions {
  // Stays empty when the option is not given, and is handed on that way to with_service_client.
  std::optional<std::uint16_t> port;
  std::string id;
  std::string key;
  std::string changelist;
  std::optional<std::string> root_hash;
  std::optional<std::string> fee;
  // Filled by repeated -u options; empty when none is given, and then an empty list is what the
  // call receives.
  std::vector<std::string> urls;
  std::string hash_1;
  std::string hash_2;
  std::optional<std::string> ids;
  bool overwrite = false;
  std::optional<std::string> foldername;
  // Already in grints, unlike fee, which is typed in zunt and converted by fee_of.
  std::uint64_t amount = 0;
  std::string coin_id;
};

// Store ids, root hashes and coin ids all pass through here, so the commands read them alike.
bytes32 hash_of(const std::string& text) { return bytes32::from_hexstr(text); }

// Keeps "not given" apart from a value: an absent root hash reaches the client as nullopt and not
// as a zero hash.
std::optional<bytes32> optional_hash(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return hash_of(*text);
}

// Zunt as typed, in grints; none when not given (the service's fee rule).
std::optional<std::uint64_t> fee_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return grints_from_text(*text, kGrintsPerZunt);
}

// A JSON list of hex store ids.
std::optional<std::vector<bytes32>> store_ids_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // An empty list "[]" gives an empty vector, while an absent option gives nullopt, so the client
  // can tell the two apart. An object, a bare string or a list such as [1] throws ValueError.
  const Json list = Json::parse(*text);
  if (!list.is_array()) throw ValueError("the store ids must be a JSON list of hex texts: " + *text);
  std::vector<bytes32> out;
  for (const Json& id : list.as_array()) {
    if (!id.is_string()) throw ValueError("the store ids must be a JSON list of hex texts: " + *text);
    out.push_back(hash_of(id.as_string()));
  }
  return out;
}

// Opens a session to the data layer, runs the one call to its end and prints the reply. The client
// and `call`, whose captures hold the decoded arguments, both outlive session.run, so the task may
// refer to them. The exit status is the one with_service_client returns.
int run_call(const fs::path& root, std::optional<std::uint16_t> port, Console& console, const Call& call,
             ReplyForm form) {
  return with_service_client("data_layer", root, port, console, [&](ServiceSession& session) {
    const DataLayerRpcClient client(session.client());
    const Json reply = session.run(call(client));
    if (form == ReplyForm::sorted_json)
      console.out << reply.dump(JsonWriteOptions{.indent = 4, .sort_keys = true}) << "\n";
    else
      console.out << one_line_text(reply) << "\n";
  });
}

// Holds what the commands have in common. The members are references, so the group, root, console
// and action must outlive it, and the last three must also live until the chosen command has run.
struct Registrar {
  CLI::App& group;
  const fs::path& root;
  Console& console;
  std::function<int()>& action;

  // A command whose action decodes its options into a call with `build`
  // (failures end it before any connection), then makes the call.
  std::pair<CLI::App*, std::shared_ptr<DataOptions>> add(CLI::App& parent, const std::string& name,
                                                          const std::string& help,
                                                          std::function<Call(const DataOptions&)> build,
                                                          ReplyForm form = ReplyForm::one_line) const {
    // Shared ownership because add returns before parsing: CLI11 writes into these fields later,
    // and the callback's copy of the pointer keeps them alive for that and for the action.
    auto o = std::make_shared<DataOptions>();
    CLI::App* cmd = parent.add_subcommand(name, help);
    cmd->add_option("--data-rpc-port", o->port, "Set the port where the data layer is hosting the RPC interface.");
    // The init-captures bind to the objects the members refer to and not to `this`, since the
    // Registrar is a local of add_data_commands and may be gone when the callback runs.
    cmd->callback([&root = root, &console = console, &action = action, o, build = std::move(build), form] {
      // The callback of the parsed command only stores the work; decoding, connecting and printing
      // happen when the caller invokes `action`.
      action = [&root, &console, o, build, form] {
        const Call call = build(*o);
        return run_call(root, o->port, console, call, form);
      };
    });
    // Handed back so that the caller can bind further options to the same DataOptions that build
    // will read.
    return {cmd, o};
  }
  // Shorthand for a command directly under the group with a one-line reply.
  std::pair<CLI::App*, std::shared_ptr<DataOptions>> add(const std::string& name, const std::string& help,
                                                          std::function<Call(const DataOptions&)> build) const {
    return add(group, name, help, std::move(build));
  }
};

// Binds the option to a field of `o` by reference, as do the helpers below, so `o` must be the
// shared object made by Registrar::add.
void add_store_id(CLI::App& cmd, DataOptions& o) {
  cmd.add_option("--id", o.id, "The hexadecimal store id.")->required();
}
// Takes `-h`, which CLI11 gives to help by default. The group therefore changes its help flag
// before its commands are created, as a subcommand copies that setting on creation.
void add_key(CLI::App& cmd, DataOptions& o) {
  cmd.add_option("-h,--key", o.key, "str representing the key")->required();
}
void add_root_hash(CLI::App& cmd, DataOptions& o) {
  cmd.add_option("-r,--root_hash", o.root_hash, "The hexadecimal root hash");
}
void add_fee(CLI::App& cmd, DataOptions& o) {
  cmd.add_option("-m,--fee", o.fee, "Set the fees for the transaction, in ZUNT");
}
void add_urls(CLI::App& cmd, DataOptions& o, const std::string& help) {
  // Each -u takes exactly one value, so "-u a -u b" gives {a, b}. Without this the vector option
  // would also swallow the words that follow it.
  cmd.add_option("-u,--url", o.urls, help)->allow_extra_args(false);
}

}  // namespace

void add_data_commands(CLI::App& app, const fs::path& root, Console& console, std::function<int()>& action) {
  CLI::App* group = app.add_subcommand("data", "Manage your data");
  // `-h` is the key option of this group's commands, which inherit this.
  group->set_help_flag("--help", "Print this help message and exit");
  // Exactly one subcommand is needed; `data` on its own is a parse error.
  group->require_subcommand(1);
  const Registrar r{*group, root, console, action};

  {
    // The options are still empty at this point, so the build lambda captures nothing and gets
    // them as its parameter once they are parsed. The same pattern serves each command below.
    auto [cmd, o] = r.add("create_data_store", "Create a new data store", [](const DataOptions& o) -> Call {
      return [fee = fee_of(o.fee)](const DataLayerRpcClient& c) { return c.create_data_store(fee); };
    });
    add_fee(*cmd, *o);
  }
  {
    auto [cmd, o] = r.add("get_value", "Get the value for a given key and store", [](const DataOptions& o) -> Call {
      // The key is typed as hex and sent as bytes; the root hash may be missing.
      return [id = hash_of(o.id), key = hexstr_to_bytes(o.key), hash = optional_hash(o.root_hash)](
                 const DataLayerRpcClient& c) { return c.get_value(id, key, hash); };
    });
    add_store_id(*cmd, *o);
    add_key(*cmd, *o);
    add_root_hash(*cmd, *o);
  }
  {
    auto [cmd, o] = r.add("update_data_store", "Update a store by providing the changelist operations",
                          [](const DataOptions& o) -> Call {
                            // Parsing the changelist here rejects malformed JSON early. Its
                            // structure is not checked: the parsed value goes to the client as it
                            // is.
                            return [id = hash_of(o.id), changes = Json::parse(o.changelist),
                                    fee = fee_of(o.fee)](const DataLayerRpcClient& c) {
                              return c.update_data_store(id, changes, fee);
                            };
                          });
    add_store_id(*cmd, *o);
    cmd->add_option("-d,--changelist", o->changelist, "str representing the changelist")->required();
    add_fee(*cmd, *o);
  }
  {
    auto [cmd, o] = r.add("get_keys", "Get all keys for a given store", [](const DataOptions& o) -> Call {
      return [id = hash_of(o.id), hash = optional_hash(o.root_hash)](const DataLayerRpcClient& c) {
        return c.get_keys(id, hash);
      };
    });
    add_store_id(*cmd, *o);
    add_root_hash(*cmd, *o);
  }
  {
    auto [cmd, o] =
        r.add("get_keys_values", "Get all keys and values for a given store", [](const DataOptions& o) -> Call {
          return [id = hash_of(o.id), hash = optional_hash(o.root_hash)](const DataLayerRpcClient& c) {
            return c.get_keys_values(id, hash);
          };
        });
    add_store_id(*cmd, *o);
    add_root_hash(*cmd, *o);
  }
  {
    auto [cmd, o] =
        r.add("get_root", "Get the published root hash value for a given store", [](const DataOptions& o) -> Call {
          return [id = hash_of(o.id)](const DataLayerRpcClient& c) { return c.get_root(id); };
        });
    add_store_id(*cmd, *o);
  }
  {
    auto [cmd, o] = r.add("subscribe", "Subscribe to a store", [](const DataOptions& o) -> Call {
      // The urls are copied into the call as typed, without a check of their form.
      return [id = hash_of(o.id), urls = o.urls](const DataLayerRpcClient& c) { return c.subscribe(id, urls); };
    });
    add_store_id(*cmd, *o);
    add_urls(*cmd, *o, "Manually provide a list of servers urls for downloading the data");
  }
  {
    auto [cmd, o] = r.add("remove_subscription", "Remove server urls that are added via subscribing to urls",
                          [](const DataOptions& o) -> Call {
                            return [id = hash_of(o.id), urls = o.urls](const DataLayerRpcClient& c) {
                              return c.remove_subscriptions(id, urls);
                            };
                          });
    add_store_id(*cmd, *o);
    add_urls(*cmd, *o, "Server urls to remove");
  }
  {
    auto [cmd, o] = r.add("unsubscribe", "Completely untrack a store", [](const DataOptions& o) -> Call {
      return [id = hash_of(o.id)](const DataLayerRpcClient& c) { return c.unsubscribe(id); };
    });
    add_store_id(*cmd, *o);
  }
  {
    auto [cmd, o] = r.add("get_kv_diff",
                          "Get the inserted and deleted keys and values between an initial and a final hash",
                          [](const DataOptions& o) -> Call {
                            // The order matters: `one` is the initial and `two` the final hash,
                            // and what counts as inserted or deleted depends on that direction.
                            return [id = hash_of(o.id), one = hash_of(o.hash_1),
                                    two = hash_of(o.hash_2)](const DataLayerRpcClient& c) {
                              return c.get_kv_diff(id, one, two);
                            };
                          });
    add_store_id(*cmd, *o);
    cmd->add_option("--hash_1", o->hash_1, "Initial hash")->required();
    cmd->add_option("--hash_2", o->hash_2, "Final hash")->required();
  }
  {
    auto [cmd, o] = r.add("get_root_history", "Get all changes of a singleton", [](const DataOptions& o) -> Call {
      return [id = hash_of(o.id)](const DataLayerRpcClient& c) { return c.get_root_history(id); };
    });
    add_store_id(*cmd, *o);
  }
  {
    auto [cmd, o] = r.add("add_missing_files", "Manually reconstruct server files from the data layer database",
                          [](const DataOptions& o) -> Call {
                            // The ids are decoded from one JSON text and not from repeated
                            // options, so the shell has to pass the whole list as a single
                            // argument.
                            return [ids = store_ids_of(o.ids), overwrite = o.overwrite,
                                    folder = o.foldername](const DataLayerRpcClient& c) {
                              return c.add_missing_files(ids, overwrite, folder);
                            };
                          });
    cmd->add_option("-i,--ids", o->ids,
                    "List of stores to reconstruct. If not specified, all stores will be reconstructed");
    // In CLI11 a leading "!" makes a flag name store false: -o gives true, -n or --no-overwrite
    // gives false, and so does giving neither.
    cmd->add_flag("-o,--overwrite,!-n,!--no-overwrite", o->overwrite,
                  "Specify if already existing files need to be overwritten by this command");
    cmd->add_option("-f,--foldername", o->foldername, "If specified, use a non-default folder to write the files");
  }
  {
    auto [cmd, o] = r.add("add_mirror", "Publish mirror urls on chain", [](const DataOptions& o) -> Call {
      // The units differ: the amount is passed on unchanged in grints, while the fee is converted
      // from zunt.
      return [id = hash_of(o.id), urls = o.urls, amount = o.amount, fee = fee_of(o.fee)](
                 const DataLayerRpcClient& c) { return c.add_mirror(id, urls, amount, fee); };
    });
    // Registered here and not through add_store_id because this command also has the short form
    // -i, as get_mirrors does.
    cmd->add_option("-i,--id", o->id, "Store id")->required();
    // Shows the default of 0 in the help text.
    cmd->add_option("-a,--amount", o->amount, "Amount to spend for this mirror, in grints")->capture_default_str();
    add_urls(*cmd, *o, "URL to publish on the new coin, multiple accepted and will be published to a single coin.");
    add_fee(*cmd, *o);
  }
  {
    auto [cmd, o] = r.add("delete_mirror", "Delete an owned mirror by its coin id", [](const DataOptions& o) -> Call {
      // A mirror is named by its coin id alone, so no store id is asked for.
      return [coin = hash_of(o.coin_id), fee = fee_of(o.fee)](const DataLayerRpcClient& c) {
        return c.delete_mirror(coin, fee);
      };
    });
    cmd->add_option("-c,--coin_id", o->coin_id, "Coin id")->required();
    add_fee(*cmd, *o);
  }
  {
    auto [cmd, o] =
        r.add("get_mirrors", "Get a list of all mirrors for a given store", [](const DataOptions& o) -> Call {
          return [id = hash_of(o.id)](const DataLayerRpcClient& c) { return c.get_mirrors(id); };
        });
    cmd->add_option("-i,--id", o->id, "Store id")->required();
  }
  // Has no options beyond the port that add registers, so the returned pair is not needed.
  r.add("get_subscriptions", "Get subscribed stores, including the owned stores", [](const DataOptions&) -> Call {
    return [](const DataLayerRpcClient& c) { return c.get_subscriptions(); };
  });
  r.add("get_owned_stores", "Get owned stores", [](const DataOptions&) -> Call {
    return [](const DataLayerRpcClient& c) { return c.get_owned_stores(); };
  });
  {
    auto [cmd, o] = r.add("get_sync_status", "Get locally stored root compared to the root of the singleton",
                          [](const DataOptions& o) -> Call {
                            return [id = hash_of(o.id)](const DataLayerRpcClient& c) {
                              return c.get_sync_status(id);
                            };
                          });
    add_store_id(*cmd, *o);
  }
  // A nested group with the same rule of one required subcommand; being created after the help
  // flag change, it inherits that as well.
  CLI::App* plugins = group->add_subcommand("plugins", "Get information about configured uploader/downloader plugins");
  plugins->require_subcommand(1);
  // Uses the longer overload to place the command under `plugins` and to choose the indented,
  // sorted reply.
  r.add(*plugins, "check", "Calls the plugin_info endpoint on all configured plugins",
        [](const DataOptions&) -> Call { return [](const DataLayerRpcClient& c) { return c.check_plugins(); }; },
        ReplyForm::sorted_json);
}

}  // namespace morv::cmds
