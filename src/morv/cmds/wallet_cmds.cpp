#include "morv/cmds/wallet_cmds.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/async/timeout.hpp"
#include "morv/cmds/coins_cmds.hpp"
#include "morv/cmds/did_cmds.hpp"
#include "morv/cmds/nft_cmds.hpp"
#include "morv/cmds/offer_cmds.hpp"
#include "morv/cmds/vcs_cmds.hpp"
#include "morv/cmds/peer.hpp"
#include "morv/cmds/wallet_command.hpp"
#include "morv/cmds/wallet_options.hpp"
#include "morv/cmds/wallet_units.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"

namespace morv::cmds {
namespace {

using wallet::WalletType;

// How long `send` waits for the first node answers, and how often it asks.
constexpr auto kSubmitWait = std::chrono::seconds(10);
constexpr auto kSubmitPoll = std::chrono::milliseconds(100);
// Transactions or coins shown before the paging prompt.
constexpr std::size_t kPageSize = 5;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct GetTransactionOptions {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
  std::uint32_t wallet_id = 1;
  std::string tx_id;
  int verbose = 0;
};

void get_transaction(WalletSession& w, const GetTransactionOptions& o, Console& console) {
  const bytes32 id = bytes32::from_hexstr(o.tx_id);
  const wallet::TransactionRecord tx = w.run(w.client().get_transaction(o.wallet_id, id));
  WalletType type{};
  std::string unit_name;
  std::uint64_t grints_per_unit = 0;
  try {
    type = get_wallet_type(w, tx.wallet_id.value());
    grints_per_unit = get_grint_per_unit(type);
    unit_name = get_unit_name_for_wallet_id(w, type, tx.wallet_id.value());
  } catch (const ValueError& e) {
    fail_with(console, e.what());
  }
  print_transaction(tx, o.verbose > 0, unit_name, address_prefix(w.config()), grints_per_unit, nullptr, console.out);
}

struct GetTransactionsOptions {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
  std::uint32_t wallet_id = 1;
  std::uint32_t offset = 0;
  std::uint32_t limit = std::numeric_limits<std::uint32_t>::max();
  int verbose = 0;
  std::optional<bool> paginate;
  std::string sort_key = "RELEVANCE";
  bool reverse = false;
  bool clawback = false;
};

bool is_incoming_clawback(const wallet::TransactionRecord& tx) {
  const auto type = tx.type.value();
  return type == static_cast<std::uint32_t>(wallet::TransactionType::INCOMING_CLAWBACK_RECEIVE) ||
         type == static_cast<std::uint32_t>(wallet::TransactionType::INCOMING_CLAWBACK_SEND);
}

void get_transactions(WalletSession& w, const GetTransactionsOptions& o, Console& console) {
  std::optional<wallet::TransactionTypeFilter> type_filter;
  if (o.clawback)
    type_filter = wallet::TransactionTypeFilter::include(
        {wallet::CLAWBACK_TRANSACTION_TYPES.begin(), wallet::CLAWBACK_TRANSACTION_TYPES.end()});
  // The end saturates: the wallet reads it as a 32-bit index.
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{o.offset} + o.limit,
                                                    std::numeric_limits<std::uint32_t>::max());
  const std::vector<wallet::TransactionRecord> txs =
      w.run(w.client().get_transactions(o.wallet_id, o.offset, static_cast<std::uint32_t>(end), o.sort_key,
                                        o.reverse, std::nullopt, type_filter));
  if (txs.empty()) console.out << "There are no transactions to this address\n";
  std::string unit_name;
  std::uint64_t grints_per_unit = 0;
  try {
    const WalletType type = get_wallet_type(w, o.wallet_id);
    grints_per_unit = get_grint_per_unit(type);
    unit_name = get_unit_name_for_wallet_id(w, type, o.wallet_id);
  } catch (const ValueError& e) {
    fail_with(console, e.what());
  }
  const std::string prefix = address_prefix(w.config());
  const bool paging = paging_default(o.paginate);
  std::size_t on_page = 0;
  for (std::size_t i = 0; i < txs.size(); ++i) {
    const wallet::TransactionRecord& tx = txs[i];
    std::optional<Json> coin_record;
    if (is_incoming_clawback(tx)) {
      // Shown only while the wallet still holds the coin being claimed.
      if (tx.additions.empty()) continue;
      wallet::GetCoinRecords query{};
      query.coin_id_filter = wallet::HashFilter::include({tx.additions.front().name()});
      const Json reply = w.run(w.client().get_coin_records(query));
      const Json* records = reply.find("coin_records");
      if (records == nullptr || !records->is_array() || records->as_array().empty()) continue;
      coin_record = records->as_array().front();
    }
    print_transaction(tx, o.verbose > 0, unit_name, prefix, grints_per_unit, coin_record ? &*coin_record : nullptr,
                      console.out);
    if (paging && ++on_page == kPageSize && i + 1 < txs.size()) {
      on_page = 0;
      if (!ask_next_page(console)) break;
    }
  }
  console.out.flush();
}

struct SendOptions {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
  std::uint32_t wallet_id = 1;
  std::string fee;
  bool reuse = false;
  std::string amount;
  std::optional<std::string> memo;
  std::string address;
  bool override_check = false;
  std::string min_coin_amount = "0";
  std::string max_coin_amount = "0";
  std::vector<std::string> exclude_coin_ids;
  std::int64_t clawback_time = 0;
};

void send(WalletSession& w, const SendOptions& o, Console& console) {
  const Decimal amount = Decimal::from_text(o.amount);
  const Decimal fee = Decimal::from_text(o.fee);
  const Decimal min_coin_amount = Decimal::from_text(o.min_coin_amount);
  const Decimal max_coin_amount = Decimal::from_text(o.max_coin_amount);
  std::optional<std::vector<std::string>> memos;
  if (o.memo) memos = std::vector<std::string>{*o.memo};
  if (!o.override_check && fee >= amount)
    fail_with(console, fmt::format("A transaction of amount {} and fee {} is unusual.\n"
                                   "Pass in --override if you are sure you mean to do this.",
                                   amount.to_string(), fee.to_string()));
  if (amount.is_zero()) fail_with(console, "You can not send an empty transaction");
  if (o.clawback_time < 0) fail_with(console, "Clawback time lock seconds cannot be negative.");
  const WalletUnit unit = wallet_unit_or_fail(w, o.wallet_id, console);
  const std::uint64_t fee_grints = decimal_to_grints(fee, kGrintsPerZunt);
  const std::uint64_t amount_grints = decimal_to_grints(amount, unit.grints_per_unit);
  // What is sent is the converted amount: less than one grint is nothing.
  if (amount_grints == 0) fail_with(console, "You can not send an empty transaction");
  wallet::CoinSelectionArgs selection;
  selection.min_coin_amount = decimal_to_grints(min_coin_amount, unit.grints_per_unit);
  selection.max_coin_amount = decimal_to_grints(max_coin_amount, unit.grints_per_unit);
  for (const std::string& id : o.exclude_coin_ids) selection.excluded_coin_ids.push_back(bytes32::from_hexstr(id));
  selection.reuse_puzhash = reuse_puzhash(o.reuse);
  if (unit.type != WalletType::STANDARD_WALLET && unit.type != WalletType::TUXA)
    fail_with(console, "Only standard wallet and TUXA wallets are supported");
  console.out << "Submitting transaction...\n";
  console.out.flush();
  wallet::TransactionRecord tx;
  if (unit.type == WalletType::STANDARD_WALLET) {
    // A positive lock makes the payment one the sender may take back until
    // the recipient claims it.
    Json decorator(nullptr);
    if (o.clawback_time > 0) {
      JsonObject clawback;
      clawback.append("decorator", Json("CLAWBACK"));
      clawback.append("clawback_timelock", Json(o.clawback_time));
      decorator = Json(JsonArray{Json(std::move(clawback))});
    }
    tx = w.run(w.client().send_transaction(o.wallet_id, amount_grints, o.address, fee_grints, memos, selection,
                                           std::move(decorator)));
  } else {
    tx = w.run(w.client().tuxa_spend(o.wallet_id, std::nullopt, amount_grints, o.address, fee_grints,
                                     memos.value_or(std::vector<std::string>{}), selection));
  }
  if (!await_node_answers(w, o.wallet_id, tx.name, console))
    console.out << "Transaction not yet submitted to nodes\n" << get_status_hint(w.fingerprint(), tx.name) << "\n";
}

struct WalletShowOptions {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
  std::optional<std::string> wallet_type;
};

std::uint64_t balance_member(const Json& balance, std::string_view key) {
  const Json* value = balance.find(key);
  return value == nullptr || value->is_null() ? 0 : value->as_int<uint64>().value();
}

void show_wallet(WalletSession& w, const WalletShowOptions& o, Console& console) {
  std::optional<WalletType> filter;
  if (o.wallet_type) filter = wallet_type_from_lower_name(*o.wallet_type);
  const Json wallets = w.run(w.client().get_wallets(filter));
  const bool synced = w.run(w.client().get_synced());
  const bool syncing = w.run(w.client().get_sync_status());
  const std::uint32_t height = w.run(w.client().get_height_info());
  std::ostream& out = console.out;
  out << "Wallet height: " << height << "\n";
  if (syncing)
    out << "Sync status: Syncing...\n";
  else if (synced)
    out << "Sync status: Synced\n";
  else
    out << "Sync status: Not synced\n";
  if (synced && !syncing) {
    const std::string prefix = address_prefix(w.config());
    if (!wallets.is_array() || wallets.as_array().empty()) {
      const std::string hint = filter ? fmt::format(" from type {} ", wallet_type_name(*filter)) : " ";
      out << fmt::format("\nNo wallets{}available for fingerprint: {}\n", hint, w.fingerprint());
    } else {
      out << "Balances, fingerprint: " << w.fingerprint() << "\n";
    }
    const auto line = [&out](std::string_view label, const std::string& value) {
      out << fmt::format("   {:<23} {}\n", label, value);
    };
    if (wallets.is_array()) {
      for (const Json& summary : wallets.as_array()) {
        const std::uint32_t id = summary.at("id").as_int<uint32>().value();
        const auto type = wallet::enum_from_int<WalletType>(summary.at("type").as_int<int64>().value());
        const Json balance = w.run(w.client().get_wallet_balance(id));
        const CoinUnit unit = wallet_coin_unit(type, prefix);
        out << "\n" << text_member(summary, "name") << ":\n";
        line("-Total Balance:", balance_text(balance_member(balance, "confirmed_wallet_balance"),
                                             unit.grints_per_unit, unit.name));
        line("-Pending Total Balance:", balance_text(balance_member(balance, "unconfirmed_wallet_balance"),
                                                     unit.grints_per_unit, unit.name));
        line("-Spendable:",
             balance_text(balance_member(balance, "spendable_balance"), unit.grints_per_unit, unit.name));
        line("-Type:", wallet_type_name(type));
        if (type == WalletType::DECENTRALIZED_ID) {
          const Json did = w.run(w.client().fetch("did_get_did", JsonObject{{"wallet_id", id}}));
          line("-DID ID:", text_member(did, "my_did"));
        } else if (type == WalletType::NFT) {
          const Json did = w.run(w.client().fetch("nft_get_wallet_did", JsonObject{{"wallet_id", id}}));
          const std::string did_id = text_member(did, "did_id");
          if (!did_id.empty()) line("-DID ID:", did_id);
        } else if (const std::string data = text_member(summary, "data"); !data.empty()) {
          line("-Asset ID:", data.substr(0, 64));
        }
        line("-Wallet ID:", std::to_string(id));
      }
    }
  }
  out << " \n";
  const YAML::Node section = w.config()["wallet"];
  YAML::Node trusted = section ? section["trusted_peers"] : YAML::Node();
  w.run(print_connections(w.client(), trusted ? trusted : YAML::Node(YAML::NodeType::Map), out));
}

struct ClawbackOptions {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
  std::uint32_t wallet_id = 1;
  std::string fee;
  std::string tx_ids;
};

void clawback(WalletSession& w, const ClawbackOptions& o, Console& console) {
  if (o.tx_ids.empty()) fail_with(console, "Transaction ID is required.");
  std::vector<bytes32> ids;
  for (const std::string& id : split_commas(o.tx_ids)) ids.push_back(bytes32::from_hexstr(id));
  const Decimal fee = Decimal::from_text(o.fee);
  if (fee < Decimal{}) fail_with(console, "Batch fee cannot be negative.");
  const Json reply = w.run(w.client().spend_clawback_coins(ids, decimal_to_grints(fee, kGrintsPerZunt)));
  console.out << one_line_text(reply) << "\n";
  // A reply that names no spend did nothing: say so rather than pass it
  // off as done.
  const Json* spent = reply.find("transaction_ids");
  if (spent == nullptr || !spent->is_array() || spent->as_array().empty())
    fail_with(console, "No clawback transaction was made.");
}

struct AddTokenOptions {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
  std::string asset_id;
  std::optional<std::string> token_name;
};

// Without a name the wallet keeps the one it has (a new wallet its own
// default), and the lines show that one.
void add_token(WalletSession& w, const AddTokenOptions& o, Console& console) {
  const std::optional<Bytes> raw = try_from_hex(o.asset_id);
  if (!raw) fail_with(console, fmt::format("{} is not a valid Asset ID", o.asset_id));
  const bytes32 asset_id = bytes32::from_hexstr(o.asset_id);
  const auto known = w.run(w.client().tuxa_asset_id_to_name(asset_id));
  if (!known || !known->first) {
    const Json created = w.run(w.client().create_wallet_for_existing_tuxa(asset_id));
    const std::uint32_t wallet_id = created.at("wallet_id").as_int<uint32>().value();
    if (o.token_name) w.run(w.client().set_tuxa_name(wallet_id, *o.token_name));
    const std::string name = o.token_name ? *o.token_name : w.run(w.client().get_tuxa_name(wallet_id));
    console.out << fmt::format("Successfully added {} with wallet id {} on key {}\n", name, wallet_id,
                               w.fingerprint());
    return;
  }
  const std::uint32_t wallet_id = *known->first;
  const std::string& old_name = known->second;
  if (o.token_name) w.run(w.client().set_tuxa_name(wallet_id, *o.token_name));
  console.out << fmt::format("Successfully renamed {} with wallet_id {} on key {} to {}\n", old_name, wallet_id,
                             w.fingerprint(), o.token_name.value_or(old_name));
}

struct WalletCommon {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
  std::uint32_t wallet_id = 1;
};

void add_standard_commands(CLI::App& group, const std::filesystem::path& root, Console& console,
                           std::function<int()>& action) {
  {
    auto o = std::make_shared<GetTransactionOptions>();
    CLI::App* cmd = wallet_command<GetTransactionOptions>(
        group, "get_transaction", "Get a transaction", o, true, root, console, action,
        [&console](WalletSession& w, const GetTransactionOptions& opts) { get_transaction(w, opts, console); });
    cmd->add_option("--tx_id", o->tx_id, "transaction id to search for (short form -tx)")->required();
    cmd->add_flag("-v,--verbose", o->verbose, "Show the whole transaction record");
  }
  {
    auto o = std::make_shared<GetTransactionsOptions>();
    CLI::App* cmd = wallet_command<GetTransactionsOptions>(
        group, "get_transactions", "Get all transactions", o, true, root, console, action,
        [&console](WalletSession& w, const GetTransactionsOptions& opts) { get_transactions(w, opts, console); });
    cmd->add_option("-o,--offset", o->offset, "Skip transactions from the beginning of the list")
        ->capture_default_str();
    cmd->add_option("-l,--limit", o->limit, "Max number of transactions to return")->capture_default_str();
    cmd->add_flag("-v,--verbose", o->verbose, "Show whole transaction records");
    add_paginate_option(*cmd, o->paginate);
    cmd->add_flag_callback("--sort-by-height", [o] { o->sort_key = "CONFIRMED_AT_HEIGHT"; },
                           "Sort transactions by height");
    cmd->add_flag_callback("--sort-by-relevance", [o] { o->sort_key = "RELEVANCE"; },
                           "Sort transactions by {confirmed, height, time}");
    cmd->add_flag("--reverse", o->reverse, "Reverse the transaction ordering");
    cmd->add_flag("--clawback", o->clawback, "Only show clawback transactions");
  }
  {
    auto o = std::make_shared<SendOptions>();
    CLI::App* cmd = wallet_command<SendOptions>(
        group, "send", "Send morv to another wallet", o, true, root, console, action,
        [&console](WalletSession& w, const SendOptions& opts) { send(w, opts, console); });
    add_fee_option(*cmd, o->fee);
    add_reuse_option(*cmd, o->reuse);
    cmd->add_option("-a,--amount", o->amount, "How much morv to send, in ZUNT")->required();
    cmd->add_option("-e,--memo", o->memo, "Additional memo for the transaction");
    cmd->add_option("-t,--address", o->address, "Address to send the ZUNT")->required();
    cmd->add_flag("-o,--override", o->override_check, "Submits transaction without checking for unusual values");
    cmd->add_option("--min-coin-amount", o->min_coin_amount,
                    "Ignore coins worth less then this much ZUNT or TUXA units (short form -ma)")
        ->capture_default_str();
    cmd->add_option("-l,--max-coin-amount", o->max_coin_amount,
                    "Ignore coins worth more then this much ZUNT or TUXA units")
        ->capture_default_str();
    cmd->add_option("--exclude-coin", o->exclude_coin_ids, "Exclude this coin from being spent.");
    cmd->add_option("--clawback_time", o->clawback_time,
                    "The seconds that the recipient needs to wait to claim the fund. A positive number will enable "
                    "the Clawback features.")
        ->capture_default_str();
  }
  {
    auto o = std::make_shared<WalletShowOptions>();
    CLI::App* cmd = wallet_command<WalletShowOptions>(
        group, "show", "Show wallet information", o, false, root, console, action,
        [&console](WalletSession& w, const WalletShowOptions& opts) { show_wallet(w, opts, console); });
    std::vector<std::string> kinds;
    for (const auto& [type, name] : wallet::kWalletTypeNames) {
      std::string lower(name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      kinds.push_back(lower);
    }
    cmd->add_option("-w,--wallet_type", o->wallet_type, "Choose a specific wallet type to return")
        ->check(CLI::IsMember(kinds));
  }
  {
    struct Options : WalletCommon {
      bool new_address = false;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = wallet_command<Options>(
        group, "get_address", "Get a wallet receive address", o, true, root, console, action,
        [&console](WalletSession& w, const Options& opts) {
          console.out << w.run(w.client().get_next_address(opts.wallet_id, opts.new_address)) << "\n";
        });
    cmd->add_flag_callback("-n,--new-address", [o] { o->new_address = true; },
                           "Create a new wallet receive address");
    cmd->add_flag_callback("-l,--latest-address", [o] { o->new_address = false; },
                           "Use the latest wallet receive address (the default)");
  }
  {
    auto o = std::make_shared<ClawbackOptions>();
    CLI::App* cmd = wallet_command<ClawbackOptions>(
        group, "clawback",
        "Claim or revert a Clawback transaction. The wallet will automatically detect if you are able to revert or "
        "claim.",
        o, true, root, console, action,
        [&console](WalletSession& w, const ClawbackOptions& opts) { clawback(w, opts, console); });
    add_fee_option(*cmd, o->fee);
    cmd->add_option("--tx_ids", o->tx_ids,
                    "IDs of the Clawback transactions you want to revert or claim. Separate multiple IDs by comma "
                    "(,). (short form -ids)")
        ->capture_default_str();
  }
  {
    auto o = std::make_shared<AddTokenOptions>();
    CLI::App* cmd = wallet_command<AddTokenOptions>(
        group, "add_token", "Add/Rename a TUXA to the wallet by its asset ID", o, false, root, console, action,
        [&console](WalletSession& w, const AddTokenOptions& opts) { add_token(w, opts, console); });
    cmd->get_option("--fingerprint")->description("The wallet fingerprint you wish to add the token to");
    cmd->add_option("--asset-id", o->asset_id, "The Asset ID of the coin you wish to add/rename (short form -id)")
        ->required();
    cmd->add_option("-n,--token-name", o->token_name, "The name you wish to designate to the token");
  }
  {
    auto o = std::make_shared<WalletCommon>();
    wallet_command<WalletCommon>(
        group, "delete_unconfirmed_transactions", "Deletes all unconfirmed transactions for this wallet ID", o,
        true, root, console, action, [&console](WalletSession& w, const WalletCommon& opts) {
          w.run(w.client().delete_unconfirmed_transactions(opts.wallet_id));
          console.out << fmt::format("Successfully deleted all unconfirmed transactions for wallet id {} on key {}\n",
                                     opts.wallet_id, w.fingerprint());
        });
  }
  {
    struct Options {
      std::optional<std::uint16_t> port;
      std::optional<std::uint32_t> fingerprint;
    };
    auto o = std::make_shared<Options>();
    wallet_command<Options>(group, "get_derivation_index", "Get the last puzzle hash derivation path index", o,
                            false, root, console, action, [&console](WalletSession& w, const Options&) {
                              const std::optional<std::uint32_t> index =
                                  w.run(w.client().get_current_derivation_index());
                              console.out << "Last derivation index: "
                                          << (index ? std::to_string(*index) : std::string("None")) << "\n";
                            });
  }
  {
    struct Options {
      std::optional<std::uint16_t> port;
      std::optional<std::uint32_t> fingerprint;
      std::uint32_t index = 0;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = wallet_command<Options>(
        group, "update_derivation_index", "Generate additional derived puzzle hashes starting at the provided index",
        o, false, root, console, action, [&console](WalletSession& w, const Options& opts) {
          console.out << "Updating derivation index... This may take a while.\n";
          console.out.flush();
          const std::uint32_t index = w.run(w.client().extend_derivation_index(opts.index));
          console.out << "Updated derivation index: " << index << "\n"
                      << "Your balances may take a while to update.\n";
        });
    cmd->add_option("-i,--index", o->index, "Index to set. Must be greater than the current derivation index")
        ->required();
  }
  {
    struct Options {
      std::optional<std::uint16_t> port;
      std::optional<std::uint32_t> fingerprint;
      std::string address;
      std::string message;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = wallet_command<Options>(
        group, "sign_message", "Sign a message by a derivation address", o, false, root, console, action,
        [&console](WalletSession& w, const Options& opts) {
          const Json reply = w.run(w.client().sign_message_by_address(opts.address, opts.message));
          print_signing_reply(reply, opts.message, console.out);
        });
    cmd->add_option("-a,--address", o->address, "The address you want to use for signing")->required();
    cmd->add_option("-m,--hex_message", o->message, "The hex message you want sign")->required();
  }
}

}  // namespace

void add_wallet_commands(CLI::App& group, const std::filesystem::path& root, Console& console,
                         std::function<int()>& action) {
  add_standard_commands(group, root, console, action);
  add_coins_commands(group, root, console, action);
  add_did_commands(group, root, console, action);
  add_offer_commands(group, root, console, action);
  add_nft_commands(group, root, console, action);
  add_vcs_commands(group, root, console, action);
  add_notifications_commands(group, root, console, action);
}

std::string text_member(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr || value->is_null()) return "";
  return value->is_string() ? value->as_string() : one_line_text(*value);
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t comma = text.find(',', at);
    pieces.emplace_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return pieces;
    at = comma + 1;
  }
}

Json string_list(const std::vector<std::string>& texts) {
  JsonArray out;
  for (const std::string& t : texts) out.push_back(Json(t));
  return Json(std::move(out));
}

void print_signing_reply(const Json& reply, std::string_view message, std::ostream& out) {
  out << "\nMessage: " << message << "\n"
      << "Public Key: " << text_member(reply, "pubkey") << "\n"
      << "Signature: " << text_member(reply, "signature") << "\n"
      << "Signing Mode: " << text_member(reply, "signing_mode") << "\n";
}

void run_or_fail(Console& console, std::string_view failure, const std::function<void()>& step) {
  std::string error;
  try {
    step();
    return;
  } catch (const CommandFailed&) {
    throw;
  } catch (const rpc::RpcCallError& e) {
    error = one_line_text(e.response());
  } catch (const std::exception& e) {
    error = e.what();
  }
  fail_with(console, std::string(failure) + error);
}

wallet::WalletType get_wallet_type(WalletSession& w, std::uint32_t wallet_id) {
  const Json wallets = w.run(w.client().get_wallets());
  if (wallets.is_array()) {
    for (const Json& summary : wallets.as_array()) {
      if (summary.at("id").as_int<uint32>().value() == wallet_id)
        return wallet::enum_from_int<WalletType>(summary.at("type").as_int<int64>().value());
    }
  }
  throw ValueError(fmt::format("Wallet ID not found: {}", wallet_id));
}

std::string get_unit_name_for_wallet_id(WalletSession& w, wallet::WalletType type, std::uint32_t wallet_id) {
  switch (type) {
    case WalletType::STANDARD_WALLET:
    case WalletType::POOLING_WALLET:
    case WalletType::DATA_LAYER:
    case WalletType::VC:
      return native_currency_name(w.config());
    case WalletType::TUXA: {
      const Json reply = w.run(w.client().fetch("tuxa_get_name", JsonObject{{"wallet_id", wallet_id}}));
      return text_member(reply, "name");
    }
    default:
      throw ValueError(fmt::format("Operation is not supported for Wallet type {}", wallet_type_name(type)));
  }
}

std::string address_prefix(const YAML::Node& config) { return selected_network_address_prefix(config); }

std::string native_currency_name(const YAML::Node& config) { return upper(address_prefix(config)); }

WalletUnit wallet_unit_or_fail(WalletSession& w, std::uint32_t wallet_id, Console& console) {
  try {
    const WalletType type = get_wallet_type(w, wallet_id);
    return {type, get_grint_per_unit(type)};
  } catch (const ValueError&) {
    fail_with(console, fmt::format("Wallet id: {} not found.", wallet_id));
  }
}

void require_synced(WalletSession& w, Console& console) {
  if (!w.run(w.client().get_synced())) fail_with(console, "Wallet not synced. Please wait.");
}

bool await_node_answers(WalletSession& w, std::uint32_t wallet_id, const bytes32& tx_id, Console& console) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kSubmitWait) {
    w.run(async::sleep(kSubmitPoll));
    const wallet::TransactionRecord now = w.run(w.client().get_transaction(wallet_id, tx_id));
    if (!now.sent_to.empty()) {
      console.out << transaction_submitted_msg(now) << "\n" << transaction_status_msg(w.fingerprint(), tx_id) << "\n";
      return true;
    }
  }
  return false;
}

void fail_with(Console& console, const std::string& message) {
  console.out << message << "\n";
  throw CommandFailed(1);
}

std::string get_status_hint(std::uint32_t fingerprint, const bytes32& tx_id) {
  return fmt::format("To get status, use command: morv wallet get_transaction -f {} -tx 0x{}", fingerprint,
                     tx_id.to_string());
}

}  // namespace morv::cmds
