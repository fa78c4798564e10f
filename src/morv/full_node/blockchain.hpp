#pragma once
// Blockchain: the full node's chain state and the one place where blocks
// enter the chain. It keeps the records of the heights near the peak in
// memory, maps heights to main-chain blocks through the height map, owns the
// validation workers, and adds pre-validated blocks: a block heavier than
// the peak moves the coin set and the main-chain flags to its chain (rolling
// back to the fork point and replaying the new chain's blocks) in one writer
// transaction of the chain database that the block and coin stores share.
// docs/chain-database.md ("Chain state") says what stays consistent with
// what, also across a crash.
//
// Loop-only: every operation runs on the loop that created it. `lock`
// serialises block addition, pre-validation and reorganisation; callers of
// add_block, pre_validate_blocks_multiprocessing and the unfinished-block
// checks hold it. Readers that do not hold it see the old or the new peak,
// never a mix: the in-memory state changes in one step after the
// transaction commits. The stores and the clock must outlive the chain.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/task.hpp"
#include "morv/consensus/async/async_blockchain_interface.hpp"
#include "morv/consensus/async/block_body_validation.hpp"
#include "morv/consensus/async/pre_validate_blocks.hpp"
#include "morv/consensus/async/validation_executor.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/consensus/pre_validation_result.hpp"
#include "morv/full_node/block_height_map.hpp"
#include "morv/full_node/block_store.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"

namespace morv {

enum class AddBlockResult : std::uint8_t {
  NEW_PEAK = 1,
  ADDED_AS_ORPHAN = 2,
  INVALID_BLOCK = 3,
  ALREADY_HAVE_BLOCK = 4,
  DISCONNECTED_BLOCK = 5,
};

// What a new peak changed.
struct StateChangeSummary {
  BlockRecord peak;
  // The last height both the old and the new main chain hold (0 when they
  // share none).
  uint32 fork_height;
  // The coin records the roll-back deleted or un-spent, as it reported them.
  std::vector<CoinRecord> rolled_back_records;
  // Of the transaction blocks with generators that the new main chain
  // added, oldest first.
  std::vector<NPCResult> new_npc_results;
  // The reward coins those transaction blocks paid.
  std::vector<Coin> new_rewards;
};

struct AddBlockOutcome {
  AddBlockResult result;
  std::optional<Err> error;  // with INVALID_BLOCK and DISCONNECTED_BLOCK
  std::optional<StateChangeSummary> state_change_summary;  // with NEW_PEAK
};

struct BlockchainOptions {
  // Processors left to the rest of the node.
  std::size_t reserved_cores = 0;
  // Every validation job runs inline on the loop.
  bool single_threaded = false;
  // The time for the future-timestamp rule.
  const async::Clock* clock = nullptr;  // null: the system clock
};

class Blockchain final : public AsyncBlockchainInterface, private BlockBodyReader {
 public:
  // Validation workers at most.
  static constexpr std::size_t kMaxWorkers = 61;
  // Record reads by height go to the store in batches of this many hashes,
  // below SQLite's 999 parameters.
  static constexpr std::size_t kRecordBatchSize = 900;
  // Compact proofs remembered by seen_compact_proofs.
  static constexpr std::size_t kMaxSeenCompactProofs = 10000;

  // Starts the workers, opens the height map in `blockchain_dir` and loads
  // the records near the peak. Throws std::runtime_error when the height map
  // does not reach exactly the stored peak.
  static async::Task<std::unique_ptr<Blockchain>> create(CoinStore& coin_store, BlockStore& block_store,
                                                         ConsensusConstants constants,
                                                         std::filesystem::path blockchain_dir,
                                                         BlockchainOptions options);
  ~Blockchain() override;
  // Waits for running validation work; no more is taken.
  void shut_down();

  const ConsensusConstants& constants() const { return constants_; }
  CoinStore& coin_store() { return coin_store_; }
  BlockStore& block_store() { return block_store_; }
  ValidationExecutor& pool() { return *pool_; }

  async::Mutex lock;
  async::Mutex compact_proof_lock;

  // ---- adding blocks (the caller holds `lock`) ----

