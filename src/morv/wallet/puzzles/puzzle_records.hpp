#pragma once
// Records the puzzle drivers take and the wallets keep: lineage proofs and
// uncurried puzzles. Immutable values.

#include <optional>

#include "morv/types/program.hpp"
#include "morv/util/streamable.hpp"

namespace morv::wallet {

// What a singleton or token spend proves about its parent. Every field may
// be absent.
struct LineageProof {
  std::optional<bytes32> parent_name;
  std::optional<bytes32> inner_puzzle_hash;
  std::optional<uint64> amount;
  MORV_STREAMABLE(LineageProof, parent_name, inner_puzzle_hash, amount)
  MORV_FIELD_DEFAULTS(parent_name, inner_puzzle_hash, amount)

  // The present fields, in field order, as a list program.
  Program to_program() const;
  bool is_none() const { return !parent_name && !inner_puzzle_hash && !amount; }
};

struct UncurriedPuzzle {
  Program mod;
  Program args;
  friend bool operator==(const UncurriedPuzzle&, const UncurriedPuzzle&) = default;
};

// The module and arguments of a curried puzzle; the puzzle itself and nil
// when it is not curried.
UncurriedPuzzle uncurry_puzzle(const Program& puzzle);

}  // namespace morv::wallet

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::LineageProof)
}  // namespace morv
