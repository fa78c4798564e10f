/*
 * Turns a PoolState into the puzzles of a pooling singleton, builds the spends that move it, and
 * reads the state back from those spends. The state, launcher id, genesis challenge and delay
 * values fix one inner puzzle, which the singleton layer wraps. Both spend builders recompute that
 * puzzle from the `current` state they are given and take the coin to spend from `last_spend`, so
 * the two arguments must describe the same moment. Travel spends write the next state into an
 * extra-data list under "p", and solution_to_pool_state finds it there by telling the solution
 * shapes apart. The curried modules and their hashes are shared statics, built once on first use.
 */
#include "morv/pools/pool_puzzles.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "morv/consensus/block_rewards.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::pools {

namespace {

const Logger& logger() {
  static const Logger log("morv.pools.pool_puzzles");
  return log;
}

// The compiled module curried with its own tree hash.
Program self_curried(const char* name) {
  const Program compiled = puzzles::load_puzzle(name);
  // The hash is taken before currying, so it differs from the hash of the program returned here;
  // the `*_mod_hash` functions give the latter.
  const std::array<Program, 1> args{Program::atom(bytes32(compiled.get_tree_hash()))};
  return compiled.curry(args);
}

Program atom_of(const bytes32& b) { return Program::atom(b); }
Program atom_of(const bls::G1Element& key) { return Program::atom(key.to_bytes()); }

// `what` names the value in the error text. The pair test comes first because a pair has no atom
// bytes to measure.
bytes32 sized32(const Program& p, const char* what) {
  if (p.listp() || p.as_atom().size() != 32) throw ValueError(fmt::format("{} is not 32 bytes", what));
  return bytes32::from_bytes(p.as_atom());
}

// Walks the list until the tail is no longer a pair. The terminator is dropped unexamined, and an
// atom gives an empty vector, so callers check the item count before they index.
std::vector<Program> list_items(const Program& p) {
  std::vector<Program> out;
  Program rest = p;
  while (rest.listp()) {
    out.push_back(rest.first());
    rest = rest.rest();
  }
  return out;
}

// The value of the first (key . value) pair of `key`, if any.
std::optional<Program> extra_data_value(const Program& extra_data, std::string_view key) {
  for (const Program& pair : list_items(extra_data)) {
    // Entries that are not pairs, or whose key is itself a pair, are passed over, so unknown data
    // in the list does not stop the search.
    if (!pair.listp() || pair.first().listp()) continue;
    const ByteSpan k = pair.first().as_atom();
    // The value is the whole rest of the pair: ("t" . 600) gives the atom 600, while ("t" 600)
    // gives a one-item list, which the callers reject.
    if (std::string_view(reinterpret_cast<const char*>(k.data()), k.size()) == key) return pair.rest();
  }
  return std::nullopt;
}

Program pair_of(std::string_view key, const Program& value) { return Program::cons(Program::text(key), value); }

Program launcher_extra_data_of(const CoinSpend& launcher_spend) {
  // "rrf" is rest, rest, first: the third item of the launcher solution. In a singleton solution
  // the same path leads to the inner solution.
  return launcher_spend.solution.to_program().at("rrf");
}

// The lineage proof of the singleton `last_spend` created: (launcher parent,
// launcher amount) after the launcher, else (parent's parent, parent's inner
// puzzle hash, parent's amount).
wallet::LineageProof lineage_after(const CoinSpend& last_spend) {
  const Coin& parent = last_spend.coin;
  // The launcher is not a singleton and has no inner puzzle, so the first singleton proves its
  // descent with a proof that leaves the hash out.
  if (parent.puzzle_hash == puzzles::singleton_launcher_hash()) {
    return wallet::LineageProof{parent.parent_coin_info, std::nullopt, parent.amount};
  }
  const auto [mod, args] = last_spend.puzzle_reveal.to_program().uncurry();
  const std::vector<Program> items = list_items(args);
  // The singleton layer has two curried values, and the second is the inner puzzle whose hash the
  // proof needs.
  if (items.size() != 2) throw ValueError("the last spend is not a singleton spend");
  return wallet::LineageProof{parent.parent_coin_info, bytes32(items[1].get_tree_hash()), parent.amount};
}

// For the spend builders a missing singleton is an error, so the empty optional becomes an
// exception here.
Coin singleton_created_by(const CoinSpend& last_spend) {
  const std::optional<Coin> coin = get_most_recent_singleton_coin_from_coin_spend(last_spend);
  if (!coin) throw ValueError("the last spend creates no singleton");
  return *coin;
}

}  // namespace

