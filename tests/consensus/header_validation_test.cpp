/*
 * Runs header validation over real blocks from BlockMaker: first unchanged, where finished and
 * unfinished forms must both pass, then with one rule broken at a time. Most tests share one
 * chain, built on first use, that contains the rare block shapes they need; two short chains cover
 * genesis and the block after it. In the mutation table a predicate picks a block, a function
 * breaks its header, and the resulting error code is compared. Since validation reports a single
 * error, a mutation repairs the hashes and signatures checked before the rule it aims at.
 */
#include "morv/consensus/header_validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "morv/consensus/block_roots.hpp"
#include "morv/consensus/chain_walks.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "support/block_maker.hpp"
#include "support/log_capture.hpp"

namespace morv {
namespace {

using testing::BlockMaker;
using testing::BlockOptions;
using testing::MadeBlock;

// After every block the tests make.
const async::ManualClock& late_clock() {
  static const async::ManualClock clock(2'000'000'000.0);
  return clock;
}

// (sub-slot iterations, difficulty) that the chain expects of a block.
std::pair<uint64, uint64> expected_of(const ConsensusConstants& c, const BlockchainInterface& chain,
                                      const HeaderBlock& block) {
  const bytes32& prev = block.prev_header_hash();
  // The parent is looked up with contains_block because genesis has none and some mutations name
  // an unknown one. A null parent lets the validator run and report the error itself.
  const BlockRecord* prev_b = chain.contains_block(prev) ? &chain.block_record(prev) : nullptr;
  // Whether a new sub-slot started is read from the block as given, so a changed list of sub-slots
  // also changes the values passed on.
  return get_next_sub_slot_iters_and_difficulty(c, !block.finished_sub_slots.empty(), prev_b, chain);
}

HeaderValidationResult validate(const ConsensusConstants& c, const BlockchainInterface& chain,
                                 const HeaderBlock& block, const async::Clock& clock = late_clock(),
                                 bool check_filter = true) {
  const auto [ssi, difficulty] = expected_of(c, chain, block);
  return validate_finished_header_block(c, chain, block, check_filter, difficulty, ssi, clock);
}

HeaderValidationResult validate_unfinished(const BlockMaker& maker, const MadeBlock& made,
                                           const UnfinishedHeaderBlock& block, bool skip_flag) {
  // Takes difficulty and sub-slot iterations as recorded when the block was made, not from
  // expected_of. One test removes the finished sub-slots, and values derived from the shortened
  // block could miss a retarget at its start.
  return validate_unfinished_header_block(maker.constants(), maker.chain(), block, true, made.difficulty,
                                          made.sub_slot_iters, late_clock(), skip_flag);
}

std::string describe(const HeaderValidationResult& r) { return r.error ? r.error->what() : "valid"; }

bool can_finish_epoch_after(const BlockMaker& maker) {
  // Needs a chain with a peak. The question is about the block after the peak, and the second flag
  // of the pair stands for the full epoch.
  const BlockRecord peak = *maker.chain().get_peak();
  return can_finish_sub_and_full_epoch(maker.constants(), maker.chain(), peak.height, peak.prev_hash, peak.deficit,
                                       peak.sub_epoch_summary_included.has_value())
      .second;
}

// One chain for all tests of this file, built once: genesis after two empty
// sub-slots, then blocks until past the first epoch, with a few made on
// purpose along the way (two sub-slots carrying a summary, compact proofs
// across two sub-slots with an infused-challenge chain, a pool-contract
// plot, a generator).
struct SharedChain {
  BlockMaker maker;
  std::optional<BlockMaker> before_epoch;  // its peak's next sub-slot starts an epoch

  SharedChain() {
    const ConsensusConstants& c = maker.constants();
    const std::uint8_t m = c.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
    maker.add_block({.skip_slots = 2});
    bool two_slot_summary = false, compact = false, contract = false;
    bool transactions = false, after_challenge_period = false;
    // Three goals keep the loop going: the state before an epoch, a hundred blocks and a block
    // with a generator. The other special shapes are requested along the way and tested for later,
    // when the mutation table fails on a predicate without a match.
    while (!before_epoch || maker.blocks().size() < 100 || !transactions) {
      // Stops a chain that does not reach its goals, which would otherwise make the static
      // initialisation run on without end.
      if (maker.blocks().size() > 300) throw std::runtime_error("the shared chain did not take shape");
      const BlockRecord peak = *maker.chain().get_peak();
      const bool summary_next =
          next_sub_epoch_summary(c, maker.chain(), peak.required_iters, maker.blocks().back().block).has_value();
      const bool epoch_next = can_finish_epoch_after(maker);
      // Copied before the next block is added, so the copy's peak is still the last block of the
      // old epoch and a test can build its own successor.
      if (epoch_next && !before_epoch) before_epoch = maker;
      BlockOptions o;
      // The branches exclude one another, so a block gets at most one special shape and a failure
      // can be traced to it. Epoch boundaries are left out here because this block is to carry a
      // summary with no new difficulty.
      if (summary_next && !epoch_next && !two_slot_summary) {
        o.skip_slots = 1;
        two_slot_summary = true;
      } else if (!compact && peak.deficit > 0 && peak.deficit.value() + 1 < m && !summary_next) {
        o.skip_slots = 1;
        o.compact_proofs = true;
        compact = true;
      } else if (!after_challenge_period && peak.deficit == 0 && !summary_next && !epoch_next) {
        // The infused-challenge chain joins the challenge chain in the first
        // sub-slot; the second has none.
        o.skip_slots = 1;
        // This block is what the predicate for a second sub-slot without an infused-challenge part
        // looks for.
        after_challenge_period = true;
      } else if (!contract && peak.height > 8) {
        o.use_contract_plot = true;
        contract = true;
      } else if (!transactions && peak.height > 12) {
        // Asked for again on later blocks until one takes them. A block that is no transaction
        // block cannot carry a generator, so the flag is set from the finished block and not from
        // the request.
        o.transactions = testing::spend_transactions(3);
      }
      const MadeBlock& made = maker.add_block(o);
      if (made.block.transactions_generator) transactions = true;
    }
  }
};

const SharedChain& shared() {
  // Built on first use and kept for the whole run, so a test must copy the maker before adding to
  // it.
  static const SharedChain chain;
  return chain;
}

// Short chains whose genesis block has no finished sub-slot, or exactly one.
const BlockMaker& genesis_without_sub_slot() {
  static const BlockMaker maker = [] {
    BlockMaker m;
    m.add_block();
    // Height 1 must not be an overflow block, because no sub-slot lies before the chain for its
    // signage point. A mutation later turns it into one.
    m.add_block({.avoid_overflow = true});
    return m;
  }();
  return maker;
}
const BlockMaker& genesis_with_one_sub_slot() {
  static const BlockMaker maker = [] {
    BlockMaker m;
    m.add_block({.skip_slots = 1});
    return m;
  }();
  return maker;
}

TEST(HeaderValidation, EveryMadeBlockIsValidFinishedAndUnfinished) {
  const BlockMaker& maker = shared().maker;
  // Guards against a loop over too few blocks, which would pass without proving much.
  ASSERT_GT(maker.blocks().size(), 99u);
  for (const MadeBlock& made : maker.blocks()) {
    const HeaderBlock header = BlockMaker::header_block(made);
    SCOPED_TRACE(fmt::format("height {}", header.height()));
    const auto finished = validate(maker.constants(), maker.chain(), header);
    ASSERT_FALSE(finished.error) << describe(finished);
    // The iterations come out of checking the proof of space, so equality with the maker's figure
    // shows that both sides computed the same quality and difficulty.
    EXPECT_EQ(*finished.required_iters, made.required_iters);
    const auto unfinished = validate_unfinished(maker, made, BlockMaker::unfinished_header_block(made), false);
    ASSERT_FALSE(unfinished.error) << describe(unfinished);
    EXPECT_EQ(*unfinished.required_iters, made.required_iters);
  }
}

// ---- Mutation table: a valid block with one rule broken gives that rule's code ----

struct Context {
  const BlockMaker& maker;
  const MadeBlock& made;
  // Signs the foliage again after its signed data changed, as a farmer
  // breaking that rule on purpose would.
  void resign(HeaderBlock& b) const {
    // Signs the hashes as they stand in the block. A mutation that changes the foliage transaction
    // block must store its new hash first, or the signature covers the old one.
    const auto sign = maker.plot_signer();
    const bls::G1Element& pk = b.reward_chain_block.proof_of_space.plot_public_key;
    b.foliage.foliage_block_data_signature = sign(b.foliage.foliage_block_data.get_hash(), pk);
    // A block that is no transaction block has nothing to sign here, and adding a signature would
    // break another rule than the one intended.
    if (b.foliage.foliage_transaction_block_hash) {
      b.foliage.foliage_transaction_block_signature = sign(*b.foliage.foliage_transaction_block_hash, pk);
    }
  }
};

using Pick = std::function<bool(const MadeBlock&, const BlockMaker&)>;
using Mutate = std::function<void(HeaderBlock&, const Context&)>;

// Names the chain a case takes its block from, as some rules show just on a genesis block with
// none or one finished sub-slot.
enum class Source { kSharedChain, kGenesisWithoutSubSlot, kGenesisWithOneSubSlot };

// One row of the mutation table. The pick function selects the first fitting block, mutate breaks
// a copy of its header, and expected is the code that must result.
struct Case {
  const char* name;
  Pick pick;
  Mutate mutate;
  Err expected;
  std::string message = "";  // checked when not empty
  Source source = Source::kSharedChain;
};

const BlockRecord& record_of(const BlockMaker& maker, const MadeBlock& made) {
  return maker.chain().block_record(made.block.header_hash());
}
bool is_genesis(const MadeBlock& b, const BlockMaker&) { return b.block.height() == 0; }
bool any_block(const MadeBlock& b, const BlockMaker&) { return b.block.height() > 0; }
// A single sub-slot without a summary, so that a mutation of its links has no later sub-slot to
// repair and no summary check to satisfy.
bool with_sub_slot(const MadeBlock& b, const BlockMaker&) {
  return b.block.height() > 0 && b.block.finished_sub_slots.size() == 1 &&
         !b.block.finished_sub_slots[0].challenge_chain.subepoch_summary_hash;
}
bool with_icc_sub_slot(const MadeBlock& b, const BlockMaker& m) {
  return with_sub_slot(b, m) && b.block.finished_sub_slots[0].infused_challenge_chain.has_value();
}
bool with_merged_icc(const MadeBlock& b, const BlockMaker& m) {  // deficit back to M: the ICC joins the CC
  return with_icc_sub_slot(b, m) && b.block.finished_sub_slots[0].challenge_chain.infused_challenge_chain_sub_slot_hash;
}
bool second_sub_slot_without_icc(const MadeBlock& b, const BlockMaker&) {
  // Two sub-slots where the second has no infused-challenge part: the challenge period was
  // completed, so that chain joined the challenge chain in the first one.
  return b.block.height() > 0 && b.block.finished_sub_slots.size() == 2 &&
         !b.block.finished_sub_slots[1].infused_challenge_chain;
}
bool with_two_sub_slots(const MadeBlock& b, const BlockMaker&) {
  return b.block.height() > 0 && b.block.finished_sub_slots.size() == 2;
}
bool with_summary(const MadeBlock& b, const BlockMaker&) {
  // A summary without a new difficulty ends a sub-epoch but not an epoch.
  return b.block.finished_sub_slots.size() == 1 && b.block.finished_sub_slots[0].challenge_chain.subepoch_summary_hash &&
         !b.block.finished_sub_slots[0].challenge_chain.new_difficulty;
}
bool with_epoch_summary(const MadeBlock& b, const BlockMaker&) {
  return !b.block.finished_sub_slots.empty() && b.block.finished_sub_slots[0].challenge_chain.new_difficulty;
}
bool with_sp_vdfs(const MadeBlock& b, const BlockMaker& m) {
  // Index 0 is the start of the sub-slot and has no signage-point VDFs. Testing it first also
  // keeps the dereference of the optional proof on the next line from reaching an empty one.
  return b.block.height() > 0 && b.block.reward_chain_block.signage_point_index > 0 &&
         !b.block.challenge_chain_sp_proof->normalized_to_identity &&
         !is_overflow_block(m.constants(), b.block.reward_chain_block.signage_point_index);
}
// Its signage-point and infusion-point VDFs start from its parent's output,
// so that a compact proof (from the default element) differs from the full one.
bool sp_after_parent(const MadeBlock& b, const BlockMaker& m) {
  // No finished sub-slot and a signage point after the parent's infusion: both VDFs then begin at
  // the parent's output.
  return with_sp_vdfs(b, m) && b.block.finished_sub_slots.empty() &&
         b.sp_total_iters > m.chain().block_record(b.block.prev_header_hash()).total_iters;
}
bool transaction_block(const MadeBlock& b, const BlockMaker&) {
  return b.block.height() > 0 && b.block.is_transaction_block();
}
bool non_transaction_block(const MadeBlock& b, const BlockMaker&) { return !b.block.is_transaction_block(); }
bool pool_key_block(const MadeBlock& b, const BlockMaker&) {
  return b.block.height() > 0 && b.block.reward_chain_block.proof_of_space.pool_public_key.has_value();
}
bool contract_block(const MadeBlock& b, const BlockMaker&) {
  return b.block.reward_chain_block.proof_of_space.pool_contract_puzzle_hash.has_value();
}
bool with_icc_ip(const MadeBlock& b, const BlockMaker&) {
  // Without a finished sub-slot the infused-challenge chain continues from the parent, so no
  // end-of-slot check comes in the way of the infusion-point one.
  return b.block.reward_chain_block.infused_challenge_chain_ip_vdf.has_value() &&
         b.block.finished_sub_slots.empty();
}
bool challenge_block(const MadeBlock& b, const BlockMaker& m) {
  // Such a block starts a challenge period, so no infused-challenge chain runs up to it.
  return b.block.height() > 0 && record_of(m, b).is_challenge_block(m.constants());
}
bool compact_block(const MadeBlock& b, const BlockMaker&) {
  return b.block.finished_sub_slots.size() >= 2 && b.block.challenge_chain_ip_proof.normalized_to_identity;
}
bool first_after_genesis(const MadeBlock& b, const BlockMaker&) {
  // Needs no sub-slot before or in the block, so that a signage point moved to the end of the
  // previous sub-slot lies before the chain began.
  return b.block.height() == 1 && b.block.finished_sub_slots.empty();
}

bytes32 junk(std::uint8_t tag = 0x5a) { return bytes32(Bytes(32, tag)); }

// Flips one bit in the middle and leaves the length alone, so the proof still has its shape but no
// longer fits. It needs a witness that is not empty.
void spoil(VDFProof& p) { p.witness[p.witness.size() / 2] ^= 0x01; }

// After changing a sub-slot's challenge-chain part, the reward chain must
// name it again to get past the hash-link check.
void relink(EndOfSubSlotBundle& s) { s.reward_chain.challenge_chain_sub_slot_hash = s.challenge_chain.get_hash(); }

// Some of the functions in the table hold a reference to c, so the constants must outlive the
// returned vector.
std::vector<Case> mutation_cases(const ConsensusConstants& c) {
  const std::uint8_t m = c.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
  return {
      // The parent and the signage point index.
      {"genesis with another previous hash", is_genesis,
       [](HeaderBlock& b, const Context&) { b.foliage.prev_block_hash = junk(); }, Err::INVALID_PREV_BLOCK_HASH},
      {"unknown parent", any_block, [](HeaderBlock& b, const Context&) { b.foliage.prev_block_hash = junk(); },
       Err::INVALID_PREV_BLOCK_HASH},
      {"signage point index = NUM_SPS_SUB_SLOT", any_block,
       [&c](HeaderBlock& b, const Context&) {
         // Indexes start at 0, so the number of signage points is the first index out of range;
         // 255 below tests the far end of the byte.
         b.reward_chain_block.signage_point_index = uint8(static_cast<std::uint8_t>(c.NUM_SPS_SUB_SLOT.value()));
       },
       Err::INVALID_SP_INDEX},
      {"signage point index 255", any_block,
       [](HeaderBlock& b, const Context&) { b.reward_chain_block.signage_point_index = uint8(255); },
       Err::INVALID_SP_INDEX},

      // Finished sub-slots.
      {"sub-slot challenge", with_sub_slot,
       [](HeaderBlock& b, const Context&) {
         // This also changes the hash that the reward chain names, yet no relink is needed: the
         // challenge is checked before that link.
         b.finished_sub_slots[0].challenge_chain.challenge_chain_end_of_slot_vdf.challenge = junk();
       },
       Err::INVALID_PREV_CHALLENGE_SLOT_HASH},
      {"second sub-slot's challenge", with_two_sub_slots,
       [](HeaderBlock& b, const Context&) {
         b.finished_sub_slots[1].challenge_chain.challenge_chain_end_of_slot_vdf.challenge = junk();
       },
       Err::INVALID_PREV_CHALLENGE_SLOT_HASH},
      {"genesis sub-slot with an infused-challenge part", is_genesis,
       [](HeaderBlock& b, const Context&) {
         // No challenge block exists before genesis, so no infused-challenge chain can have run.
         // Reusing the challenge chain's VDF gives the part a well-formed content, leaving its
         // presence as the fault.
         b.finished_sub_slots[0].infused_challenge_chain =
             InfusedChallengeChainSubSlot{b.finished_sub_slots[0].challenge_chain.challenge_chain_end_of_slot_vdf};
       },
       Err::SHOULD_NOT_HAVE_ICC},
      {"expected infused-challenge part missing", with_icc_sub_slot,
       [](HeaderBlock& b, const Context&) { b.finished_sub_slots[0].infused_challenge_chain.reset(); },
       Err::SHOULD_HAVE_ICC},
      {"unexpected infused-challenge part", second_sub_slot_without_icc,
       [](HeaderBlock& b, const Context&) {
         // The period ended in the first sub-slot, so the second must have no such part even if
         // its content is well formed.
         b.finished_sub_slots[1].infused_challenge_chain =
             InfusedChallengeChainSubSlot{b.finished_sub_slots[1].challenge_chain.challenge_chain_end_of_slot_vdf};
       },
       Err::SHOULD_NOT_HAVE_ICC},
      {"infused-challenge end-of-slot iterations", with_icc_sub_slot,
       [](HeaderBlock& b, const Context&) {
         auto& v = b.finished_sub_slots[0].infused_challenge_chain->infused_challenge_chain_end_of_slot_vdf;
         // One iteration more than the sub-slot has, with proof and output unchanged. The claimed
         // count then fits neither the sub-slot nor the proof.
         v.number_of_iterations = uint64(v.number_of_iterations.value() + 1);
       },
       Err::INVALID_ICC_EOS_VDF},
      {"infused-challenge end-of-slot proof", with_icc_sub_slot,
       [](HeaderBlock& b, const Context&) { spoil(*b.finished_sub_slots[0].proofs.infused_challenge_chain_slot_proof); },
       Err::INVALID_ICC_EOS_VDF},
      {"infused-challenge end-of-slot proof missing", with_icc_sub_slot,
       [](HeaderBlock& b, const Context&) { b.finished_sub_slots[0].proofs.infused_challenge_chain_slot_proof.reset(); },
       Err::INVALID_ICC_EOS_VDF},
      {"challenge chain loses the merged infused-challenge hash", with_merged_icc,
       [](HeaderBlock& b, const Context&) {
         // When the deficit is back at M, the challenge chain must take in the infused-challenge
         // hash. This check comes before the reward chain's link, so the changed hash needs no
         // relink.
         b.finished_sub_slots[0].challenge_chain.infused_challenge_chain_sub_slot_hash.reset();
       },
       Err::INVALID_ICC_HASH_CC},
      {"challenge chain names an unmerged infused-challenge part",
       [](const MadeBlock& b, const BlockMaker& mk) {
         // The part is there but the challenge period is not complete, so the challenge chain must
         // not name it yet.
         return with_icc_sub_slot(b, mk) && !with_merged_icc(b, mk);
       },
       [](HeaderBlock& b, const Context&) {
         // Uses the true hash of the part: what is wrong is that the challenge chain names it at
         // all, not which value it names.
         b.finished_sub_slots[0].challenge_chain.infused_challenge_chain_sub_slot_hash =
             b.finished_sub_slots[0].infused_challenge_chain->get_hash();
       },
       Err::INVALID_ICC_HASH_CC},
      {"reward chain names another infused-challenge part", with_icc_sub_slot,
       [](HeaderBlock& b, const Context&) {
         // The reward chain has to name the infused-challenge part whether or not it was merged
         // into the challenge chain, so a predicate without the merge condition is enough.
         b.finished_sub_slots[0].reward_chain.infused_challenge_chain_sub_slot_hash = junk();
       },
       Err::INVALID_ICC_HASH_RC},
      {"challenge chain names an absent infused-challenge part", second_sub_slot_without_icc,
       [](HeaderBlock& b, const Context&) {
         b.finished_sub_slots[1].challenge_chain.infused_challenge_chain_sub_slot_hash = junk();
       },
       Err::INVALID_ICC_HASH_CC},
      {"reward chain names an absent infused-challenge part", second_sub_slot_without_icc,
       [](HeaderBlock& b, const Context&) {
         b.finished_sub_slots[1].reward_chain.infused_challenge_chain_sub_slot_hash = junk();
       },
       Err::INVALID_ICC_HASH_RC},
      {"two summary hashes", [](const MadeBlock& b, const BlockMaker& mk) {
         // The first sub-slot already has a summary hash. A second one in the same block is
         // rejected even though a block with one in the first place is fine.
         return with_two_sub_slots(b, mk) && b.block.finished_sub_slots[0].challenge_chain.subepoch_summary_hash;
       },
       [](HeaderBlock& b, const Context&) { b.finished_sub_slots[1].challenge_chain.subepoch_summary_hash = junk(); },
       Err::INVALID_SUB_EPOCH_SUMMARY_HASH},
      {"a summary hash on the second sub-slot", with_two_sub_slots,
       [](HeaderBlock& b, const Context&) { b.finished_sub_slots[1].challenge_chain.subepoch_summary_hash = junk(); },
       Err::INVALID_SUB_EPOCH_SUMMARY_HASH},
      {"new sub-slot iterations outside an epoch's start", with_sub_slot,
       [](HeaderBlock& b, const Context&) { b.finished_sub_slots[0].challenge_chain.new_sub_slot_iters = uint64(1024); },
       Err::INVALID_NEW_SUB_SLOT_ITERS},
      {"new difficulty outside an epoch's start", with_sub_slot,
       [](HeaderBlock& b, const Context&) { b.finished_sub_slots[0].challenge_chain.new_difficulty = uint64(16); },
       Err::INVALID_NEW_DIFFICULTY},
      {"wrong new sub-slot iterations", with_epoch_summary,
       [](HeaderBlock& b, const Context&) {
         auto& v = b.finished_sub_slots[0].challenge_chain.new_sub_slot_iters;
         // Adding 64 keeps the value a multiple of 64, as computed values are, so just the
         // comparison with the expected number can fail.
         v = uint64(v->value() + 64);
       },
       Err::INVALID_NEW_SUB_SLOT_ITERS},
      {"wrong new difficulty", with_epoch_summary,
       [](HeaderBlock& b, const Context&) {
         auto& v = b.finished_sub_slots[0].challenge_chain.new_difficulty;
         v = uint64(v->value() + 1);
       },
       Err::INVALID_NEW_DIFFICULTY},
      {"reward chain names another challenge-chain part", with_sub_slot,
       [](HeaderBlock& b, const Context&) { b.finished_sub_slots[0].reward_chain.challenge_chain_sub_slot_hash = junk(); },
       Err::INVALID_CHALLENGE_SLOT_HASH_RC, "sub-slot hash in reward sub-slot mismatch"},
      {"reward-chain end-of-slot proof", with_sub_slot,
       [](HeaderBlock& b, const Context&) { spoil(b.finished_sub_slots[0].proofs.reward_chain_slot_proof); },
       Err::INVALID_RC_EOS_VDF},
      {"reward-chain end-of-slot iterations", with_sub_slot,
       [](HeaderBlock& b, const Context&) {
         auto& v = b.finished_sub_slots[0].reward_chain.end_of_slot_vdf;
         // One iteration less, where the other chains' cases add one: a count that is too low must
         // be noticed as well.
         v.number_of_iterations = uint64(v.number_of_iterations.value() - 1);
       },
       Err::INVALID_RC_EOS_VDF},
      {"challenge-chain end-of-slot iterations", with_sub_slot,
       [](HeaderBlock& b, const Context&) {
         auto& v = b.finished_sub_slots[0].challenge_chain.challenge_chain_end_of_slot_vdf;
         v.number_of_iterations = uint64(v.number_of_iterations.value() + 1);
         // Without this the changed hash would be reported as a reward-chain mismatch before the
         // VDF is looked at.
         relink(b.finished_sub_slots[0]);
       },
       Err::INVALID_CC_EOS_VDF, "wrong challenge chain end of slot vdf"},
      {"challenge-chain end-of-slot proof", with_sub_slot,
       [](HeaderBlock& b, const Context&) { spoil(b.finished_sub_slots[0].proofs.challenge_chain_slot_proof); },
       Err::INVALID_CC_EOS_VDF},
      {"genesis deficit", is_genesis,
       [](HeaderBlock& b, const Context&) { b.finished_sub_slots[0].reward_chain.deficit = uint8(0); },
       Err::INVALID_DEFICIT, fmt::format("genesis, expected deficit {}", m)},
      {"deficit after a completed challenge period", with_merged_icc,
       [m](HeaderBlock& b, const Context&) {
         // Without the merge the deficit may be anything but M.
         auto& s = b.finished_sub_slots[0];
         // Three steps that belong together: drop the merge, repair the link, then set a deficit
         // other than M. With the merge kept, a deficit different from M would trip the
         // infused-challenge hash check first. With M = 16 the message reads "expected deficit 16,
         // saw 15".
         s.challenge_chain.infused_challenge_chain_sub_slot_hash.reset();
         relink(s);
         s.reward_chain.deficit = uint8(m - 1);
       },
       Err::INVALID_DEFICIT, fmt::format("expected deficit {}, saw {}", m, m - 1)},
      {"deficit carried into a sub-slot",
       [m](const MadeBlock& b, const BlockMaker& mk) {
         // Limits the deficit to 1 to M - 2, so that adding one stays below M and the merge rule
         // is not touched. With M = 16, deficits 1 to 14 become 2 to 15.
         return with_sub_slot(b, mk) && b.block.finished_sub_slots[0].reward_chain.deficit.value() + 1 < m &&
                b.block.finished_sub_slots[0].reward_chain.deficit > 0;
       },
       [](HeaderBlock& b, const Context&) {
         auto& d = b.finished_sub_slots[0].reward_chain.deficit;
         d = uint8(d.value() + 1);
       },
       Err::INVALID_DEFICIT, "deficit is wrong at slot end"},

      // Sub-epoch summaries.
      {"missing summary hash", with_summary,
       [](HeaderBlock& b, const Context&) {
         // A sub-epoch ends here, so the hash has to be present. Removing it changes the
         // challenge-chain part, hence the relink.
         b.finished_sub_slots[0].challenge_chain.subepoch_summary_hash.reset();
         relink(b.finished_sub_slots[0]);
       },
       Err::INVALID_SUB_EPOCH_SUMMARY, "block finishes sub-epoch but ses-hash is None"},
      {"wrong summary hash", with_summary,
       [](HeaderBlock& b, const Context&) {
         // A hash is present where one is due, so this case reaches the comparison with the
         // summary computed from the chain.
         b.finished_sub_slots[0].challenge_chain.subepoch_summary_hash = junk();
         relink(b.finished_sub_slots[0]);
       },
       Err::INVALID_SUB_EPOCH_SUMMARY},
      {"summary hash where no sub-epoch ends", with_sub_slot,
       [](HeaderBlock& b, const Context&) {
         // The hash sits on the first sub-slot, where one may stand, so what is rejected is the
         // time: no sub-epoch ends at this block.
         b.finished_sub_slots[0].challenge_chain.subepoch_summary_hash = junk();
         relink(b.finished_sub_slots[0]);
       },
       Err::INVALID_SUB_EPOCH_SUMMARY_HASH, "new sub-slot: true finishes sub-epoch false"},
      {"genesis with a summary hash", is_genesis,
       [](HeaderBlock& b, const Context&) {
         // Taken from the chain whose genesis has one sub-slot. No later sub-slot builds on the
         // changed part, so relink repairs the one link that breaks.
         b.finished_sub_slots[0].challenge_chain.subepoch_summary_hash = junk();
         relink(b.finished_sub_slots[0]);
       },
       Err::INVALID_SUB_EPOCH_SUMMARY_HASH, "genesis with sub-epoch-summary hash", Source::kGenesisWithOneSubSlot},

      // The challenge, the proof of space and its iterations.
      {"challenge", any_block,
       [](HeaderBlock& b, const Context&) { b.reward_chain_block.pos_ss_cc_challenge_hash = junk(); },
       Err::INVALID_CC_CHALLENGE},
      {"genesis overflow block without a sub-slot before it", is_genesis,
       [&c](HeaderBlock& b, const Context&) {
         // The last index makes this an overflow block, whose signage point lies in the sub-slot
         // before its infusion. Genesis without finished sub-slots has none before it, so no
         // challenge can be found.
         b.reward_chain_block.signage_point_index =
             uint8(static_cast<std::uint8_t>(c.NUM_SPS_SUB_SLOT.value() - 1));
       },
       Err::INVALID_CC_CHALLENGE, "", Source::kGenesisWithoutSubSlot},
      {"overflow block whose signage point lies before the chain", first_after_genesis,
       [&c](HeaderBlock& b, const Context&) {
         // The same change at height 1: the walk back for the challenge comes to genesis without
         // finding the earlier sub-slot.
         b.reward_chain_block.signage_point_index =
             uint8(static_cast<std::uint8_t>(c.NUM_SPS_SUB_SLOT.value() - 1));
       },
       Err::INVALID_CC_CHALLENGE, "", Source::kGenesisWithoutSubSlot},
      {"proof of space", any_block,
       [](HeaderBlock& b, const Context&) { b.reward_chain_block.proof_of_space.proof[3] ^= 0x10; },
       Err::INVALID_POSPACE},
      {"plot size below the minimum", any_block,
       [](HeaderBlock& b, const Context&) { b.reward_chain_block.proof_of_space.size = uint8(17); },
       Err::INVALID_POSPACE},
      {"signage point 0 with VDFs", with_sp_vdfs,
       [](HeaderBlock& b, const Context&) { b.reward_chain_block.signage_point_index = uint8(0); },
       Err::INVALID_SP_INDEX},
      {"reward-chain signage-point VDF missing", with_sp_vdfs,
       [](HeaderBlock& b, const Context&) { b.reward_chain_block.reward_chain_sp_vdf.reset(); },
       Err::INVALID_SP_INDEX},
      {"total iterations", any_block,
       [](HeaderBlock& b, const Context&) {
         // The claimed total must equal the sub-slot's start plus the infusion-point iterations,
         // so a difference of one is enough.
         b.reward_chain_block.total_iters = uint128(b.reward_chain_block.total_iters.value() + 1);
       },
       Err::INVALID_TOTAL_ITERS},

      // Signage points and their signatures.
      {"reward-chain signage-point proof", with_sp_vdfs,
       [](HeaderBlock& b, const Context&) { spoil(*b.reward_chain_sp_proof); }, Err::INVALID_RC_SP_VDF},
      {"reward-chain signage-point proof missing", with_sp_vdfs,
       [](HeaderBlock& b, const Context&) { b.reward_chain_sp_proof.reset(); }, Err::INVALID_RC_SP_VDF},
      {"reward-chain signage-point iterations", with_sp_vdfs,
       [](HeaderBlock& b, const Context&) {
         auto& v = *b.reward_chain_block.reward_chain_sp_vdf;
         // The proof itself is left alone here; the claimed information no longer agrees with the
         // position that follows from the index.
         v.number_of_iterations = uint64(v.number_of_iterations.value() + 1);
       },
       Err::INVALID_RC_SP_VDF},
      {"reward-chain signage-point signature", any_block,
       [](HeaderBlock& b, const Context&) {
         // A signature by the same plot key over the other chain's signage point. It is well
         // formed, so the case tests that the message is bound to the right chain. The
         // challenge-chain case below does the reverse.
         b.reward_chain_block.reward_chain_sp_signature = b.reward_chain_block.challenge_chain_sp_signature;
       },
       Err::INVALID_RC_SIGNATURE},
      {"challenge-chain signage-point iterations", with_sp_vdfs,
       [](HeaderBlock& b, const Context&) {
         auto& v = *b.reward_chain_block.challenge_chain_sp_vdf;
         v.number_of_iterations = uint64(v.number_of_iterations.value() + 1);
       },
       Err::INVALID_CC_SP_VDF},
      {"challenge-chain signage-point proof", with_sp_vdfs,
       [](HeaderBlock& b, const Context&) { spoil(*b.challenge_chain_sp_proof); }, Err::INVALID_CC_SP_VDF},
      {"challenge-chain signage-point proof missing", with_sp_vdfs,
       [](HeaderBlock& b, const Context&) { b.challenge_chain_sp_proof.reset(); }, Err::INVALID_CC_SP_VDF},
      {"challenge-chain signage-point signature", any_block,
       [](HeaderBlock& b, const Context&) {
         b.reward_chain_block.challenge_chain_sp_signature = b.reward_chain_block.reward_chain_sp_signature;
       },
       Err::INVALID_CC_SIGNATURE, "invalid cc sp sig"},

      // The transaction-block decision and the foliage's signatures.
      {"genesis that is no transaction block", is_genesis,
       [](HeaderBlock& b, const Context&) {
         // Hash and signature go together, so they agree with each other and what remains wrong is
         // that genesis must be a transaction block.
         b.foliage.foliage_transaction_block_hash.reset();
         b.foliage.foliage_transaction_block_signature.reset();
       },
       Err::INVALID_IS_TRANSACTION_BLOCK, "invalid genesis"},
      {"transaction block without its hash", transaction_block,
       [](HeaderBlock& b, const Context&) { b.foliage.foliage_transaction_block_hash.reset(); },
       Err::INVALID_IS_TRANSACTION_BLOCK},
      {"transaction block without its signature", transaction_block,
       [](HeaderBlock& b, const Context&) { b.foliage.foliage_transaction_block_signature.reset(); },
       Err::INVALID_IS_TRANSACTION_BLOCK},
      {"non-transaction block with a transaction block hash", non_transaction_block,
       [](HeaderBlock& b, const Context& ctx) {
         // The new hash is signed properly, so the block is turned down for not being allowed to
         // be a transaction block at its position and not for a bad signature.
         b.foliage.foliage_transaction_block_hash = junk();
         ctx.resign(b);
       },
       Err::INVALID_IS_TRANSACTION_BLOCK},
      {"foliage block data signature", any_block,
       [](HeaderBlock& b, const Context&) {
         // A signature by the right key over the wrong message, with the signed data unchanged.
         b.foliage.foliage_block_data_signature = b.reward_chain_block.challenge_chain_sp_signature;
       },
       Err::INVALID_PLOT_SIGNATURE},
      {"foliage transaction block signature", transaction_block,
       [](HeaderBlock& b, const Context&) {
         b.foliage.foliage_transaction_block_signature = b.reward_chain_block.challenge_chain_sp_signature;
       },
       Err::INVALID_PLOT_SIGNATURE},
      {"unfinished reward block hash", any_block,
       [](HeaderBlock& b, const Context& ctx) {
         // This hash is part of the signed foliage data. Without signing again, the plot signature
         // would fail first.
         b.foliage.foliage_block_data.unfinished_reward_block_hash = junk();
         ctx.resign(b);
       },
       Err::INVALID_URSB_HASH},

      // The pool target.
      {"expired pool target", [](const MadeBlock& b, const BlockMaker&) { return b.block.height() > 2; },
       [](HeaderBlock& b, const Context& ctx) {
         // A block picked here is at height 3 or above, so a limit of 1 has passed. The changed
         // target no longer fits the pool's signature either, but the expiry is tested before it.
         b.foliage.foliage_block_data.pool_target.max_height = uint32(1);
         ctx.resign(b);
       },
       Err::OLD_POOL_TARGET},
      {"genesis pool puzzle hash", is_genesis,
       [](HeaderBlock& b, const Context& ctx) {
         // Genesis has to pay the pre-farm to the puzzle hashes given by the constants. The
         // farmer's hash in the next case is held to the same rule.
         b.foliage.foliage_block_data.pool_target.puzzle_hash = junk();
         ctx.resign(b);
       },
       Err::INVALID_PREFARM},
      {"genesis farmer puzzle hash", is_genesis,
       [](HeaderBlock& b, const Context& ctx) {
         b.foliage.foliage_block_data.farmer_reward_puzzle_hash = junk();
         ctx.resign(b);
       },
       Err::INVALID_PREFARM},
      {"pool signature missing", pool_key_block,
       [](HeaderBlock& b, const Context& ctx) {
         // A plot with a pool public key needs the pool's signature over the target; its absence
         // is reported with the same code as a wrong one.
         b.foliage.foliage_block_data.pool_signature.reset();
         ctx.resign(b);
       },
       Err::INVALID_POOL_SIGNATURE},
      {"pool signature over another target", pool_key_block,
       [](HeaderBlock& b, const Context& ctx) {
         // The farmer's signature is renewed but the pool's is not, which shows that a farmer
         // cannot redirect the pool's reward on his own.
         b.foliage.foliage_block_data.pool_target.puzzle_hash = junk();
         ctx.resign(b);
       },
       Err::INVALID_POOL_SIGNATURE},
      {"pool target besides the pool contract", contract_block,
       [](HeaderBlock& b, const Context& ctx) {
         // A contract plot has no pool signature. Its target must be the contract's puzzle hash
         // from the proof of space instead.
         b.foliage.foliage_block_data.pool_target.puzzle_hash = junk();
         ctx.resign(b);
       },
       Err::INVALID_POOL_TARGET},

      // The foliage transaction block.
      {"foliage transaction block missing", transaction_block,
       [](HeaderBlock& b, const Context&) { b.foliage_transaction_block.reset(); },
       Err::INVALID_FOLIAGE_BLOCK_PRESENCE},
      {"foliage transaction block hash", transaction_block,
       [](HeaderBlock& b, const Context&) {
         // The foliage still names the hash from before the change. The timestamp is just a handy
         // field to alter, and as the signed data stays the same no new signature is needed.
         b.foliage_transaction_block->timestamp = uint64(b.foliage_transaction_block->timestamp.value() + 1);
       },
       Err::INVALID_FOLIAGE_BLOCK_HASH},
      {"previous transaction block", transaction_block,
       [](HeaderBlock& b, const Context& ctx) {
         // The order matters: change the field, store the new hash, then sign that hash. Leaving
         // out the second step gives a hash mismatch, leaving out the third a signature error, and
         // neither would reach the check of the previous transaction block.
         b.foliage_transaction_block->prev_transaction_block_hash = junk();
         b.foliage.foliage_transaction_block_hash = b.foliage_transaction_block->get_hash();
         ctx.resign(b);
       },
       Err::INVALID_PREV_BLOCK_HASH},
      {"genesis previous transaction block", is_genesis,
       [](HeaderBlock& b, const Context& ctx) {
         // Genesis has no transaction block before it, so this field must hold the fixed value
         // from the constants.
         b.foliage_transaction_block->prev_transaction_block_hash = junk();
         b.foliage.foliage_transaction_block_hash = b.foliage_transaction_block->get_hash();
         ctx.resign(b);
       },
       Err::INVALID_PREV_BLOCK_HASH},
      {"transactions filter", transaction_block,
       [](HeaderBlock& b, const Context&) { b.transactions_filter.push_back(0); },
       Err::INVALID_TRANSACTIONS_FILTER_HASH},

      // The infusion point.
      {"height", any_block,
       [](HeaderBlock& b, const Context&) {
         // The height must be the parent's plus one. The reward block's hash changes too, but that
         // is compared later, so it needs no repair.
         b.reward_chain_block.height = uint32(b.reward_chain_block.height.value() + 1);
       },
       Err::INVALID_HEIGHT},
      {"weight", any_block,
       [](HeaderBlock& b, const Context&) {
         // The weight must be the parent's plus the difficulty, so one too much is rejected.
         b.reward_chain_block.weight = uint128(b.reward_chain_block.weight.value() + 1);
       },
       Err::INVALID_WEIGHT},
      {"genesis height", is_genesis,
       [](HeaderBlock& b, const Context&) { b.reward_chain_block.height = uint32(1); }, Err::INVALID_HEIGHT},
      {"genesis weight", is_genesis,
       [](HeaderBlock& b, const Context&) { b.reward_chain_block.weight = uint128(1); }, Err::INVALID_WEIGHT},
      {"challenge-chain infusion-point iterations", any_block,
       [](HeaderBlock& b, const Context&) {
         auto& v = b.reward_chain_block.challenge_chain_ip_vdf;
         v.number_of_iterations = uint64(v.number_of_iterations.value() + 1);
       },
       Err::INVALID_CC_IP_VDF},
      {"challenge-chain infusion-point proof", any_block,
       [](HeaderBlock& b, const Context&) { spoil(b.challenge_chain_ip_proof); }, Err::INVALID_CC_IP_VDF},
      {"reward-chain infusion-point proof", any_block,
       [](HeaderBlock& b, const Context&) { spoil(b.reward_chain_ip_proof); }, Err::INVALID_RC_IP_VDF},
      {"infused-challenge infusion point missing", with_icc_ip,
       [](HeaderBlock& b, const Context&) {
         // VDF and proof are removed together, so the block looks consistent and the rule has to
         // notice that one was due. The next case removes the proof alone.
         b.reward_chain_block.infused_challenge_chain_ip_vdf.reset();
         b.infused_challenge_chain_ip_proof.reset();
       },
       Err::INVALID_ICC_VDF},
      {"infused-challenge infusion-point proof missing", with_icc_ip,
       [](HeaderBlock& b, const Context&) { b.infused_challenge_chain_ip_proof.reset(); }, Err::INVALID_ICC_VDF},
      {"infused-challenge infusion-point proof", with_icc_ip,
       [](HeaderBlock& b, const Context&) { spoil(*b.infused_challenge_chain_ip_proof); }, Err::INVALID_ICC_VDF,
       "invalid icc proof"},
      {"infused-challenge infusion point on a challenge block", challenge_block,
       [](HeaderBlock& b, const Context&) {
         // Borrows the reward chain's VDF and proof as a matching pair. The deficit of a challenge
         // block is M - 1, and at that value or above there is no infused-challenge chain, so
         // their presence is the error whatever they prove.
         b.reward_chain_block.infused_challenge_chain_ip_vdf = b.reward_chain_block.reward_chain_ip_vdf;
         b.infused_challenge_chain_ip_proof = b.reward_chain_ip_proof;
       },
       Err::INVALID_ICC_VDF, fmt::format("icc vdf and deficit is bigger or equal to {}", m - 1)},
      {"genesis with an infused-challenge proof", is_genesis,
       [](HeaderBlock& b, const Context&) { b.infused_challenge_chain_ip_proof = b.reward_chain_ip_proof; },
       Err::INVALID_ICC_VDF},
      {"reward block hash", any_block, [](HeaderBlock& b, const Context&) { b.foliage.reward_block_hash = junk(); },
       Err::INVALID_REWARD_BLOCK_HASH},
      {"reward chain's transaction flag", any_block,
       [](HeaderBlock& b, const Context&) {
         b.reward_chain_block.is_transaction_block = !b.reward_chain_block.is_transaction_block;
         // The flag is part of the hashed reward block. Without the new hash the case would end in
         // the reward block hash error and not reach the comparison of the flag with the foliage.
         b.foliage.reward_block_hash = b.reward_chain_block.get_hash();
       },
       Err::INVALID_FOLIAGE_BLOCK_PRESENCE},

      // Compact proofs are checked from the default element against the
      // block's own claim.
      {"compact end-of-slot proof read as a full one", compact_block,
       [](HeaderBlock& b, const Context&) {
         // The flag selects the input a proof is checked from. Cleared, the proof is checked from
         // the previous output, although it was made from the default element.
         b.finished_sub_slots[0].proofs.challenge_chain_slot_proof.normalized_to_identity = false;
       },
       Err::INVALID_CC_EOS_VDF},
      {"full end-of-slot proof marked compact", with_sub_slot,
       [](HeaderBlock& b, const Context&) {
         // The reverse: a proof made from the previous output is now checked from the default
         // element. It cannot match, since this sub-slot did not start there.
         b.finished_sub_slots[0].proofs.challenge_chain_slot_proof.normalized_to_identity = true;
       },
       Err::INVALID_CC_EOS_VDF},
      {"compact infused-challenge end-of-slot proof read as a full one", compact_block,
       [](HeaderBlock& b, const Context&) {
         b.finished_sub_slots[0].proofs.infused_challenge_chain_slot_proof->normalized_to_identity = false;
       },
       Err::INVALID_ICC_EOS_VDF},
      {"full signage-point proof marked compact", sp_after_parent,
       [](HeaderBlock& b, const Context&) { b.challenge_chain_sp_proof->normalized_to_identity = true; },
       Err::INVALID_CC_SP_VDF},
      {"full infusion-point proof marked compact", sp_after_parent,
       [](HeaderBlock& b, const Context&) { b.challenge_chain_ip_proof.normalized_to_identity = true; },
       Err::INVALID_CC_IP_VDF},
  };
}

TEST(HeaderValidation, MutationTable) {
  const BlockMaker& maker = shared().maker;
  const testing::LogCapture quiet;  // the mismatches are logged
  const ConsensusConstants& c = maker.constants();
  for (const Case& k : mutation_cases(c)) {
    SCOPED_TRACE(k.name);
    // The short chains serve the few cases that name them; the constants passed to the validator
    // stay those of the shared maker.
    const BlockMaker& source = k.source == Source::kSharedChain           ? maker
                               : k.source == Source::kGenesisWithoutSubSlot ? genesis_without_sub_slot()
                                                                            : genesis_with_one_sub_slot();
    const MadeBlock* found = nullptr;
    for (const MadeBlock& made : source.blocks()) {
      // The first match in chain order is used, so a predicate has to exclude blocks where an
      // earlier check would answer.
      if (k.pick(made, source)) {
        found = &made;
        break;
      }
    }
    if (found == nullptr) {
      // Records the failure and goes on, so one predicate without a match does not hide the
      // remaining cases.
      ADD_FAILURE() << "no block to break";
      continue;
    }
    // A new header per case, so no mutation carries over to the next.
    HeaderBlock block = BlockMaker::header_block(*found);
    k.mutate(block, Context{source, *found});
    const auto r = validate(c, source.chain(), block);
    // Has to stop the test, because the lines below dereference the error.
    ASSERT_TRUE(r.error) << "height " << block.height();
    EXPECT_EQ(r.error->code(), k.expected) << r.error->what() << " at height " << block.height();
    if (!k.message.empty()) {
      // Several rules share a code; the message tells which of them answered.
      EXPECT_EQ(r.error->error_msg(), k.message);
    }
  }
}

ConsensusConstants with(const ConsensusConstants& c, const char* name, std::int64_t value) {
  return c.replace(Json(JsonObject{{name, Json(value)}}));
}

TEST(HeaderValidation, BlocksInOneSubSlot) {
  const BlockMaker& maker = shared().maker;
  const BlockchainInterface& chain = maker.chain();
  // The block with the most ancestors in its own sub-slot.
  const MadeBlock* deepest = nullptr;
  std::uint32_t most = 0;
  for (const MadeBlock& made : maker.blocks()) {
    // The block must have its parent in the same sub-slot, which rules out genesis and blocks that
    // finished a sub-slot themselves.
    if (!made.block.finished_sub_slots.empty() || made.block.height() == 0) continue;
    std::uint32_t count = 2;  // the block and its parent
    // Goes back until the first block of the sub-slot, which is already counted. If the parent is
    // that block the count stays 2; if the grandparent is, it becomes 3. Genesis has finished
    // sub-slots in this chain, so the walk ends there at the latest.
    for (const BlockRecord* r = &chain.block_record(made.block.prev_header_hash()); !r->first_in_sub_slot();
         r = &chain.block_record(r->prev_hash)) {
      ++count;
    }
    if (count > most) {
      most = count;
      deepest = &made;
    }
  }
  // With fewer blocks in a sub-slot the limits below would say little about the counting.
  ASSERT_GE(most, 4u);
  const HeaderBlock header = BlockMaker::header_block(*deepest);
  const auto [ssi, difficulty] = expected_of(maker.constants(), chain, header);
  // The limit is inclusive: a sub-slot with as many blocks as allowed passes, and lowering the
  // limit by one turns the same block into one too many.
  const auto at_limit = with(maker.constants(), "MAX_SUB_SLOT_BLOCKS", most);
  EXPECT_FALSE(validate_finished_header_block(at_limit, chain, header, true, difficulty, ssi, late_clock()).error);
  const auto below = with(maker.constants(), "MAX_SUB_SLOT_BLOCKS", most - 1);
  const auto r = validate_finished_header_block(below, chain, header, true, difficulty, ssi, late_clock());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), Err::TOO_MANY_BLOCKS);
}

TEST(HeaderValidation, NoOverflowBlockInTheFirstSubSlotOfAnEpoch) {
  ASSERT_TRUE(shared().before_epoch);
  // A copy of the saved state, so the shared one stays as it was. make_block does not add its
  // result, so both blocks below are built on the same peak.
  BlockMaker maker = *shared().before_epoch;
  const MadeBlock first = maker.make_block(
      {.new_sub_slot = true, .slots_searched = 1, .force_overflow = true, .overflow_in_new_epoch = true});
  ASSERT_EQ(first.block.finished_sub_slots.size(), 1u);
  // Makes sure that the sub-slot really begins an epoch; without a new difficulty the expected
  // error could not arise from the rule under test.
  ASSERT_TRUE(first.block.finished_sub_slots[0].challenge_chain.new_difficulty);
  auto r = validate(maker.constants(), maker.chain(), BlockMaker::header_block(first));
  ASSERT_TRUE(r.error);
  // The signage point of an overflow block lies in the sub-slot before, here still in the old
  // epoch, while its infusion is in the new one.
  EXPECT_EQ(r.error->code(), Err::NO_OVERFLOWS_IN_FIRST_SUB_SLOT_NEW_EPOCH);

  const MadeBlock second = maker.make_block({.skip_slots = 1, .force_overflow = true});
  // With a second sub-slot the signage point falls inside the new epoch too, so overflow is
  // allowed again.
  ASSERT_GE(second.block.finished_sub_slots.size(), 2u);
  r = validate(maker.constants(), maker.chain(), BlockMaker::header_block(second));
  EXPECT_FALSE(r.error) << describe(r);
}

TEST(HeaderValidation, TimestampLimits) {
  const BlockMaker& maker = shared().maker;
  const MadeBlock* tx = nullptr;
  for (const MadeBlock& made : maker.blocks()) {
    if (made.block.height() > 0 && made.block.is_transaction_block()) {
      tx = &made;
      break;
    }
  }
  ASSERT_NE(tx, nullptr);
  const HeaderBlock header = BlockMaker::header_block(*tx);
  const double ts = static_cast<double>(header.foliage_transaction_block->timestamp.value());
  // The rows pin two limits: 120 seconds once the soft fork height is reached, and
  // MAX_FUTURE_TIME, set to 300 here, below that height. Setting the fork height to 0 puts the
  // block under the first.
  const auto after_fork = with(maker.constants(), "SOFT_FORK2_HEIGHT", 0);
  const auto before_fork = with(maker.constants(), "MAX_FUTURE_TIME", 300);
  // The second set is useful just if the block really lies below the fork height.
  ASSERT_GT(before_fork.SOFT_FORK2_HEIGHT, header.height());
  struct Row {
    const ConsensusConstants& constants;
    double seconds_ahead;
    bool valid;
  };
  // The limit itself is accepted and half a second more is not: at 120.5 the clock plus 120 is
  // still half a second short of the timestamp.
  const Row rows[] = {
      {after_fork, 120, true},   {after_fork, 120.5, false}, {after_fork, 121, false},
      {before_fork, 300, true},  {before_fork, 301, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} s ahead", row.seconds_ahead));
    // The block stays the same and the clock moves, since a changed timestamp would need new
    // hashes and signatures.
    const async::ManualClock clock(ts - row.seconds_ahead);
    const auto r = validate(row.constants, maker.chain(), header, clock);
    if (row.valid) {
      EXPECT_FALSE(r.error) << describe(r);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code(), Err::TIMESTAMP_TOO_FAR_IN_FUTURE);
    }
  }

