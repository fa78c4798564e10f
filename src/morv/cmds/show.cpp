/*
 * Queries a full node over RPC for chain state, fee figures and single blocks, and prints them as
 * aligned text. add_show_command binds the options to a shared ShowOptions and stores a deferred
 * action; that action passes them to show, which opens one service session and runs the requested
 * printer coroutines in it one after another. The printers take the client and the configuration
 * by value but the output stream by reference, so the stream has to outlive the coroutine.
 * print_blockchain_state also returns a flag, which show uses to skip the other requests when the
 * node has no chain state.
 */
#include "morv/cmds/show.hpp"

#include <time.h>

#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/service_access.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/human_format.hpp"
#include "morv/util/log.hpp"

namespace morv::cmds {
namespace {

// A missing key, a null, a list or a map gives an empty string rather than a yaml-cpp conversion
// exception, so such a setting leaves a blank field in the printout.
std::string scalar_text(const YAML::Node& node) {
  return node && node.IsScalar() ? node.as<std::string>() : std::string();
}

std::string selected_network(const YAML::Node& config) { return scalar_text(config["selected_network"]); }

// The farmer section's override of the genesis challenge, else the
// selected network's own (the node's overrides applied to the defaults).
std::string genesis_challenge(const YAML::Node& config) {
  const std::string network = selected_network(config);
  // config is const here, so the lookup reads the tree without adding keys to it.
  const YAML::Node farmer = config["farmer"]["network_overrides"]["constants"][network]["GENESIS_CHALLENGE"];
  if (farmer && farmer.IsScalar()) return farmer.as<std::string>();
  static const Logger log("morv.cmds.show");
  // A YAML::Node copy shares its tree with the original, so the overrides are deep-copied before
  // they are handed on. The caller's configuration stays as it was.
  YAML::Node overrides = YAML::Clone(config["full_node"]["network_overrides"]["constants"][network]);
  // A network without overrides gets an empty map, so the call below has a map to work on in both
  // cases.
  if (!overrides || !overrides.IsMap()) overrides = YAML::Node(YAML::NodeType::Map);
  return default_constants().replace_str_to_bytes(overrides, log).GENESIS_CHALLENGE.to_string();
}

// A JSON number's text, "" for anything else.
std::string number_text(const Json* value) {
  // Taking the number's own text avoids a trip through double, which holds whole numbers exactly
  // only up to 2^53. The null check lets callers pass the result of find directly, and an absent
  // member then prints as blank.
  return value != nullptr && value->is_number() ? value->as_number().text() : std::string();
}

}  // namespace

// The zone is that of the process: with TZ set to UTC, 0 gives "Thu Jan 01 1970 00:00:00 UTC". A
// time whose year does not fit a tm makes localtime_r return null, and the plain number of seconds
// is returned instead.
std::string format_local_timestamp(std::uint64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::to_string(seconds);
  char text[128];
  const std::size_t n = std::strftime(text, sizeof text, "%a %b %d %Y %T %Z", &local);
  // strftime returns the length without the terminator, or 0 if the text did not fit, which would
  // give an empty string.
  return std::string(text, n);
}

// Works on the JSON answer directly. Members that may be absent or null go through find and a
// pointer test, while the sync block and the space figure are read with at as required parts.
async::Task<bool> print_blockchain_state(FullNodeRpcClient client, YAML::Node config, std::ostream& out) {
  Json request(JsonObject{});
  const Json answer = co_await client.fetch("get_blockchain_state", std::move(request));
  const Json* state = answer.find("blockchain_state");
  if (state == nullptr || state->is_null()) {
    out << "There is no blockchain found yet. Try again shortly\n";
    // This is the one path that returns true. A node that answers but has no peak yet returns
    // false further down, so show still goes on to its fee and block requests.
    co_return true;
  }
  std::optional<BlockRecord> peak;
  if (const Json* p = state->find("peak"); p != nullptr && !p->is_null()) peak = BlockRecord::from_json_dict(*p);
  const Json& sync = state->at("sync");
  const bool synced = sync.at("synced").as_bool();
  const bool sync_mode = sync.at("sync_mode").as_bool();

  out << fmt::format("Network: {}    Port: {}   RPC Port: {}\n", selected_network(config),
                     scalar_text(config["full_node"]["port"]), scalar_text(config["full_node"]["rpc_port"]));
  const Json* node_id = state->find("node_id");
  out << "Node ID: " << (node_id != nullptr && node_id->is_string() ? node_id->as_string() : std::string()) << "\n";
  out << "Genesis Challenge: " << genesis_challenge(config) << "\n";

  // The order of the cases matters: synced wins over the rest, the progress line needs both a peak
  // and sync_mode, and a peak alone means the node is idle but behind. The last case is a node
  // with no peak at all.
  if (synced) {
    out << "Current Blockchain Status: Full Node Synced\n\nPeak: Hash: "
        << (peak ? peak->header_hash.to_string() : std::string()) << "\n";
  } else if (peak && sync_mode) {
    const std::uint64_t tip = sync.at("sync_tip_height").as_int<uint64>().value();
    const std::uint64_t progress = sync.at("sync_progress_height").as_int<uint64>().value();
    // Both heights are cast to signed before subtracting, so progress past the tip prints as a
    // small negative number: tip 100 and progress 102 give -2 instead of a wrapped unsigned value.
    out << fmt::format("Current Blockchain Status: Syncing {}/{} ({} behind).\n", progress, tip,
                       static_cast<std::int64_t>(tip) - static_cast<std::int64_t>(progress));
    out << "Peak: Hash: " << peak->header_hash.to_string() << "\n";
  } else if (peak) {
    out << "Current Blockchain Status: Not Synced. Peak height: " << peak->height.value() << "\n";
  } else {
    out << "\nSearching for an initial chain\n\n"
        << "You may be able to expedite with 'morv peer full_node -a host:port' using a known node.\n\n";
  }

  // Everything after this point dereferences peak, so a chain without blocks has to leave here.
  if (!peak) {
    out << "Blockchain has no blocks yet\n";
    co_return false;
  }
  // A non-transaction peak shows the time of the transaction block before it.
  std::uint64_t peak_time = 0;
  if (peak->timestamp) {
    peak_time = peak->timestamp->value();
  } else {
    // The walk uses a copy because peak itself is still needed for the height line and the block
    // list.
    std::optional<BlockRecord> curr = peak;
    // Follows prev_hash with one request per step until a record has a timestamp, a record is
    // missing or height 0 is reached. With a peak at 12 and the nearest timestamp at 10, it
    // fetches 11 and 10 and shows the time of 10. If none is found, peak_time stays 0 and the
    // epoch is printed.
    while (curr && !curr->timestamp && curr->height.value() > 0) {
      auto prev = co_await client.get_block_record(curr->prev_hash);
      curr = std::move(prev);
    }
    if (curr && curr->timestamp) peak_time = curr->timestamp->value();
  }
  out << fmt::format("      Time: {}                  Height: {:>10}\n\n", format_local_timestamp(peak_time),
                     peak->height.value());
  const __int128 space = static_cast<__int128>(state->at("space").as_int<uint128>().value());
  out << "Estimated network space: " << format_bytes(space) << "\n";
  out << "Current difficulty: " << number_text(state->find("difficulty")) << "\n";
  out << "Current VDF sub_slot_iters: " << number_text(state->find("sub_slot_iters")) << "\n";
  out << "\n  Height: |   Hash:\n";
  std::optional<BlockRecord> curr = peak;
  // Prints at most ten rows, newest first, and stops before height 0: a peak at 3 lists 3, 2 and
  // 1. A missing predecessor also ends the list.
  for (int shown = 0; curr && shown < 10 && curr->height.value() > 0; ++shown) {
    out << fmt::format("{:>9} | {}\n", curr->height.value(), curr->header_hash.to_string());
    auto prev = co_await client.get_block_record(curr->prev_hash);
    curr = std::move(prev);
  }
  co_return false;
}

namespace {

// General float text: `precision` significant digits, and a
// fixed-point form keeps at least one decimal ("1.0", "0.0025", "1.2346e+07").
std::string general_number(double value, int precision) {
  std::string text = fmt::format("{:.{}g}", value, precision);
  // The "g" form drops trailing zeros, so 5.0 comes out as "5" and gets ".0" back. The letters in
  // the search set leave exponents, "nan" and "inf" untouched.
  if (text.find_first_of(".enai") == std::string::npos) text += ".0";
  return text;
}

// One-line JSON with a blank after each separator, members in their order.
void write_spaced_json(const Json& value, std::string& out) {
  // Recurses into objects and arrays and leaves scalars to dump, so {"a":[1,2]} becomes {"a": [1,
  // 2]}. The text is appended to out, which is not cleared first.
  if (value.is_object()) {
    out += "{";
    bool first = true;
    for (const auto& [key, member] : value.as_object()) {
      if (!first) out += ", ";
      first = false;
      // Wrapping the key in a Json value gives it the same quoting and escaping as a string
      // member.
      out += Json(key).dump();
      out += ": ";
      write_spaced_json(member, out);
    }
    out += "}";
  } else if (value.is_array()) {
    out += "[";
    bool first = true;
    for (const Json& item : value.as_array()) {
      if (!first) out += ", ";
      first = false;
      write_spaced_json(item, out);
    }
    out += "]";
  } else {
    out += value.dump();
  }
}

// Anything but a number counts as 0.0, so a null estimate prints as 0.000 instead of failing.
double number_value(const Json& value) { return value.is_number() ? value.as_number().to_double() : 0.0; }

async::Task<void> print_fee_info(FullNodeRpcClient client, std::ostream& out) {
  // Targets in seconds. Their order has to match the names array below, because the estimates are
  // paired with the labels by index.
  std::vector<std::uint64_t> target_times{60, 120, 300};
  const Json answer = co_await client.get_fee_estimate(std::move(target_times), 1);
  std::string line;
  write_spaced_json(answer, line);
  out << line << "\n\n\n";
  out << fmt::format("  Mempool max cost: {:>12} ZOBU cost\n", number_text(answer.find("mempool_max_size")));
  out << fmt::format("      Mempool cost: {:>12} ZOBU cost\n", number_text(answer.find("mempool_size")));
  out << fmt::format("     Mempool count: {:>12} spends\n", number_text(answer.find("num_spends")));
  out << fmt::format("   Fees in Mempool: {:>12} grints\n\n", number_text(answer.find("mempool_fees")));
  out << "Stats for last transaction block:\n";
  out << fmt::format("      Block height: {:>12}\n", number_text(answer.find("last_tx_block_height")));
  out << fmt::format("        Block fees: {:>12} grints\n", number_text(answer.find("fees_last_block")));
  out << fmt::format("        Block cost: {:>12} ZOBU cost\n", number_text(answer.find("last_block_cost")));
  out << fmt::format("          Fee rate: {:>12} grints per ZOBU cost\n",
                     general_number(number_value(answer.at("fee_rate_last_block")), 5));
  out << "\nFee Rate Estimates:\n";
  const char* const names[] = {"1  minute", "2 minutes", "5 minutes"};
  const JsonArray& estimates = answer.at("estimates").as_array();
  // Bounded by both lengths: a short answer prints fewer rows, and a longer one cannot read past
  // the labels.
  for (std::size_t i = 0; i < estimates.size() && i < std::size(names); ++i)
    out << fmt::format("    {}: {:.3f} grint per ZOBU cost\n", names[i], number_value(estimates[i]));
  out << "\n";
}

async::Task<void> print_hash_by_height(FullNodeRpcClient client, std::uint32_t height, std::ostream& out) {
  // An empty result is an ordinary outcome here and is reported as text, not as an error.
  const std::optional<BlockRecord> record = co_await client.get_block_record_by_height(height);
  if (record)
    out << "Header hash of block " << height << ": " << record->header_hash.to_string() << "\n";
  else
    out << "Block height " << height << " not found\n";
}

async::Task<void> print_block(FullNodeRpcClient client, std::string hash_text, YAML::Node config,
                              std::ostream& out) {
  const std::optional<Bytes> hash_bytes = try_from_hex(hash_text);
  // The length is checked before the bytes32 is built. Malformed input throws, whereas a
  // well-formed hash the node does not know only prints a "not found" line.
  if (!hash_bytes || hash_bytes->size() != 32) throw ValueError("Invalid header hash: " + hash_text);
  const bytes32 header_hash(*hash_bytes);
  // Two lookups are needed: the record carries weight, fees and total iterations, the full block
  // carries the proof of space and the transaction parts. If either is missing, nothing but the
  // "not found" line is printed.
  const std::optional<BlockRecord> block = co_await client.get_block_record(header_hash);
  const std::optional<FullBlock> full_block = co_await client.get_block(header_hash);
  if (!block || !full_block) {
    out << "Block with header hash " << hash_text << " not found\n";
    co_return;
  }
  const std::optional<BlockRecord> prev = co_await client.get_block_record(block->prev_hash);
  // Weight adds up along the chain, so the block's own difficulty is the difference to its
  // predecessor: weights 1000 and 990 give 10. Without a predecessor record the whole weight is
  // the difficulty.
  const uint128 difficulty = prev ? checked_sub<uint128>(block->weight, prev->weight) : block->weight;
  // All four texts start with this placeholder and are replaced together below. The copies are
  // made before time gets its real value.
  std::string time = "Not a transaction block";
  std::string cost = time;
  std::string filter_hash = time;
  std::string fees = time;
  // The record says whether this is a transaction block, but the two parts of the full block are
  // optional as well and are dereferenced inside, so all three are tested.
  if (block->is_transaction_block() && full_block->foliage_transaction_block && full_block->transactions_info) {
    time = format_local_timestamp(full_block->foliage_transaction_block->timestamp.value());
    cost = fmt::format("{}", full_block->transactions_info->cost);
    filter_hash = full_block->foliage_transaction_block->filter_hash.to_string();
    fees = block->fees ? fmt::format("{}", *block->fees) : std::string("None");
  }
  const std::string prefix = selected_network_address_prefix(config);
  const ProofOfSpace& pos = full_block->reward_chain_block.proof_of_space;
  const std::string pool_pk =
      pos.pool_public_key ? to_hex(pos.pool_public_key->to_bytes()) : std::string("Pay to pool puzzle hash");
  // Pads the label to 23 columns, which the longest one, "Is a Transaction Block?", fills exactly.
  // A longer label would push its value out of line.
  const auto line = [&out](std::string_view label, const auto& value) {
    out << fmt::format("{:<23}{}\n", label, value);
  };
  line("Block Height", block->height);
  line("Header Hash", "0x" + block->header_hash.to_string());
  line("Timestamp", time);
  line("Weight", block->weight);
  line("Previous Block", "0x" + block->prev_hash.to_string());
  line("Difficulty", difficulty);
  line("Sub-slot iters", block->sub_slot_iters);
  line("Cost", cost);
  line("Total VDF Iterations", block->total_iters);
  line("Is a Transaction Block?", block->is_transaction_block() ? "True" : "False");
  line("Deficit", block->deficit);
  line("PoSpace 'k' Size", pos.size);
  line("Plot Public Key", "0x" + to_hex(pos.plot_public_key.to_bytes()));
  line("Pool Public Key", pool_pk);
  line("Tx Filter Hash", filter_hash);
  line("Farmer Address", encode_puzzle_hash(block->farmer_puzzle_hash, prefix));
  line("Pool Address", encode_puzzle_hash(block->pool_puzzle_hash, prefix));
  line("Fees Amount", fees);
  out << "\n";
}

}  // namespace

int show(const std::filesystem::path& root, const ShowOptions& o, Console& console) {
  // The notices for moved options do not end the command; the requests below still run.
  if (o.connections) console.out << "'morv show -c' has been renamed to 'morv peer full_node -c' \n";
  if (!o.add_connection.empty()) console.out << "'morv show -a' has been renamed to 'morv peer full_node -a' \n";
  if (!o.remove_connection.empty()) console.out << "'morv show -r' has been renamed to 'morv peer full_node -r' \n";
  if (o.wallet_rpc_port) console.out << "'morv show -wp' is not used, please remove it from your command.\n";
  return with_service_client("full_node", root, o.rpc_port, console, [&](ServiceSession& session) {
    const FullNodeRpcClient client(session.client());
    if (o.state) {
      const bool no_state = session.run(print_blockchain_state(client, session.config(), console.out));
      // Leaves only the lambda. The exit status is still the one with_service_client returns.
      if (no_state) return;
    }
    if (o.fee) session.run(print_fee_info(client, console.out));
    // The height is optional instead of using 0 for "not given", so block 0 can be asked for.
    if (o.block_header_hash_by_height)
      session.run(print_hash_by_height(client, *o.block_header_hash_by_height, console.out));
    if (!o.block_by_header_hash.empty())
      session.run(print_block(client, o.block_by_header_hash, session.config(), console.out));
  });
}

void add_show_command(CLI::App& app, const std::filesystem::path& root, Console& console,
                      std::function<int()>& action) {
  auto* cmd = app.add_subcommand("show", "Show node information");
  // CLI11 writes into these fields during parsing, after this function has returned, so the
  // options live in a shared object that the callback keeps alive.
  auto o = std::make_shared<ShowOptions>();
  cmd->add_option("-p,--rpc-port", o->rpc_port,
                  "Set the port where the Full Node is hosting the RPC interface. See the rpc_port under full_node "
                  "in config.yaml");
  cmd->add_option("--wallet-rpc-port", o->wallet_rpc_port,
                  "Set the port where the Wallet is hosting the RPC interface. See the rpc_port under wallet in "
                  "config.yaml (short form -wp)");
  cmd->add_flag("-f,--fee", o->fee, "Show the fee information");
  cmd->add_flag("-s,--state", o->state, "Show the current state of the blockchain");
  cmd->add_flag("-c,--connections", o->connections, "List nodes connected to this Full Node");
  cmd->add_option("-a,--add-connection", o->add_connection, "Connect to another Full Node by ip:port");
  cmd->add_option("-r,--remove-connection", o->remove_connection,
                  "Remove a Node by the first 8 characters of NodeID");
  cmd->add_option("--block-header-hash-by-height", o->block_header_hash_by_height,
                  "Look up a block header hash by block height (short form -bh)");
  cmd->add_option("-b,--block-by-header-hash", o->block_by_header_hash, "Look up a block by block header hash");
  // Parsing only stores the action; the caller runs it later. root, console and action are
  // captured by reference and cmd is a pointer into app, so all of them must outlive the stored
  // action.
  cmd->callback([&, o, cmd] {
    action = [&, o, cmd] {
      const ShowOptions& s = *o;
      // Prints the help only when no option at all was given. A port alone counts as an option and
      // goes on to show.
      if (!s.fee && !s.state && !s.connections && s.add_connection.empty() && s.remove_connection.empty() &&
          !s.block_header_hash_by_height && s.block_by_header_hash.empty() && !s.wallet_rpc_port && !s.rpc_port) {
        console.out << cmd->help();
        return 0;
      }
      return show(root, s, console);
    };
  });
}

}  // namespace morv::cmds