const Program& pool_waiting_room_mod() {
  static const Program p = self_curried("pool_waitingroom_innerpuz");
  return p;
}

const Program& pool_member_mod() {
  static const Program p = self_curried("pool_member_innerpuz");
  return p;
}

// This is the hash of the module already curried with its own hash. Uncurrying a finished inner
// puzzle removes just the outer layer of five values and leaves that program, which is what the
// is_pool_* tests compare.
const bytes32& pool_waiting_room_mod_hash() {
  static const bytes32 h(pool_waiting_room_mod().get_tree_hash());
  return h;
}

const bytes32& pool_member_mod_hash() {
  static const bytes32 h(pool_member_mod().get_tree_hash());
  return h;
}

bytes32 pool_reward_prefix(const bytes32& genesis_challenge) {
  Bytes prefix(genesis_challenge.begin(), genesis_challenge.begin() + 16);
  // The resize appends 16 zero bytes to bring the prefix to the 32 bytes that the puzzles and
  // sized32 expect.
  prefix.resize(32, 0);
  return bytes32::from_bytes(prefix);
}

Program create_waiting_room_inner_puzzle(const bytes32& target_puzzle_hash, const bytes32& p2_singleton_puzzle_hash,
                                         const bls::G1Element& owner_pubkey, const bytes32& pool_reward_prefix,
                                         std::uint32_t relative_lock_height) {
  // The order is part of the puzzle's hash, and uncurry_pool_waitingroom_inner_puzzle reads the
  // values by position: target 0, pay-to-singleton hash 1, key 2, prefix 3, lock 4.
  const std::array<Program, 5> args{atom_of(target_puzzle_hash), atom_of(p2_singleton_puzzle_hash),
                                    atom_of(owner_pubkey), atom_of(pool_reward_prefix),
                                    Program::integer(static_cast<std::uint64_t>(relative_lock_height))};
  return pool_waiting_room_mod().curry(args);
}

Program create_pooling_inner_puzzle(const bytes32& target_puzzle_hash, const bytes32& p2_singleton_puzzle_hash,
                                    const bls::G1Element& owner_pubkey, const bytes32& pool_reward_prefix,
                                    const bytes32& escape_puzzle_hash) {
  // The first four values stand in the same places as in the waiting room; just the fifth differs,
  // an escape hash instead of a lock height.
  const std::array<Program, 5> args{atom_of(target_puzzle_hash), atom_of(p2_singleton_puzzle_hash),
                                    atom_of(owner_pubkey), atom_of(pool_reward_prefix), atom_of(escape_puzzle_hash)};
  return pool_member_mod().curry(args);
}

Program create_full_puzzle(const Program& inner, const bytes32& launcher_id) {
  return puzzles::puzzle_for_singleton_v1_0(launcher_id, inner);
}

Program create_p2_singleton_puzzle(const bytes32& singleton_mod_hash, const bytes32& launcher_id,
                                   std::uint64_t seconds_delay, const bytes32& delayed_puzzle_hash) {
  // The delay and the delayed puzzle hash must stay at positions 3 and 4, where
  // get_seconds_and_delayed_puzhash_from_p2_singleton_puzzle looks for them.
  const std::array<Program, 5> args{atom_of(singleton_mod_hash), atom_of(launcher_id),
                                    atom_of(puzzles::singleton_launcher_hash()), Program::integer(seconds_delay),
                                    atom_of(delayed_puzzle_hash)};
  return puzzles::p2_singleton_or_delayed_mod().curry(args);
}

bytes32 launcher_id_to_p2_puzzle_hash(const bytes32& launcher_id, std::uint64_t seconds_delay,
                                      const bytes32& delayed_puzzle_hash) {
  // create_absorb_spend builds its reward puzzle from the same singleton module hash; if the two
  // differed, it would compute a reward coin at another address.
  return bytes32(create_p2_singleton_puzzle(puzzles::singleton_top_layer_v1_0_mod_hash(), launcher_id, seconds_delay,
                                            delayed_puzzle_hash)
                     .get_tree_hash());
}

Program pool_state_to_inner_puzzle(const PoolState& state, const bytes32& launcher_id,
                                   const bytes32& genesis_challenge, std::uint64_t delay_time,
                                   const bytes32& delay_puzzle_hash) {
  // This hash depends on the launcher and the delay values but not on the state, so the reward
  // address stays the same when the singleton changes pools.
  const bytes32 p2_ph = launcher_id_to_p2_puzzle_hash(launcher_id, delay_time, delay_puzzle_hash);
  const bytes32 prefix = pool_reward_prefix(genesis_challenge);
  // Built for a member as well, because the member puzzle commits to this puzzle's hash. It uses
  // the state's own lock height, so a different height changes the member puzzle too.
  const Program waiting_room = create_waiting_room_inner_puzzle(state.target_puzzle_hash, p2_ph, state.owner_pubkey,
                                                                prefix, state.relative_lock_height.value());
  if (state.state.value() != static_cast<std::uint8_t>(PoolSingletonState::FARMING_TO_POOL)) return waiting_room;
  return create_pooling_inner_puzzle(state.target_puzzle_hash, p2_ph, state.owner_pubkey, prefix,
                                     bytes32(waiting_room.get_tree_hash()));
}