  // A transaction block must come after the one before it.
  BlockMaker m = genesis_without_sub_slot();
  // Whether a block becomes a transaction block depends on where its signage point falls, so
  // blocks are added until one does, at most twenty times.
  for (int i = 0; i < 20; ++i) {
    // Looked up again in each round, because the block added in the round before has become the
    // new peak.
    const BlockRecord* prev_tx = &m.chain().block_record(m.blocks().back().block.header_hash());
    while (!prev_tx->is_transaction_block()) prev_tx = &m.chain().block_record(prev_tx->prev_hash);
    const std::uint64_t prev_ts = prev_tx->timestamp->value();
    const MadeBlock same = m.make_block({.timestamp = prev_ts});
    if (!same.block.is_transaction_block()) {
      // Carries no timestamp to test, but adding it moves the chain closer to the next transaction
      // block.
      m.add(same);
      continue;
    }
    const auto r = validate(m.constants(), m.chain(), BlockMaker::header_block(same));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), Err::TIMESTAMP_TOO_FAR_IN_PAST);
    // Made on the same peak as the rejected block, with one second more. Together the two show
    // that equal timestamps fail and the next second passes.
    const MadeBlock later = m.make_block({.timestamp = prev_ts + 1});
    EXPECT_FALSE(validate(m.constants(), m.chain(), BlockMaker::header_block(later)).error);
    return;
  }
  FAIL() << "no transaction block made";
}

