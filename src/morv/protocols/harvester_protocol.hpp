/*
 * Defines the records as plain aggregates, each of which names its members a second time in
 * MORV_STREAMABLE. That list, not the struct body, is what the log text walks, so a member missing
 * from it would not be printed. Records held by value inside others come first: PoolDifficulty
 * before the signage point, Plot before the plot lists, PlotSyncIdentifier before the sync records
 * and PlotSyncError before PlotSyncResponse. The plot_sync_log_text overloads turn a sync record
 * into one log line.
 */
#pragma once
// Payload records between farmer and harvester, plot sync included. Keys
// and signatures are read unchecked, as every curve point inside a record;
// whoever relies on one verifies it. Values; share freely.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/types/blockchain_format/proof_of_space.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct PoolDifficulty {
  uint64 difficulty;
  uint64 sub_slot_iters;
  bytes32 pool_contract_puzzle_hash;
  MORV_STREAMABLE(PoolDifficulty, difficulty, sub_slot_iters, pool_contract_puzzle_hash)
};

struct HarvesterHandshake {
  std::vector<bls::G1Element> farmer_public_keys;
  std::vector<bls::G1Element> pool_public_keys;
  MORV_STREAMABLE(HarvesterHandshake, farmer_public_keys, pool_public_keys)
};

struct NewSignagePointHarvester {
  bytes32 challenge_hash;
  uint64 difficulty;
  uint64 sub_slot_iters;
  uint8 signage_point_index;
  bytes32 sp_hash;
  std::vector<PoolDifficulty> pool_difficulties;
  MORV_STREAMABLE(NewSignagePointHarvester, challenge_hash, difficulty, sub_slot_iters, signage_point_index, sp_hash,
                  pool_difficulties)
};

// Repeats challenge_hash, sp_hash and signage_point_index from NewSignagePointHarvester, so a
// proof can be matched to its signage point from the record alone.
struct NewProofOfSpace {
  bytes32 challenge_hash;
  bytes32 sp_hash;
  std::string plot_identifier;
  ProofOfSpace proof;
  uint8 signage_point_index;
  MORV_STREAMABLE(NewProofOfSpace, challenge_hash, sp_hash, plot_identifier, proof, signage_point_index)
};

struct RequestSignatures {
  std::string plot_identifier;
  bytes32 challenge_hash;
  bytes32 sp_hash;
  std::vector<bytes32> messages;
  MORV_STREAMABLE(RequestSignatures, plot_identifier, challenge_hash, sp_hash, messages)
};

struct RespondSignatures {
  std::string plot_identifier;
  bytes32 challenge_hash;
  bytes32 sp_hash;
  bls::G1Element local_pk;
  bls::G1Element farmer_pk;
  // Each signature travels with the message it belongs to, so a reader can match by message and
  // need not rely on the order of RequestSignatures::messages.
  std::vector<std::tuple<bytes32, bls::G2Element>> message_signatures;
  MORV_STREAMABLE(RespondSignatures, plot_identifier, challenge_hash, sp_hash, local_pk, farmer_pk,
                  message_signatures)
};

struct Plot {
  std::string filename;
  uint8 size;  // the plot's k
  bytes32 plot_id;
  // This and pool_contract_puzzle_hash are independent optionals: the type admits both, either or
  // neither, so a reader must be ready for each combination.
  std::optional<bls::G1Element> pool_public_key;
  std::optional<bytes32> pool_contract_puzzle_hash;
  bls::G1Element plot_public_key;
  uint64 file_size;
  uint64 time_modified;
  // Absent is a different value from 0; test for presence before reading the level.
  std::optional<uint8> compression_level;
  MORV_STREAMABLE(Plot, filename, size, plot_id, pool_public_key, pool_contract_puzzle_hash, plot_public_key,
                  file_size, time_modified, compression_level)
};

struct RequestPlots {
  MORV_STREAMABLE(RequestPlots)
};

