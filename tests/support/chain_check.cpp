/*
 * Replays a chain from genesis, checking one block at a time against the state left by those
 * before it. For each block the expected difficulty and sub-slot iterations are derived from
 * earlier records, the header form is rebuilt by running the block's generator, and the header is
 * validated. Body checks then read blocks and coins from an in-memory store. A block enters the
 * store and the records only once its checks pass, so the first failure ends the replay.
 */
#include "support/chain_check.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include <unordered_map>

#include "async/run_loop.hpp"
#include "morv/chain/npc_result.hpp"
#include "morv/consensus/async/block_body_validation.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/chain/run_generator.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/header_validation.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"

namespace morv::testing {

const async::Clock& late_clock() {
  // Static because callers keep a reference, also through the default arguments. The fixed value
  // keeps results independent of the machine's time.
  static const async::ManualClock clock(4'000'000'000.0);
  return clock;
}

// Heights in the reference list index `chain` directly, so the span must start at genesis without
// gaps. A referenced block that has no generator makes value() throw.
std::pair<std::vector<Coin>, std::vector<bytes32>> block_additions_and_removals(const FullBlock& block,
                                                                                std::span<const FullBlock> chain) {
  if (!block.transactions_generator) return {};
  std::vector<Bytes> refs;
  for (const uint32 height : block.transactions_generator_ref_list) {
    refs.push_back(chain[height.value()].transactions_generator.value().bytes());
  }
  const GeneratorResult run = run_block_generator(block.transactions_generator->bytes(), refs,
                                                  static_cast<std::uint64_t>(default_constants().MAX_BLOCK_COST_ZOBU.value()),
                                                  LIMIT_STACK);
  // A failing generator throws here, so check_chain passes on an exception instead of returning an
  // assertion failure.
  if (run.error) throw std::runtime_error(fmt::format("the generator of block {} fails: {}", block.height(), err_name(*run.error)));
  // Wrapped as an error-free result so that additions_for_npc can derive the created coins from
  // the conditions.
  const NPCResult npc{std::nullopt, run.conditions, run.conditions->cost};
  std::vector<bytes32> removals;
  for (const Spend& spend : run.conditions->spends) removals.push_back(spend.coin_id);
  return {additions_for_npc(npc), std::move(removals)};
}

HeaderBlock header_block_of(const FullBlock& block, std::span<const FullBlock> chain) {
  auto [additions, removals] = block_additions_and_removals(block, chain);
  return get_block_header(block, additions, removals);
}

namespace {

// The blocks and coin set of a chain checked from genesis on: what body
// validation reads. Blocks are added after their check.
class ChainCheckStorage final : public BlockBodyReader {
 public:
  // Keeps only a view: the blocks must outlive the storage. The view spans the whole chain, while
  // blocks_ and coins_ hold just what add() has taken in.
  explicit ChainCheckStorage(std::span<const FullBlock> chain) : chain_(chain) {}

  async::Task<FullBlockPtr> get_full_block(bytes32 header_hash) override {
    const auto it = blocks_.find(header_hash);
    co_return it == blocks_.end() ? nullptr : it->second;
  }
  async::Task<std::vector<CoinRecord>> get_coin_records(std::vector<bytes32> coin_ids) override {
    std::vector<CoinRecord> out;
    for (const bytes32& id : coin_ids) {
      // Unknown ids are skipped, so the result can be shorter than the request.
      if (const auto it = coins_.find(id); it != coins_.end()) out.push_back(it->second);
    }
    co_return out;
  }
  async::Task<std::optional<BlockGenerator>> get_block_generator(FullBlockPtr block) override {
    co_return generator_of(*block);
  }

  std::optional<BlockGenerator> generator_of(const FullBlock& block) const {
    if (!block.transactions_generator) return std::nullopt;
    BlockGenerator g{*block.transactions_generator, {}, block.transactions_generator_ref_list};
    for (const uint32 height : block.transactions_generator_ref_list) {
      g.generator_refs.push_back(chain_[height.value()].transactions_generator.value());
    }
    return g;
  }

  // The block joins the chain: its coins are created and spent.
  void add(const FullBlock& block) {
    blocks_.emplace(block.header_hash(), std::make_shared<const FullBlock>(block));
    // Without transactions info the block is stored but changes no coins.
    if (!block.transactions_info) return;
    const uint32 height = block.height();
    const uint64 timestamp = block.foliage_transaction_block->timestamp;
    auto [additions, removals] = block_additions_and_removals(block, chain_);
    for (const bytes32& id : removals) coins_.at(id).spent_block_index = height;
    // Spent index 0 marks a coin as unspent until a later add() writes the spending height. The
    // flag is false for generator coins and true for reward claims.
    for (const Coin& c : additions) coins_.insert_or_assign(c.name(), CoinRecord{c, height, uint32(0), false, timestamp});
    for (const Coin& c : block.transactions_info->reward_claims_incorporated) {
      coins_.insert_or_assign(c.name(), CoinRecord{c, height, uint32(0), true, timestamp});
    }
  }

 private:
  std::span<const FullBlock> chain_;
  std::unordered_map<bytes32, FullBlockPtr> blocks_;
  std::unordered_map<bytes32, CoinRecord> coins_;
};

::testing::AssertionResult check_chain(const ConsensusConstants& constants, std::span<const FullBlock> blocks,
                                       const async::Clock& clock, bool bodies) {
  simulator::BlockRecords records;
  ChainCheckStorage storage(blocks);
  for (const FullBlock& block : blocks) {
    const BlockRecord* prev = records.empty() ? nullptr : &records.last();
    // Height must equal position: with two records held, the next block must have height 2.
    // Looking up generators by height relies on this.
    if (block.height().value() != records.size()) {
      return ::testing::AssertionFailure() << "block " << records.size() << " has height " << block.height();
    }
    const auto [ssi, difficulty] =
        get_next_sub_slot_iters_and_difficulty(constants, !block.finished_sub_slots.empty(), prev, records);
    const HeaderValidationResult r = validate_finished_header_block(
        constants, records, header_block_of(block, blocks), true, difficulty, ssi, clock);
    if (r.error) {
      return ::testing::AssertionFailure() << "block " << block.height() << ": " << r.error->what();
    }
    if (bodies) {
      // Stays empty for a block without a generator.
      std::optional<NPCResult> npc;
      if (const std::optional<BlockGenerator> g = storage.generator_of(block)) {
        npc = get_name_puzzle_conditions(*g, static_cast<std::uint64_t>(constants.MAX_BLOCK_COST_ZOBU.value()), false,
                                        block.height(), constants);
      }
      std::optional<uint32> fork_point;
      // The block extends the peak directly, so the fork point is its parent: 4 for a block at
      // height 5, none for genesis.
      if (prev != nullptr) fork_point = prev->height;
      boost::asio::io_context io{1};
      const BodyValidationResult body = async::testing::run_loop(
          io, validate_block_body(constants, records, storage, records.get_peak(),
                                  std::make_shared<const FullBlock>(block), block.height(), npc, fork_point, true));
      if (body.error) {
        return ::testing::AssertionFailure() << "block " << block.height() << " body: " << err_name(*body.error);
      }
      // Must follow body validation; otherwise the block's own spends would already be marked
      // spent in the set it is checked against.
      storage.add(block);
    }
    // Done in both modes, since the next block's difficulty and header checks read these records.
    // required_iters is read only after the error check above.
    records.add(block_to_block_record(constants, records, *r.required_iters, &block, nullptr));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult headers_are_valid(const ConsensusConstants& constants, std::span<const FullBlock> blocks,
                                             const async::Clock& clock) {
  // The coin set stays empty in this mode, yet generators still run because the header form needs
  // its filter.
  return check_chain(constants, blocks, clock, false);
}

::testing::AssertionResult blocks_are_valid(const ConsensusConstants& constants, std::span<const FullBlock> blocks,
                                            const async::Clock& clock) {
  return check_chain(constants, blocks, clock, true);
}

}  // namespace morv::testing
