/*
 * Builds the inner puzzle of a DID singleton with its solutions and metadata, and takes such a
 * puzzle apart again. create_innerpuz and get_inner_puzhash_by_p2 describe one puzzle as a program
 * and as a hash, so their five arguments must keep the same order and encoding; uncurry_innerpuz
 * reads them back by position. match_did_puzzle removes the singleton layer and passes the inner
 * puzzle on. Matching answers nullopt for a puzzle of another shape, while the metadata
 * conversions throw.
 */
#include "morv/wallet/puzzles/did_puzzle.hpp"

#include <array>
#include <exception>
#include <limits>
#include <string>

#include "morv/util/errors.hpp"
#include "morv/util/utf8.hpp"
#include "morv/wallet/puzzles/int128_atom.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {

namespace {

constexpr int kCreateCoinAnnouncement = 60;
constexpr int kAggSigUnsafe = 49;

bool is_atom_of_size(const Program& p, std::size_t size) { return !p.listp() && p.as_atom().size() == size; }

// Callers check for a 32-byte atom first; DidInnerArgs::launcher_id relies on the check
// uncurry_innerpuz made.
bytes32 bytes32_of(const Program& p) { return bytes32::from_bytes(p.as_atom()); }

std::optional<uint64> uint64_of(const Program& p) {
  if (p.listp()) return std::nullopt;
  const ByteSpan atom = p.as_atom();
  // Atoms are signed, so the largest uint64 takes nine bytes: a zero byte, then eight of ff.
  // Longer atoms are refused even if the extra bytes are zeros, and the range test below drops
  // negatives and nine-byte values that are too large.
  if (atom.size() > 9) return std::nullopt;
  const i128 value = int128_from_atom(atom);
  if (value < 0 || value > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
  return uint64(static_cast<std::uint64_t>(value));
}

Program struct_for(const bytes32& launcher_id) {
  return singleton_struct(singleton_top_layer_mod_hash(), launcher_id, singleton_launcher_hash());
}

// The tree hash of struct_for's result, (mod_hash . (launcher_id . launcher_hash)), computed
// without building it. The last element is the tail itself, with no nil after it; a change of
// shape must be made in both.
bytes32 struct_hash_for(const bytes32& launcher_id) {
  return shatree_pair(shatree_atom(singleton_top_layer_mod_hash()),
                      shatree_pair(shatree_atom(launcher_id), shatree_atom(singleton_launcher_hash())));
}

Program text_atom(const std::string& s) { return Program::text(s); }

std::string utf8_text(const Program& p) {
  if (p.listp()) throw ValueError("DID metadata keys and values must be texts");
  const ByteSpan atom = p.as_atom();
  // The length is passed explicitly, so a zero byte inside the atom does not cut the text short.
  std::string s(reinterpret_cast<const char*>(atom.data()), atom.size());
  if (!is_valid_utf8(s)) throw ValueError("DID metadata is not valid UTF-8");
  return s;
}

}  // namespace

const Program& did_innerpuz_mod() {
  static const Program p = load_puzzle("did_innerpuz");
  return p;
}

const bytes32& did_innerpuz_mod_hash() {
  static const bytes32 h(did_innerpuz_mod().get_tree_hash());
  return h;
}

// The quoted form is what curry_and_treehash expects. The first call sets up the plain hash and
// the loaded mod as well.
const bytes32& did_innerpuz_mod_hash_quoted() {
  static const bytes32 h = calculate_hash_of_quoted_mod_hash(did_innerpuz_mod_hash());
  return h;
}

bytes32 DidInnerArgs::launcher_id() const { return bytes32_of(singleton_struct.rest().first()); }

Program recovery_list_program(std::span<const bytes32> recovery_list) {
  std::vector<Program> items;
  items.reserve(recovery_list.size());
  for (const bytes32& id : recovery_list) items.push_back(Program::atom(id));
  return Program::list(items);
}

// Must equal the tree hash of recovery_list_program for the same ids in the same order. An empty
// list gives the hash of nil.
bytes32 recovery_list_hash(std::span<const bytes32> recovery_list) {
  // The list's tree hash, from the end: nil, then (id . rest) per id.
  bytes32 h = shatree_atom(ByteSpan{});
  // For ids a and b this hashes (b . nil) first and then (a . (b . nil)), which is why it runs
  // backwards.
  for (auto it = recovery_list.rbegin(); it != recovery_list.rend(); ++it) h = shatree_pair(shatree_atom(*it), h);
  return h;
}

Program create_innerpuz(const Program& p2_puzzle, std::span<const bytes32> recovery_list,
                        uint64 num_of_backup_ids_needed, const bytes32& launcher_id, const Program& metadata,
                        const std::optional<bytes32>& recovery_list_hash_override) {
  // An override wins and recovery_list is then ignored. That lets a puzzle be rebuilt from
  // uncurry_innerpuz's result, which holds the list's hash but not its ids.
  const bytes32 list_hash = recovery_list_hash_override ? *recovery_list_hash_override
                                                        : recovery_list_hash(recovery_list);
  const std::array<Program, 5> args{p2_puzzle, Program::atom(list_hash),
                                    Program::integer(num_of_backup_ids_needed.value()), struct_for(launcher_id),
                                    metadata};
  return did_innerpuz_mod().curry(args);
}

bytes32 get_inner_puzhash_by_p2(const bytes32& p2_puzhash, std::span<const bytes32> recovery_list,
                                uint64 num_of_backup_ids_needed, const bytes32& launcher_id, const Program& metadata,
                                const std::optional<bytes32>& recovery_list_hash_override) {
  const bytes32 list_hash = recovery_list_hash_override ? *recovery_list_hash_override
                                                        : recovery_list_hash(recovery_list);
  // These bytes must match what Program::integer encodes in create_innerpuz, or the hash would
  // name another puzzle. Below, p2_puzhash goes in bare because it already is a tree hash, while
  // the list hash is a curried atom and is hashed as one.
  const Bytes num = int128_to_atom(static_cast<i128>(num_of_backup_ids_needed.value()));
  const std::array<bytes32, 5> arg_hashes{p2_puzhash, shatree_atom(list_hash), shatree_atom(num),
                                          struct_hash_for(launcher_id), bytes32(metadata.get_tree_hash())};
  return curry_and_treehash(did_innerpuz_mod_hash_quoted(), arg_hashes);
}

std::optional<DidInnerArgs> uncurry_innerpuz(const Program& puzzle) {
  try {
    const wallet::UncurriedPuzzle uncurried = wallet::uncurry_puzzle(puzzle);
    if (!(uncurried.mod == did_innerpuz_mod())) return std::nullopt;
    const std::vector<Program> args = uncurried.args.as_iter();
    if (args.size() != 5 || !is_atom_of_size(args[1], 32)) return std::nullopt;
    const std::optional<uint64> num = uint64_of(args[2]);
    if (!num) return std::nullopt;
    const Program& st = args[3];
    // Each step down is tested before it is taken, so launcher_id() can later read the struct's
    // second element without checks of its own.
    if (!st.listp() || !st.rest().listp() || !is_atom_of_size(st.rest().first(), 32)) return std::nullopt;
    return DidInnerArgs{args[0], bytes32_of(args[1]), *num, st, args[4]};
  } catch (const std::exception&) {
    // Programs that cannot be uncurried or iterated end up here, so arbitrary puzzles can be tried
    // without handling exceptions.
    return std::nullopt;
  }
}

std::optional<DidInnerArgs> match_did_puzzle(const Program& mod, const Program& curried_args) {
  try {
    if (!is_singleton(mod)) return std::nullopt;
    const std::vector<Program> args = curried_args.as_iter();
    // The singleton layer is curried with two arguments, its struct and then the inner puzzle.
    if (args.size() != 2) return std::nullopt;
    return uncurry_innerpuz(args[1]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<DidInnerArgs> match_did_puzzle(const wallet::UncurriedPuzzle& puzzle) {
  return match_did_puzzle(puzzle.mod, puzzle.args);
}

Program create_recovery_message_puzzle(const bytes32& recovering_coin_id, const bytes32& new_puzhash,
                                       const bls::G1Element& new_pubkey) {
  const std::array<Program, 2> announce{Program::integer(kCreateCoinAnnouncement), Program::atom(recovering_coin_id)};
  const std::array<Program, 3> agg_sig{Program::integer(kAggSigUnsafe), Program::atom(new_pubkey.to_bytes()),
                                       Program::atom(new_puzhash)};
  const std::array<Program, 2> conditions{Program::list(announce), Program::list(agg_sig)};
  // The leading 1 is the quote operator, so the puzzle returns both conditions whatever its
  // solution is.
  return Program::cons(Program::integer(1), Program::list(conditions));
}

CoinSpend create_spend_for_message(const bytes32& parent_message, const bytes32& recovering_coin_id,
                                   const bytes32& new_puzhash, const bls::G1Element& new_pubkey) {
  const Program puzzle = create_recovery_message_puzzle(recovering_coin_id, new_puzhash, new_pubkey);
  // The puzzle hash comes from the puzzle built above, so the coin and the reveal agree. The coin
  // is worth 0, and nil will do as its solution because the puzzle is quoted.
  const Coin coin{parent_message, bytes32(puzzle.get_tree_hash()), uint64(0)};
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(Program())};
}

// The first item tells the three kinds of solution apart: 1 here, 2 for a transfer and nil for a
// recovery.
Program did_spend_solution(const Program& p2_solution) {
  const std::array<Program, 2> items{Program::integer(1), p2_solution};
  return Program::list(items);
}

Program did_transfer_solution(const Program& p2_solution, const std::optional<Program>& revealed_recovery_list) {
  if (!revealed_recovery_list) {
    const std::array<Program, 2> items{Program::integer(2), p2_solution};
    return Program::list(items);
  }
  // Solution items are read by position, so three nils fill the gap and put the recovery list
  // sixth, the same place it has in did_recovery_solution.
  const std::array<Program, 6> items{Program::integer(2), p2_solution, Program(), Program(), Program(),
                                     *revealed_recovery_list};
  return Program::list(items);
}

// The second item is the amount here, where the other two solutions carry p2_solution.
Program did_recovery_solution(uint64 amount, const bytes32& new_puzhash, const Program& attester_infos,
                              const bls::G1Element& new_pubkey, std::span<const bytes32> recovery_list,
                              const bytes32& my_id) {
  const std::array<Program, 7> items{Program(),
                                     Program::integer(amount.value()),
                                     Program::atom(new_puzhash),
                                     attester_infos,
                                     Program::atom(new_pubkey.to_bytes()),
                                     recovery_list_program(recovery_list),
                                     Program::atom(my_id)};
  return Program::list(items);
}

Program did_metadata_to_program(const Json& metadata) {
  std::vector<Program> pairs;
  // Null and an empty object both become nil, and did_program_to_metadata turns nil into an empty
  // object, so null does not survive a round trip.
  if (metadata.is_null()) return Program();
  if (!metadata.is_object()) throw ValueError("DID metadata must be an object");
  for (const JsonMember& member : metadata.as_object()) {
    if (!member.value.is_string()) throw ValueError("DID metadata values must be texts");
    // Each entry is a pair (key . value), not a two-item list, and entries keep the order in which
    // the object yields them.
    pairs.push_back(Program::cons(text_atom(member.key), text_atom(member.value.as_string())));
  }
  return Program::list(pairs);
}

Json did_program_to_metadata(const Program& program) {
  JsonObject out;
  for (const Program& pair : program.as_iter()) {
    if (!pair.listp()) throw ValueError("DID metadata entries must be pairs");
    // The value is the whole tail of the pair, so an entry written as the list (key value) has a
    // pair there and utf8_text throws.
    out.set(utf8_text(pair.first()), Json(utf8_text(pair.rest())));
  }
  return Json(std::move(out));
}

}  // namespace morv::puzzles
