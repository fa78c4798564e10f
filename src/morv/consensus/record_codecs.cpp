// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/consensus/block_record.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/consensus/pre_validation_result.hpp"
#include "morv/consensus/weight_proof_validation.hpp"

namespace morv {

MORV_STREAMABLE_INSTANTIATE(BlockRecord)
MORV_STREAMABLE_INSTANTIATE(ConsensusConstants)
MORV_STREAMABLE_INSTANTIATE(PreValidationResult)
MORV_STREAMABLE_INSTANTIATE(VdfCheck)

}  // namespace morv
