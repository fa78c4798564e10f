// The node store on chains of the block tools: a chain replayed as a node
// meets it (sub-slot ends and signage points offered before the block that
// includes them, then the block as the new peak), items that arrive before
// the block they build on, reorganisations, and the bounded future caches.

#include "morv/full_node/full_node_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/simulator/block_assembly.hpp"
#include "morv/util/errors.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv {
namespace {

using simulator::BlockGenerationOptions;

// A chain of blocks with its records, and what a node would hand the store.
struct StoreChain {
  std::vector<FullBlock> blocks;
  simulator::BlockRecords records;

  explicit StoreChain(std::vector<FullBlock> b, const ConsensusConstants& constants)
      : blocks(std::move(b)), records(simulator::load_block_list(blocks, constants).records) {}

  const BlockRecord& record(std::size_t height) const { return records.height_to_block_record(uint32(height)); }
  std::optional<BlockRecord> peak_before(std::size_t height) const {
    if (height == 0) return std::nullopt;
    return record(height - 1);
  }
  const FullBlock* full_before(std::size_t height) const { return height == 0 ? nullptr : &blocks[height - 1]; }

  // The sub-slots of the block's signage point and infusion point.
  std::pair<std::optional<EndOfSubSlotBundle>, std::optional<EndOfSubSlotBundle>> sp_and_ip_sub_slots(
      std::size_t height) const {
    const auto last_finished = [this](std::size_t h) -> std::optional<std::size_t> {
      const BlockRecord* curr = &record(h);
      while (!curr->first_in_sub_slot() && curr->height.value() > 0) curr = &records.block_record(curr->prev_hash);
      if (blocks[curr->height.value()].finished_sub_slots.empty()) return std::nullopt;
      return curr->height.value();
    };
    const std::optional<std::size_t> at = last_finished(height);
    if (!at) return {};
    const auto& slots = blocks[*at].finished_sub_slots;
    const EndOfSubSlotBundle& ip = slots.back();
    if (!record(height).overflow) return {std::nullopt, ip};
    if (slots.size() >= 2) return {slots[slots.size() - 2], ip};
    if (*at == 0) return {std::nullopt, ip};
    const std::optional<std::size_t> before = last_finished(*at - 1);
    if (!before) return {std::nullopt, ip};
    return {blocks[*before].finished_sub_slots.back(), ip};
  }

  FullNodeStorePeakResult new_peak(FullNodeStore& store, std::size_t height,
                                   const std::optional<BlockRecord>& fork_block = std::nullopt) const {
    const auto [sp, ip] = sp_and_ip_sub_slots(height);
    return store.new_peak(record(height), blocks[height], sp, ip, fork_block, records);
  }

  // The signage point a block was made at; none at index 0.
  std::optional<SignagePoint> signage_point_of(std::size_t height) const {
    const FullBlock& b = blocks[height];
    if (b.reward_chain_block.signage_point_index.value() == 0) return std::nullopt;
    return SignagePoint{b.reward_chain_block.challenge_chain_sp_vdf, b.challenge_chain_sp_proof,
                        b.reward_chain_block.reward_chain_sp_vdf, b.reward_chain_sp_proof};
  }

