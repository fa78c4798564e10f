#pragma once
// The checks of a weight proof received from a peer (docs/weight-proofs.md):
// its sub-epoch summaries, which must hash-chain to the summary committed in
// its recent chain and add up to that chain's weight; the sampled
// sub-epochs, one drawn segment of each checked for its proofs of space and
// VDFs; and the recent chain, block by block. The steps are pure functions
// of the constants and the proof, so that the node and the wallet's light
// chain share them; the worker jobs among them (recent blocks, VDF batches)
// stop early when their stop token is triggered. The awaitable assembly on
// a worker pool is consensus/async/weight_proof_validator.hpp.
//
// Every proof is hostile input: a missing entry, field or index, an
// arithmetic underflow or a value out of range makes the proof invalid
// (false or nothing, with an error log line), never an exception or a
// crash. Thread-safe.

#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/consensus/block_record.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/consensus/weight_proof_sampling.hpp"
#include "morv/types/blockchain_format/sub_epoch_summary.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"

namespace morv {

// What a proof says of a summary (the summary without its previous hash).
SubEpochData create_sub_epoch_data(const SubEpochSummary& summary);

// The summaries rebuilt from the proof's sub-epoch data, and the weight at
// which each sub-epoch starts (one more than summaries: the last one is the
// start of the sub-epoch after the last summary).
struct SubEpochSummaries {
  std::vector<SubEpochSummary> summaries;
  std::vector<uint128> start_weights;
};

// The summaries, their start weights and the total weight they claim up to
// the last summary; nothing when the numbers cannot be (a negative or
// out-of-range weight).
struct MappedSubEpochSummaries {
  SubEpochSummaries summaries;
  uint128 total_weight;
};
std::optional<MappedSubEpochSummaries> map_sub_epoch_summaries(const ConsensusConstants& constants,
                                                               std::span<const SubEpochData> data);

// The summaries of a proof when they chain to the summary its recent chain
// commits to and add up to the recent chain's weight; nothing otherwise.
std::optional<SubEpochSummaries> validate_sub_epoch_summaries(const ConsensusConstants& constants,
                                                              const WeightProof& proof);

// Where a local chain forks from a proof's summaries: `local` are the local
// chain's summaries with the heights of the blocks that included them,
// ascending. The fork index is the last index at which both agree (the
// proof's last summary is not compared); up to index 2 the answer is (0, 0),
// else (the local height of summary fork index - 2, fork index).
struct WeightProofForkPoint {
  uint32 height;
  std::size_t summary_index;
  friend bool operator==(const WeightProofForkPoint&, const WeightProofForkPoint&) = default;
};
WeightProofForkPoint get_fork_point(std::span<const std::pair<uint32, SubEpochSummary>> local,
                                    std::span<const SubEpochSummary> received);

// Whether the proof holds segments of every sub-epoch that the sampling
// selects (at most kWeightProofMaxSamples).
bool validate_sub_epoch_sampling(WeightProofRng& rng, std::span<const uint128> start_weights, const WeightProof& proof);

// A VDF that must be checked: `proof` shows `info` from `input`.
struct VdfCheck {
  VDFProof proof;
  ClassgroupElement input;
  VDFInfo info;
  MORV_STREAMABLE(VdfCheck, proof, input, info)
};

// The segment check: for each sub-epoch group in the proof, the reward-chain
// hash of its summary, and from group `validate_from` on, the proofs of
// space and challenge-chain slot ends of one drawn segment per group.
// Returns the VDF checks still to be made, or nothing when the proof is
// invalid.
std::optional<std::vector<VdfCheck>> validate_sub_epoch_segments(const ConsensusConstants& constants,
                                                                 WeightProofRng& rng,
                                                                 std::span<const SubEpochChallengeSegment> segments,
                                                                 std::span<const SubEpochSummary> summaries,
                                                                 std::size_t validate_from);

// The recent chain checked block by block: the last 100 blocks in full
// (with `clock` for the future-timestamp rule), the others' proofs of space.
// The records of the recent blocks in chain order, or nothing when invalid
// or stopped.
std::optional<std::vector<BlockRecord>> validate_recent_blocks(const ConsensusConstants& constants,
                                                               std::span<const HeaderBlock> recent_chain,
                                                               std::span<const SubEpochSummary> summaries,
                                                               const async::Clock& clock, std::stop_token stop = {});

// Whether every check holds; false as soon as one fails or `stop` is
// triggered.
bool validate_vdf_batch(const ConsensusConstants& constants, std::span<const VdfCheck> checks,
                        std::stop_token stop = {});

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(VdfCheck)
}  // namespace morv
