#pragma once
// Payload records between farmer and harvester, plot sync included. The
// records that carry public keys, signatures or proofs of space join this
// header when those types can be record fields. Values; share freely.

#include <string>
#include <vector>

#include "morv/util/streamable.hpp"

namespace morv {

struct PoolDifficulty {
  uint64 difficulty;
  uint64 sub_slot_iters;
  bytes32 pool_contract_puzzle_hash;
  MORV_STREAMABLE(PoolDifficulty, difficulty, sub_slot_iters, pool_contract_puzzle_hash)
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

struct RequestSignatures {
  std::string plot_identifier;
  bytes32 challenge_hash;
  bytes32 sp_hash;
  std::vector<bytes32> messages;
  MORV_STREAMABLE(RequestSignatures, plot_identifier, challenge_hash, sp_hash, messages)
};

struct RequestPlots {
  MORV_STREAMABLE(RequestPlots)
};

struct PlotSyncIdentifier {
  uint64 timestamp;
  uint64 sync_id;
  uint64 message_id;
  MORV_STREAMABLE(PlotSyncIdentifier, timestamp, sync_id, message_id)
};

struct PlotSyncStart {
  PlotSyncIdentifier identifier;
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
  std::vector<std::string> data;
  bool final = false;
  MORV_STREAMABLE(PlotSyncPathList, identifier, data, final)
};

struct PlotSyncDone {
  PlotSyncIdentifier identifier;
  uint64 duration;
  MORV_STREAMABLE(PlotSyncDone, identifier, duration)
};

struct PlotSyncError {
  int16 code;
  std::string message;
  std::optional<PlotSyncIdentifier> expected_identifier;
  MORV_STREAMABLE(PlotSyncError, code, message, expected_identifier)
};

struct PlotSyncResponse {
  PlotSyncIdentifier identifier;
  int16 message_type;  // the id of the answered kind
  std::optional<PlotSyncError> error;
  MORV_STREAMABLE(PlotSyncResponse, identifier, message_type, error)
};

// The log line of a plot-sync record: "Name: field value, field value", the
// lists of paths printing their length under the label "count".
std::string plot_sync_log_text(const PlotSyncIdentifier& r);
std::string plot_sync_log_text(const PlotSyncStart& r);
std::string plot_sync_log_text(const PlotSyncPathList& r);
std::string plot_sync_log_text(const PlotSyncDone& r);
std::string plot_sync_log_text(const PlotSyncError& r);
std::string plot_sync_log_text(const PlotSyncResponse& r);

}  // namespace morv
