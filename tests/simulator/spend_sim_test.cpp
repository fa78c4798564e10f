// The spend simulator on the main network's rules: pre-farm rewards,
// spends pushed and farmed, heights and time passed, rewinds, reopening a
// file, the client's lookups and the cost logger.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/consensus/block_rewards.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/mempool_manager.hpp"
#include "morv/simulator/spend_sim.hpp"
#include "morv/simulator/wallet_tool.hpp"
#include "morv/util/exceptions.hpp"
#include "support/service_scopes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"

namespace morv::simulator {
namespace {

using testing::run_task;

// Drives SpendSim through SimClient: blocks are farmed on request, spends signed by a wallet are
// pushed to the mempool, and the coin records, block records and mempool contents that result are
// compared with expected values. The fixture holds the loop, simulator, client and wallet, and
// farm_to_wallet supplies the two coins that most spend tests start from. Order matters, since a
// coin must be farmed before it is spent, and passed heights or time reach the mempool only with
// the next block. The closing tests run without the fixture and cover saving through
// sim_and_client and the cost logger.
std::unordered_set<Coin> coins_of(const std::vector<CoinRecord>& records) {
  std::unordered_set<Coin> out;
  for (const CoinRecord& r : records) out.insert(r.coin);
  return out;
}

// Turns a list into a set so that comparisons ignore the order of the coins.
std::unordered_set<Coin> as_set(const std::vector<Coin>& coins) { return {coins.begin(), coins.end()}; }

// Builds a dictionary with one condition whose argument is the integer in CLVM form, a minimal
// signed big-endian atom: 11 becomes 0b and 500 becomes 01 f4. The bytes are copied out while the
// named program that the span views is still alive.
ConditionsDict one_condition(ConditionOpcode op, std::int64_t value) {
  const Program atom = Program::integer(value);
  const ByteSpan bytes = atom.as_atom();
  return ConditionsDict{{op, {ConditionWithArgs{op, {Bytes(bytes.begin(), bytes.end())}}}}};
}

// A simulator on its own loop, with a wallet whose puzzle hashes `ph` and
// `other_ph` receive rewards; closed at the end.
class SpendSimTest : public ::testing::Test {
 protected:
  void SetUp() override { open(std::nullopt); }
  void TearDown() override {
    // The pointer is null if opening failed in SetUp. Closing is a coroutine, so it has to run on
    // the loop before the members are destroyed.
    if (sim) run(sim->close());
  }
  // Replaces the simulator without closing the one before, so a test that opens a second one
  // closes the first itself. The client is built on the simulator object and must be remade with
  // it.
  void open(std::optional<std::filesystem::path> path) {
    sim = run(SpendSim::create(std::move(path)));
    client = std::make_unique<SimClient>(*sim);
  }

  template <class T>
  T run(async::Task<T> task) {
    return run_task(io, std::move(task));
  }
  void run(async::Task<void> task) { run_task(io, std::move(task)); }

  // The pre-farm block, then a block paying `ph`: its two coinbase coins.
  std::pair<Coin, Coin> farm_to_wallet() {
    // This block pays the default target, not the wallet, so a second one is needed to get coins
    // that the wallet can sign for. On a fresh simulator those are at height 1.
    run(sim->farm_block());
    run(sim->farm_block(ph));
    return rewards_at(sim->get_height().value());
  }
  // The reward coins of the block at `height` (pool coin first).
  std::pair<Coin, Coin> rewards_at(std::uint32_t height) {
    const SimBlockRecord r = run(client->get_block_record_by_height(height));
    return {r.reward_claims_incorporated.at(0), r.reward_claims_incorporated.at(1)};
  }
  SpendBundle pay(const Coin& coin, std::uint64_t amount, std::uint64_t fee, ConditionsDict conditions = {}) {
    return wallet.generate_signed_transaction(amount, other_ph, coin, std::move(conditions), fee);
  }
  SimClient::PushResult push(const SpendBundle& bundle) { return run(client->push_tx(bundle)); }
  // Spent coins are found as well, with their spent height set; the result is empty only for a
  // coin that the store does not hold.
  std::optional<CoinRecord> record_of(const Coin& coin) { return run(client->get_coin_record_by_name(coin.name())); }
  std::vector<bytes32> mempool_ids() { return run(client->get_all_mempool_tx_ids()); }

