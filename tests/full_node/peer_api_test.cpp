// The full node's peer API as its peers meet it, on loopback TLS: a
// wallet's queries with merkle proofs checked against the blocks' roots,
// subscriptions, range and size limits, transaction acknowledgements; and
// the sync store's bookkeeping.
#include <gtest/gtest.h>

#include "full_node/loopback_nodes.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/full_node_api.hpp"
#include "morv/full_node/sync_store.hpp"
#include "morv/types/coin_ids.hpp"
#include "morv/util/merkle_set.hpp"
#include "support/chain_check.hpp"

namespace morv {
namespace {

using namespace std::chrono_literals;
using K = ProtocolMessageTypes;
using testing::node_test_chain;

// What a node sends a wallet.
class WalletSideApi final : public PeerApi {
 public:
  using Reply = async::Task<std::optional<Message>>;
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::new_peak_wallet, &WalletSideApi::new_peak_wallet>();
      t.add<K::coin_state_update, &WalletSideApi::coin_state_update>();
      t.add<K::respond_block_headers, &WalletSideApi::respond_block_headers>();
      return t;
    }();
    return t;
  }
  Reply new_peak_wallet(NewPeakWallet m) {
    peaks.push_back(m);
    co_return std::nullopt;
  }
  Reply coin_state_update(CoinStateUpdate m) {
    updates.push_back(m);
    co_return std::nullopt;
  }
  Reply respond_block_headers(RespondBlockHeaders) {
    ++late_headers;
    co_return std::nullopt;
  }
  std::vector<NewPeakWallet> peaks;
  std::vector<CoinStateUpdate> updates;
  int late_headers = 0;  // answers that came after their request gave up
};

// A farmer that takes the node's signage points and does nothing else.
class QuietFarmer final : public PeerApi {
 public:
  using Reply = async::Task<std::optional<Message>>;
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::new_signage_point, &QuietFarmer::new_signage_point>();
      return t;
    }();
    return t;
  }
  Reply new_signage_point(NewSignagePoint) { co_return std::nullopt; }
};

bytes32 some_hash(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return bytes32(b);
}

class PeerApiTest : public ::testing::Test {
 protected:
  // A node holding the test chain up to its last transaction block, and a
  // wallet linked to it.
  void SetUp() override {
    blocks = node_test_chain();
    held = blocks.size() - 1;
    while (held > 0 && !blocks[held].is_transaction_block()) --held;
    nodes.start(0, [](YAML::Node& s) {
      s["max_subscribe_items"] = 20;
      s["trusted_max_subscribe_items"] = 20;
    });
    nodes.add_blocks(0, blocks, 0, held);
    wallet = std::make_shared<WalletSideApi>();
    link = nodes.link(NodeType::WALLET, wallet, WalletSideApi::table());
    ASSERT_TRUE(link);
  }

  template <K Kind>
  std::optional<Message> ask(PayloadOfT<Kind> payload, std::chrono::milliseconds timeout = 30s) {
    auto task = link->call_api<Kind>(std::move(payload), timeout);
    return nodes.run(std::move(task));
  }
  template <class T>
  static T decoded(const std::optional<Message>& m, K kind) {
    EXPECT_TRUE(m);
    if (!m) return T{};
    EXPECT_EQ(m->type.value(), static_cast<std::uint8_t>(kind));
    return T::from_bytes(m->data);
  }
  static bool is(const std::optional<Message>& m, K kind) {
    return m && m->type.value() == static_cast<std::uint8_t>(kind);
  }

  // The newest block of the node with a generator.
  const FullBlock& spending_block() const {
    for (std::size_t i = held; i-- > 0;)
      if (blocks[i].transactions_generator) return blocks[i];
    throw std::logic_error("the test chain has no spends");
  }

  std::vector<FullBlock> blocks;
  std::size_t held = 0;  // blocks the node holds
  testing::LoopbackNodes nodes;
  std::shared_ptr<WalletSideApi> wallet;
  std::shared_ptr<WSMorvConnection> link;
};

