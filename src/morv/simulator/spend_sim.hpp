#pragma once
// The spend simulator: puzzle and wallet-driver code run against the real
// coin-set rules without a chain, a network or proofs. `SpendSim` keeps a
// full node's coin store (version-1 layout) and mempool manager in one
// SQLite database, farms pseudo blocks that pay the block rewards and take
// the mempool's best bundle, and lets time and height move at will.
// `SimClient` answers the full-node RPC client's coin, block and mempool
// queries under the same names. `CostLogger` measures bundles' costs.
//
// A farmed block's coins carry that block's height: the first block of a
// fresh simulator is block 0 and its rewards are coins of height 0. A
// farmer coin carries the base farmer reward plus the fees of the bundle
// that block took.
//
// Loop-only: one task uses a simulator at a time, on one event loop. The
// mempool manager pre-validates on worker threads of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/chain/mempool_item.hpp"
#include "morv/consensus/block_record.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/block_generator.hpp"
#include "morv/types/coin.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/mempool_inclusion_status.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/err.hpp"
#include "morv/util/json.hpp"
#include "morv/util/streamable.hpp"

namespace morv {
class DBWrapper2;
class CoinStore;
class MempoolManager;
}  // namespace morv

namespace morv::simulator {

struct SimFullBlock {
  std::optional<BlockGenerator> transactions_generator;
  uint32 height;
  MORV_STREAMABLE(SimFullBlock, transactions_generator, height)
};

// A pseudo block's record; it has every field of a block record that the
// mempool manager reads of its peak.
struct SimBlockRecord {
  std::vector<Coin> reward_claims_incorporated;
  uint32 height;
  uint32 prev_transaction_block_height;
  uint64 timestamp;
  bool is_transaction_block = true;
  bytes32 header_hash;
  bytes32 prev_transaction_block_hash;
  MORV_STREAMABLE(SimBlockRecord, reward_claims_incorporated, height, prev_transaction_block_height, timestamp,
                  is_transaction_block, header_hash, prev_transaction_block_hash)

  // A transaction block: header hash SHA-256 of the height as 4 big-endian
  // bytes, previous transaction block hash SHA-256 of that, previous
  // transaction block height one below (0 at height 0).
  static SimBlockRecord create(std::vector<Coin> rewards, uint32 height, uint64 timestamp);
  // The same as a full block record, for the mempool manager.
  BlockRecord to_block_record() const;
};

// What survives a close besides the coins: the row of table `block_data`.
struct SimStore {
  uint64 timestamp;
  uint32 block_height;
  std::vector<SimBlockRecord> block_records;
  std::vector<SimFullBlock> blocks;
  MORV_STREAMABLE(SimStore, timestamp, block_height, block_records, blocks)
};

// Takes a bundle id; true to let the bundle into the block.
using InclusionFilter = std::function<bool(const bytes32&)>;

// 32 ASCII "0" characters: the default reward puzzle hash.
bytes32 default_reward_puzzle_hash();

class SpendSim {
 public:
  // (additions, removals) of a farmed block's bundle.
  using BlockChanges = std::pair<std::vector<Coin>, std::vector<Coin>>;

  // Opens the database: a private shared-cache in-memory one without a
  // path, else the file (created when missing). A file that holds a
  // simulator continues it at the stored height and timestamp, with an
  // empty mempool.
  static async::Task<std::unique_ptr<SpendSim>> create(std::optional<std::filesystem::path> db_path,
                                                       ConsensusConstants defaults);
  static async::Task<std::unique_ptr<SpendSim>> create(std::optional<std::filesystem::path> db_path) {
    return create(std::move(db_path), default_constants());
  }
  static async::Task<std::unique_ptr<SpendSim>> create() { return create(std::nullopt, default_constants()); }

  SpendSim(const SpendSim&) = delete;
  SpendSim& operator=(const SpendSim&) = delete;
  // Without close the pseudo chain is not saved.
  ~SpendSim();

  // Saves the pseudo chain (one transaction) and closes the database; a
  // cancellation of the caller meanwhile is passed on once both are done.
  // An in-memory simulator is gone afterwards.
  async::Task<void> close();

