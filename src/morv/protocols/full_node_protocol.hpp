#pragma once
// Payload records of the full nodes' protocol (also spoken by the crawler
// and, in part, by wallets). Records that carry blocks, proofs or spend
// bundles join this header when those types exist. Values; share freely.

#include <optional>
#include <vector>

#include "morv/util/peer_info.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct NewPeak {
  bytes32 header_hash;
  uint32 height;
  uint128 weight;
  uint32 fork_point_with_previous_peak;
  bytes32 unfinished_reward_block_hash;
  MORV_STREAMABLE(NewPeak, header_hash, height, weight, fork_point_with_previous_peak, unfinished_reward_block_hash)
};

struct NewTransaction {
  bytes32 transaction_id;
  uint64 cost;
  uint64 fees;
  MORV_STREAMABLE(NewTransaction, transaction_id, cost, fees)
};

struct RequestTransaction {
  bytes32 transaction_id;
  MORV_STREAMABLE(RequestTransaction, transaction_id)
};

struct RequestProofOfWeight {
  uint32 total_number_of_blocks;
  bytes32 tip;
  MORV_STREAMABLE(RequestProofOfWeight, total_number_of_blocks, tip)
};

struct RequestBlock {
  uint32 height;
  bool include_transaction_block = false;
  MORV_STREAMABLE(RequestBlock, height, include_transaction_block)
};

struct RejectBlock {
  uint32 height;
  MORV_STREAMABLE(RejectBlock, height)
};

struct RequestBlocks {
  uint32 start_height;
  uint32 end_height;
  bool include_transaction_block = false;
  MORV_STREAMABLE(RequestBlocks, start_height, end_height, include_transaction_block)
};

struct RejectBlocks {
  uint32 start_height;
  uint32 end_height;
  MORV_STREAMABLE(RejectBlocks, start_height, end_height)
};

struct NewUnfinishedBlock {
  bytes32 unfinished_reward_hash;
  MORV_STREAMABLE(NewUnfinishedBlock, unfinished_reward_hash)
};

struct RequestUnfinishedBlock {
  bytes32 unfinished_reward_hash;
  MORV_STREAMABLE(RequestUnfinishedBlock, unfinished_reward_hash)
};

struct NewSignagePointOrEndOfSubSlot {
  std::optional<bytes32> prev_challenge_hash;
  bytes32 challenge_hash;
  uint8 index_from_challenge;
  bytes32 last_rc_infusion;
  MORV_STREAMABLE(NewSignagePointOrEndOfSubSlot, prev_challenge_hash, challenge_hash, index_from_challenge,
                  last_rc_infusion)
};

struct RequestSignagePointOrEndOfSubSlot {
  bytes32 challenge_hash;
  uint8 index_from_challenge;
  bytes32 last_rc_infusion;
  MORV_STREAMABLE(RequestSignagePointOrEndOfSubSlot, challenge_hash, index_from_challenge, last_rc_infusion)
};

struct RequestMempoolTransactions {
  Bytes filter;
  MORV_STREAMABLE(RequestMempoolTransactions, filter)
};

struct RequestPeers {
  MORV_STREAMABLE(RequestPeers)
};

struct RespondPeers {
  std::vector<TimestampedPeerInfo> peer_list;
  MORV_STREAMABLE(RespondPeers, peer_list)
};

}  // namespace morv