TEST_F(PeerApiTest, AdditionsAndRemovalsComeWithProofsThatVerifyAgainstTheBlock) {
  const FullBlock& block = spending_block();
  const uint32 height = block.height();
  const bytes32 additions_root = block.foliage_transaction_block->additions_root;
  const bytes32 removals_root = block.foliage_transaction_block->removals_root;
  const std::vector<CoinRecord> added = nodes.run(nodes.node(0).coin_store().get_coins_added_at_height(height));
  const std::vector<CoinRecord> removed = nodes.run(nodes.node(0).coin_store().get_coins_removed_at_height(height));
  ASSERT_FALSE(added.empty());
  ASSERT_FALSE(removed.empty());

  // Every created coin, grouped by puzzle hash, without proofs.
  auto all = decoded<RespondAdditions>(ask<K::request_additions>({height, block.header_hash(), std::nullopt}),
                                       K::respond_additions);
  EXPECT_FALSE(all.proofs);
  std::size_t listed = 0;
  for (const auto& [ph, coins] : all.coins) listed += coins.size();
  EXPECT_EQ(listed, added.size());

  // Asked by puzzle hash: the coins with proofs of the puzzle hash and of
  // the hash of their ids; an unknown puzzle hash with its exclusion proof.
  const bytes32 ph = added.front().coin.puzzle_hash;
  const bytes32 unknown = some_hash(0xab);
  auto some = decoded<RespondAdditions>(
      ask<K::request_additions>({height, std::nullopt, std::vector<bytes32>{ph, unknown}}), K::respond_additions);
  ASSERT_TRUE(some.proofs);
  ASSERT_EQ(some.proofs->size(), 2u);
  const auto& [ph0, ph_proof, ids_proof] = (*some.proofs)[0];
  EXPECT_EQ(ph0, ph);
  EXPECT_TRUE(confirm_included_already_hashed(additions_root, ph, ph_proof));
  std::vector<bytes32> ids;
  for (const Coin& c : std::get<1>(some.coins[0])) ids.push_back(c.name());
  ASSERT_TRUE(ids_proof);
  EXPECT_TRUE(confirm_included_already_hashed(additions_root, hash_coin_ids(ids), *ids_proof));
  const auto& [ph1, unknown_proof, no_ids] = (*some.proofs)[1];
  EXPECT_TRUE(confirm_not_included_already_hashed(additions_root, unknown, unknown_proof));
  EXPECT_FALSE(no_ids);
  EXPECT_TRUE(std::get<1>(some.coins[1]).empty());

  // Removals by name: inclusion and exclusion against the removals root.
  const bytes32 spent = removed.front().name();
  auto rem = decoded<RespondRemovals>(
      ask<K::request_removals>({height, block.header_hash(), std::vector<bytes32>{spent, unknown}}),
      K::respond_removals);
  ASSERT_TRUE(rem.proofs);
  ASSERT_EQ(rem.proofs->size(), 2u);
  EXPECT_TRUE(confirm_included_already_hashed(removals_root, spent, std::get<1>((*rem.proofs)[0])));
  EXPECT_TRUE(confirm_not_included_already_hashed(removals_root, unknown, std::get<1>((*rem.proofs)[1])));
  EXPECT_EQ(std::get<1>(rem.coins[0]), removed.front().coin);
  EXPECT_FALSE(std::get<1>(rem.coins[1]));
  // Without names: every spent coin, no proofs.
  auto every = decoded<RespondRemovals>(ask<K::request_removals>({height, block.header_hash(), std::nullopt}),
                                        K::respond_removals);
  EXPECT_EQ(every.coins.size(), removed.size());
  EXPECT_FALSE(every.proofs);

  // The spend itself, and the coins it made.
  auto solution = decoded<RespondPuzzleSolution>(ask<K::request_puzzle_solution>({spent, height}),
                                                 K::respond_puzzle_solution);
  EXPECT_EQ(bytes32(solution.response.puzzle.get_tree_hash()), removed.front().coin.puzzle_hash);
  auto children = decoded<RespondChildren>(ask<K::request_children>({spent}), K::respond_children);
  ASSERT_FALSE(children.coin_states.empty());
  for (const CoinState& s : children.coin_states) EXPECT_EQ(s.coin.parent_coin_info, spent);

  // The header with its filter, from a generator run, is the header the
  // coin store gives.
  auto header = decoded<RespondBlockHeader>(ask<K::request_block_header>({height}), K::respond_block_header);
  auto from_store = decoded<RespondHeaderBlocks>(ask<K::request_header_blocks>({height, height}),
                                                 K::respond_header_blocks);
  ASSERT_EQ(from_store.header_blocks.size(), 1u);
  EXPECT_EQ(header.header_block, from_store.header_blocks[0]);
  EXPECT_EQ(header.header_block.header_hash(), block.header_hash());
}

