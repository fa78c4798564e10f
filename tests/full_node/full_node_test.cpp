// The full node object on a real chain database in a root of its own, with
// a recorder in place of its peer server: start and stop, the synced test,
// what a new peak sends to whom, coin-state updates for wallets (also after
// a reorganisation, by hint), transaction admission and block addition.
#include <gtest/gtest.h>

#include "full_node/node_fixture.hpp"
#include "support/test_blocks.hpp"
#include "morv/full_node/block_store.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/full_node/hint_store.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/simulator/block_assembly.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/vm/text_form.hpp"

namespace morv {
namespace {

using K = ProtocolMessageTypes;
using testing::NodeHarness;
using testing::NodeRoot;
using testing::node_test_chain;

// The hash depends on n alone, so equal numbers give equal ids. The tests below also use it for
// coin parents, puzzle hashes and hints, so a number must not be used twice in one test unless the
// two values are meant to match.
bytes32 peer_id(std::uint8_t n) { return testing::test_hash(n, 4242); }
const bytes32 kNodeA = peer_id(1);
const bytes32 kNodeB = peer_id(2);
const bytes32 kTimelord = peer_id(3);
const bytes32 kWallet = peer_id(4);
const bytes32 kFarmer = peer_id(5);
// Left out of add_standard_peers; the fan-out test adds it as a second wallet, so that one wallet
// follows a coin and the other does not.
const bytes32 kFollower = peer_id(6);

// Two full nodes are needed: one can be the origin of a peak while the other shows that the peak
// is still passed on. The admission table's count of 2 announcements also rests on this number.
void add_standard_peers(testing::RecordingServer& server) {
  server.add_peer(kNodeA, NodeType::FULL_NODE);
  server.add_peer(kNodeB, NodeType::FULL_NODE);
  server.add_peer(kTimelord, NodeType::TIMELORD);
  server.add_peer(kWallet, NodeType::WALLET);
  server.add_peer(kFarmer, NodeType::FARMER);
}

// Finds coins as long as the wallet tool hands out the puzzle hash the chain's rewards were paid
// to. The callers assert the size before they index into the result.
std::vector<Coin> farmer_coins(const std::vector<FullBlock>& blocks) {
  simulator::WalletTool farmer = testing::shared_block_tools()->get_farmer_wallet_tool();
  return testing::unspent_reward_coins(blocks, farmer.get_new_puzzlehash());
}

// Signs with the farmer's keys, so the coin has to come from farmer_coins. Different amounts from
// the same coin give bundles with different names, which the queue tests use to make many
// transactions out of one coin.
SpendBundle spend(const Coin& coin, std::uint64_t amount) {
  simulator::WalletTool farmer = testing::shared_block_tools()->get_farmer_wallet_tool();
  const bytes32 to = testing::make_wallet_tool().get_new_puzzlehash();
  return farmer.generate_signed_transaction(amount, to, coin);
}

// ---- start and stop ----

TEST(FullNodeStart, EmptyFileBecomesVersionTwoAndRestartResumesAtThePeak) {
  NodeRoot root;
  std::filesystem::path db_path;
  {
    // The harness lives in an inner scope so that the node is gone before the file is opened by a
    // separate connection and then by a second node.
    NodeHarness h(root);
    h.start();
    EXPECT_TRUE(h.node->initialized());
    EXPECT_FALSE(h.node->blockchain().get_peak());
    // The end index is exclusive: blocks 0 up to 6 are heights 0 to 5, hence the peak of 5.
    h.add_blocks(node_test_chain(), 0, 6);
    ASSERT_EQ(h.node->blockchain().get_peak()->height, uint32(5));
    db_path = h.node->db_path();
  }
  {
    SqliteConnection c(db_path.string());
    EXPECT_EQ(lookup_db_version(c), 2);
  }
  // Built on the same root, so it finds the database the first node left behind. No blocks are
  // added here; the peak has to come from the file.
  NodeHarness again(root);
  again.start();
  ASSERT_TRUE(again.node->blockchain().get_peak());
  EXPECT_EQ(again.node->blockchain().get_peak()->height, uint32(5));
  // The start ran peak processing: wallets and timelords would have heard
  // of the peak, full nodes too (no sync in progress).
  EXPECT_EQ(again.node->mempool_manager().peak()->height, uint32(5));
}

TEST(FullNodeStart, UnspentCoinsWithoutAPeakRefuseToStart) {
  NodeRoot root;
  std::filesystem::path db_path;
  {
    // This first run creates the tables. Without it the insert below would have nothing to go
    // into.
    NodeHarness h(root);
    h.start();
    db_path = h.node->db_path();
  }
  {
    SqliteConnection c(db_path.string());
    const Coin coin{bytes32(), peer_id(9), uint64(1000)};
    // The INSERT names no columns, so the eight values are bound by position and must follow the
    // column order of the table. A schema change has to be repeated here.
    SqlParams row{coin.name().to_bytes(), std::int64_t{1}, std::int64_t{0}, std::int64_t{0},
                  coin.puzzle_hash.to_bytes(), coin.parent_coin_info.to_bytes(), Bytes(8, 0),
                  std::int64_t{0}};
    c.execute("INSERT INTO coin_record VALUES(?, ?, ?, ?, ?, ?, ?, ?)", row);
  }
  NodeHarness h(root);
  // A plain try block instead of EXPECT_THROW, because the message is checked as well. An
  // exception of another type is not caught here and fails the test.
  try {
    h.start();
    FAIL() << "the node started on a corrupt database";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "corrupt blockchain DB");
  }
}

TEST(FullNodeStart, AccessorsBeforeStartAreRefused) {
  NodeRoot root;
  // The harness is built but not started. Until start() has run, the accessors have to throw
  // instead of handing out a reference to something that does not exist.
  NodeHarness h(root);
  EXPECT_THROW(h.node->blockchain(), std::logic_error);
  EXPECT_THROW(h.node->mempool_manager(), std::logic_error);
}

// ---- synced ----

TEST(FullNodeSynced, Table) {
  NodeRoot root;
  NodeHarness h(root);
  h.start();
  EXPECT_FALSE(h.run(h.node->synced())) << "no peak";
  h.add_blocks(node_test_chain());
  // Ages are counted from the newest timestamp in the chain, so the table does not depend on the
  // real time or on when the chain was made.
  const double newest = testing::newest_timestamp(node_test_chain());
  struct Case {
    double age;
    bool sync_mode;
    bool synced;
  };
  // The limit is inclusive: a chain 420 seconds old still counts as synced, one of 421 does not.
  // The last row has age 0 and fails on sync mode alone.
  for (const Case& c : {Case{0, false, true}, Case{420, false, true}, Case{421, false, false}, Case{0, true, false}}) {
    h.clock.set_unix(newest + c.age);
    h.node->sync_store().set_sync_mode(c.sync_mode);
    EXPECT_EQ(h.run(h.node->synced()), c.synced) << "age " << c.age << " sync mode " << c.sync_mode;
  }
  h.node->sync_store().set_sync_mode(false);

  // A simulator network is always synced, even without a chain.
  YAML::Node section = root.section();
  section["selected_network"] = "simulator0";
  // This node is never started, so synced() has to answer for a simulator network before it
  // touches the blockchain. The clock is set 100000 seconds past the newest block, far over the
  // 420 allowed above.
  NodeHarness simulator(root, section);
  simulator.clock.set_unix(newest + 100000);
  EXPECT_TRUE(simulator.run(simulator.node->synced()));
}

// ---- what a new peak sends ----

TEST(FullNodePeak, FanOutTable) {
  NodeRoot root;
  NodeHarness h(root);
  h.start();
  const auto& blocks = node_test_chain();
  h.add_blocks(blocks);
  add_standard_peers(*h.server);
  h.server->add_peer(kFollower, NodeType::WALLET);

  // An admitted transaction, as the mempool reports one on a new peak.
  const std::vector<Coin> coins = farmer_coins(blocks);
  // Two separate coins are needed: coins[0] is spent by the admitted transaction and coins[1] is
  // the one the follower subscribes to.
  ASSERT_GE(coins.size(), 2u);
  const SpendBundle bundle = spend(coins[0], 1000);
  const auto [status, error] = h.run(h.node->add_transaction(bundle, bundle.name(), nullptr, true));
  ASSERT_EQ(status, MempoolInclusionStatus::SUCCESS) << (error ? err_name(*error) : "");
  const MempoolManager::NewPeakItem admitted{bundle, NPCResult{}, bundle.name()};
  // A follower of an unspent reward coin.
  h.node->subscriptions().add_coin_subscriptions(kFollower, {coins[1].name()}, 100);
  // An end of sub-slot the node store took in.
  std::optional<EndOfSubSlotBundle> eos;
  // Later blocks overwrite earlier ones, so eos ends as the last end of sub-slot in the chain. The
  // assertion after the loop fails if the chain has none.
  for (const FullBlock& b : blocks)
    if (!b.finished_sub_slots.empty()) eos = b.finished_sub_slots.back();
  ASSERT_TRUE(eos);

  const FullBlockPtr peak_block = std::make_shared<const FullBlock>(blocks.back());
  // The genesis block stands for a height divisible by 1000, since 0 is, which saves building a
  // long chain. The last block's height must not be divisible by 1000, or the seen-block check in
  // the loop would fail for the other rows.
  const FullBlockPtr genesis = std::make_shared<const FullBlock>(blocks.front());
  const bytes32 unseen = peer_id(77);

  struct Case {
    const char* name;
    bool sync_mode;
    bool from_node_a;
    bool genesis;  // a peak at a height divisible by 1000
    bool transaction;
    bool added_eos;
    // Message kinds by receiver, in the order they were sent. The whole map is compared, so a peer
    // missing from it must have received nothing.
    std::map<bytes32, std::vector<K>> expected;
  };
  const std::vector<K> wallet = {K::new_peak_wallet};
  // The coin state goes out before the peak, and the order is part of what is checked.
  const std::vector<K> follower = {K::coin_state_update, K::new_peak_wallet};
  // The origin is spared the new_peak but not the transaction announcement: node A still gets
  // new_transaction for a peak it sent itself. In sync mode full nodes and timelords hear nothing,
  // while wallets are served as usual. Transactions and ends of sub-slots are announced ahead of
  // the peak. The farmer is connected throughout and appears in no row.
  const std::vector<Case> cases = {
      {"plain", false, false, false, false, false,
       {{kNodeA, {K::new_peak}}, {kNodeB, {K::new_peak}}, {kTimelord, {K::new_peak_timelord}}, {kWallet, wallet},
        {kFollower, follower}}},
      {"from node A", false, true, false, false, false,
       {{kNodeB, {K::new_peak}}, {kTimelord, {K::new_peak_timelord}}, {kWallet, wallet}, {kFollower, follower}}},
      {"sync mode", true, true, false, false, false, {{kWallet, wallet}, {kFollower, follower}}},
      {"admitted transaction", false, true, false, true, false,
       {{kNodeA, {K::new_transaction}},
        {kNodeB, {K::new_transaction, K::new_peak}},
        {kTimelord, {K::new_peak_timelord}},
        {kWallet, wallet},
        {kFollower, follower}}},
      {"released end of sub-slot", false, false, false, false, true,
       {{kNodeA, {K::new_signage_point_or_end_of_sub_slot, K::new_peak}},
        {kNodeB, {K::new_signage_point_or_end_of_sub_slot, K::new_peak}},
        {kTimelord, {K::new_peak_timelord}},
        {kWallet, wallet},
        {kFollower, follower}}},
      {"height divisible by 1000", false, false, true, false, false,
       {{kNodeA, {K::new_peak}}, {kNodeB, {K::new_peak}}, {kTimelord, {K::new_peak_timelord}}, {kWallet, wallet},
        {kFollower, follower}}},
  };
  // The call records the hash as well as reporting whether it was known. The first result is
  // dropped here; the check at the end of the loop asks again and expects true unless the peak
  // just processed cleared the set.
  h.node->full_node_store().seen_unfinished_block(unseen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder accumulates messages, so without this a row would also see those of the rows
    // before it.
    h.server->sent.clear();
    h.node->sync_store().set_sync_mode(c.sync_mode);
    const FullBlockPtr block = c.genesis ? genesis : peak_block;
    const BlockRecord record = h.node->blockchain().block_record(block->header_hash());
    // The fork height is one below the peak, as for a plain extension of the chain. Height 0 is
    // kept at 0, since there is no height below it.
    StateChangeSummary summary{record, uint32(record.height.value() == 0 ? 0 : record.height.value() - 1), {}, {}, {}};
    PeakPostProcessingResult result;
    if (c.transaction) result.mempool_peak_result.push_back(admitted);
    if (c.added_eos) result.added_eos = eos;
    // Set for every row, which is why the follower expects a coin_state_update in each of them,
    // sync mode included.
    result.lookup_coin_ids = {coins[1].name()};
    std::optional<bytes32> origin;
    if (c.from_node_a) origin = kNodeA;
    h.run(h.node->peak_post_processing_2(block, origin, summary, result));
    EXPECT_EQ(h.server->kinds(), c.expected);
    // The seen unfinished blocks are forgotten at heights divisible by 1000.
    EXPECT_EQ(h.node->full_node_store().seen_unfinished_block(unseen), !c.genesis);
  }
  h.node->sync_store().set_sync_mode(false);

  // What the messages say: the wallet's fork point is the summary's, the
  // timelord's peak is this block.
  h.server->sent.clear();
  const BlockRecord record = h.node->blockchain().block_record(peak_block->header_hash());
  // A fork height of 7 is put in by hand so that it can be recognised in the wallet message below.
  StateChangeSummary summary{record, uint32(7), {}, {}, {}};
  h.run(h.node->peak_post_processing_2(peak_block, std::nullopt, summary, PeakPostProcessingResult{}));
  const auto wallets = h.server->payloads<NewPeakWallet>(kWallet, K::new_peak_wallet);
  ASSERT_EQ(wallets.size(), 1u);
  EXPECT_EQ(wallets[0].fork_point_with_previous_peak, uint32(7));
  EXPECT_EQ(wallets[0].header_hash, record.header_hash);
  const auto timelords = h.server->payloads<NewPeakTimelord>(kTimelord, K::new_peak_timelord);
  ASSERT_EQ(timelords.size(), 1u);
  EXPECT_EQ(timelords[0].reward_chain_block, peak_block->reward_chain_block);
  const auto peaks = h.server->payloads<NewPeak>(kNodeB, K::new_peak);
  ASSERT_EQ(peaks.size(), 1u);
  // Full nodes are told the hash of the unfinished form of the reward chain block, not that of the
  // finished one.
  EXPECT_EQ(peaks[0].unfinished_reward_block_hash, peak_block->reward_chain_block.get_unfinished().get_hash());
}

// ---- coin-state updates ----

TEST(FullNodeWallets, UpdatesReachFollowersByIdPuzzleHashAndHintAlsoAfterAReorganisation) {
  NodeRoot root;
  NodeHarness h(root);
  h.start();
  const auto& blocks = node_test_chain();
  h.add_blocks(blocks);
  const std::vector<Coin> coins = farmer_coins(blocks);
  ASSERT_FALSE(coins.empty());
  const Coin& current = coins[0];
  // A coin a reorganisation removed: hinted in a block that left the main
  // chain, so only the hint store remembers its hint.
  const Coin vanished{peer_id(20), peer_id(21), uint64(5)};
  const bytes32 vanished_hint = peer_id(22);
  h.run(h.node->hint_store().add_hints({{vanished.name(), Bytes(vanished_hint.begin(), vanished_hint.end())}}));
  const bytes32 current_hint = peer_id(23);
  // A hint shorter than 32 bytes must not match a puzzle hash. The five bytes are padded with 27
  // zeros to build the nearest 32-byte value, and the wallet subscribed to it is expected to
  // receive nothing.
  const Bytes short_hint{1, 2, 3, 4, 5};
  Bytes padded = short_hint;
  padded.resize(32);
  const bytes32 short_hint_ph = bytes32::from_bytes(padded);

  // The first five are connected below. The wallet called gone has subscriptions but is never
  // added to the server, so it must be passed over although both coins match it.
  const bytes32 by_puzzle_hash = peer_id(30), by_hint = peer_id(31), by_current_hint = peer_id(32),
                by_short_hint = peer_id(33), gone = peer_id(34), by_both = peer_id(35);
  for (const bytes32& w : {by_puzzle_hash, by_hint, by_current_hint, by_short_hint, by_both})
    h.server->add_peer(w, NodeType::WALLET);
  PeerSubscriptions& subs = h.node->subscriptions();
  subs.add_ph_subscriptions(by_puzzle_hash, {vanished.puzzle_hash}, 100);
  // Hints are followed through the puzzle-hash subscription: the wallet subscribes to the hint as
  // if it were a puzzle hash and gets coins that carry it.
  subs.add_ph_subscriptions(by_hint, {vanished_hint}, 100);
  subs.add_ph_subscriptions(by_current_hint, {current_hint}, 100);
  subs.add_ph_subscriptions(by_short_hint, {short_hint_ph}, 100);
  subs.add_ph_subscriptions(gone, {vanished.puzzle_hash, current.puzzle_hash}, 100);
  subs.add_ph_subscriptions(by_both, {current.puzzle_hash}, 100);
  // This wallet follows the same coin by puzzle hash and by id, and must still receive its state
  // once.
  subs.add_coin_subscriptions(by_both, {current.name()}, 100);

  const BlockRecord peak = *h.node->blockchain().get_peak();
  StateChangeSummary summary{peak, uint32(3), {}, {}, {}};
  // The record enters through the rollback list and has no created or spent height left, so the
  // wallets should see a state with both heights empty.
  summary.rolled_back_records.push_back(CoinRecord{vanished, uint32(0), uint32(0), false, uint64(0)});
  // One coin carries two hints here. These are passed in as new hints, whereas the hint of the
  // vanished coin has to be looked up in the hint store.
  std::vector<std::pair<bytes32, Bytes>> hints = {{current.name(), Bytes(current_hint.begin(), current_hint.end())},
                                                  {current.name(), short_hint}};
  h.run(h.node->update_wallets(summary, hints, {current.name()}));

  const CoinState vanished_state{vanished, std::nullopt, std::nullopt};
  const CoinState current_state =
      h.run(h.node->coin_store().get_coin_record(current.name()))->coin_state();
  // Makes sure the two expected states really differ in kind: this coin has a created height, the
  // vanished one has none.
  ASSERT_TRUE(current_state.created_height);
  const std::map<bytes32, std::vector<CoinState>> expected = {
      {by_puzzle_hash, {vanished_state}},
      {by_hint, {vanished_state}},
      {by_current_hint, {current_state}},
      {by_both, {current_state}},
  };
  std::map<bytes32, std::vector<CoinState>> got;
  for (const auto& [to, kinds] : h.server->kinds()) {
    for (const CoinStateUpdate& u : h.server->payloads<CoinStateUpdate>(to, K::coin_state_update)) {
      EXPECT_EQ(u.height, peak.height);
      EXPECT_EQ(u.fork_height, uint32(3));
      EXPECT_EQ(u.peak_hash, peak.header_hash);
      // Items are appended and not put in a set, so a coin reported twice to one wallet would make
      // its list longer than expected. Peers without a coin-state update get no entry in the map.
      got[to].insert(got[to].end(), u.items.begin(), u.items.end());
    }
  }
  EXPECT_EQ(got, expected);
}

// ---- transactions ----

TEST(FullNodeTransactions, AdmissionTable) {
  NodeRoot root;
  NodeHarness h(root);
  h.start();
  const auto& blocks = node_test_chain();
  h.add_blocks(blocks);
  add_standard_peers(*h.server);
  const std::vector<Coin> coins = farmer_coins(blocks);
  // One coin for each of the three bundles, so that no row fails because of a conflict with
  // another.
  ASSERT_GE(coins.size(), 3u);

  const SpendBundle good = spend(coins[0], 1000);
  SpendBundle bad_signature = spend(coins[1], 1000);
  bad_signature.aggregated_signature = bls::G2Element();
  const SpendBundle in_flight = spend(coins[2], 1000);
  // Marks the name as seen without processing the bundle, which is the state a transaction is in
  // while another call is still admitting it.
  h.node->mempool_manager().add_and_maybe_pop_seen(in_flight.name());

  using R = std::pair<MempoolInclusionStatus, std::optional<Err>>;
  const R success{MempoolInclusionStatus::SUCCESS, std::nullopt};
  struct Case {
    const char* name;
    const SpendBundle* bundle;
    R expected;
    std::size_t announcements;  // new_transaction messages sent
  };
  // The rows depend on their order. The second repeats the first and reports success without a new
  // announcement. The fourth repeats the third and must give the signature error again, so a
  // failed transaction may not leave its name marked as being processed.
  const std::vector<Case> cases = {
      {"admitted and announced to every full node", &good, success, 2},
      {"again: already in the mempool", &good, success, 0},
      {"refused by pre-validation", &bad_signature, {MempoolInclusionStatus::FAILED, Err::BAD_AGGREGATE_SIGNATURE}, 0},
      {"refused again at once, not as a repeat", &bad_signature,
       {MempoolInclusionStatus::FAILED, Err::BAD_AGGREGATE_SIGNATURE}, 0},
      {"being processed already", &in_flight,
       {MempoolInclusionStatus::FAILED, Err::ALREADY_INCLUDING_TRANSACTION}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.server->sent.clear();
    const R got = h.run(h.node->add_transaction(*c.bundle, c.bundle->name(), nullptr, false));
    EXPECT_EQ(got, c.expected);
    std::size_t announcements = 0;
    for (const auto& s : h.server->sent) announcements += s.kind == K::new_transaction;
    EXPECT_EQ(announcements, c.announcements);
  }

  // Not synced: the newest transaction block is too old, unless testing.
  const SpendBundle later = spend(coins[2], 999);
  // Moves the clock well past the 420 seconds allowed for the newest block.
  h.clock.advance(1000);
  EXPECT_EQ(h.run(h.node->add_transaction(later, later.name(), nullptr, false)),
            (R{MempoolInclusionStatus::FAILED, Err::NO_TRANSACTIONS_WHILE_SYNCING}));
  // Sync mode refuses the transaction even with the last argument true, which lifts the age limit
  // but not this one.
  h.node->sync_store().set_sync_mode(true);
  EXPECT_EQ(h.run(h.node->add_transaction(later, later.name(), nullptr, true)),
            (R{MempoolInclusionStatus::FAILED, Err::NO_TRANSACTIONS_WHILE_SYNCING}));
}

TEST(FullNodeTransactions, QueuedTransactionsLandInTheLastFiftyResults) {
  NodeRoot root;
  NodeHarness h(root);
  h.start();
  const auto& blocks = node_test_chain();
  h.add_blocks(blocks);
  const std::vector<Coin> coins = farmer_coins(blocks);
  ASSERT_FALSE(coins.empty());
  std::vector<bytes32> names;
  // All 60 spend one coin with amounts 1 to 60, which keeps their names apart. The signature is
  // replaced before the name is taken. The count has to exceed the response limit: with a limit of
  // 50, the ten oldest results are dropped.
  for (std::uint64_t amount = 1; amount <= 60; ++amount) {
    SpendBundle b = spend(coins[0], amount);
    b.aggregated_signature = bls::G2Element();
    names.push_back(b.name());
    h.node->transaction_queue().put(TransactionQueueEntry{b, std::nullopt, b.name(), nullptr, true}, std::nullopt);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The node works only while the test runs its io context, so the loop drives it until the last
  // queued name is the newest result. The empty check has to come first, because back() on an
  // empty container is undefined.
  while (h.node->transaction_responses().empty() ||
         h.node->transaction_responses().back().spend_name != names.back()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    h.io.run_one_for(std::chrono::milliseconds(10));
  }
  const auto& responses = h.node->transaction_responses();
  ASSERT_EQ(responses.size(), FullNode::kMaxTransactionResponses);
  for (const TransactionResponse& r : responses) {
    EXPECT_EQ(r.status, MempoolInclusionStatus::FAILED);
    EXPECT_EQ(r.error, Err::BAD_AGGREGATE_SIGNATURE);
  }
}

TEST(FullNodeTransactions, AtMostTwoHundredAreInAdmissionAtOnce) {
  NodeRoot root;
  NodeHarness h(root);
  h.start();
  const auto& blocks = node_test_chain();
  h.add_blocks(blocks);
  const std::vector<Coin> coins = farmer_coins(blocks);
  ASSERT_FALSE(coins.empty());
  // Admission waits for the blockchain lock after pre-validation: while the
  // test holds it, every transaction taken off the queue stays in flight.
  std::optional<LockClient::Held> held = h.run(h.node->blockchain_lock_high_priority().acquire());
  // With 200 slots this queues 250 transactions: 200 can be taken off and 50 have to stay behind.
  const std::size_t total = FullNode::kTransactionSlots + 50;
  std::vector<std::shared_ptr<TransactionWaiter>> waiters;
  for (std::uint64_t amount = 1; amount <= total; ++amount) {
    const SpendBundle b = spend(coins[0], amount);
    // Registered before the entry is queued, so that its answer cannot come before there is a
    // waiter for it.
    waiters.push_back(h.node->add_transaction_waiter(b.name()));
    h.node->transaction_queue().put(TransactionQueueEntry{b, std::nullopt, b.name(), nullptr, true}, std::nullopt);
  }
  const auto run_for = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) h.io.run_one_for(std::chrono::milliseconds(10));
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (h.node->transaction_queue().size() > total - FullNode::kTransactionSlots) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    h.io.run_one_for(std::chrono::milliseconds(10));
  }
  // Reaching the limit is not enough, the queue must also stay there. Running on for half a second
  // gives a further transaction the chance to slip in, which would bring the queue below 50.
  run_for(std::chrono::milliseconds(500));
  EXPECT_EQ(h.node->transaction_queue().size(), total - FullNode::kTransactionSlots);
  EXPECT_TRUE(h.node->transaction_responses().empty());

  held.reset();
  // Completion is read from the waiters, because the response list is capped and could not show
  // all 250 answers. The outcome does not matter, as the transactions all compete for one coin;
  // each just has to be answered.
  const auto all_answered = [&] {
    return std::all_of(waiters.begin(), waiters.end(), [](const auto& w) { return w->response.has_value(); });
  };
  while (!all_answered()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline + std::chrono::seconds(60));
    h.io.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h.node->transaction_queue().size(), 0U);
}

