#pragma once
// Proving a VDF in process on the constants' discriminant size: the block
// generator of local chains proves every VDF this way, and so does proof
// compaction. Thread-safe.

#include <utility>

#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/classgroup.hpp"
#include "morv/types/blockchain_format/vdf.hpp"

namespace morv {

// `number_iters` squarings of `vdf_input` in the group of `challenge_hash`:
// the claim (challenge, count, output) and a one-segment Wesolowski proof
// (witness type 0) carrying `normalized_to_identity`.
std::pair<VDFInfo, VDFProof> get_vdf_info_and_proof(const ConsensusConstants& constants,
                                                    const ClassgroupElement& vdf_input, const bytes32& challenge_hash,
                                                    uint64 number_iters, bool normalized_to_identity = false);

}  // namespace morv