  // Members are destroyed in reverse order, so the loop comes first in order to outlive the
  // simulator and the client that run on it.
  boost::asio::io_context io{1};
  std::unique_ptr<SpendSim> sim;
  std::unique_ptr<SimClient> client;
  WalletTool wallet = testing::make_wallet_tool(default_constants());
  // Initialisers run in declaration order, so the wallet must stay above the two hashes taken from
  // it.
  bytes32 ph = wallet.get_new_puzzlehash();
  bytes32 other_ph = wallet.get_new_puzzlehash();
};

TEST_F(SpendSimTest, EachBlockPaysItsRewardsAtItsOwnHeight) {
  const auto prefarm = run(sim->farm_block());
  // farm_block returns what the farmed transactions added and removed. The block's two reward
  // coins are left out, so both lists are empty although two coins were made.
  EXPECT_TRUE(prefarm.first.empty() && prefarm.second.empty());
  EXPECT_EQ(sim->get_height(), 0u);
  run(sim->farm_block(ph));
  EXPECT_EQ(sim->get_height(), 1u);

  const bytes32 zeros = default_reward_puzzle_hash();
  // The default target is the character '0' thirty-two times, not thirty-two zero bytes.
  EXPECT_EQ(std::string(zeros.begin(), zeros.end()), std::string(32, '0'));
  const SimBlockRecord genesis = run(client->get_block_record_by_height(0));
  const Bytes height0{0, 0, 0, 0};
  // Block headers are simulated: the hash of block 0 is that of its height as four bytes. Having
  // no parent, it uses the hash of its own header hash as the previous one.
  EXPECT_EQ(genesis.header_hash, std_hash(ByteSpan(height0)));
  EXPECT_EQ(genesis.prev_transaction_block_hash, std_hash(ByteSpan(genesis.header_hash)));
  EXPECT_EQ(genesis.prev_transaction_block_height, 0u);
  EXPECT_EQ(run(client->get_block_record_by_height(1)).prev_transaction_block_height, 0u);
  EXPECT_TRUE(genesis.is_transaction_block);

  const bytes32& challenge = default_constants().GENESIS_CHALLENGE;
  const std::tuple<std::uint32_t, bytes32> cases[] = {{0, zeros}, {1, ph}};
  for (const auto& [height, target] : cases) {
    SCOPED_TRACE(height);
    const auto [pool, farmer] = rewards_at(height);
    // Whole coins are compared, so the parent id derived from the height and the challenge is
    // checked along with target and amount.
    EXPECT_EQ(pool, create_pool_coin(height, target, calculate_pool_reward(height), challenge));
    EXPECT_EQ(farmer, create_farmer_coin(height, target, calculate_base_farmer_reward(height), challenge));
    const SimBlockRecord record = run(client->get_block_record_by_height(height));
    const auto [added, removed] = run(client->get_additions_and_removals(record.header_hash));
    EXPECT_EQ(coins_of(added), (std::unordered_set<Coin>{pool, farmer}));
    EXPECT_TRUE(removed.empty());
    for (const CoinRecord& r : added) {
      EXPECT_EQ(r.confirmed_block_index, height);
      EXPECT_TRUE(r.coinbase);
      // The clock starts at 1 and farming does not move it, so both blocks carry the same second.
      EXPECT_EQ(r.timestamp, 1u);
    }
    EXPECT_FALSE(run(client->get_block(record.header_hash)).transactions_generator);
  }
  EXPECT_EQ(run(client->get_coin_records_by_puzzle_hash(zeros)).size(), 2u);
  EXPECT_TRUE(run(sim->all_non_reward_coins()).empty());
  EXPECT_THROW(run(client->get_block_record_by_height(2)), ValueError);
  // A puzzle hash serves here as a header hash that belongs to no block; the lookup throws instead
  // of returning an empty record.
  EXPECT_THROW(run(client->get_block_record(ph)), ValueError);
}

TEST_F(SpendSimTest, PushedSpendIsFarmedIntoTheNextBlock) {
  const auto [pool, farmer] = farm_to_wallet();
  const SpendBundle bundle = pay(farmer, 1000, 500);
  const auto pushed = push(bundle);
  EXPECT_EQ(pushed.status, MempoolInclusionStatus::SUCCESS);
  EXPECT_FALSE(pushed.error);
  EXPECT_EQ(mempool_ids(), std::vector<bytes32>{bundle.name()});
  const auto items = run(client->get_all_mempool_items());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.begin()->second.spend_bundle, bundle);
  const std::optional<Json> item = run(client->get_mempool_item_by_tx_id(bundle.name()));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("fee").as_int<uint64>(), 500u);
  // A coin's name is not a transaction id, so this lookup finds nothing, and it reports that with
  // an empty result instead of an exception.
  EXPECT_FALSE(run(client->get_mempool_item_by_tx_id(pool.name())));

