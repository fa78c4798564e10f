/*
 * Builds token puzzles and their hashes, recognises them, and turns a list of token coins into one
 * ring spend. The ring builder first runs the inner puzzles to get a delta for each coin, checks
 * that the deltas cancel, and only then writes the spends with their subtotals and neighbour
 * links. Puzzles are made by currying and hashes by TuxaPuzzleHasher, and both have to keep the
 * same argument order.
 */
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"

#include <algorithm>
#include <array>

#include "morv/util/errors.hpp"
#include "morv/wallet/puzzles/int128_atom.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {

const Program& tuxa_mod() {
  static const Program p = load_puzzle("tuxa_v2");
  return p;
}

const bytes32& tuxa_mod_hash() {
  static const bytes32 h(tuxa_mod().get_tree_hash());
  return h;
}

const bytes32& tuxa_mod_hash_quoted() {
  static const bytes32 h = calculate_hash_of_quoted_mod_hash(tuxa_mod_hash());
  return h;
}

const Program& genesis_by_coin_id_mod() {
  static const Program p = load_puzzle("genesis_by_coin_id");
  return p;
}

const Program& genesis_by_puzzle_hash_mod() {
  static const Program p = load_puzzle("genesis_by_puzzle_hash");
  return p;
}

const Program& everything_with_signature_mod() {
  static const Program p = load_puzzle("everything_with_signature");
  return p;
}

const Program& delegated_tail_mod() {
  static const Program p = load_puzzle("delegated_tail");
  return p;
}

namespace {

bool is_atom_of_size(const Program& p, std::size_t size) { return !p.listp() && p.as_atom().size() == size; }

bytes32 bytes32_of(const Program& p) { return bytes32::from_bytes(p.as_atom()); }

i128 checked_add(i128 a, i128 b) {
  i128 r;
  // Signed overflow in plain C++ arithmetic is undefined behaviour; the builtin reports it
  // instead, so a sum out of range ends in an error before it is used.
  if (__builtin_add_overflow(a, b, &r)) throw ValueError("token amounts overflow 128 bits");
  return r;
}

i128 checked_sub(i128 a, i128 b) {
  i128 r;
  if (__builtin_sub_overflow(a, b, &r)) throw ValueError("token amounts overflow 128 bits");
  return r;
}

// The sum of the CREATE_COIN amounts of an inner output, TAIL reveals left out.
i128 output_total(const Program& conditions) {
  i128 total = 0;
  for (const Program& condition : conditions.as_iter()) {
    if (!condition.listp()) continue;
    const Program opcode = condition.first();
    // Matches the exact one-byte atom 51, CREATE_COIN. Other conditions do not count towards the
    // total.
    if (opcode.listp() || opcode.as_atom().size() != 1 || opcode.as_atom()[0] != 51) continue;
    const std::vector<Program> args = condition.rest().as_iter();
    // The opcode is already cut off, so args[0] is the puzzle hash and args[1] the amount.
    if (args.size() < 2 || args[1].listp()) throw ValueError("CREATE_COIN without an integer amount");
    const ByteSpan amount = args[1].as_atom();
    // Has to come before the decoding: read as a number, this amount is −113 and would lower the
    // total by 113 for a condition that creates no coin.
    if (amount.size() == 1 && amount[0] == kTailRevealAmountByte) continue;
    total = checked_add(total, int128_from_atom(amount));
  }
  return total;
}

}  // namespace

std::optional<TuxaPuzzleArgs> match_tuxa_puzzle(const wallet::UncurriedPuzzle& puzzle) {
  // Compared by structure: a different module differs within a few nodes.
  if (!(puzzle.mod == tuxa_mod())) return std::nullopt;
  const std::vector<Program> args = puzzle.args.as_iter();
  // The count is tested first and || stops there, so a shorter list is not indexed, and bytes32_of
  // below gets only 32-byte atoms.
  if (args.size() != 3 || !is_atom_of_size(args[0], 32) || !is_atom_of_size(args[1], 32)) return std::nullopt;
  return TuxaPuzzleArgs{bytes32_of(args[0]), bytes32_of(args[1]), args[2]};
}

Program get_innerpuzzle_from_puzzle(const Program& puzzle) {
  const std::optional<TuxaPuzzleArgs> args = match_tuxa_puzzle(wallet::uncurry_puzzle(puzzle));
  if (!args) throw ValueError("Not a TUXA puzzle");
  return args->inner_puzzle;
}

Program construct_tuxa_puzzle(const Program& mod, const bytes32& asset_id, const Program& inner_puzzle,
                              const std::optional<bytes32>& mod_hash) {
  // A given mod_hash has to be the tree hash of mod. The ring builder passes it in so that it is
  // computed once for all its coins.
  const bytes32 hash = mod_hash ? *mod_hash : bytes32(mod.get_tree_hash());
  const std::array<Program, 3> args{Program::atom(hash), Program::atom(asset_id), inner_puzzle};
  return mod.curry(args);
}

TuxaPuzzleHasher::TuxaPuzzleHasher(const bytes32& asset_id) : asset_id_hash_(shatree_atom(asset_id)) {}

