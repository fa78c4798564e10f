#pragma once
// FullNodeStore: what the full node knows of the chain's near future that is
// not in a block yet. The sub-slots finished since the peak's signage point
// with their signage points, the unfinished blocks seen from farmers and
// peers, the candidate blocks made for this node's farmers, and bounded
// caches of sub-slot ends, signage points and infusion points that arrived
// before the block they build on. Sub-slot ends and signage points are
// checked against the chain (their VDFs included) before they are kept. It
// is rebuilt around each new peak and lives only in memory.
//
// Loop-only, not thread-safe. Callers serialise changes to sub-slots and
// signage points (the node's timelord lock) and call new_peak under the
// blockchain lock.
//
// VDF proofs are checked inline, a few milliseconds each at full-size
// discriminants. A caller that wants them off the loop first takes the
// checks that an offer needs (`signage_point_vdf_checks`,
// `sub_slot_vdf_checks`), runs them on a worker with `run_vdf_checks`, and
// then makes the offer on the loop: verdicts are cached process-wide, so
// the inline checks are then cache hits. Should the store change in
// between, the offer simply checks what it then needs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/spawn.hpp"
#include "morv/consensus/block_record.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/consensus/weight_proof_validation.hpp"
#include "morv/consensus/pre_validation_result.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/types/blockchain_format/block_generator.hpp"
#include "morv/types/blockchain_format/classgroup.hpp"
#include "morv/types/blockchain_format/end_of_sub_slot_bundle.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/signage_point.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"
#include "morv/types/blockchain_format/vdf.hpp"
#include "morv/util/lru_cache.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

// What a new peak released from the store's caches.
struct FullNodeStorePeakResult {
  std::optional<EndOfSubSlotBundle> added_eos;
  std::vector<std::tuple<uint8, SignagePoint>> new_signage_points;
  std::vector<NewInfusionPointVDF> new_infusion_points;
  MORV_STREAMABLE(FullNodeStorePeakResult, added_eos, new_signage_points, new_infusion_points)
};

// One VDF proof check (VdfCheck, morv/consensus/weight_proof_validation.hpp)
// is self-contained so that it can run on any thread: `proof` must show that
// `info` follows from `input`.

// True when every check holds. Thread-safe; fills the process-wide verdict
// cache that the store's inline checks read.
bool run_vdf_checks(const ConsensusConstants& constants, const std::vector<VdfCheck>& checks);

class FullNodeStore {
 public:
  // One finished sub-slot: its end (none for the genesis entry and for a
  // peak's signage-point sub-slot at the chain's start), a signage point per
  // index (NUM_SPS_SUB_SLOT entries, index 0 never stored) and the total
  // iterations at its start.
  struct SubSlot {
    std::optional<EndOfSubSlotBundle> eos;
    std::vector<std::optional<SignagePoint>> signage_points;
    uint128 start_total_iters;
  };

  struct UnfinishedBlockEntry {
    uint32 height;
    std::shared_ptr<const UnfinishedBlock> block;
    PreValidationResult result;
  };

  struct CandidateBlock {
    uint32 height;
    std::shared_ptr<const UnfinishedBlock> block;
  };

  // A stored sub-slot found by its challenge-chain hash.
  struct FoundSubSlot {
    EndOfSubSlotBundle eos;
    std::size_t index;  // position in finished_sub_slots()
    uint128 start_total_iters;
  };

  struct RecentSignagePoint {
    SignagePoint signage_point;
    double time_received;  // unix seconds
  };
  struct RecentEos {
    EndOfSubSlotBundle eos;
    double time_received;  // unix seconds
  };

  // Bounds of the future caches, each over all its keys together; beyond
  // them the oldest entries go first. They hold what arrived before the
  // block or sub-slot it builds on, which a synced node meets for a sub-slot
  // or two; anyone may send such items, so the caches must not grow with
  // them. Entries older than kFutureCacheMaxAgeSeconds are dropped too.
  static constexpr std::size_t kMaxFutureEos = 50;
  static constexpr std::size_t kMaxFutureSignagePoints = 500;
  static constexpr std::size_t kMaxFutureInfusionPoints = 500;
  static constexpr double kFutureCacheMaxAgeSeconds = 3600;
  // Sizes of the recent-items caches read by the RPC routes.
  static constexpr std::size_t kRecentSignagePoints = 500;
  static constexpr std::size_t kRecentEos = 50;

