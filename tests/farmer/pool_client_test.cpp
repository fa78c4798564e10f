// The farmer's pool client against a mock pool on loopback HTTPS, with the
// real farmer and harvester, the stub full node and the test contract
// plots: the farmer record at the pool, partials with their signatures and
// the pool state, and how failures and hostile answers are taken.
#include <cstdlib>

#include "farmer/farming_fixture.hpp"
#include "farmer/mock_pool.hpp"
#include "morv/farmer/pool_state.hpp"
#include "morv/pools/pool_config.hpp"
#include "morv/plot_sync/peer_link.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/util/version.hpp"
#include "support/loopback_certificate.hpp"

namespace morv::farming_testing {
namespace {

using farmer::PoolStat;
using farmer::PoolState;
using pool_testing::ConnectProxy;
using pool_testing::MockPool;

// Made on the first call and then shared by the tests of this process. The pool presents it and
// SetUp() writes the same certificate to the client's CA bundle, so the two have to come from one
// pair.
const ssl::CertKeyPem& pool_certificate() {
  static const ssl::CertKeyPem pair = morv::testing::certificate_for_loopback_address();
  return pair;
}

const bytes32 kLauncher = tag_hash("launcher");
// 6 + 58 = 64 characters. The letters in it let a test change the case without changing the hex
// value.
const std::string kPayout = "c0ffee" + std::string(58, 'a');

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  // Removes the variable and does not bring back an earlier value. For the proxy variables that
  // matches SetUp(), which clears them first.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name has to outlive the object; string literals do.
  const char* name_;
};

// Joins the farming fixture to a mock pool that already knows this farmer. SetUp() prepares the
// dependencies, a test may then change the pool's fields, and start_with_pool() starts everything.
class PoolClientTest : public FarmingTest {
 protected:
  void SetUp() override {
    FarmingTest::SetUp();
    // Proxy settings from the environment of the test run would otherwise send the client's
    // requests elsewhere.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
    const fs::path bundle = root.root() / "pool-ca.pem";
    // The temporary stream is closed at the end of this statement, so the bundle is complete on
    // disk when the TLS context is built from it.
    std::ofstream(bundle) << pool_certificate().cert;
    farmer_dependencies.clock = &clock;
    farmer_dependencies.pool_tls = ssl_context_for_root(bundle, false);
    // Limits how long the client waits for a silent reply; it is real time, unlike the test clock.
    farmer_dependencies.pool_request_timeout = 2s;
    // The pool starts with the payout instructions and key that the farmer will use, so a first
    // GET /farmer finds nothing to correct and no POST or PUT follows.
    pool.payout_instructions = kPayout;
    pool.authentication_public_key = auth_sk.get_g1();
  }

  // Writes the entry to the config file and loads it again into config, so it has to run before
  // the farmer is started from that config.
  void add_pool_entry(const std::string& url) {
    const pools::PoolWalletConfig entry{kLauncher,      url, kPayout, tag_hash("pool target ph"),
                                        contract_hash(), owner_sk.get_g1()};
    pools::update_pool_config(root.root(), {entry});
    config = load_config(root.root(), kConfigFileName);
  }
  static bytes32 contract_hash() { return morv::testing::test_plots_pool_contract_puzzle_hash(); }

  // at() throws while the farmer has no state for the contract, so wait for has_state() first.
  const PoolState& state() { return farmer->node->pool_state().at(contract_hash()); }
  bool has_state() { return farmer->node->pool_state().contains(contract_hash()); }
  void update() { run_task(io, farmer->node->update_pool_state()); }
  // Starts everything and waits for the first farmer record.
  void start_with_pool(MockPool& server) {
    add_pool_entry(server.url());
    start_all();
    ASSERT_TRUE(run_until([&] { return synced(); })) << sync_state();
    // has_state() stands first because state() would throw without an entry. The difficulty shows
    // that the record was taken in, not merely asked for.
    ASSERT_TRUE(run_until([&] { return has_state() && state().current_difficulty && server.count("GET", "/farmer"); }));
  }

