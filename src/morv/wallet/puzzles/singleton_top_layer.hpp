#pragma once
// Singletons (docs/puzzles.md, "Singletons"): the top-layer modules of both
// versions, the launcher, the pay-to-singleton puzzles, and the builders of
// singleton puzzles, hashes and solutions.
//
// A singleton's struct is (module hash . (launcher id . launcher puzzle
// hash)); its full puzzle is its top layer curried with (struct, inner
// puzzle). Version 1.1 is the top layer of identities, NFTs, credentials and
// data-layer stores; version 1.0 that of pool singletons. Their module hashes
// differ, so a builder of one version never recognises the other.
//
// Constants are loaded once, on first use; a missing package file throws
// PuzzleLoadError there. Thread-safe.

#include <optional>

#include "morv/types/coin.hpp"
#include "morv/types/program.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::puzzles {

// SINGLETON_TOP_LAYER_MOD (version 1.1), its hash and the hash of
// (q . module), for curried hashes built from hashes.
const Program& singleton_top_layer_mod();
const bytes32& singleton_top_layer_mod_hash();
const bytes32& singleton_top_layer_mod_hash_quoted();
// The version-1.0 top layer (pool singletons) and its hash.
const Program& singleton_top_layer_v1_0_mod();
const bytes32& singleton_top_layer_v1_0_mod_hash();
// SINGLETON_LAUNCHER and SINGLETON_LAUNCHER_HASH.
const Program& singleton_launcher();
const bytes32& singleton_launcher_hash();
// P2_SINGLETON_MOD: the absorb path alone.
const Program& p2_singleton_mod();
// P2_SINGLETON_OR_DELAYED_MOD: the absorb path and the delayed escape (pool
// rewards).
const Program& p2_singleton_or_delayed_mod();

// (mod_hash . (launcher_id . launcher_puzzle_hash))
Program singleton_struct(const bytes32& mod_hash, const bytes32& launcher_id, const bytes32& launcher_puzzle_hash);

// The curried arguments (struct inner_puzzle) when the module is the
// version-1.1 top layer; none otherwise.
std::optional<Program> match_singleton_puzzle(const wallet::UncurriedPuzzle& puzzle);
// Whether `mod` is the version-1.1 top layer.
bool is_singleton(const Program& mod);
// The inner puzzle of a version-1.1 singleton puzzle; none for anything else
// (a version-1.0 singleton included).
std::optional<Program> get_inner_puzzle_from_singleton(const Program& puzzle);

// The launcher coin a coin funds: (coin id, SINGLETON_LAUNCHER_HASH, amount).
Coin generate_launcher_coin(const Coin& coin, uint64 amount);

// The version-1.1 (puzzle_for_singleton) and version-1.0
// (puzzle_for_singleton_v1_0) top layers curried with the struct of
// `launcher_id` and the inner puzzle.
Program puzzle_for_singleton(const bytes32& launcher_id, const Program& inner_puzzle,
                             const bytes32& launcher_hash = singleton_launcher_hash());
Program puzzle_for_singleton_v1_0(const bytes32& launcher_id, const Program& inner_puzzle,
                                  const bytes32& launcher_hash = singleton_launcher_hash());

// (lineage my_amount inner_solution): the lineage is (parent id, amount) for
// the first spend after the launcher (no inner puzzle hash in the proof),
// (parent id, parent inner puzzle hash, parent amount) for later spends.
Program solution_for_singleton(const wallet::LineageProof& lineage_proof, uint64 amount,
                               const Program& inner_solution);

// The version-1.1 full puzzle around `inner_puzzle` with the standard
// launcher, and its tree hash from the inner puzzle hash alone (nothing is
// built).
Program create_singleton_puzzle(const Program& inner_puzzle, const bytes32& launcher_id);
bytes32 create_singleton_puzzle_hash(const bytes32& inner_puzzle_hash, const bytes32& launcher_id);

}  // namespace morv::puzzles
