/*
 * Defines five plain structs without logic of their own. Each passes its fields, in declaration
 * order, to MORV_STREAMABLE, and MORV_STREAMABLE_EXTERN at the end names all five again, so a new
 * field or record has to be entered in both places.
 */
#pragma once
// Payload records between full node and farmer. Signatures are read
// unchecked, as every curve point inside a record; whoever relies on one
// verifies it. Values; share freely.

#include <optional>

#include "morv/crypto/bls/elements.hpp"
#include "morv/types/blockchain_format/foliage.hpp"
#include "morv/types/blockchain_format/proof_of_space.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct NewSignagePoint {
  bytes32 challenge_hash;
  bytes32 challenge_chain_sp;
  bytes32 reward_chain_sp;
  uint64 difficulty;
  uint64 sub_slot_iters;
  uint8 signage_point_index;
  MORV_STREAMABLE(NewSignagePoint, challenge_hash, challenge_chain_sp, reward_chain_sp, difficulty, sub_slot_iters,
                  signage_point_index)
};

// Holds one signature field for each of the two signage point hashes. The pool target and pool
// signature are optional independently of each other, so a reader has to test each before using
// it.
struct DeclareProofOfSpace {
  bytes32 challenge_hash;
  bytes32 challenge_chain_sp;
  uint8 signage_point_index;
  bytes32 reward_chain_sp;
  ProofOfSpace proof_of_space;
  bls::G2Element challenge_chain_sp_signature;
  bls::G2Element reward_chain_sp_signature;
  bytes32 farmer_puzzle_hash;
  std::optional<PoolTarget> pool_target;
  std::optional<bls::G2Element> pool_signature;
  MORV_STREAMABLE(DeclareProofOfSpace, challenge_hash, challenge_chain_sp, signage_point_index, reward_chain_sp,
                  proof_of_space, challenge_chain_sp_signature, reward_chain_sp_signature, farmer_puzzle_hash,
                  pool_target, pool_signature)
};

// The quality string is the one field this record shares with SignedValues, which has a signature
// field for each of the two hashes here.
struct RequestSignedValues {
  bytes32 quality_string;
  bytes32 foliage_block_data_hash;
  bytes32 foliage_transaction_block_hash;
  MORV_STREAMABLE(RequestSignedValues, quality_string, foliage_block_data_hash, foliage_transaction_block_hash)
};

// The types carry no unit for the timestamp or the lookup time, so sender and reader must agree on
// them.
struct FarmingInfo {
  bytes32 challenge_hash;
  bytes32 sp_hash;
  uint64 timestamp;
  uint32 passed;
  uint32 proofs;
  uint32 total_plots;
  uint64 lookup_time;
  MORV_STREAMABLE(FarmingInfo, challenge_hash, sp_hash, timestamp, passed, proofs, total_plots, lookup_time)
};

// Neither signature is optional, so the record cannot leave one out.
struct SignedValues {
  bytes32 quality_string;
  bls::G2Element foliage_block_data_signature;
  bls::G2Element foliage_transaction_block_signature;
  MORV_STREAMABLE(SignedValues, quality_string, foliage_block_data_signature, foliage_transaction_block_signature)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(NewSignagePoint, DeclareProofOfSpace, RequestSignedValues, FarmingInfo, SignedValues)
}  // namespace morv
