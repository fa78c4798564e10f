/*
 * Builds and recognises the puzzles, solutions and hashes of data-layer stores, their offers and
 * their mirror coins. A store is assembled from the inside out: root into metadata, metadata and
 * inner puzzle into the state layer, state layer into the singleton; match_dl_singleton peels the
 * same layers from the outside. The launch solution and the graftroot puzzle likewise have a
 * writer and a reader, so a change of item order in one must be made in the other. Modules and
 * fixed hashes sit in function-local statics filled on first use; apart from those no state is
 * shared.
 */
#include "morv/wallet/puzzles/dl_puzzles.hpp"

#include <array>
#include <span>
#include <stdexcept>

#include "morv/util/errors.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/merkle_tree.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {

namespace {

constexpr std::uint8_t kCreateCoin = 51;

// The pair test comes first, so as_atom is reached only for atoms. Callers rely on this check
// before bytes32::from_bytes, which then sees exactly 32 bytes.
bool is_atom_of_size(const Program& p, std::size_t size) { return !p.listp() && p.as_atom().size() == size; }

// The pair (root . nil) is the same value as the one-item list (root).
// create_host_layer_puzzle_hash hashes this shape by hand, so both must change together.
Program metadata_of(const bytes32& root) { return Program::cons(Program::atom(root), Program()); }

Program list_of(std::initializer_list<Program> items) {
  return Program::list(std::span<const Program>(items.begin(), items.size()));
}

// The items of a list up to its terminator (at most `limit`).
std::vector<Program> leading_items(Program p, std::size_t limit) {
  // The terminator is not examined, and an atom gives no items. A caller that must refuse surplus
  // items passes one more than it expects: with limit 3, a list of four yields three items and
  // fails a test for two.
  std::vector<Program> out;
  while (p.listp() && out.size() < limit) {
    out.push_back(p.first());
    p = p.rest();
  }
  return out;
}

// An atom read as an unsigned big-endian integer of at most 64 bits.
std::optional<std::uint64_t> unsigned_atom(const Program& p) {
  if (p.listp()) return std::nullopt;
  ByteSpan bytes = p.as_atom();
  while (!bytes.empty() && bytes.front() == 0) bytes = bytes.subspan(1);
  // Checked after the leading zeros are gone, so 00 followed by eight bytes still fits. The top
  // bit is not a sign: both 80 and 00 80 give 128, and the empty atom gives 0.
  if (bytes.size() > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace

const Program& acs_mu() {
  // As a path, 11 is binary 1011. Read from the lowest bit up to the leading 1, which only marks
  // the end, it says rest, rest, first: the third item of the arguments.
  static const Program p = Program::integer(11);
  return p;
}

const bytes32& acs_mu_ph() {
  static const bytes32 h(acs_mu().get_tree_hash());
  return h;
}

const Program& p2_parent_mod() {
  // If loading throws, the static stays uninitialised and the next call tries again. Once set, the
  // reference stays valid until the program ends.
  static const Program p = load_puzzle("p2_parent");
  return p;
}

const Program& create_mirror_puzzle() {
  static const Program p = [] {
    // The program 1 is the path to the whole environment, so as an inner puzzle it returns its own
    // solution as the result.
    const std::array<Program, 1> args{Program::integer(1)};
    return p2_parent_mod().curry(args);
  }();
  return p;
}

const bytes32& mirror_puzzle_hash() {
  static const bytes32 h(create_mirror_puzzle().get_tree_hash());
  return h;
}

// ---- the host puzzle ----

Program create_host_layer_puzzle(const Program& inner_puzzle, const bytes32& root) {
  return create_nft_layer_puzzle_with_curry_params(metadata_of(root), acs_mu_ph(), inner_puzzle);
}

Program create_host_layer_puzzle(const bytes32& inner_puzzle_hash, const bytes32& root) {
  return create_host_layer_puzzle(Program::atom(inner_puzzle_hash), root);
}

Program create_host_fullpuz(const Program& inner_puzzle, const bytes32& root, const bytes32& launcher_id) {
  return puzzle_for_singleton(launcher_id, create_host_layer_puzzle(inner_puzzle, root));
}

Program create_host_fullpuz(const bytes32& inner_puzzle_hash, const bytes32& root, const bytes32& launcher_id) {
  return create_host_fullpuz(Program::atom(inner_puzzle_hash), root, launcher_id);
}

// The argument order is that of the curried layer: module hash, metadata, updater hash, inner
// puzzle. The first three are values and must be hashed as trees, while inner_puzzle_hash already
// is a tree hash and goes in unchanged; hashing it as an atom would give the hash of a different
// puzzle.
bytes32 create_host_layer_puzzle_hash(const bytes32& inner_puzzle_hash, const bytes32& root) {
  // The curried tree hash from the hashes of the curried values: the same
  // as hashing the built puzzle, without building it.
  static const bytes32 quoted_mod = calculate_hash_of_quoted_mod_hash(nft_state_layer_mod_hash());
  static const bytes32 mod_hash_atom = shatree_atom(nft_state_layer_mod_hash());
  static const bytes32 updater_atom = shatree_atom(acs_mu_ph());
  // The hash of an empty atom stands for the nil that metadata_of puts after the root. This is
  // computed on each call because it depends on the root, unlike the statics above.
  const bytes32 metadata = shatree_pair(shatree_atom(root), shatree_atom(ByteSpan()));
  const std::array<bytes32, 4> args{mod_hash_atom, metadata, updater_atom, inner_puzzle_hash};
  return curry_and_treehash(quoted_mod, args);
}

bytes32 create_host_fullpuz_hash(const bytes32& inner_puzzle_hash, const bytes32& root, const bytes32& launcher_id) {
  return create_singleton_puzzle_hash(create_host_layer_puzzle_hash(inner_puzzle_hash, root), launcher_id);
}

// Works inwards and gives up at the first layer that does not fit. Each listp and size test
// precedes the first(), rest() or from_bytes that depends on it, so a foreign puzzle leads to an
// empty result.
std::optional<DlSingletonMatch> match_dl_singleton(const Program& puzzle) {
  const wallet::UncurriedPuzzle singleton = wallet::uncurry_puzzle(puzzle);
  if (!is_singleton(singleton.mod)) return std::nullopt;
  const std::vector<Program> singleton_args = leading_items(singleton.args, 3);
  if (singleton_args.size() != 2) return std::nullopt;
  const Program& singleton_struct = singleton_args[0];
  if (!singleton_struct.listp() || !singleton_struct.rest().listp()) return std::nullopt;
  const Program launcher_id = singleton_struct.rest().first();
  if (!is_atom_of_size(launcher_id, 32)) return std::nullopt;

  const wallet::UncurriedPuzzle layer = wallet::uncurry_puzzle(singleton_args[1]);
  if (layer.mod != nft_state_layer_mod()) return std::nullopt;
  const std::vector<Program> layer_args = leading_items(layer.args, 5);
  if (layer_args.size() != 4) return std::nullopt;
  // The updater hash is what tells a store from another singleton around the same state layer,
  // such as an NFT with a different updater.
  if (!is_atom_of_size(layer_args[2], 32) || bytes32::from_bytes(layer_args[2].as_atom()) != acs_mu_ph()) {
    return std::nullopt;
  }
  const Program& metadata = layer_args[1];
  if (!metadata.listp() || !is_atom_of_size(metadata.first(), 32)) return std::nullopt;
  return DlSingletonMatch{layer_args[3], bytes32::from_bytes(metadata.first().as_atom()),
                          bytes32::from_bytes(launcher_id.as_atom())};
}

Program launcher_to_struct(const bytes32& launcher_id) {
  return singleton_struct(singleton_top_layer_mod_hash(), launcher_id, singleton_launcher_hash());
}

// ---- launching ----

Program create_launch_solution(const DlLaunchInfo& info) {
  return list_of({Program::atom(info.full_puzzle_hash), Program::integer(info.amount.value()),
                  list_of({Program::atom(info.root), Program::atom(info.inner_puzzle_hash)})});
}

// Reads what create_launch_solution writes. An atom where the inner list belongs yields no items
// and is refused by the count, and every refusal carries the same message. Items beyond the
// expected three and two are ignored, since the counts are only lower bounds.
DlLaunchInfo launch_solution_to_singleton_info(const Program& launch_solution) {
  const auto refuse = [] { return ValueError("Launcher is not a data layer launcher"); };
  const std::vector<Program> items = leading_items(launch_solution, 3);
  if (items.size() < 3) throw refuse();
  const std::vector<Program> extra = leading_items(items[2], 2);
  if (extra.size() < 2) throw refuse();
  const std::optional<std::uint64_t> amount = unsigned_atom(items[1]);
  if (!is_atom_of_size(items[0], 32) || !amount || !is_atom_of_size(extra[0], 32) ||
      !is_atom_of_size(extra[1], 32)) {
    throw refuse();
  }
  return DlLaunchInfo{bytes32::from_bytes(items[0].as_atom()), uint64(*amount),
                      bytes32::from_bytes(extra[0].as_atom()), bytes32::from_bytes(extra[1].as_atom())};
}

// ---- updating ----

Program create_root_update_condition(const bytes32& root) {
  // ACS_MU returns its solution as it stands, so this list becomes the new state. It has to repeat
  // ACS_MU_PH as the updater hash, or the coin would no longer match as a store and the next
  // update could not use ACS_MU.
  const Program new_state = list_of({metadata_of(root), Program::atom(acs_mu_ph())});
  return list_of({Program::integer(kUpdateMetadataOpcode), acs_mu(), list_of({new_state, Program()})});
}

std::vector<Bytes> dl_memos(const bytes32& launcher_id, const bytes32& root, const bytes32& inner_puzzle_hash) {
  return {launcher_id.to_bytes(), root.to_bytes(), inner_puzzle_hash.to_bytes()};
}

Program create_announce_only_puzzle(const bytes32& launcher_id, const bytes32& root,
                                    const bytes32& new_inner_puzzle_hash, uint64 amount) {
  const std::vector<Bytes> memos = dl_memos(launcher_id, root, new_inner_puzzle_hash);
  const Program conditions =
      list_of({make_create_coin_condition(new_inner_puzzle_hash, amount.value(), memos),
               make_create_puzzle_announcement(Bytes{'$'})});
  // The atom 1 in front is the quote operator, so running the puzzle returns these conditions
  // whatever the solution holds.
  return Program::cons(Program::integer(1), conditions);
}

// ---- offers ----

const Program& graftroot_dl_offers_mod() {
  static const Program p = load_puzzle("graftroot_dl_offers");
  return p;
}

Program GraftrootProof::as_program() const {
  // The canonical VM form of an unsigned integer: no leading zero bytes,
  // but one zero byte in front of a set top bit.
  ByteSpan digits(sides);
  while (!digits.empty() && digits.front() == 0) digits = digits.subspan(1);
  Bytes canonical;
  // Sides 00 00 80 strip to 80 and are written as 00 80, because a lone 80 would read as -128.
  // Sides that are all zero or empty become the empty atom, which is 0.
  if (!digits.empty() && (digits.front() & 0x80) != 0) canonical.push_back(0);
  canonical.insert(canonical.end(), digits.begin(), digits.end());
  std::vector<Program> hashes;
  hashes.reserve(siblings.size());
  for (const bytes32& sibling : siblings) hashes.push_back(Program::atom(sibling));
  return list_of({Program::atom(canonical), Program::list(hashes)});
}

bytes32 graftroot_proof_root(const bytes32& leaf, const GraftrootProof& proof) {
  bytes32 hash = leaf;
  for (std::size_t i = 0; i < proof.siblings.size(); ++i) {
    const std::size_t byte = i / 8;
    // Bits count from the end of the big-endian bytes. With sides 01 02, sibling 0 tests bit 0 of
    // 02 and lies right, sibling 1 tests bit 1 of 02 and lies left, and sibling 8 tests bit 0 of
    // 01 and lies left. Siblings past the last byte count as right, which is why stripped leading
    // zeros do not change the root.
    const bool left = byte < proof.sides.size() && ((proof.sides[proof.sides.size() - 1 - byte] >> (i % 8)) & 1) != 0;
    hash = left ? merkle_node_hash(proof.siblings[i], hash) : merkle_node_hash(hash, proof.siblings[i]);
  }
  return hash;
}

Program create_graftroot_offer_puz(std::span<const bytes32> launcher_ids,
                                   std::span<const std::vector<bytes32>> values_to_prove, const Program& inner_puzzle) {
  if (launcher_ids.size() != values_to_prove.size()) {
    throw std::invalid_argument("A graftroot needs one list of values per store");
  }
  std::vector<Program> structs;
  std::vector<Program> mod_hashes;
  std::vector<Program> values;
  // The three lists run in parallel: entry i of each belongs to store i. The state layer's module
  // hash is therefore repeated once per store, and match_graftroot_offer_puz insists on equal
  // lengths.
  for (std::size_t i = 0; i < launcher_ids.size(); ++i) {
    structs.push_back(launcher_to_struct(launcher_ids[i]));
    mod_hashes.push_back(Program::atom(nft_state_layer_mod_hash()));
    std::vector<Program> store_values;
    for (const bytes32& value : values_to_prove[i]) store_values.push_back(Program::atom(value));
    values.push_back(Program::list(store_values));
  }
  const std::array<Program, 4> args{inner_puzzle, Program::list(structs), Program::list(mod_hashes),
                                    Program::list(values)};
  return graftroot_dl_offers_mod().curry(args);
}

std::optional<GraftrootOffer> match_graftroot_offer_puz(const Program& puzzle) {
  const wallet::UncurriedPuzzle graftroot = wallet::uncurry_puzzle(puzzle);
  if (graftroot.mod != graftroot_dl_offers_mod()) return std::nullopt;
  const std::vector<Program> args = leading_items(graftroot.args, 5);
  // A count of four out of five shows that no fifth item exists, and also makes the four rest()
  // calls valid. The nil test then rejects an argument list that ends in some other atom.
  if (args.size() != 4 || !graftroot.args.rest().rest().rest().rest().is_nil()) return std::nullopt;
  const std::vector<Program> structs = args[1].as_iter();
  const std::vector<Program> mod_hashes = args[2].as_iter();
  const std::vector<Program> values = args[3].as_iter();
  if (mod_hashes.size() != structs.size() || values.size() != structs.size()) return std::nullopt;
  GraftrootOffer offer{args[0], {}, {}};
  for (std::size_t i = 0; i < structs.size(); ++i) {
    if (!structs[i].listp() || !structs[i].rest().listp()) return std::nullopt;
    const Program launcher_id = structs[i].rest().first();
    if (!is_atom_of_size(launcher_id, 32)) return std::nullopt;
    // Stored before the struct is compared, because the comparison rebuilds the expected struct
    // from this id. On a mismatch the whole offer is dropped, so no partial result gets out.
    offer.launcher_ids.push_back(bytes32::from_bytes(launcher_id.as_atom()));
    // Only stores: the store singleton's struct and state layer.
    if (structs[i] != launcher_to_struct(offer.launcher_ids.back())) return std::nullopt;
    if (!is_atom_of_size(mod_hashes[i], 32) || bytes32::from_bytes(mod_hashes[i].as_atom()) != nft_state_layer_mod_hash()) {
      return std::nullopt;
    }
    std::vector<bytes32>& store_values = offer.values_to_prove.emplace_back();
    for (const Program& value : values[i].as_iter()) {
      if (!is_atom_of_size(value, 32)) return std::nullopt;
      store_values.push_back(bytes32::from_bytes(value.as_atom()));
    }
  }
  return offer;
}

// Turns one record per store into parallel lists. The solution names no launcher id, so a
// dependency is tied to its store by position alone and must follow the order of launcher_ids in
// the puzzle.
Program create_graftroot_offer_solution(std::span<const GraftrootDependency> dependencies,
                                        const Program& inner_solution) {
  std::vector<Program> proofs;
  std::vector<Program> metadatas;
  std::vector<Program> updaters;
  std::vector<Program> inner_phs;
  for (const GraftrootDependency& d : dependencies) {
    std::vector<Program> store_proofs;
    for (const GraftrootProof& proof : d.proofs) store_proofs.push_back(proof.as_program());
    proofs.push_back(Program::list(store_proofs));
    metadatas.push_back(metadata_of(d.root));
    updaters.push_back(Program::atom(acs_mu_ph()));
    inner_phs.push_back(Program::atom(d.inner_puzzle_hash));
  }
  return list_of({Program::list(proofs), Program::list(metadatas), Program::list(updaters), Program::list(inner_phs),
                  inner_solution});
}

// ---- mirrors ----

Program create_mirror_solution(const bytes32& parent_parent_id, const Program& parent_puzzle, uint64 parent_amount,
                               const Program& inner_solution) {
  return list_of({Program::atom(parent_parent_id), parent_puzzle, Program::integer(parent_amount.value()),
                  inner_solution});
}

MirrorInfo get_mirror_info(const Program& parent_puzzle, const Program& parent_solution) {
  // The mirror's memos are not part of its puzzle hash, so the parent spend has to be run to
  // recover them from its conditions.
  const Program conditions = parent_puzzle.run_with_cost(INFINITE_COST, parent_solution).second;
  for (Program p = conditions; p.listp(); p = p.rest()) {
    const std::vector<Program> condition = leading_items(p.first(), 4);
    // Four items are enough: opcode, puzzle hash, amount and memos. A condition with other leading
    // items is skipped, not treated as an error.
    if (condition.size() < 3 || !is_atom_of_size(condition[0], 1) || condition[0].as_atom()[0] != kCreateCoin) {
      continue;
    }
    if (!is_atom_of_size(condition[1], 32) || bytes32::from_bytes(condition[1].as_atom()) != mirror_puzzle_hash()) {
      continue;
    }
    // The first coin paid to the mirror puzzle hash decides. If its memos are unusable, the break
    // leads to the throw below and later conditions are not tried.
    if (condition.size() < 4 || !condition[3].listp() || !is_atom_of_size(condition[3].first(), 32)) break;
    MirrorInfo info{bytes32::from_bytes(condition[3].first().as_atom()), {}};
    for (Program url = condition[3].rest(); url.listp(); url = url.rest()) {
      // A pair among the URLs is passed over while the atoms after it are still read. The bytes
      // are kept as they are, with no check that they form text.
      if (url.first().listp()) continue;
      const ByteSpan bytes = url.first().as_atom();
      info.urls.emplace_back(bytes.begin(), bytes.end());
    }
    return info;
  }
  throw ValueError("The provided puzzle and solution do not create a mirror coin");
}

}  // namespace morv::puzzles
