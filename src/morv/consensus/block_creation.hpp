#pragma once
// Building a block in the two stages in which it comes into being: at a
// signage point, once a proof of space is found, the unfinished block (the
// unfinished reward-chain block, the foliage and, for a transaction block,
// the transactions with everything they commit to); then, when the
// infusion-point VDFs exist, the full block. Everything header and body
// validation recompute is produced here by the same rules.
//
// Signatures come from callbacks, since the keys live with the farmer. Pure
// apart from them and an error log line; safe on any thread that may read
// `chain`.

#include <functional>
#include <optional>
#include <vector>

#include "morv/consensus/block_record.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/block_generator.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/signage_point.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"

namespace morv {

// A signature of a 32-byte message under a plot's key. A farmer answers
// with the empty signature for messages it cannot sign yet.
using PlotSignatureFn = std::function<bls::G2Element(const bytes32& message, const bls::G1Element& plot_public_key)>;
// The pool's signature of the pool target under the proof's pool key, if any.
using PoolSignatureFn = std::function<std::optional<bls::G2Element>(const PoolTarget& pool_target,
                                                                    const std::optional<bls::G1Element>& pool_key)>;

// The transactions of a block, if it becomes a transaction block: the
// generator with the coins its spends remove and add, and their aggregate
// signature. The caller vouches that they belong together.
struct BlockTransactions {
  std::optional<BlockGenerator> generator;
  bls::G2Element aggregate_signature;  // the identity by default
  std::vector<Coin> additions;
  std::vector<Coin> removals;
  // A caller that priced the generator itself (the block generator of local
  // chains) gives its cost and fees here: they are committed as given, the
  // generator is not run again and is never left out.
  struct Priced {
    uint64 cost;
    uint64 fees;
  };
  std::optional<Priced> priced;
};

// What a block at a signage point is made of.
struct UnfinishedBlockInputs {
  uint128 sub_slot_start_total_iters;  // start of the signage point's sub-slot
  uint64 sub_slot_iters;
  uint8 signage_point_index;
  uint64 sp_iters;
  uint64 ip_iters;
  ProofOfSpace proof_of_space;
  bytes32 slot_cc_challenge;  // the challenge of the signage point's sub-slot
  bytes32 farmer_reward_puzzle_hash;
  PoolTarget pool_target;
  SignagePoint signage_point;  // all absent at index 0
  uint64 timestamp;
  Bytes seed;  // varies the extension data; the full node passes none
  BlockTransactions transactions;
  const BlockRecord* prev_block = nullptr;  // none for the genesis block
  std::vector<EndOfSubSlotBundle> finished_sub_slots;
};

// Throws ValueError when the challenge-chain signature from the callback does
// not verify under the plot key, when the signage point has a challenge-chain
// VDF without its reward-chain VDF, or when the additions exceed the removals
// of transactions that are not priced.
// A generator that fails to run is left out with its coins (an error line
// says why), so that the block stays valid.
UnfinishedBlock create_unfinished_block(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                        const UnfinishedBlockInputs& inputs,
                                        const PlotSignatureFn& get_plot_signature,
                                        const PoolSignatureFn& get_pool_signature);

struct FoliageResult {
  Foliage foliage;
  std::optional<FoliageTransactionBlock> foliage_transaction_block;
  std::optional<TransactionsInfo> transactions_info;
  // The generator the block carries: none for a non-transaction block and
  // when the given one was left out.
  std::optional<BlockGenerator> generator;
};

// The foliage of a block whose signage point lies at `sp_total_iters`, and
// for a transaction block its transaction parts.
FoliageResult create_foliage(const ConsensusConstants& constants, const BlockchainInterface& chain,
                             const RewardChainBlockUnfinished& reward_block, const BlockTransactions& transactions,
                             const BlockRecord* prev_block, uint128 sp_total_iters, uint64 timestamp,
                             const bytes32& farmer_reward_puzzle_hash, const PoolTarget& pool_target,
                             const PlotSignatureFn& get_plot_signature, const PoolSignatureFn& get_pool_signature,
                             ByteSpan seed);

// The VDFs that end at a block's infusion point. The infused-challenge VDF
// is there while a challenge is being infused.
struct InfusionPointVdfs {
  VDFInfo cc_vdf;
  VDFProof cc_proof;
  VDFInfo rc_vdf;
  VDFProof rc_proof;
  std::optional<VDFInfo> icc_vdf;
  std::optional<VDFProof> icc_proof;
};

// The full block at the infusion point. `prev_block` is the block before it
// at that point (none for genesis), `finished_sub_slots` the sub-slots
// finished since it. The transaction-block decision is taken again: if a
// transaction block was infused after the signage point, the block loses
// its transaction parts.
FullBlock unfinished_block_to_full_block(const UnfinishedBlock& unfinished, const InfusionPointVdfs& ip,
                                         std::vector<EndOfSubSlotBundle> finished_sub_slots,
                                         const BlockRecord* prev_block, const BlockchainInterface& chain,
                                         uint128 sp_total_iters, uint64 difficulty);

}  // namespace morv
