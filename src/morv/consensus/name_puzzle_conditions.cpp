/*
 * Runs a generator under a cost limit and height-dependent flags and folds the outcomes into an
 * NPCResult. get_block_conditions narrows the general function to block rules, and
 * replay_block_conditions wraps that in turn, changing an error result into an exception.
 */
#include "morv/consensus/name_puzzle_conditions.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "morv/chain/run_generator.hpp"
#include "morv/util/log.hpp"

namespace morv {

NPCResult get_name_puzzle_conditions(const BlockGenerator& generator, std::uint64_t max_cost, bool mempool_mode,
                                     uint32 height, const ConsensusConstants& constants) {
  std::uint32_t flags = mempool_mode ? MEMPOOL_MODE : LIMIT_STACK;
  // The fork height itself is included: with SOFT_FORK2_HEIGHT at 100, a run at 99 lacks these
  // flags and one at 100 has them.
  if (height >= constants.SOFT_FORK2_HEIGHT) flags |= ENABLE_ASSERT_BEFORE | NO_RELATIVE_CONDITIONS_ON_EPHEMERAL;
  try {
    std::vector<Bytes> refs;
    refs.reserve(generator.generator_refs.size());
    for (const SerializedProgram& ref : generator.generator_refs) refs.push_back(ref.bytes());
    GeneratorResult r = run_block_generator(generator.program.bytes(), refs, max_cost, flags);
    if (r.error) return NPCResult{uint16(static_cast<std::uint16_t>(*r.error)), std::nullopt, uint64(0)};
    // Read before the move below, because the braces are evaluated left to right and r.conditions
    // would already be moved from when the cost was reached.
    const uint64 cost = r.conditions->cost;
    return NPCResult{std::nullopt, std::move(r.conditions), cost};
  } catch (const std::exception& e) {
    static const Logger log("morv.consensus.name_puzzle_conditions");
    log.error("get_name_puzzle_condition failed: {}", e.what());
    return NPCResult{uint16(static_cast<std::uint16_t>(Err::GENERATOR_RUNTIME_ERROR)), std::nullopt, uint64(0)};
  }
}

NPCResult get_block_conditions(const ConsensusConstants& constants, const BlockGenerator& generator,
                               uint64 claimed_cost, uint32 height) {
  // A claim can only lower the limit: with a maximum of 100, a claim of 40 runs under 40 and a
  // claim of 500 under 100.
  const std::uint64_t max_cost =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(constants.MAX_BLOCK_COST_ZOBU.value()), claimed_cost.value());
  return get_name_puzzle_conditions(generator, max_cost, false, height, constants);
}

NPCResult replay_block_conditions(const ConsensusConstants& constants, const BlockGenerator& generator,
                                  uint64 claimed_cost, uint32 height, const bytes32& header_hash) {
  NPCResult npc = get_block_conditions(constants, generator, claimed_cost, height);
  if (npc.error) {
    // The stored number may match no known Err, in which case the message says "unknown error".
    const std::optional<Err> e = err_from_value(npc.error->value());
    throw std::runtime_error(fmt::format("the generator of stored block {} at height {} failed: {}", header_hash,
                                         height, e ? err_name(*e) : std::string_view("unknown error")));
  }
  return npc;
}

}  // namespace morv
