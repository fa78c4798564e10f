/*
 * Registers the `did` subcommands and carries them out through wallet RPC calls. For each
 * subcommand a shared options struct is bound to the command line and passed, with a handler, to
 * console_command or wallet_command. The handler gets a WalletSession, runs one client call
 * through it and prints members of the JSON reply. Most handlers wrap their work in run_or_fail,
 * so a failure while parsing or calling carries a prefix naming the command. message_spend adds a
 * check that runs before the wallet is contacted, and its handler relies on that check.
 */
#include "morv/cmds/did_cmds.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/wallet_cmds.hpp"
#include "morv/cmds/wallet_command.hpp"
#include "morv/cmds/wallet_options.hpp"
#include "morv/cmds/wallet_units.hpp"
#include "morv/util/hex.hpp"

namespace morv::cmds {
namespace {

// Identity details and `get_did` lines: the label padded to 23 characters.
void detail_line(std::ostream& out, std::string_view label, const std::string& value) {
  // The value follows the padded label and one space, so it starts in column 25. A longer label is
  // not cut: "Recovery Required Verifications:" has 32 characters and pushes its value to the
  // right.
  out << fmt::format("{:<23} {}\n", label, value);
}

// The pieces of a comma-separated list of hex texts; nothing when one is
// not hex (empty pieces pass).
std::optional<std::vector<std::string>> hex_list(const std::optional<std::string>& text) {
  // An option that was not given yields an empty list, not an empty optional, so the empty
  // optional is left to mean a bad piece. For example "0a,zz" gives nothing, while "0a,0b" gives
  // two pieces. The pieces come back as the texts typed, since the request sends them as strings;
  // decoding serves just as the test.
  if (!text) return std::vector<std::string>{};
  std::vector<std::string> pieces = split_commas(*text);
  for (const std::string& piece : pieces)
    if (!try_from_hex(piece)) return std::nullopt;
  return pieces;
}

// The name is optional so that create can tell "not given" from a given text. The fee stays text
// here and is converted in the handler, where a bad value can be reported.
struct CreateOptions : WalletKeyOptions {
  std::optional<std::string> name;
  std::uint64_t amount = 1;
  std::string fee;
};

void create(WalletSession& w, const CreateOptions& o, Console& console) {
  // Without a name the wallet gets the default one, which the line shows.
  const std::string name = o.name.value_or("DID Wallet");
  run_or_fail(console, "Failed to create DID wallet: ", [&] {
    // The fee is typed in zunts and converted to grints, while o.amount is already in grints and
    // goes out unscaled. The conversion stands inside run_or_fail and ahead of the call, so a
    // malformed fee is reported like any other failure and no wallet is created.
    const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
    const Json reply = w.run(w.client().create_new_did_wallet(o.amount, fee, name));
    console.out << fmt::format("Successfully created a DID wallet with name {} and id {} on key {}\n", name,
                               text_member(reply, "wallet_id"), w.fingerprint())
                << fmt::format("Successfully created a DID {} in the newly created DID wallet\n",
                               text_member(reply, "my_did"));
  });
}

// Both texts are handed to the RPC call as typed; nothing here decodes the hex.
struct SignOptions : WalletKeyOptions {
  std::string did_id;
  std::string message;
};

struct SetNameOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
  std::string name;
};

struct WalletIdOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
};

struct DetailsOptions : WalletKeyOptions {
  std::string coin_id;
  bool latest = true;
};

// Sends one request and prints the reply by a table of label and member name. The order of the
// table is the order of the output, so a further line needs just a new row.
void get_details(WalletSession& w, const DetailsOptions& o, Console& console) {
  run_or_fail(console, "Failed to get DID details: ", [&] {
    // The latest state is always what is shown.
    const Json reply = w.run(w.client().get_did_info(o.coin_id, true));
    static constexpr std::pair<std::string_view, std::string_view> kLines[] = {
        {"DID:", "did_id"},
        {"Coin ID:", "latest_coin"},
        {"Inner P2 Address:", "p2_address"},
        {"Public Key:", "public_key"},
        {"Launcher ID:", "launcher_id"},
        {"DID Metadata:", "metadata"},
        {"Recovery List Hash:", "recovery_list_hash"},
        {"Recovery Required Verifications:", "num_verification"},
        {"Last Spend Puzzle:", "full_puzzle"},
        {"Last Spend Solution:", "solution"},
        {"Last Spend Hints:", "hints"},
    };
    for (const auto& [label, key] : kLines) detail_line(console.out, label, text_member(reply, key));
  });
}

