#pragma once
// Verifiable credentials (docs/puzzles.md, "Credentials"): the credential
// layers, their constants and builders, and VerifiedCredential, the record of
// one credential's state and its driver.
//
// A credential is a version-1.1 singleton of amount 1 around the exigent
// metadata layer (EML), whose metadata is (provider DID . proof hash) and
// whose transfer program lets only the provider DID change the proof hash;
// inside it sits the viral backdoor, with the provider's revocation puzzle
// (the brick) in its hidden slot and the holder's inner puzzle hash in the
// other.
//
// Readers of other people's spends (is_vc) never throw; the others throw
// ValueError with the texts documented. Constants are loaded once, on first
// use; a missing package file throws PuzzleLoadError there. Thread-safe.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/program.hpp"
#include "morv/util/streamable.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"

namespace morv::puzzles {

// ---- modules and their tree hashes ----
const Program& exigent_metadata_layer_mod();
const bytes32& exigent_metadata_layer_mod_hash();
const Program& p2_announced_delegated_puzzle_mod();
const bytes32& p2_announced_delegated_puzzle_mod_hash();
const Program& covenant_layer_mod();
const bytes32& covenant_layer_mod_hash();
const Program& std_parent_morpher_mod();  // not used by the wallet
const bytes32& std_parent_morpher_mod_hash();
const Program& eml_tp_covenant_adapter_mod();
const bytes32& eml_tp_covenant_adapter_mod_hash();
const Program& eml_did_tp_mod();
const bytes32& eml_did_tp_mod_hash();
const Program& eml_covenant_morpher_mod();
const bytes32& eml_covenant_morpher_mod_hash();
const Program& viral_backdoor_mod();
const bytes32& viral_backdoor_mod_hash();
const Program& standard_vc_backdoor_mod();  // uncurried

// ---- constants ----
// ACS_TRANSFER_PROGRAM: (2 (3 7 (1 . 7) (1 4 2 (1 () ()))) 1), the transfer
// program a revoked credential is left with.
const Program& acs_transfer_program();
const bytes32& acs_transfer_program_hash();
// GUARANTEED_NIL_TP: the launching stage's transfer program; on (METADATA
// TP_HASH (PROVIDER NEW_TP_HASH . _)) it returns ((PROVIDER) NEW_TP_HASH ()).
const Program& guaranteed_nil_tp();
const bytes32& guaranteed_nil_tp_hash();
// OWNERSHIP_LAYER_LAUNCHER: the EML with metadata nil, GUARANTEED_NIL_TP
// and p2_announced_delegated_puzzle: the eve coin's inner puzzle.
const Program& ownership_layer_launcher();
const bytes32& ownership_layer_launcher_hash();
// STANDARD_BRICK_PUZZLE: the brick curried for the version-1.1 singleton and
// the standard launcher; its hash, and the tree hash of that hash as an atom.
const Program& standard_brick_puzzle();
const bytes32& standard_brick_puzzle_hash();
const bytes32& standard_brick_puzzle_hash_hash();

// The opcode of the EML's magic condition (the atom f6).
inline constexpr std::int64_t kEmlMagicOpcode = -10;

// ---- layer builders (curried values in this order) ----
// EML: its module hash, metadata, transfer program, the transfer program's
// tree hash, inner puzzle.
Program construct_exigent_metadata_layer(const Program& metadata, const Program& transfer_program,
                                         const Program& inner_puzzle);
// The EML's tree hash from the hashes of its values.
bytes32 exigent_metadata_layer_hash(const bytes32& metadata_hash, const bytes32& transfer_program_hash,
                                    const bytes32& inner_puzzle_hash);
// Covenant layer: initial puzzle hash, parent morpher, inner puzzle.
Program create_covenant_layer(const bytes32& initial_puzzle_hash, const Program& parent_morpher,
                              const Program& inner_puzzle);
// The adapter around a covenant layer.
Program create_eml_tp_covenant_adapter(const Program& covenant_layer);
// The DID transfer program: singleton module hash, launcher puzzle hash.
Program create_did_tp(const bytes32& singleton_mod_hash = singleton_top_layer_mod_hash(),
                      const bytes32& launcher_hash = singleton_launcher_hash());
// The EML covenant morpher for the covenant's inner transfer program hash:
// curried with six values, then with its own tree hash.
Program create_eml_covenant_morpher(const bytes32& transfer_program_hash);
// Viral backdoor: its module hash, hidden puzzle hash, inner puzzle hash;
// and its tree hash from the two hashes.
Program create_viral_backdoor(const bytes32& hidden_puzzle_hash, const bytes32& inner_puzzle_hash);
bytes32 viral_backdoor_hash(const bytes32& hidden_puzzle_hash, const bytes32& inner_puzzle_hash);

// What a credential spend proves about its parent for the covenant: the
// fields of LineageProof (parent's parent id, parent's backdoor layer hash,
// parent's amount) and the tree hash of the parent's metadata. Its program
// form is that of LineageProof; the metadata hash travels separately.
struct VCLineageProof {
  std::optional<bytes32> parent_name;
  std::optional<bytes32> inner_puzzle_hash;
  std::optional<uint64> amount;
  std::optional<bytes32> parent_proof_hash;
  MORV_STREAMABLE(VCLineageProof, parent_name, inner_puzzle_hash, amount, parent_proof_hash)
  MORV_FIELD_DEFAULTS(parent_name, inner_puzzle_hash, amount, parent_proof_hash)

