/*
 * Builds the puzzles, hashes and solutions of a coin that two parties can spend under different
 * rules, and recognises such a coin in its parent's spend. Puzzles are made along two routes, one
 * currying whole programs and one folding tree hashes, and both must agree because a coin names
 * its puzzle by hash but is spent by revealing the program. The time lock and two puzzle hashes
 * give two leaves, the leaves a root, and the root is curried into the outer puzzle. Terms
 * recovered by match_clawback_puzzle can be passed to generate_clawback_spend_bundle, which
 * rebuilds that puzzle and its solution.
 */
#include "morv/wallet/puzzles/clawback_puzzle.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/log.hpp"
#include "morv/util/versioned_blob.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {

using wallet::ClawbackMetadata;

// If load_puzzle throws, the static stays uninitialised and the next call tries again; the two
// functions below behave alike.
const Program& p2_1_of_n_mod() {
  static const Program p = load_puzzle("p2_1_of_n");
  return p;
}

const Program& p2_puzzle_hash_mod() {
  static const Program p = load_puzzle("p2_puzzle_hash");
  return p;
}

const Program& augmented_condition_mod() {
  static const Program p = load_puzzle("augmented_condition");
  return p;
}

namespace {

// The values handed to atom_is are narrowed to one byte there, so a value above 255 would match
// the wrong atoms.
constexpr int kRemark = 1;
constexpr int kCreateCoin = 51;
constexpr int kAssertSecondsRelative = 80;
constexpr int kClawbackRemarkType = 2;  // RemarkDataType::CLAWBACK

// Holds the mod hash already wrapped as a quoted atom, the form curry_and_treehash takes, so
// hashing a puzzle does not walk the whole mod again.
const bytes32& p2_1_of_n_quoted_hash() {
  static const bytes32 h = calculate_hash_of_quoted_mod_hash(bytes32(p2_1_of_n_mod().get_tree_hash()));
  return h;
}

const bytes32& p2_puzzle_hash_quoted_hash() {
  static const bytes32 h = calculate_hash_of_quoted_mod_hash(bytes32(p2_puzzle_hash_mod().get_tree_hash()));
  return h;
}

const bytes32& augmented_condition_quoted_hash() {
  static const bytes32 h = calculate_hash_of_quoted_mod_hash(bytes32(augmented_condition_mod().get_tree_hash()));
  return h;
}

// (80 time_lock)
Program timelock_condition(std::uint64_t time_lock) {
  return Program::list(std::vector<Program>{Program::integer(kAssertSecondsRelative), Program::integer(time_lock)});
}

// Whether an atom reads, as a signed big-endian integer, as `value` (a
// small positive number).
bool atom_is(const Program& p, std::uint8_t value) {
  if (p.listp()) return false;
  const ByteSpan a = p.as_atom();
  // Leading zero bytes are allowed: hex 33 and 00 33 both read as 51, while 01 33 does not. An
  // empty atom is zero and never matches.
  if (a.empty() || a.back() != value) return false;
  return std::all_of(a.begin(), a.end() - 1, [](std::uint8_t b) { return b == 0; });
}

// The bare puzzle hash of the claim leaf: merkle_root applies merkle_leaf_hash to it, while the
// MerkleTree constructor is given it as it stands.
bytes32 claim_leaf(std::uint64_t time_lock, const bytes32& recipient_puzzle_hash) {
  return create_augmented_cond_puzzle_hash(timelock_condition(time_lock), recipient_puzzle_hash);
}

// Both ways to a root call this, so neither a tree nor a puzzle hash can be made for 0.
// match_clawback_puzzle tests for 0 itself to avoid the throw.
void check_time_lock(std::uint64_t time_lock) {
  if (time_lock < 1) throw ValueError("Timelock must be at least 1 second");
}

// Folds the two-leaf root directly, without a MerkleTree. It must equal the root of
// create_clawback_merkle_tree, so keep the leaves in the same order in both, or proofs from the
// tree would not lead to the root curried into the puzzle.
bytes32 merkle_root(std::uint64_t time_lock, const bytes32& sender_puzzle_hash,
                    const bytes32& recipient_puzzle_hash) {
  check_time_lock(time_lock);
  return merkle_node_hash(merkle_leaf_hash(claim_leaf(time_lock, recipient_puzzle_hash)),
                          merkle_leaf_hash(create_p2_puzzle_hash_puzzle_hash(sender_puzzle_hash)));
}

}  // namespace

Program create_augmented_cond_puzzle(const Program& condition, const Program& puzzle) {
  return augmented_condition_mod().curry(std::vector<Program>{condition, puzzle});
}

