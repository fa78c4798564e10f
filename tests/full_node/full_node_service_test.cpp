// The full-node service as its peers meet it: the service on loopback TLS in
// its own root, a peer full node that feeds it blocks and a wallet that
// submits a transaction and follows its coin, both real peer servers in the
// same process. And the svc_full_node program on its own root, stopped by a
// signal.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "full_node/node_fixture.hpp"
#include "full_node/node_program.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/full_node_service.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/server/ws_connection.hpp"

namespace morv {
namespace {

using namespace std::chrono_literals;
using K = ProtocolMessageTypes;
using testing::node_test_chain;
using testing::NodeRoot;

// What the node sends to a full node and to a wallet, recorded.
class LinkPeerApi final : public PeerApi {
 public:
  using Reply = async::Task<std::optional<Message>>;
  // Built once, on first use, by a lambda that fills a local table and returns it. The server
  // options keep only a pointer to the table, so it needs static lifetime. The two request types
  // also declare which message types may answer them.
  static const ApiTable& full_node_table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::new_peak, &LinkPeerApi::new_peak>();
      t.add<K::new_transaction, &LinkPeerApi::new_transaction>();
      t.add<K::request_mempool_transactions, &LinkPeerApi::request_mempool_transactions>();
      t.add<K::new_signage_point_or_end_of_sub_slot, &LinkPeerApi::new_signage_point_or_end_of_sub_slot>();
      t.add<K::new_unfinished_block, &LinkPeerApi::new_unfinished_block>();
      t.add<K::request_block, &LinkPeerApi::request_block>({.reply_types = {K::respond_block, K::reject_block}});
      t.add<K::request_peers, &LinkPeerApi::request_peers>({.reply_types = {K::respond_peers}});
      t.add<K::respond_peers, &LinkPeerApi::respond_peers>();
      return t;
    }();
    return t;
  }
  // A wallet link registers just the two notifications that the tests read back.
  static const ApiTable& wallet_table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::new_peak_wallet, &LinkPeerApi::new_peak_wallet>();
      t.add<K::coin_state_update, &LinkPeerApi::coin_state_update>();
      return t;
    }();
    return t;
  }

  // Handlers are coroutines, and returning nullopt means that no reply is sent. What they record
  // is read by the test between turns of the same io_context, so the vectors need no lock.
  Reply new_peak(NewPeak m) {
    peaks.push_back(m);
    co_return std::nullopt;
  }
  Reply new_transaction(NewTransaction m) {
    transactions.push_back(m.transaction_id);
    co_return std::nullopt;
  }
  Reply request_mempool_transactions(RequestMempoolTransactions) { co_return std::nullopt; }
  Reply new_signage_point_or_end_of_sub_slot(NewSignagePointOrEndOfSubSlot) { co_return std::nullopt; }
  Reply new_unfinished_block(NewUnfinishedBlock) { co_return std::nullopt; }
  Reply request_peers(RequestPeers) { co_return make_msg(K::respond_peers, RespondPeers{}); }
  Reply respond_peers(RespondPeers) { co_return std::nullopt; }
  Reply request_block(RequestBlock m) {
    // Counted before the answer is chosen, so a rejected request counts as well. The answer is
    // read anew at each request, which lets a test change it between two sends.
    ++block_requests;
    if (!answer) co_return make_msg(K::reject_block, RejectBlock{m.height});
    co_return make_msg(K::respond_block, RespondBlock{*answer});
  }
  Reply new_peak_wallet(NewPeakWallet m) {
    wallet_peaks.push_back(m);
    co_return std::nullopt;
  }
  Reply coin_state_update(CoinStateUpdate m) {
    updates.push_back(m);
    co_return std::nullopt;
  }

  std::vector<NewPeak> peaks;
  std::vector<bytes32> transactions;
  std::vector<NewPeakWallet> wallet_peaks;
  std::vector<CoinStateUpdate> updates;
  std::optional<FullBlock> answer;  // to request_block
  int block_requests = 0;
};

class FullNodeServiceTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so the service may not exist yet. The peers close first and
  // the service stops last, and each wait drives the io_context, because the closing work runs on
  // it.
  void TearDown() override {
    for (auto& peer : peers) {
      peer->close_all();
      testing::run_task(io, peer->await_closed());
    }
    if (service) {
      service->service->stop();
      testing::run_task(io, service->service->wait_closed());
    }
  }

  // Drives the io_context in slices of at most 10 ms until the condition holds, and returns false
  // once the limit has passed. The limit is real time and does not depend on the manual clock.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that has run out of work stays stopped and would return at once without
      // running anything, so it has to be restarted before the next slice.
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return true;
  }

  void start_service() {
    // The node's time is set before the service is created, ten seconds past the newest block of
    // the chain, so no block of that chain lies in its future.
    clock.set_unix(testing::newest_timestamp(node_test_chain()) + 10);
    FullNodeServiceOptions options;
    // The service gets a pointer to the fixture's clock, so the clock must outlive it.
    options.dependencies.clock = &clock;
    options.adjust_service = [](server::ServiceOptions& o) { o.check_ssl_permissions = false; };
    service = create_full_node_service(io.get_executor(), root.root(), root.config(),
                                       testing::shared_block_tools()->constants(), false, std::move(options));
    testing::run_task(io, service->service->start());
  }

  // A peer server of `type` with the root's certificates, linked to the node.
  std::shared_ptr<WSMorvConnection> link(NodeType type, std::shared_ptr<LinkPeerApi> api, const ApiTable& table) {
    const YAML::Node config = root.config();
    // The node's own certificate would make the link a link to itself.
    const YAML::Node section = config[type == NodeType::WALLET ? "wallet" : "timelord"];
    MorvServer::Options o;
    o.local_type = type;
    o.network_id = config["full_node"]["selected_network"].as<std::string>();
    o.api = api;
    o.api_table = &table;
    o.private_ca = private_ssl_ca_paths(root.root(), config);
    o.network_ca = morv_ssl_ca_paths(root.root(), config);
    o.private_cert = private_ssl_paths(root.root(), section);
    o.public_cert = public_ssl_paths(root.root(), section);
    o.check_permissions = false;
    auto peer = MorvServer::create(io.get_executor(), std::move(o));
    testing::run_task(io, peer->start(false, false));
    // Stored before the connection is tried, so TearDown closes the server even if linking fails.
    peers.push_back(peer);
    // Takes the port from the running service, so start_service must come before link.
    const bool linked = testing::run_task(io, peer->start_client(PeerInfo("127.0.0.1", service->service->port())));
    EXPECT_TRUE(linked);
    auto connections = peer->get_connections(NodeType::FULL_NODE);
    EXPECT_EQ(connections.size(), 1u);
    // The checks above do not stop the calling test, so a missing connection comes back as null
    // and the caller has to assert on it.
    return connections.empty() ? nullptr : connections.front();
  }

  // Members are destroyed in reverse order: the peers and the service go before the clock and the
  // io_context they use, and the root goes last.
  NodeRoot root;
  boost::asio::io_context io{1};
  async::ManualClock clock;
  std::unique_ptr<FullNodeService> service;
  std::vector<std::shared_ptr<MorvServer>> peers;
};

TEST_F(FullNodeServiceTest, FollowsBlocksFromAPeerAndAdmitsAndIncludesATransaction) {
  std::vector<FullBlock> blocks = node_test_chain();
  start_service();
  FullNode& node = *service->node;

  auto from_peer = std::make_shared<LinkPeerApi>();
  auto wallet = std::make_shared<LinkPeerApi>();
  auto feeder = link(NodeType::FULL_NODE, from_peer, LinkPeerApi::full_node_table());
  auto wallet_link = link(NodeType::WALLET, wallet, LinkPeerApi::wallet_table());
  ASSERT_TRUE(feeder && wallet_link);

  // All blocks are queued without waiting in between. The wait below needs both the node's peak
  // and the wallet's latest notice to reach the last block, and it allows for there being no peak
  // at first.
  for (const FullBlock& b : blocks) feeder->send_message(make_msg(K::respond_block, RespondBlock{b}));
  ASSERT_TRUE(run_until([&] {
    const auto peak = node.blockchain().get_peak();
    return peak && peak->header_hash == blocks.back().header_hash() && !wallet->wallet_peaks.empty() &&
           wallet->wallet_peaks.back().header_hash == blocks.back().header_hash();
  }));
  // The feeder sent every block, so it hears of no peak; the wallet of each.
  EXPECT_TRUE(from_peer->peaks.empty());

  // The wallet follows a reward coin and spends it.
  simulator::WalletTool farmer = testing::shared_block_tools()->get_farmer_wallet_tool();
  const std::vector<Coin> coins = testing::unspent_reward_coins(blocks, farmer.get_new_puzzlehash());
  ASSERT_FALSE(coins.empty());
  const Coin coin = coins.front();
  // The wallet was linked last, so peers.back() is its server. The subscription is entered in the
  // node directly under that server's id, not requested over the link.
  node.subscriptions().add_coin_subscriptions(peers.back()->node_id(), {coin.name()}, 100);
  const SpendBundle bundle =
      farmer.generate_signed_transaction(1000, testing::make_wallet_tool().get_new_puzzlehash(), coin);
  // The call only makes the task. Running it on the shared io_context lets the node handle the
  // message while the wallet waits for its acknowledgement.
  auto ack_task = wallet_link->call_api<K::send_transaction>(SendTransaction{bundle});
  const std::optional<Message> reply = testing::run_task(io, std::move(ack_task));
  ASSERT_TRUE(reply);
  const TransactionAck ack = TransactionAck::from_bytes(reply->data);
  EXPECT_EQ(ack.txid, bundle.name());
  EXPECT_EQ(ack.status, uint8(static_cast<std::uint8_t>(MempoolInclusionStatus::SUCCESS))) << ack.error.value_or("");
  ASSERT_TRUE(node.mempool_manager().get_spendbundle(bundle.name()));
  // The transaction came from the wallet, so the feeder can know its id only from the node's
  // announcement, which may arrive after the acknowledgement.
  ASSERT_TRUE(run_until([&] { return !from_peer->transactions.empty(); }));
  EXPECT_EQ(from_peer->transactions.front(), bundle.name());

  // A farmer makes the next transaction block from the node's mempool.
  const auto from_mempool = node.mempool_manager().create_bundle_from_mempool(node.mempool_manager().peak()->header_hash);
  ASSERT_TRUE(from_mempool);
  simulator::BlockGenerationOptions o;
  o.transaction_data = from_mempool->first;
  o.guarantee_transaction_block = true;
  // Read before the chain is moved into the block tools. It is the index of the first new block,
  // where the sending loop below starts.
  const std::size_t before = blocks.size();
  blocks = testing::shared_block_tools()->get_consecutive_blocks(1, std::move(blocks), o);
  // Moves the node's time on with the chain, as the new block is later than those the clock was
  // set from.
  clock.advance(60);
  for (std::size_t i = before; i < blocks.size(); ++i)
    feeder->send_message(make_msg(K::respond_block, RespondBlock{blocks[i]}));
  ASSERT_TRUE(run_until([&] { return node.blockchain().get_peak()->header_hash == blocks.back().header_hash(); }));
  EXPECT_FALSE(node.mempool_manager().get_spendbundle(bundle.name()));
  const auto record = testing::run_task(io, node.coin_store().get_coin_record(coin.name()));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->spent());
  // The update may arrive after the new peak. The coin must appear with a spent height, since an
  // entry without one would not show that the spend was reported.
  ASSERT_TRUE(run_until([&] {
    for (const CoinStateUpdate& u : wallet->updates)
      for (const CoinState& s : u.items)
        if (s.coin == coin && s.spent_height) return true;
    return false;
  }));
}

