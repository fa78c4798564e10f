// The farmer's and the harvester's routes as their users meet them: through
// the real RPC servers of the running services and the typed clients, with
// the stub full node and the test plots of farming_fixture.hpp.
#include <gtest/gtest.h>

#include "farming_fixture.hpp"
#include "morv/farmer/farmer_rpc_client.hpp"
#include "morv/farmer/paginator.hpp"
#include "morv/harvester/harvester_rpc_client.hpp"
#include "morv/rpc/rpc_server.hpp"

namespace morv {
namespace {

using namespace farming_testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = ProtocolMessageTypes;
using morv::testing::run_task;

// The text of the route failure `call` ends with; empty when it succeeds.
template <typename Call>
std::string route_error(boost::asio::io_context& io, Call call) {
  // The call is made inside the try block, so a failure while building the request counts as well
  // as one from the server. Just RpcCallError is turned into text; another exception escapes and
  // fails the test. Success gives "", which cannot match an expected error text.
  try {
    run_task(io, call());
  } catch (const rpc::RpcCallError& e) {
    return e.response().at("error").as_string();
  }
  return "";
}

// Adds RPC servers to the two services of the base fixture. A test first calls start_all() and
// then makes its clients, because each client needs the listening port of a service that is
// already running.
class FarmingRpcTest : public FarmingTest {
 protected:
  void SetUp() override {
    FarmingTest::SetUp();
    // Set here because the test bodies call start_all() after SetUp, so both services read a
    // configuration with the RPC server switched on.
    for (const char* section : {"farmer", "harvester"}) config[section]["start_rpc_server"] = true;
  }
  farmer::FarmerRpcClient farmer_client() {
    return farmer::FarmerRpcClient(rpc::RpcClient::create(root.root(), config, farmer->service->rpc_server()->listen_port()));
  }
  harvester::HarvesterRpcClient harvester_client() {
    return harvester::HarvesterRpcClient(
        rpc::RpcClient::create(root.root(), config, harvester->service->rpc_server()->listen_port()));
  }
  // Needs a connected harvester: with no receivers, begin() is the end of the map and must not be
  // dereferenced. The tests wait for synced() before they call this.
  bytes32 harvester_id() { return farmer->node->plot_sync_receivers().begin()->first; }
};

TEST(Paginator, PagesAndRefusals) {
  const std::vector<int> seven{0, 1, 2, 3, 4, 5, 6};
  // Seven items in threes make the pages {0,1,2}, {3,4,5} and {6}, so the count is 3 and the last
  // valid page number is 2.
  const farmer::Paginator<int> by_three(seven, 3);
  EXPECT_EQ(by_three.page_count(), 3);
  // The two iterators come from separate get_page calls, so a page has to be a view into the same
  // elements, not a fresh copy for each call.
  EXPECT_EQ(std::vector<int>(by_three.get_page(2).begin(), by_three.get_page(2).end()), std::vector<int>{6});
  // No items still make one page, numbered 0 and empty. That is why page 1 is refused below with
  // the range 0-0.
  const farmer::Paginator<int> none(std::span<const int>(), 5);
  EXPECT_EQ(none.page_count(), 1);
  EXPECT_TRUE(none.get_page(0).empty());
  // Each call is stored as a function so that it throws inside the loop's try block and not while
  // the table is built. The constructor itself checks the lower bound of the page size; create()
  // adds an upper limit, 100 unless the caller passes another.
  struct Case {
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {[&] { none.get_page(1); }, "Page 1 out of bounds. Available pages: 0-0"},
      {[&] { by_three.get_page(-1); }, "Page -1 out of bounds. Available pages: 0-2"},
      {[&] { farmer::Paginator<int>::create(seven, 101); }, "Invalid page size 101. Must be between: 1 and 100"},
      {[&] { farmer::Paginator<int>::create(seven, 3, 0); }, "Page size limit must be one or more, not: 0"},
      {[&] { farmer::Paginator<int>(seven, 0); }, "Invalid page size 0. Must be 1 or more"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Without this line a call that returns normally would pass unnoticed, since the text
      // comparison sits in the catch block.
      ADD_FAILURE() << "no failure for " << c.error;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // 100 is the largest size create() takes by default, one below the refused 101 above; seven
  // items then fit on a single page.
  EXPECT_EQ(farmer::Paginator<int>::create(seven, 100).page_count(), 1);
}

// Goes through the harvester's routes in an order that matters: the directory added and removed in
// the middle later serves as a place outside the plot directories for the refused deletion.
TEST_F(FarmingRpcTest, HarvesterRoutes) {
  start_all();
  // The plot list is compared with the files on disk, so the first refresh and sync must be over
  // before a route is asked.
  ASSERT_TRUE(run_until([&] { return synced(); })) << sync_state();
  const auto client = harvester_client();
  const Json plots = run_task(io, client.get_plots());
  ASSERT_EQ(plots.at("plots").as_array().size(), plot_files().size());
  const Json& first = plots.at("plots").as_array().front();
  for (const char* key : {"filename", "size", "plot_id", "pool_public_key", "pool_contract_puzzle_hash",
                          "plot_public_key", "file_size", "time_modified", "compression_level"})
    EXPECT_TRUE(first.find(key) != nullptr) << key;
  EXPECT_TRUE(plots.at("failed_to_open_filenames").as_array().empty());
  EXPECT_TRUE(plots.at("not_found_filenames").as_array().empty());
  run_task(io, client.refresh_plots());

  const fs::path more = root.path("more");
  fs::create_directories(more);
  EXPECT_TRUE(run_task(io, client.add_plot_directory(more.string())));
  // The new directory comes after the one already configured, and the comparison is sensitive to
  // that order.
  EXPECT_EQ(run_task(io, client.get_plot_directories()), (std::vector<std::string>{plot_dir.string(), more.string()}));
  EXPECT_EQ(route_error(io, [&] { return client.add_plot_directory(more.string()); }), "Path already added: " + more.string());
  // Removing the directory again also prepares the deletion check below: a plot linked into it
  // then lies outside the configured directories.
  EXPECT_TRUE(run_task(io, client.remove_plot_directory(more.string())));

  const Json settings = run_task(io, client.get_harvester_config());
  EXPECT_EQ(settings.at("refresh_parameter_interval_seconds").as_int<uint32>(), uint32(120));
  // An interval below 3 fails before anything is written.
  const auto config_text = [&] {
    std::ifstream f(root.root() / "config" / "config.yaml");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  // The request below pairs an acceptable recursive_plot_scan with the interval 2. Comparing the
  // whole file text shows that the acceptable half is not stored either when the other half is
  // refused.
  const std::string before = config_text();
  EXPECT_EQ(route_error(io,
                        [&] {
                          return client.update_harvester_config(Json(JsonObject{
                              {"recursive_plot_scan", Json(true)}, {"refresh_parameter_interval_seconds", Json(2)}}));
                        }),
            "Plot refresh interval seconds(2) is too short");
  EXPECT_EQ(config_text(), before);
  EXPECT_TRUE(run_task(io, client.update_harvester_config(Json(JsonObject{
                                     {"recursive_plot_scan", Json(true)}, {"refresh_parameter_interval_seconds", Json(7)}}))));
  const Json updated = run_task(io, client.get_harvester_config());
  EXPECT_EQ(updated.at("refresh_parameter_interval_seconds").as_int<uint32>(), uint32(7));
  EXPECT_TRUE(updated.at("recursive_plot_scan").as_bool());

  // Refused deletions name the file and delete nothing.
  const fs::path outside = link_plot(morv::testing::test_plots().all().front(), more / "outside.plot");
  EXPECT_EQ(route_error(io, [&] { return client.delete_plot(outside.string()); }),
            "Not able to delete file " + outside.string());
  EXPECT_TRUE(fs::exists(outside));
  // The name is taken before the deletion, because the same path is needed afterwards to check
  // that the file is gone.
  const std::string inside = *plot_files().begin();
  EXPECT_TRUE(run_task(io, client.delete_plot(inside)));
  EXPECT_FALSE(fs::exists(inside));
}

TEST_F(FarmingRpcTest, FarmerRoutes) {
  start_all();
  ASSERT_TRUE(run_until([&] { return synced(); })) << sync_state();
  const auto client = farmer_client();
  const Json summary = run_task(io, client.get_harvesters_summary());
  ASSERT_EQ(summary.at("harvesters").as_array().size(), 1u);
  EXPECT_EQ(run_task(io, client.get_harvesters()).at("harvesters").as_array().size(), 1u);

  // Read once the sync is done, when the single harvester has its receiver; the plot requests
  // below name the harvester by this id.
  const bytes32 node_id = harvester_id();
  const std::size_t total = plot_files().size();
  const std::size_t pool_key_plots = morv::testing::test_plots().pool_key_plots.size();
  using farmer::FilterItem;
  // A case with an error text expects a refusal and its three counts are not looked at; a case
  // without one is checked against the counts.
  struct Case {
    std::string what;
    farmer::PlotInfoRequestData request;
    std::size_t page_count = 0, total_count = 0, on_page = 0;
    std::string error;
  };
  const auto request = [&](std::uint32_t page, std::uint32_t page_size, std::vector<FilterItem> filter = {},
                           std::string sort_key = "filename", bool reverse = false) {
    return farmer::PlotInfoRequestData{node_id, uint32(page), uint32(page_size), std::move(filter), std::move(sort_key), reverse};
  };
  // Counts are taken after filtering. The rows in threes need four to six plots: with 5, page 0
  // holds 3, page 1 holds 2, and page 2 is refused. A filter value of nullopt selects plots that
  // lack the attribute, here those made for a pool key. A filter matching nothing still answers
  // with one empty page.
  const std::vector<Case> cases = {
      {"all on one page", request(0, 100), 1, total, total},
      {"last page of threes", request(1, 3), 2, total, total - 3},
      {"no pool contract", request(0, 100, {{"pool_contract_puzzle_hash", std::nullopt}}), 1, pool_key_plots,
       pool_key_plots},
      {"size as decimal text", request(0, 100, {{"size", "18"}}), 1, total, total},
      {"no match", request(0, 100, {{"filename", "no such text"}}), 1, 0, 0},
      {"page past the end", request(2, 3), 0, 0, 0, "Page 2 out of bounds. Available pages: 0-1"},
      {"page size 0", request(0, 0), 0, 0, 0, "Invalid page size 0. Must be 1 or more"},
      {"optional sort key", request(0, 10, {}, "plot_public_key"), 0, 0, 0,
       "Can't sort by optional attributes: ['pool_contract_puzzle_hash', 'pool_public_key', 'plot_public_key']"},
      {"unknown harvester", farmer::PlotInfoRequestData{bytes32(), uint32(0), uint32(10), {}, "filename", false}, 0, 0,
       0, "Receiver missing for " + bytes32().to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.error.empty()) {
      EXPECT_EQ(route_error(io, [&] { return client.get_harvester_plots_valid(c.request); }), c.error);
      continue;
    }
    const Json answer = run_task(io, client.get_harvester_plots_valid(c.request));
    EXPECT_EQ(answer.at("node_id").as_string(), node_id.to_string());
    EXPECT_EQ(answer.at("page_count").as_int<uint32>(), uint32(c.page_count));
    EXPECT_EQ(answer.at("total_count").as_int<uint32>(), uint32(c.total_count));
    EXPECT_EQ(answer.at("plots").as_array().size(), c.on_page);
  }
  // Equal sort values (every plot has k 18) come in plot id order, reversed together.
  const auto ids_sorted_by_size = [&](bool reverse) {
    const Json answer = run_task(io, client.get_harvester_plots_valid(request(0, 100, {}, "size", reverse)));
    std::vector<std::string> ids;
    for (const Json& p : answer.at("plots").as_array()) ids.push_back(p.at("plot_id").as_string());
    return ids;
  };
  const std::vector<std::string> ids = ids_sorted_by_size(false);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Reversing must turn round the ties too. Sorting by descending size alone, with ties left in
  // ascending id order, would return the same list as before and fail here.
  EXPECT_EQ(ids_sorted_by_size(true), std::vector<std::string>(ids.rbegin(), ids.rend()));

  // The path lists are empty: one empty page.
  const farmer::PlotPathRequestData paths{node_id, uint32(0), uint32(5), {}, false};
  // The braced list is evaluated from left to right before the loop starts, so the three calls run
  // one after the other and the loop merely checks their answers.
  for (const auto& answer : {run_task(io, client.get_harvester_plots_invalid(paths)),
                             run_task(io, client.get_harvester_plots_keys_missing(paths)),
                             run_task(io, client.get_harvester_plots_duplicates(paths))}) {
    EXPECT_EQ(answer.at("page_count").as_int<uint32>(), uint32(1));
    EXPECT_TRUE(answer.at("plots").as_array().empty());
  }
  farmer::PlotPathRequestData page_one = paths;
  // With no entries page 0 is the sole valid page, so the next number is already out of bounds.
  page_one.page = uint32(1);
  EXPECT_EQ(route_error(io, [&] { return client.get_harvester_plots_invalid(page_one); }),
            "Page 1 out of bounds. Available pages: 0-0");

  // Signage points: unknown, then one the stub sent, with its proofs.
  EXPECT_FALSE(run_task(io, client.get_signage_point(tag_hash("unknown"))));
  const ChosenPoint chosen = choose_point(plot_dir);
  send_from_stub(make_msg(K::new_signage_point, chosen.sp));
  // Waiting for every declaration ensures that the farmer has handled all proofs of the point
  // before the route is asked to list them.
  ASSERT_TRUE(run_until([&] { return stub_api->declarations.size() == chosen.proofs.size(); }));
  const auto sp = run_task(io, client.get_signage_point(chosen.sp.challenge_chain_sp));
  ASSERT_TRUE(sp);
  EXPECT_EQ(NewSignagePoint::from_json_dict(sp->at("signage_point")), chosen.sp);
  EXPECT_EQ(sp->at("proofs").as_array().size(), chosen.proofs.size());
  EXPECT_EQ(run_task(io, client.get_signage_points()).size(), 1u);

  // Reward targets, pools.
  const Json targets = run_task(io, client.get_reward_targets(false));
  EXPECT_EQ(targets.at("farmer_target").as_string(), encode_puzzle_hash(kFarmerTarget, "tzunt"));
  // Asked with false, the route leaves have_farmer_sk out of the answer altogether instead of
  // setting it to false.
  EXPECT_TRUE(targets.find("have_farmer_sk") == nullptr);
  EXPECT_TRUE(run_task(io, client.get_pool_state()).at("pool_state").as_array().empty());
  // The farmer has no pool state at all here, yet setting payout instructions for an unknown
  // launcher reports success, while its login link comes back empty.
  EXPECT_TRUE(run_task(io, client.set_payout_instructions(tag_hash("launcher"), "ab")).at("success").as_bool());
  EXPECT_FALSE(run_task(io, client.get_pool_login_link(tag_hash("launcher"))));
  // Uses the untyped fetch because the typed method takes the hash as an argument and so cannot
  // leave it out. The error text is simply the name of the missing key.
  EXPECT_EQ(route_error(io, [&] { return client.fetch("get_signage_point", Json(JsonObject{})); }), "sp_hash");
}

// The API object gets a null farmer, so the pushes tested here have to be made from the change
// name and its data alone.
TEST(FarmerRpcPushes, DestinationsInOrder) {
  boost::asio::io_context io;
  farmer::FarmerRpcApi api(nullptr);
  const Json data(JsonObject{{"p2_singleton_puzzle_hash", Json("00")}});
  struct Case {
    std::string change;
    std::vector<std::string> destinations;
  } cases[] = {
      {"submitted_partial", {"metrics", "wallet_ui"}},
      {"failed_partial", {"wallet_ui"}},
      {"new_farming_info", {"wallet_ui", "metrics"}},
      {"harvester_removed", {"wallet_ui", "metrics"}},
      {"proof", {"metrics"}},
      {"close_connection", {"metrics"}},
      {"unknown", {}},
  };
  for (const Case& c : cases) {
    const auto pushes = run_task(io, api.state_changed(c.change, data));
    // Destinations are collected in the order of the pushes and compared as a whole, so a missing,
    // surplus or swapped push fails. An unknown change must give no push.
    std::vector<std::string> destinations;
    for (const Json& p : pushes) {
      EXPECT_EQ(p.at("command").as_string(), c.change);
      EXPECT_EQ(p.at("origin").as_string(), "morv_farmer");
      EXPECT_EQ(p.at("data"), data);
      destinations.push_back(p.at("destination").as_string());
    }
    EXPECT_EQ(destinations, c.destinations) << c.change;
  }
  // The same change goes to metrics in the table above; with null data nothing is pushed.
  EXPECT_TRUE(run_task(io, api.state_changed("proof", Json(nullptr))).empty());
}

}  // namespace
}  // namespace morv