  const auto [additions, removals] = run(sim->farm_block(ph));
  EXPECT_EQ(sim->get_height(), 2u);
  EXPECT_EQ(removals, std::vector<Coin>{farmer});
  EXPECT_EQ(as_set(additions), as_set(bundle.additions()));
  EXPECT_TRUE(mempool_ids().empty());

  // The additions are coins of height 2, the removal is spent there.
  for (const Coin& c : additions) {
    const auto r = record_of(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->confirmed_block_index, 2u);
    EXPECT_FALSE(r->spent());
    EXPECT_FALSE(r->coinbase);
  }
  EXPECT_EQ(record_of(farmer)->spent_block_index, 2u);
  // The reward coins of all three blocks must be missing here, which leaves just the outputs of
  // the spend.
  EXPECT_EQ(as_set(run(sim->all_non_reward_coins())), as_set(additions));
  // Spent coins are hidden by default, and the farmer coin was spent in block 2. The final true in
  // the next call includes them.
  EXPECT_TRUE(run(client->get_coin_records_by_names({farmer.name()})).empty());
  EXPECT_EQ(run(client->get_coin_records_by_names({farmer.name()}, std::nullopt, std::nullopt, true)).size(), 1u);
  EXPECT_EQ(run(client->get_coin_records_by_parent_ids({farmer.name()})).size(), additions.size());
  // The children were confirmed at height 2, so a search that starts at 3 finds none.
  EXPECT_TRUE(run(client->get_coin_records_by_parent_ids({farmer.name()}, 3)).empty());

  const SimBlockRecord block2 = run(client->get_block_record_by_height(2));
  const SimFullBlock full = run(client->get_block(block2.header_hash));
  ASSERT_TRUE(full.transactions_generator);
  EXPECT_EQ(*full.transactions_generator, simple_solution_generator(bundle.coin_spends));
  const auto [added, removed] = run(client->get_additions_and_removals(block2.header_hash));
  // Unlike the list from farm_block, the lookup by header hash includes the pool and farmer coins,
  // hence the 2 extra.
  EXPECT_EQ(added.size(), additions.size() + 2);
  EXPECT_EQ(coins_of(removed), std::unordered_set<Coin>{farmer});

  const CoinSpend spend = run(client->get_puzzle_and_solution(farmer.name(), 2));
  EXPECT_EQ(spend, bundle.coin_spends.at(0));
  EXPECT_THROW(run(client->get_puzzle_and_solution(farmer.name(), 1)), ValueError);  // no generator
  EXPECT_THROW(run(client->get_puzzle_and_solution(pool.name(), 2)), ValueError);    // not spent there