  // Signage points, each with a proof of a contract plot.
  std::vector<ChosenPoint> contract_points(std::size_t n, std::uint8_t index) {
    std::vector<ChosenPoint> out;
    // Tries k from 2000 to 3999 and stops at n points, so the result can be shorter than n;
    // callers check the size or use at(0).
    for (std::uint32_t k = 2000; out.size() < n && k < 4000; ++k) {
      ChosenPoint c{signage_point(k, index), proofs_for(plot_dir, signage_point(k, index))};
      // Drops proofs that are not from contract plots, then keeps the point if 1 to 6 remain. The
      // callers compare the number of partials with proofs.size(), so other proofs must not be
      // counted.
      std::erase_if(c.proofs, [](const FoundProof& p) { return !p.contract; });
      if (!c.proofs.empty() && c.proofs.size() <= 6) out.push_back(std::move(c));
    }
    return out;
  }

  TestClock clock;
  MockPool pool{io, pool_certificate()};
  // Both keys come from the master key of the test plots, at index 0, and the farmer has to arrive
  // at the same authentication key by itself.
  const bls::PrivateKey owner_sk = wallet::master_sk_to_singleton_owner_sk(morv::testing::test_plots_master_sk(), 0);
  const bls::PrivateKey auth_sk =
      wallet::master_sk_to_pooling_authentication_sk(morv::testing::test_plots_master_sk(), 0, 0);
};

async::Task<Json> route(farmer::FarmerRpcApi& api, const std::string& name, Json request) {
  // The local map keeps the handler alive while its task is awaited; a handler that is a coroutine
  // lambda refers back to its own captures.
  const auto routes = api.get_routes();
  auto calling = routes.at(name)(std::move(request));
  co_return co_await std::move(calling);
}

// Returns the text between "key=" and the next '&', or an empty string if the key is absent. In
// "/login?a=1&signature=ff" the key signature is at 11, so the value starts at 21. No '&' follows,
// and substr() cuts the huge count at the end, giving "ff". The search is by text, so a key must
// not be the tail of an earlier key.
std::string query_value(const std::string& target, const std::string& key) {
  const std::size_t at = target.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

TEST_F(PoolClientTest, PartialIsAcknowledgedAndShowsInThePoolState) {
  start_with_pool(pool);
  // The farmer wrote its authentication key into the entry.
  const YAML::Node entry = load_config(root.root(), kConfigFileName)["pool"]["pool_list"][0];
  EXPECT_EQ(entry["authentication_public_key"].as<std::string>(), to_hex(auth_sk.get_g1().to_bytes()));

  // At signage point index 0, every contract proof becomes a partial whose
  // signature (plot key and authentication key) the pool verifies.
  const ChosenPoint chosen = contract_points(1, 0).at(0);
  send_from_stub(make_msg(K::new_signage_point, chosen.sp));
  const std::size_t n = chosen.proofs.size();
  // The farmer reports a change for a partial once its answer is in, so the pool's lists are
  // complete when this holds.
  ASSERT_TRUE(run_until([&] { return changes_named("submitted_partial") == n; }));
  ASSERT_EQ(pool.partials.size(), n);
  EXPECT_EQ(pool.good_partial_signatures, n);
  // Taken from the farmer's live connection, to compare with the id that the partials carry.
  const bytes32 harvester_id = farmer_server().get_connections(NodeType::HARVESTER).at(0)->peer_node_id();
  for (const PostPartialPayload& p : pool.partials) {
    // The point was made with index 0, which is the end of a sub-slot.
    EXPECT_TRUE(p.end_of_sub_slot);
    EXPECT_EQ(p.launcher_id, kLauncher);
    EXPECT_EQ(p.sp_hash, chosen.sp.challenge_chain_sp);
    EXPECT_EQ(p.harvester_id, harvester_id);
  }
  EXPECT_EQ(pool.last("POST", "/partial")->user_agent, "Morv Blockchain v." + package_version());
  // The mock's difficulty is 1, so a partial is worth one point and the count of partials equals
  // both point totals: 3 proofs would give 3, 3 and 3.
  EXPECT_EQ(state().valid_partials.since_start, n);
  EXPECT_EQ(state().points_found.since_start, n);
  EXPECT_EQ(state().points_acknowledged.since_start, n);

  // The route: the state with the number of contract plots.
  farmer::FarmerRpcApi api(farmer->node);
  const Json answer = run_task(io, route(api, "/get_pool_state", Json(JsonObject{})));
  const Json& listed = answer.at("pool_state").as_array().at(0);
  EXPECT_EQ(listed.at("plot_count").as_int<uint64>().value(), morv::testing::kTestContractPlots);
  EXPECT_EQ(listed.at("valid_partials_since_start").as_int<uint64>().value(), n);
  EXPECT_EQ(listed.at("p2_singleton_puzzle_hash").as_string(), contract_hash().to_string());

  // The login link carries the current token and the authentication key's
  // signature; an unknown launcher has none.
  const Json link = run_task(
      io, route(api, "/get_pool_login_link", Json(JsonObject{{"launcher_id", Json(kLauncher.to_string())}})));
  const std::string text = link.at("login_link").as_string();
  ASSERT_TRUE(text.starts_with(pool.url() + "/login?launcher_id=" + kLauncher.to_string())) << text;
  const uint64 token(std::stoull(query_value(text, "authentication_token")));
  // Rebuilds the payload the farmer has to have signed, with the target puzzle hash from
  // add_pool_entry(). A difference in one field changes the hash and the signature would not
  // verify.
  const AuthenticationPayload login{"get_login", kLauncher, tag_hash("pool target ph"), token};
  EXPECT_TRUE(verify(auth_sk.get_g1(), login.get_hash(),
                     bls::G2Element::from_bytes(hexstr_to_bytes(query_value(text, "signature")))));
  // kPoolTarget is a well-formed hash but not the launcher of an entry, so the route has to throw
  // rather than return a link.
  EXPECT_THROW(run_task(io, route(api, "/get_pool_login_link", Json(JsonObject{{"launcher_id", Json(kPoolTarget.to_string())}}))),
               std::exception);

  // New payout instructions: written for the launcher and sent with the
  // next pass; an unknown launcher changes nothing and still succeeds.
  run_task(io, route(api, "/set_payout_instructions", Json(JsonObject{{"launcher_id", Json(kPoolTarget.to_string())},
                                                                 {"payout_instructions", "ignored"}})));
  run_task(io, route(api, "/set_payout_instructions", 
                         Json(JsonObject{{"launcher_id", Json(kLauncher.to_string())}, {"payout_instructions", "beef"}})));
  // Read again from disk, because the change has to reach the file and not just the farmer's
  // memory.
  EXPECT_EQ(load_config(root.root(), kConfigFileName)["pool"]["pool_list"][0]["payout_instructions"].as<std::string>(),
            "beef");
  // 0 makes the farmer record due at once. The test neither advances the clock nor calls update(),
  // so the PUT has to come from the running farmer itself.
  EXPECT_EQ(state().next_farmer_update, 0);
  ASSERT_TRUE(run_until([&] { return pool.count("PUT", "/farmer") == 1; }));
  EXPECT_EQ(pool.payout_instructions, "beef");
}

TEST_F(PoolClientTest, FarmerRecordAtThePool) {
  // Set before the start so that the very first GET /farmer is answered with FARMER_NOT_KNOWN. The
  // mock's POST handler sets it back to true, and the second GET then gets the record.
  pool.farmer_known = false;
  start_with_pool(pool);
  // Not known: POST /farmer, then GET again in the same pass, with the same token.
  ASSERT_TRUE(run_until([&] { return pool.count("GET", "/farmer") == 2; }));
  EXPECT_EQ(pool.count("POST", "/farmer"), 1u);
  EXPECT_EQ(pool.count("PUT", "/farmer"), 0u);
  // Index 0 is GET /pool_info, which supplies the token timeout, and index 1 is the first GET
  // /farmer.
  const std::string first_token = query_value(pool.requests[1].target, "authentication_token");
  EXPECT_EQ(query_value(pool.last("GET", "/farmer")->target, "authentication_token"), first_token);

  struct Case {
    const char* name;
    std::string pool_payout;
    std::optional<PoolErrorCode> get_error;
    // The total of PUT requests since the start, not the number for this case: 0, then 1, then 2.
    // The order of the cases therefore matters.
    std::size_t puts;
  };
  std::string upper = kPayout;
  // std::toupper needs a value in the range of unsigned char, hence the parameter type.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Case alone is no difference, so no PUT. "other" is one, and the PUT puts kPayout back at the
  // pool. In the last case the payout already agrees, so the PUT can come only from the signature
  // error.
  const Case cases[] = {
      {"payout differing in case only", upper, std::nullopt, 0},
      {"payout differing", "other", std::nullopt, 1},
      {"invalid signature", kPayout, PoolErrorCode::INVALID_SIGNATURE, 2},
  };
  std::string token = first_token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool.payout_instructions = c.pool_payout;
    if (c.get_error) pool.scripted["GET /farmer"].push_back({200, MockPool::error(*c.get_error, "bad signature")});
    const std::size_t gets = pool.count("GET", "/farmer");
    // One second past the interval makes the farmer record due again.
    clock.advance(farmer::Farmer::kUpdatePoolFarmerInfoInterval + 1);
    update();
    // The GET count grows by exactly one, so a PUT is not followed by a second GET in the pass.
    ASSERT_TRUE(run_until([&] { return pool.count("GET", "/farmer") == gets + 1 && pool.count("PUT", "/farmer") == c.puts; }));
    // A new block of 5 minutes, a new token.
    const std::string now_token = query_value(pool.last("GET", "/farmer")->target, "authentication_token");
    EXPECT_NE(now_token, token);
    token = now_token;
  }
  // The PUT requests replaced "other" and left the farmer's own value at the pool.
  EXPECT_EQ(pool.payout_instructions, kPayout);
}

TEST_F(PoolClientTest, FailedAndHostileAnswersAreRecordedAsFailedRequests) {
  start_with_pool(pool);
  struct Case {
    const char* name;
    MockPool::Reply reply;
    std::string logged;  // the start of the recorded error text
  };
  const std::string url = pool.url();
  // The oversized body is valid JSON, 100,000 spaces and then "{}", so its length is what has to
  // make it fail. The last case sets silent, and the client's timeout of 2 s ends it.
  const Case cases[] = {
      {"status 500", {500, "{}"}, "Error in GET /pool_info " + url + ", 500"},
      {"not JSON", {200, "<html>"}, "Exception in GET /pool_info " + url + ", "},
      {"wrong type", {200, R"({"authentication_token_timeout": "five", "minimum_difficulty": 1})"},
       "Exception in GET /pool_info " + url + ", "},
      {"missing field", {200, R"({"minimum_difficulty": 1})"}, "Exception in GET /pool_info " + url + ", "},
      {"oversized", {200, std::string(100000, ' ') + "{}"}, "Exception in GET /pool_info " + url + ", "},
      {"never ending", {200, "", true}, "Exception in GET /pool_info " + url + ", "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool.scripted["GET /pool_info"].push_back(c.reply);
    clock.advance(farmer::Farmer::kUpdatePoolInfoInterval + 1);
    // Taken before the pass, as the list keeps the errors of the earlier cases.
    const std::size_t errors = state().pool_errors_24h.size();
    update();
    ASSERT_TRUE(run_until([&] { return state().pool_errors_24h.size() == errors + 1; }));
    const Json& error = state().pool_errors_24h.back().second;
    EXPECT_EQ(error.at("error_code").as_int<uint64>().value(), 16);
    EXPECT_TRUE(error.at("error_message").as_string().starts_with(c.logged)) << error.dump();
    // Exact equality works because the test clock stands still while the request runs, even for
    // the case that waits for the timeout.
    EXPECT_EQ(state().next_pool_info_update, clock.unix_now() + farmer::Farmer::kUpdatePoolInfoFailureRetryInterval);
  }

  // An error map: retried in 120 s as well, without a pool error of code 16.
  pool.scripted["GET /pool_info"].push_back({200, MockPool::error(PoolErrorCode::SERVER_EXCEPTION, "busy")});
  clock.advance(farmer::Farmer::kUpdatePoolInfoInterval + 1);
  update();
  // The error map came with status 200, yet the short retry interval applies, not the normal one.
  EXPECT_EQ(state().next_pool_info_update, clock.unix_now() + farmer::Farmer::kUpdatePoolInfoFailureRetryInterval);

  // A token timeout of 0 is not taken: the one known stays.
  pool.token_timeout = 0;
  clock.advance(farmer::Farmer::kUpdatePoolInfoInterval + 1);
  // Created just before the pass, so the message looked for below comes from this update.
  LogCapture log;
  update();
  // 5 is the mock's default, taken in by the successful first request.
  EXPECT_EQ(state().authentication_token_timeout, 5);
  EXPECT_TRUE(std::any_of(log.messages().begin(), log.messages().end(),
                          [](const std::string& m) { return m.find("authentication_token_timeout of 0") != std::string::npos; }));
}

TEST_F(PoolClientTest, PartialAnswersAreCountedByKind) {
  start_with_pool(pool);
  struct Case {
    const char* name;
    MockPool::Reply reply;
    PoolStat counted;
    bool submitted;  // "submitted_partial" rather than "failed_partial"
  };
  // An answer the farmer can read counts as submitted, even when it refuses the partial. A bad
  // status or an unreadable body counts as invalid and is reported as failed.
  const Case cases[] = {
      {"accepted", {200, R"({"new_difficulty": 7})"}, PoolStat::valid_partials, true},
      {"too late", {200, MockPool::error(PoolErrorCode::TOO_LATE, "late")}, PoolStat::stale_partials, true},
      {"not good enough", {200, MockPool::error(PoolErrorCode::PROOF_NOT_GOOD_ENOUGH, "low")},
       PoolStat::invalid_partials, true},
      {"status 500", {500, "{}"}, PoolStat::invalid_partials, false},
      {"garbage", {200, R"({"new_difficulty": "seven"})"}, PoolStat::invalid_partials, false},
  };
  // Index 1 keeps these points away from the end of a sub-slot, and a point of its own for each
  // case gives new proofs to submit.
  const std::vector<ChosenPoint> points = contract_points(std::size(cases), 1);
  ASSERT_EQ(points.size(), std::size(cases));
  // Knows the three kinds used in the cases; another kind would be read as invalid_partials.
  const auto count = [&](PoolStat stat) {
    const PoolState& s = state();
    return stat == PoolStat::valid_partials ? s.valid_partials.since_start
           : stat == PoolStat::stale_partials ? s.stale_partials.since_start
                                              : s.invalid_partials.since_start;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::size_t n = points[i].proofs.size();
    // One scripted reply for each expected partial, so the queue is used up before the next case
    // starts.
    for (std::size_t k = 0; k < n; ++k) pool.scripted["POST /partial"].push_back(c.reply);
    const std::uint64_t before = count(c.counted);
    const std::size_t submitted = changes_named("submitted_partial");
    const std::size_t failed = changes_named("failed_partial");
    const std::size_t gets = pool.count("GET", "/farmer");
    send_from_stub(make_msg(K::new_signage_point, points[i].sp));
    // Waits on the sum of both changes, so a partial reported the wrong way fails the check on
    // submitted below instead of running into the wait's limit.
    ASSERT_TRUE(run_until([&] {
      return changes_named("submitted_partial") + changes_named("failed_partial") == submitted + failed + n;
    }));
    EXPECT_EQ(count(c.counted), before + n);
    EXPECT_EQ(changes_named("submitted_partial") - submitted, c.submitted ? n : 0);
    if (std::string(c.name) == "accepted") { EXPECT_EQ(state().current_difficulty, 7u); }
    // Not good enough: the farmer record is fetched again at once.
    if (std::string(c.name) == "not good enough") { EXPECT_GE(pool.count("GET", "/farmer"), gets + 1); }
  }
  // Left by the last case: the unreadable difficulty "seven" is recorded like a failed request.
  const Json& last_error = state().pool_errors_24h.back().second;
  EXPECT_EQ(last_error.at("error_code").as_int<uint64>().value(), 16);
}

TEST_F(PoolClientTest, PlainHttpPoolsOffTheMainNetworkOnly) {
  MockPool plain(io, std::nullopt);
  // SetUp() prepares just the fixture's own pool, so this one needs the same payout instructions
  // and key to know the farmer.
  plain.payout_instructions = kPayout;
  plain.authentication_public_key = auth_sk.get_g1();
  start_with_pool(plain);
  EXPECT_EQ(plain.count("GET", "/pool_info"), 1u);

  // On the main network the same entry is never contacted.
  YAML::Node mainnet = YAML::Clone(config["farmer"]);
  // The clone matters here: copies of a YAML node share their data, and this assignment would
  // otherwise change the fixture's config too.
  mainnet["selected_network"] = "mainnet";
  farmer::FarmerDependencies deps = farmer_dependencies;
  farmer::Farmer node(root.root(), mainnet, config["pool"], constants(), io.get_executor(), deps);
  run_task(io, node.start());
  ASSERT_TRUE(run_until([&] { return node.started(); }));
  // Starts after the second farmer is up, so the message has to come from the explicit pass below.
  LogCapture log;
  run_task(io, node.update_pool_state());
  EXPECT_TRUE(std::any_of(log.messages().begin(), log.messages().end(), [&](const std::string& m) {
    return m == "Pool URLs must be HTTPS on mainnet " + plain.url();
  }));
  // The 1 is the request of the first farmer, so the second one sent none.
  EXPECT_EQ(plain.count("GET", "/pool_info"), 1u);
  node.close();
  // Waits for the farmer's work to end before node and its dependencies go out of scope.
  run_task(io, node.await_closed());
}

TEST_F(PoolClientTest, OnlyTheGetsGoThroughTheProxy) {
  ConnectProxy proxy(io);
  // Set before the farmer starts, so that its first requests already find the proxy.
  const ScopedEnv https_proxy("https_proxy", proxy.url());
  start_with_pool(pool);
  const std::size_t gets = pool.count("GET", "/pool_info") + pool.count("GET", "/farmer");
  // The pool ends the connection after a reply, so the number of tunnels equals the number of GET
  // requests.
  EXPECT_EQ(proxy.tunnels.size(), gets);
  EXPECT_EQ(proxy.tunnels.front(), "127.0.0.1:" + pool.url().substr(pool.url().rfind(':') + 1));

  const ChosenPoint chosen = contract_points(1, 1).at(0);
  send_from_stub(make_msg(K::new_signage_point, chosen.sp));
  ASSERT_TRUE(run_until([&] { return pool.count("POST", "/partial") == chosen.proofs.size(); }));
  // The partials reached the pool while the number of tunnels stayed the same, so the POST
  // requests went there directly.
  EXPECT_EQ(proxy.tunnels.size(), gets);

  // no_proxy naming the host: straight to the pool.
  const ScopedEnv no_proxy("no_proxy", "example.invalid, 127.0.0.1");
  clock.advance(farmer::Farmer::kUpdatePoolFarmerInfoInterval + 1);
  update();
  ASSERT_TRUE(run_until([&] { return pool.count("GET", "/farmer") > gets - 1; }));
  // https_proxy is still set here, so an unchanged count shows that no_proxy took precedence for
  // the new GET.
  EXPECT_EQ(proxy.tunnels.size(), gets);
}

TEST(PoolState, DayListsKeepOneDay) {
  PoolState s;
  s.current_difficulty = 4;
  const std::uint32_t t0 = 1'000'000;
  // The third argument, 4, is added to the total, and the last one is the value kept in the day
  // list.
  s.record(PoolStat::points_found, t0, 4, Json(4));
  s.record(PoolStat::valid_partials, t0 + 10);
  s.record(PoolStat::pool_errors, t0 + 20, 1, Json(JsonObject{{"error_code", Json(16)}}));
  EXPECT_EQ(s.valid_partials.last_24h.front().second.as_int<uint64>().value(), 4);  // the difficulty when no value
  // A day and a second later the first entries go as the next one comes.
  s.record(PoolStat::points_found, t0 + farmer::kPoolStatisticsSeconds + 1, 2, Json(2));
  // 4 + 2 = 6: the total keeps the points whose entry has left the day list.
  EXPECT_EQ(s.points_found.since_start, 6u);
  ASSERT_EQ(s.points_found.last_24h.size(), 1u);
  EXPECT_EQ(s.points_found.last_24h.front().first, t0 + farmer::kPoolStatisticsSeconds + 1);
  // Pruning (at every signage point) empties lists with nothing recent.
  s.prune(t0 + farmer::kPoolStatisticsSeconds + 30);
  // The prune came 30 s past a day after t0, so the entries at t0 + 10 and t0 + 20 are too old,
  // while the one a second past the day stays.
  EXPECT_TRUE(s.valid_partials.last_24h.empty());
  EXPECT_TRUE(s.pool_errors_24h.empty());
  EXPECT_EQ(s.valid_partials.since_start, 1u);
  EXPECT_EQ(s.points_found.last_24h.size(), 1u);

  // The JSON form: the fixed keys in order; unknown values leave theirs out.
  PoolState fresh;
  std::vector<std::string> keys;
  // Kept in a variable because the loop below walks a reference into it; a temporary could be gone
  // by then. The 3 is the plot count.
  const Json fresh_json = fresh.to_json(3);
  for (const auto& [key, value] : fresh_json.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "p2_singleton_puzzle_hash", "points_found_since_start", "points_found_24h",
                      "points_acknowledged_since_start", "points_acknowledged_24h", "next_farmer_update",
                      "next_pool_info_update", "current_points", "pool_errors_24h", "valid_partials_since_start",
                      "valid_partials_24h", "invalid_partials_since_start", "invalid_partials_24h",
                      "stale_partials_since_start", "stale_partials_24h", "missing_partials_since_start",
                      "missing_partials_24h", "plot_count", "pool_config"}));
}

