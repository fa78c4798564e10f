#pragma once
// The consensus parameters of a network. Every service starts from
// default_constants() and applies its network's overrides from the
// configuration (replace_str_to_bytes). Values are immutable once built;
// share them freely between threads.
//
// Parameters that are plain integers with no natural width are int64, except
// MAX_COIN_AMOUNT, which is the largest uint64.

#include <string_view>

#include "morv/util/streamable.hpp"

namespace YAML {
class Node;
}

namespace morv {

class Logger;

struct ConsensusConstants {
  uint32 SLOT_BLOCKS_TARGET;
  uint8 MIN_BLOCKS_PER_CHALLENGE_BLOCK;
  uint32 MAX_SUB_SLOT_BLOCKS;
  uint32 NUM_SPS_SUB_SLOT;
  uint64 SUB_SLOT_ITERS_STARTING;
  uint128 DIFFICULTY_CONSTANT_FACTOR;
  uint64 DIFFICULTY_STARTING;
  uint32 DIFFICULTY_CHANGE_MAX_FACTOR;
  uint32 SUB_EPOCH_BLOCKS;
  uint32 EPOCH_BLOCKS;
  int64 SIGNIFICANT_BITS;
  int64 DISCRIMINANT_SIZE_BITS;
  int64 NUMBER_ZERO_BITS_PLOT_FILTER;
  int64 MIN_PLOT_SIZE;
  int64 MAX_PLOT_SIZE;
  int64 SUB_SLOT_TIME_TARGET;
  int64 NUM_SP_INTERVALS_EXTRA;
  int64 MAX_FUTURE_TIME;
  int64 MAX_FUTURE_TIME2;
  int64 NUMBER_OF_TIMESTAMPS;
  bytes32 GENESIS_CHALLENGE;
  Bytes AGG_SIG_ME_ADDITIONAL_DATA;
  bytes32 GENESIS_PRE_FARM_POOL_PUZZLE_HASH;
  bytes32 GENESIS_PRE_FARM_FARMER_PUZZLE_HASH;
  int64 MAX_VDF_WITNESS_SIZE;
  int64 MEMPOOL_BLOCK_BUFFER;
  uint64 MAX_COIN_AMOUNT;
  int64 MAX_BLOCK_COST_ZOBU;
  int64 COST_PER_BYTE;
  uint8 WEIGHT_PROOF_THRESHOLD;
  uint32 WEIGHT_PROOF_RECENT_BLOCKS;
  uint32 MAX_BLOCK_COUNT_PER_REQUESTS;
  uint32 BLOCKS_CACHE_SIZE;
  uint32 MAX_GENERATOR_SIZE;
  uint32 MAX_GENERATOR_REF_LIST_SIZE;
  uint64 POOL_SUB_SLOT_ITERS;
  uint32 SOFT_FORK2_HEIGHT;
  uint32 SOFT_FORK3_HEIGHT;
  uint32 HARD_FORK_HEIGHT;
  uint32 PLOT_FILTER_128_HEIGHT;
  uint32 PLOT_FILTER_64_HEIGHT;
  uint32 PLOT_FILTER_32_HEIGHT;
  MORV_STREAMABLE(ConsensusConstants, SLOT_BLOCKS_TARGET, MIN_BLOCKS_PER_CHALLENGE_BLOCK, MAX_SUB_SLOT_BLOCKS,
                  NUM_SPS_SUB_SLOT, SUB_SLOT_ITERS_STARTING, DIFFICULTY_CONSTANT_FACTOR, DIFFICULTY_STARTING,
                  DIFFICULTY_CHANGE_MAX_FACTOR, SUB_EPOCH_BLOCKS, EPOCH_BLOCKS, SIGNIFICANT_BITS,
                  DISCRIMINANT_SIZE_BITS, NUMBER_ZERO_BITS_PLOT_FILTER, MIN_PLOT_SIZE, MAX_PLOT_SIZE,
                  SUB_SLOT_TIME_TARGET, NUM_SP_INTERVALS_EXTRA, MAX_FUTURE_TIME, MAX_FUTURE_TIME2,
                  NUMBER_OF_TIMESTAMPS, GENESIS_CHALLENGE, AGG_SIG_ME_ADDITIONAL_DATA,
                  GENESIS_PRE_FARM_POOL_PUZZLE_HASH, GENESIS_PRE_FARM_FARMER_PUZZLE_HASH, MAX_VDF_WITNESS_SIZE,
                  MEMPOOL_BLOCK_BUFFER, MAX_COIN_AMOUNT, MAX_BLOCK_COST_ZOBU, COST_PER_BYTE,
                  WEIGHT_PROOF_THRESHOLD, WEIGHT_PROOF_RECENT_BLOCKS, MAX_BLOCK_COUNT_PER_REQUESTS,
                  BLOCKS_CACHE_SIZE, MAX_GENERATOR_SIZE, MAX_GENERATOR_REF_LIST_SIZE, POOL_SUB_SLOT_ITERS,
                  SOFT_FORK2_HEIGHT, SOFT_FORK3_HEIGHT, HARD_FORK_HEIGHT, PLOT_FILTER_128_HEIGHT,
                  PLOT_FILTER_64_HEIGHT, PLOT_FILTER_32_HEIGHT)

  // A copy with the named fields replaced. `changes` is a JSON object keyed
  // by field name; each value is converted by the field's type (integers as
  // numbers or decimal text, bytes as hex). An unknown name or a value that
  // does not convert throws ValueError.
  ConsensusConstants replace(const Json& changes) const;

  // A copy with a network's overrides from the configuration applied (the
  // mapping under network_overrides -> constants -> the selected network).
  // Keys that are no field are skipped with the warning
  //   invalid key in network configuration (config.yaml) "{k}". Ignoring
  // except "NETWORK_TYPE", which is skipped silently. Each value is
  // converted by the field's type: text is hex for byte fields and decimal
  // for integer fields. A value that does not convert (not a scalar, not a
  // number, out of range, wrong length) throws ValueError naming the key.
  ConsensusConstants replace_str_to_bytes(const YAML::Node& overrides, const Logger& log) const;
};

// The main network's constants.
const ConsensusConstants& default_constants();

// The constants of small local chains (tests and the simulator): the
// defaults with a 16-bit discriminant, short sub-slots and epochs, a low
// starting difficulty and a one-bit plot filter (docs/consensus.md).
const ConsensusConstants& test_constants();

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(ConsensusConstants)
}  // namespace morv