  // The farmer coin of block 2 carries the bundle's fee.
  EXPECT_EQ(rewards_at(2).second.amount, calculate_base_farmer_reward(2).value() + 500);
}

TEST_F(SpendSimTest, FarmerCoinCarriesOnlyTheFeesOfTheBundleTaken) {
  const auto [pool, farmer] = farm_to_wallet();
  // The two fees differ so that a mix-up shows in the amount: block 2 must add 300 to the base
  // reward, where counting the whole mempool would add 7300.
  const SpendBundle taken = pay(farmer, 1000, 300);
  const SpendBundle left = pay(pool, 1000, 7000);
  ASSERT_EQ(push(taken).status, MempoolInclusionStatus::SUCCESS);
  ASSERT_EQ(push(left).status, MempoolInclusionStatus::SUCCESS);

  const bytes32 left_id = left.name();
  // The filter receives a transaction id and returns true to take it. The refused bundle stays in
  // the mempool, and the unfiltered farm_block below picks it up.
  const auto changes = run(sim->farm_block(ph, [left_id](const bytes32& id) { return id != left_id; }));
  EXPECT_EQ(changes.second, std::vector<Coin>{farmer});
  EXPECT_EQ(rewards_at(2).second.amount, calculate_base_farmer_reward(2).value() + 300);
  EXPECT_EQ(mempool_ids(), std::vector<bytes32>{left_id});

  run(sim->farm_block(ph));
  EXPECT_EQ(rewards_at(3).second.amount, calculate_base_farmer_reward(3).value() + 7000);
  EXPECT_EQ(record_of(pool)->spent_block_index, 3u);
}

TEST_F(SpendSimTest, PushRefusals) {
  // Before any block the mempool has no peak.
  const auto early = push(pay(Coin{ph, ph, 10}, 1, 0));
  EXPECT_EQ(early.status, MempoolInclusionStatus::FAILED);
  // The coin is made up as well, yet the error is about the mempool, so the missing peak is found
  // before the coin is looked up.
  EXPECT_EQ(early.error, Err::MEMPOOL_NOT_INITIALIZED);

  const auto [pool, farmer] = farm_to_wallet();
  SpendBundle unsigned_bundle = pay(farmer, 1, 0);
  // Only the signature is replaced and the spend stays as it was, so the signature check is the
  // one that must refuse it.
  unsigned_bundle.aggregated_signature = bls::G2Element();
  // The second case is properly signed but spends a coin that no block created, which separates
  // the coin lookup from the signature check.
  const std::tuple<const char*, SpendBundle, Err> cases[] = {
      {"bad signature", unsigned_bundle, Err::BAD_AGGREGATE_SIGNATURE},
      {"unknown coin", pay(Coin{pool.name(), ph, 10}, 1, 0), Err::UNKNOWN_UNSPENT},
  };
  for (const auto& [what, bundle, code] : cases) {
    SCOPED_TRACE(what);
    const auto result = push(bundle);
    EXPECT_EQ(result.status, MempoolInclusionStatus::FAILED);
    EXPECT_EQ(result.error, code);
  }
  EXPECT_TRUE(mempool_ids().empty());
}

