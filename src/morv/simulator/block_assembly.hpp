#pragma once
// Block assembly for generated chains: turns the block generator's choices
// (signage point, proof of space, sub-slots, timestamp, transactions) into
// signage points, unfinished blocks, full blocks and their records,
// proving every VDF in process (consensus/vdf_prove.hpp) and signing
// through callbacks. It follows the consensus block creation
// (consensus/block_creation.hpp) and differs only where a local chain needs
// it: the transactions are priced here, a generator that fails is an error
// instead of being left out, fees are never below 0, and the infusion
// points' infused-challenge VDFs are chosen here.
//
// Pure apart from the callbacks and the clock; not thread-safe only in that
// a BlockRecords has one owner.

#include <chrono>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/consensus/block_creation.hpp"
#include "morv/consensus/block_record.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/signage_point.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/err.hpp"

namespace morv::simulator {

// The records of one chain of blocks, from its genesis block to its last:
// the chain-read interface the assembly walks. The last record is the peak.
class BlockRecords final : public BlockchainInterface {
 public:
  // The record of the block after the last one (the genesis block first).
  // Throws std::invalid_argument for any other height.
  void add(BlockRecord record);
  std::size_t size() const { return heights_.size(); }
  bool empty() const { return heights_.empty(); }
  const BlockRecord& last() const { return block_record(heights_.back()); }

  std::optional<BlockRecord> get_peak() const override;
  std::optional<uint32> get_peak_height() const override;
  const BlockRecord& block_record(const bytes32& header_hash) const override;
  const BlockRecord& height_to_block_record(uint32 height) const override;
  std::vector<uint32> get_ses_heights() const override { return ses_heights_; }
  const SubEpochSummary& get_ses(uint32 height) const override;
  std::optional<bytes32> height_to_hash(uint32 height) const override;
  bool contains_block(const bytes32& header_hash) const override { return records_.contains(header_hash); }
  // Only the last record may go (the chain stays whole).
  void remove_block_record(const bytes32& header_hash) override;
  void add_block_record(const BlockRecord& record) override { add(record); }
  bool contains_height(uint32 height) const override { return height.value() < heights_.size(); }
  bool seen_compact_proofs(const VDFInfo&, uint32) override { return false; }

