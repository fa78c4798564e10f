/*
 * Keeps the wallet's view of the chain in memory and writes its peak, difficulty, sub-slot
 * iterations and synced height to the key-value store. create() loads the stored part; block
 * records start empty and are filled in bulk by new_valid_weight_proof() or one header at a time
 * by add_block(). In both, a heavier chain takes over: the height map is rewritten and
 * set_peak_block() stores the new peak inside a write scope. block_records_ is keyed by hash and
 * may hold blocks off the main chain, while height_to_hash_ names one block per height.
 */
#include "morv/wallet/node/wallet_blockchain.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/consensus/chain_walks.hpp"
#include "morv/consensus/header_validation.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/util/exceptions.hpp"

namespace morv::wallet {

namespace {
// Renaming a key makes create() miss the value an existing wallet has stored and fall back to its
// default.
constexpr const char* kWeightProofKey = "SYNCED_WEIGHT_PROOF";
constexpr const char* kSubSlotItersKey = "SUB_SLOT_ITERS";
constexpr const char* kDifficultyKey = "DIFFICULTY";
constexpr const char* kFinishedSyncKey = "FINISHED_SYNC_UP_TO";
constexpr const char* kPeakKey = "PEAK_BLOCK";
}  // namespace

WalletBlockchain::WalletBlockchain(KeyValStore& store, DBWrapper2& db, const ConsensusConstants& constants,
                                   const async::Clock& clock)
    : store_(store),
      db_(db),
      constants_(constants),
      clock_(clock),
      cache_size_(std::size_t{3} * constants.SUB_EPOCH_BLOCKS.value()),
      sub_slot_iters_(constants.SUB_SLOT_ITERS_STARTING),
      difficulty_(constants.DIFFICULTY_STARTING) {}

async::Task<std::unique_ptr<WalletBlockchain>> WalletBlockchain::create(KeyValStore& store, DBWrapper2& db,
                                                                        const ConsensusConstants& constants,
                                                                        const async::Clock& clock) {
  // The constructor is private, which std::make_unique cannot reach, and a constructor cannot
  // await the store, so loading happens here.
  std::unique_ptr<WalletBlockchain> chain(new WalletBlockchain(store, db, constants, clock));
  chain->synced_weight_proof_ = co_await store.get_object<WeightProof>(kWeightProofKey);
  std::optional<uint32> synced = co_await store.get_object<uint32>(kFinishedSyncKey);
  chain->finished_sync_up_to_ = synced ? synced->value() : 0;
  chain->peak_ = co_await store.get_object<HeaderBlock>(kPeakKey);
  // When a value is absent, the starting constant set by the constructor stays.
  std::optional<uint64> ssi = co_await store.get_object<uint64>(kSubSlotItersKey);
  if (ssi) chain->sub_slot_iters_ = *ssi;
  std::optional<uint64> difficulty = co_await store.get_object<uint64>(kDifficultyKey);
  if (difficulty) chain->difficulty_ = *difficulty;
  co_return chain;
}

void WalletBlockchain::raise_timestamp(const BlockRecord& record) {
  if (record.timestamp && *record.timestamp > latest_timestamp_) latest_timestamp_ = *record.timestamp;
}

// `records` must run in ascending height: the last one gives the sub-slot iterations, and the last
// two give the difficulty as their weight difference. Weights 1000 and 1070 give 70; a single
// record leaves the difficulty as it was.
async::Task<void> WalletBlockchain::new_valid_weight_proof(WeightProof proof, std::vector<BlockRecord> records) {
  if (proof.recent_chain_data.empty() || records.empty()) throw ValueError("weight proof without recent chain");
  if (peak_ && proof.recent_chain_data.back().weight() <= peak_->weight()) co_return;
  auto writer = co_await db_.writer();
  co_await store_.set_object(kWeightProofKey, proof, &writer);
  for (const BlockRecord& record : records) {
    height_to_hash_[record.height.value()] = record.header_hash;
    block_records_[record.header_hash] = record;
    raise_timestamp(record);
  }
  sub_slot_iters_ = records.back().sub_slot_iters;
  if (records.size() >= 2)
    difficulty_ = uint64(static_cast<std::uint64_t>(records.back().weight.value() -
                                                    records[records.size() - 2].weight.value()));
  co_await store_.set_object(kSubSlotItersKey, sub_slot_iters_, &writer);
  co_await store_.set_object(kDifficultyKey, difficulty_, &writer);
  // Copied, because `proof` is still needed whole for synced_weight_proof_ after the commit.
  HeaderBlock peak = proof.recent_chain_data.back();
  co_await set_peak_block(std::move(peak), latest_timestamp_, &writer);
  co_await writer.commit();
  synced_weight_proof_ = std::move(proof);
  clean_block_records();
}

// Runs in stages: known or parentless blocks are turned away, the header is validated, its record
// is stored, and then weight decides between orphan and new peak.
async::Task<WalletBlockchain::AddResult> WalletBlockchain::add_block(HeaderBlock block) {
  const bytes32 header_hash = block.header_hash();
  const std::uint32_t height = block.height().value();
  if (contains_block(header_hash)) co_return AddResult{AddBlockResult::ALREADY_HAVE_BLOCK, std::nullopt};
  // Height 0 has no parent to look for. After a restart no records are held, so a higher block is
  // refused until its parent's record has been added.
  if (height > 0 && !contains_block(block.prev_header_hash()))
    co_return AddResult{AddBlockResult::DISCONNECTED_BLOCK, std::nullopt};

  uint64 ssi = sub_slot_iters_;
  uint64 difficulty = difficulty_;
  // The members describe the current peak. A block that opens a new sub-slot may announce new
  // values in its first finished sub-slot, and validation must expect those instead.
  if (!block.finished_sub_slots.empty()) {
    const ChallengeChainSubSlot& cc = block.finished_sub_slots.front().challenge_chain;
    if (cc.new_sub_slot_iters) ssi = *cc.new_sub_slot_iters;
    if (cc.new_difficulty) difficulty = *cc.new_difficulty;
  }

  const HeaderValidationResult checked =
      validate_finished_header_block(constants_, *this, block, false, difficulty, ssi, clock_, false);
  if (checked.error) co_return AddResult{AddBlockResult::INVALID_BLOCK, checked.error->code()};
  if (!checked.required_iters) co_return AddResult{AddBlockResult::INVALID_BLOCK, Err::INVALID_POSPACE};

  std::optional<BlockRecord> record;
  std::optional<Err> record_error;
  // A ValidationError becomes an INVALID_BLOCK result; other exceptions reach the caller.
  try {
    record = block_to_block_record(constants_, *this, *checked.required_iters, nullptr, &block, ssi);
  } catch (const ValidationError& e) {
    record_error = e.code();
  }
  if (record_error) co_return AddResult{AddBlockResult::INVALID_BLOCK, record_error};
  // Stored before weights are compared, so that an orphan can be the parent of later blocks and a
  // fork that overtakes the peak can be walked back.
  add_block_record(*record);

  std::optional<uint64> timestamp;
  if (block.foliage_transaction_block) timestamp = block.foliage_transaction_block->timestamp;

  if (!peak_) {
    height_to_hash_[height] = header_hash;
    raise_timestamp(*record);
    sub_slot_iters_ = record->sub_slot_iters;
    auto writer = co_await db_.writer();
    co_await set_peak_block(std::move(block), timestamp, &writer);
    co_await writer.commit();
    co_return AddResult{AddBlockResult::NEW_PEAK, std::nullopt};
  }

  // On equal weight the current peak stays.
  if (record->weight.value() <= peak_->weight().value())
    co_return AddResult{AddBlockResult::ADDED_AS_ORPHAN, std::nullopt};

  const std::uint32_t old_peak_height = peak_->height().value();
  const bytes32 old_peak_hash = peak_->header_hash();
  // Signed, so that -1 can mean that no common block is known; both loops below then reach down to
  // height 0.
  std::int64_t fork_height;
  // Plain extension: with peak 100 and block 101 the erase loop has nothing to do and the walk
  // writes height 101 alone.
  if (block.prev_header_hash() == old_peak_hash) {
    fork_height = old_peak_height;
  } else if (const std::optional<BlockRecord> old_peak = try_block_record(old_peak_hash)) {
    try {
      fork_height = find_fork_point_in_chain(*this, *record, *old_peak);
    } catch (const std::out_of_range&) {
      // Records older than the cache are gone: rewrite what is held.
      fork_height = -1;
    }
  } else {
    fork_height = -1;
  }
  // A heavier chain can be shorter. With old peak 105, fork 102 and new peak 104, heights 103 to
  // 105 are erased and 104 and 103 rewritten; without the erase, 105 would still name a block of
  // the old chain.
  for (std::int64_t h = fork_height + 1; h <= old_peak_height; ++h)
    height_to_hash_.erase(static_cast<std::uint32_t>(h));
  // Follows parents from the new block down to the fork, stopping early at height 0 or where a
  // parent's record is no longer held.
  for (std::optional<BlockRecord> walk = *record; walk && static_cast<std::int64_t>(walk->height.value()) > fork_height;) {
    height_to_hash_[walk->height.value()] = walk->header_hash;
    raise_timestamp(*walk);
    if (walk->height.value() == 0) break;
    walk = try_block_record(walk->prev_hash);
  }
  sub_slot_iters_ = record->sub_slot_iters;
  if (const std::optional<BlockRecord> parent = try_block_record(record->prev_hash); parent && height > 0)
    difficulty_ = uint64(static_cast<std::uint64_t>(record->weight.value() - parent->weight.value()));
  auto writer = co_await db_.writer();
  co_await store_.set_object(kSubSlotItersKey, sub_slot_iters_, &writer);
  co_await store_.set_object(kDifficultyKey, difficulty_, &writer);
  co_await set_peak_block(std::move(block), latest_timestamp_, &writer);
  co_await writer.commit();
  clean_block_records();
  co_return AddResult{AddBlockResult::NEW_PEAK, std::nullopt};
}

async::Task<void> WalletBlockchain::set_peak_block(HeaderBlock block, std::optional<uint64> timestamp,
                                                   Writer* held) {
  // The store is written first, so if that throws, peak_ and the timestamp keep their old values.
  // `block` is moved from last because the lines between still read it.
  co_await store_.set_object(kPeakKey, block, held);
  if (timestamp) {
    latest_timestamp_ = *timestamp;
  } else if (block.foliage_transaction_block) {
    latest_timestamp_ = block.foliage_transaction_block->timestamp;
  }
  log_.info("Peak set to: {} timestamp: {}", block.height().value(), latest_timestamp_.value());
  peak_ = std::move(block);
}

// With 500 synced, 600 is taken, 400 is taken in a rollback alone, and -1 is ignored in both
// cases.
async::Task<void> WalletBlockchain::set_finished_sync_up_to(std::int64_t height, bool in_rollback, Writer* held) {
  const bool raise = height > static_cast<std::int64_t>(finished_sync_up_to_);
  const bool lower = in_rollback && height >= 0;
  if (!raise && !lower) co_return;
  const std::uint32_t value = static_cast<std::uint32_t>(height);
  co_await store_.set_object(kFinishedSyncKey, uint32(value), held);
  finished_sync_up_to_ = value;
  clean_block_records();
}

void WalletBlockchain::clean_block_records() {
  if (block_records_.size() < cache_size_) return;
  // Signed arithmetic keeps a low synced height from wrapping. With a cache size of 1152 and 5000
  // synced, records below 3848 go and 3848 stays; orphans are dropped by the same rule.
  const std::int64_t below = static_cast<std::int64_t>(finished_sync_up_to_) - static_cast<std::int64_t>(cache_size_);
  if (below <= 0) return;
  std::erase_if(block_records_, [&](const auto& entry) {
    return static_cast<std::int64_t>(entry.second.height.value()) < below;
  });
}

// After a restart the peak block is loaded but its record is not, so this can give nothing while
// get_peak_height() already answers.
std::optional<BlockRecord> WalletBlockchain::get_peak() const {
  if (!peak_) return std::nullopt;
  return try_block_record(peak_->header_hash());
}

std::optional<uint32> WalletBlockchain::get_peak_height() const {
  if (!peak_) return std::nullopt;
  return peak_->height();
}

// The reference points into the map and ends when the record is erased, as clean_block_records()
// may do.
const BlockRecord& WalletBlockchain::block_record(const bytes32& header_hash) const {
  auto it = block_records_.find(header_hash);
  if (it == block_records_.end()) throw std::out_of_range(fmt::format("block record {} not held", header_hash));
  return it->second;
}

// The height map outlives cleaned records, so a known height can still throw std::out_of_range
// from block_record().
const BlockRecord& WalletBlockchain::height_to_block_record(uint32 height) const {
  auto it = height_to_hash_.find(height.value());
  if (it == height_to_hash_.end()) throw std::out_of_range(fmt::format("no block at height {}", height.value()));
  return block_record(it->second);
}

// Covers only heights whose records are still held. The map has no order, hence the sort.
std::vector<uint32> WalletBlockchain::get_ses_heights() const {
  std::vector<uint32> heights;
  for (const auto& [height, hash] : height_to_hash_) {
    auto it = block_records_.find(hash);
    if (it != block_records_.end() && it->second.sub_epoch_summary_included) heights.push_back(uint32(height));
  }
  std::sort(heights.begin(), heights.end(), [](uint32 a, uint32 b) { return a.value() < b.value(); });
  return heights;
}

const SubEpochSummary& WalletBlockchain::get_ses(uint32 height) const {
  const BlockRecord& record = height_to_block_record(height);
  if (!record.sub_epoch_summary_included)
    throw std::out_of_range(fmt::format("no sub-epoch summary at height {}", height.value()));
  return *record.sub_epoch_summary_included;
}

std::optional<bytes32> WalletBlockchain::height_to_hash(uint32 height) const {
  auto it = height_to_hash_.find(height.value());
  if (it == height_to_hash_.end()) return std::nullopt;
  return it->second;
}

bool WalletBlockchain::contains_block(const bytes32& header_hash) const {
  return block_records_.contains(header_hash);
}

void WalletBlockchain::remove_block_record(const bytes32& header_hash) { block_records_.erase(header_hash); }

// Replaces a record with the same hash; neither the height map nor the peak changes.
void WalletBlockchain::add_block_record(const BlockRecord& record) { block_records_[record.header_hash] = record; }

bool WalletBlockchain::contains_height(uint32 height) const { return height_to_hash_.contains(height.value()); }

}  // namespace morv::wallet