  // Farms one block paying both rewards to `puzzle_hash`; from the second
  // block on it takes the mempool's best bundle (the bundles `filter`
  // refuses left out). Returns the bundle's additions and removals.
  async::Task<BlockChanges> farm_block(bytes32 puzzle_hash, InclusionFilter filter);
  async::Task<BlockChanges> farm_block(bytes32 puzzle_hash) { return farm_block(puzzle_hash, InclusionFilter()); }
  async::Task<BlockChanges> farm_block() { return farm_block(default_reward_puzzle_hash(), InclusionFilter()); }

  uint32 get_height() const { return block_height_; }
  uint64 timestamp() const { return timestamp_; }
  // Effective for the mempool at the next farmed block; the next block's
  // height continues from the advanced height.
  void pass_time(uint64 seconds);
  void pass_blocks(uint32 blocks);
  // Keeps the blocks at or below `height`, rolls the coins back to it,
  // empties the mempool and makes the last block kept its peak.
  async::Task<void> rewind(uint32 height);

  // Announces the last block to the mempool manager.
  async::Task<void> new_peak();
  // Stores an unspent coin created at the height the next farmed block
  // takes, at the current timestamp.
  async::Task<void> new_coin_record(Coin coin, bool coinbase = false);
  // Every unspent coin that is no reward coin, in no particular order.
  async::Task<std::vector<Coin>> all_non_reward_coins();
  // The plain generator of the bundle's spends.
  static std::optional<BlockGenerator> generate_transaction_generator(const std::optional<SpendBundle>& bundle);

  const std::vector<SimBlockRecord>& block_records() const { return block_records_; }
  const std::vector<SimFullBlock>& blocks() const { return blocks_; }
  const ConsensusConstants& defaults() const { return defaults_; }
  DBWrapper2& db_wrapper() { return *db_; }
  CoinStore& coin_store() { return *coin_store_; }
  MempoolManager& mempool_manager() { return *mempool_manager_; }

 private:
  explicit SpendSim(ConsensusConstants defaults);
  uint32 next_block_height() const;

  ConsensusConstants defaults_;
  std::unique_ptr<DBWrapper2> db_;
  std::unique_ptr<CoinStore> coin_store_;
  std::unique_ptr<MempoolManager> mempool_manager_;
  std::vector<SimBlockRecord> block_records_;
  std::vector<SimFullBlock> blocks_;
  uint64 timestamp_ = 1;
  uint32 block_height_ = 0;
  bool closed_ = false;
};

// The full-node RPC client's coin, block and mempool queries, answered by a
// simulator in the same process. Lookups of a height, hash or coin that
// does not exist throw ValueError.
class SimClient {
 public:
  struct PushResult {
    MempoolInclusionStatus status;
    std::optional<Err> error;
  };

  explicit SimClient(SpendSim& service) : service_(&service) {}
  SpendSim& service() const { return *service_; }

  // FAILED with the code when pre-validation refuses the bundle (also
  // before the first farmed block: MEMPOOL_NOT_INITIALIZED), else what the
  // mempool answers.
  async::Task<PushResult> push_tx(SpendBundle spend_bundle) const;

  async::Task<std::optional<CoinRecord>> get_coin_record_by_name(bytes32 name) const;
  // Heights are end-exclusive; spent coins only when asked (the puzzle-hash
  // queries include them unless told otherwise).
  async::Task<std::vector<CoinRecord>> get_coin_records_by_names(std::vector<bytes32> names,
                                                                 std::optional<std::uint32_t> start_height = {},
                                                                 std::optional<std::uint32_t> end_height = {},
                                                                 bool include_spent_coins = false) const {
    return records(Query::names, std::move(names), start_height, end_height, include_spent_coins);
  }
  async::Task<std::vector<CoinRecord>> get_coin_records_by_parent_ids(std::vector<bytes32> parent_ids,
                                                                      std::optional<std::uint32_t> start_height = {},
                                                                      std::optional<std::uint32_t> end_height = {},
                                                                      bool include_spent_coins = false) const {
    return records(Query::parent_ids, std::move(parent_ids), start_height, end_height, include_spent_coins);
  }
  async::Task<std::vector<CoinRecord>> get_coin_records_by_puzzle_hash(
      bytes32 puzzle_hash, bool include_spent_coins = true, std::optional<std::uint32_t> start_height = {},
      std::optional<std::uint32_t> end_height = {}) const {
    return records(Query::puzzle_hashes, std::vector<bytes32>{puzzle_hash}, start_height, end_height,
                   include_spent_coins);
  }
  async::Task<std::vector<CoinRecord>> get_coin_records_by_puzzle_hashes(
      std::vector<bytes32> puzzle_hashes, bool include_spent_coins = true,
      std::optional<std::uint32_t> start_height = {}, std::optional<std::uint32_t> end_height = {}) const {
    return records(Query::puzzle_hashes, std::move(puzzle_hashes), start_height, end_height, include_spent_coins);
  }