TEST_F(SpendSimTest, PassedBlocksAndTimeReachTheMempoolAtTheNextBlock) {
  const auto [pool, farmer] = farm_to_wallet();
  // Locked until height 11 and second 500.
  const SpendBundle by_height = pay(farmer, 1, 0, one_condition(ConditionOpcode::ASSERT_HEIGHT_ABSOLUTE, 11));
  const SpendBundle by_time = pay(pool, 1, 0, one_condition(ConditionOpcode::ASSERT_SECONDS_ABSOLUTE, 500));
  // The two locks are handled differently: a bundle locked by height is kept and retried, while
  // one locked by time is refused and has to be pushed again.
  EXPECT_EQ(push(by_height).status, MempoolInclusionStatus::PENDING);
  EXPECT_EQ(push(by_time).error, Err::ASSERT_SECONDS_ABSOLUTE_FAILED);

  // Moves the height from 1 to 11 without making blocks, so heights 2 to 11 never get a record.
  sim->pass_blocks(10);
  sim->pass_time(600);
  EXPECT_EQ(sim->get_height(), 11u);
  EXPECT_EQ(push(by_time).error, Err::ASSERT_SECONDS_ABSOLUTE_FAILED);  // not before the next block
  const auto none = run(sim->farm_block(ph));
  // Block 12 is empty because the height-locked bundle was still set aside when the block was
  // built; it enters the mempool only when 12 becomes the peak.
  EXPECT_TRUE(none.second.empty());
  EXPECT_EQ(sim->get_height(), 12u);
  EXPECT_EQ(mempool_ids(), std::vector<bytes32>{by_height.name()});  // released by the new peak
  EXPECT_EQ(push(by_time).status, MempoolInclusionStatus::SUCCESS);

  const auto changes = run(sim->farm_block(ph));
  EXPECT_EQ(as_set(changes.second), (std::unordered_set<Coin>{pool, farmer}));
  EXPECT_EQ(record_of(farmer)->spent_block_index, 13u);

  std::vector<std::uint32_t> heights;
  for (const SimBlockRecord& r : run(client->get_block_records(0, 100))) heights.push_back(r.height.value());
  EXPECT_EQ(heights, (std::vector<std::uint32_t>{0, 1, 12, 13}));
  // The end of the range is exclusive: 1 to 13 yields blocks 1 and 12 but not 13, and 2 to 13
  // yields block 12 alone.
  EXPECT_EQ(run(client->get_block_records(1, 13)).size(), 2u);
  EXPECT_EQ(run(client->get_all_block(2, 13)).size(), 1u);
  // Height 5 was passed over, not farmed, so it has no record even though the chain is higher.
  EXPECT_THROW(run(client->get_block_record_by_height(5)), ValueError);
  // The clock started at 1 and was moved by 600 before this block was farmed.
  EXPECT_EQ(run(client->get_block_record_by_height(12)).timestamp, 601u);
  EXPECT_EQ(rewards_at(12).first, create_pool_coin(12, ph, calculate_pool_reward(12),
                                                   default_constants().GENESIS_CHALLENGE));
}

TEST_F(SpendSimTest, RewindBelowASpendUndoesItAndEmptiesTheMempool) {
  const auto [pool, farmer] = farm_to_wallet();
  const std::uint64_t time1 = sim->timestamp().value();
  const SpendBundle spend = pay(farmer, 1000, 0);
  ASSERT_EQ(push(spend).status, MempoolInclusionStatus::SUCCESS);
  // Block 2 is farmed at second 31, so the rewind has to bring back the clock as well as the
  // height.
  sim->pass_time(30);
  const auto [additions, removals] = run(sim->farm_block(ph));
  // This spend of the pool coin is still unfarmed at the rewind. The coin exists at height 1, yet
  // the bundle is dropped, since the whole mempool is emptied.
  const SpendBundle waiting = pay(pool, 1000, 0);
  ASSERT_EQ(push(waiting).status, MempoolInclusionStatus::SUCCESS);

  run(sim->rewind(1));
  EXPECT_EQ(sim->get_height(), 1u);
  EXPECT_EQ(sim->timestamp(), time1);
  EXPECT_EQ(sim->block_records().size(), 2u);
  EXPECT_EQ(sim->blocks().size(), 2u);
  // A spent height of 0 stands for an unspent coin.
  EXPECT_EQ(record_of(farmer)->spent_block_index, 0u);
  // Coins created above the target height are removed from the store, not just marked.
  for (const Coin& c : additions) EXPECT_FALSE(record_of(c));
  EXPECT_TRUE(mempool_ids().empty());
  EXPECT_THROW(run(client->get_block_record_by_height(2)), ValueError);

  // The chain goes on from the rewound height, spending the coin again.
  ASSERT_EQ(push(spend).status, MempoolInclusionStatus::SUCCESS);
  EXPECT_EQ(run(sim->farm_block(ph)).second, std::vector<Coin>{farmer});
  EXPECT_EQ(sim->get_height(), 2u);
  EXPECT_TRUE(mempool_ids().empty());
  run(sim->farm_block(ph));
  EXPECT_EQ(record_of(farmer)->spent_block_index, 2u);
  EXPECT_EQ(sim->get_height(), 3u);

  // Below every block: the next block is a first block again.
  run(sim->rewind(0));
  // The target height itself is kept, so block 0 remains, while the farmer coin, paid at height 1,
  // is gone.
  EXPECT_EQ(sim->block_records().size(), 1u);
  EXPECT_FALSE(record_of(farmer));
}

