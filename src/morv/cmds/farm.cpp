/*
 * Shows the state of a farm, its latest challenges and an estimate of the network space, reading
 * from the farmer, full node and wallet services over RPC. The summary first collects what each
 * service gives into optionals and prints afterwards, so an absent answer turns into "Unknown", a
 * different status or a hint. Chain queries are coroutines that session.run drives to their end.
 * add_farm_commands builds the options and stores the chosen command in an action that is run
 * later, after parsing.
 */
#include "morv/cmds/farm.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/peer.hpp"
#include "morv/cmds/service_access.hpp"
#include "morv/rpc/full_node/full_node_rpc_client.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/human_format.hpp"

namespace morv::cmds {
namespace {

Json empty_request() { return Json(JsonObject{}); }

// An amount in grints as zunts, a plain decimal fraction ("1.75", "0").
std::string zunt_text(const Json& grints) {
  // Works in whole numbers, so no digit is lost to rounding. The padding to 12 digits keeps the
  // zeros after the point and fits 10^12 grints to the zunt. For example 1750000000000 splits into
  // 1 and 750000000000, and dropping the zeros at the end gives "1.75"; 50 grints become
  // "0.00000000005".
  const uint128 value = grints.as_int<uint128>();
  const std::string whole = uint128(value.value() / kGrintsPerZunt).to_string();
  std::string fraction = fmt::format("{:012}", static_cast<std::uint64_t>(value.value() % kGrintsPerZunt));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // For a whole number of zunts the loop has removed all twelve zeros, and the point is left out
  // too.
  return fraction.empty() ? whole : whole + "." + fraction;
}

// A missing member, a null and a value that is not a number all count as 0, so a reply without
// sizes does not stop the summary. The 128-bit result has room for totals beyond 64 bits.
__int128 number_bytes(const Json* value) {
  return value != nullptr && value->is_number() ? static_cast<__int128>(value->as_int<uint128>().value()) : 0;
}

// The nearest transaction block above height 0 at or before `record`.
async::Task<std::optional<BlockRecord>> transaction_block_at_or_before(FullNodeRpcClient client,
                                                                        std::optional<BlockRecord> record) {
  // Follows prev_hash back one block per step, with one RPC call each. From a peak at 1003 whose
  // nearest transaction block is 1001, it fetches 1002 and 1001 and returns the latter. A record
  // the node does not have ends the loop with an empty result.
  while (record && !(record->is_transaction_block() && record->height.value() > 0)) {
    // Stops here because the previous hash of the block at height 0 is the genesis challenge, not
    // the hash of a block that could be fetched.
    if (record->height.value() == 0) co_return std::nullopt;
    auto prev = co_await client.get_block_record(record->prev_hash);
    record = std::move(prev);
  }
  co_return record;
}

// Divides the time between two transaction blocks by the number of blocks between them.
// Transaction blocks are sought because the calculation needs a timestamp at both ends. When a
// needed record or timestamp is missing, the fallback time is used. The parameters are taken by
// value, so the coroutine owns them while it is suspended.
async::Task<double> average_block_time(FullNodeRpcClient client, std::optional<BlockRecord> peak) {
  constexpr std::uint32_t kWindow = 500;
  // Below height 600 the fallback is used. The extra 100 leaves room for stepping back from the
  // peak to a transaction block and still having 500 blocks beneath it.
  if (!peak || peak->height.value() < kWindow + 100) co_return kFallbackBlockTime;
  const std::optional<BlockRecord> newer = co_await transaction_block_at_or_before(client, peak);
  // Stepping back may have gone further than that margin. Without this test the unsigned
  // subtraction on the next line could wrap around to a huge height.
  if (!newer || newer->height.value() < kWindow) co_return kFallbackBlockTime;
  auto below = co_await client.get_block_record_by_height(newer->height.value() - kWindow);
  const std::optional<BlockRecord> older = co_await transaction_block_at_or_before(client, std::move(below));
  // The height test keeps the divisor below from being zero.
  if (!older || !newer->timestamp || !older->timestamp || older->height == newer->height)
    co_return kFallbackBlockTime;
  // Each operand becomes a double before the subtraction, so no unsigned difference is formed.
  // With the newer block at 1000, the older one at 498 and 9036 seconds between them, the result
  // is 9036 / 502 = 18 seconds per block.
  co_return (static_cast<double>(newer->timestamp->value()) - static_cast<double>(older->timestamp->value())) /
      (static_cast<double>(newer->height.value()) - static_cast<double>(older->height.value()));
}

// Keeps the state as raw JSON, since farm_summary reads the sync flags and the space from it
// directly. The peak is decoded because average_block_time needs it as a record.
struct ChainView {
  Json state;
  std::optional<BlockRecord> peak;
  double average_block_time = kFallbackBlockTime;
};

async::Task<ChainView> read_chain(FullNodeRpcClient client) {
  ChainView view;
  Json request = empty_request();
  const Json answer = co_await client.fetch("get_blockchain_state", std::move(request));
  if (const Json* state = answer.find("blockchain_state"); state != nullptr) view.state = *state;
  // An empty chain has no peak, or a null one. view.peak then stays empty and the average falls
  // back to the default.
  if (view.state.is_object())
    if (const Json* p = view.state.find("peak"); p != nullptr && !p->is_null()) view.peak = BlockRecord::from_json_dict(*p);
  view.average_block_time = co_await average_block_time(client, view.peak);
  co_return view;
}

// Filled by print_harvesters while it prints and read afterwards by farm_summary for the total
// lines and the expected time to win. The sizes are in bytes.
struct PlotTotals {
  std::uint64_t plots = 0;
  __int128 raw = 0;
  __int128 effective = 0;
};

void print_harvesters(const std::vector<Json>& harvesters, PlotTotals& totals, std::ostream& out) {
  for (const Json& h : harvesters) {
    const Json* syncing = h.find("syncing");
    // A harvester in its initial load shows its progress and is left out of the totals. One that
    // is syncing again later, with "initial" false, is counted like the others.
    if (syncing != nullptr && syncing->is_object() && syncing->at("initial").as_bool()) {
      out << "   Loading plots: " << syncing->at("plot_files_processed").dump() << " / "
          << syncing->at("plot_files_total").dump() << "\n";
      continue;
    }
    const std::uint64_t plots = h.at("plots").as_int<uint64>().value();
    const __int128 raw = number_bytes(h.find("total_plot_size"));
    const __int128 effective = number_bytes(h.find("total_effective_plot_size"));
    totals.plots += plots;
    totals.raw += raw;
    totals.effective += effective;
    out << "   " << plots << " plots of size: " << format_bytes(raw) << " raw, " << format_bytes(effective, true)
        << " (effective)\n";
  }
}

// Harvesters by host, local ones apart, each host's keyed by node id (a
// node id seen again replaces the earlier entry).
void print_harvester_groups(const Json& summary, PlotTotals& totals, std::ostream& out) {
  struct Group {
    std::string host;  // empty: the local ones
    std::vector<std::pair<std::string, Json>> harvesters;
  };
  // The local group is created first, under an empty host, so it is printed ahead of the remote
  // ones. The remote groups follow in the order in which their hosts first appear.
  std::vector<Group> groups{Group{}};
  for (const Json& h : summary.at("harvesters").as_array()) {
    const Json& connection = h.at("connection");
    const std::string host = connection.at("host").as_string();
    // Local addresses share the empty key, so harvesters on this machine land in one group
    // whatever form of the address they report.
    const std::string key = is_localhost(host) ? std::string() : host;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.host == key; });
    // The insertion may move the vector's elements, which makes earlier iterators invalid; group
    // is therefore set to the one that insert returns.
    if (group == groups.end()) group = groups.insert(groups.end(), Group{key, {}});
    const std::string node_id = connection.at("node_id").dump();
    auto same = std::find_if(group->harvesters.begin(), group->harvesters.end(),
                             [&](const auto& entry) { return entry.first == node_id; });
    // Replacing in place keeps the first position but the latest data, and prevents a harvester
    // listed twice from being added to the totals twice.
    if (same != group->harvesters.end())
      same->second = h;
    else
      group->harvesters.emplace_back(node_id, h);
  }
  for (const Group& g : groups) {
    // The local group exists even when no local harvester was reported, and must not print a
    // heading then.
    if (g.harvesters.empty()) continue;
    const char* plural = g.harvesters.size() > 1 ? "s" : "";
    if (g.host.empty())
      out << "Local Harvester" << plural << "\n";
    else
      out << "Remote Harvester" << plural << " for IP: " << g.host << "\n";
    std::vector<Json> list;
    for (const auto& entry : g.harvesters) list.push_back(entry.second);
    print_harvesters(list, totals, out);
  }
}

}  // namespace

