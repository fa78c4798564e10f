#pragma once
// A weight proof's sampling, segment and recent-chain checks
// (consensus/weight_proof_validation.hpp) assembled on a worker pool: the
// recent chain is validated on a worker while the loop checks the sampling
// and the segments, and the segments' VDFs go to the workers in chunks.
// The node and the wallet's light chain call it after
// validate_sub_epoch_summaries.
//
// Loop-only. The jobs take encoded bytes; they stop early once `stop` is
// triggered, which happens when the validation ends in any way (answer,
// failure, cancellation of the awaiting task). `pool` and `clock` must
// outlive the jobs: shut the pool down before destroying the clock.

#include <cstddef>
#include <memory>
#include <stop_token>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/consensus/async/validation_executor.hpp"
#include "morv/consensus/block_record.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/consensus/weight_proof_validation.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"

namespace morv {

// VDF checks per worker job.
inline constexpr std::size_t kWeightProofVdfChunk = 4;

struct WeightProofValidation {
  bool valid = false;
  // The records of the proof's recent chain, in chain order, when valid.
  std::vector<BlockRecord> records;
};

// `summaries` as validate_sub_epoch_summaries gave them for `proof`. With
// `skip_segments` the segment check is left out; otherwise the segments of
// sub-epochs from `validate_from` on are checked in full.
async::Task<WeightProofValidation> validate_weight_proof_inner(std::shared_ptr<const ConsensusConstants> constants,
                                                               ValidationExecutor& pool, std::stop_source stop,
                                                               std::shared_ptr<const WeightProof> proof,
                                                               SubEpochSummaries summaries, bool skip_segments,
                                                               std::size_t validate_from, const async::Clock& clock);

}  // namespace morv