struct RespondPlots {
  std::vector<Plot> plots;
  std::vector<std::string> failed_to_open_filenames;
  std::vector<std::string> no_key_filenames;
  MORV_STREAMABLE(RespondPlots, plots, failed_to_open_filenames, no_key_filenames)
};

struct PlotSyncIdentifier {
  uint64 timestamp;
  uint64 sync_id;
  uint64 message_id;
  MORV_STREAMABLE(PlotSyncIdentifier, timestamp, sync_id, message_id)
};

struct PlotSyncStart {
  PlotSyncIdentifier identifier;
  // A bare bool has no default value of its own; without the initialiser, a record declared
  // without braces would hold an indeterminate flag.
  bool initial = false;
  uint64 last_sync_id;
  uint32 plot_file_count;
  uint8 harvesting_mode;
  MORV_STREAMABLE(PlotSyncStart, identifier, initial, last_sync_id, plot_file_count, harvesting_mode)
};

// Payload of plot_sync_removed, plot_sync_invalid, plot_sync_keys_missing
// and plot_sync_duplicates.
struct PlotSyncPathList {
  PlotSyncIdentifier identifier;
  // The log text recognises this member by its type, not its name, so a second vector of strings
  // in this record would print as a count too.
  std::vector<std::string> data;
  bool final = false;
  MORV_STREAMABLE(PlotSyncPathList, identifier, data, final)
};

// Payload of plot_sync_loaded.
struct PlotSyncPlotList {
  PlotSyncIdentifier identifier;
  // Holds whole Plot records, which is why the log text shows only how many there are.
  std::vector<Plot> data;
  bool final = false;
  MORV_STREAMABLE(PlotSyncPlotList, identifier, data, final)
};

struct PlotSyncDone {
  PlotSyncIdentifier identifier;
  uint64 duration;
  MORV_STREAMABLE(PlotSyncDone, identifier, duration)
};

struct PlotSyncError {
  int16 code;
  std::string message;
  // The identifier is optional here, unlike in the other sync records, so an error can be built
  // when there is none to report.
  std::optional<PlotSyncIdentifier> expected_identifier;
  MORV_STREAMABLE(PlotSyncError, code, message, expected_identifier)
};

struct PlotSyncResponse {
  PlotSyncIdentifier identifier;
  int16 message_type;  // the id of the answered kind
  // When set, the error sits inside the answer, next to the identifier and kind being answered;
  // when absent, those two stand alone.
  std::optional<PlotSyncError> error;
  MORV_STREAMABLE(PlotSyncResponse, identifier, message_type, error)
};

// The log line of a plot-sync record: "Name: field value, field value", the
// lists of paths and of plots printing their length under the label "count".
std::string plot_sync_log_text(const PlotSyncIdentifier& r);
std::string plot_sync_log_text(const PlotSyncStart& r);
// With three paths the line reads "PlotSyncPathList: identifier: {...}, count: 3, final: false";
// the label replaces the member name "data".
std::string plot_sync_log_text(const PlotSyncPathList& r);
std::string plot_sync_log_text(const PlotSyncPlotList& r);
std::string plot_sync_log_text(const PlotSyncDone& r);
std::string plot_sync_log_text(const PlotSyncError& r);
std::string plot_sync_log_text(const PlotSyncResponse& r);

}  // namespace morv

namespace morv {
// Names every record defined above, nested ones such as Plot included; keep it in step when a
// record is added or renamed.
MORV_STREAMABLE_EXTERN(PoolDifficulty, HarvesterHandshake, NewSignagePointHarvester, NewProofOfSpace, RequestSignatures, RespondSignatures, Plot, RequestPlots, RespondPlots, PlotSyncIdentifier, PlotSyncStart, PlotSyncPathList, PlotSyncPlotList, PlotSyncDone, PlotSyncError, PlotSyncResponse)
}  // namespace morv