  // Stores a pre-validated block and moves the peak to it when its chain is
  // heavier. `fork_point_with_peak`, when the caller knows it, spares the
  // fork search. Invalid blocks are results; an exception means a failure
  // of ours, after which the database and the in-memory state are as
  // before the call (but for a block whose transaction committed while the
  // calling task was being cancelled: it is then added, and the
  // cancellation follows).
  async::Task<AddBlockOutcome> add_block(FullBlockPtr block, PreValidationResult pre_validation_result,
                                         std::optional<uint32> fork_point_with_peak);
  async::Task<AddBlockOutcome> add_block(FullBlockPtr block, PreValidationResult pre_validation_result) {
    return add_block(std::move(block), std::move(pre_validation_result), std::nullopt);
  }

  // The header checks of an unfinished block: required iterations or an
  // error. `skip_overflow_ss_validation` lets an overflow block's last
  // sub-slot be missing.
  std::pair<std::optional<uint64>, std::optional<Err>> validate_unfinished_block_header(
      const UnfinishedBlock& block, bool skip_overflow_ss_validation) const;
  // The header checks, then the body's (without the signature). The result's
  // validated_signature is always false.
  async::Task<PreValidationResult> validate_unfinished_block(std::shared_ptr<const UnfinishedBlock> block,
                                                             std::optional<NPCResult> npc_result,
                                                             bool skip_overflow_ss_validation);

  async::Task<std::vector<PreValidationResult>> pre_validate_blocks_multiprocessing(
      std::vector<FullBlockPtr> blocks, std::map<uint32, NPCResult> npc_results, PreValidationOptions options);

  // An unfinished block's generator run on a worker. No answer, or one with
  // an error, throws ConsensusError (UNKNOWN, or the error).
  async::Task<NPCResult> run_generator(Bytes unfinished_block, BlockGenerator generator, uint32 height);

  // ---- queries ----

  std::optional<BlockRecord> get_peak() const override;
  std::optional<uint32> get_peak_height() const override { return peak_height_; }
  // Sets the peak height after a roll-back done outside the chain (blocks
  // taken off the main chain in the database): the height map follows.
  void set_peak_height(uint32 height);
  async::Task<FullBlockPtr> get_full_peak();
  async::Task<FullBlockPtr> get_full_block(bytes32 header_hash) override;

  // The difficulty, respectively sub-slot iterations, of the block after the
  // cached block `header_hash`: the starting values up to height 2.
  uint64 get_next_difficulty(const bytes32& header_hash, bool new_slot) const;
  uint64 get_next_slot_iters(const bytes32& header_hash, bool new_slot) const;

  // The sub-slots of a stored block's signage point and infusion point;
  // nothing when the block is not stored.
  async::Task<std::optional<std::pair<std::optional<EndOfSubSlotBundle>, std::optional<EndOfSubSlotBundle>>>>
  get_sp_and_ip_sub_slots(bytes32 header_hash);
  // (reward challenge, total iterations) of the recent reward-chain points,
  // oldest first: at most twice MAX_SUB_SLOT_BLOCKS.
  std::vector<std::pair<bytes32, uint128>> get_recent_reward_challenges() const;

  // The coins a block's spends remove and create, with its generator's
  // result: `npc_result` when given, else its generator run again as
  // validation ran it. Nothing for a block without a generator.
  struct TxChanges {
    std::vector<bytes32> removals;
    std::vector<Coin> additions;
    std::optional<NPCResult> npc_result;
  };
  async::Task<TxChanges> get_tx_removals_and_additions(FullBlockPtr block, std::optional<NPCResult> npc_result);

  // The block's generator with the generators it references, from the main
  // chain or, for a block on a fork, from the fork's blocks (`extra` holds
  // blocks not yet added). Nothing without a generator. A reference that
  // names no generator throws ValidationError GENERATOR_REF_HAS_NO_GENERATOR.
  async::Task<std::optional<BlockGenerator>> get_block_generator(FullBlockPtr block,
                                                                 std::shared_ptr<const BlockMap> extra);
  async::Task<std::optional<BlockGenerator>> get_block_generator(std::shared_ptr<const UnfinishedBlock> block,
                                                                 std::shared_ptr<const BlockMap> extra);

