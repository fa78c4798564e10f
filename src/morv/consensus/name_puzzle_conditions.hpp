#pragma once
// Running a block's (or a transaction's) generator into its conditions, with
// the flags of the height it runs at. Used by the mempool, block validation
// and block creation. Thread-safe: no state.

#include <cstdint>

#include "morv/chain/npc_result.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/block_generator.hpp"

namespace morv {

// Runs `generator` with its referenced generators under `max_cost`. Flags:
// MEMPOOL_MODE in mempool mode, else LIMIT_STACK; from the constants'
// SOFT_FORK2_HEIGHT on also ENABLE_ASSERT_BEFORE and
// NO_RELATIVE_CONDITIONS_ON_EPHEMERAL. A refused run gives its error with
// cost 0; an unexpected failure is logged ("get_name_puzzle_condition
// failed") and gives GENERATOR_RUNTIME_ERROR.
NPCResult get_name_puzzle_conditions(const BlockGenerator& generator, std::uint64_t max_cost, bool mempool_mode,
                                     uint32 height, const ConsensusConstants& constants = default_constants());

// A block's generator run as validation runs it, wherever it runs (a
// validation worker, a fork replay, a reorganisation): the chain's
// constants, mempool mode off, and at most the smaller of
// MAX_BLOCK_COST_ZOBU and the cost the block claims.
NPCResult get_block_conditions(const ConsensusConstants& constants, const BlockGenerator& generator,
                               uint64 claimed_cost, uint32 height);

// The same for a stored block that was valid when it was added, run again
// (a fork replayed, a reorganisation): a run that fails now throws
// std::runtime_error naming the block, since the coin set must never take
// a block without its spends.
NPCResult replay_block_conditions(const ConsensusConstants& constants, const BlockGenerator& generator,
                                  uint64 claimed_cost, uint32 height, const bytes32& header_hash);

}  // namespace morv
