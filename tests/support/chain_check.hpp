#pragma once
// Checks of generated chains as a node would make them: every block's
// header validated against the blocks before it, in order. Link
// morv_test_support.

#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morv/async/clock.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/simulator/block_assembly.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/header_block.hpp"

namespace morv::testing {

// A clock later than any block the tests make.
const async::Clock& late_clock();

// The coins a block's generator creates and the ids of the coins it spends
// (none without a generator); referenced generators come from `chain`, the
// blocks from genesis on.
std::pair<std::vector<Coin>, std::vector<bytes32>> block_additions_and_removals(const FullBlock& block,
                                                                                std::span<const FullBlock> chain);

// The header form of a block of `chain`, with its transactions filter.
HeaderBlock header_block_of(const FullBlock& block, std::span<const FullBlock> chain);

// Validates the headers of `blocks` (from genesis on) one after the other;
// the first failure names the block's height and the error.
::testing::AssertionResult headers_are_valid(const ConsensusConstants& constants, std::span<const FullBlock> blocks,
                                             const async::Clock& clock = late_clock());

// As headers_are_valid, and each block's body too (signatures included),
// against the coin set of the blocks before it.
::testing::AssertionResult blocks_are_valid(const ConsensusConstants& constants, std::span<const FullBlock> blocks,
                                            const async::Clock& clock = late_clock());

}  // namespace morv::testing
