/*
 * Lists, combines and splits the coins of a wallet, and sends, shows and deletes its
 * notifications. Each command binds its options to a shared struct, and its parser callback stores
 * a closure in `action`; that closure later passes a worker to execute_with_wallet, which supplies
 * the WalletSession. The workers turn the option texts into numbers and ids and make their client
 * calls through w.run. Coin amounts stay text until the wallet is known, because the grints per
 * unit depend on the wallet, while fees are read in ZUNT. Sums that could pass 64 bits are formed
 * in 128 bits and checked before use.
 */
#include "morv/cmds/coins_cmds.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/wallet_cmds.hpp"
#include "morv/cmds/wallet_options.hpp"
#include "morv/cmds/wallet_units.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"

namespace morv::cmds {
namespace {

using wallet::WalletType;

// Counted within one section, so a new section starts with a full page.
constexpr std::size_t kCoinsPerPage = 5;

// Keeps the order and any duplicates. The factor has to be that of the wallet the amounts are
// meant for, as the same text stands for a different count of grints in another wallet.
std::vector<std::uint64_t> amounts_in_grints(const std::vector<std::string>& texts, std::uint64_t grints_per_unit) {
  std::vector<std::uint64_t> out;
  for (const std::string& text : texts) out.push_back(grints_from_text(text, grints_per_unit));
  return out;
}

// An empty input gives an empty list, and the callers differ in what they make of that: `combine`
// takes it as no restriction, while `get` does not call this at all without ids.
std::vector<bytes32> ids_from_hex(const std::vector<std::string>& texts) {
  std::vector<bytes32> out;
  for (const std::string& text : texts) out.push_back(bytes32::from_hexstr(text));
  return out;
}

// ---- coins list ----

struct ListOptions {
  // Empty when the option is not given; the choice is then left to execute_with_wallet, as with
  // the fingerprint.
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
  std::uint32_t wallet_id = 1;
  bool show_unconfirmed = false;
  // Kept as text, since it can be converted only after the wallet id has been looked up and its
  // unit is known.
  std::string min_amount = "0";
  std::string max_amount = "0";
  std::vector<std::string> exclude_coins;
  std::vector<std::string> exclude_amounts;
  // Three states: on, off, or not given, in which case paging_default decides.
  std::optional<bool> paginate;
};

// Brings confirmed records and bare pending coins into one shape, so that one function can print
// all three sections.
struct ListedCoin {
  Coin coin;
  std::optional<std::uint32_t> height;  // nothing for a coin not yet confirmed
};

// One section of the listing, paged on its own: "q" ends this section only.
void print_coin_section(const std::vector<ListedCoin>& coins, std::string_view address_label, const std::string& prefix,
                        std::uint64_t grints_per_unit, bool paging, Console& console) {
  // A section without coins still says so, because its heading has already been printed by the
  // caller.
  if (coins.empty()) {
    console.out << "\tNo Coins.\n";
    return;
  }
  for (std::size_t i = 0; i < coins.size(); ++i) {
    const ListedCoin& c = coins[i];
    const std::string amount = balance_text(c.coin.amount.value(), grints_per_unit, "", true);
    console.out << "Coin ID: 0x" << c.coin.name().to_string() << "\n"
                << "\t" << address_label << encode_puzzle_hash(c.coin.puzzle_hash, prefix) << " Amount: " << amount
                << (c.height ? fmt::format(", Confirmed in block: {}", *c.height)
                             : std::string(", Not yet confirmed in a block."))
                << "\n\n";
    // Asks after each full page, but not when nothing follows: 12 coins ask after 5 and 10, and 10
    // coins ask only after 5. The prompt stands last in the condition, so the user is asked only
    // when the other tests hold.
    if (paging && (i + 1) % kCoinsPerPage == 0 && i + 1 < coins.size() && !ask_next_page(console)) return;
  }
}

// Fetches the coins in one call and prints the counts followed by the sections. The unit lookup
// comes first because the four filters below it cannot be converted without it.
void list_coins(WalletSession& w, const ListOptions& o, Console& console) {
  const std::string prefix = selected_network_address_prefix(w.config()["wallet"]);
  const WalletUnit unit = wallet_unit_or_fail(w, o.wallet_id, console);
  require_synced(w, console);
  wallet::CoinSelectionArgs selection;
  selection.min_coin_amount = grints_from_text(o.min_amount, unit.grints_per_unit);
  selection.max_coin_amount = grints_from_text(o.max_amount, unit.grints_per_unit);
  selection.excluded_amounts = amounts_in_grints(o.exclude_amounts, unit.grints_per_unit);
  selection.excluded_coin_ids = ids_from_hex(o.exclude_coins);
  // The filters are applied by the wallet service, not here. All three groups come from this one
  // reply, so the counts and the sections describe the same state.
  const wallet::SpendableCoins coins = w.run(w.client().get_spendable_coins(o.wallet_id, selection));
  std::vector<ListedCoin> confirmed, removals, additions;
  for (const CoinRecord& r : coins.confirmed_records) confirmed.push_back({r.coin, r.confirmed_block_index.value()});
  for (const CoinRecord& r : coins.unconfirmed_removals) removals.push_back({r.coin, r.confirmed_block_index.value()});
  for (const Coin& c : coins.unconfirmed_additions) additions.push_back({c, std::nullopt});
  std::ostream& out = console.out;
  // The total is confirmed plus additions, with removals left out: 7 confirmed, 2 additions and 3
  // removals give 9. The counts of additions and removals are shown even without
  // --show-unconfirmed.
  out << fmt::format("There are a total of {} coins in wallet {}.\n", confirmed.size() + additions.size(),
                     o.wallet_id)
      << fmt::format("{} confirmed coins.\n", confirmed.size())
      << fmt::format("{} unconfirmed additions.\n", additions.size())
      << fmt::format("{} unconfirmed removals.\n", removals.size()) << "Confirmed coins:\n";
  // Decided once and used for all the sections, so they cannot differ in paging.
  const bool paging = paging_default(o.paginate);
  print_coin_section(confirmed, "Address: ", prefix, unit.grints_per_unit, paging, console);
  if (o.show_unconfirmed) {
    out << "\nUnconfirmed Removals:\n";
    print_coin_section(removals, "Previous Address: ", prefix, unit.grints_per_unit, paging, console);
    out << "\nUnconfirmed Additions:\n";
    print_coin_section(additions, "New Address: ", prefix, unit.grints_per_unit, paging, console);
  }
}

// ---- coins combine ----

struct CombineOptions {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
  std::uint32_t wallet_id = 1;
  std::string fee;
  // Zero stands for no target and makes combine_coins gather the coins itself instead of asking
  // the wallet to select them.
  std::string target_amount = "0";
  std::string min_amount = "0";
  std::vector<std::string> exclude_amounts;
  // The default is the limit itself, so a call without -n passes within_coin_limit.
  std::uint32_t number_of_coins = kMaxCoinsPerTransaction;
  std::string max_amount = "0";
  std::vector<std::string> input_coins;
  bool largest_first = false;
};

// Chooses coins, asks the user, then spends them all into a single new coin of the same wallet.
// With a target the wallet service selects the coins; without one the spendable coins are fetched
// and then filtered, sorted and cut here. Nothing is sent before the user has agreed.
void combine_coins(WalletSession& w, const CombineOptions& o, Console& console) {
  // The fee is in ZUNT whatever the wallet holds, so it does not use the wallet's own unit as the
  // other amounts do.
  const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
  const WalletUnit unit = wallet_unit_or_fail(w, o.wallet_id, console);
  require_synced(w, console);
  // Only in a standard wallet does the fee come out of the coins being combined. This decides the
  // amount to select, the check of the total and the value of the new coin.
  const bool standard = unit.type == WalletType::STANDARD_WALLET;
  wallet::CoinSelectionArgs selection;
  // With coins named by id the bound is set to 0 and the --max-amount text is not read.
  selection.max_coin_amount = o.input_coins.empty() ? grints_from_text(o.max_amount, unit.grints_per_unit) : 0;
  selection.min_coin_amount = grints_from_text(o.min_amount, unit.grints_per_unit);
  selection.excluded_amounts = amounts_in_grints(o.exclude_amounts, unit.grints_per_unit);
  const std::uint64_t target = grints_from_text(o.target_amount, unit.grints_per_unit);
  std::vector<Coin> coins;
  if (target != 0) {
    // Coins already of the target amount stay as they are.
    selection.excluded_amounts.push_back(target);
    // Guards the addition in the next statement against wrapping. It subtracts on the side of the
    // maximum, which cannot wrap: if the maximum were 100 and the fee 3, a target of 97 would pass
    // and 98 would throw.
    if (standard && target > std::numeric_limits<std::uint64_t>::max() - fee)
      throw ValueError("The target amount and the fee do not fit into uint64");
    // The fee is selected on top of the target because it is taken off again below. With target
    // 100 and fee 5 at least 105 is asked for; if the coins add up to 110, the new coin holds 105.
    coins = w.run(w.client().select_coins(standard ? target + fee : target, o.wallet_id, selection));
  } else {
    const wallet::SpendableCoins spendable = w.run(w.client().get_spendable_coins(o.wallet_id, selection));
    const std::vector<bytes32> wanted = ids_from_hex(o.input_coins);
    // Only confirmed coins are considered. An empty list of wanted ids lets each of them through;
    // otherwise a coin must match one of the ids.
    for (const CoinRecord& r : spendable.confirmed_records)
      if (wanted.empty() || std::find(wanted.begin(), wanted.end(), r.coin.name()) != wanted.end())
        coins.push_back(r.coin);
    // These checks look at what was found before the list is cut, so their messages speak of the
    // wallet's coins and not of the -n limit.
    if (coins.empty()) fail_with(console, "No coins to combine.");
    if (coins.size() == 1) fail_with(console, "Only one coin found, you need at least two coins to combine.");
    // Has to come before the cut, which drops coins from the end. Amounts 5, 1, 3 with a limit of
    // 2 leave 1 and 3, or 5 and 3 with --largest-first. Being stable, the sort keeps coins of
    // equal amount in the order of the reply.
    std::stable_sort(coins.begin(), coins.end(), [&](const Coin& a, const Coin& b) {
      return o.largest_first ? a.amount.value() > b.amount.value() : a.amount.value() < b.amount.value();
    });
    if (coins.size() > o.number_of_coins) coins.resize(o.number_of_coins);
  }
  console.out << fmt::format("Combining {} coins.\n", coins.size());
  const std::optional<std::string> answer = read_answer(console, "Would you like to Continue? (y/n): ");
  // Only the exact text "y" goes on. "Y", "yes" and the end of input all leave here without
  // raising an error.
  if (!answer || *answer != "y") return;
  // Each amount can be close to the 64-bit maximum, so two coins may already exceed it. In 128
  // bits the sum cannot wrap.
  unsigned __int128 total = 0;
  for (const Coin& c : coins) total += c.amount.value();
  // A total equal to the fee is refused as well, since the new coin would be worth nothing. The
  // check also keeps the unsigned subtraction below from wrapping.
  if (standard && total <= fee) fail_with(console, "Total amount is less than 0 after fee, exiting.");
  const unsigned __int128 output = standard ? total - fee : total;
  // The cast to 64 bits in the call below would silently drop the high bits of a larger value.
  if (output > std::numeric_limits<std::uint64_t>::max())
    throw ValueError("The combined amount does not fit into uint64");
  // Asked for only after the user has agreed and the amounts have passed their checks.
  const bytes32 target_ph = decode_puzzle_hash(w.run(w.client().get_next_address(o.wallet_id, false)));
  // One output and an explicit list of inputs: passing `coins` ties the transaction to the
  // selection whose size the user has just confirmed.
  const wallet::TransactionRecord tx = w.run(w.client().send_transaction_multi(
      o.wallet_id, {wallet::Addition{target_ph, static_cast<std::uint64_t>(output), {}}}, coins, fee));
  console.out << "Transaction sent: " << tx.name.to_string() << "\n" << get_status_hint(w.fingerprint(), tx.name) << "\n";
}

// ---- coins split ----

struct SplitOptions {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fingerprint;
  std::uint32_t wallet_id = 1;
  std::string fee;
  // A mere initial value: the option is required, so the parser always replaces it or reports a
  // usage error.
  std::uint32_t number_of_coins = 0;
  std::string amount_per_coin;
  std::string target_coin_id;
};

// Spends one coin into a number of new coins of equal amount. The checks come before the loop that
// asks for addresses, so a split the coin cannot pay for requests none.
void split_coins(WalletSession& w, const SplitOptions& o, Console& console) {
  const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
  // Converted before the first question to the wallet, so that an id that cannot be read stops the
  // command early.
  const bytes32 coin_id = bytes32::from_hexstr(o.target_coin_id);
  const WalletUnit unit = wallet_unit_or_fail(w, o.wallet_id, console);
  require_synced(w, console);
  const std::uint64_t amount_per_coin = grints_from_text(o.amount_per_coin, unit.grints_per_unit);
  // The cast has to be on a factor and not on the product. In 64 bits two coins of 2^63 grints
  // would wrap to 0 and pass the comparison with the coin's amount.
  unsigned __int128 total = static_cast<unsigned __int128>(amount_per_coin) * o.number_of_coins;
  // In a standard wallet the coin pays the fee too: 4 coins of 10 with a fee of 1 need 41. In
  // another wallet the coin has to cover only the 40.
  if (unit.type == WalletType::STANDARD_WALLET) total += fee;
  const std::vector<CoinRecord> records = w.run(w.client().get_coin_records_by_names({coin_id}, true));
  // An empty reply has to be caught here, as front() on an empty vector is undefined.
  if (records.empty()) throw ValueError(fmt::format("Coin 0x{} not found", coin_id.to_string()));
  const Coin coin = records.front().coin;
  // Equality passes, so a coin may be split without remainder. The comparison is made in 128-bit
  // integers; the doubles below serve only the text of the message.
  if (coin.amount.value() < total) {
    const double per_unit = static_cast<double>(unit.grints_per_unit);
    fail_with(console,
              fmt::format("Coin amount: {} is less than the total amount of the split: {}, exiting.\n"
                          "Try using a smaller fee or amount.",
                          double_text(static_cast<double>(coin.amount.value()) / per_unit),
                          double_text(static_cast<double>(total) / per_unit)));
  }
  std::vector<wallet::Addition> additions;
  for (std::uint32_t i = 0; i < o.number_of_coins; ++i) {
    // The address is asked for inside the loop, one request for each new coin, while the amount is
    // the same for all of them.
    const bytes32 ph = decode_puzzle_hash(w.run(w.client().get_next_address(o.wallet_id, true)));
    additions.push_back(wallet::Addition{ph, amount_per_coin, {}});
  }
  // The additions hold only the requested coins; an excess of the spent coin over the total is not
  // listed among them.
  const wallet::TransactionRecord tx =
      w.run(w.client().send_transaction_multi(o.wallet_id, std::move(additions), {coin}, fee));
  console.out << "Transaction sent: " << tx.name.to_string() << "\n" << get_status_hint(w.fingerprint(), tx.name) << "\n";
}

// The limit is checked before the wallet is asked anything.
bool within_coin_limit(std::uint32_t n, Console& console) {
  // The limit itself is still allowed. On false the text has already been printed, and the callers
  // only have to return status 1.
  if (n <= kMaxCoinsPerTransaction) return true;
  console.out << fmt::format("{} coins is greater then the maximum limit of {} coins.\n", n, kMaxCoinsPerTransaction);
  return false;
}

// A template because the option structs are unrelated types; each one used here must have members
// named `port` and `fingerprint`. The coins commands pass true for the last argument and the
// notification commands false.
template <class Options>
void add_key_blocks(CLI::App& cmd, Options& o, bool wallet_port_short_p) {
  add_wallet_port_option(cmd, o.port, wallet_port_short_p);
  add_fingerprint_option(cmd, o.fingerprint);
}

}  // namespace

// `root`, `console` and `action` are captured by reference and must outlive the run of the action.
// The reference to `root` is also what lets a path settled after the parse reach the commands.
void add_coins_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                        std::function<int()>& action) {
  CLI::App* coins = wallet_group.add_subcommand("coins", "Manage your wallets coins");
  coins->require_subcommand(1);
  {
    // The parser writes into the fields of this object after the function has returned. The copies
    // of the pointer in the callback and the action keep it alive until then.
    auto o = std::make_shared<ListOptions>();
    CLI::App* cmd = coins->add_subcommand("list", "List all coins");
    add_key_blocks(*cmd, *o, true);
    add_wallet_id_option(*cmd, o->wallet_id);
    cmd->add_flag("-u,--show-unconfirmed", o->show_unconfirmed, "Separately display unconfirmed coins.");
    cmd->add_option("--min-amount", o->min_amount, "Ignore coins worth less then this much ZUNT or TUXA units")
        ->capture_default_str();
    cmd->add_option("--max-amount", o->max_amount, "Ignore coins worth more then this much ZUNT or TUXA units")
        ->capture_default_str();
    cmd->add_option("--exclude-coin", o->exclude_coins, "prevent this coin from being included.");
    cmd->add_option("--exclude-amount", o->exclude_amounts,
                    "Exclude any coins with this ZUNT or TUXA amount from being included.");
    add_paginate_option(*cmd, o->paginate);
    cmd->callback([&root, &console, &action, o] {
      action = [&root, &console, o] {
        return execute_with_wallet(root, o->port, o->fingerprint, console,
                                   [&](WalletSession& w) { list_coins(w, *o, console); });
      };
    });
  }
  {
    auto o = std::make_shared<CombineOptions>();
    CLI::App* cmd = coins->add_subcommand("combine", "Combine dust coins");
    add_key_blocks(*cmd, *o, true);
    add_wallet_id_option(*cmd, o->wallet_id);
    add_fee_option(*cmd, o->fee);
    cmd->add_option("-a,--target-amount", o->target_amount,
                    "Select coins until this amount (in ZUNT or TUXA) is reached. Combine all selected coins into "
                    "one coin, which will have a value of at least target-amount")
        ->capture_default_str();
    cmd->add_option("--min-amount", o->min_amount, "Ignore coins worth less then this much ZUNT or TUXA units")
        ->capture_default_str();
    cmd->add_option("--exclude-amount", o->exclude_amounts,
                    "Exclude any coins with this ZUNT or TUXA amount from being included.");
    cmd->add_option("-n,--number-of-coins", o->number_of_coins,
                    "The number of coins we are combining.")
        ->capture_default_str();
    cmd->add_option("--max-amount", o->max_amount, "Ignore coins worth more then this much ZUNT or TUXA units")
        ->capture_default_str();
    cmd->add_option("--input-coin", o->input_coins, "Only combine coins with these ids.");
    // Two flags write the same field, so with neither given the initial value stands and the
    // smallest coins come first.
    cmd->add_flag_callback("--largest-first", [o] { o->largest_first = true; }, "Sort coins from largest to smallest");
    cmd->add_flag_callback("--smallest-first", [o] { o->largest_first = false; },
                           "Sort coins from smallest to largest (the default)");
    cmd->callback([&root, &console, &action, o] {
      action = [&root, &console, o] {
        if (!within_coin_limit(o->number_of_coins, console)) return 1;
        return execute_with_wallet(root, o->port, o->fingerprint, console,
                                   [&](WalletSession& w) { combine_coins(w, *o, console); });
      };
    });
  }
  {
    auto o = std::make_shared<SplitOptions>();
    CLI::App* cmd = coins->add_subcommand("split", "Split up larger coins");
    add_key_blocks(*cmd, *o, true);
    add_wallet_id_option(*cmd, o->wallet_id);
    add_fee_option(*cmd, o->fee);
    cmd->add_option("-n,--number-of-coins", o->number_of_coins, "The number of coins we are creating.")->required();
    cmd->add_option("-a,--amount-per-coin", o->amount_per_coin, "The amount of each newly created coin, in ZUNT")
        ->required();
    cmd->add_option("-t,--target-coin-id", o->target_coin_id, "The coin id of the coin we are splitting.")
        ->required();
    cmd->callback([&root, &console, &action, o] {
      action = [&root, &console, o] {
        if (!within_coin_limit(o->number_of_coins, console)) return 1;
        return execute_with_wallet(root, o->port, o->fingerprint, console,
                                   [&](WalletSession& w) { split_coins(w, *o, console); });
      };
    });
  }
}

