#pragma once
// Data-layer stores on chain (docs/puzzles.md, "Data-layer stores"): the
// store singleton (host puzzle), its launch solution, the announce-only
// puzzle of an announced update, and mirror coins that advertise download
// URLs for a store.
//
// A store is a version-1.1 singleton around the NFT state layer curried with
// metadata (root . nil), updater hash ACS_MU_PH and the owner's standard
// puzzle. The root changes through the condition
// (-24 ACS_MU (((root . nil) ACS_MU_PH) nil)). Every spend's odd CREATE_COIN
// carries the memos (launcher id, root, inner puzzle hash).
//
// Readers of other people's puzzles (match_dl_singleton) never throw on a
// foreign shape. Constants are loaded once, on first use. Thread-safe.

#include <optional>
#include <span>
#include <vector>

#include "morv/types/program.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::puzzles {

// ACS_MU, the store's metadata updater: the atom 11, which as a program
// returns the third item of its arguments (the updater solution), so that
// an update sets the new metadata and updater hash freely.
const Program& acs_mu();
const bytes32& acs_mu_ph();

// The mirror module (p2_parent) and the mirror puzzle: the module curried
// with the program 1; MIRROR_PUZZLE_HASH is its tree hash.
const Program& p2_parent_mod();
const Program& create_mirror_puzzle();
const bytes32& mirror_puzzle_hash();

// ---- the host puzzle ----

// The state layer of a store with `root` around the inner puzzle. The form
// with the inner puzzle hash curries the hash in as an atom: its tree hash,
// computed with get_tree_hash_precalc naming that hash, is the real
// puzzle's hash. The *_hash functions compute that hash from the curried
// values' hashes without building anything (as exact for every inner
// puzzle; the precalculated form is not when an atom of the layers equals
// the inner puzzle's hash, as the hashes of 1 and nil do).
Program create_host_layer_puzzle(const Program& inner_puzzle, const bytes32& root);
Program create_host_layer_puzzle(const bytes32& inner_puzzle_hash, const bytes32& root);
// The full store singleton of `launcher_id`.
Program create_host_fullpuz(const Program& inner_puzzle, const bytes32& root, const bytes32& launcher_id);
Program create_host_fullpuz(const bytes32& inner_puzzle_hash, const bytes32& root, const bytes32& launcher_id);
bytes32 create_host_layer_puzzle_hash(const bytes32& inner_puzzle_hash, const bytes32& root);
bytes32 create_host_fullpuz_hash(const bytes32& inner_puzzle_hash, const bytes32& root, const bytes32& launcher_id);

// What a store singleton puzzle holds.
struct DlSingletonMatch {
  Program inner_puzzle;
  bytes32 root;
  bytes32 launcher_id;
};
// A version-1.1 singleton around a state layer whose updater hash is
// ACS_MU_PH, with a 32-byte launcher id and root; none for anything else.
std::optional<DlSingletonMatch> match_dl_singleton(const Program& puzzle);

// The singleton struct of a store: (module hash . (launcher id . launcher
// puzzle hash)).
Program launcher_to_struct(const bytes32& launcher_id);

// ---- launching ----

// A store's launch solution: (full puzzle hash, amount, (root, inner puzzle
// hash)).
struct DlLaunchInfo {
  bytes32 full_puzzle_hash;
  uint64 amount;
  bytes32 root;
  bytes32 inner_puzzle_hash;
};
Program create_launch_solution(const DlLaunchInfo& info);
// ValueError "Launcher is not a data layer launcher" for a solution without
// that shape (a missing item, an atom in place of a list, a hash that is
// not 32 bytes, an amount that is no uint64).
DlLaunchInfo launch_solution_to_singleton_info(const Program& launch_solution);

// ---- updating ----

// (-24 ACS_MU (((root . nil) ACS_MU_PH) nil)): sets the store's root.
Program create_root_update_condition(const bytes32& root);
// The memos of a store coin: (launcher id, root, inner puzzle hash).
std::vector<Bytes> dl_memos(const bytes32& launcher_id, const bytes32& root, const bytes32& inner_puzzle_hash);
// The announce-only inner puzzle of an announced update:
// (q . ((51 new_inner_puzzle_hash amount (launcher root new_inner_puzzle_hash)) (62 "$"))),
// spent with the state-layer solution (()).
Program create_announce_only_puzzle(const bytes32& launcher_id, const bytes32& root,
                                    const bytes32& new_inner_puzzle_hash, uint64 amount);

// ---- offers ----

// The graftroot offer module (graftroot_dl_offers; docs/puzzles.md,
// "Data-layer stores").
const Program& graftroot_dl_offers_mod();

// A proof in a graftroot solution: the sibling hashes from the leaf upward
// and the sides, bit i set when sibling i lies on the left, as a big-endian
// unsigned integer of any size (empty: 0).
struct GraftrootProof {
  Bytes sides;
  std::vector<bytes32> siblings;
  // (sides (sibling ...)), the sides as a canonical VM integer.
  Program as_program() const;
  friend bool operator==(const GraftrootProof&, const GraftrootProof&) = default;
};

// The root reached from `leaf` (already a leaf hash) along the proof.
bytes32 graftroot_proof_root(const bytes32& leaf, const GraftrootProof& proof);

// The graftroot around `inner_puzzle`: it runs only beside the announced
// spends of the stores `launcher_ids`, once the i-th store holds every value
// of values_to_prove[i]. std::invalid_argument when the two lists differ in
// length.
Program create_graftroot_offer_puz(std::span<const bytes32> launcher_ids,
                                   std::span<const std::vector<bytes32>> values_to_prove, const Program& inner_puzzle);

// What a graftroot offer puzzle holds.
struct GraftrootOffer {
  Program inner_puzzle;
  std::vector<bytes32> launcher_ids;
  std::vector<std::vector<bytes32>> values_to_prove;
};
// A graftroot offer puzzle with well-formed curried lists (one entry per
// store, 32-byte ids and values); none for anything else.
std::optional<GraftrootOffer> match_graftroot_offer_puz(const Program& puzzle);

// One store's part of a graftroot solution.
struct GraftrootDependency {
  std::vector<GraftrootProof> proofs;  // one per value, in the values' order
  bytes32 root;
  bytes32 inner_puzzle_hash;  // of the store coin that announces "$"
};
// (proofs metadatas updaters inner_puzzle_hashes inner_solution), the
// updater hash ACS_MU_PH for every store.
Program create_graftroot_offer_solution(std::span<const GraftrootDependency> dependencies,
                                        const Program& inner_solution);

// ---- mirrors ----

// (parent_parent_id parent_puzzle parent_amount inner_solution).
Program create_mirror_solution(const bytes32& parent_parent_id, const Program& parent_puzzle, uint64 parent_amount,
                               const Program& inner_solution);
struct MirrorInfo {
  bytes32 launcher_id;
  std::vector<Bytes> urls;
};
// The first CREATE_COIN to MIRROR_PUZZLE_HASH among the output of the
// parent puzzle on its solution (run under the block cost limit): its
// memos are (launcher id, URL...). ValueError "The provided puzzle and
// solution do not create a mirror coin" when there is none or its first
// memo is no 32-byte launcher id; a failed run is EvalError.
MirrorInfo get_mirror_info(const Program& parent_puzzle, const Program& parent_solution);

}  // namespace morv::puzzles
