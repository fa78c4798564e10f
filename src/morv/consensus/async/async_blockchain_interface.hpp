#pragma once
// The chain-read interface with the reads that may need storage: a chain
// backed by a database answers them on the event loop, awaiting its reads;
// an in-memory chain answers at once. Code on the loop (the node's chain,
// weight proofs, the wallet's header chain) takes this interface; consensus
// rules and validation workers take the synchronous BlockchainInterface it
// extends, so that they stay free of the event loop.
//
// Loop-only, like every task: not thread-safe. An implementation must
// outlive the tasks that call it.

#include <optional>
#include <unordered_map>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"

namespace morv {

class AsyncBlockchainInterface : public BlockchainInterface {
 public:
  // Loads records below a fork point into the cache.
  virtual async::Task<void> warmup(uint32 fork_point_height) = 0;
  // The cached record, else the stored one; nothing when neither exists.
  virtual async::Task<std::optional<BlockRecord>> get_block_record_from_db(bytes32 header_hash) = 0;
  // Records of heights start to stop.
  virtual async::Task<std::unordered_map<bytes32, BlockRecord>> get_block_records_in_range(uint32 start,
                                                                                            uint32 stop) = 0;
  // Main-chain header blocks of heights start to stop; with `tx_filter` their
  // transactions filters are included. (Overrides repeat the defaults: a
  // default argument follows the static type.)
  virtual async::Task<std::unordered_map<bytes32, HeaderBlock>> get_header_blocks_in_range(uint32 start, uint32 stop,
                                                                                            bool tx_filter = true) = 0;
  virtual async::Task<std::optional<HeaderBlock>> get_header_block_by_height(uint32 height, bytes32 header_hash,
                                                                             bool tx_filter = true) = 0;
  // Main-chain records at the heights, in order.
  virtual async::Task<std::vector<BlockRecord>> get_block_records_at(std::vector<uint32> heights) = 0;
  // Keeps the weight-proof segments of the sub-epoch whose summary was
  // included in block `ses_block_hash`.
  virtual async::Task<void> persist_sub_epoch_challenge_segments(bytes32 ses_block_hash,
                                                                 std::vector<SubEpochChallengeSegment> segments) = 0;
  virtual async::Task<std::optional<std::vector<SubEpochChallengeSegment>>> get_sub_epoch_challenge_segments(
      bytes32 ses_block_hash) = 0;
};

}  // namespace morv
