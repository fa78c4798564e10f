/*
 * Implements the `plotnft` commands, which create plot NFTs, move them between pools and
 * self-farming, claim their rewards and show their state. Commands that spend go through the
 * wallet's RPC routes, and create and join first fetch and check the pool's parameters. Each of
 * these then prints what it will do, may ask for confirmation, sends the request and waits for
 * node answers on the resulting transaction. Showing combines wallet state with the farmer's pool
 * entries, matched by launcher id. The login link needs only the farmer, and payout instructions
 * are changed straight in the pool configuration.
 */
#include "morv/cmds/plotnft_cmds.hpp"

#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/wallet_cmds.hpp"
#include "morv/cmds/wallet_command.hpp"
#include "morv/cmds/wallet_options.hpp"
#include "morv/cmds/wallet_units.hpp"
#include "morv/pools/pool_config.hpp"
#include "morv/pools/pool_state.hpp"
#include "morv/protocols/pool_protocol.hpp"
#include "morv/rpc/rpc_transport.hpp"
#include "morv/ssl/ssl_permissions.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"

namespace morv::cmds {
namespace {

using pools::PoolSingletonState;
using wallet::WalletType;

// A pool may not ask the singleton to wait longer than this before leaving.
constexpr std::uint64_t kMaxRelativeLockHeight = 1000;
// A pool is an outside server, so its answer is limited to 65536 bytes and the request to 30
// seconds.
constexpr std::size_t kMaxPoolInfoAnswer = 64 * 1024;
constexpr auto kPoolInfoTimeout = std::chrono::seconds(30);

// The cast to unsigned char is needed because tolower is undefined for negative char values other
// than EOF.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A missing section, a missing network or a non-scalar value gives false. The result decides
// whether a pool URL must be HTTPS, so a configuration that doesn't name "mainnet" exactly is
// treated as a test network.
bool is_mainnet(const YAML::Node& config) {
  const YAML::Node section = config["full_node"];
  const YAML::Node network = section ? section["selected_network"] : YAML::Node();
  return network && network.IsScalar() && network.as<std::string>() == "mainnet";
}

// Only "y" and "yes", in upper or lower case, confirm. An empty line, other text or no answer at
// all counts as no, because the operations behind the prompt spend from the wallet.
bool confirmed_by_user(Console& console) {
  const std::optional<std::string> answer = read_answer(console, "Confirm [n]/y: ");
  if (!answer) return false;
  const std::string a = lower(*answer);
  return a == "y" || a == "yes";
}

// The pool's parameters: a JSON object from GET {pool_url}/pool_info,
// verified against the public CA bundle (plain HTTP is allowed off
// mainnet). `failure` receives the reason when there are none.
struct PoolInfoAnswer {
  unsigned status = 0;  // 0: no answer
  // Holds an object when status is 200; callers must test the status before they read it.
  Json params;
  // Filled only together with status 0. For other statuses the caller builds its own message from
  // the number.
  std::string error;
};

// Doesn't throw for a failed request: the callers word connection errors differently, so they get
// the reason in the result and decide how to report it.
PoolInfoAnswer fetch_pool_info(WalletSession& w, const std::string& pool_url) {
  PoolInfoAnswer out;
  try {
    rpc::OutsideRequest request;
    request.url = pool_url + "/pool_info";
    request.allow_http = !is_mainnet(w.config());
    const rpc::HttpAnswer answer = w.run(rpc::outside_request(ssl_context_for_root(ssl::get_mozilla_ca_crt()),
                                                              std::move(request), kMaxPoolInfoAnswer,
                                                              kPoolInfoTimeout));
    out.status = answer.status;
    if (answer.status == 200) {
      out.params = Json::parse(answer.body);
      if (!out.params.is_object()) throw ValueError("the pool's answer is not a JSON object");
    }
  } catch (const std::exception& e) {
    // The status may already be 200 when the body turns out not to be a JSON object. Resetting it
    // to 0 keeps the rule that 200 means usable parameters.
    out.status = 0;
    out.error = e.what();
  }
  return out;
}

// The checks both `create` and `join` make on a pool's parameters: the
// refusal text, or empty.
std::string refuse_pool_params(const Json& params) {
  const Json* lock = params.find("relative_lock_height");
  // A missing height is refused with the same text as one that is too large. The limit itself is
  // allowed: 1000 passes and 1001 is refused.
  if (lock == nullptr || lock->as_int<uint64>().value() > kMaxRelativeLockHeight)
    return "Relative lock height too high for this pool, cannot join";
  const Json* version = params.find("protocol_version");
  // The version is compared as text, so it must be a JSON number written just like the integer
  // constant; the same digits in a string are refused.
  if (version == nullptr || !version->is_number() ||
      version->as_number().text() != std::to_string(POOL_PROTOCOL_VERSION))
    return fmt::format("Incorrect version: {}, should be {}", version ? one_line_text(*version) : "None",
                       POOL_PROTOCOL_VERSION);
  return "";
}

// `params` must be an object, which fetch_pool_info ensures for status 200. Whatever keys the pool
// sent are printed, not only the ones used here.
void print_pool_params(const Json& params, std::ostream& out) {
  for (const auto& [key, value] : params.as_object()) out << key << ": " << one_line_text(value) << "\n";
}

// The id of a transaction record in its JSON form (either form the routes
// answer with).
bytes32 transaction_name(const Json& record) { return bytes32::from_hexstr(record.at("name").as_string()); }

// The wait after a plot NFT operation: asks unless `ask` is off, runs
// `operation` (the route's reply carries `transaction`) and waits for the
// first node answers. Failures print one line.
void submit_tx_with_confirmation(WalletSession& w, const std::string& message, bool ask,
                                 const std::function<Json()>& operation, std::uint32_t wallet_id, Console& console) {
  console.out << message << "\n";
  // Flushed so that the message is visible before the prompt or the wait for the wallet.
  console.out.flush();
  // Declining returns normally, so it isn't reported as a failure, and `operation` hasn't run at
  // that point.
  if (ask && !confirmed_by_user(console)) {
    console.out << "Aborting.\n";
    return;
  }
  run_or_fail(console, fmt::format("Error performing operation on Plot NFT -f {} wallet id: {}: ", w.fingerprint(),
                                   wallet_id),
              [&] {
                const Json reply = operation();
                // The request and the wait are in the same guarded step, so an error from either,
                // or a reply without `transaction`, is reported with the same prefix.
                await_node_answers(w, wallet_id, transaction_name(reply.at("transaction")), console);
              });
}

// ---- create ----

struct CreateOptions : WalletKeyOptions {
  // Skips the confirmation prompt only; the pool checks still apply.
  bool yes = false;
  std::optional<std::string> pool_url;
  // Kept as typed. Both check_create and create lower it before comparing, so "Pool" and "pool"
  // are the same state.
  std::string state;
  std::string fee;
};

// Before any service is contacted.
void check_create(const CreateOptions& o, Console& console) {
  const std::string state = lower(o.state);
  if (o.pool_url && state == "local")
    fail_with(console, fmt::format("  pool_url argument [{}] is not allowed when creating in 'local' state",
                                   *o.pool_url));
  if (state == "pool" && (!o.pool_url || o.pool_url->empty()))
    fail_with(console, "  pool_url argument (-u) is required for pool starting state");
}

// Expects check_create to have passed, since the "pool" branch reads `pool_url` without testing
// it. Nothing is sent to create the wallet until the parameters are accepted and the user has
// agreed.
void create(WalletSession& w, const CreateOptions& o, Console& console) {
  const std::string state = lower(o.state);
  if (state != "local" && state != "pool")
    throw ValueError("Plot NFT must be created in SELF_POOLING or FARMING_TO_POOL state.");
  const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
  // These defaults are what a "local" plot NFT sends: a null target, a lock height of 0 and a null
  // URL. The "pool" branch replaces all three.
  Json target_puzzle_hash(nullptr);
  std::uint64_t relative_lock_height = 0;
  Json pool_url(nullptr);
  if (state == "pool") {
    const std::string& url = *o.pool_url;
    // Checked before the fetch, so on mainnet no request goes out to a URL of another scheme.
    if (is_mainnet(w.config()) && !url.starts_with("https://"))
      fail_with(console, fmt::format("Pool URLs must be HTTPS on mainnet {}. Aborting.", url));
    const PoolInfoAnswer info = fetch_pool_info(w, url);
    // Status 0 carries the reason from the fetch, while any other status is turned into text here.
    // Both end up in the same "Error connecting to pool" message.
    if (info.status != 200) {
      const std::string cause =
          info.status == 0 ? info.error : fmt::format("Response from {} not OK: {}", url, info.status);
      throw std::runtime_error(fmt::format("Error connecting to pool {}: {}", url, cause));
    }
    // Must come before the fields are read below: it has made sure that relative_lock_height
    // exists and is within the limit.
    if (const std::string refused = refuse_pool_params(info.params); !refused.empty()) throw ValueError(refused);
    const std::string header = fmt::format("---- Pool parameters fetched from {} ----", url);
    console.out << "\n" << header << "\n";
    print_pool_params(info.params, console.out);
    console.out << std::string(header.size() + 1, '-') << "\n";
    relative_lock_height = info.params.at("relative_lock_height").as_int<uint64>().value();
    // The round trip through bytes32 checks the pool's value and puts it in the program's own hex
    // form before it goes to the wallet.
    target_puzzle_hash = Json(bytes32::from_hexstr(info.params.at("target_puzzle_hash").as_string()).to_string());
    pool_url = Json(url);
  }
  console.out << fmt::format("Will create a plot NFT{}.\n",
                             state == "pool" ? " and join pool: " + *o.pool_url : std::string());
  console.out.flush();
  if (!o.yes && !confirmed_by_user(console)) {
    console.out << "Aborting.\n";
    return;
  }
  std::string error;
  // From here on errors are collected in `error` instead of leaving the function, so that they're
  // all printed with the hint to start the farmer and wallet. Errors before this point, such as a
  // refused pool, don't get that hint.
  try {
    JsonObject target;
    target.append("target_puzzle_hash", target_puzzle_hash);
    target.append("relative_lock_height", Json(relative_lock_height));
    target.append("pool_url", pool_url);
    // The user's words are mapped to the state names the wallet expects: "pool" becomes
    // FARMING_TO_POOL, and "local", the only other value left here, becomes SELF_POOLING.
    target.append("state", Json(state == "pool" ? "FARMING_TO_POOL" : "SELF_POOLING"));
    JsonObject request;
    request.append("wallet_type", Json("pool_wallet"));
    request.append("mode", Json("new"));
    request.append("initial_target_state", Json(std::move(target)));
    request.append("fee", Json(fee));
    const Json reply = w.run(w.client().fetch("create_new_wallet", Json(std::move(request))));
    // The wait is inside the try block too, so a failure here is reported as a creation error
    // although the request was already answered.
    await_node_answers(w, 1, transaction_name(reply.at("transaction")), console);
    return;
  } catch (const rpc::RpcCallError& e) {
    // An error answered by the wallet is caught first, to print its whole response; the general
    // handler would have only what() to show.
    error = one_line_text(e.response());
  } catch (const std::exception& e) {
    error = e.what();
  }
  fail_with(console, fmt::format("Error creating plot NFT: {}\n    Please start both farmer and wallet with:  morv "
                                 "start -r farmer",
                                 error));
}

// ---- join, leave, claim ----

struct JoinOptions : WalletKeyOptions {
  bool yes = false;
  std::uint32_t wallet_id = 0;
  std::string pool_url;
  std::string fee;
};

// Makes the same checks as create, but each refusal ends through fail_with. The lines after those
// calls rely on it not returning, because they read parameters that exist only after a good
// answer.
void join(WalletSession& w, const JoinOptions& o, Console& console) {
  const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
  if (is_mainnet(w.config()) && !o.pool_url.starts_with("https://"))
    fail_with(console, fmt::format("Pool URLs must be HTTPS on mainnet {}. Aborting.", o.pool_url));
  const PoolInfoAnswer info = fetch_pool_info(w, o.pool_url);
  // Status 0 has to be tested first: it also differs from 200, and the next line would then print
  // "Response not OK: 0" and lose the reason.
  if (info.status == 0) fail_with(console, fmt::format("Error connecting to pool {}: {}", o.pool_url, info.error));
  if (info.status != 200) fail_with(console, fmt::format("Response not OK: {}", info.status));
  if (const std::string refused = refuse_pool_params(info.params); !refused.empty()) fail_with(console, refused);
  print_pool_params(info.params, console.out);
  // Both values are converted before the prompt, so a malformed target stops the command before
  // the user is asked.
  const std::uint64_t lock = info.params.at("relative_lock_height").as_int<uint64>().value();
  const bytes32 target = bytes32::from_hexstr(info.params.at("target_puzzle_hash").as_string());
  submit_tx_with_confirmation(
      w, fmt::format("\nWill join pool: {} with Plot NFT {}.", o.pool_url, w.fingerprint()), !o.yes,
      [&] {
        JsonObject request;
        request.append("wallet_id", Json(o.wallet_id));
        // This route takes the key "target_puzzlehash", while the target state in create uses
        // "target_puzzle_hash"; the two spellings aren't interchangeable.
        request.append("target_puzzlehash", Json(target.to_string()));
        request.append("relative_lock_height", Json(lock));
        request.append("pool_url", Json(o.pool_url));
        request.append("fee", Json(fee));
        return w.run(w.client().fetch("pw_join_pool", Json(std::move(request))));
      },
      o.wallet_id, console);
}

// Shared by leave and claim. Only leave reads `yes`, since claim doesn't prompt.
struct WalletFeeOptions : WalletKeyOptions {
  bool yes = false;
  std::uint32_t wallet_id = 0;
  std::string fee;
};

// Needs no pool parameters, as the plot NFT goes back to self-farming; the wallet id and the fee
// are the whole request.
void leave(WalletSession& w, const WalletFeeOptions& o, Console& console) {
  const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
  submit_tx_with_confirmation(
      w,
      fmt::format("Will start self-farming with Plot NFT on wallet id {} fingerprint {}.", o.wallet_id,
                  w.fingerprint()),
      !o.yes,
      [&] {
        return w.run(w.client().fetch("pw_self_pool", JsonObject{{"wallet_id", Json(o.wallet_id)}, {"fee", Json(fee)}}));
      },
      o.wallet_id, console);
}

// Runs without a prompt: the `false` below turns the question off, so the request is sent right
// after the message.
void claim(WalletSession& w, const WalletFeeOptions& o, Console& console) {
  const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
  submit_tx_with_confirmation(
      w, fmt::format("\nWill claim rewards for wallet ID: {}.", o.wallet_id), false,
      [&] {
        return w.run(w.client().fetch("pw_absorb_rewards", JsonObject{{"wallet_id", Json(o.wallet_id)},
                                                                     {"fee", Json(fee)},
                                                                     {"max_spends_in_tx", Json(nullptr)}}));
      },
      o.wallet_id, console);
}

// ---- inspect, show ----

struct IdOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
};

// Builds a smaller JSON object from the status reply: the state as received and, for each
// unconfirmed transaction, only where it was sent and its id. If the list is absent or isn't an
// array, an empty array is printed.
void inspect(WalletSession& w, const IdOptions& o, Console& console) {
  const Json reply = w.run(w.client().fetch("pw_status", JsonObject{{"wallet_id", Json(o.wallet_id)}}));
  JsonArray unconfirmed;
  if (const Json* txs = reply.find("unconfirmed_transactions"); txs != nullptr && txs->is_array()) {
    for (const Json& t : txs->as_array()) {
      JsonArray sent_to;
      for (const Json& s : t.at("sent_to").as_array()) sent_to.push_back(s);
      JsonObject entry;
      entry.append("sent_to", Json(std::move(sent_to)));
      // The id goes through bytes32, so it's printed in one form however the reply spelled it.
      entry.append("transaction_id", Json(transaction_name(t).to_string()));
      unconfirmed.push_back(Json(std::move(entry)));
    }
  }
  JsonObject out;
  out.append("pool_wallet_info", reply.at("state"));
  out.append("unconfirmed_transactions", Json(std::move(unconfirmed)));
  console.out << one_line_text(Json(std::move(out))) << "\n";
}

struct ShowOptions : WalletKeyOptions {
  // Without an id, show goes through all the pooling wallets.
  std::optional<std::uint32_t> wallet_id;
};

// The farmer's entry for a launcher (hex), or null.
Json pool_state_for(const Json& pool_states, const std::string& launcher_id) {
  // Anything but an array, including the null that show passes when the farmer's reply has no
  // list, means there is no entry.
  if (!pool_states.is_array()) return Json(nullptr);
  for (const Json& entry : pool_states.as_array()) {
    const Json* config = entry.find("pool_config");
    const Json* id = config ? config->find("launcher_id") : nullptr;
    // Entries without a usable launcher id are skipped, so one incomplete entry doesn't hide the
    // others.
    if (id == nullptr || !id->is_string()) continue;
    const std::optional<Bytes> raw = try_from_hex(id->as_string());
    // The id is decoded and encoded again, so the comparison works on its bytes and not on how the
    // farmer wrote it. `launcher_id` must already be in the form to_hex gives.
    if (raw && to_hex(*raw) == launcher_id) return entry;
  }
  return Json(nullptr);
}

// Uses two services at once: the wallet session is already open, and the farmer session is opened
// around the whole output, so nothing is printed from here unless the farmer session could be set
// up.
void show(WalletSession& w, const ShowOptions& o, const std::filesystem::path& root, Console& console) {
  const int farmer = with_service_client("farmer", root, std::nullopt, console, [&](ServiceSession& f) {
    const std::string prefix = address_prefix(w.config());
    const Json wallets = w.run(w.client().get_wallets());
    const Json pool_state = f.fetch("get_pool_state", Json(JsonObject{}));
    const Json* states = pool_state.find("pool_state");
    // A named null is needed because `entries` is a reference: it binds to the farmer's list or to
    // this object, and both must outlive the lambda below.
    const Json no_states(nullptr);
    const Json& entries = states ? *states : no_states;
    const auto print_one = [&](std::uint32_t wallet_id) {
      const Json status = w.run(w.client().fetch("pw_status", JsonObject{{"wallet_id", Json(wallet_id)}})).at("state");
      const std::string launcher = bytes32::from_hexstr(status.at("launcher_id").as_string()).to_string();
      print_pool_wallet_state(status, prefix, pool_state_for(entries, launcher),
                              [&] {
                                return w.run(w.client().get_wallet_balance(wallet_id))
                                    .at("confirmed_wallet_balance")
                                    .as_int<uint64>()
                                    .value();
                              },
                              console.out);
    };
    if (o.wallet_id) {
      // An id of another wallet type is refused here with a clear message. An id that isn't in the
      // list passes the loop and is left to the pw_status request.
      for (const Json& summary : wallets.as_array()) {
        if (summary.at("id").as_int<uint32>().value() == *o.wallet_id &&
            summary.at("type").as_int<int64>().value() != static_cast<std::int64_t>(WalletType::POOLING_WALLET))
          fail_with(console, fmt::format("Wallet with id: {} is not a pooling wallet. Please provide a different id.",
                                         *o.wallet_id));
      }
      print_one(*o.wallet_id);
      return;
    }
    console.out << "Wallet height: " << w.run(w.client().get_height_info()) << "\n"
                << "Sync status: " << (w.run(w.client().get_synced()) ? "Synced" : "Not synced") << "\n";
    for (const Json& summary : wallets.as_array()) {
      // The wallet list holds every type; the others are skipped because the pool status request
      // is meant for pooling wallets.
      if (summary.at("type").as_int<int64>().value() != static_cast<std::int64_t>(WalletType::POOLING_WALLET))
        continue;
      const std::uint32_t id = summary.at("id").as_int<uint32>().value();
      console.out << "Wallet id " << id << ": ";
      print_one(id);
      console.out << "\n";
    }
  });
  // The lambda can't return the farmer session's exit code through show, so a non-zero one is
  // passed on as an exception.
  if (farmer != 0) throw CommandFailed(farmer);
}

// ---- farmer and configuration only ----

// A launcher id typed by the user: hex, 32 bytes; else the refusal.
std::optional<bytes32> launcher_id_of(const std::string& text, Console& console) {
  const std::optional<Bytes> raw = try_from_hex(text);
  // Valid hex of another length is refused as well, so the conversion below always gets 32 bytes.
  // It relies on fail_with not returning, and so do the callers, which dereference the result
  // without a test.
  if (!raw || raw->size() != 32) fail_with(console, "Invalid launcher id: " + text);
  return bytes32(*raw);
}

// The id is checked before the farmer is contacted. The farmer gets it in the program's own hex
// form, not as typed.
int get_login_link(const std::filesystem::path& root, const std::string& launcher_text, Console& console) {
  const bytes32 launcher_id = *launcher_id_of(launcher_text, console);
  return with_service_client("farmer", root, std::nullopt, console, [&](ServiceSession& f) {
    std::optional<std::string> link;
    try {
      const Json reply = f.fetch("get_pool_login_link", JsonObject{{"launcher_id", Json(launcher_id.to_string())}});
      if (const Json* l = reply.find("login_link"); l != nullptr && l->is_string()) link = l->as_string();
    } catch (const rpc::RpcCallError&) {
    }
    console.out << (link ? *link : std::string("Was not able to get login link.")) << "\n";
  });
}

// Works on the configuration alone, with no service session. Both arguments are checked before the
// configuration is loaded, so bad input changes nothing.
int change_payout_instructions(const std::filesystem::path& root, const std::string& launcher_text,
                               const std::string& address, Console& console) {
  const bytes32 launcher_id = *launcher_id_of(launcher_text, console);
  bytes32 puzzle_hash;
  try {
    puzzle_hash = decode_puzzle_hash(address);
  } catch (const std::exception&) {
    fail_with(console, "Invalid Address: " + address);
  }
  std::vector<pools::PoolWalletConfig> entries = pools::load_pool_config(root);
  bool found = false;
  for (pools::PoolWalletConfig& entry : entries) {
    if (entry.launcher_id != launcher_id) continue;
    // The address is stored as the hex of its puzzle hash, which print_pool_wallet_state later
    // turns back into an address.
    entry.payout_instructions = puzzle_hash.to_string();
    // No early exit: if several entries have this launcher id, each gets the new instructions.
    found = true;
  }
  // With no match the configuration isn't written, and the exit code is still 0.
  if (!found) {
    console.out << fmt::format("Launcher Id: {} Not found.\n", launcher_text);
    return 0;
  }
  console.out << fmt::format("Launcher Id: {} Found, Updating Config.\n", launcher_text);
  // The full list is handed over, with the entries that didn't match unchanged.
  pools::update_pool_config(root, entries);
  console.out << fmt::format("Payout Instructions for launcher id: {} successfully updated to: {}.\n", launcher_text,
                             address)
              << fmt::format("You will need to change the payout instructions on every device you use to: {}.\n",
                             address);
  return 0;
}

}  // namespace

