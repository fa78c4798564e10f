// The `plotnft` group: the plot NFT state text, payout instructions in the
// configuration, and the checks `create` makes on its options and on the
// pool's parameters, run as the real program with a mock pool on loopback
// under a test CA.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cmds/stub_server.hpp"
#include "cmds/wallet_world.hpp"
#include "farmer/mock_pool.hpp"
#include "morv/farmer/farmer.hpp"
#include "morv/farmer/farmer_rpc_api.hpp"
#include "morv/cmds/plotnft_cmds.hpp"
#include "morv/pools/pool_config.hpp"
#include "morv/pools/pool_state.hpp"
#include "morv/rpc/wallet/wallet_rpc_client.hpp"
#include "morv/util/hex.hpp"
#include "support/loopback_certificate.hpp"
#include "support/service_scopes.hpp"

namespace morv::cmds::testing {
namespace {

using pools::PoolSingletonState;

constexpr std::uint64_t kZunt = 1'000'000'000'000;

// Varies only what the tests look at. The target puzzle hash is fixed at 64 digits "2", from which
// the state text test derives the expected target address, and the owner key is the group
// generator.
pools::PoolState state_of(PoolSingletonState s, std::optional<std::string> url, std::uint32_t lock) {
  return pools::create_pool_state(static_cast<std::uint8_t>(s), bytes32::from_hexstr(std::string(64, '2')),
                                  bls::G1Element::generator(), std::move(url), lock);
}

// The members are given by position. The block height of 500 is the base of the expected texts:
// "from block height: 500", and 500 + 20 = 520 for a state with a lock of 20.
Json wallet_info(const pools::PoolState& current, std::optional<pools::PoolState> target) {
  pools::PoolWalletInfo info{current,
                             std::move(target),
                             Coin{bytes32(), bytes32(), uint64(1)},
                             bytes32::from_hexstr(std::string(64, 'a')),
                             bytes32::from_hexstr(std::string(64, '3')),
                             Program(),
                             bytes32(),
                             uint32(500)};
  return info.to_json_dict();
}

// Each points list holds one pair, or none when the number is 0. With 3 found and 2 acknowledged
// both lists have length 1, so the expected 66.67% can come only from the second members of the
// pairs, not from counting entries.
Json farmer_entry(std::uint64_t found, std::uint64_t acknowledged, const std::string& payout) {
  const auto points = [](std::uint64_t n) {
    JsonArray list;
    if (n > 0) list.push_back(Json(JsonArray{Json(1000), Json(n)}));
    return Json(std::move(list));
  };
  return Json(JsonObject{{"plot_count", Json(7)},
                         {"current_difficulty", Json(3)},
                         {"current_points", Json(40)},
                         {"points_found_24h", points(found)},
                         {"points_acknowledged_24h", points(acknowledged)},
                         {"pool_config", Json(JsonObject{{"payout_instructions", Json(payout)}})}});
}

// Calls the printing function directly, with neither process nor wallet. Each case pairs a wallet
// status and a farmer's entry (null if there is none) with text that has to appear and text that
// must not.
TEST(PlotNftStateText, LinesByState) {
  const std::string prefix = "txch";
  const std::string target_address = encode_puzzle_hash(bytes32::from_hexstr(std::string(64, '2')), prefix);
  // 64 hex digits make a 32-byte puzzle hash, so this payout text can be turned into an address.
  // "pay me in kind" cannot, and is shown as it is under another label.
  const std::string payout_hex(64, '5');
  const std::string url = "https://pool.example";
  struct Case {
    std::string name;
    Json status;
    Json entry;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The numbers: a balance of 1 prints as 1e-12 txch; 2 of 3 points are 66.67%; 0 of 0 print as
  // 0.00% rather than dividing by zero. A lock of 20 from height 500 gives 520. Without a farmer's
  // entry the difficulty, points and payout lines drop out, but the pool URL and the lock stay,
  // since they come from the wallet's own state.
  const std::vector<Case> cases = {
      {"self pooling: claimable balance of one grint",
       wallet_info(state_of(PoolSingletonState::SELF_POOLING, std::nullopt, 0), std::nullopt),
       Json(nullptr),
       {"Current state: SELF_POOLING\nCurrent state from block height: 500\nLauncher ID: " + std::string(64, 'a') +
            "\nTarget address (not for plotting): " + target_address + "\nNumber of plots: 0\nOwner public key: ",
        "\nClaimable balance: 1e-12 txch (1 grint)\n"},
       {"Current pool URL", "Target state"}},
      {"farming, nothing found: 0.00%, payout text unchanged",
       wallet_info(state_of(PoolSingletonState::FARMING_TO_POOL, url, 100), std::nullopt),
       farmer_entry(0, 0, "pay me in kind"),
       {"Number of plots: 7\n", "Current pool URL: " + url + "\nCurrent difficulty: 3\nPoints balance: 40\n"
                                "Points found (24h): 0\nPercent Successful Points (24h): 0.00%\n"
                                "Payout instructions (pool will pay you with this): pay me in kind\n"
                                "Relative lock height: 100 blocks\n"},
       {"Claimable"}},
      {"farming: percentage and payout address",
       wallet_info(state_of(PoolSingletonState::FARMING_TO_POOL, url, 100), std::nullopt),
       farmer_entry(3, 2, payout_hex),
       {"Percent Successful Points (24h): 66.67%\n",
        "Payout instructions (pool will pay to this address): " +
            encode_puzzle_hash(bytes32::from_hexstr(payout_hex), prefix) + "\n"},
       {}},
      {"farming without the farmer's entry: the lock only",
       wallet_info(state_of(PoolSingletonState::FARMING_TO_POOL, url, 100), std::nullopt),
       Json(nullptr),
       {"Current pool URL: " + url + "\nRelative lock height: 100 blocks\n"},
       {"Current difficulty", "Payout"}},
      {"leaving without a target: invalid",
       wallet_info(state_of(PoolSingletonState::LEAVING_POOL, url, 20), std::nullopt),
       Json(nullptr),
       {"Current state: INVALID_STATE. Please leave/join again after block height 520\n"},
       {"Expected to leave"}},
      {"leaving to self-pooling",
       wallet_info(state_of(PoolSingletonState::LEAVING_POOL, url, 20),
                   state_of(PoolSingletonState::SELF_POOLING, std::nullopt, 0)),
       Json(nullptr),
       {"Current state: LEAVING_POOL\n", "Target state: SELF_POOLING\nTarget pool URL: \n",
        "Expected to leave after block height: 520\n"},
       {"INVALID_STATE"}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    // The balance is passed as a function, here always giving 1. "Claimable" shows in the
    // self-pooling case and must be absent in the first farming case, although the same function
    // is given to both.
    print_pool_wallet_state(c.status, prefix, c.entry, [] { return std::uint64_t{1}; }, out);
    // Each part is searched for by itself, so the order of lines is checked only within a part
    // that spans several of them.
    for (const std::string& part : c.present) EXPECT_TRUE(contains(out.str(), part)) << c.name << "\n" << out.str();
    for (const std::string& part : c.absent) EXPECT_FALSE(contains(out.str(), part)) << c.name << "\n" << out.str();
  }
}

TEST(PlotNftPayout, ChangedInTheConfiguration) {
  const MorvRoot r;
  ASSERT_EQ(r.morv({"init"}).status, 0);
  const bytes32 launcher = bytes32::from_hexstr(std::string(64, 'c'));
  // "old" is the payout text that the successful change further down has to replace; the pool URL
  // next to it has to survive that change.
  const pools::PoolWalletConfig entry{launcher, "https://pool.example", "old", bytes32(), bytes32(),
                                      bls::G1Element::generator()};
  pools::update_pool_config(r.root(), {entry});
  // Opens the file anew at each call, so it sees what the command wrote last.
  const auto file_text = [&r] {
    std::ifstream in(r.root() / "config" / "config.yaml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = file_text();
  // The prefix is "xyz", and the change below still succeeds with it: the command takes the puzzle
  // hash out of the address without tying it to a network's prefix.
  const std::string address = encode_puzzle_hash(bytes32::from_hexstr(std::string(64, '6')), "xyz");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // An id of 64 "d" is well formed but not configured, which is reported with status 0. The others
  // are malformed and give 1: "xyz" is not hex, and "abcd" is hex but only 2 bytes where a
  // launcher id has 32.
  const std::vector<Case> refused = {
      {{"-l", std::string(64, 'd'), "-a", address}, 0, "Launcher Id: " + std::string(64, 'd') + " Not found.\n"},
      {{"-l", std::string(64, 'c'), "-a", "not-an-address"}, 1, "Invalid Address: not-an-address\n"},
      {{"-l", "xyz", "-a", address}, 1, "Invalid launcher id: xyz\n"},
      {{"-l", "abcd", "-a", address}, 1, "Invalid launcher id: abcd\n"},
  };
  for (const Case& c : refused) {
    std::vector<std::string> args{"plotnft", "change_payout_instructions"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const MorvRun run = r.morv(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.out, c.out);
  }
  // Compares the whole text, so a refused change may not even rewrite the file with the same
  // settings in another layout.
  EXPECT_EQ(file_text(), before);

  // The "0x" form has to find the entry for the same 32 bytes, while the messages repeat the id
  // just as it was typed.
  const std::string given = "0x" + std::string(64, 'c');
  const MorvRun changed = r.morv({"plotnft", "change_payout_instructions", "-l", given, "-a", address});
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, fmt::format("Launcher Id: {0} Found, Updating Config.\nPayout Instructions for launcher id: "
                                     "{0} successfully updated to: {1}.\nYou will need to change the payout "
                                     "instructions on every device you use to: {1}.\n",
                                     given, address));
  const std::vector<pools::PoolWalletConfig> after = pools::load_pool_config(r.root());
  ASSERT_EQ(after.size(), 1u);
  // What is stored is the puzzle hash behind the address, as 64 hex digits without "0x", not the
  // address given on the command line.
  EXPECT_EQ(after[0].payout_instructions, std::string(64, '6'));
  EXPECT_EQ(after[0].pool_url, "https://pool.example");

  // The login link: the launcher id is read before the farmer is contacted.
  const MorvRun bad_link = r.morv({"plotnft", "get_login_link", "-l", "nothex"});
  // With no farmer running, this exact message can appear only if the id is checked before any
  // connection is tried.
  EXPECT_EQ(bad_link.status, 1);
  EXPECT_EQ(bad_link.out, "Invalid launcher id: nothex\n");
}

// Runs `plotnft` commands against a funded wallet and a mock pool that share one event loop,
// `w.io`. Trust in the pool's certificate reaches the child through `w.env`, so a test can
// withdraw it by clearing that list.
class PlotNftCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.connect(w.a()));
    // The wallet needs a confirmed balance before it can pay for the coin that a plot NFT is
    // launched from.
    ASSERT_GT(w.fund_a(1), 0u);
    const std::filesystem::path bundle = w.dir.path() / "pool-ca.pem";
    // The temporary stream is closed at the end of the statement, so the bundle is complete before
    // a child process reads it.
    std::ofstream(bundle) << certificate().cert;
    // OpenSSL takes its default CA file from this variable; it is what makes the child accept the
    // mock pool's certificate.
    w.env.push_back("SSL_CERT_FILE=" + bundle.string());
    // Removed from this process because children inherit its environment. With a proxy set,
    // requests to the loopback pool could be sent there instead.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) ::unsetenv(name);
  }
  // Made once and then shared. The bundle and the mock pool must use the same pair, otherwise the
  // TLS handshake with the pool would fail.
  static const ssl::CertKeyPem& certificate() {
    static const ssl::CertKeyPem pair = morv::testing::certificate_for_loopback_address();
    return pair;
  }
  // Adds the fingerprint and RPC port of wallet `a` behind the given options. `input` answers the
  // confirmation prompt.
  MorvRun create(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all{"plotnft", "create"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-f", std::to_string(w.a().fingerprint()), "-wp", std::to_string(w.a().rpc_port())});
    return w.morv_on(w.a().root(), all, input);
  }
  // The pool's parameters with one member replaced.
  static std::string pool_info_with(const std::string& key, Json value) {
    // The starting values are acceptable ones, so when a case is refused, the replaced member is
    // the reason.
    JsonObject o;
    o.append("name", Json("mock"));
    o.append("relative_lock_height", Json(100));
    o.append("protocol_version", Json(1));
    o.append("target_puzzle_hash", Json("0x" + std::string(64, '1')));
    o.set(key, std::move(value));
    return Json(std::move(o)).dump();
  }

  // Has to stand before `pool`, which is built on `w.io`: members are constructed in this order
  // and destroyed in reverse, so the loop outlives the pool.
  WalletWorld w{1};
  pool_testing::MockPool pool{w.io, certificate()};
};

TEST_F(PlotNftCreateTest, OptionsAndPoolParametersChecked) {
  const std::string url = pool.url();
  // Refused before anything is contacted: the wallet port has no wallet.
  const std::string nobody = std::to_string(free_port());
  // The three pairs cover a URL given where none is allowed, a missing URL, and an empty one,
  // which counts as missing. "POOL" and "pool" lead to the same message, so the state is read
  // without regard to case.
  for (const auto& [args, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-s", "local", "-u", url}, "  pool_url argument [" + url + "] is not allowed when creating in 'local' state\n"},
           {{"-s", "POOL"}, "  pool_url argument (-u) is required for pool starting state\n"},
           {{"-s", "pool", "-u", ""}, "  pool_url argument (-u) is required for pool starting state\n"},
       }) {
    // Put together by hand because `create` would add the port of the live wallet; with the unused
    // port, an early attempt at contact would change the exact output compared below.
    std::vector<std::string> all{"plotnft", "create", "-wp", nobody};
    all.insert(all.end(), args.begin(), args.end());
    const MorvRun refused = w.morv_on(w.a().root(), all);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, text);
  }
  EXPECT_EQ(pool.count("GET", "/pool_info"), 0u);

  // Answers of the pool, each scripted for one request.
  struct Case {
    std::string name;
    // When set, it is sent as the body together with `status`, the HTTP status; `exit` is the exit
    // status expected of `morv`.
    std::optional<std::string> answer;  // none: the mock pool's own
    unsigned status;
    int exit;
    std::string text;
  };
  // 1000 is the highest lock accepted and 1001 the first refused. In the first case the closing
  // rule has 40 dashes plus the length of the URL: the heading has 39 characters besides the URL,
  // and the line break before it makes 40. That case also ends at the prompt with status 0, since
  // declining is no error.
  const std::vector<Case> cases = {
      {"lock 1000 is accepted", pool_info_with("relative_lock_height", Json(1000)), 200, 0,
       "\n---- Pool parameters fetched from " + url +
           " ----\nname: mock\nrelative_lock_height: 1000\nprotocol_version: 1\ntarget_puzzle_hash: 0x" +
           std::string(64, '1') + "\n" + std::string(40 + url.size(), '-') + "\nWill create a plot NFT and join pool: " +
           url + ".\nConfirm [n]/y: Aborting.\n"},
      {"lock 1001 is refused", pool_info_with("relative_lock_height", Json(1001)), 200, 1,
       "Relative lock height too high for this pool, cannot join"},
      {"another protocol version", pool_info_with("protocol_version", Json(2)), 200, 1,
       "Incorrect version: 2, should be 1"},
      {"a bad status", std::string("oops"), 503, 1,
       "Error connecting to pool " + url + ": Response from " + url + " not OK: 503"},
  };
  for (const Case& c : cases) {
    if (c.answer) pool.scripted["GET /pool_info"].push_back({c.status, *c.answer});
    // The "n" keeps even the accepted case from creating anything, so all cases run against the
    // same untouched wallet.
    const MorvRun run = create({"-s", "Pool", "-u", url}, "n\n");
    EXPECT_EQ(run.status, c.exit) << c.name << "\n" << run.out << run.err;
    EXPECT_TRUE(contains(run.out, c.text)) << c.name << "\n" << run.out;
  }
  // One request for each case: the parameters are fetched once per run and a bad answer is not
  // retried, which would also use up the script of a later case.
  EXPECT_EQ(pool.count("GET", "/pool_info"), cases.size());

  // Without the test CA the pool's certificate is not trusted.
  w.env.clear();
  const MorvRun untrusted = create({"-s", "pool", "-u", url}, "n\n");
  EXPECT_EQ(untrusted.status, 1);
  // Only the start is compared, as the reason that follows is worded by the TLS side.
  EXPECT_TRUE(contains(untrusted.out, "Error connecting to pool " + url + ": ")) << untrusted.out;
  EXPECT_FALSE(contains(untrusted.out, "Will create")) << untrusted.out;

  // Some other state is refused once the wallet is reached, before anything
  // is sent.
  const MorvRun other = create({"-s", "elsewhere"});
  // No URL is given, yet the message is not the one about a missing URL: a state that is neither
  // local nor pool passes the option checks and is refused later.
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(contains(other.out, "Plot NFT must be created in SELF_POOLING or FARMING_TO_POOL state.")) << other.out;
  // A local plot NFT needs no pool: declined at the prompt.
  const MorvRun local = create({"-s", "LOCAL"}, "no\n");
  EXPECT_EQ(local.status, 0) << local.out << local.err;
  // The exact match also shows that no pool parameters are printed for a local plot NFT.
  EXPECT_EQ(local.out, "Will create a plot NFT.\nConfirm [n]/y: Aborting.\n");
}

TEST_F(PlotNftCreateTest, MainnetNeedsHttps) {
  // Without a certificate the mock pool speaks plain HTTP.
  pool_testing::MockPool plain{w.io, std::nullopt};
  // The command reads the network from the root it is given: a copy of
  // the wallet's configuration that says mainnet.
  const std::filesystem::path root = w.a().root();
  const std::filesystem::path file = root / "config" / "config.yaml";
  // The file is overwritten in place, so its text is kept here and written back right after the
  // refused run. Dumping the YAML may change the layout; restoring the text does not depend on
  // that.
  const std::string saved = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  YAML::Node config = YAML::LoadFile(file.string());
  config["full_node"]["selected_network"] = "mainnet";
  std::ofstream(file) << YAML::Dump(config);
  const MorvRun refused = create({"-s", "pool", "-u", plain.url()});
  // Restored ahead of the checks, so the wallet's root is back on its own network whatever they
  // find, and the second run below sees it.
  std::ofstream(file) << saved;
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "Pool URLs must be HTTPS on mainnet " + plain.url() + ". Aborting.\n");
  // The scheme is checked before the pool is asked for anything.
  EXPECT_EQ(plain.count("GET", "/pool_info"), 0u);

  // Off mainnet plain HTTP is taken.
  const MorvRun taken = create({"-s", "pool", "-u", plain.url()}, "n\n");
  EXPECT_EQ(taken.status, 0) << taken.out << taken.err;
  EXPECT_TRUE(contains(taken.out, "Will create a plot NFT and join pool: " + plain.url() + ".\n")) << taken.out;
  EXPECT_EQ(plain.count("GET", "/pool_info"), 1u);
}

// Takes one plot NFT through its life: created for self-pooling, claimed from, joined to the mock
// pool, shown through a live farmer, and set to leave. Each stage relies on the state the one
// before has reached on the chain, so the order is fixed and the waits between stages are fatal
// checks.
TEST_F(PlotNftCreateTest, CreatedClaimedJoinedAndLeft) {
  morv::testing::WalletNodeScope& aw = w.a();
  // Asks the wallet directly from this process, so the progress of the chain is not judged by the
  // output of the commands under test.
  const wallet::WalletRpcClient client(rpc::RpcClient::create(aw.node().root_path(), aw.config(), aw.rpc_port()));
  // Runs the shared loop until the task has finished; the wallet that has to answer it lives on
  // that same loop.
  const auto run = [this](auto task) { return morv::testing::run_task(w.io, std::move(task)); };
  // Hides the helper of the same name above: here it asks the live wallet. The second half of the
  // reply, dropped here, lists the unconfirmed transactions.
  const auto state_of = [&](std::uint32_t id) { return run(client.pw_status(id)).first; };
  // Farms until `done` holds.
  const auto settle_until = [&](const std::function<bool()>& done) {
    // `done` is tested before each of at most 30 farming rounds and once more for the result, so
    // it has to give the same answer when repeated.
    for (int i = 0; i < 30 && !done(); ++i) w.farm(bytes32(), 0);
    return done();
  };
  // Takes `args` by value since it adds to both ends: the group name in front, the wallet's
  // fingerprint and port behind.
  const auto plotnft = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "plotnft");
    args.insert(args.end(), {"-f", std::to_string(aw.fingerprint()), "-wp", std::to_string(aw.rpc_port())});
    return w.morv_on(aw.root(), args, input);
  };