TEST_F(PeerApiTest, UnknownOrMisplacedCoinsAndBlocksAreRejected) {
  const FullBlock& block = spending_block();
  const uint32 height = block.height();
  const uint32 above_peak(static_cast<std::uint32_t>(held));
  const bytes32 unknown = some_hash(0x42);

  EXPECT_TRUE(is(ask<K::request_puzzle_solution>({unknown, height}), K::reject_puzzle_solution));
  const std::vector<CoinRecord> removed = nodes.run(nodes.node(0).coin_store().get_coins_removed_at_height(height));
  ASSERT_FALSE(removed.empty());
  EXPECT_TRUE(is(ask<K::request_puzzle_solution>({removed.front().name(), uint32(height.value() - 1)}),
                 K::reject_puzzle_solution));
  EXPECT_TRUE(is(ask<K::request_block_header>({above_peak}), K::reject_header_request));
  // A block asked under another height, or one the node does not hold.
  EXPECT_TRUE(is(ask<K::request_removals>({uint32(height.value() - 1), block.header_hash(), std::nullopt}),
                 K::reject_removals_request));
  EXPECT_TRUE(is(ask<K::request_removals>({height, unknown, std::nullopt}), K::reject_removals_request));
  // The node stays usable.
  EXPECT_TRUE(is(ask<K::request_block_header>({height}), K::respond_block_header));
}

TEST_F(PeerApiTest, RangesAndListsAreBoundedBeforeAnyWork) {
  const std::uint32_t peak = static_cast<std::uint32_t>(held) - 1;
  const std::uint32_t per_request = nodes.node(0).constants().MAX_BLOCK_COUNT_PER_REQUESTS.value();
  struct Case {
    const char* what;
    std::function<std::optional<Message>()> send;
    K expected;
  };
  const std::vector<bytes32> too_many(FullNodeAPI::kMaxRequestItems + 1, some_hash(1));
  const std::vector<Case> cases = {
      {"headers, whole chain",
       [&] { return ask<K::request_block_headers>({uint32(0), uint32(peak), false}); }, K::respond_block_headers},
      {"headers, one past the peak",
       [&] { return ask<K::request_block_headers>({uint32(0), uint32(peak + 1), false}); }, K::reject_block_headers},
      {"headers, 130 heights",
       [&] { return ask<K::request_block_headers>({uint32(0), uint32(129), false}); }, K::reject_block_headers},
      {"headers, end before start",
       [&] { return ask<K::request_block_headers>({uint32(5), uint32(4), true}); }, K::reject_block_headers},
      {"blocks, end before start",
       [&] { return ask<K::request_blocks>({uint32(5), uint32(4), false}); }, K::reject_blocks},
      {"blocks, one past the peak",
       [&] { return ask<K::request_blocks>({uint32(peak - 1), uint32(peak + 1), true}); }, K::reject_blocks},
      {"blocks, one more than a batch",
       [&] { return ask<K::request_blocks>({uint32(0), uint32(per_request + 1), true}); }, K::reject_blocks},
      {"additions, too many puzzle hashes",
       [&] { return ask<K::request_additions>({uint32(1), std::nullopt, too_many}); }, K::reject_additions_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Message> reply = c.send();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type.value(), static_cast<std::uint8_t>(c.expected));
  }
  // Header blocks past a batch, or backwards, get no answer at all.
  EXPECT_FALSE(ask<K::request_header_blocks>({uint32(0), uint32(per_request + 1)}, 2s));
  EXPECT_FALSE(ask<K::request_header_blocks>({uint32(5), uint32(4)}, 2s));
  EXPECT_FALSE(link->closed());
}

