/*
 * Defines the requests, replies, refusals and notices by which a light client looks up coins and
 * headers, sends transactions and follows coin changes. Several records have identical fields, so
 * a payload does not reveal which record it is; the type in the surrounding Message decides that.
 * Optional fields separate "not given" from "given but empty", and that difference has to survive
 * any change. The structs check nothing themselves, neither height order nor list lengths.
 */
#pragma once
// Payload records between light clients and full nodes. RespondToPhUpdates
// and CoinState are the chain library's records (morv/chain/records.hpp).
// Values; share freely.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "morv/chain/records.hpp"
#include "morv/types/fee_rate.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/coin.hpp"
#include "morv/types/mempool_inclusion_status.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct RequestPuzzleSolution {
  bytes32 coin_name;
  uint32 height;
  MORV_STREAMABLE(RequestPuzzleSolution, coin_name, height)
};

struct PuzzleSolutionResponse {
  bytes32 coin_name;
  uint32 height;
  SerializedProgram puzzle;
  SerializedProgram solution;
  MORV_STREAMABLE(PuzzleSolutionResponse, coin_name, height, puzzle, solution)
};

// Wraps the answer in a record of its own, so readers go through response to reach the puzzle and
// solution.
struct RespondPuzzleSolution {
  PuzzleSolutionResponse response;
  MORV_STREAMABLE(RespondPuzzleSolution, response)
};

// Has the same fields as RequestPuzzleSolution and repeats the refused coin and height.
struct RejectPuzzleSolution {
  bytes32 coin_name;
  uint32 height;
  MORV_STREAMABLE(RejectPuzzleSolution, coin_name, height)
};

struct SendTransaction {
  SpendBundle transaction;
  MORV_STREAMABLE(SendTransaction, transaction)
};

// The 2 KiB payload limit of transaction_ack also bounds the length of the error text.
struct TransactionAck {
  bytes32 txid;
  uint8 status;  // a MempoolInclusionStatus
  std::optional<std::string> error;  // the name of the Err code
  MORV_STREAMABLE(TransactionAck, txid, status, error)
};

// The fixed fields hold 32 + 4 + 16 + 4 = 56 bytes, well under the 300 allowed for
// new_peak_wallet.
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

struct RespondBlockHeader {
  HeaderBlock header_block;
  MORV_STREAMABLE(RespondBlockHeader, header_block)
};

struct RejectHeaderRequest {
  uint32 height;
  MORV_STREAMABLE(RejectHeaderRequest, height)
};

// An absent coin_names and an empty list are different values. At 32 bytes a name, the 50 KiB
// limit of request_removals leaves room for fewer than 1600 names.
struct RequestRemovals {
  uint32 height;
  bytes32 header_hash;
  std::optional<std::vector<bytes32>> coin_names;
  MORV_STREAMABLE(RequestRemovals, height, header_hash, coin_names)
};

struct RespondRemovals {
  uint32 height;
  bytes32 header_hash;
  // (coin id, the coin when the block removed it).
  std::vector<std::tuple<bytes32, std::optional<Coin>>> coins;
  // (coin id, merkle inclusion or exclusion proof), when coin ids were asked.
  std::optional<std::vector<std::tuple<bytes32, Bytes>>> proofs;
  MORV_STREAMABLE(RespondRemovals, height, header_hash, coins, proofs)
};

struct RejectRemovalsRequest {
  uint32 height;
  bytes32 header_hash;
  MORV_STREAMABLE(RejectRemovalsRequest, height, header_hash)
};

// header_hash may be left out here, but RespondAdditions and RejectAdditionsRequest both require
// one, so the answering side has to supply it. Under version 1 limits the 1 MiB payload holds
// fewer than 32768 puzzle hashes; version 2 raises that payload limit to 100 MiB.
struct RequestAdditions {
  uint32 height;
  std::optional<bytes32> header_hash;
  std::optional<std::vector<bytes32>> puzzle_hashes;
  MORV_STREAMABLE(RequestAdditions, height, header_hash, puzzle_hashes)
};

struct RespondAdditions {
  uint32 height;
  bytes32 header_hash;
  // (puzzle hash, the coins the block created with it).
  std::vector<std::tuple<bytes32, std::vector<Coin>>> coins;
  // (puzzle hash, its proof, the proof of the hash of its coins' ids when it
  // has coins), when puzzle hashes were asked.
  std::optional<std::vector<std::tuple<bytes32, Bytes, std::optional<Bytes>>>> proofs;
  MORV_STREAMABLE(RespondAdditions, height, header_hash, coins, proofs)
};

