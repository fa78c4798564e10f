#pragma once
// NFTs (docs/puzzles.md, "NFTs"): the state layer, the default metadata
// updater, the ownership layer and the royalty transfer program; builders of
// NFT puzzles, the reading of an NFT puzzle (UncurriedNFT) and of its spends,
// and the metadata with its update rule.
//
// An NFT is a version-1.1 singleton of amount 1 around the state layer
// (metadata, updater hash, inner puzzle). The inner puzzle is either the
// owner's p2 puzzle or the ownership layer (owner DID, transfer program, p2
// puzzle); the transfer program is the royalty program curried with the NFT's
// singleton struct, a royalty puzzle hash and a percentage in hundredths of a
// percent.
//
// Readers of other people's puzzles never throw on a foreign shape
// (UncurriedNFT::uncurry answers none); spend readers run the p2 puzzle under
// the block cost limit. Constants are loaded once, on first use; a missing
// package file throws PuzzleLoadError there. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/types/program.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::puzzles {

// The modules and their tree hashes.
const Program& nft_state_layer_mod();
const bytes32& nft_state_layer_mod_hash();
const Program& nft_metadata_updater_default();
const bytes32& nft_metadata_updater_default_hash();
const Program& nft_ownership_layer_mod();
const bytes32& nft_ownership_layer_mod_hash();
const Program& nft_transfer_program_mod();  // the royalty transfer program
const bytes32& nft_transfer_program_mod_hash();
const Program& nft_intermediate_launcher_mod();
const bytes32& nft_intermediate_launcher_mod_hash();

// Magic conditions of the NFT layers: (-24 updater (key . uri)) updates the
// metadata, (-10 new_owner trade_prices new_did_inner_ph) changes the owner.
// The layers recognise exactly these atoms.
inline constexpr std::int64_t kUpdateMetadataOpcode = -24;
inline constexpr std::int64_t kChangeOwnerOpcode = -10;

// ---- builders ----

// The state layer curried with (its hash, metadata, updater hash, inner puzzle).
Program create_nft_layer_puzzle_with_curry_params(const Program& metadata, const bytes32& metadata_updater_hash,
                                                  const Program& inner_puzzle);
// The version-1.1 singleton of `singleton_id` around that state layer.
Program create_full_puzzle(const bytes32& singleton_id, const Program& metadata,
                           const bytes32& metadata_updater_puzzle_hash, const Program& inner_puzzle);
// The ownership layer curried with (its hash, owner, transfer program, inner
// puzzle). The owner is the atom curried in: nil for none. The optional form
// curries nil for none.
Program construct_ownership_layer(const Program& current_owner, const Program& transfer_program,
                                  const Program& inner_puzzle);
Program construct_ownership_layer(const std::optional<bytes32>& current_owner, const Program& transfer_program,
                                  const Program& inner_puzzle);
// The royalty transfer program of the NFT `nft_id` (standard launcher).
Program create_royalty_transfer_program(const bytes32& nft_id, const bytes32& royalty_puzzle_hash,
                                        std::uint16_t percentage);
// The ownership layer with the royalty transfer program around `p2_puzzle`.
// `did_id` is empty (no owner) or 32 bytes (ValueError otherwise); an absent
// royalty puzzle hash is the p2 puzzle's hash.
Program create_ownership_layer_puzzle(const bytes32& nft_id, ByteSpan did_id, const Program& p2_puzzle,
                                      std::uint16_t percentage,
                                      const std::optional<bytes32>& royalty_puzzle_hash = std::nullopt);

// ---- bulk minting ----

// The intermediate launcher of NFT `mint_number` of `mint_total`: curried
// with (launcher puzzle hash, mint number, mint total). Spent with (), it
// creates the launcher (its own id, launcher puzzle hash, 1) and announces
// intermediate_launcher_message. The chain refuses a number outside
// 1 ... mint_total.
Program create_intermediate_launcher(std::uint64_t mint_number, std::uint64_t mint_total);
// sha256(mint_number ‖ mint_total), each number in the VM's shortest signed
// form: the coin announcement of the intermediate launcher.
bytes32 intermediate_launcher_message(std::uint64_t mint_number, std::uint64_t mint_total);
// Whether the puzzle is an intermediate launcher (any number and total).
bool is_intermediate_launcher(const wallet::UncurriedPuzzle& puzzle);

// ---- reading an NFT puzzle ----