TEST(HeaderValidation, RequiredIterationsAndFilterFlag) {
  const BlockMaker& maker = shared().maker;
  const MadeBlock& made = maker.blocks().at(5);
  HeaderBlock header = BlockMaker::header_block(made);
  const auto [ssi, difficulty] = expected_of(maker.constants(), maker.chain(), header);
  // Calls the validator directly, as the wrapper would work out the right difficulty. A
  // thousandfold difficulty makes the same proof need about a thousand times the iterations, more
  // than a signage point allows.
  const auto r = validate_finished_header_block(maker.constants(), maker.chain(), header, true,
                                                uint64(difficulty.value() * 1000), ssi, late_clock());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), Err::INVALID_REQUIRED_ITERS);

  // The filter is only checked when asked to.
  const MadeBlock* tx = nullptr;
  for (const MadeBlock& m : maker.blocks()) {
    // No break, so the last block with a generator is used.
    if (m.block.transactions_generator) tx = &m;
  }
  ASSERT_NE(tx, nullptr);
  header = BlockMaker::header_block(*tx);
  // A well-formed filter over nothing. It cannot match the filter hash of a block that has
  // transactions.
  header.transactions_filter = compute_transactions_filter({}, {});
  EXPECT_EQ(validate(maker.constants(), maker.chain(), header).error->code(), Err::INVALID_TRANSACTIONS_FILTER_HASH);
  // With the check off, the same header passes, so the filter is the one thing wrong with it.
  EXPECT_FALSE(validate(maker.constants(), maker.chain(), header, late_clock(), false).error);
}