struct RejectAdditionsRequest {
  uint32 height;
  bytes32 header_hash;
  MORV_STREAMABLE(RejectAdditionsRequest, height, header_hash)
};

// Has the same fields as RespondHeaderBlocks but travels as another kind with other limits:
// without the version 2 table respond_block_headers falls to the default 1 MiB per payload, while
// respond_header_blocks has 2 MiB.
struct RespondBlockHeaders {
  uint32 start_height;
  uint32 end_height;
  std::vector<HeaderBlock> header_blocks;
  MORV_STREAMABLE(RespondBlockHeaders, start_height, end_height, header_blocks)
};

struct RejectBlockHeaders {
  uint32 start_height;
  uint32 end_height;
  MORV_STREAMABLE(RejectBlockHeaders, start_height, end_height)
};

// Differs from RequestHeaderBlocks by return_filter, which is false unless set.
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

struct RespondHeaderBlocks {
  uint32 start_height;
  uint32 end_height;
  std::vector<HeaderBlock> header_blocks;
  MORV_STREAMABLE(RespondHeaderBlocks, start_height, end_height, header_blocks)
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

// Repeats the coin ids and min_height of the registration next to the states, so the client can
// see which registration is answered.
struct RespondToCoinUpdates {
  std::vector<bytes32> coin_ids;
  uint32 min_height;
  std::vector<CoinState> coin_states;
  MORV_STREAMABLE(RespondToCoinUpdates, coin_ids, min_height, coin_states)
};

// Carries two heights besides the peak hash: height and fork_height are separate values and must
// not be swapped, as both are plain uint32.
struct CoinStateUpdate {
  uint32 height;
  uint32 fork_height;
  bytes32 peak_hash;
  std::vector<CoinState> items;
  MORV_STREAMABLE(CoinStateUpdate, height, fork_height, peak_hash, items)
};

struct RequestChildren {
  bytes32 coin_name;
  MORV_STREAMABLE(RequestChildren, coin_name)
};

// Does not name the coin that was asked about, so a client with several requests open has to match
// the reply by the request id of the frame.
struct RespondChildren {
  std::vector<CoinState> coin_states;
  MORV_STREAMABLE(RespondChildren, coin_states)
};

struct RequestSESInfo {
  uint32 start_height;
  uint32 end_height;
  MORV_STREAMABLE(RequestSESInfo, start_height, end_height)
};

// Two separate lists; the type does not force them to the same length, so check before indexing
// one by the other.
struct RespondSESInfo {
  std::vector<bytes32> reward_chain_hash;
  std::vector<std::vector<uint32>> heights;
  MORV_STREAMABLE(RespondSESInfo, reward_chain_hash, heights)
};

struct RequestFeeEstimates {
  std::vector<uint64> time_targets;  // Unix times in seconds
  MORV_STREAMABLE(RequestFeeEstimates, time_targets)
};

// The requested time targets are not repeated beside estimates at this level.
struct RespondFeeEstimates {
  FeeEstimateGroup estimates;
  MORV_STREAMABLE(RespondFeeEstimates, estimates)
};

}  // namespace morv

namespace morv {
// Must stay equal to the last list in record_codecs.cpp, where these codecs are instantiated.
MORV_STREAMABLE_EXTERN(RequestPuzzleSolution, PuzzleSolutionResponse, RespondPuzzleSolution, RejectPuzzleSolution, SendTransaction, TransactionAck, NewPeakWallet, RequestBlockHeader, RespondBlockHeader, RejectHeaderRequest, RequestRemovals, RespondRemovals, RejectRemovalsRequest, RequestAdditions, RespondAdditions, RejectAdditionsRequest, RespondBlockHeaders, RejectBlockHeaders, RequestBlockHeaders, RequestHeaderBlocks, RejectHeaderBlocks, RespondHeaderBlocks, RegisterForPhUpdates, RegisterForCoinUpdates, RespondToCoinUpdates, CoinStateUpdate, RequestChildren, RespondChildren, RequestSESInfo, RespondSESInfo, RequestFeeEstimates, RespondFeeEstimates)
}  // namespace morv
