/*
 * Derives synthetic keys and builds the standard puzzle, its solutions and its puzzle hash. A
 * public key and a hidden puzzle hash give an offset, the offset gives the synthetic key, and that
 * key is either curried into the module or hashed as its argument; both routes share
 * calculate_synthetic_public_key and so agree on the key. The tree-hash helpers at the end work
 * without building programs, and the singleton and token builders depend on them too.
 */
#include "morv/wallet/puzzles/standard_puzzle.hpp"

#include <gmpxx.h>

#include <vector>

#include "morv/util/sha256.hpp"
#include "morv/vm/int_encoding.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"

namespace morv::puzzles {
namespace {

// The order r of the BLS12-381 groups.
const mpz_class& group_order() {
  static const mpz_class r("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001", 16);
  return r;
}

// A value in 0 … r − 1 as 32 big-endian bytes.
std::array<std::uint8_t, 32> scalar_bytes(const mpz_class& v) {
  std::array<std::uint8_t, 32> out{};
  std::size_t count = 0;
  std::vector<std::uint8_t> buf(32);
  // mpz_export writes no leading zero bytes and sets count to the bytes written, 0 for the value
  // 0. The copy is therefore aligned to the end of the zero-filled array: 258 is exported as 01 02
  // and lands in bytes 30 and 31. A value of more than 32 bytes would overrun buf, hence the range
  // required above.
  mpz_export(buf.data(), &count, 1, 1, 1, 0, v.get_mpz_t());
  std::copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(count), out.end() - static_cast<std::ptrdiff_t>(count));
  return out;
}

mpz_class reduce(const mpz_class& v) {
  mpz_class out;
  // Floor division by a positive divisor leaves a remainder that is not negative, so −1 becomes r
  // − 1. A truncating remainder would keep the sign, which mpz_export then ignores, and a negative
  // digest would give the wrong scalar.
  mpz_fdiv_r(out.get_mpz_t(), v.get_mpz_t(), group_order().get_mpz_t());
  return out;
}

}  // namespace

const Program& standard_puzzle() {
  static const Program p = load_puzzle("p2_delegated_puzzle_or_hidden_puzzle");
  return p;
}

const bytes32& standard_quoted_mod_hash() {
  static const bytes32 h = calculate_hash_of_quoted_mod_hash(bytes32(standard_puzzle().get_tree_hash()));
  return h;
}

const Program& p2_conditions_puzzle() {
  static const Program p = load_puzzle("p2_conditions");
  return p;
}

const Program& default_hidden_puzzle() {
  static const Program p = Program::fromhex("ff0980");
  return p;
}

const bytes32& default_hidden_puzzle_hash() {
  static const bytes32 h(default_hidden_puzzle().get_tree_hash());
  return h;
}

std::array<std::uint8_t, 32> calculate_synthetic_offset(const bls::G1Element& public_key,
                                                        const bytes32& hidden_puzzle_hash) {
  Sha256 h;
  h.update(public_key.to_bytes()).update(hidden_puzzle_hash);
  // Read signed, as the puzzle's pubkey_for_exp reads it: a digest whose
  // first bit is set is negative.
  return scalar_bytes(reduce(vm::int_from_bytes(h.finish())));
}

bls::G1Element calculate_synthetic_public_key(const bls::G1Element& public_key, const bytes32& hidden_puzzle_hash) {
  const auto offset = calculate_synthetic_offset(public_key, hidden_puzzle_hash);
  // The offset is treated as a secret key and its public point is added. This matches
  // calculate_synthetic_secret_key, which adds the same offset to the secret scalar: (s + o)·G =
  // s·G + o·G.
  return public_key + bls::PrivateKey::from_bytes(offset).get_g1();
}

bls::PrivateKey calculate_synthetic_secret_key(const bls::PrivateKey& secret_key, const bytes32& hidden_puzzle_hash) {
  const auto offset = calculate_synthetic_offset(secret_key.get_g1(), hidden_puzzle_hash);
  // Two scalars below r can add up to as much as 2r − 2, so the sum is reduced again before
  // export: r − 1 plus 3 becomes 2.
  const mpz_class sum = vm::uint_from_bytes(secret_key.to_bytes()) + vm::uint_from_bytes(offset);
  return bls::PrivateKey::from_bytes(scalar_bytes(reduce(sum)));
}

Program puzzle_for_synthetic_public_key(const bls::G1Element& synthetic_public_key) {
  const Program key = Program::atom(synthetic_public_key.to_bytes());
  return standard_puzzle().curry(std::span(&key, 1));
}

Program puzzle_for_public_key_and_hidden_puzzle_hash(const bls::G1Element& public_key, const bytes32& hidden_hash) {
  return puzzle_for_synthetic_public_key(calculate_synthetic_public_key(public_key, hidden_hash));
}

Program puzzle_for_public_key_and_hidden_puzzle(const bls::G1Element& public_key, const Program& hidden_puzzle) {
  return puzzle_for_public_key_and_hidden_puzzle_hash(public_key, bytes32(hidden_puzzle.get_tree_hash()));
}

Program puzzle_for_pk(const bls::G1Element& public_key) {
  return puzzle_for_public_key_and_hidden_puzzle_hash(public_key, default_hidden_puzzle_hash());
}