  // The store as a node holds it with block `height` as its peak.
  void replay_to(FullNodeStore& store, std::size_t height) const {
    for (std::size_t h = 0; h <= height; ++h) {
      for (const EndOfSubSlotBundle& eos : blocks[h].finished_sub_slots) {
        store.new_finished_sub_slot(eos, records, peak_before(h), full_before(h));
      }
      new_peak(store, h);
    }
  }
};

bytes32 cc_output_hash(const SignagePoint& sp) { return sp.cc_vdf->output.get_hash(); }

VDFProof broken(VDFProof proof) {
  proof.witness.at(proof.witness.size() / 2) ^= 0x01;
  return proof;
}

const std::vector<FullBlock>& standard_chain() {
  static const std::vector<FullBlock> chain = testing::cached_test_chain(*testing::shared_block_tools());
  return chain;
}

// Each chain is fed block by block: the sub-slot ends and the signage point
// a block includes are offered with the block before it as the peak, and
// each must be added; the store must then give back the block's sub-slot
// ends, and keep the signage point across the block's peak when its sub-slot
// has an end stored.
TEST(FullNodeStore, AcceptsWhatChainsOfTheBlockToolsInclude) {
  simulator::BlockTools& bt = *testing::shared_block_tools();
  const ConsensusConstants& constants = bt.constants();
  struct Case {
    std::string name;
    std::vector<FullBlock> blocks;
  };
  std::vector<Case> cases;
  // 200 blocks across a sub-epoch boundary, with spends.
  cases.push_back({"standard", standard_chain()});
  {
    std::vector<FullBlock> b = bt.get_consecutive_blocks(6, {}, BlockGenerationOptions{.skip_slots = 2});
    b = bt.get_consecutive_blocks(4, std::move(b), BlockGenerationOptions{.skip_slots = 3});
    b = bt.get_consecutive_blocks(1, std::move(b), BlockGenerationOptions{.skip_slots = 1});
    b = bt.get_consecutive_blocks(8, std::move(b));
    cases.push_back({"empty sub-slots", std::move(b)});
  }
  {
    std::vector<FullBlock> b = bt.get_consecutive_blocks(8, {}, BlockGenerationOptions{.force_overflow = true});
    b = bt.get_consecutive_blocks(3, std::move(b), BlockGenerationOptions{.force_overflow = true, .skip_slots = 1});
    b = bt.get_consecutive_blocks(8, std::move(b));
    cases.push_back({"overflow blocks", std::move(b)});
  }
  {
    BlockGenerationOptions normalized{.skip_slots = 2,
                                      .normalized_to_identity_cc_eos = true,
                                      .normalized_to_identity_icc_eos = true,
                                      .normalized_to_identity_cc_sp = true};
    std::vector<FullBlock> b = bt.get_consecutive_blocks(5, {}, normalized);
    b = bt.get_consecutive_blocks(5, std::move(b), normalized);
    cases.push_back({"normalized proofs", std::move(b)});
  }

  {
    // Across an epoch boundary where the sub-slot iterations change, with
    // empty sub-slots at the new iterations right after it.
    std::vector<FullBlock> b = bt.get_consecutive_blocks(
        220, standard_chain(), BlockGenerationOptions{.time_per_block = 3.0});
    const auto changes = [](const FullBlock& block) {
      return std::any_of(block.finished_sub_slots.begin(), block.finished_sub_slots.end(),
                         [](const EndOfSubSlotBundle& e) { return e.challenge_chain.new_sub_slot_iters.has_value(); });
    };
    const auto first_change = std::find_if(b.begin(), b.end(), changes);
    ASSERT_NE(first_change, b.end());
    b.erase(first_change, b.end());
    b = bt.get_consecutive_blocks(1, std::move(b), BlockGenerationOptions{.time_per_block = 3.0, .skip_slots = 2});
    ASSERT_TRUE(changes(b.back()));
    b = bt.get_consecutive_blocks(3, std::move(b), BlockGenerationOptions{.time_per_block = 3.0});
    cases.push_back({"new sub-slot iterations", std::move(b)});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StoreChain chain(c.blocks, constants);
    FullNodeStore store(constants);
    std::size_t sub_slots = 0, signage_points = 0;
    for (std::size_t h = 0; h < chain.blocks.size(); ++h) {
      SCOPED_TRACE("height " + std::to_string(h));
      const FullBlock& block = chain.blocks[h];
      const std::optional<BlockRecord> peak = chain.peak_before(h);
      for (const EndOfSubSlotBundle& eos : block.finished_sub_slots) {
        const auto released = store.new_finished_sub_slot(eos, chain.records, peak, chain.full_before(h));
        ASSERT_TRUE(released.has_value());
        const auto again = store.new_finished_sub_slot(eos, chain.records, peak, chain.full_before(h));
        ASSERT_TRUE(again.has_value() && again->empty());
        ++sub_slots;
      }
      if (!block.finished_sub_slots.empty()) {
        const bytes32 last = block.finished_sub_slots.back().challenge_chain.get_hash();
        EXPECT_EQ(store.get_finished_sub_slots(chain.records, peak, last), block.finished_sub_slots);
        EXPECT_EQ(store.get_sub_slot(last)->eos, block.finished_sub_slots.back());
      }
      const std::optional<SignagePoint> sp = chain.signage_point_of(h);
      const uint8 index = block.reward_chain_block.signage_point_index;
      if (sp) {
        ASSERT_TRUE(store.new_signage_point(index, chain.records, peak, chain.record(h).sub_slot_iters, *sp));
        // Outputs repeat in the small test class groups, so the lookup by
        // output hash may give another signage point with the same output.
        EXPECT_EQ(store.get_signage_point(cc_output_hash(*sp))->cc_vdf->output, sp->cc_vdf->output);
        EXPECT_EQ(store.get_signage_point_by_index(sp->cc_vdf->challenge, index, sp->rc_vdf->challenge), sp);
        ++signage_points;
      }

      const FullNodeStorePeakResult result = chain.new_peak(store, h);
      EXPECT_FALSE(result.added_eos);
      EXPECT_TRUE(result.new_signage_points.empty());
      const BlockRecord& rec = chain.record(h);
      ASSERT_LE(store.finished_sub_slots().size(), 2u);
      EXPECT_EQ(store.finished_sub_slots().back().start_total_iters, rec.ip_sub_slot_total_iters(constants));
      const auto [sp_slot, ip_slot] = chain.sp_and_ip_sub_slots(h);
      if (sp) { EXPECT_EQ(store.get_signage_point(cc_output_hash(*sp)).has_value(), (rec.overflow ? sp_slot : ip_slot).has_value()); }
    }
    EXPECT_GT(sub_slots, 0u);
    EXPECT_GT(signage_points, 0u);
  }
}

// Sub-slot ends offered against a chain state: added, refused, or parked
// until the block they build on is the peak.
TEST(FullNodeStore, SubSlotEndsAddedRefusedOrParked) {
  const ConsensusConstants& constants = testing::shared_block_tools()->constants();
  const StoreChain chain(standard_chain(), constants);
  // A block j that finishes a sub-slot after block j - 1, which finished
  // none: with j - 2 as the peak, j's sub-slot end follows the stored
  // sub-slot but builds on a block the store has not seen.
  std::size_t j = 2;
  while (j < chain.blocks.size() &&
         (chain.blocks[j].finished_sub_slots.size() != 1 || !chain.blocks[j - 1].finished_sub_slots.empty())) {
    ++j;
  }
  ASSERT_LT(j, chain.blocks.size());
  const EndOfSubSlotBundle& eos = chain.blocks[j].finished_sub_slots[0];
  // The sub-epoch summary is checked at the end of a sub-epoch.
  std::size_t ses = 1;
  while (ses < chain.blocks.size() && (chain.blocks[ses].finished_sub_slots.empty() ||
                                       !chain.blocks[ses].finished_sub_slots[0].challenge_chain.subepoch_summary_hash)) {
    ++ses;
  }
  ASSERT_LT(ses, chain.blocks.size());

  struct Case {
    std::string name;
    std::size_t peak;  // the store holds this block as its peak
    EndOfSubSlotBundle offered;
    bool added;
    bool parked;
  };
  const auto with = [](EndOfSubSlotBundle e, auto change) {
    change(e);
    return e;
  };
  const EndOfSubSlotBundle ses_eos = chain.blocks[ses].finished_sub_slots[0];
  ASSERT_TRUE(ses_eos.infused_challenge_chain.has_value());
  const std::vector<Case> cases = {
      {"follows the peak", j - 1, eos, true, false},
      {"builds on an unseen block", j - 2, eos, false, true},
      {"bad challenge-chain proof", j - 1,
       with(eos, [](auto& e) { e.proofs.challenge_chain_slot_proof = broken(e.proofs.challenge_chain_slot_proof); }),
       false, false},
      {"bad reward-chain proof", j - 1,
       with(eos, [](auto& e) { e.proofs.reward_chain_slot_proof = broken(e.proofs.reward_chain_slot_proof); }), false,
       false},
      {"other iterations", j - 1,
       with(eos,
            [](auto& e) {
              auto& n = e.challenge_chain.challenge_chain_end_of_slot_vdf.number_of_iterations;
              n = uint64(n.value() + 1);
            }),
       false, false},
      {"does not follow the last sub-slot", j - 1,
       with(eos, [](auto& e) { e.challenge_chain.challenge_chain_end_of_slot_vdf.challenge = bytes32{}; }), false,
       false},
      {"right sub-epoch summary", ses - 1, ses_eos, true, false},
      {"infused chain dropped", ses - 1,
       with(ses_eos,
            [](auto& e) {
              e.infused_challenge_chain.reset();
              e.proofs.infused_challenge_chain_slot_proof.reset();
            }),
       false, false},
      {"infused chain proof broken", ses - 1,
       with(ses_eos,
            [](auto& e) {
              e.proofs.infused_challenge_chain_slot_proof = broken(*e.proofs.infused_challenge_chain_slot_proof);
            }),
       false, false},
      {"sub-epoch summary missing", ses - 1,
       with(ses_eos, [](auto& e) { e.challenge_chain.subepoch_summary_hash.reset(); }), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullNodeStore store(constants);
    chain.replay_to(store, c.peak);
    // An infusion point that arrived before this sub-slot's end.
    NewInfusionPointVDF early;
    early.reward_chain_ip_vdf.challenge = c.offered.reward_chain.get_hash();
    store.add_to_future_ip(early);
    const auto released = store.new_finished_sub_slot(c.offered, chain.records, chain.record(c.peak), &chain.blocks[c.peak]);
    EXPECT_EQ(released.has_value(), c.added);
    if (released) {
      EXPECT_EQ(*released, std::vector{early});
      EXPECT_EQ(store.get_future_ip(early.reward_chain_ip_vdf.challenge).size(), 1u);
    }
    EXPECT_EQ(store.get_sub_slot(c.offered.challenge_chain.get_hash()).has_value(), c.added);
    EXPECT_EQ(store.future_cache_sizes().eos, c.parked ? 1u : 0u);
    if (c.parked) {
      // Released when the block it builds on becomes the peak.
      const FullNodeStorePeakResult result = chain.new_peak(store, c.peak + 1);
      EXPECT_EQ(result.added_eos, c.offered);
      EXPECT_TRUE(store.get_sub_slot(c.offered.challenge_chain.get_hash()).has_value());
      EXPECT_EQ(store.future_cache_sizes().eos, 0u);
    }
  }
}

// Signage points offered against a chain state: added, refused, or parked
// until the block they build on is the peak.
TEST(FullNodeStore, SignagePointsAddedRefusedOrParked) {
  simulator::BlockTools& bt = *testing::shared_block_tools();
  const ConsensusConstants& constants = bt.constants();
  const StoreChain chain(standard_chain(), constants);
  // A block b in the middle of a sub-slot, not its first, and a signage
  // point after it in the same sub-slot (so built on b).
  std::size_t b = 20;
  const auto sp_after = [&](std::size_t h) -> std::optional<std::pair<uint8, SignagePoint>> {
    const BlockRecord& rec = chain.record(h);
    if (rec.first_in_sub_slot() || rec.overflow) return std::nullopt;
    const std::uint64_t interval = calculate_sp_interval_iters(constants, rec.sub_slot_iters).value();
    const uint128 start = rec.ip_sub_slot_total_iters(constants);
    const std::uint64_t into = (rec.total_iters.value() - start.value()) / interval + 1;
    if (into >= constants.NUM_SPS_SUB_SLOT.value()) return std::nullopt;
    const uint8 index(into);
    return std::pair{index, simulator::get_signage_point(constants, chain.records, &rec, start, index, {},
                                                         rec.sub_slot_iters)};
  };
  while (!sp_after(b)) ++b;
  const auto [index, sp] = *sp_after(b);
  ASSERT_EQ(sp.rc_vdf->challenge, chain.record(b).reward_infusion_new_challenge);

  const auto with = [](SignagePoint s, auto change) {
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    std::size_t peak;
    uint8 index;
    SignagePoint offered;
    bool added;
    bool parked;
  };
  const std::uint32_t num_sps = constants.NUM_SPS_SUB_SLOT.value();
  const std::vector<Case> cases = {
      {"built on the peak", b, index, sp, true, false},
      {"built on an unseen block", b - 1, index, sp, false, true},
      {"index 0", b, uint8(0), sp, false, false},
      {"index past the sub-slot", b, uint8(num_sps), sp, false, false},
      {"a part missing", b, index, with(sp, [](auto& s) { s.rc_proof.reset(); }), false, false},
      {"other index", b, uint8(index.value() == 1 ? 2 : index.value() - 1), sp, false, true},
      {"bad challenge-chain proof", b, index, with(sp, [](auto& s) { s.cc_proof = broken(*s.cc_proof); }), false,
       true},
      {"bad reward-chain proof", b, index, with(sp, [](auto& s) { s.rc_proof = broken(*s.rc_proof); }), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullNodeStore store(constants);
    chain.replay_to(store, c.peak);
    const std::optional<BlockRecord> peak = chain.record(c.peak);
    const uint64 ssi = peak->sub_slot_iters;
    EXPECT_EQ(store.new_signage_point(c.index, chain.records, peak, ssi, c.offered), c.added);
    EXPECT_EQ(store.get_signage_point(cc_output_hash(c.offered)).has_value(), c.added);
    EXPECT_EQ(store.in_future_sp_cache(c.offered, c.index), c.parked);
    if (c.name == "built on an unseen block") {
      const FullNodeStorePeakResult result = chain.new_peak(store, b);
      ASSERT_EQ(result.new_signage_points.size(), 1u);
      EXPECT_EQ(result.new_signage_points[0], std::tuple(index, sp));
      EXPECT_EQ(store.get_signage_point(cc_output_hash(sp)), sp);
      EXPECT_EQ(store.future_cache_sizes().signage_points, 0u);
    }
  }

  // Skipping the VDF checks (the peak's own signage point) stores a proof
  // that would not verify.
  FullNodeStore store(constants);
  chain.replay_to(store, b);
  const SignagePoint bad = with(sp, [](auto& s) { s.cc_proof = broken(*s.cc_proof); });
  EXPECT_TRUE(store.new_signage_point(index, chain.records, chain.record(b), chain.record(b).sub_slot_iters, bad,
                                      /*skip_vdf_validation=*/true));
}

// The checks handed out for running off the loop are the ones the offer
// makes: they pass for a good signage point and sub-slot end and fail for a
// broken proof.
TEST(FullNodeStore, VdfChecksCanRunBeforeTheOffer) {
  const ConsensusConstants& constants = testing::shared_block_tools()->constants();
  const StoreChain chain(standard_chain(), constants);
  std::size_t h = 1;
  while (chain.blocks[h].finished_sub_slots.empty() || !chain.signage_point_of(h)) ++h;
  FullNodeStore store(constants);
  chain.replay_to(store, h - 1);
  const std::optional<BlockRecord> peak = chain.record(h - 1);

  const EndOfSubSlotBundle& eos = chain.blocks[h].finished_sub_slots[0];
  const std::vector<VdfCheck> eos_checks = store.sub_slot_vdf_checks(eos, chain.records, peak, &chain.blocks[h - 1]);
  EXPECT_GE(eos_checks.size(), 2u);
  EXPECT_TRUE(run_vdf_checks(constants, eos_checks));
  EndOfSubSlotBundle bad_eos = eos;
  bad_eos.proofs.reward_chain_slot_proof = broken(bad_eos.proofs.reward_chain_slot_proof);
  EXPECT_FALSE(run_vdf_checks(constants, store.sub_slot_vdf_checks(bad_eos, chain.records, peak, &chain.blocks[h - 1])));
  for (const EndOfSubSlotBundle& e : chain.blocks[h].finished_sub_slots) {
    ASSERT_TRUE(store.new_finished_sub_slot(e, chain.records, peak, &chain.blocks[h - 1]).has_value());
  }

  const SignagePoint sp = *chain.signage_point_of(h);
  const uint8 index = chain.blocks[h].reward_chain_block.signage_point_index;
  const uint64 ssi = chain.record(h).sub_slot_iters;
  const std::vector<VdfCheck> sp_checks = store.signage_point_vdf_checks(index, chain.records, peak, ssi, sp);
  EXPECT_EQ(sp_checks.size(), 2u);
  EXPECT_TRUE(run_vdf_checks(constants, sp_checks));
  EXPECT_TRUE(store.new_signage_point(index, chain.records, peak, ssi, sp));
}

// A new peak keeps the signage points before the fork point (none when the
// fork runs at other sub-slot iterations); a signage point built on a later
// infusion is newer than one at the same index for a farmer on the earlier.
TEST(FullNodeStore, NewPeakKeepsSignagePointsBeforeTheFork) {
  const ConsensusConstants& constants = testing::shared_block_tools()->constants();
  const StoreChain chain(standard_chain(), constants);
  const std::uint32_t num_sps = constants.NUM_SPS_SUB_SLOT.value();
  // Blocks p (first in a sub-slot that has an end) and p + 1 in the same
  // sub-slot; signage point a lies between their infusions (built on p),
  // b after p + 1's (built on p + 1).
  std::size_t p = 1;
  std::uint64_t a = 0, b = 0, interval = 0;
  uint128 start;
  for (;; ++p) {
    ASSERT_LT(p + 1, chain.blocks.size());
    const BlockRecord& r0 = chain.record(p);
    const BlockRecord& r1 = chain.record(p + 1);
    if (!r0.first_in_sub_slot() || r0.overflow || r1.first_in_sub_slot() || r1.overflow) continue;
    start = r0.ip_sub_slot_total_iters(constants);
    interval = calculate_sp_interval_iters(constants, r0.sub_slot_iters).value();
    a = (r0.total_iters.value() - start.value()) / interval + 1;
    b = (r1.total_iters.value() - start.value()) / interval + 1;
    if (a < b && b < num_sps) break;
  }
  const BlockRecord& peak = chain.record(p);
  const BlockRecord& next = chain.record(p + 1);
  const uint64 ssi = peak.sub_slot_iters;
  const SignagePoint sp_a =
      simulator::get_signage_point(constants, chain.records, &peak, start, uint8(a), {}, ssi);
  const SignagePoint sp_b =
      simulator::get_signage_point(constants, chain.records, &next, start, uint8(b), {}, ssi);
  ASSERT_EQ(sp_a.rc_vdf->challenge, peak.reward_infusion_new_challenge);
  ASSERT_EQ(sp_b.rc_vdf->challenge, next.reward_infusion_new_challenge);

  struct Case {
    std::string name;
    std::optional<BlockRecord> fork_block;  // with p + 1 as the new peak
    bool keeps_a;
  };
  BlockRecord other_iters = next;
  other_iters.sub_slot_iters = uint64(ssi.value() * 2);
  const std::vector<Case> cases = {
      {"no fork", std::nullopt, true},
      {"fork at p, before a", peak, false},
      {"fork at other sub-slot iterations", other_iters, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullNodeStore store(constants);
    chain.replay_to(store, p);
    ASSERT_TRUE(store.new_signage_point(uint8(a), chain.records, peak, ssi, sp_a));
    chain.new_peak(store, p + 1, c.fork_block);
    EXPECT_EQ(store.get_signage_point(cc_output_hash(sp_a)).has_value(), c.keeps_a);
  }

  FullNodeStore store(constants);
  chain.replay_to(store, p);
  ASSERT_TRUE(store.new_signage_point(uint8(a), chain.records, peak, ssi, sp_a));
  chain.new_peak(store, p + 1);
  ASSERT_TRUE(store.new_signage_point(uint8(b), chain.records, next, ssi, sp_b));
  const bytes32 cc = sp_a.cc_vdf->challenge;
  const bytes32& on_p = peak.reward_infusion_new_challenge;
  const bytes32& on_next = next.reward_infusion_new_challenge;
  EXPECT_TRUE(store.have_newer_signage_point(cc, uint8(b), on_p));
  EXPECT_FALSE(store.have_newer_signage_point(cc, uint8(b), on_next));
  EXPECT_FALSE(store.have_newer_signage_point(cc, uint8(a), on_p));
  EXPECT_EQ(store.get_signage_point_by_index(cc, uint8(b), on_next), sp_b);
  EXPECT_EQ(store.get_signage_point_by_index(cc, uint8(b), on_p), std::nullopt);
  EXPECT_EQ(store.get_signage_point_by_index(cc, uint8(a), on_p), sp_a);
  EXPECT_EQ(store.get_signage_point_by_index(cc, uint8(0), on_p), SignagePoint{});
  EXPECT_EQ(store.get_signage_point(cc), SignagePoint{});
  EXPECT_THROW(store.get_signage_point_by_index(cc, uint8(num_sps), on_p), ValueError);
  EXPECT_THROW(store.have_newer_signage_point(cc, uint8(num_sps), on_p), ValueError);
}

bytes32 hash_of(std::size_t n) {
  const Bytes b{std::uint8_t(n), std::uint8_t(n >> 8)};
  return std_hash(ByteSpan(b));
}

// Complete, with a reward chain of its own; its proofs are never checked.
SignagePoint synthetic_signage_point(std::size_t n) {
  const VDFInfo vdf{hash_of(n), uint64(n), ClassgroupElement::get_default_element()};
  const VDFProof proof{uint8(0), Bytes(100, std::uint8_t(n)), false};
  return SignagePoint{vdf, proof, vdf, proof};
}

// Anyone may send items for blocks the node has not seen: the future caches
// hold a bounded number, oldest out first, and none for more than an hour.
TEST(FullNodeStore, FutureCachesAreBoundedByCountAndAge) {
  async::ManualClock clock(1'000'000);
  FullNodeStore store(test_constants(), clock);
  const std::size_t limit = FullNodeStore::kMaxFutureSignagePoints;
  for (std::size_t i = 0; i < limit + 10; ++i) {
    store.add_to_future_sp(synthetic_signage_point(i), uint8(i % 15 + 1));
    if (i % 50 == 0) clock.advance(1);
  }
  EXPECT_EQ(store.future_cache_sizes().signage_points, limit);
  EXPECT_FALSE(store.in_future_sp_cache(synthetic_signage_point(0), uint8(1)));
  EXPECT_TRUE(store.in_future_sp_cache(synthetic_signage_point(limit + 9), uint8((limit + 9) % 15 + 1)));

  // The same signage point twice is kept once; one lacking a part not at all.
  FullNodeStore fresh(test_constants(), clock);
  fresh.add_to_future_sp(synthetic_signage_point(1), uint8(3));
  fresh.add_to_future_sp(synthetic_signage_point(1), uint8(3));
  SignagePoint partial = synthetic_signage_point(2);
  partial.cc_proof.reset();
  fresh.add_to_future_sp(partial, uint8(3));
  EXPECT_EQ(fresh.future_cache_sizes().signage_points, 1u);

  NewInfusionPointVDF ip;
  for (std::size_t i = 0; i <= FullNodeStore::kMaxFutureInfusionPoints; ++i) {
    ip.reward_chain_ip_vdf.challenge = hash_of(i);
    fresh.add_to_future_ip(ip);
  }
  EXPECT_EQ(fresh.future_cache_sizes().infusion_points, FullNodeStore::kMaxFutureInfusionPoints);
  EXPECT_TRUE(fresh.get_future_ip(hash_of(0)).empty());
  EXPECT_EQ(fresh.get_future_ip(ip.reward_chain_ip_vdf.challenge).size(), 1u);

  // An hour later the cleaning (or the next addition) drops them.
  clock.advance(FullNodeStore::kFutureCacheMaxAgeSeconds - 30);
  store.clear_old_cache_entries();
  EXPECT_EQ(store.future_cache_sizes().signage_points, limit);
  clock.advance(60);
  store.clear_old_cache_entries();
  EXPECT_EQ(store.future_cache_sizes().signage_points, 0u);
  fresh.add_to_future_sp(synthetic_signage_point(9), uint8(3));
  EXPECT_EQ(fresh.future_cache_sizes().signage_points, 1u);
  fresh.add_to_future_ip(ip);
  EXPECT_EQ(fresh.future_cache_sizes().infusion_points, 1u);
}

TEST(FullNodeStore, CandidateAndUnfinishedBlocksAgeOutBelowAHeight) {
  FullNodeStore store(test_constants());
  const auto block_at = [](std::uint64_t iters) {
    auto b = std::make_shared<UnfinishedBlock>();
    b->reward_chain_block.total_iters = uint128(iters);
    return std::shared_ptr<const UnfinishedBlock>(std::move(b));
  };
  const bytes32 q5 = hash_of(5), q10 = hash_of(10);
  store.add_candidate_block(q5, uint32(5), block_at(5));
  store.add_candidate_block(q5, uint32(5), block_at(6), /*backup=*/true);
  store.add_candidate_block(q10, uint32(10), block_at(10));
  EXPECT_EQ(store.get_candidate_block(q5, true)->block->reward_chain_block.total_iters, uint128(6));
  store.clear_candidate_blocks_below(uint32(10));
  EXPECT_FALSE(store.get_candidate_block(q5).has_value());
  EXPECT_FALSE(store.get_candidate_block(q5, true).has_value());
  EXPECT_EQ(store.get_candidate_block(q10)->height, uint32(10));

  const auto low = block_at(1), high = block_at(2);
  PreValidationResult result;
  result.required_iters = uint64(7);
  store.add_unfinished_block(uint32(3), low, result);
  store.add_unfinished_block(uint32(4), high, PreValidationResult{});
  EXPECT_EQ(store.get_unfinished_block(low->partial_hash()), low);
  EXPECT_EQ(store.get_unfinished_block_result(low->partial_hash())->required_iters, uint64(7));
  EXPECT_EQ(store.get_unfinished_blocks().size(), 2u);
  store.clear_unfinished_blocks_below(uint32(4));
  EXPECT_EQ(store.get_unfinished_block(low->partial_hash()), nullptr);
  EXPECT_FALSE(store.get_unfinished_block_result(low->partial_hash()).has_value());
  store.remove_unfinished_block(high->partial_hash());
  EXPECT_TRUE(store.get_unfinished_blocks().empty());

  EXPECT_FALSE(store.seen_unfinished_block(q5));
  EXPECT_TRUE(store.seen_unfinished_block(q5));
  store.clear_seen_unfinished_blocks();
  EXPECT_FALSE(store.seen_unfinished_block(q5));
}

// The genesis state: one sub-slot without an end, the genesis challenge's
// signage point, and nothing to add before a block without one.
TEST(FullNodeStore, StartsAtTheGenesisSubSlot) {
  const ConsensusConstants& constants = test_constants();
  FullNodeStore store(constants);
  ASSERT_EQ(store.finished_sub_slots().size(), 1u);
  EXPECT_FALSE(store.finished_sub_slots()[0].eos.has_value());
  EXPECT_EQ(store.finished_sub_slots()[0].signage_points.size(), constants.NUM_SPS_SUB_SLOT.value());
  EXPECT_EQ(store.get_signage_point(constants.GENESIS_CHALLENGE), SignagePoint{});
  EXPECT_FALSE(store.get_sub_slot(constants.GENESIS_CHALLENGE).has_value());
  simulator::BlockRecords no_blocks;
  EXPECT_EQ(store.get_finished_sub_slots(no_blocks, std::nullopt, constants.GENESIS_CHALLENGE),
            std::vector<EndOfSubSlotBundle>{});
  EXPECT_FALSE(store.get_finished_sub_slots(no_blocks, std::nullopt, hash_of(1)).has_value());
}

}  // namespace
}  // namespace morv