// The condition is hashed as a tree, but puzzle_hash already is the tree hash of the second
// argument and goes in unchanged. Passing it through shatree_atom would describe a puzzle curried
// with the hash instead of the program.
bytes32 create_augmented_cond_puzzle_hash(const Program& condition, const bytes32& puzzle_hash) {
  const std::array<bytes32, 2> args{bytes32(condition.get_tree_hash()), puzzle_hash};
  return curry_and_treehash(augmented_condition_quoted_hash(), args);
}

Program create_augmented_cond_solution(const Program& inner_solution) {
  return Program::list(std::vector<Program>{inner_solution});
}

Program create_p2_puzzle_hash_puzzle(const bytes32& puzzle_hash) {
  return p2_puzzle_hash_mod().curry(std::vector<Program>{Program::atom(puzzle_hash)});
}

// Here the curried argument is the 32-byte hash itself, an atom, so it needs shatree_atom, unlike
// the puzzle argument of create_augmented_cond_puzzle_hash.
bytes32 create_p2_puzzle_hash_puzzle_hash(const bytes32& puzzle_hash) {
  const std::array<bytes32, 1> args{shatree_atom(puzzle_hash)};
  return curry_and_treehash(p2_puzzle_hash_quoted_hash(), args);
}

Program create_p2_puzzle_hash_solution(const Program& puzzle, const Program& solution) {
  return Program::list(std::vector<Program>{puzzle, solution});
}

MerkleTree create_clawback_merkle_tree(std::uint64_t time_lock, const bytes32& sender_puzzle_hash,
                                       const bytes32& recipient_puzzle_hash) {
  check_time_lock(time_lock);
  return MerkleTree(std::vector<bytes32>{claim_leaf(time_lock, recipient_puzzle_hash),
                                         create_p2_puzzle_hash_puzzle_hash(sender_puzzle_hash)});
}

Program create_merkle_proof(const MerkleTree& tree, const bytes32& leaf) {
  const std::optional<MerkleProof> proof = tree.generate_proof(leaf);
  if (!proof) throw ValueError(fmt::format("{} is not a leaf of the merkle tree", leaf.to_string()));
  std::vector<Program> siblings;
  siblings.reserve(proof->siblings.size());
  for (const bytes32& s : proof->siblings) siblings.push_back(Program::atom(s));
  // The sibling list is the tail of the pair, not a nested item, so a single sibling s gives (path
  // s).
  return Program::cons(Program::integer(proof->path), Program::list(siblings));
}

Program create_merkle_puzzle(std::uint64_t time_lock, const bytes32& sender_puzzle_hash,
                             const bytes32& recipient_puzzle_hash) {
  const bytes32 root = merkle_root(time_lock, sender_puzzle_hash, recipient_puzzle_hash);
  return p2_1_of_n_mod().curry(std::vector<Program>{Program::atom(root)});
}

// Gives the tree hash of create_merkle_puzzle for the same arguments without building that
// program, which lets match_clawback_puzzle compare hashes alone.
bytes32 create_merkle_puzzle_hash(std::uint64_t time_lock, const bytes32& sender_puzzle_hash,
                                  const bytes32& recipient_puzzle_hash) {
  const std::array<bytes32, 1> args{
      shatree_atom(merkle_root(time_lock, sender_puzzle_hash, recipient_puzzle_hash))};
  return curry_and_treehash(p2_1_of_n_quoted_hash(), args);
}

Program create_merkle_solution(std::uint64_t time_lock, const bytes32& sender_puzzle_hash,
                               const bytes32& recipient_puzzle_hash, const Program& inner_puzzle,
                               const Program& inner_solution) {
  const bytes32 inner_hash(inner_puzzle.get_tree_hash());
  Program revealed;
  Program revealed_solution;
  // The sender is tested first, so when both parties share one puzzle hash the leaf without a time
  // lock is taken.
  if (inner_hash == sender_puzzle_hash) {
    revealed = create_p2_puzzle_hash_puzzle(sender_puzzle_hash);
    revealed_solution = create_p2_puzzle_hash_solution(inner_puzzle, inner_solution);
  } else if (inner_hash == recipient_puzzle_hash) {
    revealed = create_augmented_cond_puzzle(timelock_condition(time_lock), inner_puzzle);
    revealed_solution = create_augmented_cond_solution(inner_solution);
  } else {
    throw ValueError("Invalid Clawback inner puzzle.");
  }
  const MerkleTree tree = create_clawback_merkle_tree(time_lock, sender_puzzle_hash, recipient_puzzle_hash);
  // The leaf is looked up by the hash of the program just revealed. This works only while the
  // program and hash routes agree; if they drifted apart, create_merkle_proof would throw here.
  const Program proof = create_merkle_proof(tree, bytes32(revealed.get_tree_hash()));
  return Program::list(std::vector<Program>{proof, revealed, revealed_solution});
}

