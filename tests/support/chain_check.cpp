#include "support/chain_check.hpp"

#include <fmt/format.h>

#include "morv/chain/npc_result.hpp"
#include "morv/chain/run_generator.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/header_validation.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"

namespace morv::testing {

const async::Clock& late_clock() {
  static const async::ManualClock clock(4'000'000'000.0);
  return clock;
}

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
  if (run.error) throw std::runtime_error(fmt::format("the generator of block {} fails: {}", block.height(), err_name(*run.error)));
  const NPCResult npc{std::nullopt, run.conditions, run.conditions->cost};
  std::vector<bytes32> removals;
  for (const Spend& spend : run.conditions->spends) removals.push_back(spend.coin_id);
  return {additions_for_npc(npc), std::move(removals)};
}

HeaderBlock header_block_of(const FullBlock& block, std::span<const FullBlock> chain) {
  auto [additions, removals] = block_additions_and_removals(block, chain);
  return get_block_header(block, additions, removals);
}

::testing::AssertionResult headers_are_valid(const ConsensusConstants& constants, std::span<const FullBlock> blocks,
                                             const async::Clock& clock) {
  simulator::BlockRecords records;
  for (const FullBlock& block : blocks) {
    const BlockRecord* prev = records.empty() ? nullptr : &records.last();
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
    records.add(block_to_block_record(constants, records, *r.required_iters, &block, nullptr));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace morv::testing