// Asks the farmer, the full node and the wallet in that order and prints once all three have been
// tried. The optionals record which of them answered, and the later sections test them. The result
// is 0 even when parts are unknown.
int farm_summary(const std::filesystem::path& root, const FarmSummaryOptions& o, Console& console) {
  std::optional<Json> harvesters;
  with_service_client("farmer", root, o.farmer_rpc_port, console, [&](ServiceSession& session) {
    harvesters = session.fetch("get_harvesters_summary", empty_request());
  });
  std::optional<ChainView> chain;
  with_service_client("full_node", root, o.rpc_port, console, [&](ServiceSession& session) {
    chain = session.run(read_chain(FullNodeRpcClient(session.client())));
  });
  // True just when the node answered and its state is a JSON object. The later reads of
  // chain->state depend on this test, as chain may be empty.
  const bool have_state = chain && chain->state.is_object();

  std::optional<Json> amounts;
  // Separates two cases in which no amounts arrive. If the session was reached or an exception was
  // thrown, the wallet counts as not ready; if the session was not reached, it counts as not
  // started. The last lines of the summary give a different hint for each.
  bool wallet_not_ready = false;
  try {
    bool reached = false;
    with_service_client("wallet", root, o.wallet_rpc_port, console, [&](ServiceSession& session) {
      // Set before the fetch, so that a fetch that fails still shows that the wallet was there.
      reached = true;
      amounts = session.fetch("get_farmed_amount", empty_request());
    });
    wallet_not_ready = !amounts && reached;
  } catch (const std::exception&) {
    // No client could be made for the wallet.
    wallet_not_ready = true;
  }

  std::ostream& out = console.out;
  // The first matching case wins, so the node's condition outranks the farmer's. With the node
  // syncing and the farmer absent, the status is "Syncing"; "Not running" needs a synced node and
  // no answer from the farmer.
  std::string status = "Farming";
  if (!have_state)
    status = "Not available";
  else if (chain->state.at("sync").at("sync_mode").as_bool())
    status = "Syncing";
  else if (!chain->state.at("sync").at("synced").as_bool())
    status = "Not synced or not connected to peers";
  else if (!harvesters)
    status = "Not running";
  out << "Farming status: " << status << "\n";

  if (amounts) {
    // The farmer and pool parts are added as 128-bit grints and converted once, by zunt_text,
    // instead of being added as texts or fractions.
    const uint128 rewards = checked_add<uint128>(amounts->at("farmer_reward_amount").as_int<uint128>(),
                                                 amounts->at("pool_reward_amount").as_int<uint128>());
    out << "Total morv farmed: " << zunt_text(amounts->at("farmed_amount")) << "\n"
        << "User transaction fees: " << zunt_text(amounts->at("fee_amount")) << "\n"
        << "Block rewards: " << zunt_text(Json(rewards)) << "\n"
        << "Last height farmed: " << amounts->at("last_height_farmed").dump() << "\n";
  }

  // Printing the groups also fills these totals, so it has to come before the plot count, the
  // total size and the estimate of the time to win.
  PlotTotals totals;
  if (harvesters) {
    print_harvester_groups(*harvesters, totals, out);
    out << "Plot count for all harvesters: " << totals.plots << "\n"
        << "Total size of plots: " << format_bytes(totals.raw) << ", " << format_bytes(totals.effective, true)
        << " (effective)\n";
  } else {
    out << "Plot count: Unknown\nTotal size of plots: Unknown\n";
  }

  const __int128 space = have_state ? number_bytes(chain->state.find("space")) : 0;
  if (have_state)
    out << "Estimated network space: " << format_bytes(space) << "\n";
  else
    out << "Estimated network space: Unknown\n";

  // The value -1 stands for "no estimate". It stays when the node or the farmer did not answer,
  // and when the effective size is 0, where the division below is avoided.
  std::int64_t minutes = -1;
  if (have_state && harvesters) {
    const double proportion = space != 0 ? static_cast<double>(totals.effective) / static_cast<double>(space) : -1;
    if (proportion != 0) {
      // Seconds per block divided by 60 gives minutes per block, and dividing by the farm's share
      // of the space gives the expected wait. With 18 seconds per block and a share of 0.001, that
      // is 0.3 / 0.001 = 300 minutes.
      const double exact = chain->average_block_time / 60 / proportion;
      // Converting a double beyond the 64-bit range to an integer is undefined, and the limit lies
      // near 9.22e18. From 9.2e18 upwards the largest value is used instead.
      minutes = exact >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(exact);
    }
  }
  // Tested ahead of the minutes because a farm without plots has its own answer, while the minutes
  // alone would not tell it from a missing estimate.
  if (harvesters && totals.plots == 0)
    out << "Expected time to win: Never (no plots)\n";
  else
    out << "Expected time to win: " << format_minutes(minutes) << "\n";

  if (amounts)
    out << "Note: log into your key using 'morv wallet show' to see rewards for each key\n";
  else if (wallet_not_ready)
    out << "For details on farmed rewards and fees you should run 'morv wallet show'\n";
  else
    out << "For details on farmed rewards and fees you should run 'morv start wallet' and 'morv wallet show'\n";
  return 0;
}