bytes32 TuxaPuzzleHasher::operator()(const bytes32& inner_puzzle_hash) const {
  static const bytes32 mod_hash_hash = shatree_atom(tuxa_mod_hash());
  // The module hash and the asset id are arguments that are atoms, so their atom hashes are used;
  // inner_puzzle_hash is already the tree hash of the third argument and goes in unwrapped.
  const std::array<bytes32, 3> arg_hashes{mod_hash_hash, asset_id_hash_, inner_puzzle_hash};
  return curry_and_treehash(tuxa_mod_hash_quoted(), arg_hashes);
}

bytes32 tuxa_puzzle_hash(const bytes32& asset_id, const bytes32& inner_puzzle_hash) {
  return TuxaPuzzleHasher(asset_id)(inner_puzzle_hash);
}

Program make_tail_reveal_condition(const Program& tail, const Program& tail_solution) {
  // −113 encodes as the single byte 8f, equal to kTailRevealAmountByte, which is how output_total
  // knows to leave this condition out.
  const std::array<Program, 5> items{Program::integer(51), Program(), Program::integer(-113), tail, tail_solution};
  return Program::list(items);
}

std::vector<i128> subtotals_for_deltas(std::span<const i128> deltas) {
  std::vector<i128> subtotals;
  subtotals.reserve(deltas.size());
  i128 running = 0;
  for (const i128 delta : deltas) {
    // Stored before the coin's own delta is added, so the first sum is 0. For (-3, 5, -2) the
    // stored sums are 0, -3, 2; taking away the lowest, -3, gives 3, 0, 5.
    subtotals.push_back(running);
    running = checked_add(running, delta);
  }
  // min_element returns the end iterator for an empty range, which must not be dereferenced.
  if (subtotals.empty()) return subtotals;
  const i128 lowest = *std::min_element(subtotals.begin(), subtotals.end());
  // Every running sum lies within the range of the sums, so shifting by the
  // lowest cannot overflow where the sums did not.
  for (i128& s : subtotals) s -= lowest;
  return subtotals;
}

Program next_info_for_spendable_tuxa(const SpendableTUXA& spendable) {
  // The middle item is the hash of the inner puzzle, unlike this_coin in the ring builder, which
  // carries the coin's full puzzle hash.
  const std::array<Program, 3> items{Program::atom(spendable.coin.parent_coin_info),
                                     Program::atom(bytes32(spendable.inner_puzzle.get_tree_hash())),
                                     Program::integer(spendable.coin.amount.value())};
  return Program::list(items);
}

SpendBundle unsigned_spend_bundle_for_spendable_tuxas(const Program& mod,
                                                      std::span<const SpendableTUXA> spendables) {
  const std::size_t n = spendables.size();
  std::vector<i128> deltas;
  deltas.reserve(n);
  i128 total = 0;
  for (const SpendableTUXA& s : spendables) {
    // The inner puzzles are the wallet's or an offer's: bounded like any run.
    const auto [cost, conditions] = s.inner_puzzle.run_with_cost(INFINITE_COST, s.inner_solution);
    (void)cost;
    const i128 outputs = output_total(conditions);
    // The amount is widened to 128 bits first, since the outputs may exceed it and an unsigned
    // subtraction would wrap. A coin of 100 that creates 150 with an extra delta of 50 has delta
    // 0; one that creates 70 with no extra delta has 30, which other coins must take up.
    const i128 delta = checked_add(checked_sub(static_cast<i128>(s.coin.amount.value()), outputs), s.extra_delta);
    deltas.push_back(delta);
    total = checked_add(total, delta);
  }
  // Tested before any spend is built. An empty list has total 0 and gives a bundle without spends.
  if (total != 0) throw ValueError("input and output amounts don't match");
  const std::vector<i128> subtotals = subtotals_for_deltas(deltas);

  const bytes32 mod_hash(mod.get_tree_hash());
  SpendBundle bundle;
  bundle.coin_spends.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const SpendableTUXA& s = spendables[i];
    // Adding n before taking 1 away keeps the unsigned index from wrapping at i = 0. With three
    // coins, coin 0 has coin 2 before it and coin 1 after it; a single coin is its own neighbour
    // on both sides.
    const SpendableTUXA& prev = spendables[(i + n - 1) % n];
    const SpendableTUXA& next = spendables[(i + 1) % n];
    // The coin's puzzle hash has to be the hash of this puzzle, so mod must be the module the coin
    // was created with; a reveal with another hash does not spend the coin.
    const Program puzzle = construct_tuxa_puzzle(mod, s.limitations_program_hash, s.inner_puzzle, mod_hash);
    const std::array<Program, 3> this_coin{Program::atom(s.coin.parent_coin_info), Program::atom(s.coin.puzzle_hash),
                                           Program::integer(s.coin.amount.value())};
    // The token layer reads these by position, so the order is fixed. A TAIL is not among them: it
    // reaches the layer through the condition of make_tail_reveal_condition, which the inner
    // puzzle has to return.
    const std::array<Program, 7> solution{s.inner_solution,
                                          s.lineage_proof.to_program(),
                                          Program::atom(prev.coin.name()),
                                          Program::list(this_coin),
                                          next_info_for_spendable_tuxa(next),
                                          Program::atom(int128_to_atom(subtotals[i])),
                                          Program::atom(int128_to_atom(s.extra_delta))};
    bundle.coin_spends.push_back(CoinSpend{s.coin, SerializedProgram::from_program(puzzle),
                                           SerializedProgram::from_program(Program::list(solution))});
  }
  return bundle;
}

}  // namespace morv::puzzles
