/*
 * Holds the records that tie a block's parts together by hash. Foliage embeds FoliageBlockData
 * directly but keeps only a hash for the transaction side; the FoliageTransactionBlock and
 * TransactionsInfo records travel beside it in the block types. The header hash covers the whole
 * Foliage, signatures included, so changing one of its fields changes the block's identity.
 */
#pragma once
// The foliage: the farmer-signed part of a block that links it to its parent
// and, for transaction blocks, commits to the transactions. A block's header
// hash is the record hash of its Foliage.

#include <optional>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/types/coin.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct PoolTarget {
  bytes32 puzzle_hash;
  uint32 max_height;  // 0: no limit
  MORV_STREAMABLE(PoolTarget, puzzle_hash, max_height)
};

struct TransactionsInfo {
  bytes32 generator_root;
  bytes32 generator_refs_root;
  bls::G2Element aggregated_signature;
  uint64 fees;
  uint64 cost;
  // FullBlock::get_included_reward_coins returns these as a set, so order and repeats are lost
  // there.
  std::vector<Coin> reward_claims_incorporated;
  MORV_STREAMABLE(TransactionsInfo, generator_root, generator_refs_root, aggregated_signature, fees, cost,
                  reward_claims_incorporated)
};

struct FoliageTransactionBlock {
  bytes32 prev_transaction_block_hash;
  uint64 timestamp;
  bytes32 filter_hash;
  bytes32 additions_root;
  bytes32 removals_root;
  bytes32 transactions_info_hash;
  MORV_STREAMABLE(FoliageTransactionBlock, prev_transaction_block_hash, timestamp, filter_hash, additions_root,
                  removals_root, transactions_info_hash)
};

struct FoliageBlockData {
  bytes32 unfinished_reward_block_hash;
  PoolTarget pool_target;
  std::optional<bls::G2Element> pool_signature;
  bytes32 farmer_reward_puzzle_hash;
  bytes32 extension_data;
  MORV_STREAMABLE(FoliageBlockData, unfinished_reward_block_hash, pool_target, pool_signature,
                  farmer_reward_puzzle_hash, extension_data)
};

struct Foliage {
  bytes32 prev_block_hash;
  bytes32 reward_block_hash;
  FoliageBlockData foliage_block_data;
  bls::G2Element foliage_block_data_signature;
  // UnfinishedBlock takes the presence of this hash as the mark of a transaction block, while
  // FullBlock looks for the record itself; keep the two in step when building a block.
  std::optional<bytes32> foliage_transaction_block_hash;
  std::optional<bls::G2Element> foliage_transaction_block_signature;
  MORV_STREAMABLE(Foliage, prev_block_hash, reward_block_hash, foliage_block_data, foliage_block_data_signature,
                  foliage_transaction_block_hash, foliage_transaction_block_signature)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(PoolTarget, TransactionsInfo, FoliageTransactionBlock, FoliageBlockData, Foliage)
}  // namespace morv