TEST_F(PeerApiTest, AFloodingRemotePeerIsCutOffAndBannedButALocalOneIsNot) {
  // respond_peers: 10 a minute, no reply. 25 in a burst put more than 10
  // into one minute even when the burst crosses the turn of a minute.
  const auto flood = [&](const std::shared_ptr<WSMorvConnection>& from) {
    for (int i = 0; i < 25; ++i) from->send_message(make_msg(K::respond_peers, RespondPeers{}));
  };
  // A farmer (certificates of its own, unlike a second wallet) on another
  // loopback address.
  auto farmer = std::make_shared<QuietFarmer>();
  auto remote = nodes.link(NodeType::FARMER, farmer, QuietFarmer::table(), 0, "127.0.0.2");
  ASSERT_TRUE(remote);
  flood(remote);
  flood(link);
  EXPECT_TRUE(nodes.run_until([&] { return remote->closed() && nodes.server(0).is_banned("127.0.0.2"); }, 30s));
  // The local peer is still served.
  EXPECT_FALSE(link->closed());
  EXPECT_TRUE(is(ask<K::request_block_header>({uint32(1)}), K::respond_block_header));
}

TEST_F(PeerApiTest, AReplyAfterItsRequestTimedOutComesAsAMessageOfItsOwn) {
  // A request the node answers only after the asker gave up: the answer
  // reaches the asker's handler of its kind, and the link stays. The asker
  // gives up at once: its expired timer is due at the loop's first look at
  // its timers, before the answer can have made the round trip (with a
  // short wait instead, a fast round trip could win).
  EXPECT_FALSE(ask<K::request_block_headers>({uint32(0), uint32(held - 1), true}, 0ms));
  EXPECT_TRUE(nodes.run_until([&] { return wallet->late_headers == 1; }, 30s));
  EXPECT_FALSE(link->closed());
  EXPECT_TRUE(is(ask<K::request_block_header>({uint32(1)}), K::respond_block_header));
}

TEST_F(PeerApiTest, HandBuiltPayloadsEncodeTheirRecords) {
  const std::uint32_t peak = static_cast<std::uint32_t>(held) - 1;
  const std::uint32_t end = std::min(peak, nodes.node(0).constants().MAX_BLOCK_COUNT_PER_REQUESTS.value());
  const std::vector<FullBlock> held(blocks.begin(), blocks.begin() + end + 1);

  const std::optional<Message> with_tx = ask<K::request_blocks>({uint32(0), uint32(end), true});
  ASSERT_TRUE(is(with_tx, K::respond_blocks));
  EXPECT_EQ(with_tx->data, (RespondBlocks{uint32(0), uint32(end), held}.to_bytes()));

  const auto without_tx = decoded<RespondBlocks>(ask<K::request_blocks>({uint32(0), uint32(end), false}),
                                                 K::respond_blocks);
  ASSERT_EQ(without_tx.blocks.size(), held.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(without_tx.blocks[i].header_hash(), held[i].header_hash());
    EXPECT_FALSE(without_tx.blocks[i].transactions_generator);
  }

  // Headers cut from stored bytes: what the record of the headers encodes.
  const std::optional<Message> headers = ask<K::request_block_headers>({uint32(0), uint32(peak), false});
  ASSERT_TRUE(is(headers, K::respond_block_headers));
  const RespondBlockHeaders decoded_headers = RespondBlockHeaders::from_bytes(headers->data);
  ASSERT_EQ(decoded_headers.header_blocks.size(), peak + 1u);
  EXPECT_EQ(decoded_headers.to_bytes(), headers->data);
  for (std::uint32_t h = 0; h <= peak; ++h)
    EXPECT_EQ(decoded_headers.header_blocks[h].header_hash(), blocks[h].header_hash());
}

