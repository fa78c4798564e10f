#include "morv/consensus/async/block_body_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "morv/chain/pairing_cache.hpp"
#include "morv/chain/pkm_pairs.hpp"
#include "morv/consensus/block_rewards.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/consensus/chain_walks.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/consensus/time_locks.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

using Result = BodyValidationResult;

const Logger& log() {
  static const Logger l("morv.consensus.block_body_validation");
  return l;
}

Result fail(Err code) { return Result{code, std::nullopt}; }

// A coin that a block of the fork created, with where and when.
struct ForkAddition {
  Coin coin;
  uint32 height;
  uint64 timestamp;
};

// What the blocks between the fork point and the new block did to the coin
// set, which the coin store (following the peak's chain) does not show.
struct ForkChanges {
  std::unordered_set<bytes32> removals;
  std::unordered_map<bytes32, ForkAddition> additions;
};

// Replays the blocks from `prev_hash` (at `prev_height`) down to just above
// `fork_height`, running their generators again.
async::Task<ForkChanges> replay_fork(const ConsensusConstants& constants, BlockBodyReader& reader, bytes32 prev_hash,
                                     std::int64_t prev_height, std::int64_t fork_height) {
  ForkChanges out;
  for (std::int64_t h = prev_height; h > fork_height; --h) {
    const FullBlockPtr b = co_await reader.get_full_block(prev_hash);
    if (!b) throw std::runtime_error(fmt::format("block {} of the fork is not stored", prev_hash));
    if (b->is_transaction_block() && b->transactions_info) {
      const uint64 timestamp = b->foliage_transaction_block->timestamp;
      if (b->transactions_generator) {
        FullBlockPtr of = b;
        const std::optional<BlockGenerator> generator = co_await reader.get_block_generator(std::move(of));
        if (!generator) throw std::runtime_error(fmt::format("no generator for block {} of the fork", prev_hash));
        const NPCResult npc =
            replay_block_conditions(constants, *generator, b->transactions_info->cost, b->height(), prev_hash);
        auto [removals, additions] = tx_removals_and_additions(npc.conds);
        out.removals.insert(removals.begin(), removals.end());
        for (Coin& coin : additions) {
          const bytes32 id = coin.name();
          out.additions.insert_or_assign(id, ForkAddition{std::move(coin), b->height(), timestamp});
        }
      }
      for (const Coin& coin : b->transactions_info->reward_claims_incorporated) {
        out.additions.insert_or_assign(coin.name(), ForkAddition{coin, b->height(), timestamp});
      }
    }
    prev_hash = b->prev_header_hash();
  }
  co_return out;
}

Err err_of(uint16 code) { return err_from_value(code.value()).value_or(Err::UNKNOWN); }

// What the rules read of a block, full or unfinished.
struct BodyParts {
  std::shared_ptr<const void> owner;  // keeps the block alive
  bool unfinished;
  const bytes32* prev_header_hash;
  const Foliage* foliage;
  const std::optional<FoliageTransactionBlock>* foliage_transaction_block;
  const std::optional<TransactionsInfo>* transactions_info;
  const std::optional<SerializedProgram>* transactions_generator;
  const std::vector<uint32>* transactions_generator_ref_list;
};

template <class Block>
BodyParts parts_of(std::shared_ptr<const Block> block) {
  const Block& b = *block;
  return BodyParts{block,
                   std::is_same_v<Block, UnfinishedBlock>,
                   &b.prev_header_hash(),
                   &b.foliage,
                   &b.foliage_transaction_block,
                   &b.transactions_info,
                   &b.transactions_generator,
                   &b.transactions_generator_ref_list};
}

