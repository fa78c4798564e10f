#pragma once
// A small, deterministic maker of valid chains for consensus tests: two
// k = 18 plots (one with a pool key, one with a pool contract), fixed keys,
// and every signage point, end of sub-slot and infusion point proved in
// process on a 16-bit discriminant. It plays farmer and timelord on one
// chain; blocks are made with the consensus block creation. Compile
// support/block_maker.cpp into the test program.
//
// Not thread-safe.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv/consensus/block_creation.hpp"
#include "morv/consensus/block_record.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"

namespace morv::testing {

// test_constants() with small plots, 16 signage points, a 16-bit
// discriminant, a low difficulty, a challenge block every 6 blocks,
// sub-epochs of 32 blocks, epochs of 64 and at most 12 blocks a sub-slot, so
// that a chain reaches an epoch within a hundred blocks. (The first summary
// must come by height 2 * 32 - 12 - 1, and an epoch's anchor must lie within
// 5 * 12 blocks of its start: these values keep both.)
const ConsensusConstants& block_test_constants();

// A chain of records with a main-chain height index.
class TestBlockchain final : public BlockchainInterface {
 public:
  std::optional<BlockRecord> get_peak() const override;
  std::optional<uint32> get_peak_height() const override;
  const BlockRecord& block_record(const bytes32& header_hash) const override;
  const BlockRecord& height_to_block_record(uint32 height) const override;
  std::vector<uint32> get_ses_heights() const override;
  const SubEpochSummary& get_ses(uint32 height) const override;
  std::optional<bytes32> height_to_hash(uint32 height) const override;
  bool contains_block(const bytes32& header_hash) const override { return records_.contains(header_hash); }
  void remove_block_record(const bytes32& header_hash) override { records_.erase(header_hash); }
  // Also makes the record the peak (the chain only grows).
  void add_block_record(const BlockRecord& record) override;
  bool contains_height(uint32 height) const override { return height.value() < main_chain_.size(); }
  bool seen_compact_proofs(const VDFInfo&, uint32) override { return false; }

 private:
  std::unordered_map<bytes32, BlockRecord> records_;
  std::vector<bytes32> main_chain_;
};

struct BlockOptions {
  // Empty sub-slots finished before the block's own (after the peak's sub-slot).
  std::size_t skip_slots = 0;
  bool new_sub_slot = false;          // at least the peak's sub-slot ends first
  std::size_t slots_searched = 10;    // sub-slots tried after the first allowed one
  bool force_overflow = false;      // only overflow signage points
  bool avoid_overflow = false;      // no overflow signage points
  std::optional<std::uint8_t> sp_index;  // only this signage point
  bool overflow_in_new_epoch = false;    // allow the overflow block a new epoch refuses in its first sub-slot
  bool use_contract_plot = false;   // only proofs of the pool-contract plot
  bool compact_proofs = false;      // compact challenge-chain and infused-challenge proofs where allowed
  std::optional<std::uint64_t> timestamp;  // default: a fixed start plus 19 s per height
  Bytes seed;
  BlockTransactions transactions;
};

// A block and what was known when it was made.
struct MadeBlock {
  // What the unfinished block was made from; its prev_block is left null
  // (BlockMaker::inputs_of fills it in).
  UnfinishedBlockInputs inputs;
  UnfinishedBlock unfinished;
  FullBlock block;
  uint64 required_iters;
  uint128 sp_total_iters;
  uint64 sub_slot_iters;
  uint64 difficulty;
  std::vector<Coin> tx_additions;  // as given, when the block carries them
  std::vector<bytes32> removal_ids;
};

// `count` spends of coins locked by the puzzle 1 (which returns its
// solution as its conditions), each creating one coin of 1 grint less: a
// generator whose block pays `count` grints in fees. `tag` varies the coins.
BlockTransactions spend_transactions(std::size_t count, std::uint8_t tag = 1);

class BlockMaker {
 public:
  explicit BlockMaker(const ConsensusConstants& constants = block_test_constants());

  const ConsensusConstants& constants() const { return constants_; }
  const TestBlockchain& chain() const { return chain_; }
  TestBlockchain& chain() { return chain_; }
  const std::vector<MadeBlock>& blocks() const { return blocks_; }
  const BlockRecord& record(std::size_t height) const;

  // The next block on the peak. Throws when none is found in the sub-slots searched.
  MadeBlock make_block(const BlockOptions& options = {}) const;
  // Makes the next block and adds it to the chain.
  const MadeBlock& add_block(const BlockOptions& options = {});
  void add(MadeBlock made);
  // Adds blocks until `predicate(block)` holds for the last one added, at
  // most `limit` blocks.
  template <class Pred>
  const MadeBlock& add_until(Pred predicate, std::size_t limit = 200, const BlockOptions& options = {}) {
    for (std::size_t i = 0; i < limit; ++i) {
      if (predicate(add_block(options))) return blocks_.back();
    }
    throw std::runtime_error("add_until: no block matched");
  }

  // The inputs of a made block, with its parent's record from the chain.
  UnfinishedBlockInputs inputs_of(const MadeBlock& made) const;

  // The header and unfinished header forms of a made block, with filters.
  static HeaderBlock header_block(const MadeBlock& made);
  static UnfinishedHeaderBlock unfinished_header_block(const MadeBlock& made);

  PlotSignatureFn plot_signer() const;
  PoolSignatureFn pool_signer() const;
  bytes32 farmer_puzzle_hash() const { return farmer_ph_; }
  bytes32 pool_puzzle_hash() const { return pool_ph_; }

 private:
  // The end of the next sub-slot after the peak, `before` being those ended already.
  EndOfSubSlotBundle next_end_of_slot(const std::vector<EndOfSubSlotBundle>& before, bool compact) const;
  const MadeBlock& made_for(const bytes32& header_hash) const;

  ConsensusConstants constants_;
  TestBlockchain chain_;
  std::vector<MadeBlock> blocks_;
  std::unordered_map<bytes32, std::size_t> index_;
  bls::PrivateKey farmer_sk_, local_sk_, pool_sk_;
  bls::G1Element plot_pk_;
  bytes32 farmer_ph_, pool_ph_, contract_ph_;
};

}  // namespace morv::testing