// The metadata is kept as the text typed and parsed as JSON in the handler. The reuse flag starts
// out false, and update_metadata sends it as it is.
struct MetadataOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
  std::string metadata;
  bool reuse = false;
};

// The three optional fields are overrides. One that was not given reaches the client call as an
// empty optional, which keeps it apart from a given value such as 0 verifications.
struct FindLostOptions : WalletKeyOptions {
  std::string coin_id;
  std::optional<std::string> metadata;
  std::optional<std::string> recovery_list_hash;
  std::optional<std::uint64_t> num_verification;
};

// Both lists stay raw text here. They are split twice, once in check_announcements to test them
// and once in message_spend to send them.
struct MessageSpendOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
  std::optional<std::string> puzzle_announcements;
  std::optional<std::string> coin_announcements;
};

// Before the wallet is contacted.
void check_announcements(const MessageSpendOptions& o, Console& console) {
  // Just the success of the parse matters here; the pieces are dropped. An option that was left
  // out passes, because hex_list gives an empty list for it.
  if (!hex_list(o.puzzle_announcements))
    fail_with(console, "Invalid puzzle announcement format, should be a list of hex strings.");
  if (!hex_list(o.coin_announcements))
    fail_with(console, "Invalid coin announcement format, should be a list of hex strings.");
}

// Needs check_announcements to have passed on the same options. Both optionals are dereferenced
// below without a test, so calling this with a list that hex_list rejects would be undefined
// behaviour.
void message_spend(WalletSession& w, const MessageSpendOptions& o, Console& console) {
  const auto puzzle = hex_list(o.puzzle_announcements);
  const auto coin = hex_list(o.coin_announcements);
  run_or_fail(console, "Failed to create message spend: ", [&] {
    // The request is built by hand and sent by endpoint name. Both announcement members are
    // present in it even when the options were left out; they are then empty lists.
    JsonObject request;
    request.append("wallet_id", Json(o.wallet_id));
    request.append("coin_announcements", string_list(*coin));
    request.append("puzzle_announcements", string_list(*puzzle));
    const Json reply = w.run(w.client().fetch("did_message_spend", Json(std::move(request))));
    console.out << "Message Spend Bundle: " << text_member(reply, "spend_bundle") << "\n";
  });
}

// Holds the fee as text until the handler converts it, and the two switches in the user's sense:
// the handler negates reset_recovery before sending it.
struct TransferOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
  std::string target_address;
  bool reset_recovery = false;
  std::string fee;
  bool reuse = false;
};

// Binds the option to the caller's variable by reference, so that variable must still exist when
// the command line is parsed. The callers pass a field of their shared options struct.
void add_wallet_id(CLI::App& cmd, std::uint32_t& wallet_id, const std::string& help) {
  cmd.add_option("-i,--id", wallet_id, help)->required();
}

}  // namespace