// Registers `send`, `get` and `delete`. Each block has its own local Options type, so the equal
// names do not clash, and the work is done directly in the closures instead of in separate
// functions.
void add_notifications_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                                std::function<int()>& action) {
  CLI::App* group = wallet_group.add_subcommand("notifications", "Send/Manage notifications");
  group->require_subcommand(1);
  {
    struct Options {
      std::optional<std::uint16_t> port;
      std::optional<std::uint32_t> fingerprint;
      std::string to_address;
      std::string amount = "0.00001";
      std::optional<std::string> message;
      std::optional<std::string> fee;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = group->add_subcommand("send", "Send a notification to the owner of an address");
    add_key_blocks(*cmd, *o, false);
    cmd->add_option("-t,--to-address", o->to_address, "The address you want to send the notification to")
        ->required();
    cmd->add_option("-a,--amount", o->amount,
                    "The amount to send to get the notification past the recipient's spam filter")
        ->capture_default_str();
    cmd->add_option("-n,--message", o->message, "The message of the notification");
    cmd->add_option("-m,--fee", o->fee, "The fee for the transaction, in ZUNT");
    cmd->callback([&root, &console, &action, o] {
      action = [&root, &console, o] {
        return execute_with_wallet(root, o->port, o->fingerprint, console, [&](WalletSession& w) {
          const bytes32 target = decode_puzzle_hash(o->to_address);
          const std::uint64_t amount = grints_from_text(o->amount, kGrintsPerZunt);
          // The message and the fee are not marked as required for the parser. Leaving one out is
          // therefore found here, when the command runs, and raised as an error instead of a usage
          // error.
          if (!o->message) throw ValueError("A message is required (-n/--message)");
          if (!o->fee) throw ValueError("A fee is required (-m/--fee)");
          const std::uint64_t fee = grints_from_text(*o->fee, kGrintsPerZunt);
          // The bytes go out as they were typed, without a terminating null; `get` turns them back
          // into text.
          const Bytes message(o->message->begin(), o->message->end());
          const wallet::TransactionRecord tx = w.run(w.client().send_notification(target, message, amount, fee));
          console.out << "Notification sent successfully.\n" << get_status_hint(w.fingerprint(), tx.name) << "\n";
        });
      };
    });
  }
  {
    struct Options {
      std::optional<std::uint16_t> port;
      std::optional<std::uint32_t> fingerprint;
      std::vector<std::string> ids;
      // Bounds that are not given are passed on as absent, and no default is filled in here.
      std::optional<std::uint32_t> start;
      std::optional<std::uint32_t> end;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = group->add_subcommand("get", "Get notification(s) that are in your wallet");
    add_key_blocks(*cmd, *o, false);
    cmd->add_option("-i,--id", o->ids, "The specific notification ID to show");
    cmd->add_option("-s,--start", o->start, "The number of notifications to skip");
    cmd->add_option("-e,--end", o->end, "The number of notifications to stop at");
    cmd->callback([&root, &console, &action, o] {
      action = [&root, &console, o] {
        return execute_with_wallet(root, o->port, o->fingerprint, console, [&](WalletSession& w) {
          std::optional<std::vector<bytes32>> ids;
          // Without ids the optional stays empty, which passes no id filter at all instead of a
          // filter with nothing in it.
          if (!o->ids.empty()) ids = ids_from_hex(o->ids);
          const Json reply = w.run(w.client().get_notifications(ids, o->start, o->end));
          const Json* list = reply.find("notifications");
          // A reply without a list prints nothing and ends without an error. The null test has to
          // stand first, as the second test follows the pointer.
          if (list == nullptr || !list->is_array()) return;
          for (const Json& n : list->as_array()) {
            // The prefix is removed if present, so ids are printed in one form whichever way the
            // reply writes them.
            std::string id = n.at("id").as_string();
            if (id.starts_with("0x")) id.erase(0, 2);
            // The message arrives as hex text and is decoded for display: "6869" is printed as
            // "hi".
            const Bytes message = hexstr_to_bytes(n.at("message").as_string());
            console.out << "\nID: " << id << "\n"
                        << "message: " << std::string(message.begin(), message.end()) << "\n"
                        << "amount: " << one_line_text(n.at("amount")) << "\n";
          }
        });
      };
    });
  }
  {
    struct Options {
      std::optional<std::uint16_t> port;
      std::optional<std::uint32_t> fingerprint;
      std::vector<std::string> ids;
      bool all = false;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = group->add_subcommand("delete", "Delete notification(s) that are in your wallet");
    add_key_blocks(*cmd, *o, false);
    cmd->add_option("-i,--id", o->ids, "A specific notification ID to delete");
    cmd->add_flag("--all", o->all, "All notifications can be deleted (they will be recovered during resync)");
    cmd->callback([&root, &console, &action, o] {
      action = [&root, &console, o] {
        return execute_with_wallet(root, o->port, o->fingerprint, console, [&](WalletSession& w) {
          std::optional<std::vector<bytes32>> ids;
          // Here an empty optional means all notifications, so it is passed only for --all, and
          // ids given beside that flag are not read. A call with neither passes an empty list.
          // Taking over the form used in `get` would turn a bare `delete` into a request to delete
          // everything.
          if (!o->all) ids = ids_from_hex(o->ids);
          const Json reply = w.run(w.client().delete_notifications(ids));
          const Json* success = reply.find("success");
          // A reply without the field is shown as "null" instead of following a null pointer.
          console.out << "Success: " << (success != nullptr ? one_line_text(*success) : std::string("null")) << "\n";
        });
      };
    });
  }
}

}  // namespace morv::cmds
