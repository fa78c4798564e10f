#pragma once
// What a foliage transaction block and its transactions info commit to: the
// additions and removals roots, the generator and reference roots, and the
// transactions filter. Block creation computes them and body validation
// recomputes them. Pure; thread-safe.

#include <optional>
#include <span>
#include <utility>

#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/coin.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/util/err.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

// The merkle-set root of the additions: for each puzzle hash, in order of
// first appearance, the puzzle hash and hash_coin_ids of its coins' ids.
bytes32 compute_additions_root(std::span<const Coin> additions);

// The removals root is compute_merkle_set_root of the removed ids
// (morv/util/merkle_set.hpp).

// Checks a block's additions root (BAD_ADDITION_ROOT) against `additions`,
// transaction additions and reward coins with their ids, then its removals
// root (BAD_REMOVAL_ROOT) against `removals`.
std::optional<Err> validate_block_merkle_roots(const bytes32& block_additions_root,
                                               const bytes32& block_removals_root,
                                               std::span<const std::pair<Coin, bytes32>> additions,
                                               std::span<const bytes32> removals);

// SHA-256 of the generator's bytes; 32 zero bytes without a generator.
bytes32 compute_generator_root(const std::optional<SerializedProgram>& generator);
// SHA-256 of the heights, 4 bytes big-endian each; 32 bytes of 0x01 for none.
bytes32 compute_generator_refs_root(std::span<const uint32> ref_heights);

// The encoded compact filter of the added coins' puzzle hashes and the
// removed coin ids (docs/compact-filter.md).
Bytes compute_transactions_filter(std::span<const Coin> additions, std::span<const bytes32> removal_ids);

// The header of a block: every field but the transactions, with the filter
// of the transaction additions, the reward coins and the removals for a
// transaction block, and the filter of nothing otherwise.
HeaderBlock get_block_header(const FullBlock& block, std::span<const Coin> tx_additions,
                             std::span<const bytes32> removal_ids);

}  // namespace morv
