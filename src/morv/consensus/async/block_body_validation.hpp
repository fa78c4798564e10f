#pragma once
// The consensus rules of a block's body: the transaction data a
// transaction block must carry and any other block must not, the reward
// coins it pays, its generator and references, cost, the additions and
// removals roots and the filter, duplicate outputs and double spends (also
// on a fork that is not yet the main chain), minting, fees, time locks and
// the aggregate signature.
//
// The rules run in a fixed order and the first broken one decides the
// result's error; docs/consensus.md ("Body validation") lists them with
// their codes. Invalid data is returned as an error. An exception means our
// own failure or missing data the caller had to supply (a stored block of
// the fork, a generator it could not fetch) and passes through unchanged, as
// does the ConsensusError of pkm_pairs for an AGG_SIG_UNSAFE message that
// could stand for an AGG_SIG_ME signature.
//
// Runs on the event loop, under the chain's lock: the chain's records must
// not change while it awaits the storage reads.

#include <memory>
#include <optional>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/chain/npc_result.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/block_generator.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/util/err.hpp"

namespace morv {

// What body validation reads from storage: the blocks of a fork, the coin
// set of the current peak's chain, and generators with their references.
class BlockBodyReader {
 public:
  virtual ~BlockBodyReader() = default;
  // The stored block; null when it is not stored.
  virtual async::Task<FullBlockPtr> get_full_block(bytes32 header_hash) = 0;
  // The records of those coins that are stored, in any order.
  virtual async::Task<std::vector<CoinRecord>> get_coin_records(std::vector<bytes32> coin_ids) = 0;
  // The stored block's generator with the generators it references; none
  // when it has no generator. Throws ValidationError
  // GENERATOR_REF_HAS_NO_GENERATOR for a reference it cannot resolve.
  virtual async::Task<std::optional<BlockGenerator>> get_block_generator(FullBlockPtr block) = 0;
};

// Exactly one of the two, or neither for a valid block without a
// generator.
struct BodyValidationResult {
  std::optional<Err> error;
  std::optional<NPCResult> npc_result;  // the valid block's, when it has a generator
};

// Validates the body of `block` at `height` on top of its parent, which the
// chain holds. `npc_result` is the outcome of the block's generator, given
// exactly when it has one. `peak` is the chain's current peak;
// `fork_point_with_peak` the height of the last block that the block's
// chain shares with the peak's, when the caller knows it (else it is
// searched). The signature is checked only with `validate_signature`; an
// unfinished block's pairings go to the process's pairing cache, since the
// same transactions return in the finished block.
async::Task<BodyValidationResult> validate_block_body(const ConsensusConstants& constants,
                                                      const BlockchainInterface& chain, BlockBodyReader& reader,
                                                      std::optional<BlockRecord> peak, FullBlockPtr block,
                                                      uint32 height, std::optional<NPCResult> npc_result,
                                                      std::optional<uint32> fork_point_with_peak,
                                                      bool validate_signature);
async::Task<BodyValidationResult> validate_block_body(const ConsensusConstants& constants,
                                                      const BlockchainInterface& chain, BlockBodyReader& reader,
                                                      std::optional<BlockRecord> peak,
                                                      std::shared_ptr<const UnfinishedBlock> block, uint32 height,
                                                      std::optional<NPCResult> npc_result,
                                                      std::optional<uint32> fork_point_with_peak,
                                                      bool validate_signature);

}  // namespace morv