  // The first record of that height.
  async::Task<SimBlockRecord> get_block_record_by_height(std::uint32_t height) const;
  async::Task<SimBlockRecord> get_block_record(bytes32 header_hash) const;
  // Records with start <= height < end.
  async::Task<std::vector<SimBlockRecord>> get_block_records(std::uint32_t start, std::uint32_t end) const;
  // The block at that record's height.
  async::Task<SimFullBlock> get_block(bytes32 header_hash) const;
  // Blocks with start <= height < end.
  async::Task<std::vector<SimFullBlock>> get_all_block(std::uint32_t start, std::uint32_t end) const;
  // Coin records created and spent at that record's height.
  async::Task<std::pair<std::vector<CoinRecord>, std::vector<CoinRecord>>> get_additions_and_removals(
      bytes32 header_hash) const;
  // The coin's spend in the generator of the first block of that height.
  async::Task<CoinSpend> get_puzzle_and_solution(bytes32 coin_id, std::uint32_t height) const;

  async::Task<std::vector<bytes32>> get_all_mempool_tx_ids() const;
  async::Task<std::map<bytes32, MempoolItem>> get_all_mempool_items() const;
  // The item's JSON form, or none.
  async::Task<std::optional<Json>> get_mempool_item_by_tx_id(bytes32 tx_id) const;

 private:
  enum class Query { names, parent_ids, puzzle_hashes };
  async::Task<std::vector<CoinRecord>> records(Query query, std::vector<bytes32> items,
                                               std::optional<std::uint32_t> start_height,
                                               std::optional<std::uint32_t> end_height, bool include_spent) const;
  const SimBlockRecord& record_by_hash(const bytes32& header_hash) const;
  const SimFullBlock& block_at(std::uint32_t height) const;

  SpendSim* service_;
};

struct SimAndClientOptions {
  std::optional<std::filesystem::path> db_path;
  ConsensusConstants defaults = default_constants();
  // Farm one block first, so that the pre-farm rewards exist and the
  // mempool has a peak.
  bool pass_prefarm = true;
};

// The body of sim_and_client. It is kept alive until its task ends, so a
// lambda coroutine may capture here.
using SimBody = std::function<async::Task<void>(SpendSim&, SimClient&)>;

// Creates a simulator and a client over it, farms the pre-farm block when
// asked, runs `body` and closes the simulator however the body ends (its
// failure or cancellation is passed on after the close).
async::Task<void> sim_and_client(SimAndClientOptions options, SimBody body);

// Costs of spend bundles by descriptor, run as a mempool runs them at the
// main network's SOFT_FORK2_HEIGHT, with and without the cost of the
// puzzle reveals' bytes.
class CostLogger {
 public:
  // Records the costs of the bundle under `descriptor` (a descriptor given
  // again keeps its place and takes the new costs) and returns the bundle.
  // ValueError when the bundle's spends fail to run.
  SpendBundle add_cost(const std::string& descriptor, SpendBundle spend_bundle);
  // {"standard cost": {descriptor: cost, ...}, "no puzzle reveals": {...}},
  // indented by 4.
  std::string log_cost_statistics() const;

 private:
  JsonObject cost_dict_;
  JsonObject cost_dict_no_puzs_;
};

}  // namespace morv::simulator

namespace morv {
MORV_STREAMABLE_EXTERN(simulator::SimFullBlock, simulator::SimBlockRecord, simulator::SimStore)
}  // namespace morv