// The numbers of the steps are those of docs/consensus.md ("Body
// validation").
async::Task<Result> validate_body(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                  BlockBodyReader& reader, std::optional<BlockRecord> peak, BodyParts block,
                                  uint32 height, std::optional<NPCResult> npc_result,
                                  std::optional<uint32> fork_point_with_peak, bool validate_signature) {
  const std::vector<uint32>& refs = *block.transactions_generator_ref_list;
  const std::optional<SerializedProgram>& generator = *block.transactions_generator;

  // 1. A non-transaction block carries no transaction data.
  if (!block.foliage->foliage_transaction_block_hash) {
    if (*block.foliage_transaction_block || *block.transactions_info || generator || !refs.empty()) {
      co_return fail(Err::NOT_BLOCK_BUT_HAS_DATA);
    }
    co_return Result{};
  }
  // 2. A transaction block carries it.
  if (!*block.foliage_transaction_block || !*block.transactions_info) {
    co_return fail(Err::IS_TRANSACTION_BLOCK_BUT_NO_DATA);
  }
  const FoliageTransactionBlock& ftb = **block.foliage_transaction_block;
  const TransactionsInfo& info = **block.transactions_info;

  // 3. The hashes that tie them to the foliage.
  if (ftb.transactions_info_hash != info.get_hash()) co_return fail(Err::INVALID_TRANSACTIONS_INFO_HASH);
  if (*block.foliage->foliage_transaction_block_hash != ftb.get_hash()) co_return fail(Err::INVALID_FOLIAGE_BLOCK_HASH);

  // 4. The reward coins of the previous transaction block and of the blocks
  // since it; none at genesis.
  std::optional<BlockRecord> prev_transaction_block;
  std::vector<Coin> expected_reward_coins;
  if (height > 0) {
    prev_transaction_block = chain.block_record(ftb.prev_transaction_block_hash);
    expected_reward_coins = get_reward_claims(constants, chain, *prev_transaction_block);
  }
  // 5. The block claims exactly those, as a set and in number.
  const std::vector<Coin>& reward_coins = info.reward_claims_incorporated;
  if (reward_coins.size() != expected_reward_coins.size() ||
      std::unordered_set<Coin>(reward_coins.begin(), reward_coins.end()) !=
          std::unordered_set<Coin>(expected_reward_coins.begin(), expected_reward_coins.end())) {
    co_return fail(Err::INVALID_REWARD_COINS);
  }

  // 6. The generator root.
  if (compute_generator_root(generator) != info.generator_root) {
    co_return fail(Err::INVALID_TRANSACTIONS_GENERATOR_HASH);
  }
  // 7. The references.
  if (refs.empty()) {
    if (info.generator_refs_root != compute_generator_refs_root({})) {
      co_return fail(Err::INVALID_TRANSACTIONS_GENERATOR_REFS_ROOT);
    }
  } else {
    if (!generator || compute_generator_refs_root(refs) != info.generator_refs_root) {
      co_return fail(Err::INVALID_TRANSACTIONS_GENERATOR_REFS_ROOT);
    }
    if (refs.size() > constants.MAX_GENERATOR_REF_LIST_SIZE.value()) co_return fail(Err::TOO_MANY_GENERATOR_REFS);
    if (std::any_of(refs.begin(), refs.end(), [&](const uint32& r) { return r >= height; })) {
      co_return fail(Err::FUTURE_GENERATOR_REFS);
    }
  }

  // 8. Cost, and what the spends remove and add.
  if (!generator) npc_result.reset();
  std::vector<bytes32> removals;
  std::unordered_map<bytes32, bytes32> removal_puzzle_hashes;
  std::vector<Coin> tx_additions;
  uint64 cost(0);
  if (generator) {
    if (!npc_result) throw std::logic_error("body validation of a block with a generator needs its result");
    cost = npc_result->cost;
    if (cost > constants.MAX_BLOCK_COST_ZOBU) co_return fail(Err::BLOCK_COST_EXCEEDS_MAX);
    if (npc_result->error) co_return fail(err_of(*npc_result->error));
    for (const Spend& spend : npc_result->conds->spends) {
      removals.push_back(spend.coin_id);
      removal_puzzle_hashes.insert_or_assign(spend.coin_id, spend.puzzle_hash);
      for (const auto& [puzzle_hash, amount, hint] : spend.create_coin) {
        tx_additions.push_back(Coin{spend.coin_id, puzzle_hash, amount});
      }
    }
  }
  // 9. The cost the block claims.
  if (info.cost != cost) co_return fail(Err::INVALID_BLOCK_COST);

  // 10. Amounts. (Amounts are unsigned: none is negative.)
  std::vector<Coin> all_additions = tx_additions;
  all_additions.insert(all_additions.end(), reward_coins.begin(), reward_coins.end());
  for (const Coin& coin : all_additions) {
    if (coin.amount > constants.MAX_COIN_AMOUNT) co_return fail(Err::COIN_AMOUNT_EXCEEDS_MAXIMUM);
  }

  // 11. The additions and removals roots.
  std::vector<std::pair<Coin, bytes32>> additions_with_ids;
  additions_with_ids.reserve(all_additions.size());
  for (const Coin& coin : all_additions) additions_with_ids.emplace_back(coin, coin.name());
  if (const auto e = validate_block_merkle_roots(ftb.additions_root, ftb.removals_root, additions_with_ids, removals)) {
    co_return fail(*e);
  }
  // 12. The filter.
  if (std_hash(ByteSpan(compute_transactions_filter(all_additions, removals))) != ftb.filter_hash) {
    co_return fail(Err::INVALID_TRANSACTIONS_FILTER_HASH);
  }

  // 13. No coin created twice, none spent twice.
  std::unordered_map<bytes32, Coin> additions_by_id;
  for (const auto& [coin, id] : additions_with_ids) {
    if (!additions_by_id.emplace(id, coin).second) co_return fail(Err::DUPLICATE_OUTPUT);
  }
  if (removal_puzzle_hashes.size() != removals.size()) co_return fail(Err::DOUBLE_SPEND);

  // 14. Where the block's chain leaves the peak's.
  std::int64_t fork_height = -1;
  if (peak && height > 0) {
    if (fork_point_with_peak) {
      fork_height = fork_point_with_peak->value();
    } else {
      fork_height = find_fork_point_in_chain(chain, *peak, chain.block_record(*block.prev_header_hash));
    }
  }

  // 15. What the fork did since then.
  ForkChanges fork;
  if (height > 0) {
    const bytes32 prev_hash = *block.prev_header_hash;
    const std::int64_t prev_height = std::int64_t{height.value()} - 1;
    ForkChanges replayed = co_await replay_fork(constants, reader, prev_hash, prev_height, fork_height);
    fork = std::move(replayed);
  }

  // 16. The records of the removed coins, as the block's chain sees them.
  const uint64 timestamp = ftb.timestamp;
  std::map<bytes32, CoinRecord> removal_records;
  std::vector<bytes32> stored_removals;
  for (const bytes32& id : removals) {
    if (const auto it = additions_by_id.find(id); it != additions_by_id.end()) {
      // Created and spent in this block.
      removal_records.emplace(id, CoinRecord{it->second, height, height, false, timestamp});
    } else if (fork.removals.contains(id)) {
      co_return fail(Err::DOUBLE_SPEND_IN_FORK);
    } else {
      stored_removals.push_back(id);
    }
  }
  std::unordered_map<bytes32, CoinRecord> stored;
  if (!stored_removals.empty()) {
    std::vector<bytes32> ids = stored_removals;
    std::vector<CoinRecord> found = co_await reader.get_coin_records(std::move(ids));
    for (CoinRecord& r : found) {
      const bytes32 id = r.name();
      stored.insert_or_assign(id, std::move(r));
    }
  }
  for (const bytes32& id : stored_removals) {
    const auto it = stored.find(id);
    if (it != stored.end() && std::int64_t{it->second.confirmed_block_index.value()} <= fork_height) {
      // On the chain both share: spent there is spent here too.
      if (it->second.spent() && std::int64_t{it->second.spent_block_index.value()} <= fork_height) {
        co_return fail(Err::DOUBLE_SPEND);
      }
      removal_records.emplace(id, it->second);
      continue;
    }
    const auto added = fork.additions.find(id);
    if (added == fork.additions.end()) {
      log().error("Err.UNKNOWN_UNSPENT: COIN ID: {} NPC RESULT: {}", id,
                  npc_result ? npc_result->to_string() : std::string("None"));
      co_return fail(Err::UNKNOWN_UNSPENT);
    }
    const ForkAddition& a = added->second;
    removal_records.emplace(id, CoinRecord{a.coin, a.height, uint32(0), false, a.timestamp});
  }

  // 17. Nothing minted; the fees. Sums are exact: a wrapped sum could hide
  // minting.
  uint128 removed(0), added(0);
  for (const auto& [id, record] : removal_records) removed = checked_add<uint128>(removed, record.coin.amount);
  for (const Coin& coin : tx_additions) added = checked_add<uint128>(added, coin.amount);
  if (removed < added) co_return fail(Err::MINTING_COIN);
  const uint128 fees = checked_sub<uint128>(removed, added);

  // 18. Reserved fee, the farmer coin's room, and the fees the block claims.
  if (npc_result && fees < npc_result->conds->reserve_fee) co_return fail(Err::RESERVE_FEE_CONDITION_FAILED);
  if (checked_add<uint128>(fees, calculate_base_farmer_reward(height)) > constants.MAX_COIN_AMOUNT) {
    co_return fail(Err::COIN_AMOUNT_EXCEEDS_MAXIMUM);
  }
  if (fees != info.fees) co_return fail(Err::INVALID_BLOCK_FEE_AMOUNT);

  // 19. Every spend names its coin's puzzle.
  for (const auto& [id, record] : removal_records) {
    if (record.coin.puzzle_hash != removal_puzzle_hashes.at(id)) co_return fail(Err::WRONG_PUZZLE_HASH);
  }

  // 20. Time locks against the previous transaction block; its timestamp
  // from SOFT_FORK2_HEIGHT on, the block's own before.
  if (npc_result) {
    const uint32 prev_tx_height = prev_transaction_block ? prev_transaction_block->height : uint32(0);
    uint64 lock_time = timestamp;
    if (height >= constants.SOFT_FORK2_HEIGHT) {
      lock_time = prev_transaction_block ? prev_transaction_block->timestamp.value() : uint64(0);
    }
    if (const auto e = mempool_check_time_locks(removal_records, *npc_result->conds, prev_tx_height, lock_time)) {
      co_return fail(*e);
    }
  }

  // 21. What the aggregate signature must cover.
  std::vector<bytes48> pks;
  std::vector<Bytes> msgs;
  if (npc_result) {
    std::tie(pks, msgs) = pkm_pairs(*npc_result->conds, constants.AGG_SIG_ME_ADDITIONAL_DATA);
  }
  // 22. The signature. (Any value may be a valid signature: the identity
  // signs nothing.)
  if (validate_signature && !aggregate_verify(pks, msgs, info.aggregated_signature, block.unfinished)) {
    co_return fail(Err::BAD_AGGREGATE_SIGNATURE);
  }
  // 23. Valid.
  co_return Result{std::nullopt, std::move(npc_result)};
}

}  // namespace

async::Task<BodyValidationResult> validate_block_body(const ConsensusConstants& constants,
                                                      const BlockchainInterface& chain, BlockBodyReader& reader,
                                                      std::optional<BlockRecord> peak, FullBlockPtr block,
                                                      uint32 height, std::optional<NPCResult> npc_result,
                                                      std::optional<uint32> fork_point_with_peak,
                                                      bool validate_signature) {
  return validate_body(constants, chain, reader, std::move(peak), parts_of(std::move(block)), height,
                                  std::move(npc_result), fork_point_with_peak, validate_signature);
}

async::Task<BodyValidationResult> validate_block_body(const ConsensusConstants& constants,
                                                      const BlockchainInterface& chain, BlockBodyReader& reader,
                                                      std::optional<BlockRecord> peak,
                                                      std::shared_ptr<const UnfinishedBlock> block, uint32 height,
                                                      std::optional<NPCResult> npc_result,
                                                      std::optional<uint32> fork_point_with_peak,
                                                      bool validate_signature) {
  return validate_body(constants, chain, reader, std::move(peak), parts_of(std::move(block)), height,
                                        std::move(npc_result), fork_point_with_peak, validate_signature);
}

}  // namespace morv
