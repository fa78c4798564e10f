#pragma once
// Tokens (docs/puzzles.md, "Tokens" and "TAILs"): the token layer TUXA_MOD,
// the TAIL modules, and the builders of token puzzles, puzzle hashes and ring
// spends.
//
// A token puzzle is TUXA_MOD curried with (TUXA_MOD_HASH, asset id, inner
// puzzle); the asset id is the tree hash of the token's TAIL. Token coins are
// spent in a ring whose deltas (what each coin puts in beyond its outputs)
// sum to 0. Deltas and subtotals are exact in signed 128 bits: amounts are
// uint64, and sums over many coins pass 64 bits.
//
// Constants are loaded once, on first use; a missing package file throws
// PuzzleLoadError there. Thread-safe.

#include <optional>
#include <span>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/types/program.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::puzzles {

// TUXA_MOD, TUXA_MOD_HASH and the hash of (q . TUXA_MOD) (curried hashes
// from hashes).
const Program& tuxa_mod();
const bytes32& tuxa_mod_hash();
const bytes32& tuxa_mod_hash_quoted();

// The TAIL modules, each curried with one value: the genesis coin id, a
// puzzle hash, a public key, a public key.
const Program& genesis_by_coin_id_mod();
const Program& genesis_by_puzzle_hash_mod();
const Program& everything_with_signature_mod();
const Program& delegated_tail_mod();

// The amount atom of the CREATE_COIN that reveals a TAIL: the byte 8f (-113).
inline constexpr std::uint8_t kTailRevealAmountByte = 0x8f;

// The curried arguments of a token puzzle.
struct TuxaPuzzleArgs {
  bytes32 mod_hash;
  bytes32 asset_id;
  Program inner_puzzle;
};

// The arguments when the module is TUXA_MOD with three curried arguments, the
// first two 32-byte atoms; none otherwise.
std::optional<TuxaPuzzleArgs> match_tuxa_puzzle(const wallet::UncurriedPuzzle& puzzle);
// The inner puzzle of a token puzzle; ValueError "Not a TUXA puzzle" for
// anything else.
Program get_innerpuzzle_from_puzzle(const Program& puzzle);
// `mod` curried with (mod hash, asset id, inner puzzle); the mod hash is
// computed when not given.
Program construct_tuxa_puzzle(const Program& mod, const bytes32& asset_id, const Program& inner_puzzle,
                              const std::optional<bytes32>& mod_hash = std::nullopt);

// The token puzzle hash (TUXA_MOD) around an inner puzzle hash, from hashes
// alone: nothing is built.
bytes32 tuxa_puzzle_hash(const bytes32& asset_id, const bytes32& inner_puzzle_hash);
// The same with the asset's hashes computed once, for many inner puzzle
// hashes of one asset.
class TuxaPuzzleHasher {
 public:
  explicit TuxaPuzzleHasher(const bytes32& asset_id);
  bytes32 operator()(const bytes32& inner_puzzle_hash) const;

 private:
  bytes32 asset_id_hash_;
};

// (CREATE_COIN () -113 tail tail_solution): the inner output that reveals a
// TAIL to the token layer.
Program make_tail_reveal_condition(const Program& tail, const Program& tail_solution);

// One token coin of a ring spend, with what its spend needs.
struct SpendableTUXA {
  Coin coin;
  bytes32 limitations_program_hash;  // the asset id
  Program inner_puzzle;
  Program inner_solution;
  Program limitations_solution;  // the TAIL's solution, when revealed
  wallet::LineageProof lineage_proof;  // the parent's; empty for an eve coin
  i128 extra_delta = 0;  // minted (> 0) or melted (< 0), with the TAIL's approval
  Program limitations_program_reveal;  // the TAIL, when revealed
};

// Running sums before each delta, shifted so that the smallest is 0:
// (-3, 5, -2) gives (3, 0, 5). ValueError on overflow.
std::vector<i128> subtotals_for_deltas(std::span<const i128> deltas);

// (coin's parent id, tree hash of its inner puzzle, amount): what the coin
// before it in a ring passes as its next_coin_proof.
Program next_info_for_spendable_tuxa(const SpendableTUXA& spendable);

// The ring spend of `spendables` in list order, each the previous coin's
// successor (the last the first's), with an empty signature. Every inner
// puzzle runs once (under MAX_BLOCK_COST_ZOBU) to sum its CREATE_COIN
// amounts, TAIL reveals left out; delta = amount - outputs + extra delta.
// ValueError "input and output amounts don't match" when the deltas do not
// sum to 0, and a ValueError for an inner output the token layer would
// refuse (a CREATE_COIN without an integer amount). EvalError when an inner
// puzzle fails.
SpendBundle unsigned_spend_bundle_for_spendable_tuxas(const Program& mod, std::span<const SpendableTUXA> spendables);

}  // namespace morv::puzzles
