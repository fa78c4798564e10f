/*
 * Builds a chain of blocks for tests, with proofs of space from two small plots and computed VDF
 * proofs. A block is found by search: make_block goes through the sub-slots after the peak, their
 * signage points, the plots and their qualities until one proof is good enough, and gets each
 * sub-slot end it passes from next_end_of_slot. add then derives the block record, which the test
 * chain stores as its new peak, and the next search starts from there. make_block leaves the maker
 * unchanged, so several candidates can be made on one peak before one is added.
 */
#include "support/block_maker.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "morv/consensus/block_roots.hpp"
#include "morv/consensus/chain_walks.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/pos/disk_plotter.hpp"
#include "morv/pos/disk_prover.hpp"
#include "morv/vdf/vdf.hpp"
#include "support/temp_dir.hpp"

namespace morv::testing {
namespace {

// The plots, the minimum plot size in the constants, the quality calculation and the proof of
// space all use this value, so they have to change together.
constexpr int kPlotK = 18;
constexpr std::uint64_t kGenesisTimestamp = 1'700'000'000;
// Without a timestamp in the options, a block gets the genesis time plus this much per height:
// height 3 is 57 seconds after genesis.
constexpr std::uint64_t kSecondsPerBlock = 19;

// The seed is the tag repeated 32 times, so the same tag gives the same key in every run.
bls::PrivateKey key(std::uint8_t tag) { return bls::AugSchemeMPL::key_gen(Bytes(32, tag)); }

bytes32 tagged(std::uint8_t tag) { return bytes32(Bytes(32, tag)); }

// The element lives until the process ends, so callers may keep pointers to it, as make_block does
// for its VDF inputs.
const ClassgroupElement& default_element() {
  static const ClassgroupElement e = ClassgroupElement::get_default_element();
  return e;
}

// A VDF from `input` over `iters` iterations, claimed as `claimed_iters`
// (iterations from the start of its chain). A compact proof starts from the
// default element and covers the whole claim.
std::pair<VDFInfo, VDFProof> prove(const ConsensusConstants& c, const bytes32& challenge,
                                   const ClassgroupElement& input, std::uint64_t iters, std::uint64_t claimed_iters,
                                   bool compact = false) {
  const int bits = static_cast<int>(c.DISCRIMINANT_SIZE_BITS.value());
  const ByteSpan ch(challenge.data(), challenge.size());
  // The first 100 bytes of the result are the output element and the rest is the proof. For a peak
  // 300 iterations into a sub-slot of 1000, the run to the slot's end takes iters 700 and
  // claimed_iters 1000: the info says 1000 while the proof covers 700 from `input`.
  const Bytes out = vdf::prove(ch, ByteSpan(input.data.data(), ClassgroupElement::SIZE), bits, iters);
  VDFInfo info{challenge, uint64(claimed_iters), ClassgroupElement{bytes100(ByteSpan(out).first(100))}};
  if (!compact) return {info, VDFProof{uint8(0), Bytes(out.begin() + 100, out.end()), false}};
  const ClassgroupElement& d = default_element();
  // Only the proof of this second run is kept. It fits the output above because `input` is itself
  // the point reached from the default element after claimed_iters - iters iterations.
  const Bytes whole = vdf::prove(ch, ByteSpan(d.data.data(), ClassgroupElement::SIZE), bits, claimed_iters);
  return {info, VDFProof{uint8(0), Bytes(whole.begin() + 100, whole.end()), true}};
}

// Returns `from` itself when it is already the first of its sub-slot. Otherwise the chain must
// hold the ancestors back to that first block, since the lookup of an unknown hash throws.
const BlockRecord& first_in_sub_slot(const BlockchainInterface& chain, const BlockRecord& from) {
  const BlockRecord* curr = &from;
  while (!curr->first_in_sub_slot()) curr = &chain.block_record(curr->prev_hash);
  return *curr;
}

}  // namespace

namespace {

// The two plots, made once per process.
struct Plots {
  std::filesystem::path dir;
  std::vector<std::pair<bytes32, std::string>> files;  // plot id, path
  Plots(const bytes32& pool_plot_id, const bytes32& contract_plot_id) {
    dir = make_temp_dir("morv-block-maker");
    for (const bytes32& id : {pool_plot_id, contract_plot_id}) {
      // Naming each file by its plot id keeps the two plots apart in the shared directory.
      const std::string name = id.to_string() + ".plot";
      std::ostringstream log;
      const Bytes memo(32, 0x11);
      pos::DiskPlotter(log).create_plot_disk(dir.string(), dir.string(), dir.string(), name, kPlotK, memo,
                                             id.to_bytes(), 100, 0, 0, 2, false);
      files.emplace_back(id, (dir / name).string());
    }
  }
  ~Plots() {
    // The overload with an error code is used so that a failed removal can't throw out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace

const ConsensusConstants& block_test_constants() {
  // The small discriminant and the short sub-epochs keep proofs cheap and let tests reach an epoch
  // boundary within few blocks; an epoch here is two sub-epochs, 64 blocks against 32. The set is
  // built on the first call and shared afterwards.
  static const ConsensusConstants c = test_constants().replace(Json(JsonObject{
      {"MIN_PLOT_SIZE", Json(kPlotK)},
      {"DISCRIMINANT_SIZE_BITS", Json(16)},
      {"DIFFICULTY_CONSTANT_FACTOR", Json(std::uint64_t{1} << 25)},
      {"NUM_SPS_SUB_SLOT", Json(16)},
      {"NUMBER_ZERO_BITS_PLOT_FILTER", Json(1)},
      {"MAX_FUTURE_TIME", Json(864000)},
      {"MIN_BLOCKS_PER_CHALLENGE_BLOCK", Json(6)},
      {"DIFFICULTY_STARTING", Json(16)},
      {"SUB_EPOCH_BLOCKS", Json(32)},
      {"EPOCH_BLOCKS", Json(64)},
      {"MAX_SUB_SLOT_BLOCKS", Json(12)},
  }));
  return c;
}

BlockTransactions spend_transactions(std::size_t count, std::uint8_t tag) {
  // The program 1 returns its whole environment, so a coin locked with it outputs its solution,
  // and the conditions can be passed in directly as that solution.
  const Program puzzle = Program::integer(1);
  const bytes32 puzzle_hash(puzzle.get_tree_hash());
  const bytes32 target = tagged(0x7e);
  BlockTransactions out;
  std::vector<CoinSpend> spends;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes parent(32, tag);
    // The index fills the first eight bytes, low byte first, so each coin has its own parent and
    // thus its own name: index 258 gives 2, 1, 0 and so on. The other 24 bytes hold the tag, which
    // keeps the coins of calls with different tags apart.
    for (int b = 0; b < 8; ++b) parent[b] = static_cast<std::uint8_t>(i >> (8 * b));
    const Coin coin{bytes32(parent), puzzle_hash, uint64(1'000'000 + i)};
    // Each spend pays out one less than it takes in, so `count` spends leave a total fee of
    // `count`.
    const std::uint64_t amount = coin.amount.value() - 1;
    const Program create_coin[] = {Program::integer(51), Program::atom(target), Program::integer(amount)};
    const Program conditions[] = {Program::list(create_coin)};
    spends.push_back(CoinSpend{coin, SerializedProgram::from_program(puzzle),
                               SerializedProgram::from_program(Program::list(conditions))});
    out.removals.push_back(coin);
    // The new coin's parent is the name of the spent coin, and the entries of removals and
    // additions match index by index.
    out.additions.push_back(Coin{coin.name(), target, uint64(amount)});
  }
  out.generator = simple_solution_generator(spends);
  return out;
}

// ---- TestBlockchain ----

std::optional<BlockRecord> TestBlockchain::get_peak() const {
  if (main_chain_.empty()) return std::nullopt;
  return records_.at(main_chain_.back());
}

std::optional<uint32> TestBlockchain::get_peak_height() const {
  if (main_chain_.empty()) return std::nullopt;
  // The position in main_chain_ is the height, so the peak of a chain with three blocks has height
  // 2. An empty chain has no peak, which is handled above before the subtraction could wrap.
  return uint32(static_cast<std::uint32_t>(main_chain_.size() - 1));
}

const BlockRecord& TestBlockchain::block_record(const bytes32& header_hash) const {
  const auto it = records_.find(header_hash);
  if (it == records_.end()) throw std::out_of_range("no record " + header_hash.to_string());
  return it->second;
}

const BlockRecord& TestBlockchain::height_to_block_record(uint32 height) const {
  // A height above the peak throws out_of_range here, while height_to_hash returns nullopt for it.
  return block_record(main_chain_.at(height.value()));
}

std::vector<uint32> TestBlockchain::get_ses_heights() const {
  std::vector<uint32> out;
  // The walk goes up from height 0, so the heights come out in ascending order.
  for (const bytes32& h : main_chain_) {
    const BlockRecord& r = records_.at(h);
    if (r.sub_epoch_summary_included) out.push_back(r.height);
  }
  return out;
}

const SubEpochSummary& TestBlockchain::get_ses(uint32 height) const {
  const BlockRecord& r = height_to_block_record(height);
  if (!r.sub_epoch_summary_included) throw std::out_of_range("no summary at that height");
  return *r.sub_epoch_summary_included;
}

std::optional<bytes32> TestBlockchain::height_to_hash(uint32 height) const {
  if (height.value() >= main_chain_.size()) return std::nullopt;
  return main_chain_[height.value()];
}

void TestBlockchain::add_block_record(const BlockRecord& record) {
  // This keeps position and height equal, which the lookups by height rely on. The first record
  // must have height 0, and a block at an existing height is refused, so there are no
  // reorganisations.
  if (record.height.value() != main_chain_.size()) throw std::logic_error("the test chain only grows by one");
  records_.insert_or_assign(record.header_hash, record);
  main_chain_.push_back(record.header_hash);
}

// ---- BlockMaker ----

namespace {

const std::vector<std::pair<bytes32, std::shared_ptr<pos::DiskProver>>>& plot_provers(const bytes32& pool_id,
                                                                                        const bytes32& contract_id) {
  // Statics are set up on the first call, so the ids passed then hold for the whole process; the
  // constructor's fixed keys and contract hash make them the same for each maker. The plots must
  // be declared before the provers: destruction runs in reverse, so the provers are gone before
  // their files are deleted.
  static const Plots plots(pool_id, contract_id);
  static const auto provers = [] {
    std::vector<std::pair<bytes32, std::shared_ptr<pos::DiskProver>>> out;
    for (const auto& [id, path] : plots.files) out.emplace_back(id, std::make_shared<pos::DiskProver>(path));
    return out;
  }();
  return provers;
}

}  // namespace

BlockMaker::BlockMaker(const ConsensusConstants& constants)
    : constants_(constants), farmer_sk_(key(1)), local_sk_(key(2)), pool_sk_(key(3)) {
  // The plot key combines the local and the farmer key, so a signature under it needs a share from
  // both; plot_signer produces the two.
  plot_pk_ = generate_plot_public_key(local_sk_.get_g1(), farmer_sk_.get_g1());
  farmer_ph_ = tagged(0xfa);
  pool_ph_ = tagged(0x90);
  contract_ph_ = tagged(0xcc);
}

const BlockRecord& BlockMaker::record(std::size_t height) const {
  return chain_.height_to_block_record(uint32(static_cast<std::uint32_t>(height)));
}

PlotSignatureFn BlockMaker::plot_signer() const {
  // The keys are copied into the closure, so the returned function can outlive this maker.
  const bls::PrivateKey farmer = farmer_sk_;
  const bls::PrivateKey local = local_sk_;
  const bls::G1Element plot_pk = plot_pk_;
  return [farmer, local, plot_pk](const bytes32& message, const bls::G1Element& pk) {
    // A request for another key gets a default element instead of an exception.
    if (pk != plot_pk) return bls::G2Element();
    const ByteSpan m(message.data(), message.size());
    // Both shares are made over the message with the combined plot key as prefix, not each
    // signer's own key; otherwise the aggregate would not verify under plot_pk.
    const bls::G2Element parts[] = {bls::AugSchemeMPL::sign(local, m, plot_pk),
                                    bls::AugSchemeMPL::sign(farmer, m, plot_pk)};
    return bls::AugSchemeMPL::aggregate(parts);
  };
}

PoolSignatureFn BlockMaker::pool_signer() const {
  const bls::PrivateKey pool = pool_sk_;
  return [pool](const PoolTarget& target, const std::optional<bls::G1Element>& pk) -> std::optional<bls::G2Element> {
    // A contract plot has no pool key, so it gets no pool signature.
    if (!pk || *pk != pool.get_g1()) return std::nullopt;
    return bls::AugSchemeMPL::sign(pool, target.to_bytes());
  };
}

// Throws out_of_range for a block that did not go through add.
const MadeBlock& BlockMaker::made_for(const bytes32& header_hash) const { return blocks_.at(index_.at(header_hash)); }

EndOfSubSlotBundle BlockMaker::next_end_of_slot(const std::vector<EndOfSubSlotBundle>& before, bool compact) const {
  const ConsensusConstants& c = constants_;
  const std::uint8_t m = c.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
  const std::optional<BlockRecord> peak = chain_.get_peak();
  const std::size_t n = before.size();
  // Before genesis each sub-slot runs for the full starting length from the default element, and
  // its challenges are the hashes of the slot before, or the genesis challenge for the first.
  // There is no infused chain yet, and the deficit stays at its maximum m.
  if (!peak) {
    const std::uint64_t ssi = c.SUB_SLOT_ITERS_STARTING.value();
    const bytes32 cc_ch = n == 0 ? c.GENESIS_CHALLENGE : before.back().challenge_chain.get_hash();
    const bytes32 rc_ch = n == 0 ? c.GENESIS_CHALLENGE : before.back().reward_chain.get_hash();
    auto [cc_vdf, cc_proof] = prove(c, cc_ch, default_element(), ssi, ssi, compact);
    auto [rc_vdf, rc_proof] = prove(c, rc_ch, default_element(), ssi, ssi);
    ChallengeChainSubSlot cc{cc_vdf, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    RewardChainSubSlot rc{rc_vdf, cc.get_hash(), std::nullopt, uint8(m)};
    return {cc, std::nullopt, rc, SubSlotProofs{cc_proof, std::nullopt, rc_proof}};
  }

  const BlockRecord& p = *peak;
  const std::uint64_t p_ssi = p.sub_slot_iters.value();
  const std::uint64_t p_ip = p.ip_iters(c).value();
  // A deficit of 0 is reset to m when a sub-slot ends, and other values carry over: with m = 6, 0
  // becomes 6 and 2 stays 2.
  const uint8 deficit = p.deficit == 0 ? uint8(m) : p.deficit;
  std::pair<VDFInfo, VDFProof> cc, rc;
  std::optional<std::pair<VDFInfo, VDFProof>> icc;
  std::optional<SubEpochSummary> ses;
  if (n == 0) {
    // The end of the peak's sub-slot: the chains continue from the peak.
    const bytes32& cc_ch = first_in_sub_slot(chain_, p).finished_challenge_slot_hashes->back();
    // The two chains continue differently. With the peak at 300 of 1000, the challenge chain goes
    // on from the peak's output for 700 and claims 1000. The reward chain got a new challenge when
    // the peak was infused, so it starts from the default element and claims just those 700.
    cc = prove(c, cc_ch, p.challenge_vdf_output, p_ssi - p_ip, p_ssi, compact);
    rc = prove(c, p.reward_infusion_new_challenge, default_element(), p_ssi - p_ip, p_ssi - p_ip);
    // The infused challenge chain starts at a challenge block or carries on from the sub-slot
    // before, so its challenge is found by walking back to whichever of the two comes first.
    if (p.deficit < m) {
      const BlockRecord* curr = &p;
      while (!curr->is_challenge_block(c) && !curr->first_in_sub_slot()) curr = &chain_.block_record(curr->prev_hash);
      bytes32 icc_ch;
      std::uint64_t committed = p_ssi;
      if (curr->is_challenge_block(c)) {
        icc_ch = curr->challenge_block_info_hash;
        // The chain began at the challenge block, so it commits to the iterations from there: with
        // that block at 200 and the peak at 300 of 1000, 700 are run and 800 are claimed.
        committed = p_ssi - curr->ip_iters(c).value();
      } else {
        icc_ch = curr->finished_infused_challenge_slot_hashes->back();
      }
      // If the peak is the challenge block, the chain starts at the peak and there is no earlier
      // output to go on from.
      const ClassgroupElement& input = p.is_challenge_block(c) ? default_element() : *p.infused_challenge_vdf_output;
      icc = prove(c, icc_ch, input, p_ssi - p_ip, committed);
      // A compact proof has to start where the chain starts, so it is made over all committed
      // iterations; the info from the first run stays.
      if (compact) icc->second = prove(c, icc_ch, default_element(), committed, committed, true).second;
    }
    // A summary can only go into the first sub-slot end after the peak, so later ends leave it
    // empty. made_for needs the peak to have been stored by add.
    ses = next_sub_epoch_summary(c, chain_, p.required_iters, made_for(p.header_hash).block);
  } else {
    // An empty sub-slot after the peak's own runs in full from the default element, with the
    // length that applies to a new sub-slot.
    const std::uint64_t new_ssi = get_next_sub_slot_iters_and_difficulty(c, true, &p, chain_).first.value();
    const EndOfSubSlotBundle& last = before.back();
    cc = prove(c, last.challenge_chain.get_hash(), default_element(), new_ssi, new_ssi, compact);
    rc = prove(c, last.reward_chain.get_hash(), default_element(), new_ssi, new_ssi);
    if (last.reward_chain.deficit < m) {
      // The dereference holds because a deficit below m comes from a peak with a deficit from 1 to
      // m - 1, and for such a peak each earlier end also got an infused chain.
      icc = prove(c, last.infused_challenge_chain->get_hash(), default_element(), p_ssi, p_ssi, compact);
    }
  }
  std::optional<InfusedChallengeChainSubSlot> icc_part;
  std::optional<bytes32> icc_hash;
  std::optional<VDFProof> icc_proof;
  if (icc) {
    icc_part = InfusedChallengeChainSubSlot{icc->first};
    icc_hash = icc_part->get_hash();
    icc_proof = icc->second;
  }
  // The challenge chain takes the infused hash only at an end where the deficit is back at m; the
  // reward chain below takes it whenever there is one.
  ChallengeChainSubSlot cc_part{cc.first, deficit == m ? icc_hash : std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt};
  if (ses) {
    cc_part.subepoch_summary_hash = ses->get_hash();
    cc_part.new_difficulty = ses->new_difficulty;
    cc_part.new_sub_slot_iters = ses->new_sub_slot_iters;
  }
  // The reward chain commits to the hash of the challenge chain part, so the summary fields must
  // be filled in before this.
  RewardChainSubSlot rc_part{rc.first, cc_part.get_hash(), icc_hash, deficit};
  return {cc_part, icc_part, rc_part, SubSlotProofs{cc.second, icc_proof, rc.second}};
}

MadeBlock BlockMaker::make_block(const BlockOptions& o) const {
  const ConsensusConstants& c = constants_;
  const std::uint8_t m = c.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
  const std::optional<BlockRecord> peak = chain_.get_peak();
  const BlockRecord* p = peak ? &*peak : nullptr;
  const bool genesis = p == nullptr;
  const std::uint32_t num_sps = c.NUM_SPS_SUB_SLOT.value();

  // `same` applies to a block in the peak's sub-slot and `fresh` to one in a later sub-slot, where
  // an epoch change may have altered both numbers.
  std::pair<uint64, uint64> same{c.SUB_SLOT_ITERS_STARTING, c.DIFFICULTY_STARTING};
  std::pair<uint64, uint64> fresh = same;
  bool epoch_boundary = false;
  std::uint64_t blocks_in_sub_slot = 0;
  if (!genesis) {
    same = get_next_sub_slot_iters_and_difficulty(c, false, p, chain_);
    fresh = get_next_sub_slot_iters_and_difficulty(c, true, p, chain_);
    epoch_boundary = can_finish_sub_and_full_epoch(c, chain_, p->height, p->prev_hash, p->deficit,
                                                   p->sub_epoch_summary_included.has_value())
                         .second;
    // Starts at 2 for the new block and the first block of the sub-slot, which the loop stops at
    // without counting. If the peak is third, the loop adds 2 and the new block would be number 4.
    blocks_in_sub_slot = 2;
    for (const BlockRecord* curr = p; !curr->first_in_sub_slot(); curr = &chain_.block_record(curr->prev_hash)) {
      ++blocks_in_sub_slot;
    }
  }
  const auto provers = plot_provers(calculate_plot_id_pk(pool_sk_.get_g1(), plot_pk_),
                                    calculate_plot_id_ph(contract_ph_, plot_pk_));

  // The peak's own sub-slot ends before the empty ones.
  std::size_t first_k = genesis || o.skip_slots == 0 ? o.skip_slots : o.skip_slots + 1;
  // With a peak, skip_slots 2 has given 3 here: the end of the peak's sub-slot and two empty ones.
  // Asking for a new sub-slot only matters when the count is still 0.
  if (o.new_sub_slot) first_k = std::max<std::size_t>(first_k, 1);
  std::vector<EndOfSubSlotBundle> slots;
  for (std::size_t k = 0; k < first_k + o.slots_searched; ++k) {
    // Runs for skipped values of k too, because each slot end builds on the ones before it.
    // `slots` therefore holds exactly k ends when a candidate is tried.
    if (k > 0) slots.push_back(next_end_of_slot(slots, o.compact_proofs));
    if (k < first_k) continue;
    if (k == 0 && !genesis && blocks_in_sub_slot > c.MAX_SUB_SLOT_BLOCKS.value()) continue;
    const uint64 ssi = k == 0 ? same.first : fresh.first;
    const uint64 difficulty = k == 0 ? same.second : fresh.second;
    // Start of the sub-slot the block is infused in.
    uint128 slot_start;
    if (genesis) {
      slot_start = checked_mul<uint128>(c.SUB_SLOT_ITERS_STARTING, k);
    } else if (k == 0) {
      slot_start = p->ip_sub_slot_total_iters(c);
    } else {
      // Slot 1 starts where the peak's sub-slot ends, and each later one adds a new length: k = 3
      // is the peak's slot start plus its length plus 2 * ssi.
      slot_start = checked_add<uint128>(checked_add<uint128>(p->ip_sub_slot_total_iters(c), p->sub_slot_iters),
                                        checked_mul<uint128>(ssi, k - 1));
    }
    const std::uint64_t interval = calculate_sp_interval_iters(c, ssi).value();

    for (std::uint32_t i = 0; i < num_sps; ++i) {
      const uint8 index(static_cast<std::uint8_t>(i));
      if (o.sp_index && *o.sp_index != i) continue;
      const bool overflow = is_overflow_block(c, index);
      if ((o.force_overflow && !overflow) || (o.avoid_overflow && overflow)) continue;
      if (overflow && slot_start < ssi) continue;  // no sub-slot before
      // Such a block has its signage point before the epoch boundary and its infusion after it, so
      // it is tried only on request.
      if (overflow && k == 1 && epoch_boundary && !o.overflow_in_new_epoch) continue;
      // An overflow block is infused one sub-slot after its signage point, so the signage point is
      // counted from the slot before.
      const uint128 sp_slot_start = overflow ? checked_sub<uint128>(slot_start, ssi) : slot_start;
      const uint64 sp_iters = calculate_sp_iters(c, ssi, index);
      const uint128 sp_total_iters = checked_add<uint128>(sp_slot_start, sp_iters);

      const bytes32 prev_hash = genesis ? c.GENESIS_CHALLENGE : p->header_hash;
      bytes32 challenge;
      std::optional<SignagePointVdfInfo> sp_info;
      try {
        challenge = get_block_challenge_of(c, slots, prev_hash, chain_, genesis, overflow, false);
        // Signage point 0 is the start of the sub-slot and has no VDF; the challenge itself then
        // stands in for its output hash.
        if (i > 0) sp_info = get_signage_point_vdf_info(c, slots, overflow, p, chain_, sp_total_iters, sp_iters);
      } catch (const SubSlotBeforeGenesis&) {
        continue;
      }
      SignagePoint sp;
      bytes32 cc_sp_hash = challenge;
      if (sp_info) {
        // This proof is needed before the plots are tried, because its output hash goes into the
        // plot filter and the proof of space challenge.
        auto [cc_vdf, cc_proof] = prove(c, sp_info->cc_vdf_challenge, sp_info->cc_vdf_input,
                                        sp_info->cc_vdf_iters.value(), sp_iters.value(), o.compact_proofs);
        cc_sp_hash = cc_vdf.output.get_hash();
        sp.cc_vdf = cc_vdf;
        sp.cc_proof = cc_proof;
      }

      for (const auto& [plot_id, prover] : provers) {
        const bool contract = plot_id == calculate_plot_id_ph(contract_ph_, plot_pk_);
        if (o.use_contract_plot != contract) continue;
        if (!passes_plot_filter(c, plot_id, challenge, cc_sp_hash)) continue;
        const bytes32 pos_challenge = calculate_pos_challenge(plot_id, challenge, cc_sp_hash);
        const auto qualities = prover->get_qualities_for_challenge(pos_challenge.array());
        for (std::uint32_t q = 0; q < qualities.size(); ++q) {
          const uint64 required_iters = calculate_iterations_quality(
              c.DIFFICULTY_CONSTANT_FACTOR, bytes32(qualities[q]), uint8(kPlotK), difficulty, cc_sp_hash);
          // A quality wins only if it needs fewer iterations than one signage point interval;
          // otherwise the next quality is tried.
          if (required_iters.value() >= interval) continue;
          const uint64 ip_iters = calculate_ip_iters(c, ssi, index, required_iters);
          const uint128 total_iters = checked_add<uint128>(slot_start, ip_iters);
          // In the peak's own sub-slot the search starts again at signage point 0, so it can meet
          // infusion points at or before the peak.
          if (!genesis && total_iters <= p->total_iters) continue;

          // Found: make the block.
          if (sp_info) {
            // The reward chain proof has no part in choosing a winner, so it is computed only once
            // one is found.
            auto [rc_vdf, rc_proof] = prove(c, sp_info->rc_vdf_challenge, sp_info->rc_vdf_input,
                                            sp_info->rc_vdf_iters.value(), sp_info->rc_vdf_iters.value());
            sp.rc_vdf = rc_vdf;
            sp.rc_proof = rc_proof;
          }
          // Exactly one of the pool key and the contract hash is set, matching how the plot's id
          // was calculated.
          ProofOfSpace pos{pos_challenge,
                           contract ? std::nullopt : std::optional(pool_sk_.get_g1()),
                           contract ? std::optional(contract_ph_) : std::nullopt,
                           plot_pk_,
                           uint8(kPlotK),
                           Bytes()};
          // The index must be the one of the winning quality, as it selects the proof for the same
          // challenge.
          const auto proof = prover->get_full_proof(pos_challenge.array(), q);
          pos.proof.assign(proof.begin(), proof.end());

          const std::uint32_t height = genesis ? 0 : p->height.value() + 1;
          UnfinishedBlockInputs in{
              .sub_slot_start_total_iters = sp_slot_start,
              .sub_slot_iters = ssi,
              .signage_point_index = index,
              .sp_iters = sp_iters,
              .ip_iters = ip_iters,
              .proof_of_space = pos,
              .slot_cc_challenge = challenge,
              .farmer_reward_puzzle_hash = genesis ? c.GENESIS_PRE_FARM_FARMER_PUZZLE_HASH : farmer_ph_,
              .pool_target = PoolTarget{genesis ? c.GENESIS_PRE_FARM_POOL_PUZZLE_HASH
                                                : contract ? contract_ph_ : pool_ph_,
                                        uint32(0)},
              .signage_point = sp,
              .timestamp = uint64(o.timestamp.value_or(kGenesisTimestamp + kSecondsPerBlock * height)),
              .seed = o.seed,
              .transactions = o.transactions,
              .prev_block = p,
              .finished_sub_slots = slots,
          };
          UnfinishedBlock unfinished = create_unfinished_block(c, chain_, in, plot_signer(), pool_signer());

          // The infusion point.
          const bool new_slot = k > 0;
          std::uint64_t ip_vdf_iters = ip_iters.value();
          const ClassgroupElement* cc_input = &default_element();
          bytes32 rc_challenge = new_slot ? slots.back().reward_chain.get_hash() : c.GENESIS_CHALLENGE;
          bytes32 cc_challenge = new_slot ? slots.back().challenge_chain.get_hash() : c.GENESIS_CHALLENGE;
          if (!new_slot && !genesis) {
            // In the peak's sub-slot the chains run on from the peak: with the peak at 300 and the
            // infusion at 500, the VDFs run 200 iterations, while the challenge chain still claims
            // 500 from the start of the slot.
            ip_vdf_iters = static_cast<std::uint64_t>(total_iters.value() - p->total_iters.value());
            cc_input = &p->challenge_vdf_output;
            rc_challenge = p->reward_infusion_new_challenge;
            cc_challenge = first_in_sub_slot(chain_, *p).finished_challenge_slot_hashes->back();
          }
          auto [cc_ip_vdf, cc_ip_proof] =
              prove(c, cc_challenge, *cc_input, ip_vdf_iters, ip_iters.value(), o.compact_proofs);
          auto [rc_ip_vdf, rc_ip_proof] = prove(c, rc_challenge, default_element(), ip_vdf_iters, ip_vdf_iters);
          InfusionPointVdfs ip{cc_ip_vdf, cc_ip_proof, rc_ip_vdf, rc_ip_proof, std::nullopt, std::nullopt};
          // A challenge block has deficit m - 1 and starts the infused chain itself, so only
          // blocks with a lower deficit carry a proof for it.
          if (!genesis && calculate_deficit(c, uint32(height), p, overflow, k) < m - 1) {
            bytes32 icc_challenge;
            const ClassgroupElement* icc_input = &default_element();
            if (new_slot) {
              icc_challenge = slots.back().infused_challenge_chain->get_hash();
            } else {
              if (!p->is_challenge_block(c)) icc_input = &*p->infused_challenge_vdf_output;
              const BlockRecord* curr = p;
              // Looks for where the infused chain began: the nearest challenge block, or the block
              // whose finished sub-slots passed the chain on.
              while (!curr->finished_infused_challenge_slot_hashes && !curr->is_challenge_block(c)) {
                curr = &chain_.block_record(curr->prev_hash);
              }
              icc_challenge = curr->is_challenge_block(c) ? curr->challenge_block_info_hash
                                                          : curr->finished_infused_challenge_slot_hashes->back();
            }
            auto [icc_vdf, icc_proof] = prove(c, icc_challenge, *icc_input, ip_vdf_iters, ip_vdf_iters);
            ip.icc_vdf = icc_vdf;
            ip.icc_proof = icc_proof;
          }
          FullBlock block = unfinished_block_to_full_block(unfinished, ip, slots, p, chain_, sp_total_iters, difficulty);

          // The pointer refers to the local copy of the peak and would dangle after the return.
          // inputs_of sets it again from the stored chain.
          in.prev_block = nullptr;
          MadeBlock made{std::move(in), std::move(unfinished), std::move(block), required_iters, sp_total_iters, ssi,
                         difficulty, {}, {}};
          // Only a transaction block with a generator contains the spends; for others the lists
          // stay empty so that the header's filter doesn't cover coins the block lacks.
          if (made.block.is_transaction_block() && made.block.transactions_generator) {
            made.tx_additions = o.transactions.additions;
            for (const Coin& coin : o.transactions.removals) made.removal_ids.push_back(coin.name());
          }
          return made;
        }
      }
    }
  }
  throw std::runtime_error("no block found in the sub-slots searched");
}

void BlockMaker::add(MadeBlock made) {
  // The record is computed while the chain still ends at the parent. A block of the wrong height
  // throws in the next step, before index_ and blocks_ change.
  const BlockRecord record = block_to_block_record(constants_, chain_, made.required_iters, &made.block, nullptr);
  chain_.add_block_record(record);
  // The size is read before the push, so it is the position the block is about to take.
  index_.emplace(record.header_hash, blocks_.size());
  blocks_.push_back(std::move(made));
}

const MadeBlock& BlockMaker::add_block(const BlockOptions& options) {
  add(make_block(options));
  return blocks_.back();
}

UnfinishedBlockInputs BlockMaker::inputs_of(const MadeBlock& made) const {
  UnfinishedBlockInputs in = made.inputs;
  // The pointer leads into this maker's chain, so the result must not outlive the maker. Genesis
  // has no previous block and keeps null.
  if (made.block.height() > 0) in.prev_block = &chain_.block_record(made.block.prev_header_hash());
  return in;
}

HeaderBlock BlockMaker::header_block(const MadeBlock& made) {
  return get_block_header(made.block, made.tx_additions, made.removal_ids);
}

UnfinishedHeaderBlock BlockMaker::unfinished_header_block(const MadeBlock& made) {
  const UnfinishedBlock& u = made.unfinished;
  Bytes filter;
  if (u.is_transaction_block()) {
    std::vector<Coin> additions = made.tx_additions;
    if (u.transactions_info) {
      const auto& rewards = u.transactions_info->reward_claims_incorporated;
      // tx_additions holds just the coins created by spends, so the reward coins have to be added
      // for the filter to cover them. A block that is not a transaction block keeps an empty
      // filter.
      additions.insert(additions.end(), rewards.begin(), rewards.end());
    }
    filter = compute_transactions_filter(additions, made.removal_ids);
  }
  return UnfinishedHeaderBlock{u.finished_sub_slots, u.reward_chain_block, u.challenge_chain_sp_proof,
                               u.reward_chain_sp_proof, u.foliage, u.foliage_transaction_block, std::move(filter)};
}

}  // namespace morv::testing
