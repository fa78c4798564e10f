#pragma once
// WalletBlockchain: the wallet's light chain. The wallet keeps no blocks: its
// picture of the chain is the weight proof it accepted last, the block
// records that proof yields, the header blocks added since, its peak header
// block and the height up to which its coins are synced. It implements the
// chain-read interface so that header validation and fork finding run
// against it.
//
// Persisted in the wallet's key-value store: "SYNCED_WEIGHT_PROOF",
// "SUB_SLOT_ITERS", "DIFFICULTY", "FINISHED_SYNC_UP_TO", "PEAK_BLOCK".
// Block records and the height map live in memory only, about three
// sub-epochs of them (CACHE_SIZE) behind the synced height.
//
// After a restart the expected sub-slot iterations and difficulty are the
// stored ones when present (the starting values would refuse honest headers
// of a chain whose difficulty moved).
//
// Loop-only: not thread-safe. The store, database, constants and clock must
// outlive it.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/full_node/blockchain.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"
#include "morv/util/err.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/key_val_store.hpp"

namespace morv::wallet {

class WalletBlockchain final : public BlockchainInterface {
 public:
  using Writer = DBWrapper2::Writer;

  static async::Task<std::unique_ptr<WalletBlockchain>> create(KeyValStore& store, DBWrapper2& db,
                                                               const ConsensusConstants& constants,
                                                               const async::Clock& clock);

  // Records held before old ones are dropped: three sub-epochs.
  std::size_t cache_size() const { return cache_size_; }

  // Accepts a validated proof and its recent-chain records, unless the
  // current peak is at least as heavy.
  async::Task<void> new_valid_weight_proof(WeightProof proof, std::vector<BlockRecord> records);
  const std::optional<WeightProof>& synced_weight_proof() const { return synced_weight_proof_; }

  struct AddResult {
    AddBlockResult result;
    std::optional<Err> error;
  };
  // Validates the header (no filter, no sub-epoch summary check) and adds
  // it; a heavier block becomes the peak and rewrites the height map.
  async::Task<AddResult> add_block(HeaderBlock block);

  // Stores the peak; the latest timestamp becomes `timestamp`, else the
  // block's own when it is a transaction block.
  async::Task<void> set_peak_block(HeaderBlock block, std::optional<uint64> timestamp, Writer* held = nullptr);
  const std::optional<HeaderBlock>& get_peak_block() const { return peak_; }

  // Raises the synced height; lowers it only `in_rollback` (a negative
  // height changes nothing).
  async::Task<void> set_finished_sync_up_to(std::int64_t height, bool in_rollback = false, Writer* held = nullptr);
  std::uint32_t get_finished_sync_up_to() const { return finished_sync_up_to_; }
  // Sets the in-memory height after a write scope that held a new one was
  // undone.
  void restore_finished_sync_up_to(std::uint32_t height) { finished_sync_up_to_ = height; }
  uint64 get_latest_timestamp() const { return latest_timestamp_; }
  uint64 sub_slot_iters() const { return sub_slot_iters_; }
  uint64 difficulty() const { return difficulty_; }

  // Drops records below (synced height - CACHE_SIZE) once CACHE_SIZE are
  // held; the height map stays.
  void clean_block_records();

  // ---- BlockchainInterface ----
  std::optional<BlockRecord> get_peak() const override;
  std::optional<uint32> get_peak_height() const override;
  const BlockRecord& block_record(const bytes32& header_hash) const override;
  const BlockRecord& height_to_block_record(uint32 height) const override;
  std::vector<uint32> get_ses_heights() const override;
  const SubEpochSummary& get_ses(uint32 height) const override;
  std::optional<bytes32> height_to_hash(uint32 height) const override;
  bool contains_block(const bytes32& header_hash) const override;
  void remove_block_record(const bytes32& header_hash) override;
  void add_block_record(const BlockRecord& record) override;
  bool contains_height(uint32 height) const override;
  bool seen_compact_proofs(const VDFInfo&, uint32) override { return false; }
  std::size_t block_record_count() const { return block_records_.size(); }

 private:
  WalletBlockchain(KeyValStore& store, DBWrapper2& db, const ConsensusConstants& constants, const async::Clock& clock);
  void raise_timestamp(const BlockRecord& record);

  KeyValStore& store_;
  DBWrapper2& db_;
  const ConsensusConstants& constants_;
  const async::Clock& clock_;
  std::size_t cache_size_;
  Logger log_{"morv.wallet.wallet_blockchain"};

  std::optional<WeightProof> synced_weight_proof_;
  std::optional<HeaderBlock> peak_;
  std::uint32_t finished_sync_up_to_ = 0;
  std::unordered_map<std::uint32_t, bytes32> height_to_hash_;
  std::unordered_map<bytes32, BlockRecord> block_records_;
  uint64 latest_timestamp_{0};
  uint64 sub_slot_iters_;
  uint64 difficulty_;
};

}  // namespace morv::wallet
