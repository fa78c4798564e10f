#pragma once
// Identities (docs/puzzles.md, "Identities"): the DID inner puzzle
// DID_INNERPUZ_MOD, its builders and readers, the recovery message puzzle,
// and the metadata map in program form.
//
// A DID is a version-1.1 singleton whose inner puzzle is DID_INNERPUZ_MOD
// curried with (p2 puzzle, recovery list hash, number of verifications,
// singleton struct, metadata); the DID itself is the launcher id.
//
// Constants are loaded once, on first use; a missing package file throws
// PuzzleLoadError there. Thread-safe.

#include <optional>
#include <span>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/program.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::puzzles {

// DID_INNERPUZ_MOD, its hash and the hash of (q . module).
const Program& did_innerpuz_mod();
const bytes32& did_innerpuz_mod_hash();
const bytes32& did_innerpuz_mod_hash_quoted();

// The five curried values of a DID inner puzzle.
struct DidInnerArgs {
  Program p2_puzzle;
  bytes32 recovery_list_hash;
  uint64 num_verification{0};
  Program singleton_struct;
  Program metadata;

  // The launcher id: the second item of the singleton struct.
  bytes32 launcher_id() const;
};

// The tree hash of the recovery list (a list of 32-byte atoms).
bytes32 recovery_list_hash(std::span<const bytes32> recovery_list);
Program recovery_list_program(std::span<const bytes32> recovery_list);

// DID_INNERPUZ_MOD curried for `launcher_id` with the standard singleton
// module and launcher. `recovery_list_hash_override`, when given, is curried
// in place of the list's hash (a received DID whose list was not revealed).
Program create_innerpuz(const Program& p2_puzzle, std::span<const bytes32> recovery_list,
                        uint64 num_of_backup_ids_needed, const bytes32& launcher_id,
                        const Program& metadata = Program(),
                        const std::optional<bytes32>& recovery_list_hash_override = std::nullopt);
// The same puzzle's tree hash from the p2 puzzle hash: nothing is built.
bytes32 get_inner_puzhash_by_p2(const bytes32& p2_puzhash, std::span<const bytes32> recovery_list,
                                uint64 num_of_backup_ids_needed, const bytes32& launcher_id,
                                const Program& metadata = Program(),
                                const std::optional<bytes32>& recovery_list_hash_override = std::nullopt);

// The curried values when `puzzle` is a DID inner puzzle; none otherwise.
std::optional<DidInnerArgs> uncurry_innerpuz(const Program& puzzle);
// The curried values of the DID inner puzzle inside a version-1.1
// singleton, given the singleton's module and curried arguments; none for
// anything else. Never throws.
std::optional<DidInnerArgs> match_did_puzzle(const Program& mod, const Program& curried_args);
std::optional<DidInnerArgs> match_did_puzzle(const wallet::UncurriedPuzzle& puzzle);

// (q . ((CREATE_COIN_ANNOUNCEMENT recovering_coin_id) (AGG_SIG_UNSAFE
// new_pubkey new_puzhash))): the 0-amount message coin an attester makes.
Program create_recovery_message_puzzle(const bytes32& recovering_coin_id, const bytes32& new_puzhash,
                                       const bls::G1Element& new_pubkey);
// The spend of that message coin (parent: the attester's DID coin), with
// solution ().
CoinSpend create_spend_for_message(const bytes32& parent_message, const bytes32& recovering_coin_id,
                                   const bytes32& new_puzhash, const bls::G1Element& new_pubkey);

// Inner solutions. Mode 1: (1 p2_solution). Mode 2: (2 p2_solution), with
// the recovery list revealed as (2 p2_solution () () () list).
Program did_spend_solution(const Program& p2_solution);
Program did_transfer_solution(const Program& p2_solution, const std::optional<Program>& revealed_recovery_list);
// Mode 0: (0 amount new_puzhash attester_infos new_pubkey recovery_list my_id).
Program did_recovery_solution(uint64 amount, const bytes32& new_puzhash, const Program& attester_infos,
                              const bls::G1Element& new_pubkey, std::span<const bytes32> recovery_list,
                              const bytes32& my_id);

// Metadata: a JSON object of texts to ((key . value) ...), in the object's
// order; ValueError for a value that is not a text. did_program_to_metadata
// reads it back (keys and values must be UTF-8; ValueError otherwise).
Program did_metadata_to_program(const Json& metadata);
Json did_program_to_metadata(const Program& program);

}  // namespace morv::puzzles