// `status` is the "state" member of a pw_status reply, and `pool_state` is the farmer's entry or
// null. The common lines come first, then those for the current state. `balance` is called only
// while self-pooling, so the other states cost no extra request.
void print_pool_wallet_state(const Json& status, const std::string& address_prefix,
                             const Json& pool_state, const std::function<std::uint64_t()>& balance,
                             std::ostream& out) {
  const pools::PoolWalletInfo info = pools::PoolWalletInfo::from_json_dict(status);
  const pools::PoolState& current = info.current;
  const auto state_name = [](const pools::PoolState& s) { return pools::pool_singleton_state_name(s.state.value()); };
  const auto is = [](const pools::PoolState& s, PoolSingletonState v) {
    return s.state.value() == static_cast<std::uint8_t>(v);
  };
  // Widened to 64 bits before adding, so the sum can't wrap at 32 bits. A singleton at block 5000
  // with a lock of 32 gives 5032.
  const std::uint64_t leave_height =
      std::uint64_t{info.singleton_block_height.value()} + current.relative_lock_height.value();
  // Leaving without a target means no next state is recorded, so the user is told the height after
  // which to leave or join again.
  if (is(current, PoolSingletonState::LEAVING_POOL) && !info.target)
    out << fmt::format("Current state: INVALID_STATE. Please leave/join again after block height {}\n", leave_height);
  else
    out << "Current state: " << state_name(current) << "\n";
  out << "Current state from block height: " << info.singleton_block_height.value() << "\n"
      << "Launcher ID: " << info.launcher_id.to_string() << "\n"
      << "Target address (not for plotting): " << encode_puzzle_hash(current.target_puzzle_hash, address_prefix)
      << "\n";
  // Without a farmer entry, or without this member, the count is printed as 0.
  const Json* plot_count = pool_state.is_object() ? pool_state.find("plot_count") : nullptr;
  out << "Number of plots: " << (plot_count ? one_line_text(*plot_count) : std::string("0")) << "\n"
      << "Owner public key: " << to_hex(current.owner_pubkey.to_bytes()) << "\n"
      << "Pool contract address (use ONLY for plotting - do not send money to this address): "
      << encode_puzzle_hash(info.p2_singleton_puzzle_hash, address_prefix) << "\n";
  // A target exists only while a change of state is pending; a target without a URL prints an
  // empty one.
  if (info.target) {
    out << "Target state: " << state_name(*info.target) << "\n"
        << "Target pool URL: " << info.target->pool_url.value_or("") << "\n";
  }
  if (is(current, PoolSingletonState::SELF_POOLING)) {
    const CoinUnit unit = wallet_coin_unit(WalletType::POOLING_WALLET, address_prefix);
    out << "Claimable balance: " << balance_text(balance(), unit.grints_per_unit, unit.name) << "\n";
  } else if (is(current, PoolSingletonState::FARMING_TO_POOL)) {
    out << "Current pool URL: " << current.pool_url.value_or("") << "\n";
    // Without the farmer's entry only the pool URL and the lock height are printed for this state,
    // since the figures below all come from the farmer.
    if (pool_state.is_object()) {
      const auto points_sum = [&pool_state](std::string_view key) {
        std::uint64_t sum = 0;
        // Adds the second element of each pair: [[10, 3], [20, 4]] gives 7. A missing list gives
        // 0.
        if (const Json* list = pool_state.find(key); list != nullptr && list->is_array())
          for (const Json& pair : list->as_array()) sum += pair.as_array().at(1).as_int<uint64>().value();
        return sum;
      };
      const std::uint64_t found = points_sum("points_found_24h");
      const std::uint64_t acknowledged = points_sum("points_acknowledged_24h");
      // Zero points found would mean dividing by zero, so the rate is then 0. With 200 found and
      // 150 acknowledged it prints 75.00%.
      const double percent = found == 0 ? 0.0 : 100.0 * static_cast<double>(acknowledged) / static_cast<double>(found);
      out << "Current difficulty: " << text_member(pool_state, "current_difficulty") << "\n"
          << "Points balance: " << text_member(pool_state, "current_points") << "\n"
          << "Points found (24h): " << found << "\n"
          << fmt::format("Percent Successful Points (24h): {:.2f}%\n", percent);
      const Json* config = pool_state.find("pool_config");
      const std::string payout = config ? text_member(*config, "payout_instructions") : std::string();
      const std::optional<Bytes> raw = try_from_hex(payout);
      // Instructions of exactly 32 hex-encoded bytes are taken as a puzzle hash and shown as an
      // address. Other text is printed unchanged, as the instructions needn't be an address.
      if (raw && raw->size() == 32)
        out << "Payout instructions (pool will pay to this address): "
            << encode_puzzle_hash(bytes32(*raw), address_prefix) << "\n";
      else
        out << "Payout instructions (pool will pay you with this): " << payout << "\n";
    }
    out << "Relative lock height: " << current.relative_lock_height.value() << " blocks\n";
  } else if (is(current, PoolSingletonState::LEAVING_POOL) && info.target) {
    out << "Expected to leave after block height: " << leave_height << "\n";
  }
}

