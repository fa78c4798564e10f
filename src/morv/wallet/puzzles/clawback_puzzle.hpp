#pragma once
// Clawback payments (docs/puzzles.md, "Clawback"): a coin locked by a
// one-of-two merkle puzzle (P2_1_OF_N). The claim leaf pays the recipient's
// puzzle once the coin is `time_lock` seconds old (AUGMENTED_CONDITION with
// ASSERT_SECONDS_RELATIVE); the clawback leaf lets the sender's puzzle spend
// it at any time (P2_PUZZLE_HASH). The creating spend announces the terms in
// a REMARK (1 2 blob), blob = VersionedBlob(1, ClawbackMetadata), 78 bytes,
// so that both wallets recognise the coin from its parent spend alone.
//
// Constants are loaded once, on first use; a missing package file throws
// PuzzleLoadError there. Thread-safe.

#include <optional>

#include "morv/types/coin_spend.hpp"
#include "morv/types/program.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/vm/run_program.hpp"
#include "morv/wallet/clawback_metadata.hpp"
#include "morv/wallet/puzzles/merkle_tree.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::puzzles {

const Program& p2_1_of_n_mod();
const Program& p2_puzzle_hash_mod();  // P2_CURRIED_PUZZLE_MOD
const Program& augmented_condition_mod();

// What recognising a clawback coin may spend on running the parent's inner
// puzzle: an eighth of a block.
inline constexpr Cost kClawbackMatchMaxCost = vm::INFINITE_COST / 8;

// AUGMENTED_CONDITION curried with (condition, puzzle); its hash from the
// puzzle's hash alone; its solution (inner_solution).
Program create_augmented_cond_puzzle(const Program& condition, const Program& puzzle);
bytes32 create_augmented_cond_puzzle_hash(const Program& condition, const bytes32& puzzle_hash);
Program create_augmented_cond_solution(const Program& inner_solution);

// P2_PUZZLE_HASH curried with (puzzle_hash); its hash; its solution
// (puzzle solution).
Program create_p2_puzzle_hash_puzzle(const bytes32& puzzle_hash);
bytes32 create_p2_puzzle_hash_puzzle_hash(const bytes32& puzzle_hash);
Program create_p2_puzzle_hash_solution(const Program& puzzle, const Program& solution);

// The two leaves, claim first: the hash of AUGMENTED_CONDITION((80
// time_lock), recipient puzzle) and of P2_PUZZLE_HASH(sender). ValueError
// "Timelock must be at least 1 second" for a time lock of 0.
MerkleTree create_clawback_merkle_tree(std::uint64_t time_lock, const bytes32& sender_puzzle_hash,
                                       const bytes32& recipient_puzzle_hash);
// (path . siblings) of a leaf (a leaf puzzle hash) of the tree; ValueError
// when it is not a leaf.
Program create_merkle_proof(const MerkleTree& tree, const bytes32& leaf);
// P2_1_OF_N curried with the tree's root, and its hash from hashes alone.
Program create_merkle_puzzle(std::uint64_t time_lock, const bytes32& sender_puzzle_hash,
                             const bytes32& recipient_puzzle_hash);
bytes32 create_merkle_puzzle_hash(std::uint64_t time_lock, const bytes32& sender_puzzle_hash,
                                  const bytes32& recipient_puzzle_hash);
// (proof revealed_puzzle revealed_solution): the clawback leaf when
// `inner_puzzle` hashes to the sender's puzzle hash, the claim leaf when it
// hashes to the recipient's; ValueError "Invalid Clawback inner puzzle."
// otherwise.
Program create_merkle_solution(std::uint64_t time_lock, const bytes32& sender_puzzle_hash,
                               const bytes32& recipient_puzzle_hash, const Program& inner_puzzle,
                               const Program& inner_solution);

// The REMARK that announces a clawback payment: (1 2 blob).
Program create_clawback_remark(const wallet::ClawbackMetadata& metadata);

// The terms of the clawback coin a standard spend created: `parent` is the
// parent's puzzle uncurried, `puzzle` and `solution` the parent's puzzle and
// solution, run at most kClawbackMatchMaxCost. None when the
// parent is not a standard puzzle, when no clawback REMARK is found, when
// the REMARK does not read (logged "Invalid Clawback metadata {hex}") or
// when no CREATE_COIN pays the clawback puzzle hash the terms rebuild to
// (logged). A failing run is passed on.
std::optional<wallet::ClawbackMetadata> match_clawback_puzzle(const wallet::UncurriedPuzzle& parent,
                                                               const Program& puzzle,
                                                               const Program& solution);

// The spend of a clawback coin by `inner_puzzle` (the sender's or the
// recipient's puzzle), unsigned. ValueError "Cannot spend merkle coin {id},
// recreate puzzle hash {hex}, actual puzzle hash {hex}" when the terms do
// not rebuild the coin's puzzle hash.
CoinSpend generate_clawback_spend_bundle(const Coin& coin, const wallet::ClawbackMetadata& metadata,
                                         const Program& inner_puzzle, const Program& inner_solution);

}  // namespace morv::puzzles