  Program to_program() const;
};

struct VerifiedCredential {
  Coin coin;
  // (parent id, the parent's EML hash, the parent's amount)
  wallet::LineageProof singleton_lineage_proof;
  // (parent id, the parent's backdoor layer hash, the parent's amount, the
  // parent's metadata hash)
  VCLineageProof eml_lineage_proof;
  bytes32 launcher_id;
  bytes32 inner_puzzle_hash;  // the holder's
  bytes32 proof_provider;     // the provider DID
  std::optional<bytes32> proof_hash;
  MORV_STREAMABLE(VerifiedCredential, coin, singleton_lineage_proof, eml_lineage_proof, launcher_id,
                  inner_puzzle_hash, proof_provider, proof_hash)


  // ---- launching ----
  struct Launch;
  // The launch of a credential of `provider_id` for `new_inner_puzzle_hash`
  // from `origin_coin`, which pays 1 to the launcher, `fee` to the farmer
  // and the rest back to its own puzzle hash. ValueError "Origin coin must
  // hold at least 1 + fee" when it is short.
  static Launch launch(const Coin& origin_coin, const bytes32& provider_id, const bytes32& new_inner_puzzle_hash,
                       const std::vector<bytes32>& memos, uint64 fee);

  // The credential transfer program of a launcher: the adapter around the
  // covenant whose initial puzzle hash is the eve singleton's, whose
  // morpher is the EML covenant morpher and whose inner puzzle is the DID
  // transfer program.
  static Program construct_transfer_program(const bytes32& launcher_id);
  static const Program& hidden_puzzle() { return standard_brick_puzzle(); }

  // ---- this credential's puzzle ----
  Program metadata() const;  // (provider . proof hash or nil)
  Program wrap_inner_with_backdoor() const;
  Program construct_exigent_metadata_layer() const;
  Program construct_puzzle() const;
  bytes32 puzzle_hash() const;  // from hashes alone

  // ---- reading ----
  // Whether an uncurried puzzle is a credential: (true, "") or (false,
  // reason). Never throws.
  static std::pair<bool, std::string> is_vc(const wallet::UncurriedPuzzle& puzzle);
  // The credential a spend of a credential coin creates. ValueError
  // "Specified VC was cleared" for a revocation, "Error getting new VC from
  // coin spend, probably the child singleton is not a VC" when the child is
  // no credential, and others for spends that are not of a credential.
  static VerifiedCredential get_next_from_coin_spend(const CoinSpend& parent_spend);

  // ---- spending ----
  // (-10 EML_LINEAGE (PARENT_PROOF_HASH LAUNCHER_ID) (PROVIDER_INNER_PH
  // COIN_ID NEW_PROOF_HASH ())): the holder's condition for new proofs.
  Program magic_condition_for_new_proofs(const std::optional<bytes32>& new_proof_hash,
                                         const bytes32& provider_inner_puzzle_hash) const;
  // (-10 EML_LINEAGE (PARENT_PROOF_HASH LAUNCHER_ID) ()): proofs unchanged.
  Program standard_magic_condition() const;

  struct Spend;
  // Spends this credential with the holder's inner puzzle and solution
  // (whose output holds one of the magic conditions above and the odd
  // CREATE_COIN of the next generation). ValueError "VC spend does not
  // create the next credential" when the output has no odd CREATE_COIN.
  Spend do_spend(const Program& inner_puzzle, const Program& inner_solution,
                 const std::optional<bytes32>& new_proof_hash = std::nullopt) const;

  // The provider's revocation: the message its DID must announce as a
  // puzzle announcement, and this credential's spend revealing the brick.
  std::pair<bytes32, CoinSpend> activate_backdoor(const bytes32& provider_inner_puzzle_hash,
                                                  const std::optional<bytes32>& announcement_nonce = std::nullopt) const;

  // The brick's solution.
  static Program solve_std_vc_backdoor(const bytes32& launcher_id, const bytes32& metadata_hash,
                                       const bytes32& tp_hash, const bytes32& inner_puzzle_hash, uint64 amount,
                                       const VCLineageProof& eml_lineage_proof,
                                       const bytes32& provider_inner_puzzle_hash, const bytes32& coin_id,
                                       const std::optional<bytes32>& announcement_nonce);
};

struct VerifiedCredential::Launch {
  Program origin_delegated_puzzle;  // (q . conditions) for the origin coin
  std::vector<CoinSpend> spends;    // the launcher's and the eve's
  VerifiedCredential credential;    // the credential the eve creates
};

struct VerifiedCredential::Spend {
  // The message the provider DID must announce as a puzzle announcement;
  // none without a new proof hash.
  std::optional<bytes32> provider_announcement;
  CoinSpend spend;
  VerifiedCredential next;
};

}  // namespace morv::puzzles

namespace morv {
MORV_STREAMABLE_EXTERN(puzzles::VCLineageProof, puzzles::VerifiedCredential)
}  // namespace morv