// Only registers the commands; parsing one stores its work in `action` for the caller to run. The
// option structs are shared pointers because they're filled during parsing and read later, and
// `root`, `console` and `action` are held by reference, so they must outlive the parser.
void add_plotnft_commands(CLI::App& app, const std::filesystem::path& root, Console& console,
                          std::function<int()>& action) {
  CLI::App* group = app.add_subcommand("plotnft", "Manage your plot NFTs");
  group->require_subcommand(1);
  // Each command that uses this appends its own ending, which names the second transaction.
  const std::string fee_twice = "Set the fees per transaction, in ZUNT. Fee is used TWICE: once to ";
  {
    auto o = std::make_shared<ShowOptions>();
    // show takes `root` as well, to reach the farmer, so it's wrapped in a lambda, while the other
    // wallet commands are passed directly.
    CLI::App* cmd = wallet_command<ShowOptions>(*group, "show", "Show plotnft information", o, false, root, console,
                                                action, [&console, &root](WalletSession& w, const ShowOptions& opts) {
                                                  show(w, opts, root, console);
                                                });
    cmd->add_option("-i,--id", o->wallet_id, "ID of the wallet to use")->default_str("None");
  }
  {
    auto launcher = std::make_shared<std::string>();
    CLI::App* cmd = group->add_subcommand(
        "get_login_link", "Create a login link for a pool. To get the launcher id, use plotnft show.");
    cmd->add_option("-l,--launcher_id", *launcher, "Launcher ID of the plotnft")->required();
    cmd->callback([&root, &console, &action, launcher] {
      action = [&root, &console, launcher] { return get_login_link(root, *launcher, console); };
    });
  }
  {
    auto o = std::make_shared<CreateOptions>();
    CLI::App* cmd = console_command<CreateOptions>(
        *group, "create", "Create a plot NFT", o, root, console, action, create,
        [&console](const CreateOptions& opts) { check_create(opts, console); });
    cmd->add_flag("-y,--yes", o->yes, "No prompts");
    cmd->add_option("-u,--pool_url", o->pool_url, "HTTPS host:port of the pool to join");
    cmd->add_option("-s,--state", o->state, "Initial state of Plot NFT: local or pool")->required();
    add_fee_option(*cmd, o->fee, true);
    // The description can be replaced only after add_fee_option has created the option, as
    // get_option throws for an unknown name.
    cmd->get_option("--fee")->description(fee_twice + "create the singleton, once for init.");
  }
  {
    auto o = std::make_shared<JoinOptions>();
    CLI::App* cmd =
        console_command<JoinOptions>(*group, "join", "Join a plot NFT to a Pool", o, root, console, action, join);
    cmd->add_flag("-y,--yes", o->yes, "No prompts");
    cmd->add_option("-i,--id", o->wallet_id, "ID of the pool wallet to use")->required();
    cmd->add_option("-u,--pool_url", o->pool_url, "HTTPS host:port of the pool to join")->required();
    add_fee_option(*cmd, o->fee, true);
    cmd->get_option("--fee")->description(fee_twice + "leave pool, once to join.");
  }
  {
    auto o = std::make_shared<WalletFeeOptions>();
    CLI::App* cmd = console_command<WalletFeeOptions>(*group, "leave", "Leave a pool and return to self-farming", o,
                                                      root, console, action, leave);
    cmd->add_flag("-y,--yes", o->yes, "No prompts");
    cmd->add_option("-i,--id", o->wallet_id, "ID of the pool wallet to use")->required();
    add_fee_option(*cmd, o->fee, true);
    cmd->get_option("--fee")->description(fee_twice + "leave pool, once to join.");
  }
  {
    auto o = std::make_shared<IdOptions>();
    CLI::App* cmd = console_command<IdOptions>(*group, "inspect", "Get Detailed plotnft information as JSON", o, root,
                                               console, action, inspect);
    cmd->add_option("-i,--id", o->wallet_id, "ID of the wallet to use")->required();
  }
  {
    auto o = std::make_shared<WalletFeeOptions>();
    CLI::App* cmd = console_command<WalletFeeOptions>(*group, "claim", "Claim rewards from a plot NFT", o, root,
                                                      console, action, claim);
    // No --yes flag is offered, because claim never asks, and the fee keeps its general
    // description.
    cmd->add_option("-i,--id", o->wallet_id, "ID of the wallet to use")->required();
    add_fee_option(*cmd, o->fee, true);
  }
  {
    struct Options {
      std::string launcher_id;
      std::string address;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = group->add_subcommand(
        "change_payout_instructions",
        "Change the payout instructions for a pool. To get the launcher id, use plotnft show.");
    cmd->add_option("-l,--launcher_id", o->launcher_id, "Launcher ID of the plotnft")->required();
    cmd->add_option("-a,--address", o->address, "New address for payout instructions")->required();
    cmd->callback([&root, &console, &action, o] {
      action = [&root, &console, o] { return change_payout_instructions(root, o->launcher_id, o->address, console); };
    });
  }
}

}  // namespace morv::cmds
