/*
 * Hands out three puzzle modules and their tree hashes from function-local statics. Each hash
 * accessor goes through its module's accessor, so asking for a hash first also loads the module;
 * an initialiser that throws runs again on the next call.
 */
#include "morv/wallet/puzzles/settlement_puzzles.hpp"

#include "morv/wallet/puzzles/load_puzzle.hpp"

namespace morv::puzzles {

const Program& offer_mod() {
  static const Program p = load_puzzle("settlement_payments");
  return p;
}

const bytes32& offer_mod_hash() {
  static const bytes32 h(offer_mod().get_tree_hash());
  return h;
}

const Program& offer_mod_old() {
  static const Program p = load_puzzle("settlement_payments_old");
  return p;
}

const bytes32& offer_mod_old_hash() {
  static const bytes32 h(offer_mod_old().get_tree_hash());
  return h;
}

const Program& legacy_tuxa_mod() {
  static const Program p = load_puzzle("tuxa_v1");
  return p;
}

const bytes32& legacy_tuxa_mod_hash() {
  static const bytes32 h(legacy_tuxa_mod().get_tree_hash());
  return h;
}

}  // namespace morv::puzzles
