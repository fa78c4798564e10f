#include "morv/consensus/name_puzzle_conditions.hpp"

#include <exception>
#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/util/log.hpp"

namespace morv {

NPCResult get_name_puzzle_conditions(const BlockGenerator& generator, std::uint64_t max_cost, bool mempool_mode,
                                     uint32 height, const ConsensusConstants& constants) {
  std::uint32_t flags = mempool_mode ? MEMPOOL_MODE : LIMIT_STACK;
  if (height >= constants.SOFT_FORK2_HEIGHT) flags |= ENABLE_ASSERT_BEFORE | NO_RELATIVE_CONDITIONS_ON_EPHEMERAL;
  try {
    std::vector<Bytes> refs;
    refs.reserve(generator.generator_refs.size());
    for (const SerializedProgram& ref : generator.generator_refs) refs.push_back(ref.bytes());
    GeneratorResult r = run_block_generator(generator.program.bytes(), refs, max_cost, flags);
    if (r.error) return NPCResult{uint16(static_cast<std::uint16_t>(*r.error)), std::nullopt, uint64(0)};
    const uint64 cost = r.conditions->cost;
    return NPCResult{std::nullopt, std::move(r.conditions), cost};
  } catch (const std::exception& e) {
    static const Logger log("morv.consensus.name_puzzle_conditions");
    log.error("get_name_puzzle_condition failed: {}", e.what());
    return NPCResult{uint16(static_cast<std::uint16_t>(Err::GENERATOR_RUNTIME_ERROR)), std::nullopt, uint64(0)};
  }
}

}  // namespace morv
