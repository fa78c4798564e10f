/*
 * Answers the farmer's RPC requests from the state held in a shared Farmer and turns its state
 * changes into messages for subscribers. get_routes binds each path to a handler, which checks its
 * request, reads or updates the Farmer and returns Json; bad input surfaces as a thrown RpcError
 * or ValueError. Signage points pass through one builder, used by both the request handlers and
 * the pushes, so the two agree in shape. Plot listings look up a harvester's receiver by node id,
 * copy what they need, filter and sort the copy, and only then cut out a page, so totals and page
 * counts describe the filtered list.
 */
#include "morv/farmer/farmer_rpc_api.hpp"

#include <algorithm>

#include "morv/farmer/paginator.hpp"
#include "morv/plot_sync/receiver.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/util/errors.hpp"

namespace morv::farmer {

namespace {

// Returns a reference into `request`, so the request must outlive it. A request that is not an
// object fails in the same way as one without the key, and the error text is just the key name.
// Only presence is checked here; the type check is left to the caller's as_string() or as_bool().
const Json& required(const Json& request, std::string_view key) {
  const Json* value = request.is_object() ? request.find(key) : nullptr;
  if (value == nullptr) throw rpc::RpcError(std::string(key));
  return *value;
}

bytes32 hash_of(const Json& value) { return bytes32::from_hexstr(value.as_string()); }

// The text a filter looks into: numbers in decimal, byte strings and keys
// in lowercase hex without "0x", text as it is; none for an absent field.
template <typename F>
std::optional<std::string> text_of(const F& value) {
  if constexpr (std::is_same_v<F, std::string>) {
    // Plain text is returned before the "0x" removal below, so a filename that starts with "0x"
    // keeps it.
    return value;
  } else if constexpr (requires { value.has_value(); *value; }) {
    // An empty optional has no text at all, which differs from empty text: only the former
    // satisfies a filter item without a value.
    if (!value) return std::nullopt;
    return text_of(*value);
  } else {
    const Json j = recurse_jsonify(value);
    if (j.is_string()) {
      std::string s = j.as_string();
      // Dropping the prefix means a filter matches a hash field by bare digits: "ab12" can match,
      // while "0xab12" finds nothing.
      if (s.starts_with("0x")) s.erase(0, 2);
      return s;
    }
    return j.dump();
  }
}

// Calls fn(member pointer) for the Plot field named `name`; false when
// there is none.
template <typename Fn>
bool with_plot_field(std::string_view name, Fn fn) {
  bool found = false;
  // The fields have different types, so this folds over the tuple instead of looping. `fn` is
  // instantiated for every field, not just the one named, so its body must compile for each member
  // type. Fields that don't match cost only a name comparison.
  std::apply([&](auto... f) { ((f.name == name ? (fn(f.member), found = true) : false), ...); },
             Plot::streamable_fields());
  return found;
}

// The error text in filter_and_sort_plots spells these names out again; change both together.
constexpr const char* kOptionalSortKeys[] = {"pool_contract_puzzle_hash", "pool_public_key", "plot_public_key"};

// The common answer shape of the valid-plot and path listings. `total` is the number of entries
// left after filtering, over all pages, not the number in `items`.
Json page_answer(const bytes32& node_id, std::int64_t page, std::int64_t page_count, std::size_t total,
                 JsonArray items) {
  return Json(JsonObject{{"node_id", Json(node_id.to_string())},
                         {"page", Json(page)},
                         {"page_count", Json(page_count)},
                         {"total_count", Json(static_cast<std::uint64_t>(total))},
                         {"plots", Json(std::move(items))}});
}

}  // namespace

std::vector<Plot> filter_and_sort_plots(std::vector<Plot> plots, const std::vector<FilterItem>& filter,
                                        const std::string& sort_key, bool reverse) {
  for (const FilterItem& item : filter) {
    // The name lookup runs even when no plots are left, so a misspelt field is reported for an
    // empty list too.
    const bool known = with_plot_field(item.key, [&](auto member) {
      // Each item removes the plots that fail it, so items combine as "and". Removal acts on the
      // by-value parameter, never on the caller's list.
      std::erase_if(plots, [&](const Plot& plot) {
        const std::optional<std::string> text = text_of(plot.*member);
        if (!item.value) return text.has_value();
        // A substring test: "3" keeps a numeric field of 32 as well as 13. An empty text is found
        // in any present field, so it keeps every plot that has the field. An absent field never
        // matches a text.
        return !text || text->find(*item.value) == std::string::npos;
      });
    });
    if (!known) throw ValueError("Plot has no field '" + item.key + "'");
  }
  // These names are real Plot fields, so the lookup below would accept them; they have to be
  // turned away first.
  if (std::find(std::begin(kOptionalSortKeys), std::end(kOptionalSortKeys), sort_key) != std::end(kOptionalSortKeys))
    throw ValueError("Can't sort by optional attributes: ['pool_contract_puzzle_hash', 'pool_public_key', "
                     "'plot_public_key']");
  const bool known = with_plot_field(sort_key, [&](auto member) {
    // Needed because the lambda is compiled for all field types, including ones without `<`.
    // Naming such a field as the sort key is no error: the plots stay in the order they came in.
    if constexpr (requires(const Plot& p) { p.*member < p.*member; }) {
      std::stable_sort(plots.begin(), plots.end(), [&](const Plot& a, const Plot& b) {
        // Direction is handled by swapping the comparison, not by negating its result, since a
        // negated one would return true for equal plots and break the strict ordering
        // std::stable_sort requires. With (size, id) of (32, b), (33, c), (32, a), ascending gives
        // a, b, c and reverse gives c, b, a, so ties turn round too.
        if (a.*member < b.*member) return !reverse;
        if (b.*member < a.*member) return reverse;
        return reverse ? b.plot_id < a.plot_id : a.plot_id < b.plot_id;
      });
    }
  });
  if (!known) throw ValueError("Plot has no field '" + sort_key + "'");
  return plots;
}

rpc::RouteTable FarmerRpcApi::get_routes() {
  // Wraps a member function as a plain handler. The wrapper holds a bare `this`, so the table must
  // not be used after this object is gone.
  const auto route = [this](async::Task<Json> (FarmerRpcApi::*handler)(Json)) -> rpc::RpcHandler {
    // The request is moved into the handler's by-value parameter and so lives in that coroutine's
    // frame across suspensions. A handler taking a reference would lose it once this lambda
    // returns.
    return [this, handler](Json request) { return (this->*handler)(std::move(request)); };
  };
  return {
      {"/get_signage_point", route(&FarmerRpcApi::get_signage_point)},
      {"/get_signage_points", route(&FarmerRpcApi::get_signage_points)},
      {"/get_reward_targets", route(&FarmerRpcApi::get_reward_targets)},
      {"/set_reward_targets", route(&FarmerRpcApi::set_reward_targets)},
      {"/get_pool_state", route(&FarmerRpcApi::get_pool_state)},
      {"/set_payout_instructions", route(&FarmerRpcApi::set_payout_instructions)},
      {"/get_harvesters", route(&FarmerRpcApi::get_harvesters)},
      {"/get_harvesters_summary", route(&FarmerRpcApi::get_harvesters_summary)},
      {"/get_harvester_plots_valid", route(&FarmerRpcApi::get_harvester_plots_valid)},
      {"/get_harvester_plots_invalid", route(&FarmerRpcApi::get_harvester_plots_invalid)},
      {"/get_harvester_plots_keys_missing", route(&FarmerRpcApi::get_harvester_plots_keys_missing)},
      {"/get_harvester_plots_duplicates", route(&FarmerRpcApi::get_harvester_plots_duplicates)},
      {"/get_pool_login_link", route(&FarmerRpcApi::get_pool_login_link)},
  };
}

// Maps a change to one message per destination. Null data and unlisted changes give an empty list,
// so a new kind of change stays unsent until it gets a branch here.
async::Task<std::vector<Json>> FarmerRpcApi::state_changed(std::string change, Json data) {
  std::vector<Json> out;
  if (data.is_null()) co_return out;
  const auto push = [&](const std::string& command, const Json& payload, std::initializer_list<const char*> to) {
    for (const char* destination : to)
      out.push_back(rpc::create_payload_dict(command, payload, service_name(), destination));
  };
  if (change == "new_signage_point") {
    const Json* sp_hash = data.find("sp_hash");
    std::optional<Json> answer;
    // The change carries only the hash; the payload is looked up in the farmer. Without a usable
    // hash or a stored point nothing is pushed.
    if (sp_hash != nullptr && sp_hash->is_string()) answer = signage_point_json(hash_of(*sp_hash));
    if (!answer) co_return out;
    const Json* missing = data.find("missing_signage_points");
    // The key is set to null when the change lacks it, so receivers find it in every push.
    answer->as_object().set("missing_signage_points", missing != nullptr ? *missing : Json(nullptr));
    push(change, *answer, {"wallet_ui", "metrics"});
  } else if (change == "new_farming_info" || change == "harvester_update" || change == "harvester_removed") {
    push(change, data, {"wallet_ui", "metrics"});
  } else if (change == "submitted_partial") {
    push(change, data, {"metrics", "wallet_ui"});
  } else if (change == "failed_partial") {
    push(change, data, {"wallet_ui"});
  } else if (change == "proof" || change == "add_connection" || change == "close_connection") {
    push(change, data, {"metrics"});
  }
  co_return out;
}

std::optional<Json> FarmerRpcApi::signage_point_json(const bytes32& sp_hash) const {
  const auto sps = farmer_->sps().find(sp_hash);
  if (sps == farmer_->sps().end() || sps->second.empty()) return std::nullopt;
  // Several points may be stored under one hash; only the first is reported. The emptiness check
  // above is what makes front() valid.
  const NewSignagePoint& sp = sps->second.front();
  JsonArray proofs;
  if (const auto found = farmer_->proofs_of_space().find(sp_hash); found != farmer_->proofs_of_space().end()) {
    // Each proof becomes a two-element array, [identifier, proof]. With no proofs the answer holds
    // an empty array, not a missing key.
    for (const auto& [identifier, proof] : found->second)
      proofs.push_back(Json(JsonArray{Json(identifier), record_to_json_dict(proof)}));
  }
  return Json(JsonObject{{"signage_point", record_to_json_dict(sp)}, {"proofs", Json(std::move(proofs))}});
}

async::Task<Json> FarmerRpcApi::get_signage_point(Json request) {
  const bytes32 sp_hash = hash_of(required(request, "sp_hash"));
  std::optional<Json> answer = signage_point_json(sp_hash);
  if (!answer) throw rpc::RpcError("Signage point " + sp_hash.to_string() + " not found");
  co_return std::move(*answer);
}

async::Task<Json> FarmerRpcApi::get_signage_points(Json) {
  JsonArray out;
  for (const auto& [sp_hash, sps] : farmer_->sps()) {
    // A hash whose list is empty yields no answer and is left out.
    if (auto answer = signage_point_json(sp_hash)) out.push_back(std::move(*answer));
  }
  co_return Json(JsonObject{{"signage_points", Json(std::move(out))}});
}

async::Task<Json> FarmerRpcApi::get_reward_targets(Json request) {
  const bool search = required(request, "search_for_private_key").as_bool();
  std::uint32_t max_ph_to_search = 500;
  // `max_ph_to_search` may be omitted, leaving the limit at 500. Calling find directly works
  // because required() has already rejected a request that is not an object.
  if (const Json* max = request.find("max_ph_to_search")) max_ph_to_search = max->as_int<uint32>().value();
  const RewardTargets targets = co_await farmer_->get_reward_targets(search, max_ph_to_search);
  JsonObject out{{"farmer_target", Json(targets.farmer_target)}, {"pool_target", Json(targets.pool_target)}};
  // These keys appear only when the farmer gave a value, so a missing key means "not determined"
  // and is distinct from false.
  if (targets.have_farmer_sk) out.set("have_farmer_sk", Json(*targets.have_farmer_sk));
  if (targets.have_pool_sk) out.set("have_pool_sk", Json(*targets.have_pool_sk));
  co_return Json(std::move(out));
}

async::Task<Json> FarmerRpcApi::set_reward_targets(Json request) {
  std::optional<std::string> farmer_target, pool_target;
  // An absent key and an explicit null both leave the target unset, so one target can be sent
  // without the other.
  if (const Json* t = request.find("farmer_target"); t != nullptr && !t->is_null()) farmer_target = t->as_string();
  if (const Json* t = request.find("pool_target"); t != nullptr && !t->is_null()) pool_target = t->as_string();
  co_await farmer_->set_reward_targets(std::move(farmer_target), std::move(pool_target));
  co_return Json(JsonObject{});
}

async::Task<Json> FarmerRpcApi::get_pool_state(Json) {
  JsonArray states;
  for (const auto& [p2, state] : farmer_->pool_state()) {
    std::uint64_t plot_count = 0;
    for (const auto& [node_id, receiver] : farmer_->plot_sync_receivers()) {
      for (const auto& [path, plot] : receiver->plots()) {
        // Counts over all harvesters: 3 matching plots on one and 2 on another give 5. A plot
        // without a contract hash equals no pool's key and is not counted.
        if (plot.pool_contract_puzzle_hash == p2) ++plot_count;
      }
    }
    states.push_back(state.to_json(plot_count));
  }
  co_return Json(JsonObject{{"pool_state", Json(std::move(states))}});
}

async::Task<Json> FarmerRpcApi::set_payout_instructions(Json request) {
  // Both fields are read before the farmer is called, so a request missing either changes nothing.
  const bytes32 launcher_id = hash_of(required(request, "launcher_id"));
  std::string payout_instructions = required(request, "payout_instructions").as_string();
  co_await farmer_->set_payout_instructions(launcher_id, std::move(payout_instructions));
  co_return Json(JsonObject{});
}

async::Task<Json> FarmerRpcApi::get_harvesters(Json) { co_return farmer_->get_harvesters(false); }

async::Task<Json> FarmerRpcApi::get_harvesters_summary(Json) { co_return farmer_->get_harvesters(true); }

namespace {

// The reference points into the farmer's receiver map. The listing handlers finish with it without
// suspending; a co_await added between lookup and last use would give the receiver a chance to
// disappear.
const plot_sync::Receiver& receiver_of(const Farmer& farmer, const bytes32& node_id) {
  const auto it = farmer.plot_sync_receivers().find(node_id);
  if (it == farmer.plot_sync_receivers().end()) throw ValueError("Receiver missing for " + node_id.to_string());
  return *it->second;
}

}  // namespace

async::Task<Json> FarmerRpcApi::get_harvester_plots_valid(Json request) {
  const auto data = PlotInfoRequestData::from_json_dict(request);
  const plot_sync::Receiver& receiver = receiver_of(*farmer_, data.node_id);
  // Filtering and sorting rearrange the list, so they work on copies. This is repeated for each
  // page requested, at a cost that grows with all the harvester's plots.
  std::vector<Plot> plots;
  plots.reserve(receiver.plots().size());
  for (const auto& [path, plot] : receiver.plots()) plots.push_back(plot);
  plots = filter_and_sort_plots(std::move(plots), data.filter, data.sort_key, data.reverse);
  const Paginator<Plot> pages(plots, data.page_size.value());
  JsonArray items;
  for (const Plot& plot : pages.get_page(data.page.value())) items.push_back(record_to_json_dict(plot));
  co_return page_answer(data.node_id, data.page.value(), pages.page_count(), plots.size(), std::move(items));
}

// Shared by the three path listings, which differ only in the Receiver accessor passed as `list`.
// Here the filter is a list of plain texts, not field and value pairs.
Json FarmerRpcApi::plot_paths_page(const Json& request,
                                   const std::vector<std::string>& (plot_sync::Receiver::*list)() const) {
  const auto data = PlotPathRequestData::from_json_dict(request);
  const plot_sync::Receiver& receiver = receiver_of(*farmer_, data.node_id);
  std::vector<std::string> paths;
  for (const std::string& path : (receiver.*list)()) {
    // A path must contain every text, in any position and with case respected; an empty filter
    // keeps all paths.
    if (std::all_of(data.filter.begin(), data.filter.end(),
                    [&](const std::string& text) { return path.find(text) != std::string::npos; }))
      paths.push_back(path);
  }
  // Sorting before paging gives successive pages one common order, so entries neither repeat nor
  // go missing between them while the list is unchanged.
  std::sort(paths.begin(), paths.end());
  if (data.reverse) std::reverse(paths.begin(), paths.end());
  const Paginator<std::string> pages(paths, data.page_size.value());
  JsonArray items;
  for (const std::string& path : pages.get_page(data.page.value())) items.push_back(Json(path));
  return page_answer(data.node_id, data.page.value(), pages.page_count(), paths.size(), std::move(items));
}

async::Task<Json> FarmerRpcApi::get_harvester_plots_invalid(Json request) {
  co_return plot_paths_page(request, &plot_sync::Receiver::invalid);
}

async::Task<Json> FarmerRpcApi::get_harvester_plots_keys_missing(Json request) {
  co_return plot_paths_page(request, &plot_sync::Receiver::keys_missing);
}

async::Task<Json> FarmerRpcApi::get_harvester_plots_duplicates(Json request) {
  co_return plot_paths_page(request, &plot_sync::Receiver::duplicates);
}

async::Task<Json> FarmerRpcApi::get_pool_login_link(Json request) {
  const bytes32 launcher_id = hash_of(required(request, "launcher_id"));
  const std::optional<std::string> link = farmer_->generate_login_link(launcher_id);
  // The farmer signals failure by an empty result; it is turned into an error here so that a
  // caller never gets an answer without a link.
  if (!link) throw rpc::RpcError("Failed to generate login link for " + launcher_id.to_string());
  co_return Json(JsonObject{{"login_link", Json(*link)}});
}

}  // namespace morv::farmer