TEST_F(FullNodeServiceTest, ABlockWithoutItsGeneratorIsFetchedOnceAndOnlyAddedWithIt) {
  const std::vector<FullBlock>& blocks = node_test_chain();
  // Starts at 1 so that at least one block comes before the chosen one. With k = 3, blocks 0 to 2
  // are sent and the node must reach height 2 before the test goes on.
  std::size_t k = 1;
  while (k < blocks.size() && !blocks[k].transactions_generator) ++k;
  ASSERT_LT(k, blocks.size());
  start_service();
  FullNode& node = *service->node;
  auto from_peer = std::make_shared<LinkPeerApi>();
  auto feeder = link(NodeType::FULL_NODE, from_peer, LinkPeerApi::full_node_table());
  ASSERT_TRUE(feeder);
  for (std::size_t i = 0; i < k; ++i) feeder->send_message(make_msg(K::respond_block, RespondBlock{blocks[i]}));
  ASSERT_TRUE(run_until([&] {
    const auto peak = node.blockchain().get_peak();
    return peak && peak->height == uint32(k - 1);
  }));

  // Only the generator and its references are taken out; every other field stays as in the chain's
  // block.
  FullBlock stripped = blocks[k];
  stripped.transactions_generator.reset();
  stripped.transactions_generator_ref_list.clear();
  // A peer that answers with the same generator-less block is asked once,
  // and the block is not added.
  from_peer->answer = stripped;
  feeder->send_message(make_msg(K::respond_block, RespondBlock{stripped}));
  ASSERT_TRUE(run_until([&] { return from_peer->block_requests == 1; }));
  // The condition never holds, so this just keeps the loop running for 300 ms and its result is
  // ignored. A repeated request or a late addition would show in the two checks that follow.
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(from_peer->block_requests, 1);
  EXPECT_EQ(node.blockchain().get_peak()->height, uint32(k - 1));

  // Answered with the whole block, it is added.
  from_peer->answer = blocks[k];
  // Sends the stripped block again, not the whole one, so the generator can reach the node only
  // through its own request. That makes two requests in total and shows that the earlier failed
  // fetch does not block a new one.
  feeder->send_message(make_msg(K::respond_block, RespondBlock{stripped}));
  ASSERT_TRUE(run_until([&] { return node.blockchain().get_peak()->height == uint32(k); }));
  EXPECT_EQ(from_peer->block_requests, 2);
}

TEST(FullNodeProgram, StartsOnItsRootAndStopsCleanlyOnASignal) {
  NodeRoot root;
  testing::NodeProgramRun run;
  // A fatal failure inside the helper returns only from the helper, so this wrapper ends the test
  // before an unfilled result is read. The callback looks for the database file while the program
  // is still running.
  ASSERT_NO_FATAL_FAILURE(testing::run_node_program(
      root,
      {.while_up =
           [&] { EXPECT_TRUE(std::filesystem::exists(root.root() / "db" / "blockchain_v2_testnet0.sqlite")); }},
      run));
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace
}  // namespace morv