int farm_challenges(const std::filesystem::path& root, std::optional<std::uint16_t> farmer_rpc_port,
                    std::uint32_t limit, Console& console) {
  // The value returned here becomes the result of the command, unlike in farm_summary, which
  // returns 0 itself.
  return with_service_client("farmer", root, farmer_rpc_port, console, [&](ServiceSession& session) {
    const Json answer = session.fetch("get_signage_points", empty_request());
    const JsonArray& points = answer.at("signage_points").as_array();
    std::size_t shown = 0;
    // Goes through the list from its end, so the last entry of the reply is printed first. With 30
    // points and a limit of 20, the entries at positions 29 down to 10 are shown. A limit of 0
    // turns the count test off.
    for (auto it = points.rbegin(); it != points.rend() && (limit == 0 || shown < limit); ++it, ++shown) {
      const Json& sp = it->at("signage_point");
      console.out << "Hash: " << sp.at("challenge_hash").as_string()
                  << " Index: " << sp.at("signage_point_index").dump() << "\n";
    }
  });
}

namespace {

void print_block_summary(const char* title, const BlockRecord& b, std::ostream& out) {
  out << title << "\n"
      << "Block Height: " << b.height << "\n"
      << "Weight:           " << b.weight << "\n"
      << "VDF Iterations:   " << b.total_iters << "\n"
      << "Header Hash:      0x" << b.header_hash.to_string() << "\n\n";
}

async::Task<void> print_netspace(FullNodeRpcClient client, std::string delta_text, std::string start,
                                 std::ostream& out) {
  std::uint32_t newer_height = 0;
  // Without a start the peak is the newer end; otherwise the start is the header hash of a block.
  // The stream is held by reference for the whole coroutine, so it must outlive the run, while the
  // two texts are the coroutine's own copies.
  if (start.empty()) {
    const BlockchainState state = co_await client.get_blockchain_state();
    if (!state.peak) {
      out << "No blocks in blockchain\n";
      co_return;
    }
    newer_height = state.peak->height.value();
  } else {
    const std::optional<Bytes> hash = try_from_hex(start);
    std::optional<BlockRecord> newer;
    // The length is tested before a bytes32 is made from it. Text that is not hex, a hash of the
    // wrong length and a hash unknown to the node all end in the same "not found" message.
    if (hash && hash->size() == 32) {
      auto found = co_await client.get_block_record(bytes32(*hash));
      newer = std::move(found);
    }
    if (!newer) {
      out << "Block header hash " << start << " not found.\n";
      co_return;
    }
    out << "newer_height " << newer->height.value() << "\n";
    newer_height = newer->height.value();
  }
  const std::int64_t delta = int64::from_text(delta_text).value();
  // Computed in signed 64 bits, so a span longer than the chain gives a negative number that is
  // raised to 0 instead of wrapping around. A newer height of 3000 with a delta of 4608 gives
  // -1608, hence 0; a newer height of 10000 gives 5392.
  const std::uint32_t older_height =
      static_cast<std::uint32_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(newer_height) - delta));
  // Both ends are read by height, also when a start hash was given: that hash has served to choose
  // the height.
  const std::optional<BlockRecord> newer = co_await client.get_block_record_by_height(newer_height);
  const std::optional<BlockRecord> older = co_await client.get_block_record_by_height(older_height);
  if (!newer || !older) throw std::runtime_error("block records missing at heights " + std::to_string(older_height) +
                                                 " and " + std::to_string(newer_height));
  // The newer hash goes first. The summaries are printed after this call, so a failing estimate
  // leaves no block details in the output.
  const uint128 space = co_await client.get_network_space(newer->header_hash, older->header_hash);
  print_block_summary("Older Block", *older, out);
  print_block_summary("Newer Block", *newer, out);
  out << format_bytes(static_cast<__int128>(space.value())) << "\n";
}

}  // namespace

