// Two wallets with the same key follow one simulated full node on loopback
// TLS: one trusts it (coin states applied as pushed), the other does not
// (every state proved against its light chain). Through funding, a real
// spend and two reorganisations, each must hold exactly the coins the
// node's coin store holds for the key, with the same heights.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "morv/server/morv_server.hpp"
#include "morv/wallet/query_filters.hpp"
#include "morv/wallet/wallet_coin_store.hpp"
#include "morv/wallet/wallet_puzzle_store.hpp"
#include "wallet/service/send_world.hpp"

namespace morv::wallet {
namespace {

using namespace testing;
using morv::testing::TestBlockTools;
using morv::testing::WalletNodeScopeOptions;

// (coin id, created height, spent height or 0), sorted.
using CoinRows = std::vector<std::tuple<bytes32, std::uint32_t, std::uint32_t>>;

// The seed SimulatorsAndWallets gives its first wallet.
Bytes first_wallet_seed() {
  const std::uint8_t index[4] = {0, 0, 0, 0};
  const bytes32 hash = std_hash(ByteSpan(index, 4));
  return Bytes(hash.begin(), hash.end());
}

struct FollowWorld {
  FollowWorld() {
    const std::string node_id =
        dynamic_cast<MorvServer&>(send.world.simulator_scope(0).service().server()).node_id().to_string();
    WalletNodeScopeOptions options;
    options.self_hostname = trusted_tools->config()["self_hostname"].as<std::string>();
    options.key_seed = first_wallet_seed();
    options.adjust_section = [node_id](YAML::Node& section) {
      YAML::Node trusted(YAML::NodeType::Map);
      trusted[node_id] = "Does_not_matter";
      section["trusted_peers"] = trusted;
    };
    trusted_scope = std::make_unique<WalletNodeScope>(send.io, *trusted_tools, trusted_tools->constants(),
                                                      std::move(options));
  }

  boost::asio::io_context& io() { return send.io; }
  WalletNodeScope& untrusted() { return send.a(); }
  WalletNodeScope& trusted() { return *trusted_scope; }
  FullNode& node() { return send.world.simulator_scope(0).node(); }
  std::uint32_t peak() { return node().blockchain().get_peak_height()->value(); }