TEST(HeaderValidation, OverflowBlockWhoseLastSubSlotIsNotReleased) {
  const BlockMaker& maker = shared().maker;
  bool missing_tested = false, included_tested = false;
  for (const MadeBlock& made : maker.blocks()) {
    const UnfinishedHeaderBlock full = BlockMaker::unfinished_header_block(made);
    // The rule concerns overflow blocks alone: they are made before the sub-slot of their infusion
    // has begun, so its start may still be unknown to them.
    if (made.block.height() == 0 ||
        !is_overflow_block(maker.constants(), full.reward_chain_block.signage_point_index)) {
      continue;
    }
    if (full.finished_sub_slots.size() == 1 && !missing_tested) {
      // The last sub-slot is still missing when the block arrives.
      UnfinishedHeaderBlock early = full;
      early.finished_sub_slots.clear();
      // If an earlier block already carried the end of the sub-slot, the flag would be dropped and
      // this would be the other case.
      if (final_eos_is_already_included(early, maker.chain(), made.sub_slot_iters)) continue;
      SCOPED_TRACE(fmt::format("missing sub-slot, height {}", made.block.height()));
      const auto r = validate_unfinished(maker, made, early, true);
      EXPECT_FALSE(r.error) << describe(r);
      // Leaving out the sub-slot must not change the challenge, so the proof of space gives the
      // same iterations as in the full block.
      EXPECT_EQ(r.required_iters, made.required_iters);
      // Without the flag the search for the challenge goes back one sub-slot too far and the block
      // fails.
      EXPECT_TRUE(validate_unfinished(maker, made, early, false).error);
      missing_tested = true;
    } else if (full.finished_sub_slots.empty() && !included_tested &&
               final_eos_is_already_included(full, maker.chain(), made.sub_slot_iters)) {
      // An earlier overflow block of this sub-slot already carried its end:
      // the flag is dropped and the block is checked in full.
      SCOPED_TRACE(fmt::format("included sub-slot, height {}", made.block.height()));
      const auto r = validate_unfinished(maker, made, full, true);
      EXPECT_FALSE(r.error) << describe(r);
      included_tested = true;
    }
  }
  // The two cases depend on how the shared chain turned out; these lines keep the test from
  // passing without having met them.
  EXPECT_TRUE(missing_tested);
  EXPECT_TRUE(included_tested);
}

}  // namespace
}  // namespace morv
