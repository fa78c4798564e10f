#pragma once
// Payload records between light clients and full nodes. The records that
// carry coins, coin states, programs, header blocks, spend bundles or fee
// estimates join this header when those types exist. Values; share freely.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "morv/util/streamable.hpp"

namespace morv {

// Whether a transaction entered the mempool (TransactionAck.status).
enum class MempoolInclusionStatus : std::uint8_t { SUCCESS = 1, PENDING = 2, FAILED = 3 };

struct RequestPuzzleSolution {
  bytes32 coin_name;
  uint32 height;
  MORV_STREAMABLE(RequestPuzzleSolution, coin_name, height)
};

struct RejectPuzzleSolution {
  bytes32 coin_name;
  uint32 height;
  MORV_STREAMABLE(RejectPuzzleSolution, coin_name, height)
};

struct TransactionAck {
  bytes32 txid;
  uint8 status;  // a MempoolInclusionStatus
  std::optional<std::string> error;  // the name of the Err code
  MORV_STREAMABLE(TransactionAck, txid, status, error)
};

struct NewPeakWallet {
  bytes32 header_hash;
  uint32 height;
  uint128 weight;
  uint32 fork_point_with_previous_peak;
  MORV_STREAMABLE(NewPeakWallet, header_hash, height, weight, fork_point_with_previous_peak)
};

struct RequestBlockHeader {
  uint32 height;
  MORV_STREAMABLE(RequestBlockHeader, height)
};

struct RejectHeaderRequest {
  uint32 height;
  MORV_STREAMABLE(RejectHeaderRequest, height)
};

struct RequestRemovals {
  uint32 height;
  bytes32 header_hash;
  std::optional<std::vector<bytes32>> coin_names;
  MORV_STREAMABLE(RequestRemovals, height, header_hash, coin_names)
};

struct RejectRemovalsRequest {
  uint32 height;
  bytes32 header_hash;
  MORV_STREAMABLE(RejectRemovalsRequest, height, header_hash)
};

struct RequestAdditions {
  uint32 height;
  std::optional<bytes32> header_hash;
  std::optional<std::vector<bytes32>> puzzle_hashes;
  MORV_STREAMABLE(RequestAdditions, height, header_hash, puzzle_hashes)
};

struct RejectAdditionsRequest {
  uint32 height;
  bytes32 header_hash;
  MORV_STREAMABLE(RejectAdditionsRequest, height, header_hash)
};

struct RejectBlockHeaders {
  uint32 start_height;
  uint32 end_height;
  MORV_STREAMABLE(RejectBlockHeaders, start_height, end_height)
};

struct RequestBlockHeaders {
  uint32 start_height;
  uint32 end_height;
  bool return_filter = false;
  MORV_STREAMABLE(RequestBlockHeaders, start_height, end_height, return_filter)
};

struct RequestHeaderBlocks {
  uint32 start_height;
  uint32 end_height;
  MORV_STREAMABLE(RequestHeaderBlocks, start_height, end_height)
};

struct RejectHeaderBlocks {
  uint32 start_height;
  uint32 end_height;
  MORV_STREAMABLE(RejectHeaderBlocks, start_height, end_height)
};

struct RegisterForPhUpdates {
  std::vector<bytes32> puzzle_hashes;
  uint32 min_height;
  MORV_STREAMABLE(RegisterForPhUpdates, puzzle_hashes, min_height)
};

struct RegisterForCoinUpdates {
  std::vector<bytes32> coin_ids;
  uint32 min_height;
  MORV_STREAMABLE(RegisterForCoinUpdates, coin_ids, min_height)
};

struct RequestChildren {
  bytes32 coin_name;
  MORV_STREAMABLE(RequestChildren, coin_name)
};

struct RequestSESInfo {
  uint32 start_height;
  uint32 end_height;
  MORV_STREAMABLE(RequestSESInfo, start_height, end_height)
};

struct RespondSESInfo {
  std::vector<bytes32> reward_chain_hash;
  std::vector<std::vector<uint32>> heights;
  MORV_STREAMABLE(RespondSESInfo, reward_chain_hash, heights)
};

struct RequestFeeEstimates {
  std::vector<uint64> time_targets;  // Unix times in seconds
  MORV_STREAMABLE(RequestFeeEstimates, time_targets)
};

}  // namespace morv