TEST_F(PeerApiTest, SubscriptionsAnswerOnceAndThenFollowChanges) {
  simulator::WalletTool farmer = testing::shared_block_tools()->get_farmer_wallet_tool();
  const bytes32 farmer_ph = farmer.get_new_puzzlehash();
  auto first = decoded<RespondToPhUpdates>(ask<K::register_interest_in_puzzle_hash>({{farmer_ph}, uint32(0)}),
                                           K::respond_to_ph_update);
  ASSERT_FALSE(first.coin_states.empty());
  for (const CoinState& s : first.coin_states) EXPECT_EQ(s.coin.puzzle_hash, farmer_ph);
  // Followed already: nothing again.
  auto again = decoded<RespondToPhUpdates>(ask<K::register_interest_in_puzzle_hash>({{farmer_ph}, uint32(0)}),
                                           K::respond_to_ph_update);
  EXPECT_TRUE(again.coin_states.empty());
  EXPECT_EQ(again.puzzle_hashes, std::vector<bytes32>{farmer_ph});

  const Coin coin = first.coin_states.front().coin;
  auto by_coin = decoded<RespondToCoinUpdates>(ask<K::register_interest_in_coin>({{coin.name()}, uint32(0)}),
                                               K::respond_to_coin_update);
  ASSERT_EQ(by_coin.coin_states.size(), 1u);
  EXPECT_EQ(by_coin.coin_states[0].coin, coin);

  // The next transaction block pays the farmer again: the wallet hears of it.
  nodes.add_blocks(0, blocks, held, held + 1);
  ASSERT_TRUE(nodes.run_until([&] {
    for (const CoinStateUpdate& u : wallet->updates)
      for (const CoinState& s : u.items)
        if (s.coin.puzzle_hash == farmer_ph && s.created_height == blocks[held].height()) return true;
    return false;
  }));

  // More puzzle hashes than the node lets a peer follow at once: refused
  // with the link.
  std::vector<bytes32> many;
  for (std::uint8_t i = 0; i < 21; ++i) many.push_back(some_hash(i));
  EXPECT_FALSE(ask<K::register_interest_in_puzzle_hash>({many, uint32(0)}));
  EXPECT_TRUE(nodes.run_until([&] { return link->closed(); }));
  EXPECT_FALSE(nodes.node(0).subscriptions().has_ph_subscription(some_hash(0)));
}

TEST_F(PeerApiTest, FeeEstimatesForPastAndFutureTargets) {
  const auto now = static_cast<std::uint64_t>(nodes.clock.unix_now());
  auto reply = decoded<RespondFeeEstimates>(
      ask<K::request_fee_estimates>({{uint64(now - 100), uint64(now), uint64(now + 600)}}), K::respond_fee_estimates);
  EXPECT_FALSE(reply.estimates.error);
  ASSERT_EQ(reply.estimates.estimates.size(), 3u);
  EXPECT_EQ(reply.estimates.estimates[0].time_target, uint64(now - 100));
  // A target in the past is estimated as now.
  EXPECT_EQ(reply.estimates.estimates[0].estimated_fee_rate, reply.estimates.estimates[1].estimated_fee_rate);

  std::vector<uint64> too_many(FullNodeAPI::kMaxFeeEstimateTargets + 1, uint64(now));
  auto refused = decoded<RespondFeeEstimates>(ask<K::request_fee_estimates>({too_many}), K::respond_fee_estimates);
  EXPECT_TRUE(refused.estimates.error);
  EXPECT_TRUE(refused.estimates.estimates.empty());
}

TEST_F(PeerApiTest, EveryWaitingSubmitterGetsItsOwnResult) {
  // Far more refused bundles at once than the node keeps recent results
  // for: each submitter still learns its own refusal.
  simulator::WalletTool farmer = testing::shared_block_tools()->get_farmer_wallet_tool();
  const std::vector<Coin> coins = testing::unspent_reward_coins(
      std::vector<FullBlock>(blocks.begin(), blocks.begin() + held), farmer.get_new_puzzlehash());
  ASSERT_FALSE(coins.empty());
  const bytes32 to = testing::make_wallet_tool().get_new_puzzlehash();
  std::vector<async::TaskHandle> handles;
  std::vector<std::optional<Message>> replies(FullNode::kMaxTransactionResponses + 20);
  std::vector<bytes32> names;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // A coin the chain never made: refused by the mempool.
    const Coin unknown{some_hash(static_cast<std::uint8_t>(i)), coins[0].puzzle_hash, coins[0].amount};
    SpendBundle bundle = farmer.generate_signed_transaction(1000, to, unknown);
    names.push_back(bundle.name());
    auto task = [](std::shared_ptr<WSMorvConnection> c, SendTransaction m,
                   std::optional<Message>* out) -> async::Task<void> {
      *out = co_await c->call_api<K::send_transaction>(std::move(m), std::chrono::seconds(60));
    };
    handles.push_back(async::spawn_logged(nodes.io.get_executor(), "submit", task(link, {bundle}, &replies[i])));
  }
  ASSERT_TRUE(nodes.run_until([&] {
    for (const auto& h : handles)
      if (!h.done()) return false;
    return true;
  }));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i]);
    const TransactionAck ack = TransactionAck::from_bytes(replies[i]->data);
    EXPECT_EQ(ack.txid, names[i]);
    EXPECT_EQ(ack.status, uint8(static_cast<std::uint8_t>(MempoolInclusionStatus::FAILED)));
    EXPECT_TRUE(ack.error);
  }

  // One the mempool holds is answered at once; one that gets no result in
  // time is pending.
  const SpendBundle good = farmer.generate_signed_transaction(1000, to, coins[0]);
  const auto ok = TransactionAck::from_bytes(ask<K::send_transaction>({good})->data);
  EXPECT_EQ(ok.status, uint8(static_cast<std::uint8_t>(MempoolInclusionStatus::SUCCESS))) << ok.error.value_or("");
  const auto held = TransactionAck::from_bytes(ask<K::send_transaction>({good})->data);
  EXPECT_EQ(held.status, uint8(static_cast<std::uint8_t>(MempoolInclusionStatus::SUCCESS)));
}

