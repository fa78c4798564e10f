/*
 * Each accessor loads its puzzle by name into a function-local static on the first call, and later
 * calls return that same object.
 */
#include "morv/wallet/puzzles/generator_mods.hpp"

#include "morv/wallet/puzzles/load_puzzle.hpp"

namespace morv::puzzles {

const SerializedProgram& generator_mod() {
  static const SerializedProgram p = load_serialized_puzzle("rom_bootstrap_generator");
  return p;
}

const SerializedProgram& generator2_mod() {
  static const SerializedProgram p = load_serialized_puzzle("rom_bootstrap_generator2");
  return p;
}

}  // namespace morv::puzzles
