/*
 * Holds data only: each struct repeats its fields, in declaration order, in MORV_STREAMABLE, and
 * the list at the end names the struct once more, so additions go in both places. Many records
 * form exchanges in which a short announcement identifies an item, a request repeats the
 * identifier and a response carries the body. Blocks are requested by height instead, and a
 * rejection repeats the heights asked for. No record has a request number, so pairing a reply with
 * its request rests on repeated fields or on something outside the payload.
 */
#pragma once
// Payload records of the full nodes' protocol (also spoken by the crawler
// and, in part, by wallets). Values; share freely.

#include <optional>
#include <vector>

#include "morv/types/blockchain_format/end_of_sub_slot_bundle.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"
#include "morv/types/blockchain_format/vdf.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/peer_info.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

// Describes a peak by its header hash and figures without carrying the block, which would be
// fetched separately by height.
struct NewPeak {
  bytes32 header_hash;
  uint32 height;
  uint128 weight;
  uint32 fork_point_with_previous_peak;
  bytes32 unfinished_reward_block_hash;
  MORV_STREAMABLE(NewPeak, header_hash, height, weight, fork_point_with_previous_peak, unfinished_reward_block_hash)
};

// Cost and fees travel with the id, so a receiver can weigh the transaction before asking for its
// body.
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

// The id is not repeated beside the bundle, so a receiver has to get it from the bundle or from
// its own request.
struct RespondTransaction {
  SpendBundle transaction;
  MORV_STREAMABLE(RespondTransaction, transaction)
};

struct RequestProofOfWeight {
  uint32 total_number_of_blocks;
  bytes32 tip;
  MORV_STREAMABLE(RequestProofOfWeight, total_number_of_blocks, tip)
};

// Repeats the tip of the request but not its block count.
struct RespondProofOfWeight {
  WeightProof wp;
  bytes32 tip;
  MORV_STREAMABLE(RespondProofOfWeight, wp, tip)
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

// The type puts no order or limit on the two heights, so a handler has to check them before
// treating them as a range.
struct RequestBlocks {
  uint32 start_height;
  uint32 end_height;
  bool include_transaction_block = false;
  MORV_STREAMABLE(RequestBlocks, start_height, end_height, include_transaction_block)
};

// The number of blocks is independent of the two heights as far as the type goes; a reader must
// compare them itself.
struct RespondBlocks {
  uint32 start_height;
  uint32 end_height;
  std::vector<FullBlock> blocks;
  MORV_STREAMABLE(RespondBlocks, start_height, end_height, blocks)
};

struct RejectBlocks {
  uint32 start_height;
  uint32 end_height;
  MORV_STREAMABLE(RejectBlocks, start_height, end_height)
};

// Unlike RejectBlock, this has no height field of its own; the block is all there is to match
// against the request.
struct RespondBlock {
  FullBlock block;
  MORV_STREAMABLE(RespondBlock, block)
};

struct NewUnfinishedBlock {
  bytes32 unfinished_reward_hash;
  MORV_STREAMABLE(NewUnfinishedBlock, unfinished_reward_hash)
};

struct RequestUnfinishedBlock {
  bytes32 unfinished_reward_hash;
  MORV_STREAMABLE(RequestUnfinishedBlock, unfinished_reward_hash)
};

struct RespondUnfinishedBlock {
  UnfinishedBlock unfinished_block;
  MORV_STREAMABLE(RespondUnfinishedBlock, unfinished_block)
};

// One announcement covers two kinds of item, and the matching request does too, while the answers
// are separate types. The previous challenge hash may be absent and is not part of the request.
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

// Each chain's VDF info comes with its own proof, and the two pairs must not be mixed up when they
// are checked.
struct RespondSignagePoint {
  uint8 index_from_challenge;
  VDFInfo challenge_chain_vdf;
  VDFProof challenge_chain_proof;
  VDFInfo reward_chain_vdf;
  VDFProof reward_chain_proof;
  MORV_STREAMABLE(RespondSignagePoint, index_from_challenge, challenge_chain_vdf, challenge_chain_proof,
                  reward_chain_vdf, reward_chain_proof)
};

struct RespondEndOfSubSlot {
  EndOfSubSlotBundle end_of_slot_bundle;
  MORV_STREAMABLE(RespondEndOfSubSlot, end_of_slot_bundle)
};

struct RequestMempoolTransactions {
  Bytes filter;
  MORV_STREAMABLE(RequestMempoolTransactions, filter)
};

// In the compact-VDF records, field_vdf is a CompressibleVDFField value: which
// VDF of the block at (height, header_hash) is meant.
struct NewCompactVDF {
  uint32 height;
  bytes32 header_hash;
  uint8 field_vdf;
  VDFInfo vdf_info;
  MORV_STREAMABLE(NewCompactVDF, height, header_hash, field_vdf, vdf_info)
};

// Has the same fields as NewCompactVDF, so a request can be filled straight from an announcement;
// the response adds the proof.
struct RequestCompactVDF {
  uint32 height;
  bytes32 header_hash;
  uint8 field_vdf;
  VDFInfo vdf_info;
  MORV_STREAMABLE(RequestCompactVDF, height, header_hash, field_vdf, vdf_info)
};

struct RespondCompactVDF {
  uint32 height;
  bytes32 header_hash;
  uint8 field_vdf;
  VDFInfo vdf_info;
  VDFProof vdf_proof;
  MORV_STREAMABLE(RespondCompactVDF, height, header_hash, field_vdf, vdf_info, vdf_proof)
};

// Without fields, only the type name goes to the macro; the kind of message is the whole request.
struct RequestPeers {
  MORV_STREAMABLE(RequestPeers)
};

// The list may be empty, and the type sets no upper bound on its length.
struct RespondPeers {
  std::vector<TimestampedPeerInfo> peer_list;
  MORV_STREAMABLE(RespondPeers, peer_list)
};

}  // namespace morv

namespace morv {
// Has to name every record above; a struct added to this header belongs here too.
MORV_STREAMABLE_EXTERN(NewPeak, NewTransaction, RequestTransaction, RespondTransaction, RequestProofOfWeight, RespondProofOfWeight, RequestBlock, RejectBlock, RequestBlocks, RespondBlocks, RejectBlocks, RespondBlock, NewUnfinishedBlock, RequestUnfinishedBlock, RespondUnfinishedBlock, NewSignagePointOrEndOfSubSlot, RequestSignagePointOrEndOfSubSlot, RespondSignagePoint, RespondEndOfSubSlot, RequestMempoolTransactions, NewCompactVDF, RequestCompactVDF, RespondCompactVDF, RequestPeers, RespondPeers)
}  // namespace morv