// ---- blocks ----

TEST(FullNodeBlocks, OutcomesAndTheBlockStateChange) {
  NodeRoot root;
  NodeHarness h(root);
  std::vector<std::pair<std::string, Json>> changes;
  h.node->set_state_changed_callback(
      [&changes](const std::string& change, const Json& data) { changes.emplace_back(change, data); });
  h.start();
  const auto& blocks = node_test_chain();
  add_standard_peers(*h.server);
  h.add_blocks(blocks, 0, 5);
  ASSERT_EQ(h.node->blockchain().get_peak()->height, uint32(4));

  // A block whose parent is missing is dropped, or refused when asked.
  auto disconnected = std::make_shared<const FullBlock>(blocks[7]);
  h.run(h.node->add_block(disconnected, nullptr));
  EXPECT_THROW(h.run(h.node->add_block(disconnected, nullptr, true)), std::runtime_error);
  EXPECT_EQ(h.node->blockchain().get_peak()->height, uint32(4));

  // An invalid block (its proof of space changed) is a consensus error.
  auto invalid = std::make_shared<FullBlock>(blocks[5]);
  // Flips the lowest bit of the first proof byte; at() throws if the proof is empty.
  invalid->reward_chain_block.proof_of_space.proof.at(0) ^= 1;
  EXPECT_ANY_THROW(h.run(h.node->add_block(invalid, nullptr)));
  EXPECT_EQ(h.node->blockchain().get_peak()->height, uint32(4));

  // Drops what the setup and the refused blocks reported, so that the checks below see block 5
  // alone.
  changes.clear();
  h.server->sent.clear();
  h.add_blocks(blocks, 5, 6);
  h.add_blocks(blocks, 5, 6);  // already there: nothing
  EXPECT_EQ(h.node->blockchain().get_peak()->height, uint32(5));
  std::vector<std::string> names;
  for (const auto& [name, data] : changes) names.push_back(name);
  // Block 5 was added twice but is reported once, and the peak change comes before the block
  // event. The code below relies on that order when it reads the block data from the last entry.
  EXPECT_EQ(names, (std::vector<std::string>{"new_peak", "block"}));
  const JsonObject& block = changes.back().second.as_object();
  for (const char* key : {"transaction_block", "k_size", "header_hash", "height", "validation_time",
                          "pre_validation_time", "transaction_generator_ref_list", "receive_block_result"})
    EXPECT_TRUE(block.contains(key)) << key;
  EXPECT_EQ(block.find("receive_block_result")->as_int<uint8>(), uint8(static_cast<std::uint8_t>(AddBlockResult::NEW_PEAK)));
  // The new peak went out once to each kind of receiver.
  const auto kinds = h.server->kinds();
  EXPECT_EQ(kinds.at(kNodeA), std::vector<K>{K::new_peak});
  EXPECT_EQ(kinds.at(kTimelord), std::vector<K>{K::new_peak_timelord});
  EXPECT_EQ(kinds.at(kWallet), std::vector<K>{K::new_peak_wallet});
}

