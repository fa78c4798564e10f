#pragma once
// The standard puzzle (p2_delegated_puzzle_or_hidden_puzzle, docs/puzzles.md)
// and pay-to-conditions: synthetic keys, puzzles and their hashes, solutions.
//
// Constants are loaded once, on first use; a missing package file throws
// PuzzleLoadError there. Thread-safe.

#include "morv/crypto/bls/elements.hpp"
#include "morv/types/program.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::puzzles {

// The standard puzzle and the tree hash of (q . it).
const Program& standard_puzzle();
const bytes32& standard_quoted_mod_hash();
const Program& p2_conditions_puzzle();

// (=), which fails when run: with it the hidden path can never be used.
const Program& default_hidden_puzzle();
const bytes32& default_hidden_puzzle_hash();

// sha256(public key ‖ hidden puzzle hash) read as a signed integer, reduced
// mod the group order: 32 bytes, big-endian.
std::array<std::uint8_t, 32> calculate_synthetic_offset(const bls::G1Element& public_key,
                                                        const bytes32& hidden_puzzle_hash);
bls::G1Element calculate_synthetic_public_key(const bls::G1Element& public_key, const bytes32& hidden_puzzle_hash);
bls::PrivateKey calculate_synthetic_secret_key(const bls::PrivateKey& secret_key, const bytes32& hidden_puzzle_hash);

// The standard puzzle curried with a synthetic key, and its hash (computed
// from hashes only).
Program puzzle_for_synthetic_public_key(const bls::G1Element& synthetic_public_key);
Program puzzle_for_public_key_and_hidden_puzzle_hash(const bls::G1Element& public_key, const bytes32& hidden_hash);
Program puzzle_for_public_key_and_hidden_puzzle(const bls::G1Element& public_key, const Program& hidden_puzzle);
Program puzzle_for_pk(const bls::G1Element& public_key);  // with the default hidden puzzle
bytes32 puzzle_hash_for_synthetic_public_key(const bls::G1Element& synthetic_public_key);
bytes32 puzzle_hash_for_public_key_and_hidden_puzzle_hash(const bls::G1Element& public_key,
                                                         const bytes32& hidden_hash);
bytes32 puzzle_hash_for_pk(const bls::G1Element& public_key);

// (q . conditions), by running p2_conditions.
Program puzzle_for_conditions(const Program& conditions);
// (() delegated_puzzle solution)
Program solution_for_delegated_puzzle(const Program& delegated_puzzle, const Program& solution);
// The standard puzzle's delegated spend of `conditions`: (() (q . conditions) ()).
// Not to be confused with p2_conditions::solution_for_conditions.
Program solution_for_conditions(const Program& conditions);
// (original_public_key hidden_puzzle solution)
Program solution_for_hidden_puzzle(const bls::G1Element& original_public_key, const Program& hidden_puzzle,
                                   const Program& solution);

namespace p2_conditions {
// A spend of a p2_conditions puzzle that returns `conditions`:
// ((q . conditions) ()).
Program solution_for_conditions(const Program& conditions);
}  // namespace p2_conditions

// Tree hashes of curried programs from hashes alone.
bytes32 shatree_atom(ByteSpan atom);
bytes32 shatree_pair(const bytes32& left, const bytes32& right);
bytes32 calculate_hash_of_quoted_mod_hash(const bytes32& mod_hash);
bytes32 curried_values_tree_hash(std::span<const bytes32> arg_hashes);
// The hash of (a (q . MOD) (c (q . A1) … 1)).
bytes32 curry_and_treehash(const bytes32& quoted_mod_hash, std::span<const bytes32> arg_hashes);

}  // namespace morv::puzzles