// ---- the sync store ----

bytes32 nth_hash(int i) {
  std::array<std::uint8_t, 32> b{};
  b[0] = static_cast<std::uint8_t>(i & 0xff);
  b[1] = static_cast<std::uint8_t>(i >> 8);
  b[2] = 1;
  return bytes32(b);
}

TEST(SyncStoreTest, RemembersRecentHashesButNeverDropsTheTarget) {
  const bytes32 peer_a = some_hash(200);
  const bytes32 peer_b = some_hash(201);
  SyncStore store;
  // The oldest hash is the target's: the 257th hash evicts the next oldest.
  store.set_target_peak(PeerPeak{nth_hash(0), uint32(0), uint128(1)});
  for (int i = 0; i <= static_cast<int>(SyncStore::kMaxPeakHashes); ++i)
    store.peer_has_block(nth_hash(i), peer_a, uint128(static_cast<std::uint64_t>(i)), uint32(i), false);
  EXPECT_EQ(store.remembered_hashes().size(), SyncStore::kMaxPeakHashes);
  EXPECT_TRUE(store.seen_header_hash(nth_hash(0)));
  EXPECT_FALSE(store.seen_header_hash(nth_hash(1)));
  EXPECT_TRUE(store.seen_header_hash(nth_hash(256)));
  EXPECT_EQ(store.remembered_hashes().back(), nth_hash(0));
  // Without a target, the oldest goes.
  store.set_target_peak(std::nullopt);
  store.peer_has_block(nth_hash(300), peer_a, uint128(1), uint32(1), false);
  EXPECT_FALSE(store.seen_header_hash(nth_hash(2)));
  // A peer recorded for the target wakes the download.
  store.set_target_peak(PeerPeak{nth_hash(300), uint32(1), uint128(1)});
  store.peers_changed.clear();
  EXPECT_FALSE(store.peers_changed.is_set());
  store.peer_has_block(nth_hash(300), peer_b, uint128(1), uint32(1), false);
  EXPECT_TRUE(store.peers_changed.is_set());

  // Heaviest: first of greatest weight in the order peers were recorded;
  // only peaks whose hash is still remembered count.
  SyncStore peaks;
  peaks.peer_has_block(some_hash(1), peer_a, uint128(10), uint32(1), true);
  peaks.peer_has_block(some_hash(2), peer_b, uint128(10), uint32(2), true);
  EXPECT_EQ(peaks.get_heaviest_peak(), (PeerPeak{some_hash(1), uint32(1), uint128(10)}));
  peaks.peer_has_block(some_hash(3), peer_b, uint128(11), uint32(3), true);
  EXPECT_EQ(peaks.get_heaviest_peak()->header_hash, some_hash(3));
  EXPECT_EQ(peaks.get_peers_that_have_peak({some_hash(1), some_hash(3)}),
            (std::unordered_set<bytes32>{peer_a, peer_b}));
  peaks.peer_disconnected(peer_b);
  EXPECT_TRUE(peaks.peers_changed.is_set());
  EXPECT_EQ(peaks.get_heaviest_peak()->header_hash, some_hash(1));
  peaks.clear_sync_info();
  EXPECT_FALSE(peaks.get_heaviest_peak());
}

}  // namespace
}  // namespace morv