// Has to equal the tree hash of puzzle_for_synthetic_public_key for the same key: one curried
// argument, the key's bytes as an atom.
bytes32 puzzle_hash_for_synthetic_public_key(const bls::G1Element& synthetic_public_key) {
  const bytes32 key_hash = shatree_atom(synthetic_public_key.to_bytes());
  return curry_and_treehash(standard_quoted_mod_hash(), std::span(&key_hash, 1));
}

bytes32 puzzle_hash_for_public_key_and_hidden_puzzle_hash(const bls::G1Element& public_key,
                                                         const bytes32& hidden_hash) {
  return puzzle_hash_for_synthetic_public_key(calculate_synthetic_public_key(public_key, hidden_hash));
}

bytes32 puzzle_hash_for_pk(const bls::G1Element& public_key) {
  return puzzle_hash_for_public_key_and_hidden_puzzle_hash(public_key, default_hidden_puzzle_hash());
}

Program puzzle_for_conditions(const Program& conditions) {
  // p2_conditions takes the conditions as its first argument, so they are wrapped in a one-item
  // list; passed bare, the first condition would be taken for the whole list.
  const Program args = Program::cons(conditions, Program());
  return p2_conditions_puzzle().run(args);
}

Program solution_for_delegated_puzzle(const Program& delegated_puzzle, const Program& solution) {
  // The leading nil fills the place where solution_for_hidden_puzzle puts the original public key;
  // nil there selects the delegated path.
  const Program items[] = {Program(), delegated_puzzle, solution};
  return Program::list(items);
}

Program solution_for_conditions(const Program& conditions) {
  // The delegated puzzle is a quote, which returns its conditions whatever it is given, so a nil
  // solution is enough.
  return solution_for_delegated_puzzle(puzzle_for_conditions(conditions), Program());
}

namespace p2_conditions {
Program solution_for_conditions(const Program& conditions) {
  const Program items[] = {puzzle_for_conditions(conditions), Program()};
  return Program::list(items);
}
}  // namespace p2_conditions

Program solution_for_hidden_puzzle(const bls::G1Element& original_public_key, const Program& hidden_puzzle,
                                   const Program& solution) {
  // The key is the one before the offset was added: the puzzle derives the synthetic key from it
  // and the hidden puzzle's hash, and compares that with the curried one.
  const Program items[] = {Program::atom(original_public_key.to_bytes()), hidden_puzzle, solution};
  return Program::list(items);
}

bytes32 shatree_atom(ByteSpan atom) {
  Sha256 h;
  // The prefix, 1 for an atom and 2 for a pair, keeps the two apart: without it a 64-byte atom
  // made of two hashes would hash like the pair of them.
  const std::uint8_t tag = 1;
  h.update(std::span(&tag, 1)).update(atom);
  return bytes32(h.finish());
}

bytes32 shatree_pair(const bytes32& left, const bytes32& right) {
  Sha256 h;
  const std::uint8_t tag = 2;
  h.update(std::span(&tag, 1)).update(left).update(right);
  return bytes32(h.finish());
}

namespace {
// Tree hashes of the atoms the curried shape is made of.
const bytes32& op_hash(std::uint8_t op) {
  static const std::uint8_t ops[] = {1, 2, 4};
  static const bytes32 hashes[] = {shatree_atom(std::span(&ops[0], 1)), shatree_atom(std::span(&ops[1], 1)),
                                   shatree_atom(std::span(&ops[2], 1))};
  // op has to be 1, 2 or 4, as the three callers below pass; the last entry serves whatever is
  // neither 1 nor 2.
  return hashes[op == 1 ? 0 : op == 2 ? 1 : 2];
}
const bytes32& q_hash() { return op_hash(1); }  // also the hash of the environment path 1
const bytes32& a_hash() { return op_hash(2); }
const bytes32& c_hash() { return op_hash(4); }
const bytes32& nil_hash() {
  static const bytes32 h = shatree_atom({});
  return h;
}
}  // namespace

bytes32 calculate_hash_of_quoted_mod_hash(const bytes32& mod_hash) { return shatree_pair(q_hash(), mod_hash); }

bytes32 curried_values_tree_hash(std::span<const bytes32> arg_hashes) {
  // (c (q . A1) REST) … ending in 1 (the environment, the same atom as q).
  bytes32 acc = q_hash();
  // Walks from the last argument to the first, because each step wraps the tail built so far and
  // the first argument has to end up outermost. For A1 and A2, acc stands for 1, then (c (q . A2)
  // 1), then (c (q . A1) (c (q . A2) 1)). With no arguments the result is the hash of 1.
  for (auto it = arg_hashes.rbegin(); it != arg_hashes.rend(); ++it) {
    // The argument sits in a bare pair with q, as a quote is (q . A), while the c form is a proper
    // list and needs the closing nil.
    acc = shatree_pair(c_hash(), shatree_pair(shatree_pair(q_hash(), *it), shatree_pair(acc, nil_hash())));
  }
  return acc;
}

bytes32 curry_and_treehash(const bytes32& quoted_mod_hash, std::span<const bytes32> arg_hashes) {
  // The first hash has to be that of (q . MOD), not of MOD: either is 32 bytes, and the plain one
  // would yield a hash that no curried puzzle of that module has.
  return shatree_pair(a_hash(), shatree_pair(quoted_mod_hash, shatree_pair(curried_values_tree_hash(arg_hashes),
                                                                              nil_hash())));
}

}  // namespace morv::puzzles
