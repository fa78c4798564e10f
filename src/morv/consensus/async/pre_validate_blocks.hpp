#pragma once
// Parallel pre-validation of a run of blocks before they are added: on the
// loop, what needs the chain (each block's expected difficulty and sub-slot
// iterations, its proof of space and required iterations, its record, the
// generators it references); on the validation workers, in batches and as
// encoded records, the header rules, the generators and the signatures
// (multiprocess_validation.hpp). docs/consensus.md, "Pre-validation".
//
// Runs on the loop under the chain's lock: it adds the blocks' records to
// the chain for the arithmetic of the blocks after them and removes them
// again before it returns.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/chain/npc_result.hpp"
#include "morv/consensus/async/validation_executor.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/consensus/pre_validation_result.hpp"
#include "morv/types/blockchain_format/block_generator.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/sub_epoch_summary.hpp"

namespace morv {

// Blocks not yet in the chain, by header hash.
using BlockMap = std::unordered_map<bytes32, FullBlockPtr>;

// The generator of a block with the generators it references (none without
// a generator), given blocks not yet added that may be its ancestors.
// Throws ValueError or ValidationError when a reference cannot be resolved.
using GeneratorSource =
    std::function<async::Task<std::optional<BlockGenerator>>(FullBlockPtr block, std::shared_ptr<const BlockMap> extra)>;

// The default number of blocks a worker validates in one job.
inline constexpr std::size_t kPreValidationBatchSize = 4;

struct PreValidationOptions {
  bool check_filter = true;
  std::size_t batch_size = kPreValidationBatchSize;
  // Summaries of a validated weight proof that the blocks' summaries must
  // match, by sub-epoch.
  std::optional<std::vector<SubEpochSummary>> wp_summaries;
  bool validate_signatures = true;
};

// One result per block, in order, or a single result with an error when
// the preparation on the loop refuses the run: a first block whose parent
// the chain lacks (INVALID_PREV_BLOCK_HASH), a proof of space without
// quality (INVALID_POSPACE), a summary that does not match
// (INVALID_SUB_EPOCH_SUMMARY), a generator that cannot be fetched
// (FAILED_GETTING_GENERATOR_MULTIPROCESSING). `blocks` are consecutive, each
// the child of the one before. `npc_results` are the generators' outcomes
// the caller already has, by height. A summary beyond the weight proof's
// list throws std::out_of_range. The executor, the chain and the clock must
// outlive the call; `clock` is read on the workers.
async::Task<std::vector<PreValidationResult>> pre_validate_blocks_multiprocessing(
    const ConsensusConstants& constants, BlockchainInterface& chain, std::vector<FullBlockPtr> blocks,
    ValidationExecutor& pool, std::map<uint32, NPCResult> npc_results, GeneratorSource get_block_generator,
    PreValidationOptions options, const async::Clock& clock);

}  // namespace morv