  explicit FullNodeStore(ConsensusConstants constants, const async::Clock& clock = async::system_clock());
  ~FullNodeStore();
  FullNodeStore(const FullNodeStore&) = delete;
  FullNodeStore& operator=(const FullNodeStore&) = delete;

  // --- Candidate blocks made for this node's farmers, by quality string.
  // The backup is the same block without transactions.
  void add_candidate_block(const bytes32& quality_string, uint32 height, std::shared_ptr<const UnfinishedBlock> block,
                           bool backup = false);
  std::optional<CandidateBlock> get_candidate_block(const bytes32& quality_string, bool backup = false) const;
  // Drops candidates (and backups) below `height`.
  void clear_candidate_blocks_below(uint32 height);

  // --- Unfinished blocks, by unfinished reward hash (`partial_hash`).
  // True when `object_hash` (the hash of a whole unfinished block) was seen
  // before; else records it and returns false.
  bool seen_unfinished_block(const bytes32& object_hash);
  void clear_seen_unfinished_blocks();
  void add_unfinished_block(uint32 height, std::shared_ptr<const UnfinishedBlock> block, PreValidationResult result);
  std::shared_ptr<const UnfinishedBlock> get_unfinished_block(const bytes32& unfinished_reward_hash) const;
  std::optional<PreValidationResult> get_unfinished_block_result(const bytes32& unfinished_reward_hash) const;
  const std::unordered_map<bytes32, UnfinishedBlockEntry>& get_unfinished_blocks() const;
  void clear_unfinished_blocks_below(uint32 height);
  void remove_unfinished_block(const bytes32& unfinished_reward_hash);

  // --- Future caches, keyed by the reward-chain challenge an item builds on.
  void add_to_future_ip(const NewInfusionPointVDF& infusion_point);
  // Only signage points with all four parts; one per index and reward VDF.
  void add_to_future_sp(const SignagePoint& signage_point, uint8 index);
  bool in_future_sp_cache(const SignagePoint& signage_point, uint8 index) const;
  std::vector<NewInfusionPointVDF> get_future_ip(const bytes32& rc_challenge) const;
  // Drops entries older than kFutureCacheMaxAgeSeconds (adding does so too).
  void clear_old_cache_entries();
  struct FutureCacheSizes {
    std::size_t eos = 0;
    std::size_t signage_points = 0;
    std::size_t infusion_points = 0;
  };
  FutureCacheSizes future_cache_sizes() const;

  // --- Finished sub-slots.
  // Back to the genesis state: one entry with no end and no signage points.
  void clear_slots();
  void initialize_genesis_sub_slot();
  const std::vector<SubSlot>& finished_sub_slots() const { return finished_sub_slots_; }
  // The stored sub-slot (not the genesis entry) whose challenge-chain hash
  // is `cc_hash`.
  std::optional<FoundSubSlot> get_sub_slot(const bytes32& cc_hash) const;
  // Offers a sub-slot end that follows the last stored sub-slot. `peak` and
  // `peak_full_block` are both given or both absent. Returns the infusion
  // points parked under the new sub-slot's reward-chain hash (they stay
  // parked), an empty list when the bundle is already stored, or nothing
  // when it is not added (refused, or parked until its block is the peak).
  std::optional<std::vector<NewInfusionPointVDF>> new_finished_sub_slot(const EndOfSubSlotBundle& eos,
                                                                        const BlockchainInterface& blocks,
                                                                        const std::optional<BlockRecord>& peak,
                                                                        const FullBlock* peak_full_block);
  // The proof checks `new_finished_sub_slot` would make for the same
  // arguments now; none when it would refuse or park the bundle before them.
  std::vector<VdfCheck> sub_slot_vdf_checks(const EndOfSubSlotBundle& eos, const BlockchainInterface& blocks,
                                            const std::optional<BlockRecord>& peak,
                                            const FullBlock* peak_full_block) const;
  // The sub-slot ends from the one after the chain's last challenge before
  // (or at) `prev_block` up to the one whose challenge-chain hash is
  // `last_challenge`: empty when that is the chain's own challenge, nothing
  // when it is not connected.
  std::optional<std::vector<EndOfSubSlotBundle>> get_finished_sub_slots(const BlockchainInterface& blocks,
                                                                        const std::optional<BlockRecord>& prev_block,
                                                                        const bytes32& last_challenge) const;