Program pool_launcher_extra_data(const PoolState& state, std::uint64_t delay_time, const bytes32& delay_puzzle_hash) {
  // Readers look pairs up by key, but the order still counts for the tree hash of the list.
  const std::array<Program, 3> pairs{pair_of("p", Program::atom(state.to_bytes())),
                                     pair_of("t", Program::integer(delay_time)),
                                     pair_of("h", Program::atom(delay_puzzle_hash))};
  return Program::list(pairs);
}

Program pool_travel_extra_data(const PoolState& state) {
  // The delay values are not repeated in a travel, so they can be read back from the launcher
  // spend and not from later ones.
  const std::array<Program, 1> pairs{pair_of("p", Program::atom(state.to_bytes()))};
  return Program::list(pairs);
}

std::pair<std::uint64_t, bytes32> get_delayed_puz_info_from_launcher_spend(const CoinSpend& launcher_spend) {
  const Program extra_data = launcher_extra_data_of(launcher_spend);
  const std::optional<Program> seconds = extra_data_value(extra_data, "t");
  const std::optional<Program> delayed_ph = extra_data_value(extra_data, "h");
  // The delay must be an atom before it is read as a number; the shape of the hash is left to
  // sized32 below.
  if (!seconds || !delayed_ph || seconds->listp()) {
    throw ValueError("the launcher spend holds no delay time and delayed puzzle hash");
  }
  const std::int64_t value = seconds->as_int64();
  // The number is read as signed, so a negative one must be refused before the cast, which would
  // turn -1 into 18446744073709551615.
  if (value < 0) throw ValueError("the launcher spend's delay time is negative");
  return {static_cast<std::uint64_t>(value), sized32(*delayed_ph, "the delayed puzzle hash")};
}

std::pair<std::uint64_t, bytes32> get_seconds_and_delayed_puzhash_from_p2_singleton_puzzle(const Program& puzzle) {
  const auto [mod, args] = puzzle.uncurry();
  const std::vector<Program> items = list_items(args);
  // The count is checked before positions 3 and 4 are read.
  if (mod != puzzles::p2_singleton_or_delayed_mod() || items.size() != 5) {
    throw ValueError("not a pay-to-singleton-or-delayed puzzle");
  }
  const std::int64_t seconds = items[3].as_int64();
  if (seconds < 0) throw ValueError("the delay time is negative");
  return {static_cast<std::uint64_t>(seconds), sized32(items[4], "the delayed puzzle hash")};
}

// Compares the module alone; the number and form of the curried values are checked by the uncurry
// functions.
bool is_pool_waitingroom_inner_puzzle(const Program& inner) {
  return bytes32(inner.uncurry().first.get_tree_hash()) == pool_waiting_room_mod_hash();
}

bool is_pool_member_inner_puzzle(const Program& inner) {
  return bytes32(inner.uncurry().first.get_tree_hash()) == pool_member_mod_hash();
}

bool is_pool_singleton_inner_puzzle(const Program& inner) {
  // Uncurries and hashes once for both comparisons, instead of calling the two tests above.
  const bytes32 mod_hash(inner.uncurry().first.get_tree_hash());
  return mod_hash == pool_waiting_room_mod_hash() || mod_hash == pool_member_mod_hash();
}

PoolMemberArgs uncurry_pool_member_inner_puzzle(const Program& inner) {
  if (!is_pool_member_inner_puzzle(inner)) throw ValueError("Attempting to unpack a non-inner puzzle");
  const auto [mod, args] = inner.uncurry();
  const std::vector<Program> items = list_items(args);
  // The module hash says nothing about the curried values, so their count and the key's form are
  // checked before use.
  if (items.size() != 5 || items[2].listp()) throw ValueError("Attempting to unpack a non-inner puzzle");
  const ByteSpan key = items[2].as_atom();
  return PoolMemberArgs{mod,
                        sized32(items[0], "the target puzzle hash"),
                        sized32(items[1], "the pay-to-singleton puzzle hash"),
                        Bytes(key.begin(), key.end()),
                        sized32(items[3], "the pool reward prefix"),
                        sized32(items[4], "the escape puzzle hash")};
}