// The unfinished block with other transactions, its foliage signed again
// by the plot's key so that only its body is wrong.
UnfinishedBlock with_transactions(UnfinishedBlock u, std::optional<SerializedProgram> generator,
                                  std::optional<bls::G2Element> signature) {
  // The hashes are rebuilt from the inside out: generator root, transactions info, foliage
  // transaction block, foliage, signature. Each step covers the one before, so changing the order
  // would leave a stale hash and the block would fail for the wrong reason. The block must have
  // transactions info and a foliage transaction block, as both are dereferenced unchecked.
  if (generator) {
    u.transactions_generator = std::move(generator);
    u.transactions_info->generator_root = compute_generator_root(u.transactions_generator);
  }
  if (signature) u.transactions_info->aggregated_signature = *signature;
  u.foliage_transaction_block->transactions_info_hash = u.transactions_info->get_hash();
  const bytes32 ftb_hash = u.foliage_transaction_block->get_hash();
  u.foliage.foliage_transaction_block_hash = ftb_hash;
  u.foliage.foliage_transaction_block_signature = testing::shared_block_tools()->get_plot_signature(
      ftb_hash, u.reward_chain_block.proof_of_space.plot_public_key);
  return u;
}

// The generator's run fails the block before its body is validated: a coin
// of negative amount is a consensus error like a bad aggregate signature,
// and neither block is kept.
TEST(FullNodeBlocks, UnfinishedBlocksWithBadTransactionsAreConsensusErrors) {
  NodeRoot root;
  NodeHarness h(root);
  h.start();
  const auto& blocks = node_test_chain();
  // Looks for the first block after genesis that carries a generator, since a block without
  // transactions gives nothing to spoil.
  std::size_t k = 1;
  while (k < blocks.size() && !blocks[k].transactions_generator) ++k;
  ASSERT_LT(k, blocks.size());
  // Stops just before block k, so that the unfinished block made from it builds on the current
  // peak.
  h.add_blocks(blocks, 0, k);
  const UnfinishedBlock original = simulator::make_unfinished_block(blocks[k], h.node->constants());
  const bls::G1Element& plot_key = original.reward_chain_block.proof_of_space.plot_public_key;

  // A spend whose puzzle creates a coin of -1.
  vm::Allocator a;
  // The puzzle quotes a fixed list of one condition, so it returns that list whatever its solution
  // is. The 64 hex digits make a 32-byte puzzle hash for the new coin.
  const Program puzzle = Program::copy_of(a, vm::assemble(a, "(q . ((51 0x" + std::string(64, 'a') + " -1)))"));
  const Program nil = Program::copy_of(a, vm::assemble(a, "()"));
  // The coin's puzzle hash has to be the tree hash of the puzzle. The coin itself is not on the
  // chain, which does not matter because the run fails before coins are looked up.
  const Coin coin{testing::test_hash(7, 7), bytes32(puzzle.get_tree_hash()), uint64(1)};
  const std::vector<CoinSpend> spends{
      CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(nil)}};

  struct Case {
    const char* what;
    UnfinishedBlock block;
    Err expected;
  };
  // The first row keeps the old aggregate signature, yet the negative amount must be the error
  // reported. The second keeps the generator and carries a well-formed signature made over another
  // message.
  const std::vector<Case> cases = {
      {"a coin of negative amount", with_transactions(original, simple_solution_generator(spends).program, std::nullopt),
       Err::COIN_AMOUNT_NEGATIVE},
      {"an aggregate signature of something else",
       with_transactions(original, std::nullopt, testing::shared_block_tools()->get_plot_signature(bytes32(), plot_key)),
       Err::BAD_AGGREGATE_SIGNATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays empty if nothing is thrown, so an accepted block fails the comparison below instead of
    // passing unnoticed.
    std::optional<Err> error;
    try {
      h.run(h.node->add_unfinished_block(c.block, nullptr));
    } catch (const ConsensusError& e) {
      error = e.code();
    }
    EXPECT_EQ(error, c.expected);
    EXPECT_FALSE(h.node->full_node_store().get_unfinished_block(c.block.partial_hash()));
  }
  // The block as it was made is taken.
  h.run(h.node->add_unfinished_block(original, nullptr));
  EXPECT_TRUE(h.node->full_node_store().get_unfinished_block(original.partial_hash()));
}

