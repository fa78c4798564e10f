#pragma once
// WeightProofHandler: the full node's weight proofs. It builds the proof of
// the chain up to a tip for peers (the summaries of every sub-epoch, the
// sampled sub-epochs' challenge segments, the recent header blocks), caches
// the last one, prepares and stores the per-sub-epoch segments ahead of
// time through the chain, and validates a peer's proof against the local
// chain (docs/weight-proofs.md). The checks themselves are
// consensus/weight_proof_validation.hpp.
//
// Loop-only. The chain and the clock must outlive the handler and its tasks.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/task.hpp"
#include "morv/consensus/async/async_blockchain_interface.hpp"
#include "morv/consensus/block_cache.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/consensus/weight_proof_validation.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"

namespace morv {

struct WeightProofHandlerOptions {
  // Validation worker threads (and VDF checks per job).
  std::size_t workers = 4;
  // The pause between sub-epochs while segments are prepared.
  std::chrono::milliseconds segment_pause{2000};
  const async::Clock* clock = nullptr;  // null: the system clock
};

class WeightProofHandler {
 public:
  WeightProofHandler(ConsensusConstants constants, AsyncBlockchainInterface& chain,
                     WeightProofHandlerOptions options = {});

  // The proof for the chain up to `tip`: the cached one when made for that
  // tip, else a new one (then cached). Nothing for an unknown tip, one below
  // WEIGHT_PROOF_RECENT_BLOCKS, or when the chain cannot give what the
  // proof needs (logged). Concurrent calls wait for one creation.
  async::Task<std::shared_ptr<const WeightProof>> get_proof_of_weight(bytes32 tip);

  // The data of the summaries included at `summary_heights` up to the tip.
  std::vector<SubEpochData> get_sub_epoch_data(uint32 tip_height, const std::vector<uint32>& summary_heights) const;
  // The hash of the second newest summary at or below the tip, the seed of
  // the sampling. Throws std::out_of_range with fewer than two.
  bytes32 get_seed_for_proof(const std::vector<uint32>& summary_heights, uint32 tip_height) const;

  // Builds and stores the segments of every sub-epoch up to the peak that
  // has none stored, pausing between sub-epochs. Run once when the node
  // starts.
  async::Task<void> create_sub_epoch_segments();
  // Builds and stores the segments of the sub-epoch before the newest
  // summary. Run when a block that includes a summary is added.
  async::Task<void> create_prev_sub_epoch_segments();

  struct Validation {
    bool valid = false;
    uint32 fork_height{0};
    std::vector<SubEpochSummary> summaries;
  };
  // A peer's proof checked in full on a pool of its own; the fork height
  // with the local chain (whose sub-epochs before it are not checked beyond
  // their reward-chain hashes).
  async::Task<Validation> validate_weight_proof(std::shared_ptr<const WeightProof> proof);
  WeightProofForkPoint get_fork_point(const std::vector<SubEpochSummary>& received) const;

 private:
  async::Task<std::shared_ptr<const WeightProof>> create_proof_of_weight(bytes32 tip);
  async::Task<std::optional<std::vector<HeaderBlock>>> get_recent_chain(uint32 tip_height);
  async::Task<std::optional<std::vector<SubEpochChallengeSegment>>> create_segments(BlockRecord ses_block,
                                                                                    BlockRecord se_start,
                                                                                    uint32 sub_epoch_n);
  async::Task<uint32> get_prev_two_slots_height(BlockRecord se_start);

  std::shared_ptr<const ConsensusConstants> constants_;
  AsyncBlockchainInterface& chain_;
  WeightProofHandlerOptions options_;
  const async::Clock& clock_;
  async::Mutex lock_;
  std::shared_ptr<const WeightProof> proof_;
  std::optional<bytes32> tip_;
};

}  // namespace morv