PoolWaitingRoomArgs uncurry_pool_waitingroom_inner_puzzle(const Program& inner) {
  if (!is_pool_waitingroom_inner_puzzle(inner)) throw ValueError("Attempting to unpack a non-inner puzzle");
  const std::vector<Program> items = list_items(inner.uncurry().second);
  if (items.size() != 5 || items[2].listp() || items[4].listp()) {
    throw ValueError("Attempting to unpack a non-inner puzzle");
  }
  const std::int64_t lock = items[4].as_int64();
  // Checked before narrowing to 32 bits, where 4294967296 would otherwise become 0.
  if (lock < 0 || lock > UINT32_MAX) throw ValueError("the relative lock height is out of range");
  const ByteSpan key = items[2].as_atom();
  return PoolWaitingRoomArgs{sized32(items[0], "the target puzzle hash"), static_cast<std::uint32_t>(lock),
                             Bytes(key.begin(), key.end()), sized32(items[1], "the pay-to-singleton puzzle hash")};
}

bls::G1Element get_pubkey_from_member_inner_puzzle(const Program& inner) {
  // A wrong puzzle, a malformed curried value and bytes that are no valid key all end in the same
  // error.
  try {
    return bls::G1Element::from_bytes(uncurry_pool_member_inner_puzzle(inner).owner_pubkey);
  } catch (const std::exception&) {
    throw ValueError("Unable to extract pubkey");
  }
}

std::optional<Program> get_inner_puzzle_from_puzzle(const Program& full_puzzle) {
  const auto [mod, args] = full_puzzle.uncurry();
  // A puzzle that is not this singleton version, or that wraps some other inner puzzle, is an
  // ordinary answer here and gives none instead of throwing.
  if (bytes32(mod.get_tree_hash()) != puzzles::singleton_top_layer_v1_0_mod_hash()) return std::nullopt;
  const std::vector<Program> items = list_items(args);
  if (items.size() != 2 || !is_pool_singleton_inner_puzzle(items[1])) return std::nullopt;
  return items[1];
}

std::optional<Coin> get_most_recent_singleton_coin_from_coin_spend(const CoinSpend& spend) {
  for (const Coin& coin : compute_additions(spend)) {
    // Oddness marks the singleton among the created coins: with amounts 2 and 1, the coin of
    // amount 1 is returned.
    if (coin.amount.value() % 2 == 1) return coin;
  }
  return std::nullopt;
}

std::pair<CoinSpend, Program> create_travel_spend(const CoinSpend& last_spend, const Coin& launcher_coin,
                                                  const PoolState& current, const PoolState& target,
                                                  const bytes32& genesis_challenge, std::uint64_t delay_time,
                                                  const bytes32& delay_puzzle_hash) {
  // The launcher id is the launcher coin's own id, and it goes into both the pay-to-singleton hash
  // and the singleton layer.
  const bytes32 launcher_id = launcher_coin.name();
  const Program inner =
      pool_state_to_inner_puzzle(current, launcher_id, genesis_challenge, delay_time, delay_puzzle_hash);
  const Program extra_data = pool_travel_extra_data(target);
  Program inner_solution;
  if (is_pool_member_inner_puzzle(inner)) {
    // A member already commits to its escape puzzle, so the solution names no destination;
    // `target` is merely announced in the extra data. The nil second item marks the spend as a
    // travel.
    const std::array<Program, 2> items{extra_data, Program()};
    inner_solution = Program::list(items);
  } else if (is_pool_waitingroom_inner_puzzle(inner)) {
    // From the waiting room the target does decide the next puzzle, so its inner puzzle is
    // computed and its hash handed over.
    const Program destination =
        pool_state_to_inner_puzzle(target, launcher_id, genesis_challenge, delay_time, delay_puzzle_hash);
    // The leading 1 selects travel; an absorb from the waiting room puts nil there.
    const std::array<Program, 3> items{Program::integer(1), extra_data,
                                       Program::atom(bytes32(destination.get_tree_hash()))};
    inner_solution = Program::list(items);
  } else {
    throw ValueError("Invalid current inner puzzle for a travel spend");
  }
  const Coin singleton = singleton_created_by(last_spend);
  // `current` must be the state under which `singleton` was created, because a coin can be spent
  // only with the puzzle that hashes to its puzzle hash.
  const Program full_puzzle = create_full_puzzle(inner, launcher_id);
  const Program solution = puzzles::solution_for_singleton(lineage_after(last_spend), singleton.amount, inner_solution);
  return {CoinSpend{singleton, SerializedProgram::from_program(full_puzzle), SerializedProgram::from_program(solution)},
          inner};
}

