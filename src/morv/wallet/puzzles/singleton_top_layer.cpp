/*
 * Builds singleton puzzles, solutions and puzzle hashes, and takes singleton puzzles apart again.
 * Both versions' builders meet in curry_singleton, while create_singleton_puzzle_hash rebuilds the
 * same tree from hashes alone, so a change to the struct or to the argument order has to be made
 * in both places. Recognition goes through is_singleton, which compares tree hashes with the
 * version-1.1 module.
 */
#include "morv/wallet/puzzles/singleton_top_layer.hpp"

#include <array>
#include <vector>

#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {

const Program& singleton_top_layer_mod() {
  static const Program p = load_puzzle("singleton_top_layer_v1_1");
  return p;
}

const bytes32& singleton_top_layer_mod_hash() {
  static const bytes32 h(singleton_top_layer_mod().get_tree_hash());
  return h;
}

const bytes32& singleton_top_layer_mod_hash_quoted() {
  static const bytes32 h = calculate_hash_of_quoted_mod_hash(singleton_top_layer_mod_hash());
  return h;
}

const Program& singleton_top_layer_v1_0_mod() {
  static const Program p = load_puzzle("singleton_top_layer");
  return p;
}

const bytes32& singleton_top_layer_v1_0_mod_hash() {
  static const bytes32 h(singleton_top_layer_v1_0_mod().get_tree_hash());
  return h;
}

const Program& singleton_launcher() {
  static const Program p = load_puzzle("singleton_launcher");
  return p;
}

const bytes32& singleton_launcher_hash() {
  static const bytes32 h(singleton_launcher().get_tree_hash());
  return h;
}

const Program& p2_singleton_mod() {
  static const Program p = load_puzzle("p2_singleton");
  return p;
}

const Program& p2_singleton_or_delayed_mod() {
  static const Program p = load_puzzle("p2_singleton_or_delayed_puzhash");
  return p;
}

// The launcher puzzle hash is itself the tail, with no nil after it: two nested pairs, not a
// three-item list. create_singleton_puzzle_hash hashes exactly this shape.
Program singleton_struct(const bytes32& mod_hash, const bytes32& launcher_id, const bytes32& launcher_puzzle_hash) {
  return Program::cons(Program::atom(mod_hash),
                       Program::cons(Program::atom(launcher_id), Program::atom(launcher_puzzle_hash)));
}

std::optional<Program> match_singleton_puzzle(const wallet::UncurriedPuzzle& puzzle) {
  // Only the module is tested. The arguments come back as they were curried, in whatever number,
  // so a caller has to check their count before indexing them, as get_inner_puzzle_from_singleton
  // does.
  if (!is_singleton(puzzle.mod)) return std::nullopt;
  return puzzle.args;
}

bool is_singleton(const Program& mod) { return bytes32(mod.get_tree_hash()) == singleton_top_layer_mod_hash(); }

std::optional<Program> get_inner_puzzle_from_singleton(const Program& puzzle) {
  const auto [mod, args] = puzzle.uncurry();
  if (!is_singleton(mod)) return std::nullopt;
  const std::vector<Program> items = args.as_iter();
  // The struct is item 0 and the inner puzzle item 1; the count is tested first so that items[1]
  // exists.
  if (items.size() != 2) return std::nullopt;
  return items[1];
}

Coin generate_launcher_coin(const Coin& coin, uint64 amount) {
  return Coin{coin.name(), singleton_launcher_hash(), amount};
}

namespace {

// mod_hash has to be the tree hash of mod, since it goes into the struct as the module's own hash.
// The two callers each pass the module and the cached hash of one version together.
Program curry_singleton(const Program& mod, const bytes32& mod_hash, const bytes32& launcher_id,
                        const Program& inner_puzzle, const bytes32& launcher_hash) {
  const std::array<Program, 2> args{singleton_struct(mod_hash, launcher_id, launcher_hash), inner_puzzle};
  return mod.curry(args);
}

}  // namespace

Program puzzle_for_singleton(const bytes32& launcher_id, const Program& inner_puzzle, const bytes32& launcher_hash) {
  return curry_singleton(singleton_top_layer_mod(), singleton_top_layer_mod_hash(), launcher_id, inner_puzzle,
                         launcher_hash);
}

Program puzzle_for_singleton_v1_0(const bytes32& launcher_id, const Program& inner_puzzle,
                                  const bytes32& launcher_hash) {
  return curry_singleton(singleton_top_layer_v1_0_mod(), singleton_top_layer_v1_0_mod_hash(), launcher_id,
                         inner_puzzle, launcher_hash);
}

Program solution_for_singleton(const wallet::LineageProof& lineage_proof, uint64 amount,
                               const Program& inner_solution) {
  const std::array<Program, 3> items{lineage_proof.to_program(), Program::integer(amount.value()), inner_solution};
  return Program::list(items);
}

Program create_singleton_puzzle(const Program& inner_puzzle, const bytes32& launcher_id) {
  return puzzle_for_singleton(launcher_id, inner_puzzle, singleton_launcher_hash());
}

bytes32 create_singleton_puzzle_hash(const bytes32& inner_puzzle_hash, const bytes32& launcher_id) {
  // The struct's tree hash: (mod_hash . (launcher_id . launcher_hash)).
  const bytes32 struct_hash =
      shatree_pair(shatree_atom(singleton_top_layer_mod_hash()),
                   shatree_pair(shatree_atom(launcher_id), shatree_atom(singleton_launcher_hash())));
  // Both entries are tree hashes of whole arguments and go in as they are. Passing
  // inner_puzzle_hash through shatree_atom, as is done with the raw launcher id above, would
  // describe an argument that is a 32-byte atom instead of the inner puzzle.
  const std::array<bytes32, 2> arg_hashes{struct_hash, inner_puzzle_hash};
  return curry_and_treehash(singleton_top_layer_mod_hash_quoted(), arg_hashes);
}

}  // namespace morv::puzzles