  // Cache eviction: every cached record of `height` and below, down to a
  // height with none; the records more than BLOCKS_CACHE_SIZE below the
  // peak.
  void clean_block_record(std::int64_t height);
  void clean_block_records();

  // ---- BlockchainInterface ----
  const BlockRecord& block_record(const bytes32& header_hash) const override;
  const BlockRecord& height_to_block_record(uint32 height) const override;
  std::vector<uint32> get_ses_heights() const override;
  const SubEpochSummary& get_ses(uint32 height) const override;
  std::optional<bytes32> height_to_hash(uint32 height) const override;
  bool contains_block(const bytes32& header_hash) const override;
  void remove_block_record(const bytes32& header_hash) override;
  void add_block_record(const BlockRecord& record) override;
  bool contains_height(uint32 height) const override;
  bool seen_compact_proofs(const VDFInfo& vdf_info, uint32 height) override;

  // ---- AsyncBlockchainInterface ----
  async::Task<void> warmup(uint32 fork_point_height) override;
  async::Task<std::optional<BlockRecord>> get_block_record_from_db(bytes32 header_hash) override;
  async::Task<std::unordered_map<bytes32, BlockRecord>> get_block_records_in_range(uint32 start,
                                                                                    uint32 stop) override;
  async::Task<std::unordered_map<bytes32, HeaderBlock>> get_header_blocks_in_range(uint32 start, uint32 stop,
                                                                                    bool tx_filter = true) override;
  async::Task<std::optional<HeaderBlock>> get_header_block_by_height(uint32 height, bytes32 header_hash,
                                                                     bool tx_filter = true) override;
  async::Task<std::vector<BlockRecord>> get_block_records_at(std::vector<uint32> heights) override;
  async::Task<void> persist_sub_epoch_challenge_segments(bytes32 ses_block_hash,
                                                         std::vector<SubEpochChallengeSegment> segments) override;
  async::Task<std::optional<std::vector<SubEpochChallengeSegment>>> get_sub_epoch_challenge_segments(
      bytes32 ses_block_hash) override;

  // For crash tests: called with the name of each step of add_block as it
  // is reached ("stored", "coins", "committed", "applied").
  void set_step_observer(std::function<void(std::string_view)> observer) { step_observer_ = std::move(observer); }

 private:
  struct PeakChange;
  Blockchain(CoinStore& coin_store, BlockStore& block_store, ConsensusConstants constants,
             const async::Clock& clock);

  // BlockBodyReader, for body validation.
  async::Task<std::vector<CoinRecord>> get_coin_records(std::vector<bytes32> coin_ids) override;
  async::Task<std::optional<BlockGenerator>> get_block_generator(FullBlockPtr block) override;

  async::Task<std::optional<PeakChange>> reconsider_peak(BlockRecord record, FullBlockPtr block, bool genesis,
                                                         std::optional<uint32> fork_point_with_peak,
                                                         std::optional<NPCResult> npc_result,
                                                         DBWrapper2::Writer* held);
  async::Task<std::optional<BlockGenerator>> generator_of(bytes32 prev_hash, std::optional<std::int64_t> height,
                                                          std::optional<SerializedProgram> program,
                                                          std::vector<uint32> refs,
                                                          std::shared_ptr<const BlockMap> extra);
  void step(std::string_view name) const;

  ConsensusConstants constants_;
  const async::Clock& clock_;
  CoinStore& coin_store_;
  BlockStore& block_store_;
  std::unique_ptr<BlockHeightMap> height_map_;
  std::unique_ptr<ValidationExecutor> pool_;
  std::optional<uint32> peak_height_;
  std::unordered_map<bytes32, BlockRecord> block_records_;
  std::unordered_map<std::uint32_t, std::unordered_set<bytes32>> heights_in_cache_;
  // Decoded summaries of the height map, by height (reset when the main
  // chain changes).
  mutable std::map<std::uint32_t, SubEpochSummary> ses_cache_;
  std::unordered_set<bytes32> seen_compact_proofs_;  // hashes of (VDFInfo, height)
  std::function<void(std::string_view)> step_observer_;
};

}  // namespace morv
