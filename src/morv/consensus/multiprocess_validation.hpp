#pragma once
// The worker side of parallel pre-validation: what runs on a validation
// worker, taking and giving encoded records only, so that a worker needs
// nothing of the node but the constants (docs/consensus.md,
// "Pre-validation").
//
// Pure functions of their arguments and the clock; safe on any thread.

#include <optional>
#include <unordered_map>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

// One batch of blocks for a worker. Every record is encoded.
struct PreValidationBatch {
  std::vector<Bytes> blocks;                       // FullBlock, consecutive
  std::vector<std::optional<Bytes>> generators;    // BlockGenerator, parallel to blocks
  std::unordered_map<uint32, Bytes> npc_results;   // NPCResult the caller already has, by height
  bool check_filter = true;
  std::vector<uint64> expected_difficulty;         // parallel to blocks
  std::vector<uint64> expected_sub_slot_iters;     // parallel to blocks
  bool validate_signatures = true;
};

// One encoded PreValidationResult per block of the batch, in order. Each
// block is validated on its own: header rules with the generator's
// removals and additions in the filter, then, with validate_signatures and
// a generator, the aggregate signature. A failure of ours while handling a
// block (an exception) gives that block alone the error UNKNOWN. `records`
// are the encoded records the header rules may reach, by header hash: the
// recent window of the chain and the records of the batch's blocks (shared
// by every batch of a run).
std::vector<Bytes> batch_pre_validate_blocks(const ConsensusConstants& constants,
                                             const std::unordered_map<bytes32, Bytes>& records,
                                             const PreValidationBatch& batch, const async::Clock& clock);

// Runs an unfinished block's generator (`generator`, an encoded
// BlockGenerator whose program must be the block's) at `height` as
// validation will run it, with the chain's constants and at most the
// block's claimed cost, and gives the encoded NPCResult. A refused run gives
// its code with cost 0, any other failure UNKNOWN.
Bytes run_unfinished_block_generator(const ConsensusConstants& constants, const Bytes& unfinished_block,
                                     const Bytes& generator, uint32 height);

}  // namespace morv