TEST_F(SpendSimTest, ReopenedFileContinuesWithAnEmptyMempool) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "sim #1?.db";  // URI characters in the name
  // Closes the simulator from SetUp, because open replaces it without doing so.
  run(sim->close());
  open(file);
  const auto [pool, farmer] = farm_to_wallet();
  ASSERT_EQ(push(pay(farmer, 1000, 0)).status, MempoolInclusionStatus::SUCCESS);
  run(sim->farm_block(ph));
  // Time passes after the last block, so the saved clock (51) differs from that block's timestamp
  // (1). Reading 51 after the reopening shows that the clock itself is stored.
  sim->pass_time(50);
  ASSERT_EQ(push(pay(pool, 1000, 0)).status, MempoolInclusionStatus::SUCCESS);
  // Copies are taken because the second open destroys the simulator they are compared with.
  const std::vector<SimBlockRecord> records = sim->block_records();
  const std::vector<SimFullBlock> blocks = sim->blocks();
  const auto coins = run(client->get_coin_records_by_puzzle_hashes({ph, other_ph}));
  run(sim->close());
  ASSERT_TRUE(std::filesystem::exists(file));

  open(file);
  EXPECT_EQ(sim->get_height(), 2u);
  EXPECT_EQ(sim->timestamp(), 51u);
  EXPECT_EQ(sim->block_records(), records);
  EXPECT_EQ(sim->blocks(), blocks);
  // Only the coins are compared here; that the spent state was saved too is checked through the
  // farmer coin's record.
  EXPECT_EQ(coins_of(run(client->get_coin_records_by_puzzle_hashes({ph, other_ph}))), coins_of(coins));
  EXPECT_EQ(record_of(farmer)->spent_block_index, 2u);
  EXPECT_TRUE(mempool_ids().empty());
  // The mempool has its peak again: the pool coin can be spent at height 3.
  ASSERT_EQ(push(pay(pool, 1000, 0)).status, MempoolInclusionStatus::SUCCESS);
  run(sim->farm_block(ph));
  EXPECT_EQ(record_of(pool)->spent_block_index, 3u);
}

// sim_and_client saves a file-backed simulator however its body ends.
async::Task<void> farm_then(SpendSim& sim, bool fail, bool* waiting) {
  // Gives the file a block written by the body itself, so that the count afterwards shows whether
  // its work was saved.
  co_await sim.farm_block();
  if (fail) throw std::runtime_error("body failed");
  *waiting = true;
  // Never runs its full minute: the test cancels the task while it is suspended here.
  co_await async::sleep(std::chrono::seconds(60));
}

// Counts the blocks by opening the file in a new simulator, so the result reflects what was saved
// and not what was in memory. It closes that simulator before returning.
std::size_t saved_blocks(boost::asio::io_context& io, const std::filesystem::path& file) {
  auto sim = run_task(io, SpendSim::create(file));
  const std::size_t n = sim->block_records().size();
  run_task(io, sim->close());
  return n;
}