TEST(PoolConfig, EntriesThatDoNotParseAreSkipped) {
  plotting::testing::TestRoot root;
  // A fixed seed of 32 equal bytes gives the same key in each run; the authentication key below
  // uses another byte and so differs.
  const bls::G1Element owner = bls::AugSchemeMPL::key_gen(Bytes(32, 3)).get_g1();
  const pools::PoolWalletConfig good{tag_hash("a"), "https://pool.example", "ab", tag_hash("t"), tag_hash("p2"), owner};
  pools::update_pool_config(root.root(), {good});
  {
    // The inner scope ends the life of locked before the config is loaded again below.
    LockedConfig locked = lock_and_load_config(root.root(), kConfigFileName);
    YAML::Node bad = pools::pool_wallet_config_to_yaml(good);
    // Two bytes, while a compressed G1 element has 48, so this entry cannot be parsed.
    bad["owner_public_key"] = "0x1234";
    locked.config["pool"]["pool_list"].push_back(bad);
    YAML::Node plain = pools::pool_wallet_config_to_yaml(good);
    plain["launcher_id"] = good.launcher_id.to_string();  // without "0x"
    // The list is now good, bad, plain, in this order, and the checks below rely on these
    // positions.
    locked.config["pool"]["pool_list"].push_back(plain);
    save_config(root.root(), kConfigFileName, locked.config);
  }
  LogCapture log;
  // Entry 1 is left out and the entries around it survive. The launcher id without "0x" parses to
  // the same value, so the third entry equals the first.
  EXPECT_EQ(pools::load_pool_config(root.root()), (std::vector<pools::PoolWalletConfig>{good, good}));
  EXPECT_TRUE(log.messages().back().starts_with("Exception loading config: "));
  // The key goes to every entry of that owner; a second time writes nothing.
  const bls::G1Element auth = bls::AugSchemeMPL::key_gen(Bytes(32, 4)).get_g1();
  pools::add_auth_key(root.root(), good, auth);
  const YAML::Node list = load_config(root.root(), kConfigFileName)["pool"]["pool_list"];
  EXPECT_EQ(list[0]["authentication_public_key"].as<std::string>(), to_hex(auth.to_bytes()));
  // Index 2 is the entry without "0x": it gets the key through its owner, though the call was
  // given good.
  EXPECT_EQ(list[2]["authentication_public_key"].as<std::string>(), to_hex(auth.to_bytes()));
  const auto written = fs::last_write_time(root.root() / "config" / "config.yaml");
  pools::add_auth_key(root.root(), good, auth);
  // An equal modification time shows that the second call left the file alone once the key was in
  // place.
  EXPECT_EQ(fs::last_write_time(root.root() / "config" / "config.yaml"), written);
}

}  // namespace
}  // namespace morv::farming_testing
