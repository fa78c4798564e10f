#pragma once
// The consensus rules of a block's header: its finished sub-slots and their
// end-of-slot VDFs, sub-epoch summaries, the proof of space and the
// iterations it requires, the signage-point and infusion-point VDFs, the
// plot and pool signatures, the foliage and the timestamp.
//
// The checks run in a fixed order and the first broken rule decides the
// result's error; docs/consensus.md ("Header validation") lists the order
// and the code of every check. Invalid data is returned as an error, never
// thrown; an exception means our own failure (a record of the chain that
// the caller should have supplied is missing).
//
// Pure functions of the constants, the chain's records and the clock; safe
// to run on any thread that may read `chain`.

#include <optional>

#include "morv/async/clock.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"
#include "morv/util/exceptions.hpp"

namespace morv {

// Exactly one of the two is present.
struct HeaderValidationResult {
  std::optional<uint64> required_iters;
  std::optional<ValidationError> error;
};

// The checks of what a block carries before its infusion point.
// `expected_difficulty` and `expected_sub_slot_iters` are the block's, as
// get_next_sub_slot_iters_and_difficulty gives them (the starting values
// for a genesis block). `skip_overflow_last_ss_validation` marks an
// overflow block whose last sub-slot may not be released yet: that sub-slot
// may be missing, and the sub-slot and summary checks are suspended unless
// an earlier block already included it. `clock` decides how far in the
// future a timestamp may lie.
HeaderValidationResult validate_unfinished_header_block(const ConsensusConstants& constants,
                                                        const BlockchainInterface& chain,
                                                        const UnfinishedHeaderBlock& header_block,
                                                        bool check_filter, uint64 expected_difficulty,
                                                        uint64 expected_sub_slot_iters, const async::Clock& clock,
                                                        bool skip_overflow_last_ss_validation = false,
                                                        bool check_sub_epoch_summary = true);

// The unfinished checks, then height, weight and the infusion-point VDFs.
HeaderValidationResult validate_finished_header_block(const ConsensusConstants& constants,
                                                      const BlockchainInterface& chain,
                                                      const HeaderBlock& header_block, bool check_filter,
                                                      uint64 expected_difficulty, uint64 expected_sub_slot_iters,
                                                      const async::Clock& clock,
                                                      bool check_sub_epoch_summary = true);

}  // namespace morv