std::vector<CoinSpend> create_absorb_spend(const CoinSpend& last_spend, const PoolState& current,
                                           const Coin& launcher_coin, std::uint32_t height,
                                           const bytes32& genesis_challenge, std::uint64_t delay_time,
                                           const bytes32& delay_puzzle_hash) {
  const bytes32 launcher_id = launcher_coin.name();
  const Program inner =
      pool_state_to_inner_puzzle(current, launcher_id, genesis_challenge, delay_time, delay_puzzle_hash);
  // The amount follows from the height alone, and it is used both in the inner solution and in the
  // reward coin.
  const uint64 reward = calculate_pool_reward(uint32(height));
  const Program amount = Program::integer(reward.value());
  const Program height_atom = Program::integer(static_cast<std::uint64_t>(height));
  Program inner_solution;
  if (is_pool_member_inner_puzzle(inner)) {
    // For a member the first item is an atom here and a list in a travel; solution_to_pool_state
    // relies on that difference.
    const std::array<Program, 2> items{amount, height_atom};
    inner_solution = Program::list(items);
  } else {
    const std::array<Program, 3> items{Program(), amount, height_atom};
    inner_solution = Program::list(items);
  }
  const Coin singleton = singleton_created_by(last_spend);
  const Program full_puzzle = create_full_puzzle(inner, launcher_id);
  // Catches a `current` state, or delay values, that do not belong to the coin before any spend is
  // returned.
  if (bytes32(full_puzzle.get_tree_hash()) != singleton.puzzle_hash) {
    throw ValueError("the current state's puzzle does not match the singleton coin");
  }
  const Program solution = puzzles::solution_for_singleton(lineage_after(last_spend), singleton.amount, inner_solution);
  const CoinSpend singleton_spend{singleton, SerializedProgram::from_program(full_puzzle),
                                  SerializedProgram::from_program(solution)};

  const Program p2_puzzle = create_p2_singleton_puzzle(puzzles::singleton_top_layer_v1_0_mod_hash(), launcher_id,
                                                       delay_time, delay_puzzle_hash);
  // The reward coin is not looked up but rebuilt from its parent id, puzzle hash and amount. Its
  // id covers all three, so a wrong height or delay names a different coin.
  const Coin reward_coin{pool_parent_id(uint32(height), genesis_challenge), bytes32(p2_puzzle.get_tree_hash()), reward};
  // The pay-to-singleton puzzle gets the singleton's inner puzzle hash and the reward coin's own
  // id, which tie this spend to the singleton spend beside it.
  const std::array<Program, 2> p2_items{Program::atom(bytes32(inner.get_tree_hash())),
                                        Program::atom(reward_coin.name())};
  const CoinSpend reward_spend{reward_coin, SerializedProgram::from_program(p2_puzzle),
                               SerializedProgram::from_program(Program::list(p2_items))};
  return {singleton_spend, reward_spend};
}

std::optional<PoolState> pool_state_from_extra_data(const Program& extra_data) {
  try {
    const std::optional<Program> value = extra_data_value(extra_data, "p");
    // A list without "p" is not treated as an error and is not logged.
    if (!value) return std::nullopt;
    if (value->listp()) throw ValueError("the pool state is not an atom");
    return PoolState::from_bytes(value->as_atom());
  } catch (const std::exception& e) {
    logger().error("Unexpected return from PoolWallet Smart Contract code {}", e.what());
    return std::nullopt;
  }
}

std::optional<PoolState> solution_to_pool_state(const CoinSpend& spend) {
  if (spend.coin.puzzle_hash == puzzles::singleton_launcher_hash()) {
    return pool_state_from_extra_data(launcher_extra_data_of(spend));
  }
  const Program inner_solution = spend.solution.to_program().at("rrf");
  const std::vector<Program> items = list_items(inner_solution);
  // The item count tells the puzzles apart: two for a member, three for a waiting room.
  if (items.size() == 2) {
    // Both tests are needed: an absorb at height 0 also has a nil second item, since zero is the
    // empty atom, but its first item is an amount and not a list.
    if (!items[1].is_nil() || !items[0].listp()) return std::nullopt;  // an absorb
    return pool_state_from_extra_data(items[0]);
  }
  if (items.size() == 3) {
    if (items[0].is_nil()) return std::nullopt;  // an absorb
    return pool_state_from_extra_data(items[1]);
  }
  throw ValueError(fmt::format("a pool singleton's inner solution has 2 or 3 items, not {}", items.size()));
}

}  // namespace morv::pools