// Runs once to build the command tree; no wallet is contacted here. Each block below ends long
// before the command line is parsed, while CLI11 writes into the option fields by reference. That
// is why the structs live in shared pointers handed on to the command, not in plain local
// variables.
void add_did_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                      std::function<int()>& action) {
  CLI::App* group = wallet_group.add_subcommand("did", "DID related actions");
  // Exactly one subcommand must follow, so a bare `did` is a parse error.
  group->require_subcommand(1);
  {
    auto o = std::make_shared<CreateOptions>();
    CLI::App* cmd = console_command<CreateOptions>(*group, "create", "Create DID wallet", o, root, console, action, create);
    cmd->add_option("-n,--name", o->name, "Set the DID wallet name");
    // The default shown in the help is read from the field at this moment, so the field's initial
    // value of 1 is the single place to change it.
    cmd->add_option("-a,--amount", o->amount,
                    "Set the DID amount in grints. Value must be an odd number (defaults to 1)")
        ->capture_default_str();
    add_fee_option(*cmd, o->fee, true);
  }
  {
    auto o = std::make_shared<SignOptions>();
    CLI::App* cmd = console_command<SignOptions>(
        *group, "sign_message", "Sign a message by a DID", o, root, console, action,
        [](WalletSession& w, const SignOptions& opts, Console& console) {
          // There is no run_or_fail around this call, so a failure leaves the handler as the
          // exception that was thrown, without a prefix. The message is used twice: it is sent to
          // be signed and passed on to the printing of the reply.
          const Json reply = w.run(w.client().sign_message_by_id(opts.did_id, opts.message));
          print_signing_reply(reply, opts.message, console.out);
        });
    cmd->add_option("-i,--did_id", o->did_id, "DID ID you want to use for signing")->required();
    cmd->add_option("-m,--hex_message", o->message, "The hex message you want to sign")->required();
  }
  {
    auto o = std::make_shared<SetNameOptions>();
    CLI::App* cmd = console_command<SetNameOptions>(
        *group, "set_name", "Set DID wallet name", o, root, console, action,
        [](WalletSession& w, const SetNameOptions& opts, Console& console) {
          run_or_fail(console, "Failed to set DID wallet name: ", [&] {
            // The reply is not looked at. The success line is reached when the call returns
            // without throwing, and it repeats the id and name from the options.
            w.run(w.client().did_set_wallet_name(opts.wallet_id, opts.name));
            console.out << fmt::format("Successfully set a new name for DID wallet with id {}: {}\n", opts.wallet_id,
                                       opts.name);
          });
        });
    add_wallet_id(*cmd, o->wallet_id, "Id of the wallet to use");
    cmd->add_option("-n,--name", o->name, "Set the DID wallet name")->required();
  }
  {
    auto o = std::make_shared<WalletIdOptions>();
    CLI::App* cmd = console_command<WalletIdOptions>(
        *group, "get_did", "Get DID from wallet", o, root, console, action,
        [](WalletSession& w, const WalletIdOptions& opts, Console& console) {
          // Both lines come from a single reply and go through detail_line, so they align with the
          // output of get_details.
          run_or_fail(console, "Failed to get DID: ", [&] {
            const Json reply = w.run(w.client().get_did_id(opts.wallet_id));
            detail_line(console.out, "DID:", text_member(reply, "my_did"));
            detail_line(console.out, "Coin ID:", text_member(reply, "coin_id"));
          });
        });
    add_wallet_id(*cmd, o->wallet_id, "Id of the wallet to use");
  }
  {
    auto o = std::make_shared<DetailsOptions>();
    CLI::App* cmd = console_command<DetailsOptions>(*group, "get_details", "Get more details of any DID", o, root,
                                                console, action, get_details);
    // CLI11 accepts one character after a single dash, so -id cannot be registered as a name here
    // and appears just in the help text. The same goes for -pa, -ca, -ta and -rr below.
    cmd->add_option("--coin_id", o->coin_id, "Id of the DID or any coin ID of the DID (short form -id)")->required();
    cmd->add_flag("-l,--latest", o->latest, "Return latest DID information")->default_str("true");
  }
  {
    auto o = std::make_shared<MetadataOptions>();
    CLI::App* cmd = console_command<MetadataOptions>(
        *group, "update_metadata", "Update the metadata of a DID", o, root, console, action,
        [](WalletSession& w, const MetadataOptions& opts, Console& console) {
          run_or_fail(console, "Failed to update DID metadata: ", [&] {
            // Parsing comes before the call, so malformed JSON ends the command with the prefix
            // above and nothing is sent.
            const Json metadata = Json::parse(opts.metadata);
            // Unlike the other commands, no --reuse means no reuse here.
            const Json reply = w.run(w.client().update_did_metadata(opts.wallet_id, metadata, 0, opts.reuse));
            console.out << fmt::format("Successfully updated DID wallet ID: {}, Spend Bundle: {}\n",
                                       text_member(reply, "wallet_id"), text_member(reply, "spend_bundle"));
          });
        });
    add_wallet_id(*cmd, o->wallet_id, "Id of the wallet to use");
    cmd->add_option("-d,--metadata", o->metadata, "The new whole metadata in json format")->required();
    add_reuse_option(*cmd, o->reuse);
  }
  {
    auto o = std::make_shared<FindLostOptions>();
    CLI::App* cmd = console_command<FindLostOptions>(
        *group, "find_lost", "Find the did you should own and recovery the DID wallet", o, root, console, action,
        [](WalletSession& w, const FindLostOptions& opts, Console& console) {
          run_or_fail(console, "Failed to find lost DID: ", [&] {
            // Stays empty when --metadata was not given, so the call can tell that case from
            // metadata that was given. Malformed JSON throws before the request is made.
            std::optional<Json> metadata;
            if (opts.metadata) metadata = Json::parse(*opts.metadata);
            const Json reply = w.run(
                w.client().find_lost_did(opts.coin_id, opts.recovery_list_hash, metadata, opts.num_verification));
            // The first value is the text the user typed, which by the option's help may be a coin
            // ID of the DID. The latest coin ID is taken from the reply.
            console.out << fmt::format("Successfully found lost DID {}, latest coin ID: {}\n", opts.coin_id,
                                       text_member(reply, "latest_coin_id"));
          });
        });
    cmd->add_option("--coin_id", o->coin_id, "Id of the DID or any coin ID of the DID (short form -id)")->required();
    cmd->add_option("-m,--metadata", o->metadata, "The new whole metadata in json format");
    cmd->add_option("-r,--recovery_list_hash", o->recovery_list_hash,
                    "Override the recovery list hash of the DID. Only set this if your last DID spend updated the "
                    "recovery list");
    cmd->add_option("-n,--num_verification", o->num_verification,
                    "Override the required verification number of the DID. Only set this if your last DID spend "
                    "updated the required verification number");
  }
  {
    auto o = std::make_shared<MessageSpendOptions>();
    // Uses wallet_command directly because it takes a second function, the check of the options.
    // Neither function is handed a console, so both lambdas capture it by reference; it has to
    // outlive the registered command.
    CLI::App* cmd = wallet_command<MessageSpendOptions>(
        *group, "message_spend", "Generate a DID spend bundle for announcements", o, false, root, console, action,
        [&console](WalletSession& w, const MessageSpendOptions& opts) { message_spend(w, opts, console); },
        [&console](const MessageSpendOptions& opts) { check_announcements(opts, console); });
    add_wallet_id(*cmd, o->wallet_id, "Id of the wallet to use");
    cmd->add_option("--puzzle_announcements", o->puzzle_announcements,
                    "The list of puzzle announcement hex strings, split by comma (,) (short form -pa)");
    cmd->add_option("--coin_announcements", o->coin_announcements,
                    "The list of coin announcement hex strings, split by comma (,) (short form -ca)");
  }
  {
    auto o = std::make_shared<TransferOptions>();
    CLI::App* cmd = console_command<TransferOptions>(
        *group, "transfer", "Transfer a DID", o, root, console, action,
        [](WalletSession& w, const TransferOptions& opts, Console& console) {
          run_or_fail(console, "Failed to transfer DID: ", [&] {
            // As in create, the fee is converted from zunts to grints before the request is made,
            // so a bad fee stops the transfer before anything is sent.
            const std::uint64_t fee = grints_from_text(opts.fee, kGrintsPerZunt);
            // The recovery switch is negated: without --reset_recovery the call receives true,
            // with it false. The reuse flag passes through reuse_puzhash, whereas update_metadata
            // sends its flag directly.
            const Json reply = w.run(w.client().did_transfer_did(opts.wallet_id, opts.target_address, fee,
                                                                 !opts.reset_recovery, reuse_puzhash(opts.reuse)));
            // The address is repeated from the options; the transaction ID and the transaction
            // come from the reply.
            console.out << "Successfully transferred DID to " << opts.target_address << "\n"
                        << "Transaction ID: " << text_member(reply, "transaction_id") << "\n"
                        << "Transaction: " << text_member(reply, "transaction") << "\n";
          });
        });
    add_wallet_id(*cmd, o->wallet_id, "Id of the DID wallet to use");
    cmd->add_option("--target-address", o->target_address, "Target recipient wallet address (short form -ta)")
        ->required();
    cmd->add_flag("--reset_recovery", o->reset_recovery,
                  "If you want to reset the recovery DID settings. (short form -rr)");
    add_fee_option(*cmd, o->fee, true);
    add_reuse_option(*cmd, o->reuse);
  }
}

}  // namespace morv::cmds