  CoinRows wallet_rows(WalletNodeScope& w) {
    const GetCoinRecordsResult result =
        run_task(io(), w.node().wallet_state_manager().coin_store->get_coin_records(GetCoinRecords{}));
    CoinRows rows;
    for (const WalletCoinRecord& r : result.records)
      rows.emplace_back(r.name(), r.confirmed_block_height.value(), r.spent_block_height.value());
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // What the node holds for the puzzle hashes either wallet derived.
  CoinRows chain_rows() {
    std::unordered_set<bytes32> phs;
    for (WalletNodeScope* w : {&trusted(), &untrusted()}) {
      const auto derived = run_task(io(), w->node().wallet_state_manager().puzzle_store->get_all_puzzle_hashes());
      phs.insert(derived.begin(), derived.end());
    }
    const std::vector<CoinRecord> records = run_task(
        io(), node().coin_store().get_coin_records_by_puzzle_hashes(true, std::vector<bytes32>(phs.begin(), phs.end())));
    CoinRows rows;
    for (const CoinRecord& r : records)
      rows.emplace_back(r.name(), r.confirmed_block_index.value(), r.spent_block_index.value());
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::uint64_t confirmed(WalletNodeScope& w) {
    return static_cast<std::uint64_t>(send.balance(w).confirmed_wallet_balance.value());
  }
  // The balance is read from a cache refreshed outside sync mode: wait.
  bool confirmed_reaches(WalletNodeScope& w, std::uint64_t amount) {
    return wait_for(io(), [&] { return confirmed(w) == amount; });
  }
  // Both wallets hold what the chain holds; false after the timeout.
  bool both_follow_the_chain() {
    return wait_for(io(), [&] {
      const CoinRows chain = chain_rows();
      return wallet_rows(trusted()) == chain && wallet_rows(untrusted()) == chain;
    });
  }
  std::string describe() {
    std::string out = "chain " + std::to_string(chain_rows().size()) + " coins at peak " + std::to_string(peak());
    for (WalletNodeScope* w : {&trusted(), &untrusted()}) {
      out += w == &trusted() ? "; trusted " : "; untrusted ";
      out += std::to_string(wallet_rows(*w).size()) + " coins, synced to " +
             std::to_string(w->node().wallet_sync().finished_sync_up_to()) + " sync mode " +
             std::to_string(w->node().wallet_state_manager().sync_mode()) + " wallets " +
             std::to_string(w->node().wallet_state_manager().wallets.size());
    }
    return out;
  }

  SendWorld send{false, 1};
  TestBlockTools trusted_tools;
  std::unique_ptr<WalletNodeScope> trusted_scope;
};

TEST(WalletFollow, TrustedAndUntrustedHoldWhatTheChainHoldsThroughASpendAndReorganisations) {
  FollowWorld w;
  ASSERT_TRUE(w.send.connect(w.untrusted()));
  ASSERT_TRUE(w.send.connect(w.trusted()));
  for (const auto& link : w.trusted().server().get_connections(NodeType::FULL_NODE))
    EXPECT_TRUE(w.trusted().node().is_trusted(link));
  for (const auto& link : w.untrusted().server().get_connections(NodeType::FULL_NODE))
    EXPECT_FALSE(w.untrusted().node().is_trusted(link));

  // Blocks paying nobody first, so that the reorganisation below the
  // funding keeps a chain.
  w.send.farm(bytes32(), 1);
  const std::uint32_t before_funding = w.peak();

  const bytes32 ph = w.send.new_puzzle_hash(w.trusted());
  w.send.farm(ph, 3);
  const std::uint64_t funds = w.send.on_chain(ph);
  ASSERT_GT(funds, kSent + kFee);
  ASSERT_TRUE(w.both_follow_the_chain()) << w.describe();
  EXPECT_TRUE(w.confirmed_reaches(w.trusted(), funds)) << w.describe();
  EXPECT_TRUE(w.confirmed_reaches(w.untrusted(), funds)) << w.describe();

  // A real spend by the trusted wallet, to an address of nobody here: the
  // untrusted wallet must be shown the removal, and both record the spend
  // at the node's height.
  const bytes32 elsewhere = std_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>("elsewhere"), 9));
  w.send.send(w.trusted(), elsewhere);
  ASSERT_TRUE(w.both_follow_the_chain()) << w.describe();
  const CoinRows spent_view = w.wallet_rows(w.untrusted());
  std::uint32_t spent_at = 0;
  for (const auto& [id, created, spent] : spent_view) spent_at = std::max(spent_at, spent);
  ASSERT_GT(spent_at, 0u) << w.describe();
  const std::uint64_t after_spend = funds - kSent - kFee;
  EXPECT_TRUE(w.confirmed_reaches(w.trusted(), after_spend)) << w.describe();
  EXPECT_TRUE(w.confirmed_reaches(w.untrusted(), after_spend)) << w.describe();

  // A heavier branch forking just below the spend: the spent coin is
  // unspent again and the change coin gone.
  run_task(w.io(), w.send.sim().reorg_from_index_to_new_index(
                       ReorgProtocol{uint32(spent_at - 1), uint32(w.peak() + 3), bytes32(), {}}));
  ASSERT_TRUE(w.both_follow_the_chain()) << w.describe();
  // Reporting the change coin gone is no lie: the untrusted wallet keeps
  // its link.
  EXPECT_EQ(w.untrusted().server().get_connections(NodeType::FULL_NODE).size(), 1u);
  for (const auto& [id, created, spent] : w.wallet_rows(w.untrusted())) EXPECT_LT(spent, spent_at);
  EXPECT_TRUE(w.confirmed_reaches(w.trusted(), funds)) << w.describe();
  EXPECT_TRUE(w.confirmed_reaches(w.untrusted(), funds)) << w.describe();

  // A heavier branch forking below the funding: no coin is left.
  run_task(w.io(), w.send.sim().reorg_from_index_to_new_index(
                       ReorgProtocol{uint32(before_funding), uint32(w.peak() + 3), bytes32(), {}}));
  ASSERT_TRUE(w.both_follow_the_chain()) << w.describe();
  EXPECT_TRUE(w.wallet_rows(w.untrusted()).empty()) << w.describe();
  EXPECT_TRUE(w.confirmed_reaches(w.trusted(), 0u)) << w.describe();
  EXPECT_TRUE(w.confirmed_reaches(w.untrusted(), 0u)) << w.describe();
  EXPECT_GE(w.untrusted().node().wallet_sync().finished_sync_up_to(), before_funding);
}

}  // namespace
}  // namespace morv::wallet