TEST(SimAndClient, ClosesWhenTheBodyFailsOrIsCancelled) {
  boost::asio::io_context io{1};
  testing::TempDir dir;
  const std::filesystem::path failed = dir.path() / "failed.db";
  SimAndClientOptions options{.db_path = failed};
  bool waiting = false;
  // The lambda is no coroutine itself. It passes a pointer on to farm_then, so the running task
  // does not depend on the lambda's captures.
  auto failing = [&waiting](SpendSim& sim, SimClient&) { return farm_then(sim, true, &waiting); };
  EXPECT_THROW(run_task(io, sim_and_client(options, failing)), std::runtime_error);
  EXPECT_EQ(saved_blocks(io, failed), 2u);  // the pre-farm block and the body's

  const std::filesystem::path cancelled = dir.path() / "cancelled.db";
  options.db_path = cancelled;
  auto sleeping = [&waiting](SpendSim& sim, SimClient&) { return farm_then(sim, false, &waiting); };
  async::TaskHandle handle = async::spawn_logged(io.get_executor(), "sim", sim_and_client(options, sleeping));
  // An io_context that has stopped returns from run_one at once until it is restarted, and the
  // loop below would then spin without starting the task.
  io.restart();
  while (!waiting) io.run_one();
  // The flag is set after the block is farmed, so the cancellation meets the body in its sleep
  // with something to save.
  handle.cancel();
  // Cancelling only asks the task to end; the loop must run on until it has closed its simulator,
  // or the file could not be counted reliably.
  run_task(io, handle.wait());
  EXPECT_TRUE(handle.cancelled());
  EXPECT_EQ(saved_blocks(io, cancelled), 2u);

  options.db_path = std::nullopt;
  // Without the pre-farm step the body starts on an empty chain, where the two runs above began
  // with one block.
  options.pass_prefarm = false;
  auto no_blocks = [](SpendSim& sim, SimClient&) -> async::Task<void> {
    EXPECT_TRUE(sim.block_records().empty());
    co_return;
  };
  run_task(io, sim_and_client(options, no_blocks));
}

TEST(CostLogger, CostsWithAndWithoutPuzzleReveals) {
  CostLogger logger;
  EXPECT_EQ(logger.log_cost_statistics(), "{\n    \"standard cost\": {},\n    \"no puzzle reveals\": {}\n}");

  WalletTool wallet = testing::make_wallet_tool(default_constants());
  const bytes32 ph = wallet.get_new_puzzlehash();
  // No chain holds this coin. The cost comes from running the puzzle with its solution, so none is
  // needed.
  const Coin coin{ph, ph, 1000};
  const SpendBundle bundle = wallet.generate_signed_transaction(10, wallet.get_new_puzzlehash(), coin);
  // The bundle comes back unchanged, so a call can be wrapped around an expression that goes on to
  // use it.
  EXPECT_EQ(logger.add_cost("standard spend", bundle), bundle);

  const ConsensusConstants& main = default_constants();
  // Computes the expected cost independently by running the same generator, with a limit high
  // enough not to cut it short.
  const NPCResult npc = get_name_puzzle_conditions(simple_solution_generator(bundle.coin_spends), INFINITE_COST,
                                                   true, main.SOFT_FORK2_HEIGHT, main);
  const std::uint64_t cost = npc.cost.value();
  // The bundle has one spend, so the second figure leaves out one reveal: its size in bytes times
  // the cost per byte.
  const std::uint64_t reveal = bundle.coin_spends[0].puzzle_reveal.bytes().size() *
                               static_cast<std::uint64_t>(main.COST_PER_BYTE.value());
  const Json stats = Json::parse(logger.log_cost_statistics());
  EXPECT_EQ(stats.at("standard cost").at("standard spend").as_int<uint64>(), cost);
  EXPECT_EQ(stats.at("no puzzle reveals").at("standard spend").as_int<uint64>(), cost - reveal);

  SpendBundle failing = bundle;
  // With this solution the puzzle fails to run, and the logger must throw instead of recording a
  // cost.
  failing.coin_spends[0].solution = SerializedProgram::from_program(Program());
  EXPECT_THROW(logger.add_cost("broken", failing), ValueError);
}

}  // namespace
}  // namespace morv::simulator