  // With "-y" the submission line follows the announcement directly, with no "Confirm" between
  // them.
  const MorvRun created = plotnft({"create", "-s", "local", "-y"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  EXPECT_TRUE(contains(created.out, "Will create a plot NFT.\nTransaction submitted to nodes: ")) << created.out;
  std::uint32_t id = 0;
  ASSERT_TRUE(settle_until([&] {
    const Json wallets = run(client.get_wallets(wallet::WalletType::POOLING_WALLET));
    // The new wallet is listed only after the launch has been noticed, so an empty list means
    // farming on.
    if (wallets.as_array().empty()) return false;
    id = wallets.as_array().front().at("id").as_int<uint32>().value();
    // The wallet can be listed before its state can be asked for. Such a refused call counts as
    // "not yet"; other errors still end the test.
    try {
      return state_of(id).current.state == uint8(static_cast<std::uint8_t>(PoolSingletonState::SELF_POOLING));
    } catch (const rpc::RpcCallError&) {
      return false;
    }
  }));
  const std::string wallet_id = std::to_string(id);
  // A snapshot from before any pool is joined. Its launcher id and its puzzle hash for rewards are
  // used in the steps below.
  const pools::PoolWalletInfo launched = state_of(id);

  const MorvRun inspected = plotnft({"inspect", "-i", wallet_id});
  EXPECT_TRUE(inspected.out.starts_with("{\"pool_wallet_info\":{")) << inspected.out << inspected.err;
  EXPECT_TRUE(contains(inspected.out, "\"launcher_id\":\"0x" + launched.launcher_id.to_string() + "\""))
      << inspected.out;
  // An empty list shows that the launch is confirmed and that nothing is pending when the rewards
  // are farmed.
  EXPECT_TRUE(inspected.out.ends_with(",\"unconfirmed_transactions\":[]}\n")) << inspected.out;
  // The state text needs the farmer too; without one only its connection
  // message shows.
  const MorvRun shown = plotnft({"show", "-i", wallet_id});
  EXPECT_EQ(shown.status, 1);
  EXPECT_TRUE(contains(shown.out, "Connection error. Check if farmer rpc is running at ")) << shown.out;
  EXPECT_FALSE(contains(shown.out, "Current state")) << shown.out;

  // Rewards farmed to the plot NFT are claimed without a question.
  w.farm(launched.p2_singleton_puzzle_hash, 2);
  // A claim needs a confirmed balance, and farmed rewards reach the wallet only after more blocks.
  ASSERT_TRUE(settle_until([&] {
    return run(client.get_wallet_balance(id)).at("confirmed_wallet_balance").as_int<uint64>().value() > 0;
  }));
  const MorvRun claimed = plotnft({"claim", "-i", wallet_id});
  EXPECT_TRUE(contains(claimed.out, "\nWill claim rewards for wallet ID: " + wallet_id +
                                        ".\nTransaction submitted to nodes: "))
      << claimed.out << claimed.err;
  // This run had no "-y", so the missing prompt is a property of `claim` itself.
  EXPECT_FALSE(contains(claimed.out, "Confirm")) << claimed.out;

  // Joining the mock pool: declined, then with --yes.
  const std::string url = pool.url();
  const MorvRun declined = plotnft({"join", "-i", wallet_id, "-u", url}, "n\n");
  // Compared from the end, since the fetched pool parameters are printed in front of this text.
  EXPECT_TRUE(declined.out.ends_with("\nWill join pool: " + url + " with Plot NFT " +
                                     std::to_string(aw.fingerprint()) + ".\nConfirm [n]/y: Aborting.\n"))
      << declined.out << declined.err;
  // The claim above left a transaction pending. Joining waits until it is confirmed, so that both
  // do not act on the plot NFT at once.
  ASSERT_TRUE(settle_until([&] { return run(client.pw_status(id)).second.empty(); }));
  const MorvRun joined = plotnft({"join", "-i", wallet_id, "-u", url, "-y", "-m", "0.0001"});
  EXPECT_TRUE(contains(joined.out, "relative_lock_height: 100\n")) << joined.out;
  EXPECT_TRUE(contains(joined.out, ".\nTransaction submitted to nodes: ")) << joined.out << joined.err;
  // State and URL are both checked, as the state alone would not tell which pool was joined.
  ASSERT_TRUE(settle_until([&] {
    const pools::PoolWalletInfo now = state_of(id);
    return now.current.state == uint8(static_cast<std::uint8_t>(PoolSingletonState::FARMING_TO_POOL)) &&
           now.current.pool_url == std::optional<std::string>(url);
  }));
  // The pool's target puzzle hash, 64 digits "1", has to take the place of the one held while
  // self-pooling.
  EXPECT_EQ(state_of(id).current.target_puzzle_hash, bytes32::from_hexstr(std::string(64, '1')));

  // `show` with a live farmer farming that plot NFT for the mock pool: the
  // farmer's view of the pool comes into the state text.
  ASSERT_TRUE(wallet::testing::wait_for(w.io, [&] {
    // The wallet writes this entry by itself some time after the join, so the file is read anew at
    // each try.
    const std::vector<pools::PoolWalletConfig> entries = pools::load_pool_config(aw.root());
    return entries.size() == 1 && entries[0].pool_url == url;
  }));
  const pools::PoolWalletConfig entry = pools::load_pool_config(aw.root()).at(0);
  // Two values easy to recognise in the state text, set before the farmer starts and asks the pool
  // for them.
  pool.difficulty = 7;
  pool.points = 40;
  const std::filesystem::path farmer_root = w.dir.path() / "farmer";
  // Construction and start are kept apart: the pool entry has to be in the farmer's root, and the
  // CA variable set, before `start`.
  morv::testing::FarmerScope farmer(w.io, w.bt(), aw.keychain(), farmer_root, "127.0.0.1", w.world.constants(),
                                    std::nullopt, false);
  // The farmer has a root of its own and would not see the entry that the wallet wrote into its
  // root.
  pools::update_pool_config(farmer_root, {entry});
  // The farmer reads the pool's CA where `morv` does.
  ::setenv("SSL_CERT_FILE", (w.dir.path() / "pool-ca.pem").c_str(), 1);
  farmer.start();
  // Kept in a variable instead of being asserted at once: a failing ASSERT returns from the test,
  // which would leave SSL_CERT_FILE set in this process for later tests.
  const bool farmer_knows = wallet::testing::wait_for(w.io, [&] {
    const auto& states = farmer.get().node->pool_state();
    // The difficulty of 7 can only have come from the mock pool, so this also proves that the
    // farmer's TLS connection to it worked.
    return states.size() == 1 && states.begin()->second.current_difficulty == std::optional<std::uint64_t>(7);
  });
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(farmer_knows);
  StubServer farmer_rpc(w.io, w.bt(), std::make_shared<farmer::FarmerRpcApi>(farmer.get().node));
  {
    // Locked from loading to saving, so a write by the wallet in between cannot be lost. The block
    // ends before the next command runs, which releases the lock for the child process. The port
    // goes into the wallet's root because that is the one the commands are given.
    LockedConfig locked = lock_and_load_config(aw.root(), kConfigFileName);
    locked.config["farmer"]["rpc_port"] = std::stoi(farmer_rpc.port());
    save_config(aw.root(), kConfigFileName, locked.config);
  }
  // The entry holds the payout as a hex puzzle hash, while the state text shows it as an address
  // with the network's prefix.
  const std::string payout = encode_puzzle_hash(bytes32::from_hexstr(entry.payout_instructions), w.prefix());
  const MorvRun live = plotnft({"show", "-i", wallet_id});
  EXPECT_EQ(live.status, 0) << live.out << live.err;
  // With "-i" the text begins with the state itself; the wallet height, sync status and "Wallet
  // id" label appear only in the listing of all plot NFTs below.
  EXPECT_TRUE(live.out.starts_with("Current state: FARMING_TO_POOL\n")) << live.out;
  EXPECT_TRUE(contains(live.out, "\nNumber of plots: 0\n")) << live.out;
  EXPECT_TRUE(contains(live.out, "\nCurrent pool URL: " + url +
                                     "\nCurrent difficulty: 7\nPoints balance: 40\nPoints found (24h): 0\n"
                                     "Percent Successful Points (24h): 0.00%\n"
                                     "Payout instructions (pool will pay to this address): " +
                                     payout + "\nRelative lock height: 100 blocks\n"))
      << live.out;
  const MorvRun all = plotnft({"show"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_TRUE(all.out.starts_with("Wallet height: ")) << all.out;
  EXPECT_TRUE(contains(all.out, "\nSync status: Synced\nWallet id " + wallet_id +
                                    ": Current state: FARMING_TO_POOL\n"))
      << all.out;
  EXPECT_TRUE(contains(all.out, "\nCurrent difficulty: 7\n")) << all.out;
  // Not a plot NFT's wallet.
  const MorvRun standard = plotnft({"show", "-i", "1"});
  // Wallet 1 exists but is of another type, so the refusal rests on the type and not on an unknown
  // id.
  EXPECT_EQ(standard.status, 1);
  EXPECT_TRUE(contains(standard.out,
                       "Wallet with id: 1 is not a pooling wallet. Please provide a different id.\n"))
      << standard.out;

  const MorvRun left = plotnft({"leave", "-i", wallet_id, "--yes"});
  EXPECT_TRUE(contains(left.out, "Will start self-farming with Plot NFT on wallet id " + wallet_id + " fingerprint " +
                                     std::to_string(aw.fingerprint()) + ".\nTransaction submitted to nodes: "))
      << left.out << left.err;
  // Waits only for LEAVING_POOL. Self-pooling would come after the pool's relative lock of 100
  // blocks, more than the 30 rounds `settle_until` farms.
  EXPECT_TRUE(settle_until([&] {
    return state_of(id).current.state == uint8(static_cast<std::uint8_t>(PoolSingletonState::LEAVING_POOL));
  }));
  // A refused operation is one line.
  const MorvRun again = plotnft({"leave", "-i", "1", "-y"});
  // Ends with ": " because the reason for the refusal follows on the same line; its wording is
  // left open.
  EXPECT_TRUE(contains(again.out, "Error performing operation on Plot NFT -f " + std::to_string(aw.fingerprint()) +
                                      " wallet id: 1: "))
      << again.out;
}

}  // namespace
}  // namespace morv::cmds::testing