// Serialises the metadata and then wraps it with its version; match_clawback_puzzle undoes the two
// steps in reverse. The remark must go into the same spend that creates the coin, since matching
// looks for both in one output.
Program create_clawback_remark(const ClawbackMetadata& metadata) {
  const Bytes blob = VersionedBlob{uint16(static_cast<std::uint16_t>(wallet::ClawbackVersion::V1)),
                                   metadata.to_bytes()}
                         .to_bytes();
  return Program::list(
      std::vector<Program>{Program::integer(kRemark), Program::integer(kClawbackRemarkType), Program::atom(blob)});
}

std::optional<ClawbackMetadata> match_clawback_puzzle(const wallet::UncurriedPuzzle& parent, const Program& puzzle,
                                                      const Program& solution) {
  static const Logger log("morv.wallet.puzzles.clawback");
  // Comparing the mod comes before the run, so puzzles of other kinds cost no execution.
  if (!(parent.mod == standard_puzzle())) return std::nullopt;
  const Program conditions = puzzle.run_with_cost(kClawbackMatchMaxCost, solution).second;
  std::optional<ClawbackMetadata> metadata;
  std::vector<bytes32> created;
  // One pass collects the remark and the created puzzle hashes, and they are compared only
  // afterwards because either may come first. Items that are not lists are skipped.
  for (Program rest = conditions; rest.listp(); rest = rest.rest()) {
    const Program condition = rest.first();
    if (!condition.listp()) continue;
    const Program opcode = condition.first();
    const Program args = condition.rest();
    if (atom_is(opcode, kRemark)) {
      // Exactly two arguments, the first the clawback type.
      if (!args.listp() || !args.rest().listp() || !args.rest().rest().is_nil()) continue;
      if (!atom_is(args.first(), kClawbackRemarkType)) continue;
      const Program blob = args.rest().first();
      if (blob.listp()) {
        log.error("Invalid Clawback metadata {}", blob.to_hex());
        return std::nullopt;
      }
      try {
        // With several readable remarks the last one wins, but an unreadable one ends the match
        // with nothing, even after a good one.
        metadata = ClawbackMetadata::from_bytes(VersionedBlob::from_bytes(blob.as_atom()).blob);
      } catch (const std::exception&) {
        log.error("Invalid Clawback metadata {}", to_hex(blob.as_atom()));
        return std::nullopt;
      }
    } else if (atom_is(opcode, kCreateCoin)) {
      if (!args.listp()) continue;
      const Program ph = args.first();
      // The size is tested before from_bytes, so a malformed puzzle hash is passed over and does
      // not stop the scan.
      if (!ph.listp() && ph.as_atom().size() == 32) created.push_back(bytes32::from_bytes(ph.as_atom()));
    }
  }
  if (!metadata) return std::nullopt;
  // A time lock of 0 builds no clawback puzzle: no coin can match it.
  const std::optional<bytes32> expected =
      metadata->time_lock.value() < 1
          ? std::nullopt
          : std::optional<bytes32>(create_merkle_puzzle_hash(
                metadata->time_lock.value(), metadata->sender_puzzle_hash, metadata->recipient_puzzle_hash));
  // The remark is only a statement by the spend; its terms count once the puzzle hash rebuilt from
  // them is among the created ones.
  if (!expected || std::find(created.begin(), created.end(), *expected) == created.end()) {
    log.error("Clawback metadata {} matches no puzzle hash the spend creates",
              to_hex(metadata->to_bytes()));
    return std::nullopt;
  }
  return metadata;
}

CoinSpend generate_clawback_spend_bundle(const Coin& coin, const ClawbackMetadata& metadata,
                                         const Program& inner_puzzle, const Program& inner_solution) {
  const std::uint64_t time_lock = metadata.time_lock.value();
  const Program puzzle =
      create_merkle_puzzle(time_lock, metadata.sender_puzzle_hash, metadata.recipient_puzzle_hash);
  const bytes32 rebuilt(puzzle.get_tree_hash());
  // Checked before a solution is made, because a revealed puzzle that does not hash to the coin's
  // puzzle hash cannot spend it.
  if (rebuilt != coin.puzzle_hash) {
    throw ValueError(fmt::format("Cannot spend merkle coin {}, recreate puzzle hash {}, actual puzzle hash {}",
                                 coin.name().to_string(), rebuilt.to_string(), coin.puzzle_hash.to_string()));
  }
  const Program solution = create_merkle_solution(time_lock, metadata.sender_puzzle_hash,
                                                  metadata.recipient_puzzle_hash, inner_puzzle, inner_solution);
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)};
}

}  // namespace morv::puzzles