TEST(FullNodeBlocks, ABlockWithoutItsGeneratorIsCompletedFromTheStoredUnfinishedBlock) {
  NodeRoot root;
  NodeHarness h(root);
  h.start();
  add_standard_peers(*h.server);
  const auto& blocks = node_test_chain();
  std::size_t k = 1;
  while (k < blocks.size() && !blocks[k].transactions_generator) ++k;
  ASSERT_LT(k, blocks.size());
  h.add_blocks(blocks, 0, k);
  // Works on a copy of block k; the original is needed at the end to compare the generator with.
  auto stripped = std::make_shared<FullBlock>(blocks[k]);
  stripped->transactions_generator.reset();
  stripped->transactions_generator_ref_list.clear();

  // Nothing to complete it from and nobody to ask: dropped.
  h.run(h.node->add_block(stripped, nullptr));
  EXPECT_EQ(h.node->blockchain().get_peak()->height, uint32(k - 1));

  // Its unfinished block arrives (once validated, relayed, kept) ...
  const UnfinishedBlock unfinished = simulator::make_unfinished_block(blocks[k], h.node->constants());
  // Cleared so that the lists below hold the relays of the unfinished block alone. It is added
  // twice, and the single entry for each peer shows that the second call relays nothing.
  h.server->sent.clear();
  h.run(h.node->add_unfinished_block(unfinished, nullptr));
  h.run(h.node->add_unfinished_block(unfinished, nullptr));
  EXPECT_TRUE(h.node->full_node_store().get_unfinished_block(unfinished.partial_hash()));
  const auto kinds = h.server->kinds();
  EXPECT_EQ(kinds.at(kTimelord), std::vector<K>{K::new_unfinished_block_timelord});
  EXPECT_EQ(kinds.at(kNodeA), std::vector<K>{K::new_unfinished_block});

  // ... and the block without its generator is completed from it.
  h.run(h.node->add_block(stripped, nullptr));
  ASSERT_EQ(h.node->blockchain().get_peak()->height, uint32(k));
  // Reads the block back from the chain instead of looking at the stripped object, to show that
  // the generator was restored in what was stored.
  const FullBlockPtr stored = h.run(h.node->blockchain().get_full_peak());
  EXPECT_EQ(stored->transactions_generator, blocks[k].transactions_generator);
}

}  // namespace
}  // namespace morv
