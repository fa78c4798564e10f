/*
 * Turns block generation into commands on a running full node: farm a block, farm on an incoming
 * transaction, revert the chain, reorganise it and list its coins. A farming call takes the
 * farming_ mutex and then, under the node's blockchain lock, reads the chain, has the block tools
 * extend it by one block and leaves that lock before handing the block to the node. Reorganisation
 * follows the same path with several blocks. Reverting goes around the block tools and rewrites
 * the stores and the in-memory chain directly. Wherever both locks are taken, farming_ comes
 * first.
 */
#include "morv/simulator/full_node_simulator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <stdexcept>

#include "morv/async/config_lock.hpp"
#include "morv/async/timeout.hpp"
#include "morv/consensus/async/pre_validate_blocks.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/full_node/block_store.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/util/config.hpp"
#include "morv/util/err.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"

namespace morv::simulator {
namespace {

using K = ProtocolMessageTypes;

// A missing section, a section that is not a map, and an absent or null key all count as false. A
// value that does not convert to bool throws from as<bool>.
bool section_flag(const YAML::Node& config, const char* key) {
  const YAML::Node section = config["simulator"];
  if (!section || !section.IsMap()) return false;
  const YAML::Node value = section[key];
  return value && !value.IsNull() && value.as<bool>();
}

// Copies the blocks by value, because the chain holds them as shared const objects while the block
// tools take a vector they own.
std::vector<FullBlock> copy_blocks(const std::vector<FullBlockPtr>& blocks) {
  std::vector<FullBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(*b);
  return out;
}

}  // namespace

const bytes32& default_reorg_seed() {
  static constexpr std::string_view kText = "morv simulator reorg seed 000001";
  // A bytes32 needs exactly 32 bytes, so a change in the text's length stops the build.
  static_assert(kText.size() == 32);
  static const bytes32 seed(ByteSpan(reinterpret_cast<const std::uint8_t*>(kText.data()), kText.size()));
  return seed;
}

// The flags are read from config_, not from the parameter, which has been moved from by then.
FullNodeSimulator::FullNodeSimulator(std::shared_ptr<FullNode> node, BlockTools& bt, YAML::Node config,
                                     std::filesystem::path root)
    : FullNodeAPI(node),
      bt_(bt),
      config_(std::move(config)),
      root_(std::move(root)),
      auto_farm_(section_flag(config_, "auto_farm")),
      use_current_time_(section_flag(config_, "use_current_time")) {
  // The callback captures a bare this, so it must not outlive the simulator; the destructor
  // replaces it with an empty one.
  node->set_simulator_transaction_callback([this](bytes32 spend_name) { return autofarm_transaction(spend_name); });
}

FullNodeSimulator::~FullNodeSimulator() { node().set_simulator_transaction_callback({}); }

// Copies the base class's table once, on first use, and adds the farming message to the copy, so
// the plain full node's table stays without it.
const ApiTable& FullNodeSimulator::table() {
  static const ApiTable table = [] {
    ApiTable t = FullNodeAPI::table();
    t.add<K::farm_new_block, &FullNodeSimulator::farm_new_block_message>();
    return t;
  }();
  return table;
}

FullNodeAPI::Reply FullNodeSimulator::farm_new_block_message(FarmNewBlockProtocol request) {
  co_await farm_new_block(request);
  co_return std::nullopt;
}

// The mutex is held until the block has been added, so concurrent requests farm one after the
// other, each on the chain the previous one left.
async::Task<FullBlock> FullNodeSimulator::farm_new_transaction_block(FarmNewBlockProtocol request,
                                                                     bool force_wait_for_timestamp) {
  auto guard = co_await farming_.lock();
  FullBlockPtr block = co_await farm_one(request.puzzle_hash, true, force_wait_for_timestamp);
  co_return *block;
}

async::Task<void> FullNodeSimulator::farm_new_block(FarmNewBlockProtocol request, bool force_wait_for_timestamp) {
  auto guard = co_await farming_.lock();
  co_await farm_one(request.puzzle_hash, false, force_wait_for_timestamp);
}

// Called by farm_one on an empty chain with the blockchain lock already held, so it validates and
// adds the block through the blockchain itself. Throws when either step fails.
async::Task<void> FullNodeSimulator::make_genesis() {
  Blockchain& chain = node().blockchain();
  BlockGenerationOptions options;
  options.farmer_reward_puzzle_hash = bt_.farmer_ph();
  auto blocks = bt_.get_consecutive_blocks(1, {}, options);
  auto genesis = std::make_shared<const FullBlock>(std::move(blocks.front()));
  PreValidationOptions pre;
  pre.validate_signatures = true;
  std::vector<FullBlockPtr> batch{genesis};
  std::map<uint32, NPCResult> npc_results;
  auto results = co_await chain.pre_validate_blocks_multiprocessing(std::move(batch), std::move(npc_results), pre);
  if (results.empty() || results.front().error) {
    const std::string why =
        results.empty() ? "no result" : std::string(err_name(static_cast<Err>(results.front().error->value())));
    throw std::runtime_error("The simulator's genesis block did not pass validation: " + why);
  }
  const AddBlockOutcome outcome = co_await chain.add_block(genesis, std::move(results.front()));
  // Anything but a new peak is an error, because farm_one dereferences the peak right after this
  // returns.
  if (outcome.result != AddBlockResult::NEW_PEAK) {
    throw std::runtime_error("The simulator's genesis block was not added: " +
                             std::string(outcome.error ? err_name(*outcome.error) : std::string_view("not a new peak")));
  }
}

// The caller must hold farming_. On an empty chain one call adds two blocks, the genesis block and
// the block of height 1, and returns the latter.
async::Task<FullBlockPtr> FullNodeSimulator::farm_one(bytes32 puzzle_hash, bool transaction_block,
                                                      bool force_wait_for_timestamp) {
  FullNode& n = node();
  FullBlockPtr block;
  {
    auto held = co_await n.blockchain_lock_high_priority().acquire();
    n.log().info("Farming new block!");
    Blockchain& chain = n.blockchain();
    if (!chain.get_peak()) co_await make_genesis();

    // The newest transaction block at or below the peak.
    const BlockRecord peak = *chain.get_peak();
    const BlockRecord* last_tb = &chain.block_record(peak.header_hash);
    while (!last_tb->is_transaction_block()) last_tb = &chain.block_record(last_tb->prev_hash);
    // Hash and timestamp are copied out of the record here, so nothing below depends on the
    // pointer into the chain's records across a suspension.
    const bytes32 last_tb_hash = last_tb->header_hash;
    const std::uint64_t last_tb_timestamp = last_tb->timestamp->value();

    bool current_time = use_current_time_;
    if (current_time) {
      const auto now = static_cast<std::uint64_t>(std::floor(n.clock().unix_now()));
      // Whole seconds are compared. With a last timestamp of 1000 and a clock at 1000.7, now is
      // 1000 and not later; a forced wait sleeps one second, so the clock reads at least 1001.
      // Without the wait the block is spaced by time_per_block instead of the clock.
      if (now <= last_tb_timestamp) {
        if (force_wait_for_timestamp) {
          co_await async::sleep(std::chrono::seconds(1));
        } else {
          current_time = false;
        }
      }
    }

    // Built against the last transaction block, not the peak, which may be a block without
    // transactions. An empty result leaves the new block without a spend bundle.
    auto bundle = n.mempool_manager().create_bundle_from_mempool(last_tb_hash);

    BlockGenerationOptions options;
    if (bundle) options.transaction_data = std::move(bundle->first);
    options.farmer_reward_puzzle_hash = puzzle_hash;
    // Both rewards go to the requested puzzle hash. Setting the pool target also rules out proofs
    // from pool-contract plots.
    options.pool_reward_puzzle_hash = puzzle_hash;
    options.time_per_block = time_per_block;
    options.current_time = current_time;
    if (transaction_block) {
      options.guarantee_transaction_block = true;
      if (const auto& previous = n.full_node_store().previous_generator) options.previous_generator = *previous;
    }
    std::vector<FullBlock> chain_blocks = copy_blocks(co_await get_all_full_blocks());
    // One block is requested, so the last element is the new one and everything before it is the
    // chain passed in.
    auto blocks = bt_.get_consecutive_blocks(1, std::move(chain_blocks), options);
    block = std::make_shared<const FullBlock>(std::move(blocks.back()));
  }
  FullNode::Connection no_peer;
  co_await n.add_block(block, no_peer, false);
  co_return block;
}

// The node's transaction callback lands here. The flag is tested before the mutex is taken, so
// with autofarming off a transaction costs only a log line.
async::Task<void> FullNodeSimulator::autofarm_transaction(bytes32 spend_name) {
  node().log().info("Autofarm triggered by tx-id: {}", spend_name.to_string());
  if (!auto_farm_) co_return;
  auto guard = co_await farming_.lock();
  co_await farm_one(bt_.farmer_ph(), true, true);
}

async::Task<bool> FullNodeSimulator::update_autofarm_config(bool enable) {
  if (enable == auto_farm_) co_return auto_farm_;
  auto_farm_ = enable;
  {
    const std::filesystem::path file(kConfigFileName);
    LockedConfig locked = co_await async::lock_and_load_config_async(root_, file);
    // The setting is saved only where the file already has a simulator section; otherwise it holds
    // just for this object.
    if (locked.config["simulator"] && locked.config["simulator"].IsMap()) {
      locked.config["simulator"]["auto_farm"] = enable;
      save_config(root_, file, locked.config);
    }
    config_ = YAML::Clone(locked.config);
  }
  // Transactions that arrived while autofarming was off triggered nothing, so one block is farmed
  // now if the mempool holds any cost.
  if (enable && node().mempool_manager().mempool().total_mempool_cost().value() > 0) {
    auto guard = co_await farming_.lock();
    co_await farm_one(bt_.farmer_ph(), true, false);
  }
  co_return enable;
}

// Follows previous-block hashes down from the peak to height 0, then reverses, so that an
// element's index equals its height. The reorganisation relies on this. Empty when there is no
// peak.
async::Task<std::vector<FullBlockPtr>> FullNodeSimulator::get_all_full_blocks() {
  std::vector<FullBlockPtr> out;
  FullBlockPtr block = co_await node().blockchain().get_full_peak();
  while (block) {
    out.push_back(block);
    if (block->height().value() == 0) break;
    block = co_await node().block_store().get_full_block(block->prev_header_hash());
  }
  std::reverse(out.begin(), out.end());
  co_return out;
}

async::Task<std::vector<CoinRecord>> FullNodeSimulator::get_all_coins(GetAllCoinsProtocol request) {
  co_return co_await node().coin_store().get_all_coins(request.include_spent_coins);
}

// Counts unspent coins only: two coins of 5 and 7 under one puzzle hash give the pair 12 and 2.
async::Task<std::map<bytes32, std::pair<uint128, std::uint64_t>>> FullNodeSimulator::get_all_puzzle_hashes() {
  std::map<bytes32, std::pair<u128, std::uint64_t>> sums;
  for (const CoinRecord& r : co_await node().coin_store().get_all_coins(false)) {
    auto& [amount, count] = sums[r.coin.puzzle_hash];
    amount += r.coin.amount.value();
    ++count;
  }
  std::map<bytes32, std::pair<uint128, std::uint64_t>> out;
  for (const auto& [ph, sum] : sums) out.emplace(ph, std::pair{uint128(sum.first), sum.second});
  co_return out;
}

async::Task<void> FullNodeSimulator::revert_block_height(uint32 new_height) {
  auto guard = co_await farming_.lock();
  FullNode& n = node();
  auto held = co_await n.blockchain_lock_high_priority().acquire();
  Blockchain& chain = n.blockchain();
  const std::optional<BlockRecord> peak = chain.get_peak();
  if (!peak) throw ValueError("We can't revert without any blocks.");
  const std::int64_t height = new_height.value();
  // Signed 64-bit arithmetic keeps the peak height minus one from wrapping at peak 0. With a peak
  // of 10, heights 1 to 9 are accepted.
  if (height > std::int64_t{peak->height.value()} - 1) {
    throw ValueError("Cannot revert to a height greater than the current peak height.");
  }
  if (height < 1) throw ValueError("Cannot revert to a height less than 1.");

  const BlockRecord target = chain.height_to_block_record(new_height);
  // The records of the removed blocks leave the chain's cache too: a block
  // made again at one of those heights must be taken as new.
  std::vector<bytes32> removed;
  // Collected before the peak moves, while the heights still map to the old blocks. Reverting from
  // 10 to 7 gathers the hashes of 8, 9 and 10.
  for (std::int64_t h = height + 1; h <= std::int64_t{peak->height.value()}; ++h) {
    if (auto hash = chain.height_to_hash(uint32(static_cast<std::uint32_t>(h)))) removed.push_back(*hash);
  }
  {
    // Both rollbacks and the new peak share one writer and one commit, and the in-memory chain
    // changes only after it. An exception before the commit therefore leaves the in-memory chain
    // at the old peak.
    auto writer = co_await n.db_wrapper().writer();
    co_await n.coin_store().rollback_to_block(height, &writer);
    co_await n.block_store().rollback(height, &writer);
    co_await n.block_store().set_peak(target.header_hash, &writer);
    co_await writer.commit();
  }
  chain.set_peak_height(new_height);
  for (const bytes32& hash : removed) chain.remove_block_record(hash);
  // Comes last, so the mempool is given the reverted peak.
  co_await n.mempool_manager().new_peak(chain.get_peak(), std::nullopt);
}

// Keeps the chain up to old_index and builds a different branch up to new_index. From 5 to 8, it
// keeps the six blocks of heights 0 to 5 and makes three, of heights 6 to 8.
async::Task<void> FullNodeSimulator::reorg_from_index_to_new_index(ReorgProtocol request) {
  const std::uint32_t old_index = request.old_index.value();
  const std::uint32_t new_index = request.new_index.value();
  if (new_index <= old_index) throw ValueError("The new peak height must be above the fork height.");
  const bytes32 seed = request.seed.value_or(default_reorg_seed());
  auto guard = co_await farming_.lock();

  std::vector<FullBlock> kept;
  {
    // Held only while the chain is read; farming_ stays locked to the end, so no other farming or
    // revert by this object slips in between.
    auto held = co_await node().blockchain_lock_high_priority().acquire();
    std::vector<FullBlockPtr> chain_blocks = co_await get_all_full_blocks();
    if (chain_blocks.empty()) throw ValueError("We can't reorganise without any blocks.");
    if (old_index >= chain_blocks.size()) throw ValueError("The fork height is above the peak.");
    chain_blocks.resize(std::size_t{old_index} + 1);
    kept = copy_blocks(chain_blocks);
  }
  BlockGenerationOptions options;
  options.farmer_reward_puzzle_hash = request.puzzle_hash;
  options.pool_reward_puzzle_hash = request.puzzle_hash;
  options.force_overflow = true;
  options.guarantee_transaction_block = true;
  options.seed = Bytes(seed.begin(), seed.end());
  // Taken before kept is moved away. It is also the index of the first new block, since the
  // generator returns its input followed by the new blocks.
  const std::size_t first_new = kept.size();
  auto blocks = bt_.get_consecutive_blocks(new_index - old_index, std::move(kept), options);
  for (std::size_t i = first_new; i < blocks.size(); ++i) {
    auto block = std::make_shared<const FullBlock>(std::move(blocks[i]));
    FullNode::Connection no_peer;
    // Added in rising height, so each block's parent has been handed to the node before it.
    co_await node().add_block(std::move(block), no_peer, false);
  }
}

}  // namespace morv::simulator
