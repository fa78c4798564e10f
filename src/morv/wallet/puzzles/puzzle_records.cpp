/*
 * Builds the list program of a lineage proof and splits a curried puzzle into module and
 * arguments.
 */
#include "morv/wallet/puzzles/puzzle_records.hpp"

#include <utility>
#include <vector>

namespace morv::wallet {

Program LineageProof::to_program() const {
  // Absent fields leave no placeholder: with only amount set, the list has one item.
  std::vector<Program> items;
  if (parent_name) items.push_back(Program::atom(*parent_name));
  if (inner_puzzle_hash) items.push_back(Program::atom(*inner_puzzle_hash));
  if (amount) items.push_back(Program::integer(amount->value()));
  return Program::list(items);
}

UncurriedPuzzle uncurry_puzzle(const Program& puzzle) {
  auto [mod, args] = puzzle.uncurry();
  return UncurriedPuzzle{std::move(mod), std::move(args)};
}

}  // namespace morv::wallet
