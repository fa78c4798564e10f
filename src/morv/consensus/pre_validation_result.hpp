#pragma once
// What pre-validation found out about a block, handed back from a
// validation worker as bytes: an error, or the iterations the block's proof
// of space requires and its generator's outcome, and whether its aggregate
// signature was already verified (add-block then skips it). Immutable value.

#include <optional>

#include "morv/chain/npc_result.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct PreValidationResult {
  std::optional<uint16> error;  // an Err number
  std::optional<uint64> required_iters;
  std::optional<NPCResult> npc_result;
  bool validated_signature = false;  // verified and found valid
  MORV_STREAMABLE(PreValidationResult, error, required_iters, npc_result, validated_signature)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(PreValidationResult)
}  // namespace morv