struct UncurriedNFT {
  Program singleton_struct;
  bytes32 singleton_launcher_id;
  Program nft_state_layer;  // the state layer below the singleton
  Program metadata;
  bytes32 metadata_updater_hash;
  // The metadata values of the recognised keys (the last pair of a key wins);
  // defaults: lists and hashes nil, editions 1.
  Program data_uris;     // "u"
  Program data_hash;     // "h"
  Program meta_uris;     // "mu"
  Program meta_hash;     // "mh"
  Program license_uris;  // "lu"
  Program license_hash;  // "lh"
  Program edition_number;  // "sn"
  Program edition_total;   // "st"
  Program inner_puzzle;  // the state layer's inner puzzle
  Program p2_puzzle;
  std::optional<bytes32> owner_did;  // none for no owner
  bool supports_did = false;  // the ownership layer is present
  std::optional<Program> transfer_program;
  std::optional<bytes32> royalty_address;
  std::optional<std::uint16_t> trade_price_percentage;

  // The NFT a puzzle's module and curried arguments make; none for anything
  // that is not one (wrong modules or arity, a value that is not the atom it
  // must be, a percentage outside uint16). Never throws.
  static std::optional<UncurriedNFT> uncurry(const Program& mod, const Program& curried_args);
  static std::optional<UncurriedNFT> uncurry(const wallet::UncurriedPuzzle& puzzle);

  // The p2 solution inside a full NFT solution: (lineage amount ((p2_sol)))
  // with the ownership layer, (lineage amount (p2_sol)) without.
  Program get_innermost_solution(const Program& solution) const;
};

// What a spend of the NFT did: the metadata after its updates (each -24 of
// the p2 output in order, by update_metadata) and the destination, the first
// memo of the first CREATE_COIN of amount 1. ValueError when there is no such
// CREATE_COIN or its first memo is not 32 bytes; update_metadata's errors.
struct NftSpendResult {
  Program metadata;
  bytes32 destination;
};
NftSpendResult get_metadata_and_phs(const UncurriedNFT& nft, const Program& solution);

// The next coin's ownership layer around `new_inner_puzzle`: the owner of the
// spend's last -10 (the current owner without one), the same transfer
// program. ValueError for an NFT without ownership layer.
Program recurry_nft_puzzle(const UncurriedNFT& nft, const Program& solution, const Program& new_inner_puzzle);

// The owner the spend's last -10 names (empty: the owner is cleared); none
// without a -10.
std::optional<Bytes> get_new_owner_did(const UncurriedNFT& nft, const Program& solution);

// ---- metadata ----

// Metadata as an ordered map: one entry per key, in the program's order of
// first appearance, with the last value of the key.
using NftMetadata = std::vector<std::pair<Bytes, Program>>;

// ValueError for an item that is not a pair with an atom key.
NftMetadata program_to_metadata(const Program& metadata);
Program metadata_to_program(const NftMetadata& metadata);
// The update rule on the map: a nil value changes nothing; a nil current
// value becomes (value); a list gets value in front. ValueError for a key
// the map lacks or whose value is another atom.
void prepend_value(ByteSpan key, const Program& value, NftMetadata& metadata);
// The metadata after the update condition (-24 updater (key . value)), as the
// default updater computes it on chain: pairs stay in their places and only
// the key's pair changes. ValueError where the updater fails: a key the
// metadata lacks or holds twice, a value that is another atom, a malformed
// metadata or condition.
Program update_metadata(const Program& metadata, const Program& update_condition);

// The metadata pairs the mint paths write: "u", "h", "mu", "lu", "sn", "st",
// then "mh" and "lh" when given.
struct NftMetadataFields {
  std::vector<std::string> data_uris;
  Bytes data_hash;
  std::vector<std::string> meta_uris;
  std::vector<std::string> license_uris;
  std::uint64_t edition_number = 1;
  std::uint64_t edition_total = 1;
  std::optional<Bytes> meta_hash;
  std::optional<Bytes> license_hash;
};
Program metadata_program(const NftMetadataFields& fields);

// Lossy readings of metadata values for display, one value at a time, so
// that one bad value spoils nothing else: URI lists as texts (items that are
// not atoms skipped, bytes that are not UTF-8 replaced by U+FFFD), hashes as
// bytes (a pair reads empty), editions as uint64 (anything else reads 0).
std::vector<std::string> metadata_texts(const Program& uris);
Bytes metadata_bytes(const Program& value);
std::uint64_t metadata_uint64(const Program& value);

}  // namespace morv::puzzles