 private:
  std::unordered_map<bytes32, BlockRecord> records_;
  std::vector<bytes32> heights_;
  std::vector<uint32> ses_heights_;
};

// The records of a list of blocks and the difficulty of its last block.
struct LoadedBlocks {
  BlockRecords records;
  uint64 difficulty;
};

// The time this process has spent so far, over all threads, in the two
// costly steps of making chains: proving and evaluating VDFs, and looking up
// proofs of space in the plots. The benchmark of chain generation reports
// their shares.
struct GenerationTimes {
  std::chrono::nanoseconds vdf{0};
  std::chrono::nanoseconds proofs{0};
};
GenerationTimes generation_times();

// get_vdf_info_and_proof (consensus/vdf_prove.hpp), its time counted in
// generation_times().vdf: every VDF of generated chains is proved this way.
std::pair<VDFInfo, VDFProof> prove_vdf(const ConsensusConstants& constants, const ClassgroupElement& vdf_input,
                                       const bytes32& challenge_hash, uint64 number_iters,
                                       bool normalized_to_identity = false);

// Counts its lifetime in generation_times().proofs.
class ProofSearchTimer {
 public:
  ProofSearchTimer() : start_(std::chrono::steady_clock::now()) {}
  ~ProofSearchTimer();
  ProofSearchTimer(const ProofSearchTimer&) = delete;
  ProofSearchTimer& operator=(const ProofSearchTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Rebuilds the records of a chain from its blocks, checking every proof of
// space. Throws std::invalid_argument for an empty list, one that does not
// start at height 0 or whose heights do not follow each other, and
// ValueError for a proof of space that does not verify.
LoadedBlocks load_block_list(std::span<const FullBlock> blocks, const ConsensusConstants& constants);

// The signage point at `signage_point_index` of the sub-slot that starts at
// `sub_slot_start_total_iters`, after `latest_block` (none before genesis)
// and the sub-slots finished since it. Index 0 has no VDFs. With
// `normalized_to_identity_cc_sp` the challenge-chain proof is proved again
// from the default element over the whole signage point's iterations.
SignagePoint get_signage_point(const ConsensusConstants& constants, const BlockchainInterface& chain,
                               const BlockRecord* latest_block, uint128 sub_slot_start_total_iters,
                               uint8 signage_point_index, std::span<const EndOfSubSlotBundle> finished_sub_slots,
                               uint64 sub_slot_iters, bool normalized_to_identity_cc_sp = false);

// What a proof search at that signage point needs, without proving
// anything: the slot's challenge at index 0, else the hash of the
// challenge-chain VDF's output (evaluated only). Equal to the hash of
// get_signage_point(...).cc_vdf->output.
bytes32 get_cc_sp_output_hash(const ConsensusConstants& constants, const BlockchainInterface& chain,
                              const BlockRecord* latest_block, uint128 sub_slot_start_total_iters,
                              uint8 signage_point_index, std::span<const EndOfSubSlotBundle> finished_sub_slots,
                              uint64 sub_slot_iters, const bytes32& slot_cc_challenge);

// The challenge-chain and reward-chain challenges of the sub-slot after the
// finished sub-slots (or, without them, of the previous block's sub-slot;
// the genesis challenge twice before genesis).
std::pair<bytes32, bytes32> get_challenges(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                           std::span<const EndOfSubSlotBundle> finished_sub_slots,
                                           const std::optional<bytes32>& prev_header_hash);

// Whole seconds of `time` plus `residual`, and the fraction left:
// (18.75, 0.75) gives (19, 0.5).
std::pair<std::uint64_t, double> round_timestamp(double time, double residual);

// What a generator costs as block validation computes it: its run in
// mempool mode with the flags of `height`, its puzzles and their condition
// costs, under the block cost limit. The error of a failing run, with cost 0.
struct GeneratorCost {
  std::optional<Err> error;
  uint64 cost;
};
GeneratorCost compute_cost_test(const BlockGenerator& generator, const ConsensusConstants& constants, uint32 height);

// The consensus create_foliage with the transactions priced here: cost by
// compute_cost_test (a failure throws ValueError naming the error), fees the
// removed amounts less the added ones and 0 when they would be negative.
FoliageResult create_test_foliage(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                  const RewardChainBlockUnfinished& reward_block, BlockTransactions transactions,
                                  const BlockRecord* prev_block, uint128 sp_total_iters, uint64 timestamp,
                                  const bytes32& farmer_reward_puzzle_hash, const PoolTarget& pool_target,
                                  const PlotSignatureFn& get_plot_signature,
                                  const PoolSignatureFn& get_pool_signature, ByteSpan seed);

// The consensus create_unfinished_block with the foliage of
// create_test_foliage.
UnfinishedBlock create_test_unfinished_block(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                             UnfinishedBlockInputs inputs, const PlotSignatureFn& get_plot_signature,
                                             const PoolSignatureFn& get_pool_signature);

// The infused-challenge VDF that ends at `vdf_end_total_iters`, when the
// chain has one there: after `latest_block` and the sub-slots finished
// since it, for a block (or sub-slot end) of `deficit`.
std::optional<std::pair<VDFInfo, VDFProof>> get_icc(const ConsensusConstants& constants, uint128 vdf_end_total_iters,
                                                    std::span<const EndOfSubSlotBundle> finished_sub_slots,
                                                    const BlockRecord& latest_block,
                                                    const BlockchainInterface& chain,
                                                    uint128 sub_slot_start_total_iters, uint8 deficit);

struct FinishedBlock {
  FullBlock block;
  BlockRecord record;
};

// The full block at the unfinished block's infusion point after
// `latest_block`, with its record.
FinishedBlock finish_block(const ConsensusConstants& constants, const BlockchainInterface& chain,
                           std::vector<EndOfSubSlotBundle> finished_sub_slots, uint128 sub_slot_start_total_iters,
                           uint8 signage_point_index, const UnfinishedBlock& unfinished_block, uint64 required_iters,
                           uint64 ip_iters, const bytes32& slot_cc_challenge, const bytes32& slot_rc_challenge,
                           const BlockRecord& latest_block, uint64 sub_slot_iters, uint64 difficulty,
                           bool normalized_to_identity_cc_ip = false);

// What get_full_block_and_block_record makes a block of.
struct BlockChoice {
  uint128 sub_slot_start_total_iters;  // the signage point's sub-slot
  uint8 signage_point_index;
  ProofOfSpace proof_of_space;
  uint64 required_iters;
  bytes32 slot_cc_challenge;
  bytes32 slot_rc_challenge;
  // For a block at an overflow point: the challenges of the sub-slot it is
  // infused in.
  std::optional<std::pair<bytes32, bytes32>> overflow_challenges;
  bytes32 farmer_reward_puzzle_hash;
  PoolTarget pool_target;
  SignagePoint signage_point;
  std::vector<EndOfSubSlotBundle> finished_sub_slots;  // since the previous block, up to the infusion point
  uint64 sub_slot_iters;
  uint64 difficulty;
  BlockTransactions transactions;  // with its generator, when it has one
  std::uint64_t last_timestamp;    // of the last transaction block
  double time_per_block;
  double time_residual = 0.0;
  bool current_time = false;  // no timestamp before the clock's present second
  bool normalized_to_identity_cc_ip = false;
  Bytes seed;
};

struct AssembledBlock {
  FullBlock block;
  BlockRecord record;
  double time_residual;  // carried to the next block
};

// The block at `choice` after `prev_block` (the chain's last record).
AssembledBlock get_full_block_and_block_record(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                               const BlockRecord& prev_block, BlockChoice choice,
                                               const PlotSignatureFn& get_plot_signature,
                                               const PoolSignatureFn& get_pool_signature, const async::Clock& clock);

// The unfinished form of a full block: an overflow block drops its last
// finished sub-slot (the one its signage point lies before).
UnfinishedBlock make_unfinished_block(const FullBlock& block, const ConsensusConstants& constants);

// The coins the bundle's CREATE_COIN conditions create, spend by spend in
// order; nothing is validated.
std::vector<Coin> compute_additions_unchecked(const SpendBundle& bundle);

}  // namespace morv::simulator