  // --- Signage points.
  // Offers the signage point at `index` (1 .. NUM_SPS_SUB_SLOT - 1) of a
  // stored sub-slot. True when added; false when refused or parked.
  bool new_signage_point(uint8 index, const BlockchainInterface& blocks, const std::optional<BlockRecord>& peak,
                         uint64 next_sub_slot_iters, const SignagePoint& signage_point,
                         bool skip_vdf_validation = false);
  // The proof checks `new_signage_point` would make for the same arguments
  // now; none when it would refuse or park the signage point before them.
  std::vector<VdfCheck> signage_point_vdf_checks(uint8 index, const BlockchainInterface& blocks,
                                                 const std::optional<BlockRecord>& peak, uint64 next_sub_slot_iters,
                                                 const SignagePoint& signage_point) const;
  // By the hash of its challenge-chain VDF output; the empty signage point
  // for the genesis challenge or a stored sub-slot's challenge-chain hash.
  std::optional<SignagePoint> get_signage_point(const bytes32& cc_output_hash) const;
  // Throws ValueError for an index of NUM_SPS_SUB_SLOT or more.
  std::optional<SignagePoint> get_signage_point_by_index(const bytes32& challenge_hash, uint8 index,
                                                         const bytes32& last_rc_infusion) const;
  bool have_newer_signage_point(const bytes32& challenge_hash, uint8 index, const bytes32& last_rc_infusion) const;

  // --- New peak: keeps the signage points before the fork, rebuilds the
  // sub-slots around the peak and releases what was parked for it.
  // `fork_block` defaults to the peak.
  FullNodeStorePeakResult new_peak(const BlockRecord& peak, const FullBlock& peak_full_block,
                                   const std::optional<EndOfSubSlotBundle>& sp_sub_slot,
                                   const std::optional<EndOfSubSlotBundle>& ip_sub_slot,
                                   const std::optional<BlockRecord>& fork_block, const BlockchainInterface& blocks);

  // --- Recent items for the RPC routes.
  // Hash of the challenge-chain VDF output -> signage point.
  const LRUCache<bytes32, RecentSignagePoint>& recent_signage_points() const { return recent_signage_points_; }
  // Challenge-chain hash -> sub-slot end.
  const LRUCache<bytes32, RecentEos>& recent_eos() const { return recent_eos_; }

  // --- Kept here for the node and its peer handlers.
  // Compression template taken from a recent block's generator.
  std::optional<CompressorArg> previous_generator;
  std::unordered_set<bytes32> requesting_unfinished_blocks;
  std::unordered_map<bytes32, bytes32> pending_tx_request;  // transaction id -> peer node id
  std::unordered_map<bytes32, std::unordered_set<bytes32>> peers_with_tx;  // transaction id -> peer node ids
  std::unordered_map<bytes32, async::TaskHandle> tx_fetch_tasks;  // random id -> task
  std::optional<Message> serialized_wp_message;
  std::optional<bytes32> serialized_wp_message_tip;

 private:
  template <class T>
  class FutureCache;
  struct SubSlotPlan;
  struct SignagePointPlan;

  SubSlotPlan plan_sub_slot(const EndOfSubSlotBundle& eos, const BlockchainInterface& blocks,
                            const std::optional<BlockRecord>& peak, const FullBlock* peak_full_block) const;
  SignagePointPlan plan_signage_point(uint8 index, const BlockchainInterface& blocks,
                                      const std::optional<BlockRecord>& peak, uint64 next_sub_slot_iters,
                                      const SignagePoint& signage_point, bool skip_vdf_validation) const;
  void add_to_future_eos(const bytes32& rc_challenge, const EndOfSubSlotBundle& eos);
  double now() const;

  ConsensusConstants constants_;
  const async::Clock& clock_;

  std::vector<SubSlot> finished_sub_slots_;
  std::unordered_map<bytes32, UnfinishedBlockEntry> unfinished_blocks_;
  std::unordered_set<bytes32> seen_unfinished_blocks_;
  std::unordered_map<bytes32, CandidateBlock> candidate_blocks_;
  std::unordered_map<bytes32, CandidateBlock> candidate_backup_blocks_;

  std::unique_ptr<FutureCache<EndOfSubSlotBundle>> future_eos_cache_;
  std::unique_ptr<FutureCache<std::pair<uint8, SignagePoint>>> future_sp_cache_;
  std::unique_ptr<FutureCache<NewInfusionPointVDF>> future_ip_cache_;

  LRUCache<bytes32, RecentSignagePoint> recent_signage_points_{kRecentSignagePoints};
  LRUCache<bytes32, RecentEos> recent_eos_{kRecentEos};
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(FullNodeStorePeakResult)
}  // namespace morv