int netspace(const std::filesystem::path& root, const NetspaceOptions& o, Console& console) {
  // An empty delta ends the command with success before the node is contacted.
  if (o.delta_block_height.empty()) return 0;
  return with_service_client("full_node", root, o.rpc_port, console, [&](ServiceSession& session) {
    session.run(print_netspace(FullNodeRpcClient(session.client()), o.delta_block_height, o.start, console.out));
  });
}

// Each command is set up in two steps. Its callback runs during parsing and just stores an action,
// which the caller runs afterwards, when the options are final. The lambdas copy the shared
// pointers, since these local variables are gone by then, but hold root, console and action by
// reference; those must outlive the stored action.
void add_farm_commands(CLI::App& app, const std::filesystem::path& root, Console& console,
                       std::function<int()>& action) {
  auto* farm = app.add_subcommand("farm", "Manage your farm");
  farm->require_subcommand(1);
  const std::string node_port_help =
      "Set the port where the Full Node is hosting the RPC interface. See the rpc_port under full_node in "
      "config.yaml";
  const std::string farmer_port_help =
      "Set the port where the Farmer is hosting the RPC interface. See the rpc_port under farmer in config.yaml "
      "(short form -fp)";

  auto* summary = farm->add_subcommand("summary", "Summary of farming information");
  auto s = std::make_shared<FarmSummaryOptions>();
  summary->add_option("-p,--rpc-port", s->rpc_port, node_port_help);
  summary->add_option("--wallet-rpc-port", s->wallet_rpc_port,
                      "Set the port where the Wallet is hosting the RPC interface. See the rpc_port under wallet in "
                      "config.yaml (short form -wp)");
  summary->add_option("--harvester-rpc-port", s->harvester_rpc_port,
                      "Set the port where the Harvester is hosting the RPC interfaceSee the rpc_port under harvester "
                      "in config.yaml (short form -hp)");
  summary->add_option("--farmer-rpc-port", s->farmer_rpc_port, farmer_port_help);
  summary->callback([&, s] {
    action = [&, s] { return farm_summary(root, *s, console); };
  });

  auto* challenges = farm->add_subcommand("challenges", "Show the latest challenges");
  // The inner optional stays empty when no port is given, so the service lookup can tell that from
  // a chosen port. The shared pointer keeps both it and the limit alive until the action runs.
  auto farmer_port = std::make_shared<std::optional<std::uint16_t>>();
  auto limit = std::make_shared<std::uint32_t>(20);
  challenges->add_option("--farmer-rpc-port", *farmer_port, farmer_port_help);
  challenges->add_option("-l,--limit", *limit, "Limit the number of challenges shown. Use 0 to disable the limit")
      ->capture_default_str();
  challenges->callback([&, farmer_port, limit] {
    action = [&, farmer_port, limit] { return farm_challenges(root, *farmer_port, *limit, console); };
  });

  // Added to the application itself, not to the farm group, so it is called as `netspace` without
  // `farm` in front.
  auto* space = app.add_subcommand("netspace", "Estimate total farmed space on the network");
  auto n = std::make_shared<NetspaceOptions>();
  space->add_option("-p,--rpc-port", n->rpc_port, node_port_help + ". [default: 8555]");
  // The field is text, so an empty value can be given and recognised by netspace. Text that is not
  // a number is noticed when print_netspace converts it, after the newer block has been looked up.
  space->add_option("-d,--delta-block-height", n->delta_block_height,
                    "Compare a block X blocks older to estimate total network space. Defaults to 4608 blocks (~1 "
                    "day) and Peak block as the starting block. Use --start BLOCK_HEIGHT to specify starting block. "
                    "Use 192 blocks to estimate over the last hour.")
      ->capture_default_str();
  space->add_option("-s,--start", n->start,
                    "Newest block used to calculate estimated total network space. Defaults to Peak block.");
  space->callback([&, n] {
    action = [&, n] { return netspace(root, *n, console); };
  });
}

}  // namespace morv::cmds
