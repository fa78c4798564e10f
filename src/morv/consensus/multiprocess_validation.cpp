/*
 * Turns encoded blocks into encoded verdicts. A batch first decodes the shared records into one
 * read-only cache, then runs the blocks through validate_one in order, which goes from generator
 * conditions to header rules to the aggregate signature and stops at the first error. Exceptions
 * are turned into error results at the two public functions, so the helpers below throw freely.
 * The unfinished-block path shares generator_of and get_block_conditions with the batch path, so
 * both run a generator under the same limits and flags.
 */
#include "morv/consensus/multiprocess_validation.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "morv/chain/pkm_pairs.hpp"
#include "morv/consensus/block_cache.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/consensus/header_validation.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/consensus/pre_validation_result.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/blockchain_format/block_generator.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& log() {
  static const Logger l("morv.consensus.multiprocess_validation");
  return l;
}

uint16 code(Err e) { return uint16(static_cast<std::uint16_t>(e)); }

// The block's generator with its references, which must be the block's own.
BlockGenerator generator_of(const SerializedProgram& program, const std::optional<Bytes>& encoded) {
  // Both throws here end up as UNKNOWN in the callers' handlers. Only the program is compared with
  // the block's; the references are taken as given.
  if (!encoded) throw std::invalid_argument("a block with a generator came without it");
  BlockGenerator generator = BlockGenerator::from_bytes(*encoded);
  if (generator.program != program) throw std::invalid_argument("the generator given is not the block's");
  return generator;
}

PreValidationResult validate_one(const ConsensusConstants& constants, const BlockCache& chain,
                                 const PreValidationBatch& batch, std::size_t i, const async::Clock& clock) {
  // The at() calls make a batch whose parallel vectors are too short throw, which costs this block
  // an UNKNOWN instead of reading out of range.
  const FullBlock block = FullBlock::from_bytes(batch.blocks.at(i));
  std::optional<NPCResult> npc;
  // A result the caller supplied for this height replaces the run, and the encoded generator is
  // then not needed at all.
  if (const auto it = batch.npc_results.find(block.height()); it != batch.npc_results.end()) {
    npc = NPCResult::from_bytes(it->second);
  }
  if (block.transactions_generator && !npc) {
    const BlockGenerator generator = generator_of(*block.transactions_generator, batch.generators.at(i));
    // Without transactions_info there is no claimed cost, so the block maximum stands in.
    // get_block_conditions takes the smaller of the two anyway, which leaves the maximum as the
    // limit.
    const uint64 claimed = block.transactions_info ? block.transactions_info->cost
                                                   : uint64(static_cast<std::uint64_t>(
                                                         constants.MAX_BLOCK_COST_ZOBU.value()));
    npc = get_block_conditions(constants, generator, claimed, block.height());
  }
  if (npc && npc->error) return PreValidationResult{npc->error, std::nullopt, npc, false};

  // Both lists stay empty for a block without a generator result, and the header is then built
  // from empty lists.
  std::vector<bytes32> removals;
  std::vector<Coin> additions;
  if (npc) std::tie(removals, additions) = tx_removals_and_additions(npc->conds);
  const HeaderBlock header = get_block_header(block, additions, removals);
  const HeaderValidationResult r =
      validate_finished_header_block(constants, chain, header, batch.check_filter, batch.expected_difficulty.at(i),
                                     batch.expected_sub_slot_iters.at(i), clock);
  if (r.error) return PreValidationResult{code(r.error->code()), std::nullopt, npc, false};

  bool verified = false;
  // If one of these is missing, verified stays false and the result has no error, so the flag
  // tells the receiver that the signature was not checked here.
  if (batch.validate_signatures && npc && npc->conds && block.transactions_info) {
    auto [pk_bytes, msgs] = pkm_pairs(*npc->conds, constants.AGG_SIG_ME_ADDITIONAL_DATA);
    std::vector<bls::G1Element> pks;
    pks.reserve(pk_bytes.size());
    for (const bytes48& pk : pk_bytes) pks.push_back(bls::G1Element::from_bytes_unchecked(pk.span()));
    if (!bls::AugSchemeMPL::aggregate_verify(pks, msgs, block.transactions_info->aggregated_signature)) {
      // The proof of space was already accepted at this point, so required_iters is kept even
      // though the block fails.
      return PreValidationResult{code(Err::BAD_AGGREGATE_SIGNATURE), r.required_iters, npc, false};
    }
    verified = true;
  }
  return PreValidationResult{std::nullopt, r.required_iters, npc, verified};
}

}  // namespace

std::vector<Bytes> batch_pre_validate_blocks(const ConsensusConstants& constants,
                                             const std::unordered_map<bytes32, Bytes>& records,
                                             const PreValidationBatch& batch, const async::Clock& clock) {
  // Decoding happens outside the per-block try: a record that cannot be decoded throws out of the
  // whole call instead of marking one block.
  std::unordered_map<bytes32, BlockRecord> decoded;
  for (const auto& [hash, bytes] : records) decoded.emplace(hash, BlockRecord::from_bytes(bytes));
  const BlockCache chain(std::move(decoded));
  std::vector<Bytes> out;
  out.reserve(batch.blocks.size());
  for (std::size_t i = 0; i < batch.blocks.size(); ++i) {
    PreValidationResult result;
    try {
      result = validate_one(constants, chain, batch, i, clock);
    } catch (const std::exception& e) {
      log().error("Exception: {}", e.what());
      result = PreValidationResult{code(Err::UNKNOWN), std::nullopt, std::nullopt, false};
    }
    // Exactly one push per iteration, failed or not, keeps out[i] the verdict on blocks[i].
    out.push_back(result.to_bytes());
  }
  return out;
}

Bytes run_unfinished_block_generator(const ConsensusConstants& constants, const Bytes& unfinished_block,
                                     const Bytes& generator, uint32 height) {
  NPCResult npc;
  try {
    const UnfinishedBlock block = UnfinishedBlock::from_bytes(unfinished_block);
    if (!block.transactions_info || !block.transactions_generator) {
      throw std::invalid_argument("an unfinished block without transactions");
    }
    npc = get_block_conditions(constants, generator_of(*block.transactions_generator, generator),
                               block.transactions_info->cost, height);
  } catch (const ValidationError& e) {
    // This handler stands before the general one so that a ValidationError keeps its own code
    // instead of becoming UNKNOWN.
    npc = NPCResult{code(e.code()), std::nullopt, uint64(0)};
  } catch (const std::exception& e) {
    log().error("Exception: {}", e.what());
    npc = NPCResult{code(Err::UNKNOWN), std::nullopt, uint64(0)};
  }
  return npc.to_bytes();
}

}  // namespace morv
