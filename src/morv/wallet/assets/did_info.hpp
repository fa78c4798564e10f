#pragma once
// The stored record of an identity (DID) wallet, kept as JSON text in the
// data column of its wallet row, and the two texts of social recovery: the
// backup a user keeps and the attestation a recovery DID hands over.
// Immutable values; pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/types/program.hpp"
#include "morv/util/streamable.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::wallet {

struct DIDInfo {
  std::optional<Coin> origin_coin;  // the launcher coin; its id is the DID
  std::vector<bytes32> backup_ids;  // the recovery list
  uint64 num_of_backup_ids_needed{0};
  // Coin id -> the lineage proof of that coin (for the launcher its puzzle
  // hash in place of the inner puzzle hash), used to spend its child.
  // Appended, never removed; the last entry of an id counts.
  std::vector<std::tuple<bytes32, std::optional<LineageProof>>> parent_info;
  std::optional<Program> current_inner;
  // While recovering: the DID coin to take, the new inner puzzle hash and
  // the new public key.
  std::optional<Coin> temp_coin;
  std::optional<bytes32> temp_puzhash;
  std::optional<Bytes> temp_pubkey;
  bool sent_recovery_transaction = false;
  std::string metadata;  // JSON of a text-to-text object
  MORV_STREAMABLE(DIDInfo, origin_coin, backup_ids, num_of_backup_ids_needed, parent_info, current_inner,
                  temp_coin, temp_puzhash, temp_pubkey, sent_recovery_transaction, metadata)
};

// The row's data: compact JSON of the record, and back (ValueError).
std::string did_info_to_text(const DIDInfo& info);
DIDInfo did_info_from_text(std::string_view text);

// The backup text: seven fields joined by ":" — origin parent id, origin
// puzzle hash, origin amount, the recovery DIDs joined by ",", the current
// inner puzzle serialized, the number needed, the metadata JSON. Hex
// without 0x; numbers in decimal.
std::string create_backup_text(const DIDInfo& info);
// The reader splits at the first six ":" only, so the metadata keeps its
// own. ValueError for a text of fewer fields, bad hex or numbers, or a
// number needed above the list's length. Fills origin_coin, backup_ids,
// num_of_backup_ids_needed, current_inner and metadata.
DIDInfo deserialize_backup_data(std::string_view text);

// One attestation: the attesting DID, the message spend bundle (hex of its
// bytes), the attester's coin parent id, its inner puzzle hash, its amount.
struct Attestation {
  bytes32 did;
  Bytes message_spend_bundle;
  bytes32 parent_id;
  bytes32 inner_puzzle_hash;
  uint64 amount{0};
};
std::string attestation_text(const Attestation& a);
// ValueError unless exactly five fields that parse.
Attestation parse_attestation(std::string_view text);

// The attester infos of a recovery spend, aligned with `recovery_list`:
// (parent id, inner puzzle hash, amount) of the DID's attestation, () for a
// DID that did not attest; attestations of DIDs outside the list are
// ignored. The later attestation of a DID counts.
Program attester_infos(const std::vector<bytes32>& recovery_list, const std::vector<Attestation>& attestations);

// "Profile N": N one more than the largest number among `names` of the form
// "Profile " followed by digits, 1 when there is none.
std::string next_profile_name(const std::vector<std::string>& names);

}  // namespace morv::wallet

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::DIDInfo)
}  // namespace morv
