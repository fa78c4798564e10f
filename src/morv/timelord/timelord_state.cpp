/*
 * Tracks the point the VDF chains run from and answers where each chain starts. It begins at the
 * first sub-slot; each set_state then replaces that point with a peak or an end of sub-slot and
 * finishes in after_set_state, which records the new reward-chain challenge. `state_type` decides
 * which optional is filled: `peak` only for PEAK, `subslot_end` only for END_OF_SUB_SLOT. The
 * getters dereference them on that basis, so the three must change together.
 */
#include "morv/timelord/timelord_state.hpp"

#include "morv/timelord/iters_from_block.hpp"
#include "morv/util/log.hpp"

namespace morv::timelord {

namespace {
const Logger& logger() {
  static const Logger log("morv.timelord.timelord_state");
  return log;
}
}  // namespace

// The cache starts with the genesis challenge at 0 iterations, the same challenge get_challenge
// gives for the first sub-slot.
LastState::LastState(const ConsensusConstants& constants)
    : deficit(constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value()),
      difficulty(constants.DIFFICULTY_STARTING.value()),
      sub_slot_iters(constants.SUB_SLOT_ITERS_STARTING.value()),
      reward_challenge_cache{{constants.GENESIS_CHALLENGE, uint128(0)}},
      constants_(constants) {}

// Takes nearly everything from the peak message, including a whole new challenge cache, so nothing
// cached on an abandoned branch survives.
void LastState::set_state(const NewPeakTimelord& state) {
  const RewardChainBlock& block = state.reward_chain_block;
  // Computed first: an invalid block must leave the state as it was.
  const std::uint64_t ip =
      iters_from_block(constants_, block, state.sub_slot_iters.value(), state.difficulty.value()).second;
  state_type = StateType::PEAK;
  peak = state;
  subslot_end.reset();
  last_ip = ip;
  deficit = state.deficit.value();
  sub_epoch_summary = state.sub_epoch_summary;
  difficulty = state.difficulty.value();
  sub_slot_iters = state.sub_slot_iters.value();
  last_weight = block.weight.value();
  last_height = block.height.value();
  total_iters = block.total_iters.value();
  // A peak that is not a transaction block keeps the earlier value, which stays empty until the
  // first transaction block.
  if (block.is_transaction_block) last_block_total_iters = total_iters;
  reward_challenge_cache = state.previous_reward_challenges;
  last_challenge_sb_or_eos_total_iters = state.last_challenge_sb_or_eos_total_iters.value();
  new_epoch = false;
  // True from the last block of a sub-epoch on: were SUB_EPOCH_BLOCKS 384, height 383 would give
  // 384 % 384 == 0. Later peaks carry it in their own flag until an end of sub-slot includes the
  // summary.
  passed_ses_height_but_not_yet_included =
      (block.height.value() + 1) % constants_.SUB_EPOCH_BLOCKS.value() == 0 ||
      state.passes_ses_height_but_not_yet_included;
  after_set_state();
}

// The new total is worked out first because it needs the old state type, last_ip and
// sub_slot_iters, all of which may change below. From a peak at total 1050 with last_ip 50 and 100
// iterations per sub-slot, the sub-slot began at 1000 and ends at 1100.
void LastState::set_state(const EndOfSubSlotBundle& state) {
  // The sub-slot that just closed ends with the iterations in force in it.
  total_iters = state_type == StateType::PEAK ? total_iters - last_ip + sub_slot_iters : total_iters + sub_slot_iters;
  state_type = StateType::END_OF_SUB_SLOT;
  peak.reset();
  subslot_end = state;
  // The total now lies exactly on a sub-slot boundary, so total_iters - last_ip is still the start
  // of the current sub-slot.
  last_ip = 0;
  deficit = state.reward_chain.deficit.value();
  const ChallengeChainSubSlot& cc = state.challenge_chain;
  // A new difficulty must come with new sub-slot iterations; value() throws if they are absent.
  if (cc.new_difficulty) {
    difficulty = cc.new_difficulty->value();
    sub_slot_iters = cc.new_sub_slot_iters.value().value();
    new_epoch = true;
  } else {
    new_epoch = false;
  }
  if (cc.subepoch_summary_hash) {
    infused_ses = true;
    passed_ses_height_but_not_yet_included = false;
  } else {
    infused_ses = false;
  }
  last_challenge_sb_or_eos_total_iters = total_iters;
  after_set_state();
}

// Runs last in both set_state methods, since the challenge and total it caches come from the
// fields they have just set.
void LastState::after_set_state() {
  const bytes32 challenge = get_challenge(Chain::REWARD_CHAIN).value();
  reward_challenge_cache.emplace_back(challenge, uint128(total_iters));
  logger().info("Updated timelord peak to {}, total iters: {}", challenge, uint128(total_iters));
  const std::size_t limit = 2 * static_cast<std::size_t>(constants_.MAX_SUB_SLOT_BLOCKS.value());
  // Drops the oldest entries only. With a MAX_SUB_SLOT_BLOCKS of 128 the limit is 256, so a 257th
  // entry pushes out the first.
  if (reward_challenge_cache.size() > limit) {
    reward_challenge_cache.erase(reward_challenge_cache.begin(),
                                 reward_challenge_cache.end() - static_cast<std::ptrdiff_t>(limit));
  }
}

// Counts the cached challenges that lie inside the current sub-slot. The comparison is strict so
// that the entry made at the sub-slot's own start is not taken for a block: with total 1050 and
// last_ip 50 the start is 1000, and entries at 1000, 1020 and 1050 count as two.
bool LastState::can_infuse_block(bool overflow) const {
  if (overflow && new_epoch) return false;
  if (state_type == StateType::FIRST_SUB_SLOT || state_type == StateType::END_OF_SUB_SLOT) return true;
  const u128 ss_start_iters = total_iters - last_ip;
  std::uint64_t already_infused = 0;
  for (const auto& [challenge, iters] : reward_challenge_cache) {
    if (iters.value() > ss_start_iters) ++already_infused;
  }
  return already_infused < constants_.MAX_SUB_SLOT_BLOCKS.value();
}

std::optional<SubEpochSummary> LastState::get_next_sub_epoch_summary() const {
  if (state_type != StateType::PEAK) return std::nullopt;
  // The summary waits for a deficit of 0, even when the sub-epoch's last block has already passed.
  if (passed_ses_height_but_not_yet_included && deficit == 0) return sub_epoch_summary;
  return std::nullopt;
}

std::optional<bytes32> LastState::get_challenge(Chain chain) const {
  const std::uint8_t min_blocks = constants_.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
  switch (state_type) {
    case StateType::FIRST_SUB_SLOT:
      if (chain == Chain::CHALLENGE_CHAIN || chain == Chain::REWARD_CHAIN) return constants_.GENESIS_CHALLENGE;
      return std::nullopt;
    case StateType::PEAK: {
      const RewardChainBlock& block = peak->reward_chain_block;
      if (chain == Chain::CHALLENGE_CHAIN) return block.challenge_chain_ip_vdf.challenge;
      if (chain == Chain::REWARD_CHAIN) return block.get_hash();
      if (chain == Chain::INFUSED_CHALLENGE_CHAIN) {
        if (block.infused_challenge_chain_ip_vdf) return block.infused_challenge_chain_ip_vdf->challenge;
        // This block itself opened the infused chain, so there is no earlier infused VDF to take a
        // challenge from; the hash of its challenge block info serves instead. With a minimum of
        // 16 that is a deficit of 15.
        if (peak->deficit == min_blocks - 1) {
          const ChallengeBlockInfo info{block.proof_of_space, block.challenge_chain_sp_vdf,
                                        block.challenge_chain_sp_signature, block.challenge_chain_ip_vdf};
          return info.get_hash();
        }
      }
      return std::nullopt;
    }
    case StateType::END_OF_SUB_SLOT:
      if (chain == Chain::CHALLENGE_CHAIN) return subslot_end->challenge_chain.get_hash();
      if (chain == Chain::REWARD_CHAIN) return subslot_end->reward_chain.get_hash();
      // A deficit equal to the minimum means no infused chain is running, so the result is empty.
      if (chain == Chain::INFUSED_CHALLENGE_CHAIN && subslot_end->reward_chain.deficit < min_blocks) {
        if (!subslot_end->infused_challenge_chain) {
          throw ValueError("end of sub-slot with a deficit below the minimum has no infused challenge sub-slot");
        }
        return subslot_end->infused_challenge_chain->get_hash();
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Pairs with get_challenge. At a peak the challenge chain keeps its challenge and goes on from the
// block's output, while the reward chain has a new challenge and so restarts from the default
// element. In the first sub-slot the infused chain gets a form here but no challenge there, so a
// form alone does not mean the chain runs.
std::optional<ClassgroupElement> LastState::get_initial_form(Chain chain) const {
  const std::uint8_t min_blocks = constants_.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
  const ClassgroupElement default_element = ClassgroupElement::get_default_element();
  switch (state_type) {
    case StateType::FIRST_SUB_SLOT:
      if (chain == Chain::BLUEBOX) return std::nullopt;
      return default_element;
    case StateType::PEAK: {
      const RewardChainBlock& block = peak->reward_chain_block;
      if (chain == Chain::CHALLENGE_CHAIN) return block.challenge_chain_ip_vdf.output;
      if (chain == Chain::REWARD_CHAIN) return default_element;
      if (chain == Chain::INFUSED_CHALLENGE_CHAIN) {
        if (block.infused_challenge_chain_ip_vdf) return block.infused_challenge_chain_ip_vdf->output;
        if (peak->deficit == min_blocks - 1) return default_element;
      }
      return std::nullopt;
    }
    case StateType::END_OF_SUB_SLOT:
      if (chain == Chain::CHALLENGE_CHAIN || chain == Chain::REWARD_CHAIN) return default_element;
      if (chain == Chain::INFUSED_CHALLENGE_CHAIN && subslot_end->reward_chain.deficit < min_blocks) {
        return default_element;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace morv::timelord
