/*
 * Builds a block in two steps: create_unfinished_block settles the signage-point hashes, obtains
 * their signatures and hands the unfinished reward-chain block to create_foliage, which decides
 * whether the block carries transactions and computes what it commits to. Later
 * unfinished_block_to_full_block adds the infusion-point VDFs and takes that decision again
 * against the parent at that point. Hashes are built from the inside out, transactions info first,
 * then the foliage transaction block, then the foliage, so a changed inner part needs the outer
 * hashes and signatures made anew. Both steps read earlier records through `chain` and keep no
 * state between calls.
 */
#include "morv/consensus/block_creation.hpp"

#include <fmt/format.h>

#include "morv/chain/run_generator.hpp"
#include "morv/consensus/block_rewards.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/consensus/chain_walks.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/util/merkle_set.hpp"
#include "morv/util/mt19937.hpp"

namespace morv {
namespace {

const Logger& log() {
  static const Logger l("morv.consensus.block_creation");
  return l;
}

// Extension data ranges over 0 .. kExtensionDataMax.
constexpr std::uint32_t kExtensionDataMax = 100'000'000;

// A number in 0 .. kExtensionDataMax from an MT19937 keyed by the seed's
// bytes as little-endian 32-bit words, as 32 bytes big-endian. Draws of 27
// bits are repeated until one is in range, so that every value is equally
// likely.
bytes32 extension_data(ByteSpan seed) {
  // The word count is rounded up and the last word is padded with zero bytes: the seed 01 02 03 04
  // 05 gives the key words 0x04030201 and 0x00000005. Seeds that differ just in zero bytes within
  // that padding therefore give the same number.
  std::vector<std::uint32_t> key((seed.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < seed.size(); ++i) key[i / 4] |= std::uint32_t{seed[i]} << (8 * (i % 4));
  std::mt19937 gen = mt19937_from_key(key);
  std::uint32_t value;
  do {
    // Dropping 5 of 32 bits leaves 0 .. 134,217,727, so about one draw in four is rejected. Taking
    // a remainder instead would make the low values more likely.
    value = gen() >> 5;
  } while (value > kExtensionDataMax);
  std::array<std::uint8_t, 32> out{};
  // The number fills the last four bytes and the first 28 stay zero: 100,000,000 is 0x05F5E100, so
  // bytes 28 to 31 become 05 F5 E1 00.
  for (int i = 0; i < 4; ++i) out[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes32(out);
}

// Block creation runs generators as the mempool does, with the flags that
// the main network's soft-fork height gives for `height`.
std::uint32_t creation_run_flags(uint32 height) {
  std::uint32_t flags = MEMPOOL_MODE;
  if (height >= default_constants().SOFT_FORK2_HEIGHT) flags |= ENABLE_ASSERT_BEFORE | NO_RELATIVE_CONDITIONS_ON_EPHEMERAL;
  return flags;
}

// Coins of up to 2^64 - 1 grints each: a block's sum may pass 64 bits.
uint128 sum_amounts(std::span<const Coin> coins) {
  uint128 total(0);
  for (const Coin& c : coins) total = checked_add<uint128>(total, c.amount);
  return total;
}

}  // namespace

// Works in two parts. The farmer's block data is built and signed for every block; a block that is
// not a transaction block returns right after that, with the given transactions ignored. Otherwise
// cost, fees, reward claims and roots are worked out in turn, and the plot key is asked for a
// second signature, over the foliage transaction block's hash.
FoliageResult create_foliage(const ConsensusConstants& constants, const BlockchainInterface& chain,
                             const RewardChainBlockUnfinished& reward_block, const BlockTransactions& transactions,
                             const BlockRecord* prev_block, uint128 sp_total_iters, uint64 timestamp,
                             const bytes32& farmer_reward_puzzle_hash, const PoolTarget& pool_target,
                             const PlotSignatureFn& get_plot_signature, const PoolSignatureFn& get_pool_signature,
                             ByteSpan seed) {
  const ProofOfSpace& pos = reward_block.proof_of_space;

  // Whether this becomes a transaction block, and the one before it.
  bool is_transaction_block = true;
  // Stays empty for the genesis block, where the genesis challenge takes its place further down.
  // For a later transaction block it is set here, and the reward claims depend on that.
  std::optional<BlockRecord> prev_transaction_block;
  if (prev_block != nullptr) {
    auto [is_tx, prev_tx] = get_prev_transaction_block(*prev_block, chain, sp_total_iters);
    is_transaction_block = is_tx;
    if (is_tx) prev_transaction_block = std::move(prev_tx);
  }

  // The farmer's data and its signature.
  const uint32 height = prev_block == nullptr ? uint32(0) : uint32(prev_block->height.value() + std::uint64_t{1});
  // This is the hash of the unfinished reward-chain block. It goes both into the signed block data
  // and into the foliage itself; at infusion just the foliage's own copy is replaced, so the
  // signature over the block data still holds.
  const bytes32 reward_block_hash = reward_block.get_hash();
  const FoliageBlockData block_data{reward_block_hash, pool_target, get_pool_signature(pool_target, pos.pool_public_key),
                                    farmer_reward_puzzle_hash, extension_data(seed)};
  const bls::G2Element block_data_signature = get_plot_signature(block_data.get_hash(), pos.plot_public_key);

  // The parent.
  const bytes32 prev_block_hash = prev_block == nullptr ? constants.GENESIS_CHALLENGE : prev_block->header_hash;

  FoliageResult result{Foliage{prev_block_hash, reward_block_hash, block_data, block_data_signature, std::nullopt,
                               std::nullopt},
                       std::nullopt, std::nullopt, std::nullopt};
  if (!is_transaction_block) return result;

  // Cost and fees. A generator that fails would make a block that every
  // node refuses, losing the win: the block is made without it instead.
  std::optional<BlockGenerator> generator = transactions.generator;
  // Stays 0 without a generator, even if the caller gave a price.
  std::uint64_t cost = 0;
  if (generator && transactions.priced) {
    cost = transactions.priced->cost.value();
  } else if (generator) {
    std::vector<Bytes> refs;
    refs.reserve(generator->generator_refs.size());
    for (const SerializedProgram& r : generator->generator_refs) refs.push_back(r.bytes());
    // The run is bounded by the block's maximum cost, and the cost it reports is what the
    // transactions info commits to. The references must be passed in the order of generator_refs,
    // as the program sees them by position.
    const GeneratorResult run =
        run_block_generator(generator->program.bytes(), refs,
                            static_cast<std::uint64_t>(constants.MAX_BLOCK_COST_ZOBU.value()), creation_run_flags(height));
    if (run.error) {
      log().error("the block generator failed ({}); the block at height {} is made without transactions",
                  err_name(*run.error), height);
      // Clearing the generator is what drops the rest: the checks on it below then leave the coins
      // empty, the signature at its default, and cost and fees at 0. The block still claims its
      // rewards.
      generator.reset();
    } else {
      cost = run.conditions->cost.value();
    }
  }
  std::span<const Coin> tx_additions;
  std::span<const Coin> tx_removals;
  bls::G2Element aggregate_signature;
  std::uint64_t fees = 0;
  if (generator) {
    tx_additions = transactions.additions;
    tx_removals = transactions.removals;
    aggregate_signature = transactions.aggregate_signature;
  }
  if (generator && transactions.priced) {
    fees = transactions.priced->fees.value();
  } else if (generator) {
    // Fees are what the spends remove but do not add again: removals of 10 grints and additions of
    // 7 leave 3, and equal sums leave 0. The sums are compared before subtracting, so an excess of
    // additions is reported with both amounts.
    const uint128 removed = sum_amounts(tx_removals);
    const uint128 added = sum_amounts(tx_additions);
    if (removed < added) {
      throw ValueError(fmt::format("the block's additions ({} grints) exceed its removals ({} grints)", added, removed));
    }
    fees = checked_sub<uint64>(removed, added).value();
  }

  // The rewards this block pays out.
  std::vector<Coin> reward_claims;
  // A height above 0 means there is a parent, and non-transaction blocks have returned already, so
  // the optional is set here. The claims pay for earlier blocks; this block's own reward falls to
  // a later transaction block.
  if (height > 0) reward_claims = get_reward_claims(constants, chain, *prev_transaction_block);

  // What the block adds and removes, and the commitments to it.
  std::vector<Coin> additions(tx_additions.begin(), tx_additions.end());
  // The reward coins join the additions after the fees are computed. They have no matching
  // removals, so counting them earlier would make the additions look larger than what was spent.
  additions.insert(additions.end(), reward_claims.begin(), reward_claims.end());
  std::vector<bytes32> removal_ids;
  removal_ids.reserve(tx_removals.size());
  for (const Coin& c : tx_removals) removal_ids.push_back(c.name());
  const Bytes filter = compute_transactions_filter(additions, removal_ids);
  const std::vector<uint32> no_refs;
  // A reference and not a copy: it points into `generator`, so it must not be used once the
  // generator is moved into the result.
  const std::vector<uint32>& refs = generator ? generator->block_height_list : no_refs;

  // The transactions info.
  TransactionsInfo info{compute_generator_root(generator ? std::optional(generator->program) : std::nullopt),
                        compute_generator_refs_root(refs),
                        aggregate_signature,
                        uint64(fees),
                        uint64(cost),
                        std::move(reward_claims)};

  // The foliage transaction block and its signature.
  const bytes32 prev_tx_hash =
      prev_transaction_block ? prev_transaction_block->header_hash : constants.GENESIS_CHALLENGE;
  // Commits to the transactions info by its hash, so cost, fees, signature and reward claims must
  // be final by now. The additions root and the filter cover the reward coins too, since both are
  // computed from the joined list.
  const FoliageTransactionBlock ftb{prev_tx_hash,
                                    timestamp,
                                    std_hash(ByteSpan(filter)),
                                    compute_additions_root(additions),
                                    compute_merkle_set_root(removal_ids),
                                    info.get_hash()};
  const bytes32 ftb_hash = ftb.get_hash();

  // The foliage names and signs it.
  result.foliage.foliage_transaction_block_hash = ftb_hash;
  result.foliage.foliage_transaction_block_signature = get_plot_signature(ftb_hash, pos.plot_public_key);
  result.foliage_transaction_block = ftb;
  result.transactions_info = std::move(info);
  result.generator = std::move(generator);
  return result;
}

// Settles the two signage-point hashes first, since the signatures cover them, then the total
// iterations, and then the reward-chain block that the foliage hashes. The order is fixed by these
// dependencies.
UnfinishedBlock create_unfinished_block(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                        const UnfinishedBlockInputs& in, const PlotSignatureFn& get_plot_signature,
                                        const PoolSignatureFn& get_pool_signature) {
  // Infusion iterations count from the start of the sub-slot that holds the infusion point. A
  // signage point with a larger count than its infusion point must therefore lie in the sub-slot
  // before.
  const bool overflow = in.sp_iters > in.ip_iters;
  const uint128 sp_total_iters = checked_add<uint128>(in.sub_slot_start_total_iters, in.sp_iters);

  // What the two signage-point signatures cover.
  SignagePoint signage_point = in.signage_point;
  bytes32 cc_sp_hash;
  bytes32 rc_sp_hash;
  if (signage_point.cc_vdf) {
    if (!signage_point.rc_vdf) throw ValueError("a signage point with a challenge-chain VDF needs its reward-chain VDF");
    cc_sp_hash = signage_point.cc_vdf->output.get_hash();
    rc_sp_hash = signage_point.rc_vdf->output.get_hash();
  } else {
    // Without a VDF the signage point is the start of the sub-slot, so the signatures cover the
    // challenges in force there: the sub-slot's own for the challenge chain, and for the reward
    // chain the hash of the last finished reward-chain sub-slot.
    cc_sp_hash = in.slot_cc_challenge;
    if (!in.finished_sub_slots.empty()) {
      rc_sp_hash = in.finished_sub_slots.back().reward_chain.get_hash();
    } else if (in.prev_block == nullptr) {
      rc_sp_hash = constants.GENESIS_CHALLENGE;
    } else {
      // With no sub-slot finished since the parent, the hash is held by the block that opened the
      // current sub-slot. The walk goes back to it, so `chain` must hold the records from the
      // parent down to that block.
      const BlockRecord* curr = in.prev_block;
      while (!curr->first_in_sub_slot()) curr = &chain.block_record(curr->prev_hash);
      // first_in_sub_slot() looks at the challenge slot hashes, not at these, so their presence is
      // checked apart before back() is called on the list.
      if (!curr->finished_reward_slot_hashes || curr->finished_reward_slot_hashes->empty()) {
        throw std::logic_error("a first-in-sub-slot record without finished reward slot hashes");
      }
      rc_sp_hash = curr->finished_reward_slot_hashes->back();
    }
    // Clears a reward-chain VDF or proofs that came without a challenge-chain VDF, so that the
    // block carries nothing the hashes above were not taken from.
    signage_point = SignagePoint{};
  }

  // The signatures; the challenge-chain one is checked, since a block
  // with a wrong one would be refused by everyone.
  const bls::G1Element& plot_key = in.proof_of_space.plot_public_key;
  const bls::G2Element cc_sp_signature = get_plot_signature(cc_sp_hash, plot_key);
  if (!bls::AugSchemeMPL::verify(plot_key, ByteSpan(cc_sp_hash.data(), cc_sp_hash.size()), cc_sp_signature)) {
    throw ValueError("the challenge-chain signage-point signature does not verify under the plot key");
  }
  const bls::G2Element rc_sp_signature = get_plot_signature(rc_sp_hash, plot_key);

  // Total iterations: an overflow block is infused in the next sub-slot.
  uint128 total_iters = checked_add<uint128>(in.sub_slot_start_total_iters, in.ip_iters);
  // Example with sub-slots of 1000 iterations starting at 5000: a signage point at 950 and an
  // infusion point at 30 overflow, so total_iters is 5000 + 30 + 1000 = 6030, while sp_total_iters
  // is 5950.
  if (overflow) total_iters = checked_add<uint128>(total_iters, in.sub_slot_iters);

  // The unfinished reward-chain block.
  const RewardChainBlockUnfinished reward_block{total_iters,         in.signage_point_index, in.slot_cc_challenge,
                                                in.proof_of_space,   signage_point.cc_vdf,   cc_sp_signature,
                                                signage_point.rc_vdf, rc_sp_signature};

  // The foliage.
  FoliageResult foliage = create_foliage(constants, chain, reward_block, in.transactions, in.prev_block,
                                         sp_total_iters, in.timestamp, in.farmer_reward_puzzle_hash, in.pool_target,
                                         get_plot_signature, get_pool_signature, in.seed);

  // The block.
  std::optional<SerializedProgram> program;
  std::vector<uint32> refs;
  // Program and references are taken from the foliage's result and not from the inputs. A
  // generator that was left out would otherwise appear in a block whose roots commit to none.
  if (foliage.generator) {
    program = std::move(foliage.generator->program);
    refs = std::move(foliage.generator->block_height_list);
  }
  return UnfinishedBlock{in.finished_sub_slots,
                         reward_block,
                         std::move(signage_point.cc_proof),
                         std::move(signage_point.rc_proof),
                         std::move(foliage.foliage),
                         std::move(foliage.foliage_transaction_block),
                         std::move(foliage.transactions_info),
                         std::move(program),
                         std::move(refs)};
}

// Copies the foliage and changes just the fields that depend on the infusion point, then builds
// the reward-chain block, whose hash the foliage needs before it moves into the full block.
FullBlock unfinished_block_to_full_block(const UnfinishedBlock& unfinished, const InfusionPointVdfs& ip,
                                         std::vector<EndOfSubSlotBundle> finished_sub_slots,
                                         const BlockRecord* prev_block, const BlockchainInterface& chain,
                                         uint128 sp_total_iters, uint64 difficulty) {
  const RewardChainBlockUnfinished& u = unfinished.reward_chain_block;
  Foliage foliage = unfinished.foliage;
  uint128 weight = difficulty;
  uint32 height(0);
  bool is_transaction_block = true;
  if (prev_block != nullptr) {
    // A transaction block infused after the signage point takes the
    // transaction parts away.
    is_transaction_block = get_prev_transaction_block(*prev_block, chain, sp_total_iters).first;
    // Weight is the sum of difficulties along the chain: a parent of weight 1000 and a difficulty
    // of 7 give 1007. The genesis block starts at its own difficulty.
    weight = checked_add<uint128>(prev_block->weight, difficulty);
    height = uint32(prev_block->height.value() + std::uint64_t{1});
    // The parent may have changed since the signage point, as other blocks can be infused in
    // between. The hash is in neither of the two structures the foliage signatures cover, so it
    // can be replaced without signing again.
    foliage.prev_block_hash = prev_block->header_hash;
    if (!is_transaction_block) {
      // Hash and signature go together, and before the foliage is moved into the block. A hash
      // left behind would name a foliage transaction block that the full block does not carry.
      foliage.foliage_transaction_block_hash.reset();
      foliage.foliage_transaction_block_signature.reset();
    }
  }

  // The reward-chain block and the whole block.
  const RewardChainBlock reward_chain_block{weight,
                                            height,
                                            u.total_iters,
                                            u.signage_point_index,
                                            u.pos_ss_cc_challenge_hash,
                                            u.proof_of_space,
                                            u.challenge_chain_sp_vdf,
                                            u.challenge_chain_sp_signature,
                                            ip.cc_vdf,
                                            u.reward_chain_sp_vdf,
                                            u.reward_chain_sp_signature,
                                            ip.rc_vdf,
                                            ip.icc_vdf,
                                            is_transaction_block};
  // The foliage names the finished reward-chain block.
  foliage.reward_block_hash = reward_chain_block.get_hash();

  FullBlock block{std::move(finished_sub_slots),
                  reward_chain_block,
                  unfinished.challenge_chain_sp_proof,
                  ip.cc_proof,
                  unfinished.reward_chain_sp_proof,
                  ip.rc_proof,
                  ip.icc_proof,
                  std::move(foliage),
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  {}};
  // Follows the same decision as the resets above, so the foliage's hash and the parts it commits
  // to are dropped together.
  if (is_transaction_block) {
    block.foliage_transaction_block = unfinished.foliage_transaction_block;
    block.transactions_info = unfinished.transactions_info;
    block.transactions_generator = unfinished.transactions_generator;
    block.transactions_generator_ref_list = unfinished.transactions_generator_ref_list;
  }
  return block;
}

}  // namespace morv
